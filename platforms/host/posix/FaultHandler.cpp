// Processor faults on POSIX: SA_SIGINFO handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGTRAP, run on a per-thread alternate stack, that describe the fault in the program's terms
// and call the process's filter on the faulting thread. The build's -fnon-call-exceptions lets a
// filter throw out of the handler into the faulting code.
#include "platforms/host/FaultHandler.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Host {
namespace {

const int SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
// Room for the filters: the crash report's unwinding and the log record both run here.
const size_t ALTERNATE_STACK_BYTES = 1024 * 1024;
// A fault this far below the stack's lowest address still counts as running off its end.
const uintptr_t OVERFLOW_REACH = 1024 * 1024;

std::atomic<FaultFilter> g_filter{nullptr};
std::once_flag g_installed;
struct sigaction g_previous[NSIG];

// Read by the handler, so plain values: nothing to construct or register on first use.
thread_local uintptr_t t_stackLow = 0;
thread_local int t_depth = 0;

// The alternate stack of one thread, given back when the thread ends.
class AlternateStack {
 public:
  AlternateStack() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    m_size = ALTERNATE_STACK_BYTES + page;
    m_mapping = mmap(nullptr, m_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m_mapping == MAP_FAILED) {
      m_mapping = nullptr;
      return;
    }
    mprotect(m_mapping, page, PROT_NONE);  // a guard page below, so an overrun faults
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(m_mapping) + page;
    stack.ss_size = ALTERNATE_STACK_BYTES;
    if (sigaltstack(&stack, &m_previous) != 0) {
      munmap(m_mapping, m_size);
      m_mapping = nullptr;
    }
  }
  ~AlternateStack() {
    if (m_mapping == nullptr) return;
    stack_t disabled{};
    disabled.ss_flags = SS_DISABLE;
    sigaltstack((m_previous.ss_flags & SS_DISABLE) ? &disabled : &m_previous, nullptr);
    munmap(m_mapping, m_size);
  }
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;

 private:
  void* m_mapping = nullptr;
  size_t m_size = 0;
  stack_t m_previous{};
};

thread_local std::unique_ptr<AlternateStack> t_alternateStack;

const void* InstructionAddress(const void* context) {
  if (context == nullptr) return nullptr;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

bool IsStackOverflow(const void* address) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return t_stackLow != 0 && at < t_stackLow + page && at + OVERFLOW_REACH >= t_stackLow;
}

uint32_t FloatingPointCode(int signalCode) {
  switch (signalCode) {
    case FPE_INTDIV: return FAULT_INT_DIVIDE_BY_ZERO;
    case FPE_INTOVF: return FAULT_INT_OVERFLOW;
    case FPE_FLTDIV: return FAULT_FLT_DIVIDE_BY_ZERO;
    case FPE_FLTOVF: return FAULT_FLT_OVERFLOW;
    case FPE_FLTUND: return FAULT_FLT_UNDERFLOW;
    case FPE_FLTRES: return FAULT_FLT_INEXACT_RESULT;
    case FPE_FLTSUB: return FAULT_ARRAY_BOUNDS_EXCEEDED;
    default: return FAULT_FLT_INVALID_OPERATION;
  }
}

FaultRecord Describe(int signal, const siginfo_t* info, const void* context) {
  FaultRecord record{};
  record.Signal = signal;
  record.SignalCode = info->si_code;
  record.ExceptionAddress = InstructionAddress(context);
  if (record.ExceptionAddress == nullptr && signal != SIGSEGV && signal != SIGBUS)
    record.ExceptionAddress = info->si_addr;
  switch (signal) {
    case SIGSEGV:
      record.DataAddress = info->si_addr;
      record.ExceptionCode =
          IsStackOverflow(info->si_addr) ? FAULT_STACK_OVERFLOW : FAULT_ACCESS_VIOLATION;
      break;
    case SIGBUS:
      record.DataAddress = info->si_addr;
      record.ExceptionCode =
          info->si_code == BUS_ADRALN ? FAULT_DATATYPE_MISALIGNMENT : FAULT_IN_PAGE_ERROR;
      break;
    case SIGFPE:
      record.ExceptionCode = FloatingPointCode(info->si_code);
      break;
    case SIGILL:
      record.ExceptionCode = (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
                                 ? FAULT_PRIV_INSTRUCTION
                                 : FAULT_ILLEGAL_INSTRUCTION;
      break;
    default:  // SIGTRAP
      record.ExceptionCode = info->si_code == TRAP_TRACE ? FAULT_SINGLE_STEP : FAULT_BREAKPOINT;
      break;
  }
  return record;
}

// The system's own handling: a handler that was there before us, else the default action,
// which ends the process with the signal (and a core dump where enabled).
void PassOn(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[signal];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  }
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signal, &standard, nullptr);
  // A real fault strikes again at its instruction once we return; a trap or a sent signal
  // would not, so it is raised again (it is not blocked: the handler runs with SA_NODEFER).
  if (signal == SIGTRAP || info->si_code <= 0) raise(signal);
}

// Counts handler activations on this thread; a fault inside a filter is passed on at once.
struct Activation {
  Activation() { ++t_depth; }
  ~Activation() { --t_depth; }
  Activation(const Activation&) = delete;
  Activation& operator=(const Activation&) = delete;
};

// SA_NODEFER: a filter that throws never returns through sigreturn, which would restore the
// signal mask; the signal must therefore not be blocked while the handler runs, or the next
// fault on this thread would kill the process.
void OnFault(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // A signal that kill, tgkill or sigqueue sent (si_code <= 0) is no fault of the code it
  // interrupts, which may sit in the middle of a wait: thrown from there it would leave locks
  // and conditions broken for good. It gets the system's handling.
  if (info != nullptr && info->si_code <= 0) {
    PassOn(signal, info, context);
    errno = savedErrno;
    return;
  }
  const FaultRecord record = Describe(signal, info, context);
  if (t_depth > 0) {
    PassOn(signal, info, context);
    return;
  }
  Activation activation;
  // A filter that throws never returns through sigreturn, which would put back the signal
  // mask of the faulting code; that is done here, as a sanitizer's handler in front of ours
  // may block signals while ours runs. The fault signals stay open in any case.
  sigset_t mask;
  if (context != nullptr)
    mask = static_cast<const ucontext_t*>(context)->uc_sigmask;
  else
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int fault : SIGNALS) sigdelset(&mask, fault);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  const FaultPointers pointers{&record, context};
  const FaultFilter filter = g_filter.load();
  if (filter != nullptr) filter(&pointers);
  // Whatever a filter that returns answers, the fault cannot be resumed from here.
  PassOn(signal, info, context);
  errno = savedErrno;
}

void InstallHandlers() {
  for (int signal : SIGNALS) {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, &g_previous[signal]);
  }
}

}  // namespace

FaultFilter SetUnhandledFaultFilter(FaultFilter filter) {
  std::call_once(g_installed, [] {
    PrepareThreadForFaults();
    InstallHandlers();
  });
  return g_filter.exchange(filter);
}

void PrepareThreadForFaults() {
  if (t_alternateStack) return;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0)
      t_stackLow = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attributes);
  }
  t_alternateStack = std::make_unique<AlternateStack>();
}

}  // namespace Host
