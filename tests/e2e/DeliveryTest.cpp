// Delivery through the program's hard ends and a server that refuses: a kill during tracking,
// a stop signal during tracking, a spell of refused uploads. What was queued reaches the server
// under the account it was recorded for, and no screenshot file stays behind.
#include <signal.h>
#include <sqlite3.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "EndToEndFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

// The same record as the server saw it on an earlier attempt.
bool SameRecord(const Testing::FakeApiServer::Request& a, const Testing::FakeApiServer::Request& b) {
  for (const char* name : {"activity[project_id]", "activity[starts_at]", "activity[keyboard]",
                           "activity[mouse]", "activity[overall]", "activity[tracked]"})
    if (a.Field(name) != b.Field(name)) return false;
  return true;
}

TEST_F(EndToEndTest, AKilledRunsRecordReachesTheServerAtTheNextStartAndNoJpegIsLeft) {
  // The server refuses, so the stopped run's record and screenshot wait in the spool.
  RefuseUploads();
  auto program = Start();
  ASSERT_TRUE(SignedInWithProjects()) << LogText();
  ASSERT_TRUE(TrackFirstProject()) << LogText();
  Type(3);
  ASSERT_TRUE(StopWorking()) << LogText();
  ASSERT_TRUE(WaitForReceived("/activities", 503, 1)) << LogText();
  // The screenshot waits behind the record, as a file in the spool's folder.
  ASSERT_TRUE(TestX::WaitUntil([&] { return !Jpegs().empty(); }, 60s)) << LogText();
  const Request refused = Received("/activities", 503).front();
  EXPECT_GE(Count(refused, "keyboard"), 2);

  // Working again, then killed in the middle of it.
  ASSERT_TRUE(OpenMenu()) << LogText();
  ASSERT_TRUE(Choose("Start Working", {"Down"})) << LogText();
  ASSERT_TRUE(WaitForLog("Start tracking project: Vantrell Client", 2)) << LogText();
  Type(2);
  program->Signal(SIGKILL);
  const std::optional<Ending> killed = program->Wait(30s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);

  AcceptUploads();
  const size_t from = api->RequestCount();
  auto next = Start();
  ASSERT_TRUE(SignedInWithProjects(2)) << LogText();
  EXPECT_EQ(LogCount("Last shutdown was clean"), 1) << "the kill went unnoticed";
  ASSERT_TRUE(WaitForReceived("/activities", 201, 1, from)) << LogText();
  ASSERT_TRUE(WaitForReceived("/screens", 201, 1, from)) << LogText();
  const std::vector<Request> delivered = Received("/activities", 201, from);
  ASSERT_FALSE(delivered.empty());
  EXPECT_TRUE(SameRecord(delivered.front(), refused))
      << delivered.front().Field("activity[starts_at]") << " vs " << refused.Field("activity[starts_at]");
  EXPECT_EQ(delivered.front().auth_token, api->DemoAccount().api_token);
  EXPECT_TRUE(TestX::WaitUntil([&] { return Jpegs().empty(); }, 30s))
      << Jpegs().size() << " JPEG files left, e.g. " << Jpegs().front();

  next->Signal(SIGTERM);
  const std::optional<Ending> ended = next->Wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

// The spool held by another program while a run ends and the server refuses: once the hold
// ends and the user quits, the next start sends the run's record and screenshot, once each.
TEST_F(EndToEndTest, WhatAHeldSpoolRefusedReachesTheServerOnceAfterAQuitAndTheNextStart) {
  RefuseUploads();
  auto program = Start();
  ASSERT_TRUE(SignedInWithProjects()) << LogText();
  ASSERT_TRUE(TrackFirstProject()) << LogText();
  sqlite3* hold = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((ApplicationFolder() / "spool.db").c_str(), &hold));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(hold, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  Type(3);
  ASSERT_TRUE(StopWorking()) << LogText();
  // The record and the screenshot were both refused by the spool.
  ASSERT_TRUE(WaitForLog("cannot be written (database is locked)", 2)) << LogText();
  ASSERT_TRUE(WaitForReceived("/activities", 503, 1)) << LogText();
  sqlite3_exec(hold, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(hold);
  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);

  AcceptUploads();
  const size_t from = api->RequestCount();
  auto next = Start();
  ASSERT_TRUE(SignedInWithProjects(2)) << LogText();
  ASSERT_TRUE(WaitForReceived("/activities", 201, 1, from)) << LogText();
  ASSERT_TRUE(WaitForReceived("/screens", 201, 1, from)) << LogText();
  EXPECT_TRUE(TestX::WaitUntil([&] { return Jpegs().empty(); }, 30s)) << Jpegs().size();
  EXPECT_EQ(1u, Received("/activities", 201, from).size());
  EXPECT_EQ(1u, Received("/screens", 201, from).size());
  next->Signal(SIGTERM);
  ASSERT_TRUE(next->Wait(60s));

  // Once: a further start sends neither again.
  const size_t after = api->RequestCount();
  auto third = Start();
  ASSERT_TRUE(SignedInWithProjects(3)) << LogText();
  third->Signal(SIGTERM);
  ASSERT_TRUE(third->Wait(60s));
  EXPECT_TRUE(Received("/activities", 201, after).empty());
  EXPECT_TRUE(Received("/screens", 201, after).empty());
}

TEST_F(EndToEndTest, SigtermWhileTrackingEndsWithZeroAndTheRecordGoesOutAtTheNextStart) {
  auto program = Start();
  ASSERT_TRUE(SignedInWithProjects()) << LogText();
  ASSERT_TRUE(TrackFirstProject()) << LogText();
  Type(3);
  // Refused while the program shuts down, so the record can only go out at the next start.
  RefuseUploads();
  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended) << "still running after SIGTERM";
  EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal;
  EXPECT_EQ(ended->code, 0);
  EXPECT_FALSE(RunningMarker());
  EXPECT_TRUE(Received("/activities", 201).empty());

  AcceptUploads();
  const size_t from = api->RequestCount();
  auto next = Start();
  ASSERT_TRUE(SignedInWithProjects(2)) << LogText();
  EXPECT_EQ(LogCount("Last shutdown was clean"), 2) << LogText();
  ASSERT_TRUE(WaitForReceived("/activities", 201, 1, from)) << LogText();
  const Request record = Received("/activities", 201, from).front();
  EXPECT_EQ(record.Field("activity[project_id]"), "1");
  EXPECT_GE(Count(record, "keyboard"), 2);
  EXPECT_EQ(record.auth_token, api->DemoAccount().api_token);
  next->Signal(SIGTERM);
  ASSERT_TRUE(next->Wait(60s));
}

// A server that refuses for a while: each retry carries the same record, and everything goes
// out once it answers again, the record once. (What a minute of refusals costs the client is
// measured by bench/OutageBench.cpp.)
TEST_F(EndToEndTest, RefusedUploadsAreRetriedAsTheyWereAndGoOutOnceTheServerAnswers) {
  auto program = Start();
  ASSERT_TRUE(SignedInWithProjects()) << LogText();
  // The slot's screenshot may go out at once, before the refusals, when its moment has passed.
  const size_t beforeTracking = api->RequestCount();
  ASSERT_TRUE(TrackFirstProject()) << LogText();
  Type(2);
  MovePointer(2);
  RefuseUploads();
  ASSERT_TRUE(StopWorking()) << LogText();
  // The first attempt and three retries, their pauses drawn below 1, 2 and 4 s.
  ASSERT_TRUE(WaitForReceived("/activities", 503, 4)) << LogText();
  const std::vector<Request> refused = Received("/activities", 503);
  for (const Request& retry : refused)
    EXPECT_TRUE(SameRecord(retry, refused.front())) << retry.Field("activity[starts_at]");

  AcceptUploads();
  const size_t from = api->RequestCount();
  ASSERT_TRUE(WaitForReceived("/activities", 201, 1, from)) << LogText();
  ASSERT_TRUE(WaitForReceived("/screens", 201, 1, beforeTracking, 60s)) << LogText();
  EXPECT_TRUE(SameRecord(Received("/activities", 201, from).front(), refused.front()));
  EXPECT_TRUE(TestX::WaitUntil([&] { return Jpegs().empty(); }, 30s));
  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(1u, Received("/activities", 201, from).size()) << "the record went out twice";
}

}  // namespace
}  // namespace Desktop
