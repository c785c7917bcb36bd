// Processor faults as the program sees them: every fault on any thread goes through one
// process-wide filter, in the terms the program prints (the Windows exception codes). A filter
// may throw; the exception then unwinds the faulting thread from the faulting instruction.
#pragma once

#include <cstdint>

namespace Host {

// Exception codes of the faults that the handler reports.
enum FaultCode : uint32_t {
  FAULT_ACCESS_VIOLATION = 0xC0000005,
  FAULT_ARRAY_BOUNDS_EXCEEDED = 0xC000008C,
  FAULT_BREAKPOINT = 0x80000003,
  FAULT_DATATYPE_MISALIGNMENT = 0x80000002,
  FAULT_FLT_DENORMAL_OPERAND = 0xC000008D,
  FAULT_FLT_DIVIDE_BY_ZERO = 0xC000008E,
  FAULT_FLT_INEXACT_RESULT = 0xC000008F,
  FAULT_FLT_INVALID_OPERATION = 0xC0000090,
  FAULT_FLT_OVERFLOW = 0xC0000091,
  FAULT_FLT_UNDERFLOW = 0xC0000093,
  FAULT_ILLEGAL_INSTRUCTION = 0xC000001D,
  FAULT_IN_PAGE_ERROR = 0xC0000006,
  FAULT_INT_DIVIDE_BY_ZERO = 0xC0000094,
  FAULT_INT_OVERFLOW = 0xC0000095,
  FAULT_PRIV_INSTRUCTION = 0xC0000096,
  FAULT_SINGLE_STEP = 0x80000004,
  FAULT_STACK_OVERFLOW = 0xC00000FD,
};

struct FaultRecord {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;       // always 0: every fault could be continued after
  const void* ExceptionAddress;  // the faulting instruction
  const void* DataAddress;       // the address an access fault touched, else null
  int Signal;                    // the POSIX signal behind the fault and its si_code
  int SignalCode;
};

struct FaultPointers {
  const FaultRecord* ExceptionRecord;
  const void* ContextRecord;  // the faulting thread's processor context (a ucontext_t)
};

// A filter returns FAULT_CONTINUE_SEARCH to pass the fault on to the system's own handling
// (which ends the process), or throws.
using FaultFilter = int32_t (*)(const FaultPointers* info);
const int32_t FAULT_CONTINUE_SEARCH = 0;

// Makes `filter` the process's filter and returns the one it replaces (null at first). The
// first call installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGTRAP and
// prepares the calling thread.
FaultFilter SetUnhandledFaultFilter(FaultFilter filter);

// Gives the calling thread its own alternate signal stack, so that a stack overflow on it still
// reaches the filter. Every thread that runs protected code calls it once when it starts;
// further calls do nothing, and the stack is released when the thread ends.
void PrepareThreadForFaults();

}  // namespace Host
