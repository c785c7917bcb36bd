// The settings file's stores, written by a thread of their own in the order they were made:
// the main thread that stores and the threads that read never wait on the disk, and a read
// sees the last store at once, also while the disk has not taken it yet.
#pragma once

#include <chrono>
#include <memory>

#include <boost/property_tree/ptree.hpp>

class SettingsFile;

class SettingsStore {
 public:
  explicit SettingsStore(std::shared_ptr<const SettingsFile> file);
  // Leaves a store that the disk still holds to the writer, which ends once it is written.
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The file's values, or those of the last store that the file has not taken yet.
  void GetLocal(boost::property_tree::ptree& config) const;
  // Stores `config` over the last store. Throws the JSON writer's error at once for a tree
  // that JSON cannot hold; a write that fails later is an Error record, and reads go on
  // seeing the store.
  void SetLocal(const boost::property_tree::ptree& config);
  // Whether the file holds the last store (or its write failed) within `limit`.
  bool WaitForStores(std::chrono::milliseconds limit) const;

  // What the end of the process waits for the last store.
  static constexpr std::chrono::milliseconds QuitWait{1000};

  // Called by the writer before each write of the file; tests hold it there as a disk that
  // stalls holds the write. Null removes it.
  using WriteHold = void (*)();
  static void SetWriteHold(WriteHold hold);

 private:
  struct Shared;
  std::shared_ptr<Shared> m_shared;
};
