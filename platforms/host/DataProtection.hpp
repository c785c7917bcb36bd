// Per-user data protection: text sealed under a key that only this user on this machine holds,
// so that a copied settings file does not give its secrets away.
#pragma once

#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace Host {

class DataProtection {
 public:
  // Protects under the user's key file (created 0600 on first use) in UserDataFolder(),
  // bound to this user and this machine.
  DataProtection();
  // The same with an explicit key file and binding; `binding` names the user and machine.
  DataProtection(boost::filesystem::path keyFile, std::string binding);

  // Seals `plain`; the result starts with the marker, so it is never mistaken for plain text.
  // Throws std::runtime_error when the key cannot be read or made.
  std::string Protect(const std::string& plain) const;

  // Whether `text` is in the protected form (it may still belong to another user or machine).
  static bool IsProtected(const std::string& text);

  // The plain text of a protected value; nothing when it is not in the protected form, was
  // sealed for another user or machine, or was altered.
  std::optional<std::string> Unprotect(const std::string& text) const;

  const boost::filesystem::path& GetKeyFile() const { return m_keyFile; }

  // The binding of the current user and machine: the user id and the machine id.
  static std::string CurrentBinding();

 private:
  // The sealing key for this binding; `create` makes the key file when it is missing.
  bool LoadKey(unsigned char* key, bool create) const;

  boost::filesystem::path m_keyFile;
  std::string m_binding;
};

}  // namespace Host
