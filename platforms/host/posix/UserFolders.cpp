// The user's folders on POSIX: the XDG base-directory variables with their documented
// fallbacks, the home folder taken from $HOME or the password database.
#include "platforms/host/UserFolders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

namespace fs = boost::filesystem;

namespace Host {
namespace {

// The XDG rules: an unset, empty or relative value counts as not set.
bool AbsoluteVariable(const char* name, fs::path& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] != '/') return false;
  value = text;
  return true;
}

fs::path HomeFolder() {
  fs::path home;
  if (AbsoluteVariable("HOME", home)) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  throw fs::filesystem_error("Cannot determine the user's home folder",
                             boost::system::error_code(ENOENT, boost::system::generic_category()));
}

[[noreturn]] void Refuse(const fs::path& folder, const char* why, int error) {
  throw fs::filesystem_error(std::string("Refusing the folder: ") + why, folder,
                             boost::system::error_code(error, boost::system::generic_category()));
}

// Makes sure `folder` is a real folder of ours that nobody else can enter.
void EnsurePrivateFolder(const fs::path& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) Refuse(folder, "cannot create it", errno);
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) Refuse(folder, "cannot inspect it", errno);
  if (!S_ISDIR(info.st_mode)) Refuse(folder, "it is not a folder", ENOTDIR);
  if (info.st_uid != geteuid()) Refuse(folder, "it belongs to another user", EPERM);
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0)
    Refuse(folder, "cannot make it private", errno);
}

}  // namespace

void CreatePrivateFolders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty() && !fs::exists(p); p = p.parent_path()) missing.push_back(p);
  for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
    // The mode given to mkdir passes through the umask, which may also take the owner's bits.
    if (mkdir(p->c_str(), 0700) == 0) {
      chmod(p->c_str(), 0700);
    } else if (errno != EEXIST) {
      throw fs::filesystem_error("cannot create the folder", *p,
                                 boost::system::error_code(errno, boost::system::generic_category()));
    }
  }
}

fs::path PrivateApplicationFolder() {
  const fs::path folder = RoamingAppDataFolder() / "Vantrell";
  CreatePrivateFolders(folder.parent_path());
  EnsurePrivateFolder(folder);
  return folder;
}

fs::path RoamingAppDataFolder() {
  fs::path folder;
  if (AbsoluteVariable("XDG_CONFIG_HOME", folder)) return folder;
  return HomeFolder() / ".config";
}

fs::path UserDataFolder() {
  fs::path folder;
  if (AbsoluteVariable("XDG_DATA_HOME", folder)) return folder;
  return HomeFolder() / ".local" / "share";
}

fs::path UserRuntimeFolder() {
  fs::path folder;
  if (AbsoluteVariable("XDG_RUNTIME_DIR", folder)) return folder;
  fs::path base = "/tmp";
  AbsoluteVariable("TMPDIR", base);
  folder = base / ("vantrell-" + std::to_string(geteuid()));
  EnsurePrivateFolder(folder);
  return folder;
}

}  // namespace Host
