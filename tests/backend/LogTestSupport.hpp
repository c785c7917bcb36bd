// Helpers for the logging tests: a private folder per test, reading files back, capturing
// standard output, and putting the log module's process-wide state back as a test found it.
#pragma once

// GCC 12 reports uninitialised members inside <regex> when built with the address sanitizer,
// a known false alarm in the library header that the tests' patterns cannot avoid.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "backend/Log.hpp"

namespace logtest {

struct TempFolder {
  TempFolder()
      : path(boost::filesystem::temp_directory_path() /
             boost::filesystem::unique_path("vantrell-test-%%%%-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(path);
  }
  ~TempFolder() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path, ignored);
  }
  const boost::filesystem::path path;
};

// Everything logged before is in the log file (or found it silent) once this returns.
inline void Drain() { EXPECT_TRUE(Log::Drain(std::chrono::seconds(30))) << "the log writer is stuck"; }

// Reads `file` once the log writer has written what was logged before.
inline std::string ReadFile(const boost::filesystem::path& file) {
  Drain();
  std::ifstream in(file.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const boost::filesystem::path& file, const std::string& content) {
  std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Standard output written while `body` runs, with what the log writer says of the records
// logged there.
inline std::string CaptureStdout(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  Drain();
  return testing::internal::GetCapturedStdout();
}

// Closes the log file, forgets its folder and marker and lowers the level filter, so that the
// next test in the same process starts from the state of a fresh one.
inline void ResetLogState() {
  Drain();
  if (Log::logFile.is_open()) Log::logFile.close();
  Log::logFile.clear();
  Log::logDirectory.clear();
  Log::pidFile.clear();
  Log::SetLevel(Log::Debug);
  Log::thread_name.reset();
}

// Builds a record the way the call-site shorthand does.
inline Log::LogMessage Record(Log::Severity severity, const std::string& file, uint32_t line,
                              const std::string& text, const std::exception* e = nullptr) {
  std::ostringstream stream;
  stream << text;
  return Log::LogMessage(severity, "void test()", file, line, stream, e);
}

}  // namespace logtest
