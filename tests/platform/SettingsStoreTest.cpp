// The settings file's stores while the disk holds its writes, as a frozen file system or a
// stalled network home does: the thread that stores goes on, reads see the last store at once,
// the file gets the stores in order with the last one winning, and the end does not wait for
// the disk beyond its bound.
#include "platforms/win32/SettingsStore.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"
#include "platforms/host/DataProtection.hpp"
#include "platforms/win32/SettingsFile.hpp"

namespace {

using boost::property_tree::ptree;
using TestProcess::ReadFile;
using TestProcess::TempFolder;

// The disk of these tests: while held, the writer waits at its next write of the file.
struct Disk {
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  int writes = 0;  // that reached the disk
};
// Never destroyed: a writer left held at the end waits on it.
Disk& disk = *new Disk;

void WaitWhileHeld() {
  std::unique_lock<std::mutex> lock(disk.lock);
  disk.changed.wait(lock, [] { return !disk.held; });
  ++disk.writes;
}

void HoldDisk(bool held) {
  std::lock_guard<std::mutex> lock(disk.lock);
  disk.held = held;
  disk.changed.notify_all();
}

ptree Entry(const std::string& path, const std::string& value) {
  ptree config;
  config.put(path, value);
  return config;
}

class SettingsStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    SettingsStore::SetWriteHold(&WaitWhileHeld);
    std::lock_guard<std::mutex> lock(disk.lock);
    disk.writes = 0;
  }
  void TearDown() override {
    HoldDisk(false);
    SettingsStore::SetWriteHold(nullptr);
  }

  // Whether `body` ended within 30 s on a thread of its own, as the main thread stores; one
  // that waits for the held disk never does.
  bool EndsWhileTheDiskIsHeld(const std::function<void()>& body) {
    std::packaged_task<void()> task(body);
    std::future<void> ended = task.get_future();
    storing = std::thread(std::move(task));
    const bool done = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return done;
  }

  void JoinStoring() {
    HoldDisk(false);
    if (storing.joinable()) storing.join();
  }

  ptree Read(const SettingsStore& store) const {
    ptree config;
    store.GetLocal(config);
    return config;
  }

  TempFolder folder;
  TempFolder keys;
  std::shared_ptr<const SettingsFile> file = std::make_shared<const SettingsFile>(
      folder.path,
      std::make_shared<const Host::DataProtection>(keys.path / "protection.key", "uid:1 m:a"));
  std::thread storing;
};

TEST_F(SettingsStoreTest, AStoreReturnsWhileTheDiskHoldsItAndReadsSeeItAtOnce) {
  SettingsStore store(file);
  store.SetLocal(Entry("account.email", "old@example.com"));
  ASSERT_TRUE(store.WaitForStores(std::chrono::seconds(30)));

  HoldDisk(true);
  const bool ended = EndsWhileTheDiskIsHeld([&] {
    ptree config = Entry("account.email", "new@example.com");
    config.put("account.api_token", "the-token");
    config.put("client.widget.x", "40");
    store.SetLocal(config);
  });
  // While the disk holds the write: the file is the old one, every read shows the new store.
  const std::string held = ReadFile(file->GetPath());
  const ptree seen = Read(store);
  JoinStoring();
  ASSERT_TRUE(ended) << "the store waited for the disk";
  EXPECT_NE(held.find("old@example.com"), std::string::npos) << held;
  EXPECT_EQ(seen.get("account.email", ""), "new@example.com");
  EXPECT_EQ(seen.get("account.api_token", ""), "the-token");
  EXPECT_EQ(seen.get("client.widget.x", ""), "40");

  ASSERT_TRUE(store.WaitForStores(std::chrono::seconds(30)));
  const std::string written = ReadFile(file->GetPath());
  EXPECT_NE(written.find("new@example.com"), std::string::npos) << written;
  EXPECT_EQ(written.find("the-token"), std::string::npos) << "token stored in the clear";
  ptree again;
  file->GetLocal(again);
  EXPECT_EQ(again.get("account.api_token", ""), "the-token");
}

TEST_F(SettingsStoreTest, StoresMadeWhileTheDiskHoldsReachTheFileAndTheLastWins) {
  SettingsStore store(file);
  HoldDisk(true);
  const bool ended = EndsWhileTheDiskIsHeld([&] {
    store.SetLocal(Entry("account.email", "first@example.com"));
    store.SetLocal(Entry("client.widget.x", "1"));
    store.SetLocal(Entry("client.widget.x", "2"));
    store.SetLocal(Entry("client.widget.shown", "false"));
    store.SetLocal(Entry("client.widget.x", "3"));
  });
  JoinStoring();
  ASSERT_TRUE(ended) << "a store waited for the disk";
  ASSERT_TRUE(store.WaitForStores(std::chrono::seconds(30)));

  ptree stored;
  file->GetLocal(stored);
  EXPECT_EQ(stored.get("account.email", ""), "first@example.com");
  EXPECT_EQ(stored.get("client.widget.x", ""), "3");
  EXPECT_EQ(stored.get("client.widget.shown", ""), "false");
  // The held write and at most one more for everything stored meanwhile.
  std::lock_guard<std::mutex> lock(disk.lock);
  EXPECT_LE(disk.writes, 2);
}

TEST_F(SettingsStoreTest, ATreeThatJsonCannotHoldFailsAtOnceAndLeavesTheLastStore) {
  SettingsStore store(file);
  store.SetLocal(Entry("client.widget.x", "5"));
  // An array element with both a value and a member: the array is stored whole.
  ptree element;
  element.put_value("a value");
  element.put("member", "and a member");
  ptree array;
  array.push_back({"", element});
  ptree both;
  both.put_child("client.list", array);
  EXPECT_THROW(store.SetLocal(both), boost::property_tree::json_parser_error);
  ASSERT_TRUE(store.WaitForStores(std::chrono::seconds(30)));
  EXPECT_EQ(Read(store).get("client.widget.x", ""), "5");
  EXPECT_NE(ReadFile(file->GetPath()).find("\"x\": \"5\""), std::string::npos);
}

// The end of the program while the disk holds the last store: a bounded wait, then the store
// is left to the writer, which writes it once the disk answers.
TEST_F(SettingsStoreTest, TheEndWaitsABoundedTimeForTheLastStore) {
  {
    SettingsStore store(file);
    HoldDisk(true);
    store.SetLocal(Entry("account.email", "late@example.com"));
    EXPECT_FALSE(store.WaitForStores(std::chrono::milliseconds(100)));
  }  // destroyed with the write held
  EXPECT_FALSE(boost::filesystem::exists(file->GetPath()));
  HoldDisk(false);
  for (int i = 0; i < 300 && ReadFile(file->GetPath()).find("late@example.com") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(ReadFile(file->GetPath()).find("late@example.com"), std::string::npos)
      << "the last store was lost once the disk answered";
}

}  // namespace
