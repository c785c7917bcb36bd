// The settings file's writer thread and the last store that waits for it.
#include "platforms/win32/SettingsStore.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/Log.hpp"
#include "platforms/win32/SettingsFile.hpp"

using boost::property_tree::ptree;

namespace {
std::atomic<SettingsStore::WriteHold> write_hold{nullptr};
}  // namespace

// Shared with the writer, which may outlive the store while the disk holds its last write.
struct SettingsStore::Shared {
  explicit Shared(std::shared_ptr<const SettingsFile> settings) : file(std::move(settings)) {}

  const std::shared_ptr<const SettingsFile> file;
  std::mutex lock;
  std::condition_variable changed;
  std::optional<ptree> pending;  // what the file is to hold, until it does
  std::uint64_t stores = 0;      // every store made ...
  std::uint64_t written = 0;     // ... and the last one the writer is through with
  bool stopping = false;
  std::thread writer;

  void Run() {
    Log::SetupThread("settings");
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return written < stores || stopping; });
      if (written == stores) break;  // stopping, and nothing left to write
      const ptree tree = *pending;
      const std::uint64_t store = stores;
      guard.unlock();
      bool ok = true;
      try {
        if (const WriteHold hold = write_hold.load()) hold();
        file->Write(tree);
      } catch (const std::exception& e) {
        ok = false;
        LOG_ERROR_EX(e, "Cannot store the settings file " << file->GetPath().string()
                                                         << "; the settings hold until the end "
                                                            "of the run");
      }
      guard.lock();
      written = store;
      if (ok && store == stores) pending.reset();
      changed.notify_all();
    }
  }
};

SettingsStore::SettingsStore(std::shared_ptr<const SettingsFile> file)
    : m_shared(std::make_shared<Shared>(std::move(file))) {}

SettingsStore::~SettingsStore() {
  std::unique_lock<std::mutex> guard(m_shared->lock);
  m_shared->stopping = true;
  m_shared->changed.notify_all();
  const bool done = m_shared->written == m_shared->stores;
  guard.unlock();
  if (!m_shared->writer.joinable()) return;
  if (done) {
    m_shared->writer.join();
  } else {
    m_shared->writer.detach();
  }
}

void SettingsStore::GetLocal(ptree& config) const {
  std::optional<ptree> pending;
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    pending = m_shared->pending;
  }
  m_shared->file->GetLocal(config, pending ? &*pending : nullptr);
}

void SettingsStore::SetLocal(const ptree& config) {
  std::lock_guard<std::mutex> guard(m_shared->lock);
  ptree stored = m_shared->file->Stored(config, m_shared->pending ? &*m_shared->pending : nullptr);
  if (!m_shared->writer.joinable()) {
    const std::shared_ptr<Shared> shared = m_shared;
    m_shared->writer = std::thread([shared] { shared->Run(); });
  }
  m_shared->pending = std::move(stored);
  ++m_shared->stores;
  m_shared->changed.notify_all();
}

bool SettingsStore::WaitForStores(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(m_shared->lock);
  return m_shared->changed.wait_for(guard, limit,
                                    [&] { return m_shared->written == m_shared->stores; });
}

void SettingsStore::SetWriteHold(WriteHold hold) { write_hold.store(hold); }
