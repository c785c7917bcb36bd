// What happens when the X server goes away under the program (it crashed, the session ended
// without telling us): the process ends at once with one Error record, on whichever thread
// noticed, instead of hanging or running exit handlers that would talk to the server again.
#pragma once

#include <string>

namespace Host {

// The exit code of a process whose display was lost.
constexpr int kDisplayLostExitCode = 2;

// Makes the loss of any X connection of the process end it: the Error record
// "Lost the connection to the X server <name>; the client ends" and then _exit with
// kDisplayLostExitCode. Install it after the toolkit has opened its display, since the toolkit
// puts its own handler in place then. `displayName` is only for the record.
void ExitWhenDisplayIsLost(const std::string& displayName);

}  // namespace Host
