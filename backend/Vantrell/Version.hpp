// The version strings of the build being run (defined in projects/win32-Beta/version_info).
#pragma once

namespace Version {
extern const char* const BuildTimestamp;
extern const char* const GitHash;
extern const char* const ClientVersion;
extern const char* const ClientVersionString;
}  // namespace Version
