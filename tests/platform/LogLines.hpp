// Collects the log records written while it lives (they go to standard output), for tests
// that check which records a platform operation wrote.
#pragma once

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "backend/Log.hpp"

class LogLines {
 public:
  LogLines() {
    std::lock_guard<std::mutex> lock(Log::log_serialize_lock);
    previous_ = std::cout.rdbuf(text_.rdbuf());
  }
  ~LogLines() {
    std::lock_guard<std::mutex> lock(Log::log_serialize_lock);
    std::cout.rdbuf(previous_);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Records whose text ends with `message`.
  int Count(const std::string& message) const {
    std::istringstream in(Text());
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.size() >= message.size() &&
          line.compare(line.size() - message.size(), message.size(), message) == 0) {
        ++count;
      }
    }
    return count;
  }

  std::string Text() const {
    std::lock_guard<std::mutex> lock(Log::log_serialize_lock);
    return text_.str();
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(Log::log_serialize_lock);
    text_.str({});
  }

 private:
  std::ostringstream text_;
  std::streambuf* previous_ = nullptr;
};
