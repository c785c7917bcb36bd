// The crash report: on the first fault of the process a report (the fault, the registers and
// the call stack, each frame with its module, the module's build-id and the offset in it, then the
// names and source lines that the modules' own symbols give) is appended to the report file; every
// fault, that first one included, then goes on to the filter the report was installed in front of.
#pragma once

#include "platforms/host/FaultHandler.hpp"

namespace Host {

// Installs the report filter as the process's fault filter, chained to the filter it replaces
// (unless that is the report filter itself). `path` becomes the report file; null keeps the one
// given before, and with none at all the report goes to standard error. A path too long to keep
// is refused with an Error record and the earlier file stays. Lists the modules loaded by then,
// which are the ones the report can tell frames of; a later call lists them again.
void InstallCrashReport(const char* path);

// The largest report path kept, terminating NUL included.
const unsigned CRASH_REPORT_PATH_MAX = 4096;
// At most this much is written per report, names included; a report file grown beyond the file
// limit is emptied before the next report is appended.
const unsigned CRASH_REPORT_MAX_BYTES = 64 * 1024;
const unsigned CRASH_REPORT_FILE_MAX_BYTES = 1024 * 1024;

}  // namespace Host
