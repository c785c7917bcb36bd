// The program's exception types, the values they carry, and the protected block that every
// thread body runs in.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "backend/Log.hpp"

namespace Exception {

struct Base : virtual std::exception, virtual boost::exception {
  virtual ~Base() = default;
};
struct NetworkError : virtual Base {};
struct UnauthorizedError : virtual Base {};
struct BadRequestError : virtual Base {};
struct NoBackendError : virtual Base {};
// Not a failure of a request but news for the user from the client itself (a full disk, items
// that wait for another sign-in), its text the ErrorMessage: handed to GUIGenericError, it
// reaches the user as an error notification, where the request failures reach only the log.
struct Notice : virtual Base {};

// Tags; tag_result_code carries a number and a text as two separate values.
struct tag_result_code;
struct tag_error_message;
struct tag_retry_after;
using ResultCode = boost::error_info<tag_result_code, uint32_t>;
using ResultText = boost::error_info<tag_result_code, std::string>;
using ErrorMessage = boost::error_info<tag_error_message, std::string>;
// The whole seconds of a reply's "Retry-After" header, when it gave a number.
using RetryAfter = boost::error_info<tag_retry_after, uint32_t>;

// Lookups that never throw: an absent value reads as 0 or "".
uint32_t GetResultCode(const boost::exception& e);
std::string GetResultText(const boost::exception& e);
std::string GetErrorMessage(const boost::exception& e);
// -1 when the reply named no wait in seconds.
int64_t GetRetryAfter(const boost::exception& e);

// The dynamic type name of an exception, one leading '*' skipped.
std::string TypeName(const std::exception& e);

}  // namespace Exception

// Throwing: VANTRELL_THROW(Exception::NetworkError() << Exception::ResultCode(7)
//                                                    << Exception::ResultText("..."));
// records the throw location and makes the object copyable for rethrow.
#define VANTRELL_THROW(ex) BOOST_THROW_EXCEPTION(ex)

// Protected block around a thread body:
//   VANTRELL_PROTECTED_BEGIN
//     ... body ...
//   VANTRELL_PROTECTED_END_IGNORING      (or VANTRELL_PROTECTED_END_PROPAGATING)
#define VANTRELL_PROTECTED_BEGIN         \
  LOG_DEBUG("Entering protected block"); \
  try {

#define VANTRELL_PROTECTED_END_(verb, rethrow)                                         \
  LOG_DEBUG("Leaving block");                                                          \
  }                                                                                    \
  catch (const std::exception& vantrell_protected_e_) {                                \
    LOG_ERROR_EX(vantrell_protected_e_, "Exception occurred, " verb " : "              \
                                            << "type: "                                \
                                            << ::Exception::TypeName(vantrell_protected_e_) \
                                            << " what: " << vantrell_protected_e_.what()); \
    rethrow;                                                                           \
  }                                                                                    \
  catch (...) {                                                                        \
    LOG_ERROR("Exception occurred, " verb);                                            \
    rethrow;                                                                           \
  }

#define VANTRELL_PROTECTED_END_IGNORING VANTRELL_PROTECTED_END_("ignoring", (void)0)
#define VANTRELL_PROTECTED_END_PROPAGATING VANTRELL_PROTECTED_END_("propagating", throw)
