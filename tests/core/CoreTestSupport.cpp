// The helpers of the core's tests, and the settings-file functions that the platform would
// otherwise provide.
#include "tests/core/CoreTestSupport.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "backend/Vantrell/Configuration.hpp"

namespace coretest {

namespace {

std::mutex settings_lock;
boost::property_tree::ptree settings;
int set_local_calls = 0;
bool get_local_fails = false;

Record Parse(const std::string& line) {
  // "<date> <time> [SEVERITY] [thread] file:line<pad to 4>text"
  Record record;
  const size_t sev_open = line.find(" [");
  if (sev_open == std::string::npos) return record;
  const size_t sev_close = line.find("] [", sev_open);
  if (sev_close == std::string::npos) return record;
  const size_t thread_close = line.find("] ", sev_close + 3);
  if (thread_close == std::string::npos) return record;
  const size_t colon = line.find(':', thread_close + 2);
  if (colon == std::string::npos) return record;
  size_t digits = 0;
  while (colon + 1 + digits < line.size() && isdigit(static_cast<unsigned char>(line[colon + 1 + digits]))) {
    ++digits;
  }
  if (digits == 0) return record;
  record.severity = line.substr(sev_open + 2, sev_close - sev_open - 2);
  record.thread = line.substr(sev_close + 3, thread_close - sev_close - 3);
  // The line number is padded with blanks to four characters.
  size_t text = colon + 1 + digits;
  for (size_t pad = digits; pad < 4 && text < line.size() && line[text] == ' '; ++pad) ++text;
  record.text = line.substr(text);
  return record;
}

}  // namespace

TempFolder::TempFolder()
    : path(boost::filesystem::temp_directory_path() /
           boost::filesystem::unique_path("vantrell-core-%%%%-%%%%-%%%%-%%%%")) {
  boost::filesystem::create_directories(path);
}

TempFolder::~TempFolder() {
  boost::system::error_code ignored;
  boost::filesystem::permissions(path, boost::filesystem::owner_all, ignored);
  boost::filesystem::remove_all(path, ignored);
}

boost::posix_time::ptime T(const std::string& text) {
  return boost::posix_time::time_from_string(text);
}

LogCapture::LogCapture() { testing::internal::CaptureStdout(); }

LogCapture::~LogCapture() { Stop(); }

const std::vector<Record>& LogCapture::Stop() {
  if (m_stopped) return m_records;
  m_stopped = true;
  m_raw = testing::internal::GetCapturedStdout();
  std::istringstream in(m_raw);
  for (std::string line; std::getline(in, line);) {
    Record record = Parse(line);
    if (!record.severity.empty()) {
      m_records.push_back(std::move(record));
    } else {
      // Failure reports of assertions made during the capture, and exception lines.
      std::cout << line << '\n';
    }
  }
  std::cout.flush();
  return m_records;
}

std::vector<std::string> LogCapture::Texts(const std::string& prefix) {
  std::vector<std::string> texts;
  for (const Record& record : Stop()) {
    if (record.text.compare(0, prefix.size(), prefix) == 0) texts.push_back(record.text);
  }
  return texts;
}

size_t LogCapture::Count(const std::string& prefix) { return Texts(prefix).size(); }

const std::string& LogCapture::Raw() {
  Stop();
  return m_raw;
}

void SetLocalSettings(const boost::property_tree::ptree& local) {
  std::lock_guard<std::mutex> guard(settings_lock);
  settings = local;
  set_local_calls = 0;
  get_local_fails = false;
}

void SetLocalSettingsFailure(bool fail) {
  std::lock_guard<std::mutex> guard(settings_lock);
  get_local_fails = fail;
}

boost::property_tree::ptree LocalSettings() {
  std::lock_guard<std::mutex> guard(settings_lock);
  return settings;
}

int SetLocalCalls() {
  std::lock_guard<std::mutex> guard(settings_lock);
  return set_local_calls;
}

const char* const kClientToken = "Vt0123456789abcdefghij";
const char* const kClientSecret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";

boost::filesystem::path WriteInstallation(const boost::filesystem::path& folder,
                                          const std::string& base_url, uint32_t upload_spread_s) {
  const boost::filesystem::path file = folder / "installation.json";
  std::ofstream out(file.string(), std::ios::trunc);
  out << "{\n  \"client_token\": \"" << kClientToken << "\",\n  \"client_secret\": \""
      << kClientSecret << "\",\n  \"endpoints\": {\n    \"production\": \"" << base_url
      << "\",\n    \"localhost\": \"http://127.0.0.1:1/api/v1\",\n"
      << "    \"localpow\": \"http://vantrell.pow/api/v1\",\n"
      << "    \"staging\": \"http://127.0.0.1:2/api/v1\"\n  },\n"
      << "  \"website\": \"http://127.0.0.1:3\",\n  \"upload_spread_s\": " << upload_spread_s
      << "\n}\n";
  out.close();
  ::setenv("VANTRELL_INSTALLATION", file.string().c_str(), 1);
  return file;
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace coretest

namespace Vantrell {
namespace Configuration {

void GetLocal(boost::property_tree::ptree& config) {
  {
    std::lock_guard<std::mutex> guard(coretest::settings_lock);
    if (coretest::get_local_fails) throw std::runtime_error("settings unreadable");
  }
  const boost::property_tree::ptree local = coretest::LocalSettings();
  for (const auto& entry : local) config.put_child(entry.first, entry.second);
}

void SetLocal(const boost::property_tree::ptree& config) {
  std::lock_guard<std::mutex> guard(coretest::settings_lock);
  coretest::settings.clear();
  if (const auto account = config.get_child_optional("account")) {
    coretest::settings.put_child("account", *account);
  }
  if (const auto client = config.get_child_optional("client")) {
    coretest::settings.put_child("client", *client);
  }
  ++coretest::set_local_calls;
}

}  // namespace Configuration
}  // namespace Vantrell
