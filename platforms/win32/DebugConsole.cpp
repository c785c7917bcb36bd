// The debug console, on the host's console window: the log's standard output is rebound to it
// under the log lock, so no record is split between the old output and the console.
#include "platforms/win32/DebugConsole.hpp"

#include <cstdio>
#include <exception>
#include <mutex>

#include "backend/Log.hpp"
#include "platforms/host/ConsoleWindow.hpp"

namespace DebugConsole {
namespace {

Host::ConsoleWindow& Console() {
  static Host::ConsoleWindow console(Log::log_serialize_lock);
  return console;
}

// Opens the console; its first line is "Console Allocated".
void RedirectStd() {
  try {
    Console().Open("Vantrell Debug Console", "Console Allocated");
  } catch (const std::exception& e) {
    LOG_ERROR("Cannot open the debug console: " << e.what());
  }
}

}  // namespace

bool IsConsoleApp() {
  static std::once_flag decided;
  static bool ConsoleApp = false;
  std::call_once(decided, [] { ConsoleApp = Host::ProcessHasTerminal(); });
  return ConsoleApp;
}

void ToggleConsole() {
  Log::SetLevel(Log::Debug);
  LOG_DEBUG("Toggling Console");
  if (IsConsoleApp()) return;
  if (Console().IsOpen())
    Console().Close();
  else
    RedirectStd();
}

bool HasConsoleWindow() { return Console().IsOpen(); }

void PressAnyKeyToClose(int stopFd) {
  if (IsConsoleApp() || !HasConsoleWindow()) return;
  std::fputs("\n\nPress any key to close.", stdout);
  std::fflush(stdout);
  Console().WaitForKey(stopFd);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

}  // namespace DebugConsole
