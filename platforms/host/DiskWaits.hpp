// The threads of this process that wait for the disk: a frozen file system, a stalled network
// home or USB disk hold a thread inside a write where no signal reaches it, and the process
// cannot end before the disk answers. Asks Linux's per-thread process files.
#pragma once

#include <string>
#include <vector>

namespace Host {

struct DiskWait {
  int thread = 0;
  // The file the thread's call is about, empty when the call names none by descriptor.
  std::string file;
};

// The threads that wait uninterruptibly now, each with its file; empty when none does or the
// system does not tell.
std::vector<DiskWait> DiskWaits();

}  // namespace Host
