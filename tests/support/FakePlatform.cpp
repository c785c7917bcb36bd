// The scripted platform of the core's tests.
#include "tests/support/FakePlatform.hpp"

#include <algorithm>
#include <sstream>

#include <boost/filesystem/operations.hpp>

namespace Testing {

// Builds a one-line summary of the event for comparing against expected text. The two error kinds
// print the result code, or "null" when no exception was given. A project list keyed 1, 2 and 3
// with active project 2 gives "projects [1,2,3] active 2"; the map keys are printed in the map's
// own order.
std::string FakePlatform::Event::Describe() const {
  std::ostringstream text;
  switch (kind) {
    case GenericError:
      text << "error " << (has_error ? std::to_string(result_code) : "null");
      break;
    case NeedsAuthentication:
      text << "authenticate " << (has_error ? std::to_string(result_code) : "null");
      break;
    case ProjectListUpdated: {
      text << "projects [";
      bool first = true;
      for (const auto& entry : projects) {
        text << (first ? "" : ",") << entry.first;
        first = false;
      }
      text << "] active " << project.id;
      break;
    }
    case UserInfoUpdated:
      text << "user " << user.user_id;
      break;
    case ProjectUpdated:
      text << "project " << project.id;
      break;
    case NeedsIdleConfirmation:
      text << "idle " << elapsed.total_seconds();
      break;
    case TrackingStateUpdated:
      text << "tracking " << (tracking ? 1 : 0);
      break;
    case ClientStatusUpdated:
      text << "status " << static_cast<int>(status);
      break;
    case InstallationUnusable:
      text << "installation " << path << ": " << reason;
      break;
  }
  return text.str();
}

// The storage path goes into the base class's localStorage, which DeleteStorageFile also uses to
// build the path it reports on failure.
FakePlatform::FakePlatform(const boost::filesystem::path& storage) { localStorage = storage; }

FakePlatform::~FakePlatform() = default;

// The seed is copied under the lock and applied outside it. A set seed makes the generator's
// sequence repeat from run to run; with none, the base Platform seeds it.
void FakePlatform::SeedMoments(boost::random::mt19937& generator) {
  std::optional<uint32_t> seed;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    seed = m_moment_seed;
  }
  if (seed) {
    generator.seed(*seed);
  } else {
    Vantrell::Platform::SeedMoments(generator);
  }
}

void FakePlatform::SetMomentSeed(std::optional<uint32_t> seed) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_moment_seed = seed;
}

void FakePlatform::BackendStartup() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lifecycle.push_back("startup");
}

void FakePlatform::BackendShutdown() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lifecycle.push_back("shutdown");
}

// Callbacks are only queued here, never run; a test runs them with RunPosted or RunUntil. The
// notify comes after the lock is released and wakes a RunUntil that is waiting.
void FakePlatform::PerformOnMainThread(GUICallback callback) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_posted.push_back(std::move(callback));
  }
  m_posted_cond.notify_all();
}

// Takes one callback at a time and releases the lock while it runs, so a callback may post more.
// Those also run in this same call, because the loop stops only when the queue is empty. A
// callback that always posts itself again keeps this from returning. Returns how many callbacks
// ran.
size_t FakePlatform::RunPosted() {
  size_t ran = 0;
  for (;;) {
    GUICallback next;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_posted.empty()) return ran;
      next = std::move(m_posted.front());
      m_posted.pop_front();
    }
    next();
    ++ran;
  }
}

// Drains the queue and then checks `done`, over and over. It waits at most 10 ms, and only when
// nothing is queued. The lock must be released before RunPosted, which takes the same
// non-recursive mutex.
bool FakePlatform::RunUntil(const std::function<bool()>& done,
                            std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    RunPosted();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_posted.empty()) {
      // Short waits: `done` may also depend on things that post nothing.
      m_posted_cond.wait_for(lock, std::chrono::milliseconds(10));
    }
    // Past the deadline, one last drain still runs, so work posted during the final wait counts
    // before `done` decides the result.
    if (std::chrono::steady_clock::now() > until) {
      lock.unlock();
      RunPosted();
      return done();
    }
  }
}

size_t FakePlatform::PendingPosts() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_posted.size();
}

std::vector<FakePlatform::Event> FakePlatform::Events() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_events;
}

// Events() returns a copy, so each Describe call runs without holding the lock.
std::vector<std::string> FakePlatform::Describe() {
  std::vector<std::string> lines;
  for (const Event& event : Events()) lines.push_back(event.Describe());
  return lines;
}

size_t FakePlatform::Count(Event::Kind kind) {
  std::lock_guard<std::mutex> guard(m_lock);
  size_t count = 0;
  // Counts only events of exactly this kind; with no events the count is 0.
  for (const Event& event : m_events) count += event.kind == kind ? 1 : 0;
  return count;
}

void FakePlatform::ClearEvents() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_events.clear();
}

void FakePlatform::SetActivityScript(std::function<void(bool&, bool&)> script) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_activity_script = std::move(script);
}

// Flags only accumulate, ORed in, until an unscripted GetActivity or ReadActivity reports and
// clears them.
void FakePlatform::AddInput(bool mouse, bool keyboard) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_mouse = m_mouse || mouse;
  m_keyboard = m_keyboard || keyboard;
}

void FakePlatform::SetReadingScript(std::function<ActivityReading()> script) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_reading_script = std::move(script);
}

// Records one second of input for ReadActivity and also sets the flags that GetActivity reports.
void FakePlatform::AddInputSecond(uint32_t age_ms, bool mouse, bool keyboard) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_seconds.push_back({age_ms, mouse, keyboard});
  m_mouse = m_mouse || mouse;
  m_keyboard = m_keyboard || keyboard;
}

// Every call is counted and drops the recorded seconds. With an activity script set, the script
// fills the outputs outside the lock and the stored flags are left as they are. Otherwise the
// stored flags are returned and reset.
void FakePlatform::GetActivity(bool& mouse, bool& keyboard) {
  std::function<void(bool&, bool&)> script;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_activity_calls;
    m_seconds.clear();
    script = m_activity_script;
    if (!script) {
      mouse = m_mouse;
      keyboard = m_keyboard;
      m_mouse = m_keyboard = false;
      return;
    }
  }
  script(mouse, keyboard);
}

// A reading script replaces everything: the recorded seconds and flags stay untouched and the call
// is still counted. Without one, the recorded seconds are taken, and the flags come from the
// activity script or from the stored flags, which are then cleared.
FakePlatform::ActivityReading FakePlatform::ReadActivity() {
  std::function<ActivityReading()> script;
  std::function<void(bool&, bool&)> flags;
  ActivityReading reading;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_activity_calls;
    script = m_reading_script;
    if (!script) {
      reading.seconds.swap(m_seconds);
      flags = m_activity_script;
      if (!flags) {
        reading.mouse = m_mouse;
        reading.keyboard = m_keyboard;
        m_mouse = m_keyboard = false;
      }
    }
  }
  // Both scripts run outside the lock, so they may call back into this object.
  if (script) return script();
  if (flags) flags(reading.mouse, reading.keyboard);
  // Sorts by age, youngest first. The sort is stable, so seconds of equal age keep the order they
  // were added: ages 500, 100, 100 become 100, 100, 500.
  std::stable_sort(reading.seconds.begin(), reading.seconds.end(),
                   [](const InputSecond& a, const InputSecond& b) { return a.age_ms < b.age_ms; });
  return reading;
}

size_t FakePlatform::ActivityCalls() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_activity_calls;
}

void FakePlatform::SetScreens(const std::vector<ImageHandling::ScreenInfo>& screens) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_screens = screens;
}

void FakePlatform::SetScreenSaver(bool running) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_screen_saver = running;
}

void FakePlatform::SetCaptureHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_capture_hook = std::move(hook);
}

size_t FakePlatform::Captures() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_captures;
}

// Every call is counted, even while the screen saver runs. The hook runs outside the lock and
// before the screen-saver check; while the saver runs, no screen is pushed.
void FakePlatform::CaptureDesktop(ScreenCallback pushScreen) {
  std::vector<ImageHandling::ScreenInfo> screens;
  std::function<void()> hook;
  bool saver = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_captures;
    screens = m_screens;
    hook = m_capture_hook;
    saver = m_screen_saver;
  }
  if (hook) hook();
  if (saver) return;
  for (const ImageHandling::ScreenInfo& screen : screens) {
    // Each monitor's pixels exist only while its callback runs, as on a real platform.
    const int pitch = screen.width * 3;
    std::vector<uint8_t> pixels(static_cast<size_t>(pitch) * screen.height, 0x80);
    ImageHandling::ImageData image;
    image.data = pixels.data();
    image.screen = screen;
    image.pitch = pitch;
    image.pixelFormat = ImageHandling::PF_BGR;
    image.upsidedown = true;
    pushScreen(image, 90);
  }
}

void FakePlatform::SetDeleteFailure(bool fail) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_delete_fails = fail;
}

// When failure is set, a filesystem_error with device_or_resource_busy is thrown for
// localStorage/filename and the file is not touched. Otherwise the base Platform deletes it.
void FakePlatform::DeleteStorageFile(const std::string& filename) {
  bool fail = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    fail = m_delete_fails;
  }
  if (fail) {
    throw boost::filesystem::filesystem_error(
        "cannot remove", localStorage / filename,
        boost::system::errc::make_error_code(boost::system::errc::device_or_resource_busy));
  }
  Vantrell::Platform::DeleteStorageFile(filename);
}

std::vector<std::string> FakePlatform::Lifecycle() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lifecycle;
}

// Every platform notification goes through here, so events keep the order the calls arrived in,
// even across threads.
void FakePlatform::record(Event event) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_events.push_back(std::move(event));
}

// With a null exception, has_error stays false, which Describe shows as "null". Notice is set for
// Exception::Notice and any type derived from it.
FakePlatform::Event FakePlatform::errorEvent(Event::Kind kind, const Exception::Base* ex) {
  Event event(kind);
  if (ex != nullptr) {
    event.has_error = true;
    event.result_code = Exception::GetResultCode(*ex);
    event.error_message = Exception::GetErrorMessage(*ex);
    event.notice = dynamic_cast<const Exception::Notice*>(ex) != nullptr;
  }
  return event;
}

void FakePlatform::GenericError(const Exception::Base* ex) {
  record(errorEvent(Event::GenericError, ex));
}

void FakePlatform::NeedsAuthentication(const Exception::Base* ex) {
  record(errorEvent(Event::NeedsAuthentication, ex));
}

void FakePlatform::ProjectListUpdated(const Vantrell::ProjectMap& projects,
                                      const Vantrell::Project& active) {
  Event event(Event::ProjectListUpdated);
  event.projects = projects;
  event.project = active;
  record(std::move(event));
}

void FakePlatform::UserInfoUpdated(const Vantrell::UserInfo& userInfo) {
  Event event(Event::UserInfoUpdated);
  event.user = userInfo;
  record(std::move(event));
}

void FakePlatform::ProjectUpdated(const Vantrell::Project& project) {
  Event event(Event::ProjectUpdated);
  event.project = project;
  record(std::move(event));
}

// The callback is kept in the event so a test can answer the idle question later, at a moment it
// chooses.
void FakePlatform::NeedsIdleConfirmation(const boost::posix_time::time_duration& elapsed,
                                         IdleCallback callback) {
  Event event(Event::NeedsIdleConfirmation);
  event.elapsed = elapsed;
  event.idle_callback = std::move(callback);
  record(std::move(event));
}

void FakePlatform::TrackingStateUpdated(bool isTracking) {
  Event event(Event::TrackingStateUpdated);
  event.tracking = isTracking;
  record(std::move(event));
}

// The version tree is stored whole, but Describe shows only the status number.
void FakePlatform::ClientStatusUpdated(const boost::property_tree::ptree& version_data,
                                       Vantrell::ClientStatus status) {
  Event event(Event::ClientStatusUpdated);
  event.version_data = version_data;
  event.status = status;
  record(std::move(event));
}

void FakePlatform::InstallationUnusable(const std::string& path, const std::string& reason) {
  Event event(Event::InstallationUnusable);
  event.path = path;
  event.reason = reason;
  record(std::move(event));
}

}  // namespace Testing
