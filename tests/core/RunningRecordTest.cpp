// The records a run is counting or holding back live in the spool: what a crash leaves is
// queued at the next open with the time, account and sign-in it had, a record queued at its
// close is never queued twice, and a tracking back end's spool is never more than half a
// minute behind.
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/Vantrell/Server.hpp"
#include "backend/Vantrell/Spool.hpp"
#include "tests/core/BackendTestPeer.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/core/DurabilityFixture.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/SimulatedClock.hpp"

namespace {

namespace fs = boost::filesystem;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using coretest::T;
using Peer = Vantrell::BackendTestPeer;
using Kind = Testing::FakePlatform::Event::Kind;
using Vantrell::Spool;

Spool::ActivityRow Running(const char* start, unsigned short tracked, uint32_t account,
                           const char* signin = "key-a") {
  Spool::ActivityRow row;
  row.project_id = 42;
  row.start = T(start);
  row.reading.tracked = tracked;
  row.reading.mouse = tracked / 2;
  row.reading.keyboard = tracked / 3;
  row.reading.overall = tracked / 2;
  row.account = account;
  row.signin = signin;
  return row;
}

std::string Describe(const Spool::ActivityRow& row) {
  std::ostringstream text;
  text << row.project_id << " " << boost::posix_time::to_simple_string(row.start) << " t"
       << row.reading.tracked << " m" << row.reading.mouse << " k" << row.reading.keyboard
       << " o" << row.reading.overall << " a" << row.account << " s" << row.signin;
  return text.str();
}

std::vector<std::string> Describe(const std::vector<Spool::ActivityRow>& rows) {
  std::vector<std::string> lines;
  for (const auto& row : rows) lines.push_back(Describe(row));
  return lines;
}

TEST(RunningRecords, WhatACrashLeftIsQueuedOnceAtTheNextOpenWithItsTimeAccountAndSignIn) {
  coretest::TempFolder folder;
  Spool::ActivityRow held = Running("2013-01-24 10:07:30", 150, 7, "key-a");
  Spool::ActivityRow counting = Running("2013-01-24 10:10:00", 30, 0, "key-b");
  {
    Spool spool(folder.path);
    ASSERT_TRUE(spool.SaveRunning(held));
    ASSERT_TRUE(spool.SaveRunning(counting));
    EXPECT_NE(held.id, counting.id);
    counting.reading.tracked = 60;  // brought up to date: the same row
    const int64_t id = counting.id;
    ASSERT_TRUE(spool.SaveRunning(counting));
    EXPECT_EQ(id, counting.id);
    EXPECT_EQ((std::vector<std::string>{Describe(held), Describe(counting)}),
              Describe(spool.LoadRunning()));
    EXPECT_TRUE(spool.LoadActivities().empty());
  }  // the process dies: nothing queued them

  coretest::LogCapture log;
  Spool reopened(folder.path);
  log.Stop();
  const auto rows = reopened.LoadActivities();
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("42 2013-Jan-24 10:07:30 t150 m75 k50 o75 a7 skey-a", Describe(rows[0]));
  EXPECT_EQ("42 2013-Jan-24 10:10:00 t60 m15 k10 o15 a0 skey-b", Describe(rows[1]));
  EXPECT_TRUE(reopened.LoadRunning().empty());
  EXPECT_EQ(1u, log.Count("Upload spool: 2 records of a run that ended without stopping are queued"));
  // Unknown at the crash, its account comes with its own sign-in's user details like any
  // other row's, never with another sign-in's.
  EXPECT_EQ(0u, reopened.ResolveSignIn("key-a", 9));
  EXPECT_EQ(1u, reopened.ResolveSignIn("key-b", 9));
  EXPECT_EQ(1u, reopened.LoadActivities(9).size());

  Spool again(folder.path);
  EXPECT_EQ(2u, again.LoadActivities().size());
}

TEST(RunningRecords, QueuingARecordTakesItsRunningRowInTheSameStep) {
  coretest::TempFolder folder;
  {
    Spool spool(folder.path);
    Spool::ActivityRow running = Running("2013-01-24 10:10:00", 300, 7);
    ASSERT_TRUE(spool.SaveRunning(running));
    Spool::ActivityRow closed = Running("2013-01-24 10:10:00", 600, 7);
    const int64_t id = spool.AddActivityReplacingRunning(closed, running.id);
    EXPECT_GT(id, 0);
    EXPECT_EQ(id, closed.id);
    EXPECT_TRUE(spool.LoadRunning().empty());
    EXPECT_FALSE(spool.RemoveRunning(running.id));
    // Without a running row it is a plain add.
    Spool::ActivityRow plain = Running("2013-01-24 10:20:00", 10, 7);
    EXPECT_GT(spool.AddActivityReplacingRunning(plain, 0), id);
  }
  Spool reopened(folder.path);
  EXPECT_EQ((std::vector<std::string>{"42 2013-Jan-24 10:10:00 t600 m300 k200 o300 a7 skey-a",
                                      "42 2013-Jan-24 10:20:00 t10 m5 k3 o5 a7 skey-a"}),
            Describe(reopened.LoadActivities()));
}

TEST(RunningRecords, AnInMemorySpoolKeepsNoneAndStillQueues) {
  coretest::TempFolder root;
  const fs::path blocker = root.path / "file";
  std::ofstream(blocker.string()) << "not a folder";
  coretest::LogCapture log;
  Spool spool(blocker / "app");
  ASSERT_FALSE(spool.IsDurable());
  Spool::ActivityRow running = Running("2013-01-24 10:10:00", 30, 7);
  EXPECT_FALSE(spool.SaveRunning(running));
  EXPECT_TRUE(spool.LoadRunning().empty());
  Spool::ActivityRow closed = Running("2013-01-24 10:10:00", 600, 7);
  EXPECT_GT(spool.AddActivityReplacingRunning(closed, 5), 0);
  EXPECT_EQ(1u, spool.LoadActivities().size());
}

// A back end tracking with every pass seeing input, its uploads paused. At every moment a
// kill could come, the spool as it stands on disk (copied, then opened as the next start
// would) holds the run's tracked time less at most 30 seconds, and never more.
TEST(RunningRecords, ATrackingBackEndsSpoolIsAtMostHalfAMinuteBehind) {
  coretest::TempFolder folder;
  const fs::path storage = folder.path / "app";
  Testing::FakeApiServer::Account account;
  account.email = "a@example.org";
  account.api_token = "token-a";
  account.user_id = 7;
  account.projects = {{42, "Website"}};
  Testing::FakeApiServer server(coretest::kClientToken, coretest::kClientSecret, account);
  coretest::WriteInstallation(folder.path, server.BaseUrl());
  boost::property_tree::ptree local;
  local.put("account.api_token", "token-a");
  coretest::SetLocalSettings(local);
  auto clock = std::make_shared<Testing::SimulatedClock>(T("2013-01-24 10:07:30"));
  Vantrell::Clock::Set(clock);
  auto platform = std::make_shared<Testing::FakePlatform>(storage);
  platform->SetActivityScript([](bool& mouse, bool& keyboard) {
    mouse = true;
    keyboard = false;
  });
  Vantrell::Backend::Startup(platform);
  ASSERT_TRUE(platform->RunUntil([&] {
    return platform->Count(Kind::ProjectListUpdated) >= 1 && clock->Running() == 0;
  }));
  Vantrell::Backend& backend = Vantrell::Backend::Instance();
  Peer::Suspend(backend);

  // The key of this sign-in, which every record left over must carry.
  const std::string signin = Vantrell::Server::Instance().SignInKey();
  ASSERT_FALSE(signin.empty());
  const ptime started = clock->NowSeconds();
  backend.StartTracking(42);
  for (int second = 0; second <= 1500; second += 7) {
    ASSERT_TRUE(clock->AdvanceTo(started + seconds(second)));
    SCOPED_TRACE("killed " + std::to_string(second) + " s into the run");
    const fs::path copy = folder.path / ("copy-" + std::to_string(second));
    fs::create_directories(copy);
    for (const char* name : {"spool.db", "spool.db-wal"}) {
      if (fs::exists(storage / name)) fs::copy_file(storage / name, copy / name);
    }
    long kept = 0;
    {
      Spool restarted(copy);
      for (const auto& row : restarted.LoadActivities()) {
        EXPECT_EQ(7u, row.account);
        EXPECT_EQ(signin, row.signin);
        kept += row.reading.tracked;
      }
    }
    // Never a second that has not passed yet, though the pass at `second` counts its own.
    EXPECT_GE(kept, second - 30);
    EXPECT_LE(kept, second);
    fs::remove_all(copy);
  }
  Vantrell::Backend::Shutdown();
  Vantrell::Clock::Set(nullptr);
  Vantrell::Server::Instance().SetEndPoint("");
  Vantrell::Server::Instance().SetAPIToken("");
  ::unsetenv("VANTRELL_INSTALLATION");
}

// A pass never waits for the spool: with the database held by another writer (as a disk that
// does not answer holds a commit), the run's running-record writes wait out the lock and fail
// on the spool writer's thread, never on the tracking thread; once the lock is gone the next
// one is written.
using SpoolWriter = durabilitytest::Durability;

TEST_F(SpoolWriter, ARunsSpoolWritesWaitOnTheSpoolThreadNeverOnTheTrackingThread) {
  Start();
  platform_->SetActivityScript([](bool& mouse, bool& keyboard) {
    mouse = true;
    keyboard = false;
  });
  Back().StartTracking(42);
  ASSERT_TRUE(clock_->Settle());
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((storage_ / Spool::FileName).c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  coretest::LogCapture held;
  ASSERT_TRUE(clock_->Advance(seconds(31)));
  size_t failed = 0;
  for (const auto& record : held.Stop()) {
    if (record.severity != "ERROR") continue;
    ++failed;
    EXPECT_NE("tracking", record.thread) << record.text;
  }
  EXPECT_GE(failed, 1u);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr));
  sqlite3_close(db);

  coretest::LogCapture free;
  ASSERT_TRUE(clock_->Advance(seconds(30)));
  free.Stop();
  EXPECT_EQ(0u, free.Count("Upload spool"));
  Back().StopTracking();
}

}  // namespace
