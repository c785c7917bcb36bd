// A spool that refuses writes (held by another program, a disk error, a file system turned
// read-only) loses nothing: what it refused is written as soon as it takes writes again,
// screenshots too; what it still refuses at a quit is kept beside it, and the next start
// sends it once.
#include <sqlite3.h>

#include "tests/core/DurabilityFixture.hpp"

namespace {

using namespace durabilitytest;
using boost::posix_time::seconds;

// Another program's connection that holds the spool's database with an exclusive lock.
class Hold {
 public:
  explicit Hold(const fs::path& file) {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &m_db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(m_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  }
  ~Hold() { Release(); }
  void Release() {
    if (!m_db) return;
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(m_db);
    m_db = nullptr;
  }

 private:
  sqlite3* m_db = nullptr;
};

// The texts of the records of `severity` that contain `part`.
std::vector<std::string> Records(coretest::LogCapture& log, const std::string& severity,
                                 const std::string& part) {
  std::vector<std::string> texts;
  for (const coretest::Record& record : log.Stop()) {
    if (record.severity == severity && record.text.find(part) != std::string::npos) {
      texts.push_back(record.text);
    }
  }
  return texts;
}

// One way the spool refuses, started and ended.
struct Refusal {
  const char* name;
  int code;  // a write fault's result code; 0: another connection holds the database
};

const Refusal kRefusals[] = {
    {"held by another connection", 0},
    {"disk I/O error", SQLITE_IOERR},
    {"read-only file system", SQLITE_READONLY},
};

class RefusedWrites : public Durability {
 protected:
  void Refuse(const Refusal& refusal) {
    if (refusal.code == 0) {
      hold_.reset(new Hold(storage_ / Vantrell::Spool::FileName));
    } else {
      const int code = refusal.code;
      Peer::SpoolOf(Back())->SetWriteFault([code] { return code; });
    }
  }
  void TakeWritesAgain() {
    hold_.reset();
    if (Vantrell::Backend* back = Instance()) Peer::SpoolOf(*back)->SetWriteFault(nullptr);
  }
  static Vantrell::Backend* Instance() {
    try {
      return &Vantrell::Backend::Instance();
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  // The rows a crash now would leave, as the next start would queue them.
  std::pair<size_t, size_t> RowsACrashLeaves() {
    const fs::path copy = folder_.path / "crashed";
    fs::remove_all(copy);
    fs::create_directories(copy);
    for (const char* name : {"spool.db", "spool.db-wal"}) {
      if (fs::exists(storage_ / name)) fs::copy_file(storage_ / name, copy / name);
    }
    for (fs::directory_iterator it(storage_), end; it != end; ++it) {
      if (it->path().extension() == ".jpg") fs::copy_file(it->path(), copy / it->path().filename());
    }
    Vantrell::Spool restarted(copy);
    return {restarted.LoadActivities().size(), restarted.LoadScreens().size()};
  }
  bool InMemoryOnly(size_t activities, size_t screens) {
    size_t a = 0, s = 0;
    for (const auto& item : Peer::ActivityQueue(Back())) a += item.spool_id == 0;
    for (const auto& item : Peer::ScreenQueue(Back())) s += item.spool_id == 0;
    return a == activities && s == screens;
  }

  std::unique_ptr<Hold> hold_;
};

TEST_F(RefusedWrites, WhatTheSpoolRefusedIsWrittenAsSoonAsItTakesWritesAgain) {
  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    coretest::LogCapture log;
    Start();
    Offline(a_);
    Refuse(refusal);
    PostActivity(8);
    PostScreen(1, "shot");
    ASSERT_TRUE(InMemoryOnly(1, 1));
    // Still refused at the next try: nothing is lost, nothing written twice.
    ASSERT_TRUE(clock_->Advance(seconds(5)));
    ASSERT_TRUE(InMemoryOnly(1, 1));

    TakeWritesAgain();
    ASSERT_TRUE(platform_->RunUntil([&] {
      return clock_->Advance(seconds(1)) && InMemoryOnly(0, 0);
    }));
    EXPECT_EQ(std::make_pair(size_t{1}, size_t{1}), RowsACrashLeaves());
    EXPECT_EQ(1u, Records(log, "INFO", "Upload spool takes writes again").size());

    // A crash now loses nothing; the items go out once the server answers.
    a_.ClearReplies();
    a_.ClearRequests();
    Peer::Resume(Back());
    ASSERT_TRUE(Delivered(a_, 2));
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ((Strings{"activity 8", "screen shot"}), Sent(a_));
    Vantrell::Backend::Shutdown();
    EXPECT_EQ(std::make_pair(size_t{0}, size_t{0}), RowsACrashLeaves());
    a_.ClearRequests();
  }
}

TEST_F(RefusedWrites, WhatTheSpoolStillRefusesAtAQuitIsKeptAsideAndSentOnceAfterTheNextStart) {
  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    Start();
    Offline(a_);
    Refuse(refusal);
    PostActivity(8);
    PostScreen(1, "shot");
    ASSERT_TRUE(InMemoryOnly(1, 1));
    {
      coretest::LogCapture log;
      Vantrell::Backend::Shutdown();
      EXPECT_EQ(1u, Records(log, "ERROR", "1 activity records and 1 screenshots could not be written"
                                          " to it; they are kept in").size());
    }
    TakeWritesAgain();
    EXPECT_TRUE(fs::exists(storage_ / Vantrell::Spool::AsideName));
    EXPECT_TRUE(Exists(ScreenName(1)));

    a_.ClearReplies();
    a_.ClearRequests();
    Start();
    ASSERT_TRUE(Delivered(a_, 2));
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ((Strings{"activity 8", "screen shot"}), Sent(a_));
    EXPECT_FALSE(fs::exists(storage_ / Vantrell::Spool::AsideName));
    EXPECT_EQ(0u, Jpegs());
    Vantrell::Backend::Shutdown();

    // Once: a further start sends nothing again.
    Start();
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ((Strings{"activity 8", "screen shot"}), Sent(a_));
    Vantrell::Backend::Shutdown();
    a_.ClearRequests();
  }
}

// A file that is not whole or was edited loses none of its good lines, and its bad ones are
// named and kept for a person to look at, never read again.
TEST_F(RefusedWrites, UnreadableLinesKeptAsideAreNamedAndKeptAndTheGoodOnesSent) {
  fs::create_directories(storage_);
  {
    std::ofstream out((storage_ / Vantrell::Spool::AsideName).string(), std::ios::binary);
    out << "activity\t0\t42\t1359021600\t8\t1\t2\t3\t0\t" << Vantrell::Server::SignInKey(a_.BaseUrl(), "token-a")
        << "\t" << a_.BaseUrl() << "\n"
        << "activity\t0\t42\tnot a time\t8\t1\t2\t3\t0\tkey\tserver\n"
        << "screen\t42\t1359021600\t1359021601\t0\t16\t8\t0\t0\t../escape.jpg\t0\tkey\tserver\n"
        << "activity\t0\t4";
  }
  coretest::LogCapture log;
  Start();
  ASSERT_TRUE(Delivered(a_, 1));
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Strings{"activity 8"}), Sent(a_));
  EXPECT_EQ(3u, Records(log, "ERROR", "Upload spool: line ").size());
  EXPECT_EQ(1u, Records(log, "ERROR", "the file is kept as").size());
  EXPECT_FALSE(fs::exists(storage_ / Vantrell::Spool::AsideName));
  size_t kept = 0;
  for (fs::directory_iterator it(storage_), end; it != end; ++it) {
    kept += it->path().filename().string().find(".unreadable-") != std::string::npos;
  }
  EXPECT_EQ(1u, kept);
}

}  // namespace

// How a start ends early, as a crash would.
struct SimulatedCrash {};

// A start that crashes at any step of taking the kept items in leaves each of them to be sent
// exactly once by the start after it, and never again.
TEST_F(RefusedWrites, ACrashWhileKeptItemsAreTakenInLeavesEachToBeSentExactlyOnce) {
  using Step = Vantrell::Spool::AsideStep;
  const struct {
    const char* name;
    Step step;
  } crashes[] = {
      {"file read", Step::Read},
      {"rows written, not committed", Step::Written},
      {"rows committed, file still there", Step::Committed},
      {"file removed", Step::Removed},
  };
  const Strings sent = {"activity 8", "activity 9", "screen shot"};
  for (const auto& crash : crashes) {
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(crash.name);
      SCOPED_TRACE(damaged ? "with an unreadable line" : "whole");
      Start();
      Offline(a_);
      Refuse(kRefusals[1]);
      PostActivity(8);
      PostActivity(9);
      PostScreen(1, "shot");
      ASSERT_TRUE(InMemoryOnly(2, 1));
      Vantrell::Backend::Shutdown();
      TakeWritesAgain();
      ASSERT_TRUE(fs::exists(storage_ / Vantrell::Spool::AsideName));
      if (damaged) {
        std::ofstream out((storage_ / Vantrell::Spool::AsideName).string(),
                          std::ios::binary | std::ios::app);
        out << "activity\t0\t4\n";
      }

      bool reached = false;
      Vantrell::Spool::SetAsideStepHook([&](Step step) {
        if (step != crash.step) return;
        reached = true;
        throw SimulatedCrash();
      });
      EXPECT_THROW(Vantrell::Spool crashed(storage_), SimulatedCrash);
      Vantrell::Spool::SetAsideStepHook(nullptr);
      ASSERT_TRUE(reached);

      a_.ClearReplies();
      a_.ClearRequests();
      Start();
      ASSERT_TRUE(Delivered(a_, sent.size()));
      ASSERT_TRUE(clock_->Advance(seconds(5)));
      EXPECT_EQ(sent, Sent(a_));
      EXPECT_FALSE(fs::exists(storage_ / Vantrell::Spool::AsideName));
      EXPECT_EQ(0u, Jpegs());
      Vantrell::Backend::Shutdown();
      std::vector<fs::path> kept;
      for (fs::directory_iterator it(storage_), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.find(".unreadable-") != std::string::npos) kept.push_back(it->path());
      }
      EXPECT_EQ(damaged ? 1u : 0u, kept.size());
      for (const fs::path& file : kept) fs::remove(file);

      Start();
      ASSERT_TRUE(clock_->Advance(seconds(5)));
      EXPECT_EQ(sent, Sent(a_));
      Vantrell::Backend::Shutdown();
      a_.ClearRequests();
    }
  }
}
