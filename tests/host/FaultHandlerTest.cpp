// The fault handler and the crash report, each case in a child process of its own: real faults
// on a worker thread reach the filter with the right code and addresses, a throwing filter
// unwinds the thread and the process lives on, a filter that passes a fault on lets it end the
// process, and the first fault alone leaves one bounded, private report.
#include "platforms/host/FaultHandler.hpp"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "FaultTriggers.hpp"
#include "ProcessTestSupport.hpp"
#include "platforms/host/CrashReport.hpp"

#if defined(__SANITIZE_THREAD__)
// The fault handler allocates the exception it throws while the signal is being handled: by
// design, as the fault is synchronous and the faulting thread's own.
extern "C" const char* __tsan_default_options() { return "report_signal_unsafe=0"; }
#endif

namespace {

using namespace FaultTriggers;
using TestProcess::Result;

// Exception type thrown by the Throwing filter and caught around each trigger, so only an unwind
// that started in the filter counts as a handled fault.
struct TestFault {};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under AddressSanitizer or ThreadSanitizer a passed-on fault may end in the sanitizer's own
// report and exit, so the pass-on test then accepts a nonzero exit code instead of death by
// signal.
const bool kSanitizerTakesFaults = true;
#else
const bool kSanitizerTakesFaults = false;
#endif

// The filter is a plain function taking only the fault pointers, so the record it saw is copied
// here for the worker's catch block to print after the unwind.
Host::FaultRecord g_seen;
// Report descriptor for PassingOn, set in each child before the filter is installed; it stays -1
// until then.
int g_report = -1;

// Copies the record before throwing, so the details are still available once the stack has been
// unwound into the faulting thread's catch.
int32_t Throwing(const Host::FaultPointers* info) {
  g_seen = *info->ExceptionRecord;
  throw TestFault();
}

int32_t PassingOn(const Host::FaultPointers* info) {
  char line[64];
  // The code is printed as eight uppercase hex digits, matching the `seen` strings of the pass-on
  // cases.
  const int length = std::snprintf(line, sizeof line, "filter saw 0x%08" PRIX32 "\n",
                                   info->ExceptionRecord->ExceptionCode);
  // Both outcomes return FAULT_CONTINUE_SEARCH, so a failed write still hands the fault on.
  if (write(g_report, line, static_cast<size_t>(length)) < 0) return Host::FAULT_CONTINUE_SEARCH;
  return Host::FAULT_CONTINUE_SEARCH;
}

// The filter faults itself; its case expects SIGSEGV although its trigger divides by zero, so the
// process ends with the filter's own fault.
int32_t FaultingItself(const Host::FaultPointers*) {
  WriteNull();
  return Host::FAULT_CONTINUE_SEARCH;
}

// Runs `trigger` twice on a new thread (prepared, or not) under the throwing filter and reports
// what the filter saw; the second round shows that the first left the thread able to fault again.
int FaultTwiceOnAThread(int report, void (*trigger)(), const void* faulting, bool prepare) {
  // The worker captures by reference; the join below keeps `report`, `trigger` and `faulting`
  // alive for its whole run.
  std::thread worker([&] {
    if (prepare) Host::PrepareThreadForFaults();
    for (int round = 0; round < 2; ++round) {
      try {
        trigger();
        TestProcess::Report(report, "no fault");
      } catch (const TestFault&) {
        char line[160];
        // The line is matched by prefix at the call site; `inside` is 1 when the fault address
        // lies within 512 bytes of `faulting`'s start.
        std::snprintf(line, sizeof line, "code=0x%08" PRIX32 " signal=%d flags=%" PRIu32 " data=%p inside=%d",
                      g_seen.ExceptionCode, g_seen.Signal, g_seen.ExceptionFlags,
                      g_seen.DataAddress, Inside(g_seen.ExceptionAddress, faulting) ? 1 : 0);
        TestProcess::Report(report, line);
      }
    }
  });
  worker.join();
  // Written only after both rounds and the join, so its presence shows that the process survived.
  TestProcess::Report(report, "alive");
  return 0;
}

// Wraps DivideByZero, which returns int, so it fits the `void (*)()` trigger slots.
void Divide() { DivideByZero(); }

// `faulting` names the function whose code must hold the fault address, which is not always the
// trigger: ReadByte for the file read, Recurse for the overflow; `nullData` marks cases whose data
// address must print as null.
struct ThrowCase {
  const char* name;
  void (*trigger)();
  const void* faulting;
  bool prepare;
  uint32_t code;
  int signal;
  bool nullData;
};

TEST(FaultHandlerTest, FaultsReachTheFilterWhichUnwindsTheFaultingThread) {
  const ThrowCase cases[] = {
      {"divide by zero", Divide, reinterpret_cast<const void*>(&DivideByZero), true,
       Host::FAULT_INT_DIVIDE_BY_ZERO, SIGFPE, true},
      {"null write", WriteNull, reinterpret_cast<const void*>(&WriteNull), true,
       Host::FAULT_ACCESS_VIOLATION, SIGSEGV, true},
      {"null write, unprepared thread", WriteNull, reinterpret_cast<const void*>(&WriteNull), false,
       Host::FAULT_ACCESS_VIOLATION, SIGSEGV, true},
      {"illegal instruction", IllegalInstruction, reinterpret_cast<const void*>(&IllegalInstruction),
       true, Host::FAULT_ILLEGAL_INSTRUCTION, SIGILL, true},
      {"read beyond a file", ReadBeyondTheFile, reinterpret_cast<const void*>(&ReadByte), true,
       Host::FAULT_IN_PAGE_ERROR, SIGBUS, false},
      {"stack overflow", OverflowTheStack, reinterpret_cast<const void*>(&Recurse), true,
       Host::FAULT_STACK_OVERFLOW, SIGSEGV, false},
  };
  // Each case runs in a child process of its own, so a fault that escapes the filter cannot end
  // the test binary.
  for (const ThrowCase& c : cases) {
    const Result result = TestProcess::Run([&](int report) {
      Host::SetUnhandledFaultFilter(Throwing);
      return FaultTwiceOnAThread(report, c.trigger, c.faulting, c.prepare);
    });
    char expected[160];
    // The prefix ends in a space, so `flags=0` cannot match a longer flags value.
    std::snprintf(expected, sizeof expected, "code=0x%08" PRIX32 " signal=%d flags=0 ", c.code,
                  c.signal);
    EXPECT_TRUE(result.exited) << c.name << " ended by signal " << result.signal;
    EXPECT_EQ(result.code, 0) << c.name;
    // Two matches, one per round: the second shows that the first unwind left the thread able to
    // fault and be filtered again.
    EXPECT_EQ(TestProcess::Count(result.output, expected), 2) << c.name << "\n" << result.output;
    EXPECT_EQ(TestProcess::Count(result.output, "inside=1"), 2) << c.name << "\n" << result.output;
    if (c.nullData) {
      // glibc prints a null `%p` as "(nil)".
      EXPECT_EQ(TestProcess::Count(result.output, "data=(nil)"), 2) << c.name;
    }
    EXPECT_NE(result.output.find("alive"), std::string::npos) << c.name;
  }
}

// A null `filter` installs none, and a null `seen` skips the output check for cases whose filter
// prints nothing.
struct PassCase {
  const char* name;
  Host::FaultFilter filter;
  void (*trigger)();
  int signal;
  const char* seen;
};

TEST(FaultHandlerTest, AFaultPassedOnEndsTheProcessWithItsSignal) {
  const PassCase cases[] = {
      {"breakpoint", PassingOn, Breakpoint, SIGTRAP, "filter saw 0x80000003"},
      {"null write", PassingOn, WriteNull, SIGSEGV, "filter saw 0xC0000005"},
      {"fault inside the filter", FaultingItself, Divide, SIGSEGV, nullptr},
      {"no filter", nullptr, Divide, SIGFPE, nullptr},
  };
  for (const PassCase& c : cases) {
    const Result result = TestProcess::Run([&](int report) {
      // Set before the filter is installed, so PassingOn writes to this child's report.
      g_report = report;
      Host::SetUnhandledFaultFilter(c.filter);
      std::thread worker([&] {
        Host::PrepareThreadForFaults();
        c.trigger();
      });
      worker.join();
      TestProcess::Report(report, "alive");
      return 0;
    });
    if (kSanitizerTakesFaults && result.exited) {
      // The handler that was there first is the sanitizer's: it reports and exits.
      EXPECT_NE(result.code, 0) << c.name;
    } else {
      EXPECT_FALSE(result.exited) << c.name << "\n" << result.output;
      EXPECT_EQ(result.signal, c.signal) << c.name;
    }
    if (c.seen != nullptr) {
      EXPECT_NE(result.output.find(c.seen), std::string::npos) << c.name;
    }
    // "alive" must be missing: the fault has to end the process before the join returns.
    EXPECT_EQ(result.output.find("alive"), std::string::npos) << c.name;
  }
}

class CrashReportTest : public testing::Test {
 protected:
  // Two faults on one thread with the report in front of the throwing filter.
  Result CrashTwice(void (*first)(), void (*second)()) {
    return TestProcess::Run([&](int report) {
      Host::SetUnhandledFaultFilter(Throwing);
      // Installed after the throwing filter; each test reads `reportFile` afterwards.
      Host::InstallCrashReport(reportFile.c_str());
      std::thread worker([&] {
        Host::PrepareThreadForFaults();
        // Both triggers run on one prepared thread, so the second fault arrives after the first
        // has been reported and caught.
        for (void (*trigger)() : {first, second}) {
          try {
            trigger();
          } catch (const TestFault&) {
            TestProcess::Report(report, "caught");
          }
        }
      });
      worker.join();
      return 0;
    });
  }

  mode_t Mode() const {
    struct stat info {};
    // If stat fails, `info` stays zeroed and Mode returns 0, which fails the 0600 check rather
    // than passing by accident.
    stat(reportFile.c_str(), &info);
    return info.st_mode & 0777;
  }

  TestProcess::TempFolder folder;
  // Declared after `folder` and so initialised after it, which the path depends on.
  const boost::filesystem::path reportFile = folder.path / "vantrell.rpt";
};

TEST_F(CrashReportTest, OnlyTheFirstFaultIsReportedAndAppendedToTheFile) {
  TestProcess::WriteFile(reportFile, "an earlier report\n");
  // An existing file with group and world read lets the test show both that the report is appended
  // and that the mode ends up 0600.
  chmod(reportFile.c_str(), 0644);
  const Result result = CrashTwice(Divide, WriteNull);
  ASSERT_EQ(result.code, 0) << "signal " << result.signal << "\n" << result.output;
  EXPECT_EQ(TestProcess::Count(result.output, "caught"), 2);

  const std::string report = TestProcess::ReadFile(reportFile);
  // 18 is the length of the earlier text with its newline: it must still open the file.
  EXPECT_EQ(report.compare(0, 18, "an earlier report\n"), 0);
  EXPECT_EQ(TestProcess::Count(report, "=== Vantrell crash report ==="), 1) << report;
  EXPECT_NE(report.find("Exception:   0xC0000094 (SIGFPE"), std::string::npos) << report;
  EXPECT_NE(report.find("Registers:"), std::string::npos);
  EXPECT_NE(report.find("Call stack:\n#0 "), std::string::npos) << report;
  EXPECT_NE(report.find("DivideByZero"), std::string::npos) << report;
  EXPECT_NE(report.find("FaultTriggers.hpp:"), std::string::npos) << report;
  // Only the second trigger writes a null pointer, so its name in the report would mean a second
  // report.
  EXPECT_EQ(report.find("WriteNull"), std::string::npos) << "the second fault wrote a report";
  EXPECT_EQ(Mode(), 0600u);
}

TEST_F(CrashReportTest, AReportIsBoundedAndAnOverlongFileStartsAgain) {
  // One byte over the file limit, so the report must start the file afresh: 29 below is the length
  // of the header line, checked at offset 0.
  TestProcess::WriteFile(reportFile, std::string(Host::CRASH_REPORT_FILE_MAX_BYTES + 1, 'x'));
  const Result result = CrashTwice(OverflowTheStack, Divide);
  ASSERT_EQ(result.code, 0) << "signal " << result.signal << "\n" << result.output;
  const std::string report = TestProcess::ReadFile(reportFile);
  EXPECT_EQ(report.compare(0, 29, "=== Vantrell crash report ==="), 0) << report.substr(0, 100);
  EXPECT_LE(report.size(), Host::CRASH_REPORT_MAX_BYTES);
  EXPECT_NE(report.find("Exception:   0xC00000FD"), std::string::npos);
  // Frames are numbered from #0, so #63 present and #64 absent means exactly 64 frames from the
  // deep recursion.
  EXPECT_NE(report.find("\n#63 "), std::string::npos) << "a deep stack fills the frame limit\n" << report;
  EXPECT_EQ(report.find("\n#64 "), std::string::npos);
}

TEST_F(CrashReportTest, AnOverlongPathIsRefusedAndTheReportGoesToTheEarlierPlace) {
  // The name alone is CRASH_REPORT_PATH_MAX characters, and the folder and slash make the whole
  // path longer still.
  const std::string overlong = folder.path.string() + "/" + std::string(Host::CRASH_REPORT_PATH_MAX, 'r');
  const Result result = TestProcess::Run([&](int) {
    // Standard error now goes where standard output goes, so both the refusal and the report show
    // up in `result.output`.
    dup2(STDOUT_FILENO, STDERR_FILENO);  // the earlier place: no path given, standard error
    Host::SetUnhandledFaultFilter(Throwing);
    Host::InstallCrashReport(overlong.c_str());
    try {
      Divide();
    } catch (const TestFault&) {
    }
    return 0;
  });
  ASSERT_EQ(result.code, 0) << "signal " << result.signal << "\n" << result.output;
  EXPECT_NE(result.output.find("Crash report path too long"), std::string::npos) << result.output;
  // Exactly one report: the refused path did not stop reporting to standard error.
  EXPECT_EQ(TestProcess::Count(result.output, "=== Vantrell crash report ==="), 1);
}

}  // namespace
