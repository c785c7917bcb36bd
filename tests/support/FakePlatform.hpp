// A scripted platform for the tracking core's tests: it keeps posted main-thread work until
// the test runs it, records every notification in order, answers the input flags from a
// script, with the seconds of the input where the test gives them, and "captures" a
// configurable set of small monitors.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include "backend/Vantrell/Platform.hpp"

namespace Testing {

class FakePlatform : public Vantrell::Platform {
 public:
  // One notification as the main thread saw it.
  struct Event {
    enum Kind {
      GenericError,
      NeedsAuthentication,
      ProjectListUpdated,
      UserInfoUpdated,
      ProjectUpdated,
      NeedsIdleConfirmation,
      TrackingStateUpdated,
      ClientStatusUpdated,
      InstallationUnusable,
    };
    explicit Event(Kind what) : kind(what) {}

    Kind kind;
    bool has_error = false;                 // the error notifications: a copy was posted
    uint32_t result_code = 0;               // ... and what it carried
    std::string error_message;
    bool notice = false;                    // ... and it was an Exception::Notice
    Vantrell::ProjectMap projects;          // ProjectListUpdated
    Vantrell::Project project;              // ProjectListUpdated (active), ProjectUpdated
    Vantrell::UserInfo user;                // UserInfoUpdated
    boost::posix_time::time_duration elapsed;  // NeedsIdleConfirmation
    IdleCallback idle_callback;
    bool tracking = false;                  // TrackingStateUpdated
    boost::property_tree::ptree version_data;  // ClientStatusUpdated
    Vantrell::ClientStatus status = Vantrell::ClientUnknown;
    std::string path;                       // InstallationUnusable
    std::string reason;

    // A short text such as "tracking 1", "project 42", "projects [5,7] active 0".
    std::string Describe() const;
  };

  // Storage files live in `storage` (which must exist); the log is not touched.
  explicit FakePlatform(const boost::filesystem::path& storage);
  ~FakePlatform() override;

  void BackendStartup() override;
  void BackendShutdown() override;
  // The generator's default seed (5489), so that every back end draws the same moments, or
  // the seed of SetMomentSeed; with SetMomentSeed(std::nullopt) the platform's own entropy.
  void SeedMoments(boost::random::mt19937& generator) override;
  void SetMomentSeed(std::optional<uint32_t> seed);
  void PerformOnMainThread(GUICallback callback) override;
  void GetActivity(bool& mouse, bool& keyboard) override;
  ActivityReading ReadActivity() override;
  void CaptureDesktop(ScreenCallback pushScreen) override;

  // Runs the posted work on the calling thread, which plays the main thread; returns how
  // many calls ran.
  size_t RunPosted();
  // Runs posted work until `done` holds or `timeout` (real time) passes.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  size_t PendingPosts();

  std::vector<Event> Events();
  std::vector<std::string> Describe();
  size_t Count(Event::Kind kind);
  void ClearEvents();

  // Input: a script asked at every GetActivity call (it may read a clock), or,
  // without one, flags raised by AddInput and cleared by the next call.
  void SetActivityScript(std::function<void(bool& mouse, bool& keyboard)> script);
  void AddInput(bool mouse, bool keyboard);
  // Readings with the seconds of the input: a script asked at every ReadActivity call (it may
  // read a clock), or, without one, the flags as GetActivity answers them with the seconds
  // given to AddInputSecond since the last call of either, newest first.
  void SetReadingScript(std::function<ActivityReading()> script);
  // Input `age_ms` before the next reading; raises its flags as AddInput does.
  void AddInputSecond(uint32_t age_ms, bool mouse, bool keyboard);
  // GetActivity and ReadActivity calls together.
  size_t ActivityCalls();

  // Capture: each monitor is a small grey picture of the given size and origin.
  void SetScreens(const std::vector<ImageHandling::ScreenInfo>& screens);
  void SetScreenSaver(bool running);
  // Runs inside CaptureDesktop before any monitor is handed on (may block or throw).
  void SetCaptureHook(std::function<void()> hook);
  size_t Captures();

  // Storage files: with true, DeleteStorageFile fails with a file-system error.
  void DeleteStorageFile(const std::string& filename) override;
  void SetDeleteFailure(bool fail);

  // BackendStartup / BackendShutdown calls, in order, as "startup" and "shutdown".
  std::vector<std::string> Lifecycle();

 protected:
  void GenericError(const Exception::Base* ex) override;
  void NeedsAuthentication(const Exception::Base* ex) override;
  void ProjectListUpdated(const Vantrell::ProjectMap& projects,
                          const Vantrell::Project& active) override;
  void UserInfoUpdated(const Vantrell::UserInfo& userInfo) override;
  void ProjectUpdated(const Vantrell::Project& project) override;
  void NeedsIdleConfirmation(const boost::posix_time::time_duration& elapsed,
                             IdleCallback callback) override;
  void TrackingStateUpdated(bool isTracking) override;
  void ClientStatusUpdated(const boost::property_tree::ptree& version_data,
                           Vantrell::ClientStatus status) override;
  void InstallationUnusable(const std::string& path, const std::string& reason) override;

 private:
  void record(Event event);
  static Event errorEvent(Event::Kind kind, const Exception::Base* ex);

  std::mutex m_lock;
  std::condition_variable m_posted_cond;
  std::deque<GUICallback> m_posted;
  std::vector<Event> m_events;
  std::vector<std::string> m_lifecycle;

  std::function<void(bool&, bool&)> m_activity_script;
  std::function<ActivityReading()> m_reading_script;
  std::vector<InputSecond> m_seconds;
  bool m_mouse = false;
  bool m_keyboard = false;
  size_t m_activity_calls = 0;

  std::vector<ImageHandling::ScreenInfo> m_screens;
  bool m_screen_saver = false;
  std::function<void()> m_capture_hook;
  size_t m_captures = 0;
  bool m_delete_fails = false;
  std::optional<uint32_t> m_moment_seed = boost::random::mt19937::default_seed;
};

}  // namespace Testing
