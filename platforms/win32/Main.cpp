// The program's entry: the single-instance guard, then the crash filter, the user interface,
// the platform object and the back end in that order, the event loop, and the same order
// backwards. Session end, Ctrl+C and a closed terminal take the Quit path, so the back end's
// shutdown and the running marker's removal happen for them too; only the debug console's wait
// for a key is left out for them. A quit that a disk holds up leaves the desktop after a bound
// and ends once the disk answers (QuitWatchdog).
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <boost/bind/bind.hpp>

#include "backend/Log.hpp"
#include "backend/NetworkAccess.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "platforms/fltk-ui/UI.hpp"
#include "platforms/host/DisplayLoss.hpp"
#include "platforms/host/FaultHandler.hpp"
#include "platforms/host/ProcessMemory.hpp"
#include "platforms/host/ProcessSignals.hpp"
#include "platforms/host/SingleInstance.hpp"
#include "platforms/win32/CrashFilter.hpp"
#include "platforms/win32/DebugConsole.hpp"
#include "platforms/win32/QuitWatchdog.hpp"
#include "platforms/win32/W32Platform.hpp"

// Last: Xlib's macros would break the headers above.
#include <FL/x.H>

namespace {

const char* const APP_MUTEX_NAME = "Vantrell-{5A60A807-D40C-4554-935A-E570B818DF75}";

std::shared_ptr<W32Platform> platform;

bool stopping = false;

// From the first stop signal or the end of the event loop, whichever comes first, to the end
// of the process: the exit handlers still give the disk the log's last records, so it is never
// destroyed.
QuitWatchdog* quitWatchdog = nullptr;

void QuitHasBegun() {
  if (quitWatchdog == nullptr) quitWatchdog = new QuitWatchdog;
}

void CloseShownWindows() {
  for (int guard = 0; guard < 100; ++guard) {
    Fl_Window* const window = Fl::first_window();
    if (window == nullptr) break;
    window->hide();
  }
}

// Ends every window's loop, the dialogs' nested ones included; again a moment later for a
// dialog that the closing of another one opened, until the main loop has returned.
void CloseAllWindows(void* = nullptr) {
  // An open popup menu holds the pointer and runs a loop of its own, which only its own keys
  // end: it is sent the Escape key, which closes it without choosing a row. Its windows
  // belong to that loop, so the other windows are closed at the next round.
  if (Fl_Window* const popup = Fl::grab()) {
    Fl::e_keysym = FL_Escape;
    Fl::e_text = const_cast<char*>("");
    Fl::e_length = 0;
    Fl::handle(FL_KEYBOARD, popup);
  } else {
    CloseShownWindows();
  }
  if (stopping) Fl::repeat_timeout(0.2, &CloseAllWindows);
}

void OnStopRequest(int, void* data) {
  auto* const requests = static_cast<Host::StopRequests*>(data);
  for (int signal : requests->Take()) LOG_INFO("Received " << Host::StopRequests::Name(signal) << ", quitting");
  if (stopping) return;
  stopping = true;
  QuitHasBegun();
  UI::Instance().quit();
  CloseAllWindows();  // and again every 0.2 seconds while the loop has not returned
}

// The toolkit gives up (it cannot open the display, say): one Error record instead of its own
// message, and the same end as a lost display.
void OnToolkitFatal(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LOG_ERROR("The user interface cannot go on: " << text);
  Log::Drain(Log::FinalDrainTime);  // _Exit skips the log's own end
  std::fflush(nullptr);
  std::_Exit(Host::kDisplayLostExitCode);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits it: a record written to a standard
  // output whose reader has gone fails quietly instead of ending the process.
  Host::IgnoreBrokenPipes();
  Host::KeepHeapSmall();

  Host::SingleInstance APP_MUTEX(APP_MUTEX_NAME);
  if (APP_MUTEX.GetState() == Host::SingleInstance::AlreadyRunning) {
    LOG_INFO("Client already running. Exiting process.");
    return 1;
  }
  // A lock that cannot be made cannot keep a second instance out either: two instances would
  // track, spool and upload the same hours twice.
  if (APP_MUTEX.GetState() == Host::SingleInstance::Unavailable) {
    LOG_ERROR("Cannot tell whether the client already runs. Exiting process.");
    return 1;
  }
  Host::SetUnhandledFaultFilter(&OnUnhandledException);
  std::setlocale(LC_CTYPE, "");
  // Also before any thread: the stop signals then reach the handler whichever thread they hit.
  Host::StopRequests stopRequests;
  LOG_DEBUG("Vantrell client started");

  Fl::fatal = &OnToolkitFatal;
  fl_open_display();
  const char* const displayName = std::getenv("DISPLAY");
  Host::ExitWhenDisplayIsLost(displayName != nullptr ? displayName : "");
  Host::WatchConnection(fl_display);
  UI& ui = UI::Instance();
  Fl::add_fd(stopRequests.Fd(), FL_READ, &OnStopRequest, &stopRequests);
  // The start-up and sign-in requests hold up the event loop: a stop signal ends them first.
  NetworkAccess::SetStopCheck(&Host::StopRequests::Arrived);

  platform = std::make_shared<W32Platform>();
  if (argc > 1 && std::strcmp(argv[1], "/d") == 0) W32Platform::Instance()->ToggleConsole();
  W32Platform::Instance()->PerformOnMainThread(
      boost::bind(&Vantrell::Backend::Startup, std::shared_ptr<Vantrell::Platform>(platform)));

  const int ret = ui.run();
  QuitHasBegun();
  // The windows that the loop hid leave the screen now, not when the process ends: the shutdown
  // may take seconds, and the console may wait for a key.
  Fl::flush();

  // Nothing posted from now on can run; a back-end thread that waits for the main thread
  // during its shutdown is let go.
  W32Platform::CloseMainThreadDispatch();
  stopping = false;
  Fl::remove_timeout(&CloseAllWindows);
  Vantrell::Backend::Shutdown();
  // The key is awaited after a Quit that the user chose, where the console's last lines are
  // theirs to read. A stop signal (a logout, Ctrl+C, a closed terminal) asks for the end
  // itself, and one that comes during the wait ends it too.
  if (!Host::StopRequests::Arrived()) DebugConsole::PressAnyKeyToClose(stopRequests.Fd());
  platform.reset();
  LOG_DEBUG("Vantrell client shutdown");
  Fl::remove_fd(stopRequests.Fd());
  NetworkAccess::SetStopCheck(nullptr);
  return ret;
}
