// The HTTP verbs on libcurl's easy interface: one handle, header list and form per request,
// the reply collected in memory and turned into a property tree or a typed exception.
#include "backend/NetworkAccess.hpp"

#include <atomic>
#include <memory>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <curl/curl.h>

#include "backend/CurlHandle.hpp"
#include "backend/Exception.hpp"
#include "backend/Log.hpp"

namespace NetworkAccess {
namespace {

const long kConnectTimeoutSeconds = 30;

std::atomic<int64_t> stallLimitSeconds{120};
// Every transfer remembers the value at its start; a change means "abort everything".
std::atomic<uint64_t> abortGeneration{0};

// Watches one transfer: bytes moved in either direction (headers included) and the time of
// the last movement, so that a transfer can end when nothing has moved for the stall limit.
struct TransferWatch {
  enum class Outcome { Running, Stalled, Aborted };

  TransferWatch()
      : generation(abortGeneration.load()),
        limit(std::chrono::seconds(stallLimitSeconds.load())),
        last_move(std::chrono::steady_clock::now()) {}

  const uint64_t generation;
  const std::chrono::steady_clock::duration limit;
  curl_off_t header_bytes = 0;
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point last_move;
  Outcome outcome = Outcome::Running;
};

int transferProgress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  TransferWatch& watch = *static_cast<TransferWatch*>(userp);
  if (abortGeneration.load() != watch.generation) {
    watch.outcome = TransferWatch::Outcome::Aborted;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = dlnow + ulnow + watch.header_bytes;
  if (moved != watch.moved) {
    watch.moved = moved;
    watch.last_move = now;
  } else if (now - watch.last_move >= watch.limit) {
    watch.outcome = TransferWatch::Outcome::Stalled;
    return 1;
  }
  return 0;
}

size_t headerSeen(char*, size_t size, size_t nitems, void* userp) {
  static_cast<TransferWatch*>(userp)->header_bytes += static_cast<curl_off_t>(size * nitems);
  return size * nitems;
}

// The options every verb shares: where to, how long to wait for a connection, where the reply
// goes, which protocols are allowed, and the stall and abort watch. TLS verification keeps
// libcurl's defaults.
void prepare(CURL* ch, const std::string& url, std::ostream& reply, TransferWatch& watch) {
  curl_easy_setopt(ch, CURLOPT_URL, url.c_str());
  curl_easy_setopt(ch, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(ch, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(ch, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Several threads send requests; libcurl must not use signals for its time-outs.
  curl_easy_setopt(ch, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(ch, CURLOPT_WRITEFUNCTION, writeIOStream);
  curl_easy_setopt(ch, CURLOPT_WRITEDATA, static_cast<std::ostream*>(&reply));
  curl_easy_setopt(ch, CURLOPT_HEADERFUNCTION, headerSeen);
  curl_easy_setopt(ch, CURLOPT_HEADERDATA, &watch);
  curl_easy_setopt(ch, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(ch, CURLOPT_XFERINFOFUNCTION, transferProgress);
  curl_easy_setopt(ch, CURLOPT_XFERINFODATA, &watch);
}

// Adds one text part per direct child of `params`, in their stored order.
void addFields(curl_mime* form, const boost::property_tree::ptree& params) {
  for (const auto& field : params) {
    curl_mimepart* const part = curl_mime_addpart(form);
    curl_mime_name(part, field.first.c_str());
    curl_mime_data(part, field.second.data().data(), field.second.data().size());
  }
}

struct FormDeleter {
  void operator()(curl_mime* form) const { curl_mime_free(form); }
};
using Form = std::unique_ptr<curl_mime, FormDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Runs the transfer and frees the header list and the form before the reply is examined.
boost::property_tree::ptree perform(CURL* ch, HeaderList headers, Form form,
                                    std::stringstream& reply, const TransferWatch& watch,
                                    const std::string& url) {
  CURLcode success = curl_easy_perform(ch);
  headers.reset();
  form.reset();
  if (success == CURLE_ABORTED_BY_CALLBACK && watch.outcome == TransferWatch::Outcome::Stalled) {
    LOG_ERROR("No data moved for "
              << std::chrono::duration_cast<std::chrono::seconds>(watch.limit).count()
              << " seconds, transfer ended: " << url);
    success = CURLE_OPERATION_TIMEDOUT;
  } else if (success == CURLE_ABORTED_BY_CALLBACK &&
             watch.outcome == TransferWatch::Outcome::Aborted) {
    LOG_INFO("Transfer aborted: " << url);
  }
  boost::property_tree::ptree result;
  handleResponse(ch, reply, result, success);
  return result;
}

// The JSON reader also takes a bare value such as true; a reply must be an object or array.
void readReply(std::istream& in, boost::property_tree::ptree& result) {
  std::ws(in);
  const int first = in.peek();
  if (first != '{' && first != '[') {
    VANTRELL_THROW(boost::property_tree::json_parser_error("expected object or array", "", 1));
  }
  boost::property_tree::read_json(in, result);
}

}  // namespace

void Initialize() { curl_global_init(CURL_GLOBAL_ALL); }

void Deinitialize() { curl_global_cleanup(); }

void SetStallLimit(std::chrono::seconds limit) { stallLimitSeconds.store(limit.count()); }

void AbortAllTransfers() { abortGeneration.fetch_add(1); }

boost::property_tree::ptree GET(const Credentials& creds, const std::string& url,
                                const boost::property_tree::ptree& params) {
  LOG_DEBUG("GET " << url);
  TransferWatch watch;
  CurlHandle handle;
  std::string query;
  const char* separator = url.find('?') == std::string::npos ? "?" : "&";
  for (const auto& param : params) {
    const std::string& value = param.second.data();
    char* const key = curl_easy_escape(handle, param.first.data(), static_cast<int>(param.first.size()));
    char* const text = curl_easy_escape(handle, value.data(), static_cast<int>(value.size()));
    query += separator;
    query += key ? key : "";
    query += "=";
    query += text ? text : "";
    curl_free(key);
    curl_free(text);
    separator = "&";
  }
  HeaderList headers(SignRequest(handle, "GET", url, query, creds));
  std::stringstream reply;
  prepare(handle, url + query, reply, watch);
  return perform(handle, std::move(headers), nullptr, reply, watch, url);
}

boost::property_tree::ptree POST(const Credentials& creds, const std::string& url,
                                 const boost::property_tree::ptree& params) {
  LOG_DEBUG("POST " << url);
  TransferWatch watch;
  CurlHandle handle;
  HeaderList headers(SignRequest(handle, "POST", url, std::string(), creds));
  std::stringstream reply;
  prepare(handle, url, reply, watch);
  Form form;
  if (params.empty()) {
    // An empty multipart form would still send a closing boundary; send no body at all.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    form.reset(curl_mime_init(handle));
    addFields(form.get(), params);
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
  }
  return perform(handle, std::move(headers), std::move(form), reply, watch, url);
}

boost::property_tree::ptree POST(const Credentials& creds, const std::string& url,
                                 const boost::property_tree::ptree& params,
                                 const std::string& fileparam, std::istream* uploadFile,
                                 int64_t file_size) {
  LOG_DEBUG("POST[file] " << url);
  TransferWatch watch;
  CurlHandle handle;
  HeaderList headers(SignRequest(handle, "POST", url, std::string(), creds));
  std::stringstream reply;
  prepare(handle, url, reply, watch);
  Form form(curl_mime_init(handle));
  // The file part comes first and is read from the stream while the request is sent.
  curl_mimepart* const file = curl_mime_addpart(form.get());
  curl_mime_name(file, fileparam.c_str());
  curl_mime_data_cb(file, static_cast<curl_off_t>(file_size), uploadIOStream, nullptr, nullptr,
                    static_cast<void*>(uploadFile));
  curl_mime_type(file, "image/jpeg");
  curl_mime_filename(file, "upload.jpg");
  addFields(form.get(), params);
  curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
  return perform(handle, std::move(headers), std::move(form), reply, watch, url);
}

boost::property_tree::ptree PUT(const Credentials& creds, const std::string& url,
                                std::istream* uploadFile, int64_t file_size) {
  LOG_DEBUG("PUT " << url);
  TransferWatch watch;
  CurlHandle handle;
  HeaderList headers(SignRequest(handle, "PUT", url, std::string(), creds));
  std::stringstream reply;
  prepare(handle, url, reply, watch);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, uploadIOStream);
  curl_easy_setopt(handle, CURLOPT_READDATA, static_cast<void*>(uploadFile));
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file_size));
  return perform(handle, std::move(headers), nullptr, reply, watch, url);
}

void handleResponse(CURL* handler, std::istream& in, boost::property_tree::ptree& result,
                    int success) {
  LOG_DEBUG("Check CURL Response");
  long status = 0;
  if (success == CURLE_OK && curl_easy_getinfo(handler, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
    if (status == 200 || status == 201) {
      readReply(in, result);
      return;
    }
    std::ostringstream body;
    body << in.rdbuf();
    if (status == 401 || status == 403) {
      VANTRELL_THROW(Exception::UnauthorizedError()
                     << Exception::ResultCode(static_cast<uint32_t>(status))
                     << Exception::ErrorMessage(body.str()));
    }
    Exception::BadRequestError rejected;
    rejected << Exception::ResultCode(static_cast<uint32_t>(status))
             << Exception::ErrorMessage(body.str());
    // A busy or unavailable server may say when to come back; only whole seconds are read.
    curl_header* wait = nullptr;
    if (curl_easy_header(handler, "Retry-After", 0, CURLH_HEADER, -1, &wait) == CURLHE_OK &&
        wait != nullptr && wait->value != nullptr) {
      const std::string text = wait->value;
      if (!text.empty() && text.size() <= 9 &&
          text.find_first_not_of("0123456789") == std::string::npos) {
        rejected << Exception::RetryAfter(static_cast<uint32_t>(std::stoul(text)));
      }
    }
    VANTRELL_THROW(rejected);
  }
  VANTRELL_THROW(Exception::NetworkError()
                 << Exception::ResultCode(static_cast<uint32_t>(success))
                 << Exception::ResultText(curl_easy_strerror(static_cast<CURLcode>(success))));
}

size_t writeIOStream(char* buffer, size_t size, size_t nitems, void* userp) {
  std::ostream& out = *static_cast<std::ostream*>(userp);
  const size_t bytes = size * nitems;
  out.write(buffer, static_cast<std::streamsize>(bytes));
  return out.bad() ? 0 : bytes;
}

// A short read at the end of the stream sets the fail bit together with the end-of-file bit;
// that is the end of the data, not a failure.
size_t uploadIOStream(char* buffer, size_t size, size_t nitems, void* userp) {
  std::istream* const in = static_cast<std::istream*>(userp);
  if (!in) return CURL_READFUNC_ABORT;
  in->read(buffer, static_cast<std::streamsize>(size * nitems));
  if (in->bad() || (in->fail() && !in->eof())) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(in->gcount());
}

size_t nullWriter(char*, size_t size, size_t nitems, void*) { return size * nitems; }

}  // namespace NetworkAccess
