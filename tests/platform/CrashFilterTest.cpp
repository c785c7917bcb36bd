// The crash filter: the exception names, the Error record of a fault, the system_exception that
// ends the faulting thread's protected block while the process runs on, one crash report per
// process with symbolised frames, and breakpoints passed on. Real faults run in child processes.
#include "platforms/win32/CrashFilter.hpp"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <thread>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "FaultTriggers.hpp"
#include "ProcessTestSupport.hpp"
#include "backend/Exception.hpp"

#if defined(__SANITIZE_THREAD__)
// The fault handler allocates the exception it throws while the signal is being handled: by
// design, as the fault is synchronous and the faulting thread's own. The tests' child processes
// start log writers of their own after the parent's has run.
extern "C" const char* __tsan_default_options() {
  // TSan's report_signal_unsafe=0 stops reports of the allocation made inside the fault handler,
  // and die_after_fork=0 lets the forked children start threads.
  return "report_signal_unsafe=0:die_after_fork=0";
}
#endif

namespace {

using namespace FaultTriggers;
using TestProcess::Count;
using TestProcess::Result;

// Each known code maps to its name with a leading space, ready to follow the decimal code on a
// record's Code line; unknown codes and 0 map to an empty string.
TEST(CrashFilterTest, ExceptionNamesFollowTheCodes) {
  const struct {
    uint32_t code;
    const char* name;
  } cases[] = {
      {3221225477u, " (EXCEPTION_ACCESS_VIOLATION)"},
      {3221225612u, " (EXCEPTION_ARRAY_BOUNDS_EXCEEDED)"},
      {2147483651u, " (EXCEPTION_BREAKPOINT)"},
      {2147483650u, " (EXCEPTION_DATATYPE_MISALIGNMENT)"},
      {3221225613u, " (EXCEPTION_FLT_DENORMAL_OPERAND)"},
      {3221225614u, " (EXCEPTION_FLT_DIVIDE_BY_ZERO)"},
      {3221225615u, " (EXCEPTION_FLT_INEXACT_RESULT)"},
      {3221225616u, " (EXCEPTION_FLT_INVALID_OPERATION)"},
      {3221225617u, " (EXCEPTION_FLT_OVERFLOW)"},
      {3221225618u, " (EXCEPTION_FLT_STACK_CHECK)"},
      {3221225619u, " (EXCEPTION_FLT_UNDERFLOW)"},
      {3221225501u, " (EXCEPTION_ILLEGAL_INSTRUCTION)"},
      {3221225478u, " (EXCEPTION_IN_PAGE_ERROR)"},
      {3221225620u, " (EXCEPTION_INT_DIVIDE_BY_ZERO)"},
      {3221225621u, " (EXCEPTION_INT_OVERFLOW)"},
      {3221225510u, " (EXCEPTION_INVALID_DISPOSITION)"},
      {3221225509u, " (EXCEPTION_NONCONTINUABLE_EXCEPTION)"},
      {3221225622u, " (EXCEPTION_PRIV_INSTRUCTION)"},
      {2147483652u, " (EXCEPTION_SINGLE_STEP)"},
      {3221225725u, " (EXCEPTION_STACK_OVERFLOW)"},
      {0xE06D7363u, ""},
      {0u, ""},
  };
  // Streaming c.code names the failing entry in the message.
  for (const auto& c : cases) EXPECT_STREQ(EX_NAME(c.code), c.name) << c.code;
}

// No context record is passed; these tests only give the filter the fault record.
Host::FaultPointers Pointers(Host::FaultRecord& record) { return {&record, nullptr}; }

TEST(CrashFilterTest, AnyOtherCodeIsLoggedAndThrownWithItsNumberAlone) {
  // The code is outside the named ones, so its Code line carries the number alone in decimal:
  // 0xE06D7363 is 3765269347. The second and third fields become the Flags and Address lines.
  Host::FaultRecord record{0xE06D7363u, 1, reinterpret_cast<const void*>(0x1234), nullptr, 0, 0};
  const Host::FaultPointers pointers = Pointers(record);
  // The filter writes its Error record to standard output, so capturing it lets the test check the
  // record's text.
  testing::internal::CaptureStdout();
  try {
    OnUnhandledException(&pointers);
    ADD_FAILURE() << "no throw";
  } catch (const std::exception& e) {
    // The filter throws a system_exception whose SysMessage info says it came from the handler,
    // while what() keeps the plain std::exception text.
    const system_exception* fault = dynamic_cast<const system_exception*>(&e);
    ASSERT_NE(fault, nullptr);
    const std::string* message = boost::get_error_info<SysMessage>(*fault);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(*message, "Thrown from Handler");
    EXPECT_STREQ(e.what(), std::exception().what());
  }
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("[ERROR]"), std::string::npos) << output;
  EXPECT_NE(output.find("OS exception\nCode \t:3765269347\nFlags \t:1\nAddress\t:0x1234\n"),
            std::string::npos)
      << output;
}

TEST(CrashFilterTest, BreakpointsAndSingleStepsGoOnWithoutARecord) {
  // These are the breakpoint and single-step codes from the table above (2147483651 and
  // 2147483652).
  for (const uint32_t code : {0x80000003u, 0x80000004u}) {
    Host::FaultRecord record{code, 0, nullptr, nullptr, SIGTRAP, 0};
    const Host::FaultPointers pointers = Pointers(record);
    testing::internal::CaptureStdout();
    // EXCEPTION_CONTINUE_SEARCH hands the fault on, and nothing may be logged, so the captured
    // output must be empty.
    EXPECT_EQ(OnUnhandledException(&pointers), EXCEPTION_CONTINUE_SEARCH);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

// The program's start-up order: the entry point's filter, then the report in front of it.
void InstallAsTheProgramDoes(const boost::filesystem::path& report) {
  // The filter goes in first, as the entry point installs it; ExchndlStaticInit then adds the
  // report writer with its file path.
  Host::SetUnhandledFaultFilter(OnUnhandledException);
  ExchndlStaticInit(report.c_str());
}

// A worker thread as the back end runs them: prepared for faults, its body in a protected
// block; it reports where the fault happened and whether the block was left normally.
void RunWorker(int report, void (*trigger)(), const void* faulting) {
  // The lambda captures by reference; the join below keeps `report` and `faulting` alive while the
  // worker runs.
  std::thread worker([&] {
    // Runs on the worker itself, before its protected block, so the fault raised there can be
    // turned into an exception.
    Host::PrepareThreadForFaults();
    VANTRELL_PROTECTED_BEGIN
    trigger();
    // The IGNORING end logs the caught system_exception and carries on, so "worker ended" appears
    // only when the block was left after a fault.
    VANTRELL_PROTECTED_END_IGNORING
    char line[64];
    // `faulting` is the function expected to fault, printed for the output; the test reads the
    // real fault address from the record.
    std::snprintf(line, sizeof line, "worker ended, fault at %p", faulting);
    TestProcess::Report(report, line);
  });
  worker.join();
}

// This wrapper puts a frame from this file under DivideByZero, which the report check for
// CrashFilterTest.cpp relies on.
void Divide() { DivideByZero(); }

class CrashFilterProcessTest : public testing::Test {
 protected:
  // The address on the record's Address line that follows `codeLine`.
  static std::string AddressAfter(const std::string& output, const std::string& codeLine) {
    const size_t code = output.find(codeLine);
    if (code == std::string::npos) return "";
    // The search starts at the Code line, so the address comes from the record it belongs to and
    // not from an earlier one.
    const size_t address = output.find("Address\t:", code);
    if (address == std::string::npos) return "";
    // 9 is the length of "Address\t:". The value kept starts with 0x, which std::stoull with base
    // 16 accepts.
    return output.substr(address + 9, output.find('\n', address) - address - 9);
  }

  mode_t ReportMode() const {
    struct stat info {};
    // When stat fails, `info` stays zeroed, so the mode reads as 0 and the 0600 check fails.
    stat(reportFile.c_str(), &info);
    return info.st_mode & 0777;
  }

  TestProcess::TempFolder folder;
  const boost::filesystem::path reportFile = folder.path / "logs" / "vantrell.rpt";
};

TEST_F(CrashFilterProcessTest, FaultsOnWorkerThreadsAreLoggedEndTheThreadAndTheProcessRunsOn) {
  // The report's parent directory is made before the child starts, so only the report file itself
  // is left to create.
  boost::filesystem::create_directories(reportFile.parent_path());
  const Result result = TestProcess::Run([&](int report) {
    InstallAsTheProgramDoes(reportFile);
    RunWorker(report, Divide, reinterpret_cast<const void*>(&DivideByZero));
    RunWorker(report, WriteNull, reinterpret_cast<const void*>(&WriteNull));
    LOG_INFO("still running");
    return 0;
  });
  const std::string& out = result.output;
  ASSERT_TRUE(result.exited) << "signal " << result.signal << "\n" << out;
  EXPECT_EQ(result.code, 0);

  // One record per fault: the divide and the null write.
  EXPECT_EQ(Count(out, "OS exception\nCode \t:"), 2) << out;
  EXPECT_NE(out.find("Code \t:3221225620 (EXCEPTION_INT_DIVIDE_BY_ZERO)\nFlags \t:0\nAddress\t:0x"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Code \t:3221225477 (EXCEPTION_ACCESS_VIOLATION)\nFlags \t:0\nAddress\t:0x"),
            std::string::npos)
      << out;
  // The Address line names the faulting instruction, inside the function that faulted.
  const void* divideAt = reinterpret_cast<const void*>(
      std::stoull(AddressAfter(out, "Code \t:3221225620"), nullptr, 16));
  // The address must fall inside DivideByZero, not at the call site in Divide.
  EXPECT_TRUE(Inside(divideAt, &DivideByZero)) << out;
  // "16system_exception" is the length-prefixed name that typeid gives under the Itanium ABI. One
  // such line appears for each of the two workers.
  EXPECT_EQ(Count(out, "Exception occurred, ignoring : type: 16system_exception what: std::exception"), 2)
      << out;
  EXPECT_EQ(Count(out, "worker ended"), 2) << out;
  EXPECT_NE(out.find("still running"), std::string::npos);

  const std::string report = TestProcess::ReadFile(reportFile);
  // One report per process: the first fault, the divide, writes it, and the later null write adds
  // nothing, as the WriteNull check below confirms.
  EXPECT_EQ(Count(report, "=== Vantrell crash report ==="), 1) << report;
  EXPECT_NE(report.find("#0  0x"), std::string::npos) << report;
  EXPECT_NE(report.find("FaultTriggers::DivideByZero() at "), std::string::npos) << report;
  EXPECT_NE(report.find("FaultTriggers.hpp:"), std::string::npos) << report;
  EXPECT_NE(report.find("CrashFilterTest.cpp:"), std::string::npos) << report;
  EXPECT_EQ(report.find("WriteNull"), std::string::npos) << "the second fault was reported";
  // The report is readable and writable by its owner alone.
  EXPECT_EQ(ReportMode(), 0600u);
}

TEST_F(CrashFilterProcessTest, AStackOverflowOnAThreadIsLoggedReportedAndEndsOnlyThatThread) {
  boost::filesystem::create_directories(reportFile.parent_path());
  const Result result = TestProcess::Run([&](int report) {
    InstallAsTheProgramDoes(reportFile);
    // Recurse is the function expected on the overflowing stack. The record still has to be
    // written after the stack has run out.
    RunWorker(report, OverflowTheStack, reinterpret_cast<const void*>(&Recurse));
    LOG_INFO("still running");
    return 0;
  });
  ASSERT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.output;
  EXPECT_NE(result.output.find("Code \t:3221225725 (EXCEPTION_STACK_OVERFLOW)\n"), std::string::npos)
      << result.output;
  EXPECT_EQ(Count(result.output, "Exception occurred, ignoring : type: 16system_exception"), 1);
  EXPECT_NE(result.output.find("still running"), std::string::npos);
  const std::string report = TestProcess::ReadFile(reportFile);
  EXPECT_NE(report.find("FaultTriggers::Recurse(int) at "), std::string::npos) << report;
}

TEST_F(CrashFilterProcessTest, ABreakpointIsPassedOnWithoutARecordOrAThrow) {
  const Result result = TestProcess::Run([&](int report) {
    InstallAsTheProgramDoes(reportFile);
    RunWorker(report, Breakpoint, nullptr);
    return 0;
  });
  // The breakpoint is passed on, so the child dies of SIGTRAP rather than exiting, and the worker
  // never reaches its report line.
  EXPECT_FALSE(result.exited) << result.output;
  EXPECT_EQ(result.signal, SIGTRAP);
  EXPECT_EQ(result.output.find("OS exception"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Exception occurred"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("worker ended"), std::string::npos) << result.output;
}

TEST_F(CrashFilterProcessTest, BeforeTheReportFileIsKnownFaultsAreStillLoggedAndThrown) {
  const Result result = TestProcess::Run([&](int report) {
    // ExchndlStaticInit is never called here, so no report path is set. The fault is still logged
    // and thrown, and no report file may appear.
    Host::SetUnhandledFaultFilter(OnUnhandledException);  // the entry point's step, no path yet
    RunWorker(report, Divide, reinterpret_cast<const void*>(&DivideByZero));
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.output;
  EXPECT_NE(result.output.find("Code \t:3221225620 (EXCEPTION_INT_DIVIDE_BY_ZERO)"), std::string::npos);
  EXPECT_NE(result.output.find("worker ended"), std::string::npos);
  EXPECT_FALSE(boost::filesystem::exists(reportFile));
}

}  // namespace
