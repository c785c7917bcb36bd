// The HTTP verbs on libcurl: one easy handle, header list and form per request, driven through
// a multi handle of its own so that the wait can be cut short in every phase of the transfer,
// the name look-up included; the reply collected in memory up to a bound and turned into a
// property tree or a typed exception; transfers that stall, crawl or are aborted end as
// network errors, and so do the foreground ones that pass their deadline or meet a stop.
#include "backend/NetworkAccess.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <curl/curl.h>

#include "backend/CurlHandle.hpp"
#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/Utility.hpp"

namespace NetworkAccess {
namespace {

// Deeper nesting is refused before parsing: the JSON reader recurses once per level, and no
// reply of the API comes near this.
const int kMaxNesting = 64;

std::atomic<int64_t> connectLimitSeconds{30};
std::atomic<int64_t> stallLimitSeconds{120};
std::atomic<int64_t> floorBytesPerSecond{10};
std::atomic<int64_t> floorWindowSeconds{120};
// Every transfer remembers the value at its start; a change means "abort everything".
std::atomic<uint64_t> abortGeneration{0};
std::atomic<int64_t> foregroundDeadlineMs{30000};
std::atomic<StopCheck> stopCheck{nullptr};
thread_local bool inForeground = false;

// How long a transfer waits for its sockets before it looks at the stop check and the
// deadline again (foreground) or gives libcurl's progress callback its turn (all).
constexpr std::chrono::milliseconds kForegroundStep{250};
constexpr std::chrono::milliseconds kBackgroundStep{1000};

// The multi handles of the transfers in flight, so that an abort wakes them at once.
std::mutex inFlightLock;
std::vector<CURLM*> inFlight;

// Watches one transfer: bytes moved in either direction (headers included), the time of the
// last movement and a sample a second of the bytes moved, so that a transfer ends when
// nothing has moved for the stall limit or when it moves slower than the floor over its
// window; and the reply's size, which may not pass the reply limit.
struct TransferWatch {
  enum class Outcome { Running, Stalled, Slow, TooLarge, Aborted, Stopped, PastDeadline };
  struct Sample {
    std::chrono::steady_clock::time_point when;
    curl_off_t moved;
  };

  explicit TransferWatch(std::ostream& reply)
      : reply(reply),
        generation(abortGeneration.load()),
        limit(std::chrono::seconds(stallLimitSeconds.load())),
        floor_rate(floorBytesPerSecond.load()),
        floor_window(std::chrono::seconds(floorWindowSeconds.load())),
        last_move(std::chrono::steady_clock::now()),
        foreground(inForeground),
        allowed(foregroundDeadlineMs.load()),
        deadline(last_move + allowed) {
    samples.push_back({last_move, 0});
  }

  std::ostream& reply;
  const uint64_t generation;
  const std::chrono::steady_clock::duration limit;
  const int64_t floor_rate;
  const std::chrono::steady_clock::duration floor_window;
  curl_off_t header_bytes = 0;
  curl_off_t moved = 0;
  size_t body_bytes = 0;
  std::chrono::steady_clock::time_point last_move;
  const bool foreground;
  // A foreground transfer's overall time and the moment it runs out.
  const std::chrono::milliseconds allowed;
  const std::chrono::steady_clock::time_point deadline;
  std::deque<Sample> samples;  // oldest first; the front is the newest one a window old
  Outcome outcome = Outcome::Running;
};

// True when the bytes moved since the start of the floor's window fall short of the floor.
bool belowFloor(TransferWatch& watch, std::chrono::steady_clock::time_point now) {
  if (watch.floor_rate <= 0) return false;
  if (now - watch.samples.back().when >= std::chrono::seconds(1)) {
    watch.samples.push_back({now, watch.moved});
  }
  while (watch.samples.size() > 1 && now - watch.samples[1].when >= watch.floor_window) {
    watch.samples.pop_front();
  }
  const TransferWatch::Sample& oldest = watch.samples.front();
  if (now - oldest.when < watch.floor_window) return false;
  const double seconds = std::chrono::duration<double>(now - oldest.when).count();
  return static_cast<double>(watch.moved - oldest.moved) < watch.floor_rate * seconds;
}

// The ends that do not depend on what the transfer moves: an abort of every transfer, and for
// a foreground one a stop or its deadline. Looked at between waits, whatever the phase.
TransferWatch::Outcome endFromOutside(const TransferWatch& watch,
                                      std::chrono::steady_clock::time_point now) {
  if (abortGeneration.load() != watch.generation) return TransferWatch::Outcome::Aborted;
  if (!watch.foreground) return TransferWatch::Outcome::Running;
  const StopCheck stopping = stopCheck.load();
  if (stopping != nullptr && stopping()) return TransferWatch::Outcome::Stopped;
  if (now >= watch.deadline) return TransferWatch::Outcome::PastDeadline;
  return TransferWatch::Outcome::Running;
}

// libcurl calls this about once a second while connected, never during the name look-up.
int transferProgress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  TransferWatch& watch = *static_cast<TransferWatch*>(userp);
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = dlnow + ulnow + watch.header_bytes;
  if (moved != watch.moved) {
    watch.moved = moved;
    watch.last_move = now;
  } else if (now - watch.last_move >= watch.limit) {
    watch.outcome = TransferWatch::Outcome::Stalled;
    return 1;
  }
  if (belowFloor(watch, now)) {
    watch.outcome = TransferWatch::Outcome::Slow;
    return 1;
  }
  return 0;
}

size_t headerSeen(char*, size_t size, size_t nitems, void* userp) {
  static_cast<TransferWatch*>(userp)->header_bytes += static_cast<curl_off_t>(size * nitems);
  return size * nitems;
}

// Collects the reply body up to the reply limit; past it, ends the transfer as a write error.
size_t collectReply(char* buffer, size_t size, size_t nitems, void* userp) {
  TransferWatch& watch = *static_cast<TransferWatch*>(userp);
  const size_t bytes = size * nitems;
  if (bytes > kReplyLimitBytes - watch.body_bytes) {
    watch.outcome = TransferWatch::Outcome::TooLarge;
    return 0;
  }
  watch.body_bytes += bytes;
  return writeIOStream(buffer, size, nitems, &watch.reply);
}

// The options every verb shares: where to, how long to wait for a connection, where the reply
// goes, which protocols are allowed, and the watch of stalls, slowness, size and aborts. TLS
// verification keeps libcurl's defaults.
void prepare(CURL* ch, const std::string& url, TransferWatch& watch) {
  curl_easy_setopt(ch, CURLOPT_URL, url.c_str());
  curl_easy_setopt(ch, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectLimitSeconds.load()));
  curl_easy_setopt(ch, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(ch, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Several threads send requests; libcurl must not use signals for its time-outs.
  curl_easy_setopt(ch, CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends during its name look-up leaves the resolver's thread to finish on its
  // own; otherwise ending it would wait for the system resolver's whole time-out.
  curl_easy_setopt(ch, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(ch, CURLOPT_WRITEFUNCTION, collectReply);
  curl_easy_setopt(ch, CURLOPT_WRITEDATA, &watch);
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

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// Keeps a multi handle in the list that an abort wakes, for as long as the object lives.
class InFlight {
 public:
  explicit InFlight(CURLM* multi) : m_multi(multi) {
    const std::lock_guard<std::mutex> guard(inFlightLock);
    inFlight.push_back(m_multi);
  }
  ~InFlight() {
    const std::lock_guard<std::mutex> guard(inFlightLock);
    inFlight.erase(std::find(inFlight.begin(), inFlight.end(), m_multi));
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  CURLM* const m_multi;
};

// The result code that curl_easy_perform gives for a failure of the multi interface.
CURLcode fromMulti(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
}

// Runs the transfer on `ch` to its end, as curl_easy_perform would, but waits for its sockets
// and timers in steps, so that an abort, a stop or the deadline ends it in any phase: the
// name look-up, connecting, sending or receiving. Such an end is a callback's abort, as when
// the progress callback ends the transfer.
CURLcode runTransfer(CURL* ch, TransferWatch& watch) {
  const Multi multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  const CURLMcode added = curl_multi_add_handle(multi.get(), ch);
  if (added != CURLM_OK) return fromMulti(added);
  CURLcode result = CURLE_OK;
  {
    const InFlight registered(multi.get());
    const std::chrono::milliseconds step = watch.foreground ? kForegroundStep : kBackgroundStep;
    for (;;) {
      int running = 0;
      CURLMcode code = curl_multi_perform(multi.get(), &running);
      if (code != CURLM_OK) {
        result = fromMulti(code);
        break;
      }
      bool done = false;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == ch) {
          result = message->data.result;
          done = true;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (done) {
        // The connect limit and a foreground deadline both run from the start and may be
        // equal; a process held up past both (a busy machine) finds libcurl's limit run out
        // first, and the transfer ended at its deadline all the same.
        if (watch.foreground && result == CURLE_OPERATION_TIMEDOUT && now >= watch.deadline) {
          watch.outcome = TransferWatch::Outcome::PastDeadline;
          result = CURLE_ABORTED_BY_CALLBACK;
        }
        break;
      }
      const TransferWatch::Outcome ended = endFromOutside(watch, now);
      if (ended != TransferWatch::Outcome::Running) {
        watch.outcome = ended;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      std::chrono::steady_clock::duration wait = step;
      if (watch.foreground) wait = std::min(wait, watch.deadline - now);
      // Rounded up, so that a wait for the deadline does not end just short of it.
      const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      code = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
      if (code != CURLM_OK) {
        result = fromMulti(code);
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), ch);
  return result;
}

// Runs the transfer and frees the header list and the form before the reply is examined.
boost::property_tree::ptree perform(CURL* ch, HeaderList headers, Form form,
                                    std::stringstream& reply, TransferWatch& watch,
                                    const std::string& url) {
  CURLcode success = runTransfer(ch, watch);
  headers.reset();
  form.reset();
  const auto seconds = [](std::chrono::steady_clock::duration span) {
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
  };
  if (success == CURLE_ABORTED_BY_CALLBACK && watch.outcome == TransferWatch::Outcome::Stalled) {
    LOG_ERROR("No data moved for " << seconds(watch.limit) << " seconds, transfer ended: " << url);
    success = CURLE_OPERATION_TIMEDOUT;
  } else if (success == CURLE_ABORTED_BY_CALLBACK &&
             watch.outcome == TransferWatch::Outcome::Slow) {
    LOG_ERROR("Fewer than " << watch.floor_rate << " bytes a second for "
                            << seconds(watch.floor_window) << " seconds, transfer ended: " << url);
    success = CURLE_OPERATION_TIMEDOUT;
  } else if (success == CURLE_ABORTED_BY_CALLBACK &&
             watch.outcome == TransferWatch::Outcome::Aborted) {
    LOG_INFO("Transfer aborted: " << url);
  } else if (success == CURLE_ABORTED_BY_CALLBACK &&
             watch.outcome == TransferWatch::Outcome::Stopped) {
    LOG_INFO("Transfer ended, the client is stopping: " << url);
  } else if (success == CURLE_ABORTED_BY_CALLBACK &&
             watch.outcome == TransferWatch::Outcome::PastDeadline) {
    LOG_ERROR("No complete reply within " << watch.allowed.count() / 1000.0
                                          << " seconds, transfer ended: " << url);
    success = CURLE_OPERATION_TIMEDOUT;
  } else if (success == CURLE_WRITE_ERROR && watch.outcome == TransferWatch::Outcome::TooLarge) {
    LOG_ERROR("Reply larger than " << kReplyLimitBytes << " bytes, transfer ended: " << url);
  }
  boost::property_tree::ptree result;
  handleResponse(ch, reply, result, success);
  return result;
}

// Whether the JSON text in `in` nests deeper than the limit, counting brackets outside
// strings; `line` is where it did. The stream is left where it was.
bool nestsTooDeep(std::istream& in, int& line) {
  const std::istream::pos_type start = in.tellg();
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool too_deep = false;
  line = 1;
  for (std::istreambuf_iterator<char> it(in), end; it != end && !too_deep; ++it) {
    const char c = *it;
    if (c == '\n') ++line;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      too_deep = ++depth > kMaxNesting;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  in.clear();
  in.seekg(start);
  return too_deep;
}

// The JSON reader also takes a bare value such as true; a reply must be an object or array.
void readReply(std::istream& in, boost::property_tree::ptree& result) {
  std::ws(in);
  const int first = in.peek();
  if (first != '{' && first != '[') {
    VANTRELL_THROW(boost::property_tree::json_parser_error("expected object or array", "", 1));
  }
  int line = 0;
  if (nestsTooDeep(in, line)) {
    VANTRELL_THROW(boost::property_tree::json_parser_error(
        "nesting deeper than " + std::to_string(kMaxNesting) + " levels", "", line));
  }
  boost::property_tree::read_json(in, result);
}

}  // namespace

void Initialize() { curl_global_init(CURL_GLOBAL_ALL); }

void Deinitialize() { curl_global_cleanup(); }

void SetStallLimit(std::chrono::seconds limit) { stallLimitSeconds.store(limit.count()); }

void SetConnectLimit(std::chrono::seconds limit) { connectLimitSeconds.store(limit.count()); }

void SetLowSpeedFloor(int64_t bytes_per_second, std::chrono::seconds window) {
  floorBytesPerSecond.store(bytes_per_second);
  floorWindowSeconds.store(window.count());
}

void AbortAllTransfers() {
  abortGeneration.fetch_add(1);
  const std::lock_guard<std::mutex> guard(inFlightLock);
  for (CURLM* multi : inFlight) curl_multi_wakeup(multi);
}

ForegroundRequests::ForegroundRequests() : m_outer(!inForeground) { inForeground = true; }

ForegroundRequests::~ForegroundRequests() {
  if (m_outer) inForeground = false;
}

void SetForegroundDeadline(std::chrono::milliseconds deadline) {
  foregroundDeadlineMs.store(deadline.count());
}

void SetStopCheck(StopCheck check) { stopCheck.store(check); }

boost::property_tree::ptree GET(const Credentials& creds, const std::string& url,
                                const boost::property_tree::ptree& params) {
  LOG_DEBUG("GET " << url);
  std::stringstream reply;
  TransferWatch watch(reply);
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
  prepare(handle, url + query, watch);
  return perform(handle, std::move(headers), nullptr, reply, watch, url);
}

boost::property_tree::ptree POST(const Credentials& creds, const std::string& url,
                                 const boost::property_tree::ptree& params) {
  LOG_DEBUG("POST " << url);
  std::stringstream reply;
  TransferWatch watch(reply);
  CurlHandle handle;
  HeaderList headers(SignRequest(handle, "POST", url, std::string(), creds));
  prepare(handle, url, watch);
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
  std::stringstream reply;
  TransferWatch watch(reply);
  CurlHandle handle;
  HeaderList headers(SignRequest(handle, "POST", url, std::string(), creds));
  prepare(handle, url, watch);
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
  std::stringstream reply;
  TransferWatch watch(reply);
  CurlHandle handle;
  HeaderList headers(SignRequest(handle, "PUT", url, std::string(), creds));
  prepare(handle, url, watch);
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
    // Callers log and show this text; a server may send anything up to the reply limit.
    const std::string message = Utility::CutText(body.str());
    if (status == 401 || status == 403) {
      VANTRELL_THROW(Exception::UnauthorizedError()
                     << Exception::ResultCode(static_cast<uint32_t>(status))
                     << Exception::ErrorMessage(message));
    }
    Exception::BadRequestError rejected;
    rejected << Exception::ResultCode(static_cast<uint32_t>(status))
             << Exception::ErrorMessage(message);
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
