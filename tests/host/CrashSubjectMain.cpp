// A small program that faults a few calls deep (one of them inlined) with the crash report
// installed, built once with its symbols and once stripped, for the tests of what a report of an
// installed program says.
// Usage: crash_subject REPORT-FILE
#include "FaultTriggers.hpp"
#include "platforms/host/CrashReport.hpp"

namespace {
volatile int zero = 0;
}

// Exported, and placed before the functions that fault: the nearest symbol a stripped program
// still has for them, and never their name.
extern "C" __attribute__((noinline, visibility("default"))) int CrashSubjectLandmark(int value) {
  return value * 3 + zero;
}

namespace CrashSubject {

VANTRELL_FAULT_TRIGGER int Innermost(int value) { return value / zero; }

// Always inlined: its frame is Middle's, named as Relay inlined into Middle.
__attribute__((always_inline)) inline int Relay(int value) { return Innermost(value + 1) + zero; }

__attribute__((noinline)) int Middle(int value) { return Relay(value) * 2 + zero; }

__attribute__((noinline)) int Outermost(int value) { return Middle(value * 2) + zero; }

}  // namespace CrashSubject

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Host::InstallCrashReport(argv[1]);
  const int result = CrashSubject::Outermost(CrashSubjectLandmark(argc));
  return result + zero;
}
