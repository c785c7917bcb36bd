// The heap's settings on the C library: a freed block of a screenshot's size goes back to the
// system at once, also after a larger one was freed before, and the free pages among blocks
// still in use go back on request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platforms/host/ProcessMemory.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// The process's resident anonymous memory, heap included.
long RssAnonKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long value = 0;
    if (key == "RssAnon:" && status >> value) return value;
  }
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

// Seen from outside, so that the compiler keeps every block and its writes.
void* volatile g_lastBlock = nullptr;

void* Touched(size_t bytes) {
  void* block = std::malloc(bytes);
  std::memset(block, 1, bytes);
  g_lastBlock = block;
  return block;
}

const size_t kMiB = 1024 * 1024;

TEST(ProcessMemoryTest, AFreedPictureGoesBackAtOnce) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizers bring their own allocator";
  Host::KeepHeapSmall();
  // A larger block freed first: after it the library's default would keep blocks up to its
  // size in the heap, and the heap's free top up to twice that.
  std::free(Touched(4 * kMiB));
  const long before = RssAnonKiB();
  void* picture = Touched(3 * kMiB);
  ASSERT_GE(RssAnonKiB() - before, 2900);
  std::free(picture);
  EXPECT_LT(RssAnonKiB() - before, 256);
}

TEST(ProcessMemoryTest, FreePagesAmongBlocksInUseGoBackOnRequest) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizers bring their own allocator";
  Host::KeepHeapSmall();
  std::vector<void*> small;
  for (int i = 0; i < 4096; ++i) small.push_back(Touched(1000));
  void* const pin = Touched(1000);  // above them, so the heap's top cannot shrink
  const long used = RssAnonKiB();
  for (void* block : small) std::free(block);
  ASSERT_GT(RssAnonKiB(), used - 1024) << "the heap gave its free middle back unasked";
  Host::ReturnFreeMemory();
  EXPECT_LT(RssAnonKiB(), used - 3000);
  std::free(pin);
}

}  // namespace
