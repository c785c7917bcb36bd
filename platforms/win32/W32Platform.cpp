// The platform object: the application folder in the user's roaming application-data folder,
// and the platform operations handed on to the activity input, the desktop capture, the
// settings file and the debug console. The main-thread dispatch is MainThreadDispatch.cpp.
#include "platforms/win32/W32Platform.hpp"

#include <sys/stat.h>

#include <atomic>
#include <exception>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "backend/Log.hpp"
#include "platforms/host/DataProtection.hpp"
#include "platforms/host/FaultHandler.hpp"
#include "platforms/host/UserFolders.hpp"
#include "platforms/win32/CrashFilter.hpp"
#include "platforms/win32/DebugConsole.hpp"
#include "platforms/win32/SettingsFile.hpp"
#include "platforms/win32/SettingsStore.hpp"

namespace {

// Written by the main thread before any other thread exists and after they have all ended;
// read by every thread that builds a configuration.
std::atomic<W32Platform*> instance{nullptr};

// Screenshots, the spool and the logs are nobody else's business: every file and folder the
// process makes from here on is the user's alone, whatever umask the session set, and a folder
// that an earlier version left open is closed.
void MakePrivateFolder(const boost::filesystem::path& folder) {
  umask(077);
  boost::filesystem::create_directories(folder);
  struct stat info {};
  if (lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 077) != 0)
    chmod(folder.c_str(), info.st_mode & 0700);
}

}  // namespace

W32Platform::W32Platform() : m_capture([this] { return IsScreenSaverActive(); }) {
  instance.store(this);
  OpenMainThreadDispatch();
  try {
    const boost::filesystem::path appData = Host::RoamingAppDataFolder();
    LOG_DEBUG("Application Folder " << appData);
    const boost::filesystem::path folder = appData / "Vantrell";
    MakePrivateFolder(folder);
    InitializeLocal(folder);
    m_settings = std::make_unique<SettingsStore>(
        std::make_shared<const SettingsFile>(folder, std::make_shared<const Host::DataProtection>()));
  } catch (const std::exception& e) {
    LOG_ERROR_EX(e, "Cannot set up the application folder");
    instance.store(nullptr);
    throw;
  }
  // Every back-end thread names itself for the log when it starts; that is where it gets the
  // alternate stack that lets a stack overflow reach the crash filter.
  Log::SetThreadSetupHook(&Host::PrepareThreadForFaults);
  ExchndlStaticInit((localStorage / "logs" / "vantrell.rpt").c_str());
}

W32Platform::~W32Platform() {
  CloseMainThreadDispatch();
  // A disk that does not answer keeps the last store, not the end of the program.
  if (m_settings) m_settings->WaitForStores(SettingsStore::QuitWait);
  Log::Shutdown();
  W32Platform* self = this;
  instance.compare_exchange_strong(self, nullptr);
}

W32Platform* W32Platform::Instance() { return instance.load(); }

void W32Platform::BackendStartup() { m_input.BackendStartup(); }

void W32Platform::BackendShutdown() { m_input.BackendShutdown(); }

void W32Platform::GetActivity(bool& mouse, bool& keyboard) { m_input.GetActivity(mouse, keyboard); }

W32Platform::ActivityReading W32Platform::ReadActivity() { return m_input.ReadActivity(); }

bool W32Platform::IsScreenSaverActive() { return m_input.IsScreenSaverActive(); }

void W32Platform::CaptureDesktop(ScreenCallback pushScreen) {
  m_capture.CaptureDesktop(std::move(pushScreen));
}

void W32Platform::CaptureScreen(int index, const Host::Monitor& monitor, float scaleRatio,
                                ScreenCallback pushScreen, int quality) {
  m_capture.CaptureScreen(index, monitor, scaleRatio, std::move(pushScreen), quality);
}

void W32Platform::GetLocal(boost::property_tree::ptree& config) { m_settings->GetLocal(config); }

void W32Platform::SetLocal(const boost::property_tree::ptree& config) {
  m_settings->SetLocal(config);
}

bool W32Platform::IsConsoleApp() { return DebugConsole::IsConsoleApp(); }

void W32Platform::ToggleConsole() { DebugConsole::ToggleConsole(); }
