// The heap's settings on the GNU C library: mallopt at start, malloc_trim on request.
#include "platforms/host/ProcessMemory.hpp"

#include <malloc.h>

namespace Host {
namespace {

// The library's own default, set explicitly: a threshold that is set stays put, while the
// default one rises to the size of the largest mapped block freed, after which a block of a
// screenshot's size lands in the heap and stays there once freed.
const int kMappedBlockBytes = 128 * 1024;

}  // namespace

void KeepHeapSmall() {
  // Each thread's own heap keeps its free pages and a floor of its own; the threads here
  // allocate little and seldom at the same time, so one shared heap costs no waiting.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace Host
