// The per-user folders the program keeps its files in: the roaming application-data folder
// (settings, logs, screenshots), the private data folder (keys) and the runtime folder (locks).
#pragma once

#include <boost/filesystem/path.hpp>

namespace Host {

// $XDG_CONFIG_HOME, else ~/.config: where the application folder lives. Throws
// boost::filesystem::filesystem_error when the user has no home folder to fall back on.
boost::filesystem::path RoamingAppDataFolder();

// $XDG_DATA_HOME, else ~/.local/share: per-user data that must not travel with the settings.
boost::filesystem::path UserDataFolder();

// $XDG_RUNTIME_DIR, else a folder of this user's own below $TMPDIR (or /tmp), created 0700.
// A fallback folder that is a symbolic link, belongs to someone else or cannot be made private
// is refused with a filesystem_error: another user could otherwise see or steal the locks.
boost::filesystem::path UserRuntimeFolder();

// RoamingAppDataFolder() / "Vantrell", created with its parents and made 0700 when it is
// not; refused like the runtime folder when it is a link or another user's.
boost::filesystem::path PrivateApplicationFolder();

// Creates `folder` and each missing folder on the way to it as the user's alone (0700, whatever
// the umask); folders that exist are left as they are.
void CreatePrivateFolders(const boost::filesystem::path& folder);

}  // namespace Host
