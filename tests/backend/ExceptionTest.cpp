// The program's exceptions and their attached values, and the protected block in its ignoring
// and propagating variants, including an escape from the event loop that ends the process.
#include "tests/backend/LogTestSupport.hpp"  // first: it includes <regex>

#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include <boost/exception/get_error_info.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "backend/Exception.hpp"

namespace {

using logtest::CaptureStdout;
using logtest::Lines;

// VANTRELL_THROW attaches Boost's throw file and line besides the values given. An error message
// that was never attached reads as an empty string.
TEST(ExceptionTest, NetworkErrorCarriesCodeAndTextUnderOneTag) {
  try {
    VANTRELL_THROW(Exception::NetworkError() << Exception::ResultCode(28)
                                             << Exception::ResultText("Timeout was reached"));
  } catch (const Exception::Base& e) {
    EXPECT_NE(dynamic_cast<const Exception::NetworkError*>(&e), nullptr);
    EXPECT_EQ(Exception::GetResultCode(e), 28u);
    EXPECT_EQ(Exception::GetResultText(e), "Timeout was reached");
    EXPECT_EQ(Exception::GetResultCode(e), 28u);  // reading the text hid nothing
    EXPECT_EQ(Exception::GetErrorMessage(e), "");
    // The throw location is recorded.
    ASSERT_NE(boost::get_error_info<boost::throw_file>(e), nullptr);
    EXPECT_NE(std::string(*boost::get_error_info<boost::throw_file>(e)).find("ExceptionTest.cpp"),
              std::string::npos);
    EXPECT_NE(boost::get_error_info<boost::throw_line>(e), nullptr);
    // Returning here means the FAIL below is reached only when nothing was thrown.
    return;
  }
  FAIL() << "nothing caught";
}

// Every absent value reads as zero or empty rather than failing. The what() check shows the
// program's exceptions return std::exception's own text.
TEST(ExceptionTest, LookupsOfAbsentValuesReadEmpty) {
  struct Case {
    std::function<void()> thrower;
    uint32_t code;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {[] { VANTRELL_THROW(Exception::BadRequestError() << Exception::ErrorMessage("Uknown Error")); },
       0, "", "Uknown Error"},
      {[] {
         VANTRELL_THROW(Exception::UnauthorizedError() << Exception::ResultCode(401)
                                                       << Exception::ErrorMessage("{\"error\":1}"));
       },
       401, "", "{\"error\":1}"},
      {[] { VANTRELL_THROW(Exception::NoBackendError()); }, 0, "", ""},
  };
  for (const Case& c : cases) {
    try {
      c.thrower();
      ADD_FAILURE() << "nothing thrown";
    } catch (const Exception::Base& e) {
      EXPECT_EQ(Exception::GetResultCode(e), c.code);
      EXPECT_EQ(Exception::GetResultText(e), c.text);
      EXPECT_EQ(Exception::GetErrorMessage(e), c.message);
      // The program's exceptions have no text of their own.
      EXPECT_STREQ(e.what(), std::exception().what());
    }
  }
}

// Copying into a plain Base keeps the attached values and the throw location, which the lookups
// read back from the copy.
TEST(ExceptionTest, CopyAsBaseKeepsValues) {
  Exception::Base copy;
  try {
    VANTRELL_THROW(Exception::UnauthorizedError() << Exception::ResultCode(403)
                                                  << Exception::ErrorMessage("denied"));
  } catch (const Exception::Base& e) {
    copy = e;
  }
  EXPECT_EQ(Exception::GetResultCode(copy), 403u);
  EXPECT_EQ(Exception::GetErrorMessage(copy), "denied");
  EXPECT_NE(boost::get_error_info<boost::throw_line>(copy), nullptr);
}

// TypeName gives the implementation's typeid name; the expected strings are the GCC/Itanium
// mangled forms. For a VANTRELL_THROW the dynamic type is a wrapper whose name only contains
// "NetworkError".
TEST(ExceptionTest, TypeNameIsTheRuntimeName) {
  EXPECT_EQ(Exception::TypeName(std::runtime_error("x")), "St13runtime_error");
  EXPECT_EQ(Exception::TypeName(Exception::NoBackendError()), "N9Exception14NoBackendErrorE");
  try {
    VANTRELL_THROW(Exception::NetworkError());
  } catch (const std::exception& e) {
    // The thrown object is the throw facility's wrapper; its name is what the block prints.
    EXPECT_EQ(Exception::TypeName(e), typeid(e).name());
    EXPECT_NE(Exception::TypeName(e).find("NetworkError"), std::string::npos);
  }
}

// A body in a protected block; `reached` tells whether control continued after the block.
void IgnoringBlock(const std::function<void()>& body, bool& reached, int& beginLine, int& endLine) {
  // The expected records name the macro lines: BEGIN is two lines below this one and END three
  // lines below. Inserting or removing a line between them breaks every record check in the
  // fixture.
  beginLine = __LINE__ + 2;
  endLine = __LINE__ + 3;
  VANTRELL_PROTECTED_BEGIN
    body();
  VANTRELL_PROTECTED_END_IGNORING
  reached = true;
}

// Log state is reset around each test, so a level changed in one test does not leak into the next.
// The thread is named "main" because the record pattern requires the "[main]" tag.
class ProtectedBlockTest : public testing::Test {
 protected:
  void SetUp() override {
    logtest::ResetLogState();
    Log::SetupThread("main");
  }
  void TearDown() override { logtest::ResetLogState(); }

  // The records' "file:line text" parts, and the number of exception lines.
  struct Output {
    std::vector<std::string> records;
    int exceptionLines = 0;
  };
  // Every captured line must be either a log record or an "Exception: type=" detail line; anything
  // else fails the test. Records are reduced to the level plus the remainder, e.g. "d t [DEBUG]
  // [main] text" becomes "DEBUG text".
  Output Run(const std::function<void()>& body) {
    reached = false;
    const std::string out =
        CaptureStdout([&] { IgnoringBlock(body, reached, beginLine, endLine); });
    static const std::regex record(R"(\S+ \S+ \[([A-Z]+)\] \[main\] (.*))");
    Output result;
    for (const std::string& line : Lines(out)) {
      std::smatch m;
      if (std::regex_match(line, m, record)) {
        result.records.push_back(m[1].str() + " " + m[2].str());
      } else if (line.rfind("Exception: type=", 0) == 0) {
        ++result.exceptionLines;
      } else {
        ADD_FAILURE() << "unexpected line: " << line;
      }
    }
    return result;
  }
  std::string At(int line) const { return "ExceptionTest.cpp:" + std::to_string(line); }

  bool reached = false;
  int beginLine = 0;
  int endLine = 0;
};

// A body that completes gives exactly two debug records: one at BEGIN's line and one at END's
// line.
TEST_F(ProtectedBlockTest, CompletedBodyEntersAndLeaves) {
  const Output out = Run([] {});
  EXPECT_TRUE(reached);
  EXPECT_EQ(out.records, (std::vector<std::string>{
                             "DEBUG " + At(beginLine) + " Entering protected block",
                             "DEBUG " + At(endLine) + " Leaving block"}));
  // At Error level both debug records are filtered out, so nothing is captured.
  Log::SetLevel(Log::Error);
  EXPECT_TRUE(Run([] {}).records.empty());
}

// Whatever escapes is logged once at error level on END's line, and control continues past the
// block. std::exception types also report their type name and what(), plus one "Exception: type="
// detail line. An int or a thread_interrupted gives only the short record.
TEST_F(ProtectedBlockTest, IgnoringVariantLogsWhatEscapedAndContinues) {
  struct Case {
    std::function<void()> body;
    std::regex record;
    int exceptionLines;
  };
  Case cases[] = {
      {[] { VANTRELL_THROW(Exception::NetworkError() << Exception::ResultCode(7)); },
       std::regex(R"(ERROR ExceptionTest\.cpp:\d+ *Exception occurred, ignoring : type: \S*)"
                  R"(NetworkError\S* what: std::exception)"),
       1},
      {[] { throw std::runtime_error("bad json"); },
       std::regex(R"(ERROR ExceptionTest\.cpp:\d+ *Exception occurred, ignoring : type: )"
                  R"(St13runtime_error what: bad json)"),
       1},
      {[] { throw 42; }, std::regex(R"(ERROR ExceptionTest\.cpp:\d+ *Exception occurred, ignoring)"),
       0},
      {[] { throw boost::thread_interrupted(); },
       std::regex(R"(ERROR ExceptionTest\.cpp:\d+ *Exception occurred, ignoring)"), 0},
  };
  for (const Case& c : cases) {
    const Output out = Run(c.body);
    EXPECT_TRUE(reached);
    ASSERT_EQ(out.records.size(), 2u);
    EXPECT_EQ(out.records[0], "DEBUG " + At(beginLine) + " Entering protected block");
    EXPECT_TRUE(std::regex_match(out.records[1], c.record)) << out.records[1];
    // rfind with position 0 tests that the record starts with END's location.
    EXPECT_EQ(out.records[1].rfind("ERROR " + At(endLine) + " ", 0), 0u) << out.records[1];
    EXPECT_EQ(out.exceptionLines, c.exceptionLines) << out.records[1];
  }
}

// Leaving by return skips both the "Leaving block" record and the statements after the block.
int ReturnFromInside(bool& afterBlock) {
  VANTRELL_PROTECTED_BEGIN
    return 5;
  VANTRELL_PROTECTED_END_IGNORING
  afterBlock = true;
  return 0;
}

TEST_F(ProtectedBlockTest, ReturnFromInsideWritesNoLeavingRecord) {
  bool afterBlock = false;
  int result = 0;
  const std::string out = CaptureStdout([&] { result = ReturnFromInside(afterBlock); });
  EXPECT_EQ(result, 5);
  EXPECT_FALSE(afterBlock);
  EXPECT_NE(out.find("Entering protected block"), std::string::npos);
  EXPECT_EQ(out.find("Leaving block"), std::string::npos);
}

void PropagatingBlock(const std::function<void()>& body) {
  VANTRELL_PROTECTED_BEGIN
    body();
  VANTRELL_PROTECTED_END_PROPAGATING
}

// The propagating variant logs "propagating" with the type and a detail line, then rethrows the
// very object the body threw; the handler sees the same address.
TEST_F(ProtectedBlockTest, PropagatingVariantRethrowsTheSameException) {
  const Exception::NetworkError* thrownAt = nullptr;
  std::string out = CaptureStdout([&] {
    try {
      PropagatingBlock([&] {
        try {
          VANTRELL_THROW(Exception::NetworkError() << Exception::ResultText("refused"));
        } catch (const Exception::NetworkError& e) {
          thrownAt = &e;
          throw;
        }
      });
      ADD_FAILURE() << "nothing propagated";
    } catch (const Exception::NetworkError& e) {
      EXPECT_EQ(&e, thrownAt);
      EXPECT_EQ(Exception::GetResultText(e), "refused");
    }
  });
  EXPECT_NE(out.find("Exception occurred, propagating : type: "), std::string::npos) << out;
  EXPECT_NE(out.find("\nException: type="), std::string::npos) << out;

  // For an int the output is just the entering record and a short error record, and the int still
  // propagates.
  out = CaptureStdout([] { EXPECT_THROW(PropagatingBlock([] { throw 3; }), int); });
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(.*\[ERROR\] .*:\d+ *Exception occurred, propagating)")))
      << lines[1];
}

// The threadsafe style runs the test in a freshly started child, which suits a test that starts a
// thread. Standard output is redirected to standard error because EXPECT_EXIT matches standard
// error.
TEST(ProtectedBlockDeathTest, EscapeFromEventLoopEndsThroughTerminateHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The records go to standard output; death tests read standard error.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        std::thread([] {
          // The rethrown logic_error leaves the thread function, so std::terminate runs. The
          // expected output shows the propagating record, the detail line and then an "Uncaught
          // exception" record before SIGABRT.
          Log::SetupThread("main");
          PropagatingBlock([] { throw std::logic_error("widget gone"); });
        }).join();
      },
      testing::KilledBySignal(SIGABRT),
      "\\[ERROR\\] \\[main\\] ExceptionTest\\.cpp:[0-9]+ *Exception occurred, propagating : "
      "type: St11logic_error what: widget gone\n"
      "Exception: type=St11logic_error what=widget gone\n"
      "[^\n]* \\[ERROR\\] \\[main\\] :0   Uncaught exception\n");
}

}  // namespace
