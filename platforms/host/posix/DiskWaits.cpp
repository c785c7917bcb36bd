// The threads that wait for the disk, from /proc/self/task: a thread in state D sleeps where no
// signal wakes it, and its current system call (the syscall file, readable by the process for
// its own threads) names the descriptor, which /proc/self/fd turns into the file's path.
#include "platforms/host/DiskWaits.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace Host {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The state letter after the command's name, which may itself hold spaces and parentheses.
char ThreadState(const std::string& task) {
  const std::string stat = ReadText(task + "/stat");
  const std::string::size_type close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

// The system calls whose first argument is the descriptor of the file they wait for.
bool TakesDescriptorFirst(long call) {
  switch (call) {
    case SYS_read:
    case SYS_write:
    case SYS_pread64:
    case SYS_pwrite64:
    case SYS_readv:
    case SYS_writev:
    case SYS_preadv:
    case SYS_pwritev:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_ftruncate:
    case SYS_fallocate:
    case SYS_close:
    case SYS_sync_file_range:
      return true;
    default:
      return false;
  }
}

// The path of the file the thread's current call works on, "" when it names none.
std::string FileOfCall(const std::string& task) {
  // "<number> <argument> ..." in hexadecimal after the number; "running" or "-1 ..." else.
  const std::string call = ReadText(task + "/syscall");
  char* end = nullptr;
  const long number = std::strtol(call.c_str(), &end, 10);
  if (end == call.c_str() || !TakesDescriptorFirst(number)) return {};
  const long fd = std::strtol(end, nullptr, 16);
  char path[4096];
  const ssize_t length =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

}  // namespace

std::vector<DiskWait> DiskWaits() {
  std::vector<DiskWait> waits;
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), &closedir);
  if (!tasks) return waits;
  while (const dirent* entry = readdir(tasks.get())) {
    const int thread = std::atoi(entry->d_name);
    if (thread <= 0) continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    if (ThreadState(task) != 'D') continue;
    waits.push_back(DiskWait{thread, FileOfCall(task)});
  }
  return waits;
}

}  // namespace Host
