// The capture thread against failures and a hostile storage folder: a capture that throws
// costs only its own request, and a screenshot never writes through a file or link that
// already has its name.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/ImageHandling.hpp"
#include "tests/core/CaptureFixture.hpp"

namespace {

namespace fs = boost::filesystem;
using coretest::Content;
using coretest::Peer;
using coretest::T;
using Strings = std::vector<std::string>;

// Failures get a suite of their own name.
using CaptureFaults = coretest::Capture;

TEST_F(CaptureFaults, AThrowingCaptureDropsItsRequestAndTheNextIsServed) {
  int calls = 0;
  platform_->SetCaptureHook([&calls] {
    if (++calls == 1) throw std::runtime_error("display gone");
  });
  coretest::LogCapture log;
  Request(42, "2013-05-06 09:30:07");
  EXPECT_FALSE(Peer::CaptureRequestPending(*backend_));
  EXPECT_TRUE(Screens().empty());
  Request(43, "2013-05-06 09:31:00");
  log.Stop();
  EXPECT_EQ((Strings{"2013-05-06T093100-0x0.jpg"}), Names());
  const std::string type = Exception::TypeName(std::runtime_error("display gone"));
  EXPECT_EQ(1u, log.Count("Capture failed, its request is dropped: type: " + type +
                          " what: display gone"));
  EXPECT_EQ(0u, log.Count("Capture Thread Stop"));
}

// A screen that cannot be encoded (its encoder's library missing) is no screenshot: nothing
// is queued for upload, no empty file is left, and the record says so; the next capture with
// the encoder back is served.
TEST_F(CaptureFaults, AScreenThatCannotBeEncodedIsDroppedNotQueuedEmpty) {
  ImageHandling::UseEncoderLibrary("libvantrell-no-such-encoder.so.0");
  coretest::LogCapture log;
  Request(42, "2013-05-06 09:30:07");
  ImageHandling::UseEncoderLibrary("");
  EXPECT_TRUE(Screens().empty());
  for (fs::directory_iterator it(folder_.path), end; it != end; ++it)
    EXPECT_NE(".jpg", it->path().extension().string()) << it->path();
  EXPECT_EQ(1u, log.Count("Screenshot 2013-05-06T093007-0x0.jpg cannot be encoded; it is dropped"));
  Request(43, "2013-05-06 09:31:00");
  log.Stop();
  ASSERT_EQ(1u, Screens().size());
  EXPECT_EQ("\xFF\xD8", Content(folder_.path / Screens().back().filename).substr(0, 2));
}

// Whatever already has the next screenshot's name (a link planted in the folder, a file) is
// left as it is: the screenshot takes the next free name and is readable by its owner only.
TEST_F(CaptureFaults, AnExistingNameIsNeverWrittenThrough) {
  const fs::path outside = folder_.path.parent_path() / (folder_.path.filename().string() + "-victim");
  std::ofstream(outside.string()) << "precious";
  const fs::path name = folder_.path / "2013-05-06T093007-0x0.jpg";
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a file elsewhere", [&] { fs::create_symlink(outside, name); }},
      {"a dangling link", [&] { fs::create_symlink(folder_.path / "missing", name); }},
      {"a file", [&] { std::ofstream(name.string()) << "precious"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const size_t before = Screens().size();
    Request(static_cast<uint32_t>(42 + before), "2013-05-06 09:30:07");
    ASSERT_EQ(before + 1, Screens().size());
    const std::string taken = Screens().back().filename;
    EXPECT_NE(name.filename().string(), taken);
    EXPECT_EQ("precious", Content(outside));
    EXPECT_FALSE(fs::exists(folder_.path / "missing"));
    const std::string jpeg = Content(folder_.path / taken);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ("\xFF\xD8", jpeg.substr(0, 2));
    struct stat info;
    ASSERT_EQ(0, ::lstat((folder_.path / taken).c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 0777u);
    fs::remove(name);
  }
  fs::remove(outside);
}

// A capture that waits (a slow disk under its files, a busy display) holds up nobody who asks
// for the next one: a tracking pass's request returns at once, and is served next.
TEST_F(CaptureFaults, ARequestMadeWhileACaptureWaitsReturnsAtOnceAndIsServedNext) {
  std::mutex lock;
  std::condition_variable cond;
  bool entered = false;
  bool released = false;
  int calls = 0;
  platform_->SetCaptureHook([&] {
    std::unique_lock<std::mutex> guard(lock);
    if (++calls > 1) return;
    entered = true;
    cond.notify_all();
    cond.wait(guard, [&] { return released; });
  });
  Peer::ScheduleScreenShot(*backend_, 42, T("2013-05-06 09:30:00"), T("2013-05-06 09:30:07"));
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(cond.wait_for(guard, std::chrono::seconds(20), [&] { return entered; }));
  }
  std::atomic<bool> asked{false};
  std::thread pass([&] {
    Peer::ScheduleScreenShot(*backend_, 42, T("2013-05-06 09:40:00"), T("2013-05-06 09:41:07"));
    asked = true;
  });
  const bool returned = coretest::WaitUntil([&] { return asked.load(); }, 5000);
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
  }
  cond.notify_all();
  pass.join();
  EXPECT_TRUE(returned);
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ(2, calls);
  EXPECT_EQ((std::vector<std::string>{"2013-05-06T093007-0x0.jpg", "2013-05-06T094107-0x0.jpg"}),
            Names());
}

}  // namespace
