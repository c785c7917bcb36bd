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
    Unavailable      // the lock could not be made (logged); nothing is guarded
  };

  // Takes the lock named `name` in the user's runtime folder (or in `folder` when given).
  explicit SingleInstance(const std::string& name, const boost::filesystem::path& folder = {});
  ~SingleInstance();  // releases the lock
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  State GetState() const { return m_state; }
  const boost::filesystem::path& GetLockFile() const { return m_lockFile; }

 private:
  State m_state = Unavailable;
  int m_fd = -1;
  boost::filesystem::path m_lockFile;
};

}  // namespace Host
