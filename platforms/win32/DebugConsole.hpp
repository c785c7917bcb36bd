// The debug console: a window that shows the log's standard output, opened and closed on
// request ("/d" at start, the menu's toggle) for a program started without a terminal.
#pragma once

namespace DebugConsole {

// Whether the process was started with a console (a terminal) of its own; decided on the
// first call and kept. Needs no platform object.
bool IsConsoleApp();

// Opens the console, or closes the one this program opened; does nothing but log for a
// program with its own console. Raises the log level to Debug so the console shows everything.
// When no console can be shown, logs an Error record and the program runs on.
void ToggleConsole();

// Whether a console that this program opened is shown now.
bool HasConsoleWindow();

// At exit: when this program opened the console that is shown, prints
// "\n\nPress any key to close." and waits for a key there, or until `stopFd` (unless -1)
// is readable.
void PressAnyKeyToClose(int stopFd = -1);

}  // namespace DebugConsole
