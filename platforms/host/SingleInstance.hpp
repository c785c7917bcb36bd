// The single-instance guard: one named lock per user that the first process of the program
// takes and holds until it ends; a second process finds it taken.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace Host {

class SingleInstance {
 public:
  enum State {
    Acquired,        // this process now holds the lock
    AlreadyRunning,  // another live process holds it
    Unavailable      // the lock that every instance takes (the given folder's, else the
                     // application folder's) could not be made, whatever the runtime one
                     // did (logged): a caller that ran now could run twice
  };

  // Takes the lock named `name` in `folder` when given; otherwise both in the user's runtime
  // folder and in the private application folder. The second one keeps instances apart that
  // see different runtime folders, or none (another user may have taken the fallback folder
  // of the temporary directory): it is taken by every instance, wherever it starts.
  explicit SingleInstance(const std::string& name, const boost::filesystem::path& folder = {});
  ~SingleInstance();  // releases the lock
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  State GetState() const { return m_state; }
  const boost::filesystem::path& GetLockFile() const { return m_lockFile; }

 private:
  State m_state = Unavailable;
  int m_fd = -1;
  int m_applicationFd = -1;  // the lock in the application folder
  boost::filesystem::path m_lockFile;
};

}  // namespace Host
