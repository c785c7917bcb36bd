// Real processor faults for the fault-handling tests, built so that neither the optimiser nor
// a sanitizer gets to them first.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#define VANTRELL_FAULT_TRIGGER \
  __attribute__((noinline, no_sanitize("address", "undefined", "thread")))

namespace FaultTriggers {

inline volatile int zero = 0;
inline int* volatile null = nullptr;
inline volatile int depthLimit = -1;  // never reached: the recursion runs off its stack

VANTRELL_FAULT_TRIGGER inline int DivideByZero() { return 1000 / zero; }

VANTRELL_FAULT_TRIGGER inline void WriteNull() { *null = 1; }

VANTRELL_FAULT_TRIGGER inline void IllegalInstruction() { __builtin_trap(); }

VANTRELL_FAULT_TRIGGER inline int ReadByte(const volatile char* at) { return *at; }

// Reads a page of a mapping whose file has shrunk below it.
inline void ReadBeyondTheFile() {
  const long page = sysconf(_SC_PAGESIZE);
  const int fd = memfd_create("vantrell-fault", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, page) != 0) return;
  void* mapping = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED || ftruncate(fd, 0) != 0) return;
  ReadByte(static_cast<const char*>(mapping));
}

VANTRELL_FAULT_TRIGGER inline int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == depthLimit) return 0;
  return Recurse(depth + 1) + frame[0];
}

inline void OverflowTheStack() { Recurse(0); }

VANTRELL_FAULT_TRIGGER inline void Breakpoint() {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("int3");
#elif defined(__aarch64__)
  asm volatile("brk #0");
#else
  raise(SIGTRAP);
#endif
}

// Whether `address` lies in the code of `function` (these functions are far shorter).
template <typename Function>
bool Inside(const void* address, Function* function) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(function);
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  return at >= start && at < start + 512;
}

}  // namespace FaultTriggers
