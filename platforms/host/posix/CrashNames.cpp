// The crash report's names, with elfutils' libdw: run in a process of its own after the fault, so
// it may read files and allocate. A frame is named from DWARF (with the functions it was inlined
// into) or, without it, from a function symbol whose extent holds the address; a frame whose
// module file is missing, or is another build than the one that ran, gets no name.
#include "platforms/host/posix/CrashNames.hpp"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platforms/host/CrashReport.hpp"

namespace Host {
namespace {

struct Frame {
  std::string index;  // "#3"
  std::string module;
  std::string buildId;
  Dwarf_Addr offset = 0;
};

// "#3  0x00005581c0a41f2d /usr/bin/vantrell+0x41f2c [build-id 3f0c…]"
bool ParseFrame(const std::string& line, Frame& frame) {
  if (line.size() < 2 || line[0] != '#') return false;
  const size_t indexEnd = line.find(' ');
  const size_t address = line.find("0x", indexEnd);
  const size_t module = line.find(' ', address);
  const size_t id = line.rfind(" [build-id ");
  if (indexEnd == std::string::npos || address == std::string::npos ||
      module == std::string::npos || id == std::string::npos || id <= module)
    return false;
  const size_t plus = line.rfind("+0x", id);
  if (plus == std::string::npos || plus <= module) return false;
  frame.index = line.substr(0, indexEnd);
  frame.module = line.substr(module + 1, plus - module - 1);
  frame.offset = std::strtoull(line.c_str() + plus + 3, nullptr, 16);
  const size_t idStart = id + 11;
  frame.buildId = line.substr(idStart, line.find(']', idStart) - idStart);
  return true;
}

std::string Hex(const unsigned char* bytes, int length) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < length; ++i) {
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 0xF];
  }
  return text;
}

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

struct DwflEnd {
  void operator()(Dwfl* dwfl) const { dwfl_end(dwfl); }
};

// One module file, opened at its own addresses (as eu-addr2line -e opens it), when its
// build-id is the one the report names.
class ModuleFile {
 public:
  ModuleFile(const std::string& path, const std::string& buildId) {
    if (buildId == "none") return;
    // The namer is a copy of the running program file: when an update has replaced the program
    // on disk since it started, its own file is still the one that ran.
    for (const std::string& candidate : {path, std::string("/proc/self/exe")}) {
      if (Open(candidate, buildId)) return;
    }
  }

  bool Usable() const { return m_module != nullptr; }

  // "Function() at file:line" and a line per function it was inlined into; "" when nothing
  // right is known.
  std::string Describe(Dwarf_Addr offset) const {
    const Dwarf_Addr address = offset + m_bias;
    const std::string text = FromDebugInformation(address);
    if (!text.empty()) return text;
    // Without a function in the debug information the line table may still know the place.
    const std::string name = FromSymbols(address);
    if (name.empty()) return name;
    const char* file = nullptr;
    int line = 0;
    if (Dwfl_Line* entry = dwfl_module_getsrc(m_module, address))
      file = dwfl_lineinfo(entry, nullptr, &line, nullptr, nullptr, nullptr);
    return name + Place(file, line);
  }

 private:
  bool Open(const std::string& path, const std::string& buildId) {
    static const Dwfl_Callbacks CALLBACKS = {nullptr, dwfl_standard_find_debuginfo,
                                             dwfl_offline_section_address, nullptr};
    std::unique_ptr<Dwfl, DwflEnd> dwfl(dwfl_begin(&CALLBACKS));
    if (!dwfl) return false;
    Dwfl_Module* module = dwfl_report_elf(dwfl.get(), path.c_str(), path.c_str(), -1, 0, false);
    if (module == nullptr || dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0) return false;
    const unsigned char* bits = nullptr;
    GElf_Addr at = 0;
    const int length = dwfl_module_build_id(module, &bits, &at);
    if (length <= 0 || Hex(bits, length) != buildId) return false;
    if (dwfl_module_getelf(module, &m_bias) == nullptr) return false;
    m_dwfl = std::move(dwfl);
    m_module = module;
    return true;
  }

  static const char* Name(Dwarf_Die* function) {
    Dwarf_Attribute attribute;
    for (const int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name}) {
      const char* text = dwarf_formstring(dwarf_attr_integrate(function, name, &attribute));
      if (text != nullptr) return text;
    }
    return nullptr;
  }

  static std::string Place(const char* file, int line) {
    if (file == nullptr || line <= 0) return "";
    return std::string(" at ") + file + ":" + std::to_string(line);
  }

  // Scope entries as libdw hands them out, innermost first, with their count (0 or less when
  // none could be read).
  struct Scopes {
    std::unique_ptr<Dwarf_Die, decltype(&std::free)> dies{nullptr, &std::free};
    int count = 0;
  };

  std::string FromDebugInformation(Dwarf_Addr address) const {
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = dwfl_module_addrdie(m_module, address, &bias);
    if (unit == nullptr) return "";
    Scopes scopes;
    Dwarf_Die* dies = nullptr;
    scopes.count = dwarf_getscopes(unit, address - bias, &dies);
    scopes.dies.reset(dies);
    // The line of the address itself, then for each inlined function the line of its call.
    const char* file = nullptr;
    int line = 0;
    if (Dwfl_Line* entry = dwfl_module_getsrc(m_module, address))
      file = dwfl_lineinfo(entry, nullptr, &line, nullptr, nullptr, nullptr);
    Dwarf_Files* files = nullptr;
    if (dwarf_getsrcfiles(unit, &files, nullptr) != 0) files = nullptr;
    std::string text;
    for (int i = 0; i < scopes.count;) {
      Dwarf_Die* scope = &scopes.dies.get()[i];
      const int tag = dwarf_tag(scope);
      if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) {
        ++i;
        continue;
      }
      const char* name = Name(scope);
      if (name == nullptr) break;
      if (!text.empty()) text += "\n    inlined into ";
      text += Demangled(name) + Place(file, line);
      if (tag == DW_TAG_subprogram) break;
      Dwarf_Attribute attribute;
      Dwarf_Word callFile = 0, callLine = 0;
      file = nullptr;
      line = 0;
      if (files != nullptr &&
          dwarf_formudata(dwarf_attr(scope, DW_AT_call_file, &attribute), &callFile) == 0 &&
          dwarf_formudata(dwarf_attr(scope, DW_AT_call_line, &attribute), &callLine) == 0) {
        file = dwarf_filesrc(files, callFile, nullptr, nullptr);
        line = static_cast<int>(callLine);
      }
      // The scopes above an inlined instance are those of the function it was inlined into,
      // which are found from the instance itself (the ones above belong to its definition).
      Scopes caller;
      dies = nullptr;
      caller.count = dwarf_getscopes_die(scope, &dies);
      caller.dies.reset(dies);
      scopes = std::move(caller);
      i = 1;
    }
    return text;
  }

  // A dynamic symbol table holds only some functions: the nearest symbol before an address
  // names it only when the symbol's extent holds it.
  std::string FromSymbols(Dwarf_Addr address) const {
    GElf_Off into = 0;
    GElf_Sym symbol;
    const char* name =
        dwfl_module_addrinfo(m_module, address, &into, &symbol, nullptr, nullptr, nullptr);
    if (name == nullptr) return "";
    const int type = GELF_ST_TYPE(symbol.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_size == 0 ||
        into >= symbol.st_size)
      return "";
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(into));
    return Demangled(name) + offset;
  }

  std::unique_ptr<Dwfl, DwflEnd> m_dwfl;
  Dwfl_Module* m_module = nullptr;
  Dwarf_Addr m_bias = 0;
};

bool ReadAll(int in, std::string& text) {
  char buffer[8192];
  while (true) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<size_t>(n));
  }
}

void WriteAll(int out, const std::string& text) {
  const char* data = text.data();
  size_t size = text.size();
  while (size > 0) {
    const ssize_t n = write(out, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

bool NameCrashReportFrames(int in, int out) {
  std::string report;
  if (!ReadAll(in, report)) return false;
  const size_t stack = report.find("\nCall stack:\n");
  if (stack == std::string::npos) return false;
  // Debug files are looked for on this machine only: a crash never asks a debuginfod server.
  unsetenv("DEBUGINFOD_URLS");
  // The trailing line end of the report is written after the names.
  const size_t budget =
      report.size() + 1 < CRASH_REPORT_MAX_BYTES ? CRASH_REPORT_MAX_BYTES - report.size() - 1 : 0;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<ModuleFile>> files;
  std::string names = "Names:\n";
  size_t from = stack + 13;
  while (from < report.size()) {
    size_t end = report.find('\n', from);
    if (end == std::string::npos) end = report.size();
    Frame frame;
    if (ParseFrame(report.substr(from, end - from), frame)) {
      std::unique_ptr<ModuleFile>& file = files[{frame.module, frame.buildId}];
      if (!file) file = std::make_unique<ModuleFile>(frame.module, frame.buildId);
      const std::string described = file->Usable() ? file->Describe(frame.offset) : "";
      if (!described.empty()) {
        std::string line = frame.index + (frame.index.size() < 3 ? "  " : " ") + described + "\n";
        if (names.size() + line.size() > budget) break;
        names += line;
      }
    }
    from = end + 1;
  }
  if (names.size() <= budget) WriteAll(out, names);
  return true;
}

}  // namespace Host
