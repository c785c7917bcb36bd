// The crash report on POSIX: written once per process from the fault handler, on the faulting
// thread, into a fixed buffer, then appended to the report file (0600) in one write. Frames come
// from the unwinder; the program's own frames are named from its debug information with libbfd,
// library frames by the dynamic linker. The debug information is read only when a report is
// written: held from the start it would be most of the process's memory for its whole run.
#define PACKAGE "vantrell"
#define PACKAGE_VERSION "1"
#include <bfd.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <forward_list>
#include <mutex>
#include <string>

#include "backend/Log.hpp"
#include "platforms/host/CrashReport.hpp"

namespace Host {
namespace {

const int MAX_FRAMES = 64;

std::atomic<FaultFilter> g_next{nullptr};
std::atomic<bool> g_reported{false};
// Paths are kept for the life of the process: the handler may read one at any moment.
std::atomic<const char*> g_path{nullptr};
std::mutex g_pathsLock;
std::forward_list<std::string> g_paths;

// The program's own symbols, read when the first report needs them. The program file is opened
// at installation, so that the report reads the file that is running even when an update has
// replaced it on disk since.
class ProgramSymbols {
 public:
  void Keep() {
    if (m_file.load() >= 0) return;
    const int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    int none = -1;
    if (file >= 0 && !m_file.compare_exchange_strong(none, file)) close(file);
  }

  void Load() {
    std::call_once(m_loaded, [this] { Open(); });
  }

  // Names `address` when it lies in the program itself; false otherwise.
  bool Lookup(uintptr_t address, const char** function, const char** file, unsigned* line) {
    if (m_bfd == nullptr || address < m_low || address >= m_high) return false;
    const bfd_vma vma = address - m_bias;
    for (asection* section = m_bfd->sections; section != nullptr; section = section->next) {
      if ((bfd_section_flags(section) & SEC_ALLOC) == 0) continue;
      const bfd_vma start = bfd_section_vma(section);
      if (vma < start || vma >= start + bfd_section_size(section)) continue;
      return bfd_find_nearest_line(m_bfd, section, m_symbols, vma - start, file, function, line) &&
             *function != nullptr;
    }
    return false;
  }

  // The next outer function of an inlined one, after a successful Lookup.
  bool Inliner(const char** function, const char** file, unsigned* line) {
    return m_bfd != nullptr && bfd_find_inliner_info(m_bfd, file, function, line) &&
           *function != nullptr;
  }

 private:
  void Open() {
    const int kept = m_file.load();
    if (kept < 0 || !FindProgram()) return;
    const int file = dup(kept);  // the bfd closes its own
    if (file < 0) return;
    bfd_init();
    bfd* program = bfd_fdopenr("/proc/self/exe", nullptr, file);
    if (program == nullptr) {
      close(file);
      return;
    }
    if (!bfd_check_format(program, bfd_object)) {
      bfd_close(program);
      return;
    }
    long bytes = bfd_get_symtab_upper_bound(program);
    bool dynamic = false;
    if (bytes <= static_cast<long>(sizeof(asymbol*))) {
      bytes = bfd_get_dynamic_symtab_upper_bound(program);
      dynamic = true;
    }
    if (bytes <= 0) {
      bfd_close(program);
      return;
    }
    m_symbols = static_cast<asymbol**>(std::malloc(static_cast<size_t>(bytes)));
    const long count = dynamic ? bfd_canonicalize_dynamic_symtab(program, m_symbols)
                               : bfd_canonicalize_symtab(program, m_symbols);
    if (m_symbols == nullptr || count < 0) {
      std::free(m_symbols);
      m_symbols = nullptr;
      bfd_close(program);
      return;
    }
    m_bfd = program;
  }

  // The program is the first object the dynamic linker lists.
  bool FindProgram() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
          ProgramSymbols* self = static_cast<ProgramSymbols*>(data);
          self->m_bias = info->dlpi_addr;
          self->m_low = UINTPTR_MAX;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& header = info->dlpi_phdr[i];
            if (header.p_type != PT_LOAD) continue;
            const uintptr_t start = info->dlpi_addr + header.p_vaddr;
            if (start < self->m_low) self->m_low = start;
            if (start + header.p_memsz > self->m_high) self->m_high = start + header.p_memsz;
          }
          return 1;
        },
        this);
    return m_high > m_low;
  }

  std::atomic<int> m_file{-1};
  std::once_flag m_loaded;
  bfd* m_bfd = nullptr;
  asymbol** m_symbols = nullptr;
  uintptr_t m_bias = 0, m_low = 0, m_high = 0;
};

ProgramSymbols g_symbols;

// The report under construction; one per process, so one static buffer.
class ReportText {
 public:
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (m_length >= sizeof m_buffer - 1) return;
    va_list arguments;
    va_start(arguments, format);
    const int written = vsnprintf(m_buffer + m_length, sizeof m_buffer - m_length, format, arguments);
    va_end(arguments);
    if (written < 0) return;
    m_length += static_cast<size_t>(written);
    if (m_length >= sizeof m_buffer - 1) {
      static const char TRUNCATED[] = "\n[report truncated]\n";
      m_length = sizeof m_buffer - sizeof TRUNCATED;
      std::memcpy(m_buffer + m_length, TRUNCATED, sizeof TRUNCATED - 1);
      m_length += sizeof TRUNCATED - 1;
    }
  }
  const char* Data() const { return m_buffer; }
  size_t Length() const { return m_length; }

 private:
  char m_buffer[CRASH_REPORT_MAX_BYTES];
  size_t m_length = 0;
};

ReportText g_text;

// The unwinder starts inside the fault handler; the frames kept start at the faulting
// instruction. Should it never be met, the frames met before stand in.
struct Frames {
  uintptr_t faulting = 0;
  bool started = false;
  uintptr_t address[MAX_FRAMES];
  bool exact[MAX_FRAMES];  // the faulting instruction itself rather than a return address
  int count = 0;
  uintptr_t before[MAX_FRAMES];
  int countBefore = 0;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* data) {
  Frames* frames = static_cast<Frames*>(data);
  int beforeInstruction = 0;
  const uintptr_t address = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (address == 0) return _URC_END_OF_STACK;
  if (!frames->started && address != frames->faulting) {
    if (frames->countBefore < MAX_FRAMES) frames->before[frames->countBefore++] = address;
    return _URC_NO_REASON;
  }
  frames->started = true;
  frames->address[frames->count] = address;
  frames->exact[frames->count] = beforeInstruction != 0;
  return ++frames->count == MAX_FRAMES ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Demangled into a fixed buffer; the text itself when it is not a mangled name.
const char* Demangle(const char* name, char* buffer, size_t size) {
  int status = 0;
  size_t length = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, &length, &status);
  if (status != 0 || plain == nullptr) return name;
  std::snprintf(buffer, size, "%s", plain);
  std::free(plain);
  return buffer;
}

void AddFrame(int index, uintptr_t address, bool exact) {
  char name[1024];
  // A return address points behind its call; the line of the call is one byte before it.
  const uintptr_t lookup = exact ? address : address - 1;
  const char *function = nullptr, *file = nullptr;
  unsigned line = 0;
  g_text.Add("#%-2d 0x%016lx ", index, static_cast<unsigned long>(address));
  if (g_symbols.Lookup(lookup, &function, &file, &line)) {
    g_text.Add("%s", Demangle(function, name, sizeof name));
    if (file != nullptr) g_text.Add(" at %s:%u", file, line);
    g_text.Add("\n");
    while (g_symbols.Inliner(&function, &file, &line)) {
      g_text.Add("    inlined into %s", Demangle(function, name, sizeof name));
      if (file != nullptr) g_text.Add(" at %s:%u", file, line);
      g_text.Add("\n");
    }
    return;
  }
  Dl_info module{};
  if (dladdr(reinterpret_cast<void*>(lookup), &module) == 0) {
    g_text.Add("??\n");
    return;
  }
  const uintptr_t base = reinterpret_cast<uintptr_t>(module.dli_fbase);
  if (module.dli_sname != nullptr)
    g_text.Add("%s+0x%lx", Demangle(module.dli_sname, name, sizeof name),
               static_cast<unsigned long>(address - reinterpret_cast<uintptr_t>(module.dli_saddr)));
  else
    g_text.Add("??");
  g_text.Add(" (%s+0x%lx)\n", module.dli_fname != nullptr ? module.dli_fname : "??",
             static_cast<unsigned long>(address - base));
}

void AddRegisters(const void* context) {
  if (context == nullptr) return;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  g_text.Add("Registers:\n");
#if defined(__x86_64__)
  static const struct {
    const char* name;
    int index;
  } REGISTERS[] = {{"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX},
                   {"RSI", REG_RSI}, {"RDI", REG_RDI}, {"RBP", REG_RBP}, {"RSP", REG_RSP},
                   {"R8", REG_R8},   {"R9", REG_R9},   {"R10", REG_R10}, {"R11", REG_R11},
                   {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14}, {"R15", REG_R15},
                   {"RIP", REG_RIP}, {"EFL", REG_EFL}, {"ERR", REG_ERR}, {"TRAPNO", REG_TRAPNO},
                   {"CR2", REG_CR2}};
  int column = 0;
  for (const auto& reg : REGISTERS) {
    g_text.Add("%-6s 0x%016llx%s", reg.name,
               static_cast<unsigned long long>(uc->uc_mcontext.gregs[reg.index]),
               ++column % 3 == 0 ? "\n" : "   ");
  }
  if (column % 3 != 0) g_text.Add("\n");
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i)
    g_text.Add("X%-2d 0x%016llx%s", i, static_cast<unsigned long long>(uc->uc_mcontext.regs[i]),
               i % 3 == 2 ? "\n" : "   ");
  g_text.Add("SP  0x%016llx   PC  0x%016llx   PSTATE 0x%016llx\n",
             static_cast<unsigned long long>(uc->uc_mcontext.sp),
             static_cast<unsigned long long>(uc->uc_mcontext.pc),
             static_cast<unsigned long long>(uc->uc_mcontext.pstate));
#else
  (void)uc;
  g_text.Add("(not available on this processor)\n");
#endif
}

void AddCallStack(const FaultRecord& record) {
  Frames frames;
  frames.faulting = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
  _Unwind_Backtrace(CollectFrame, &frames);
  g_text.Add("Call stack:\n");
  if (!frames.started) {
    AddFrame(0, frames.faulting, true);
    for (int i = 0; i < frames.countBefore; ++i) AddFrame(i + 1, frames.before[i], false);
    return;
  }
  for (int i = 0; i < frames.count; ++i) AddFrame(i, frames.address[i], frames.exact[i]);
}

void Compose(const FaultPointers* info) {
  const FaultRecord& record = *info->ExceptionRecord;
  char when[64] = "?";
  const time_t now = time(nullptr);
  struct tm utc {};
  if (gmtime_r(&now, &utc) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
  char program[1024] = "?";
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length > 0) program[length] = '\0';
  const char* signalName = sigabbrev_np(record.Signal);

  g_text.Add("=== Vantrell crash report ===\n");
  g_text.Add("Time:        %s\n", when);
  g_text.Add("Program:     %s (process %ld, thread %ld)\n", program, static_cast<long>(getpid()),
             static_cast<long>(syscall(SYS_gettid)));
  g_text.Add("Exception:   0x%08X (SIG%s, code %d)\n", record.ExceptionCode,
             signalName != nullptr ? signalName : "?", record.SignalCode);
  g_text.Add("Address:     %p\n", record.ExceptionAddress);
  if (record.Signal == SIGSEGV || record.Signal == SIGBUS)
    g_text.Add("Accessed:    %p\n", record.DataAddress);
  AddRegisters(info->ContextRecord);
  AddCallStack(record);
  g_text.Add("\n");
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteReport(const FaultPointers* info) {
  g_symbols.Load();
  Compose(info);
  const char* path = g_path.load();
  if (path == nullptr) {
    WriteAll(STDERR_FILENO, g_text.Data(), g_text.Length());
    return;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat status {};
  if (fstat(fd, &status) == 0 && status.st_size > static_cast<off_t>(CRASH_REPORT_FILE_MAX_BYTES))
    ftruncate(fd, 0);
  fchmod(fd, 0600);
  WriteAll(fd, g_text.Data(), g_text.Length());
  close(fd);
  char note[CRASH_REPORT_PATH_MAX + 64];
  const int noteLength = std::snprintf(note, sizeof note, "Crash report written to %s\n", path);
  if (noteLength > 0) WriteAll(STDERR_FILENO, note, std::strlen(note));
}

int32_t ReportFilter(const FaultPointers* info) {
  if (!g_reported.exchange(true)) WriteReport(info);
  const FaultFilter next = g_next.load();
  return next != nullptr ? next(info) : FAULT_CONTINUE_SEARCH;
}

}  // namespace

void InstallCrashReport(const char* path) {
  if (path != nullptr) {
    const size_t length = std::strlen(path);
    if (length >= CRASH_REPORT_PATH_MAX) {
      LOG_ERROR("Crash report path too long, keeping the earlier report file: " << path);
    } else {
      std::lock_guard<std::mutex> guard(g_pathsLock);
      g_paths.emplace_front(path, length);
      g_path.store(g_paths.front().c_str());
    }
    g_symbols.Keep();
  }
  const FaultFilter previous = SetUnhandledFaultFilter(ReportFilter);
  if (previous != ReportFilter) g_next.store(previous);
}

}  // namespace Host
