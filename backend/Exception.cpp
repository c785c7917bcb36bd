// Lookups of the values that the program's exceptions carry, and the printed type name used by
// the protected block and the log's exception line.
#include "backend/Exception.hpp"

#include <typeinfo>

namespace Exception {

uint32_t GetResultCode(const boost::exception& e) {
  const uint32_t* code = boost::get_error_info<ResultCode>(e);
  return code != nullptr ? *code : 0;
}

std::string GetResultText(const boost::exception& e) {
  const std::string* text = boost::get_error_info<ResultText>(e);
  return text != nullptr ? *text : std::string();
}

std::string GetErrorMessage(const boost::exception& e) {
  const std::string* message = boost::get_error_info<ErrorMessage>(e);
  return message != nullptr ? *message : std::string();
}

int64_t GetRetryAfter(const boost::exception& e) {
  const uint32_t* seconds = boost::get_error_info<RetryAfter>(e);
  return seconds != nullptr ? static_cast<int64_t>(*seconds) : -1;
}

std::string TypeName(const std::exception& e) {
  const char* name = typeid(e).name();
  if (*name == '*') ++name;
  return name;
}

}  // namespace Exception
