// The program's crash filter: a processor fault on any thread is logged as an Error record and
// turned into a system_exception on the faulting thread, whose protected block ends it. The
// crash report (written once per process) runs in front of it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include "platforms/host/FaultHandler.hpp"

struct tag_sys_message;
using SysMessage = boost::error_info<tag_sys_message, std::string>;

// Thrown for a processor fault; caught as a standard exception with the standard text.
struct system_exception : virtual std::exception, virtual boost::exception {
  virtual ~system_exception() = default;
};

const int32_t EXCEPTION_CONTINUE_SEARCH = Host::FAULT_CONTINUE_SEARCH;

// " (EXCEPTION_...)" for the exception codes of processor faults, "" for any other code.
const char* EX_NAME(uint32_t code);

// The filter the entry point installs with Host::SetUnhandledFaultFilter right after the
// single-instance test: breakpoints and single steps go on to the system; every other fault is
// logged and thrown as a system_exception, so this does not return for them.
int32_t OnUnhandledException(const Host::FaultPointers* ExceptionInfo);

// Hands the crash report its file and puts the report in front of the current filter. The
// platform object calls it with "vantrell.rpt" in the log folder.
void ExchndlStaticInit(const char* path);
