// What happens when the X server goes away under the program (it crashed, the session ended
// without telling us): the process ends at once with one Error record, on whichever thread
// noticed, instead of hanging or running exit handlers that would talk to the server again.
// And the opposite, asked for by the program itself: leaving the desktop while threads of the
// process still run (a disk that does not answer holds one in a write that no signal ends).
#pragma once

#include <string>

typedef struct _XDisplay Display;

namespace Host {

// The exit code of a process whose display was lost.
constexpr int kDisplayLostExitCode = 2;

// Makes the loss of any X connection of the process end it: the Error record
// "Lost the connection to the X server <name>; the client ends" and then _exit with
// kDisplayLostExitCode. Install it after the toolkit has opened its display, since the toolkit
// puts its own handler in place then. `displayName` is only for the record.
void ExitWhenDisplayIsLost(const std::string& displayName);

// The connections that LeaveTheDesktop closes. XDisplay watches its own; the program hands
// over the toolkit's. A connection is forgotten before it is closed.
void WatchConnection(::Display* display);
void ForgetConnection(::Display* display);

// Closes every watched connection from the server's side at once, from any thread: the X
// server then destroys their windows, the tray icon included, and the desktop is rid of the
// client while the process still runs. The loss is no fault from then on: nothing is logged,
// the process does not end, and every later call on those connections fails without effect,
// so the process's own end (windows hidden, connections closed) passes quietly. No new
// connection opens after it (XDisplay throws DisplayError). Once is enough; later calls do
// nothing.
void LeaveTheDesktop();
// Whether LeaveTheDesktop has run.
bool DesktopLeft();

}  // namespace Host
