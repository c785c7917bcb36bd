// Names for the frames of a crash report, found after the fault by a copy of the program: from
// each module's own debug information or symbol table, and only when the module file found has
// the build-id that the report gives.
#pragma once

namespace Host {

// The argument that starts the program as the namer of the report on its standard input.
#define CRASH_NAMES_ARGUMENT "--vantrell-name-crash-frames"

// Reads a report written by the fault handler from `in` and appends to `out` a "Names:" section:
// one line per frame that has a right name ("#3  Function() at file:line", then a line per
// function it was inlined into), so that report and names stay within the report's limit.
// False when the report could not be read.
bool NameCrashReportFrames(int in, int out);

}  // namespace Host
