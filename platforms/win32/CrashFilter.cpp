// The crash filter and the exception names it prints.
#include "platforms/win32/CrashFilter.hpp"

#include "backend/Log.hpp"
#include "platforms/host/CrashReport.hpp"

namespace {

// Before the entry point runs, the crash report already stands guard, with standard error
// as its file; the entry point then puts its own filter in place of it.
const bool report_installed_at_start = (Host::InstallCrashReport(nullptr), true);

}  // namespace

const char* EX_NAME(uint32_t code) {
  switch (code) {
    case 0xC0000005: return " (EXCEPTION_ACCESS_VIOLATION)";
    case 0xC000008C: return " (EXCEPTION_ARRAY_BOUNDS_EXCEEDED)";
    case 0x80000003: return " (EXCEPTION_BREAKPOINT)";
    case 0x80000002: return " (EXCEPTION_DATATYPE_MISALIGNMENT)";
    case 0xC000008D: return " (EXCEPTION_FLT_DENORMAL_OPERAND)";
    case 0xC000008E: return " (EXCEPTION_FLT_DIVIDE_BY_ZERO)";
    case 0xC000008F: return " (EXCEPTION_FLT_INEXACT_RESULT)";
    case 0xC0000090: return " (EXCEPTION_FLT_INVALID_OPERATION)";
    case 0xC0000091: return " (EXCEPTION_FLT_OVERFLOW)";
    case 0xC0000092: return " (EXCEPTION_FLT_STACK_CHECK)";
    case 0xC0000093: return " (EXCEPTION_FLT_UNDERFLOW)";
    case 0xC000001D: return " (EXCEPTION_ILLEGAL_INSTRUCTION)";
    case 0xC0000006: return " (EXCEPTION_IN_PAGE_ERROR)";
    case 0xC0000094: return " (EXCEPTION_INT_DIVIDE_BY_ZERO)";
    case 0xC0000095: return " (EXCEPTION_INT_OVERFLOW)";
    case 0xC0000026: return " (EXCEPTION_INVALID_DISPOSITION)";
    case 0xC0000025: return " (EXCEPTION_NONCONTINUABLE_EXCEPTION)";
    case 0xC0000096: return " (EXCEPTION_PRIV_INSTRUCTION)";
    case 0x80000004: return " (EXCEPTION_SINGLE_STEP)";
    case 0xC00000FD: return " (EXCEPTION_STACK_OVERFLOW)";
    default: return "";
  }
}

int32_t OnUnhandledException(const Host::FaultPointers* ExceptionInfo) {
  const Host::FaultRecord& record = *ExceptionInfo->ExceptionRecord;
  const uint32_t code = record.ExceptionCode;
  if (code == Host::FAULT_BREAKPOINT || code == Host::FAULT_SINGLE_STEP)
    return EXCEPTION_CONTINUE_SEARCH;
  LOG_ERROR("OS exception\n"
            << "Code \t:" << code << EX_NAME(code) << "\n"
            << "Flags \t:" << record.ExceptionFlags << "\n"
            << "Address\t:" << record.ExceptionAddress << "\n");
  throw system_exception() << SysMessage("Thrown from Handler");
}

void ExchndlStaticInit(const char* path) { Host::InstallCrashReport(path); }
