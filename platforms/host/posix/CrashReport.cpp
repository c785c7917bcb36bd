// The crash report on POSIX: written once per process from the fault handler, on the faulting
// thread, into a fixed buffer, then appended to the report file (0600) in one write. The handler
// writes only what it knows without a lock or an allocation: the fault, the registers, and per
// frame its address, its module, the module's build-id and the offset in it (the modules are
// listed when the report is installed). Names come after, from a copy of the program started on
// the report (CrashNames.cpp), which appends them to the same place while the handler waits.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <forward_list>
#include <mutex>
#include <string>

#include "backend/Log.hpp"
#include "platforms/host/CrashReport.hpp"
#include "platforms/host/posix/CrashNames.hpp"

extern char** environ;

namespace Host {
namespace {

const int MAX_FRAMES = 64;
const int MAX_MODULES = 512;
const size_t MODULE_PATHS_BYTES = 64 * 1024;
const size_t MAX_BUILD_ID_BYTES = 64;
const int MAX_ENVIRONMENT = 512;
// A namer that has not finished by then is stopped: the report without names stays.
const int NAMER_LIMIT_MS = 20000;

std::atomic<FaultFilter> g_next{nullptr};
std::atomic<bool> g_reported{false};
// Paths are kept for the life of the process: the handler may read one at any moment.
std::atomic<const char*> g_path{nullptr};
std::mutex g_pathsLock;
std::forward_list<std::string> g_paths;

struct Module {
  uintptr_t low, high;  // the loaded range
  uintptr_t bias;       // run-time address minus the file's own address
  const char* path;
  unsigned char buildId[MAX_BUILD_ID_BYTES];
  size_t buildIdLength;
};

// The loaded modules as the handler sees them. Two tables, so that a new listing never
// rewrites the one a fault may be reading.
struct ModuleTable {
  Module modules[MAX_MODULES];
  int count;
  char paths[MODULE_PATHS_BYTES];
  size_t pathsLength;
};
ModuleTable g_tables[2];
std::atomic<const ModuleTable*> g_modules{nullptr};
std::mutex g_tablesLock;

const char* KeepPath(ModuleTable& table, const char* path) {
  const size_t length = std::strlen(path);
  if (table.pathsLength + length + 1 > sizeof table.paths) return "";
  char* kept = table.paths + table.pathsLength;
  std::memcpy(kept, path, length + 1);
  table.pathsLength += length + 1;
  return kept;
}

// The GNU build-id note among the module's loaded notes.
void FindBuildId(const dl_phdr_info& info, Module& module) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info.dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    const char* at = reinterpret_cast<const char*>(info.dlpi_addr + header.p_vaddr);
    const char* const end = at + header.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const ElfW(Nhdr)* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const char* name = at + sizeof(ElfW(Nhdr));
      const char* desc = name + ((note->n_namesz + 3) & ~3u);
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0 && note->n_descsz <= MAX_BUILD_ID_BYTES &&
          desc + note->n_descsz <= end) {
        std::memcpy(module.buildId, desc, note->n_descsz);
        module.buildIdLength = note->n_descsz;
        return;
      }
      at = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
}

int ListModule(dl_phdr_info* info, size_t, void* data) {
  ModuleTable& table = *static_cast<ModuleTable*>(data);
  if (table.count == MAX_MODULES) return 1;
  Module& module = table.modules[table.count];
  module = Module{};
  module.low = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
    if (start < module.low) module.low = start;
    if (start + header.p_memsz > module.high) module.high = start + header.p_memsz;
  }
  if (module.high <= module.low) return 0;
  module.bias = info->dlpi_addr;
  // The program itself comes first, without a name.
  if (table.count == 0 && info->dlpi_name[0] == '\0') {
    char program[4096];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    program[length > 0 ? length : 0] = '\0';
    module.path = KeepPath(table, program);
  } else {
    module.path = KeepPath(table, info->dlpi_name);
  }
  FindBuildId(*info, module);
  ++table.count;
  return 0;
}

void ListModules() {
  std::lock_guard<std::mutex> guard(g_tablesLock);
  ModuleTable& table = g_modules.load() == &g_tables[0] ? g_tables[1] : g_tables[0];
  table.count = 0;
  table.pathsLength = 0;
  dl_iterate_phdr(ListModule, &table);
  g_modules.store(&table);
}

const Module* ModuleOf(uintptr_t address) {
  const ModuleTable* table = g_modules.load();
  if (table == nullptr) return nullptr;
  for (int i = 0; i < table->count; ++i)
    if (address >= table->modules[i].low && address < table->modules[i].high)
      return &table->modules[i];
  return nullptr;
}

// The report under construction; one per process, so one static buffer. Text is appended
// piece by piece, without the formatting functions of the C library, which may allocate.
class ReportText {
 public:
  ReportText& operator<<(const char* text) {
    Append(text, std::strlen(text));
    return *this;
  }
  ReportText& Hex(unsigned long long value, int width = 0, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[32];
    int length = 0;
    do {
      reversed[length++] = digits[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (length < width) reversed[length++] = '0';
    return AppendReversed(reversed, length);
  }
  ReportText& Decimal(long long value, int width = 0) {
    char reversed[32];
    int length = 0;
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    do {
      reversed[length++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    while (length < width) reversed[length++] = '0';
    if (negative) reversed[length++] = '-';
    return AppendReversed(reversed, length);
  }
  // `text` then blanks up to `width` characters.
  ReportText& Padded(const char* text, size_t width) {
    const size_t length = std::strlen(text);
    Append(text, length);
    for (size_t i = length; i < width; ++i) Append(" ", 1);
    return *this;
  }
  ReportText& Pointer(const void* address) {
    if (address == nullptr) return *this << "(nil)";
    return (*this << "0x").Hex(reinterpret_cast<uintptr_t>(address));
  }

  const char* Data() const { return m_buffer; }
  size_t Length() const { return m_length; }

 private:
  ReportText& AppendReversed(const char* reversed, int length) {
    char text[32];
    for (int i = 0; i < length; ++i) text[i] = reversed[length - 1 - i];
    Append(text, static_cast<size_t>(length));
    return *this;
  }
  void Append(const char* text, size_t length) {
    static const char TRUNCATED[] = "\n[report truncated]\n";
    const size_t room = sizeof m_buffer - (sizeof TRUNCATED - 1);
    if (m_length >= room) return;
    if (length > room - m_length) {
      std::memcpy(m_buffer + m_length, text, room - m_length);
      std::memcpy(m_buffer + room, TRUNCATED, sizeof TRUNCATED - 1);
      m_length = sizeof m_buffer;
      return;
    }
    std::memcpy(m_buffer + m_length, text, length);
    m_length += length;
  }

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

// "#1  0x00005581c0a41f2d /usr/bin/vantrell+0x41f2c [build-id 3f0c…]". The offset is the
// module's own address of the frame's instruction, as eu-addr2line -e takes it; for a return
// address that is the call before it, so that it names the line of the call.
void AddFrame(int index, uintptr_t address, bool exact) {
  const uintptr_t instruction = exact ? address : address - 1;
  g_text << "#";
  g_text.Decimal(index) << (index < 10 ? " " : "");
  g_text << " 0x";
  g_text.Hex(address, 16) << " ";
  const Module* module = ModuleOf(instruction);
  if (module == nullptr) {
    g_text << "??\n";
    return;
  }
  g_text << (module->path[0] != '\0' ? module->path : "??") << "+0x";
  g_text.Hex(instruction - module->bias) << " [build-id ";
  if (module->buildIdLength == 0) g_text << "none";
  for (size_t i = 0; i < module->buildIdLength; ++i) g_text.Hex(module->buildId[i], 2);
  g_text << "]\n";
}

void AddRegisters(const void* context) {
  if (context == nullptr) return;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  g_text << "Registers:\n";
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
    g_text.Padded(reg.name, 6) << " 0x";
    g_text.Hex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[reg.index]), 16)
        << (++column % 3 == 0 ? "\n" : "   ");
  }
  if (column % 3 != 0) g_text << "\n";
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    g_text << "X";
    g_text.Decimal(i) << (i < 10 ? "  0x" : " 0x");
    g_text.Hex(uc->uc_mcontext.regs[i], 16) << (i % 3 == 2 ? "\n" : "   ");
  }
  g_text << "SP  0x";
  g_text.Hex(uc->uc_mcontext.sp, 16) << "   PC  0x";
  g_text.Hex(uc->uc_mcontext.pc, 16) << "   PSTATE 0x";
  g_text.Hex(uc->uc_mcontext.pstate, 16) << "\n";
#else
  (void)uc;
  g_text << "(not available on this processor)\n";
#endif
}

void AddCallStack(const FaultRecord& record) {
  Frames frames;
  frames.faulting = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
  _Unwind_Backtrace(CollectFrame, &frames);
  g_text << "Call stack:\n";
  if (!frames.started) {
    AddFrame(0, frames.faulting, true);
    for (int i = 0; i < frames.countBefore && i + 1 < MAX_FRAMES; ++i)
      AddFrame(i + 1, frames.before[i], false);
    return;
  }
  for (int i = 0; i < frames.count; ++i) AddFrame(i, frames.address[i], frames.exact[i]);
}

// "2026-12-16 07:25:43 UTC", from the clock alone: the C library's conversions take a lock.
void AddTime() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    g_text << "?";
    return;
  }
  const long long seconds = now.tv_sec;
  const long long days = seconds / 86400;
  const long long ofDay = seconds % 86400;
  // Civil date from days since 1970-01-01 (the proleptic Gregorian calendar, era by era).
  const long long z = days + 719468;
  const long long era = z / 146097;
  const long long dayOfEra = z - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long shifted = (5 * dayOfYear + 2) / 153;
  const long long day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  const long long month = shifted < 10 ? shifted + 3 : shifted - 9;
  const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  g_text.Decimal(year) << "-";
  g_text.Decimal(month, 2) << "-";
  g_text.Decimal(day, 2) << " ";
  g_text.Decimal(ofDay / 3600, 2) << ":";
  g_text.Decimal(ofDay / 60 % 60, 2) << ":";
  g_text.Decimal(ofDay % 60, 2) << " UTC";
}

void Compose(const FaultPointers* info) {
  const FaultRecord& record = *info->ExceptionRecord;
  char program[1024] = "?";
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length > 0) program[length] = '\0';
  const char* signalName = sigabbrev_np(record.Signal);

  g_text << "=== Vantrell crash report ===\n";
  g_text << "Time:        ";
  AddTime();
  g_text << "\nProgram:     " << program << " (process ";
  g_text.Decimal(getpid()) << ", thread ";
  g_text.Decimal(syscall(SYS_gettid)) << ")\n";
  g_text << "Exception:   0x";
  g_text.Hex(record.ExceptionCode, 8, true) << " (SIG" << (signalName != nullptr ? signalName : "?")
                                            << ", code ";
  g_text.Decimal(record.SignalCode) << ")\n";
  g_text << "Address:     ";
  g_text.Pointer(record.ExceptionAddress) << "\n";
  if (record.Signal == SIGSEGV || record.Signal == SIGBUS) {
    g_text << "Accessed:    ";
    g_text.Pointer(record.DataAddress) << "\n";
  }
  AddRegisters(info->ContextRecord);
  AddCallStack(record);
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

// The namer's environment: the process's own, as it is when the report is written.
char* g_environment[MAX_ENVIRONMENT + 1];

// Starts a copy of the running program file on the report (its standard input) that appends
// the frames' names to `out`, and waits for it within the namer's limit.
void AppendNames(int out) {
  const int report = memfd_create("vantrell-crash-report", MFD_CLOEXEC);
  if (report < 0) return;
  WriteAll(report, g_text.Data(), g_text.Length());
  int count = 0;
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    if (count == MAX_ENVIRONMENT) break;
    g_environment[count++] = *variable;
  }
  g_environment[count] = nullptr;
  static char program[] = "/proc/self/exe";
  static char marker[] = CRASH_NAMES_ARGUMENT;
  char* const arguments[] = {program, marker, nullptr};
  const pid_t namer = _Fork();
  if (namer == 0) {
    // Only system calls from here to the exec: the copy holds whatever locks other threads held,
    // and a sanitizer's wrappers of the C library may take some of them. Both descriptors are
    // first copied out of the way, as either may be 0 or 1 itself.
    const long input = syscall(SYS_fcntl, report, F_DUPFD_CLOEXEC, 10);
    const long output = syscall(SYS_fcntl, out, F_DUPFD_CLOEXEC, 10);
    if (input >= 0 && output >= 0 && syscall(SYS_dup3, input, STDIN_FILENO, 0) == STDIN_FILENO &&
        syscall(SYS_lseek, STDIN_FILENO, 0, SEEK_SET) == 0 &&
        syscall(SYS_dup3, output, STDOUT_FILENO, 0) == STDOUT_FILENO)
      syscall(SYS_execve, program, arguments, g_environment);
    syscall(SYS_exit_group, 127);
  }
  close(report);
  if (namer < 0) return;
  const timespec pause{0, 10 * 1000 * 1000};
  for (int waited = 0;; waited += 10) {
    const pid_t ended = waitpid(namer, nullptr, WNOHANG);
    if (ended == namer || (ended < 0 && errno != EINTR)) return;
    if (waited >= NAMER_LIMIT_MS) {
      kill(namer, SIGKILL);
      waitpid(namer, nullptr, 0);
      return;
    }
    nanosleep(&pause, nullptr);
  }
}

void WriteReport(const FaultPointers* info) {
  Compose(info);
  const char* path = g_path.load();
  if (path == nullptr) {
    WriteAll(STDERR_FILENO, g_text.Data(), g_text.Length());
    AppendNames(STDERR_FILENO);
    WriteAll(STDERR_FILENO, "\n", 1);
    return;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat status {};
  if (fstat(fd, &status) == 0 && status.st_size > static_cast<off_t>(CRASH_REPORT_FILE_MAX_BYTES))
    ftruncate(fd, 0);
  fchmod(fd, 0600);
  WriteAll(fd, g_text.Data(), g_text.Length());
  AppendNames(fd);
  WriteAll(fd, "\n", 1);
  close(fd);
  static const char NOTE[] = "Crash report written to ";
  WriteAll(STDERR_FILENO, NOTE, sizeof NOTE - 1);
  WriteAll(STDERR_FILENO, path, std::strlen(path));
  WriteAll(STDERR_FILENO, "\n", 1);
}

int32_t ReportFilter(const FaultPointers* info) {
  if (!g_reported.exchange(true)) WriteReport(info);
  const FaultFilter next = g_next.load();
  return next != nullptr ? next(info) : FAULT_CONTINUE_SEARCH;
}

// The copy of the program that AppendNames starts does nothing but name the frames: this runs
// before every other initialisation of the program and ends the process.
__attribute__((constructor(101))) void NameFramesWhenAsked(int argc, char** argv, char**) {
  if (argc != 2 || std::strcmp(argv[1], CRASH_NAMES_ARGUMENT) != 0) return;
  _exit(NameCrashReportFrames(STDIN_FILENO, STDOUT_FILENO) ? 0 : 1);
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
  }
  ListModules();
  const FaultFilter previous = SetUnhandledFaultFilter(ReportFilter);
  if (previous != ReportFilter) g_next.store(previous);
}

}  // namespace Host
