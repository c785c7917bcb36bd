// Activity input on the host layer: the "hooks" are the host's desktop-wide input watcher,
// whose thread is the input thread; the system's last-input tick and the screen-saver state
// come from the display's idle time.
#include "platforms/win32/ActivityInput.hpp"

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "platforms/host/FaultHandler.hpp"
#include "platforms/host/InputActivity.hpp"
#include "platforms/host/XDisplay.hpp"

ActivityInput::ActivityInput(const std::string& display) : m_display(display) {
  try {
    m_idle = std::make_unique<Host::UserIdle>(display);
  } catch (const Host::DisplayError& e) {
    LOG_ERROR("No idle time or screen saver state: " << Exception::GetErrorMessage(e));
  }
}

ActivityInput::~ActivityInput() {
  if (m_input_thread.joinable()) BackendShutdown();
}

void ActivityInput::KeyboardHookProc() { KeyboardActivity.store(true, std::memory_order_relaxed); }

void ActivityInput::MouseHookProc() { MouseActivity.store(true, std::memory_order_relaxed); }

void ActivityInput::InputThreadProc() {
  // The thread never sets a log name, so it prepares itself: a stack overflow here must still
  // reach the crash filter.
  Host::PrepareThreadForFaults();
  VANTRELL_PROTECTED_BEGIN
  LOG_DEBUG("Thread Start");
  std::shared_ptr<Host::InputWatcher> hooks;
  try {
    hooks = std::make_shared<Host::InputWatcher>(
        [this](bool mouse, bool keyboard) {
          if (mouse) MouseHookProc();
          if (keyboard) KeyboardHookProc();
        },
        m_display);
  } catch (const Host::DisplayError& e) {
    // Input then shows only through the last-input fallback of GetActivity.
    LOG_ERROR("Input hooks not installed: " << Exception::GetErrorMessage(e));
  }
  {
    std::unique_lock<std::mutex> lock(m_hookLock);
    m_hooks = hooks;
    m_hooksReady = true;
    m_changed.notify_all();
    // A stop that came before the hooks were in place ends the loop at once.
    if (m_stopRequested && hooks) hooks->Stop();
    if (!hooks) m_changed.wait(lock, [this] { return m_stopRequested; });
  }
  if (hooks) hooks->Run();
  LOG_DEBUG("Thread Stop");
  {
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_hooks.reset();
  }
  VANTRELL_PROTECTED_END_IGNORING
}

void ActivityInput::BackendStartup() {
  {
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_stopRequested = false;
    m_hooksReady = false;
  }
  m_input_thread = boost::thread([this] { InputThreadProc(); });
  // Input from here on is seen by the hooks; a display that does not answer delays the
  // start-up by a few seconds at most.
  std::unique_lock<std::mutex> lock(m_hookLock);
  m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_hooksReady; });
}

void ActivityInput::BackendShutdown() {
  {
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_stopRequested = true;
    if (m_hooks) m_hooks->Stop();
  }
  m_changed.notify_all();
  if (m_input_thread.joinable()) m_input_thread.join();
  // Hooks of a thread that ended by an exception are still in place.
  std::lock_guard<std::mutex> lock(m_hookLock);
  m_hooks.reset();
}

void ActivityInput::GetActivity(bool& mouse, bool& keyboard) { Sample(mouse, keyboard, nullptr); }

Vantrell::Platform::ActivityReading ActivityInput::ReadActivity() {
  Vantrell::Platform::ActivityReading reading;
  std::vector<Host::InputSecond> seconds;
  Sample(reading.mouse, reading.keyboard, &seconds);
  reading.seconds.reserve(seconds.size());
  for (const Host::InputSecond& second : seconds) {
    reading.seconds.push_back({second.ageMs, second.mouse, second.keyboard});
    // The input thread may read events between the hand-over and the flags' clear: their
    // flags then come with this reading, as input of its own second, and their seconds with
    // the next, whose flags must not deny them.
    reading.mouse = reading.mouse || second.mouse;
    reading.keyboard = reading.keyboard || second.keyboard;
  }
  return reading;
}

void ActivityInput::Sample(bool& mouse, bool& keyboard, std::vector<Host::InputSecond>* seconds) {
  std::shared_ptr<Host::InputWatcher> hooks;
  {
    std::lock_guard<std::mutex> lock(m_hookLock);
    hooks = m_hooks;
  }
  // The hooks' events wait at the display until read; reading them here, once per call,
  // keeps a busy mouse from waking the input thread. The screen saver's notifications come
  // with them, so the state that only a Debug record tells costs no round trip.
  bool saver = false;
  if (hooks) {
    if (seconds)
      *seconds = hooks->CollectSeconds();
    else
      hooks->CollectWithoutSeconds();
    saver = hooks->ScreenSaverRunning();
  } else {
    saver = Log::IsEnabled(Log::Debug) && m_idle && m_idle->ScreenSaverRunningAsNotified();
    FallBackOnLastInput();
  }
  if (saver) LOG_DEBUG("Screen saver active.");

  mouse = MouseActivity.exchange(false);
  keyboard = KeyboardActivity.exchange(false);
}

// Only while no hooks watch: the last-input tick also moves without input (a video player
// resets the screen saver every few seconds), which working hooks never report as input.
void ActivityInput::FallBackOnLastInput() {
  uint32_t tick = LastInputTime;
  if (m_idle) {
    if (const auto last = m_idle->LastInputTick()) tick = *last;
  }
  if (!MouseActivity.load() && !KeyboardActivity.load() && tick != LastInputTime) {
    MouseActivity.store(true);
    KeyboardActivity.store(true);
    LOG_DEBUG("Simulating missed input");
  }
  LastInputTime = tick;
}

bool ActivityInput::IsScreenSaverActive() { return m_idle && m_idle->ScreenSaverRunning(); }
