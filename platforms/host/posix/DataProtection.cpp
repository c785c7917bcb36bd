// Data protection on POSIX: libsodium's secretbox under a key derived from a random per-user
// secret (a 0600 file outside the application folder) and the user and machine ids, so a value
// only opens for the same user on the same machine. Form: marker, then base64(nonce | box).
#include "platforms/host/DataProtection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <sodium.h>

#include "backend/Log.hpp"
#include "platforms/host/UserFolders.hpp"

namespace fs = boost::filesystem;

namespace Host {
namespace {

// Protect loads the key, making the secret file first when it is missing or unreadable, then seals
// under a fresh random nonce. Unprotect never creates a key and answers std::nullopt on every
// failure: a missing marker, bad base64, a short value, no key file or a box that will not open.
// The key is a keyed hash of the binding string under the 32-byte secret, so changing either one
// stops earlier values from opening. Secrets and keys are wiped from the stack after each use.
const char MARKER[] = "protected:1:";
const size_t MARKER_LENGTH = sizeof(MARKER) - 1;
const size_t SECRET_BYTES = 32;
const int BASE64 = sodium_base64_VARIANT_ORIGINAL;

void InitialiseSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

// Takes the first whitespace-delimited word of the first machine-id file that yields one, else the
// host name; host is zero-filled, so a failing gethostname gives an empty id.
std::string MachineId() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(file);
    std::string id;
    if (in >> id && !id.empty()) return id;
  }
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// Fails on an error, on end of file before `size` bytes, or on any byte after them. EINTR is
// retried.
bool ReadAll(int fd, unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  unsigned char extra;
  return read(fd, &extra, 1) == 0;  // a key file holds the secret and nothing else
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadSecret(const fs::path& file, unsigned char* secret) {
  // With O_NOFOLLOW a symbolic link at the key path fails to open and counts as unreadable.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = ReadAll(fd, secret, SECRET_BYTES);
  close(fd);
  return ok;
}

// Writes a new secret beside the key file and links it into place, so that two processes
// that start at once agree on one secret and nobody ever reads half a file.
void CreateSecret(const fs::path& file) {
  const fs::path folder = file.parent_path();
  CreatePrivateFolders(folder);
  chmod(folder.c_str(), 0700);
  std::string temp = (folder / (file.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the XXXXXX suffix in place and creates the file readable only by its owner.
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create the key file " + file.string() + ": " +
                                       std::strerror(errno));
  unsigned char secret[SECRET_BYTES];
  randombytes_buf(secret, sizeof secret);
  const bool written = WriteAll(fd, secret, sizeof secret) && fsync(fd) == 0;
  sodium_memzero(secret, sizeof secret);
  close(fd);
  // EEXIST means another process linked its secret first; that one is kept, this one is dropped,
  // and the caller's next ReadSecret reads the winner's.
  if (written && link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    unlink(temp.c_str());
    throw std::runtime_error("cannot create the key file " + file.string() + ": " +
                             std::strerror(errno));
  }
  unlink(temp.c_str());
  if (!written) throw std::runtime_error("cannot write the key file " + file.string());
}

}  // namespace

DataProtection::DataProtection()
    : DataProtection(UserDataFolder() / "Vantrell" / "protection.key", CurrentBinding()) {}

DataProtection::DataProtection(fs::path keyFile, std::string binding)
    : m_keyFile(std::move(keyFile)), m_binding(std::move(binding)) {
  InitialiseSodium();
}

std::string DataProtection::CurrentBinding() {
  return "uid:" + std::to_string(getuid()) + " machine:" + MachineId();
}

bool DataProtection::LoadKey(unsigned char* key, bool create) const {
  unsigned char secret[SECRET_BYTES];
  bool ok = ReadSecret(m_keyFile, secret);
  if (!ok && create) {
    boost::system::error_code ignored;
    // Only a file that exists but cannot be read is moved aside, over any earlier ".damaged" copy;
    // a missing one is simply created.
    if (fs::exists(m_keyFile, ignored)) {
      // Nothing sealed under a damaged key can be opened again; keep it aside, start anew.
      LOG_ERROR("Damaged key file " << m_keyFile << " replaced; values protected under it are lost");
      fs::rename(m_keyFile, m_keyFile.string() + ".damaged", ignored);
    }
    CreateSecret(m_keyFile);
    ok = ReadSecret(m_keyFile, secret);
  }
  if (ok) {
    // The binding is the hashed message and the secret is the hash key, giving
    // crypto_secretbox_KEYBYTES of key.
    crypto_generichash(key, crypto_secretbox_KEYBYTES,
                       reinterpret_cast<const unsigned char*>(m_binding.data()), m_binding.size(),
                       secret, sizeof secret);
  }
  sodium_memzero(secret, sizeof secret);
  return ok;
}

std::string DataProtection::Protect(const std::string& plain) const {
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!LoadKey(key, true)) throw std::runtime_error("cannot read the key file " + m_keyFile.string());
  // Nonce first, then MAC and ciphertext: a 10-byte plain gives 24 + 16 + 10 = 50 bytes.
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                    plain.size());
  randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        sealed.data(), key);
  sodium_memzero(key, sizeof key);
  // The encoded length counts a terminating NUL (50 bytes gives 68 characters plus 1), which the
  // resize drops.
  std::string text(sodium_base64_encoded_len(sealed.size(), BASE64), '\0');
  sodium_bin2base64(&text[0], text.size(), sealed.data(), sealed.size(), BASE64);
  text.resize(std::strlen(text.c_str()));
  return MARKER + text;
}

bool DataProtection::IsProtected(const std::string& text) {
  return text.compare(0, MARKER_LENGTH, MARKER) == 0;
}

std::optional<std::string> DataProtection::Unprotect(const std::string& text) const {
  if (!IsProtected(text)) return std::nullopt;
  const std::string encoded = text.substr(MARKER_LENGTH);
  if (encoded.empty()) return std::nullopt;
  // Base64 never decodes to more bytes than it has characters, so this buffer is large enough.
  std::vector<unsigned char> sealed(encoded.size());
  size_t length = 0;
  // Anything shorter than nonce plus MAC is rejected; exactly 40 bytes opens to an empty string.
  if (sodium_base642bin(sealed.data(), sealed.size(), encoded.data(), encoded.size(), nullptr,
                        &length, nullptr, BASE64) != 0 ||
      length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::nullopt;
  unsigned char key[crypto_secretbox_KEYBYTES];
  // No creation here: without a key file nothing can be opened, and a new secret would not help.
  if (!LoadKey(key, false)) return std::nullopt;
  const size_t boxLength = length - crypto_secretbox_NONCEBYTES;
  std::string plain(boxLength - crypto_secretbox_MACBYTES, '\0');
  const int opened = crypto_secretbox_open_easy(
      reinterpret_cast<unsigned char*>(&plain[0]), sealed.data() + crypto_secretbox_NONCEBYTES,
      boxLength, sealed.data(), key);
  sodium_memzero(key, sizeof key);
  // A wrong key (another user or machine) or an altered value fails authentication.
  if (opened != 0) return std::nullopt;
  return plain;
}

}  // namespace Host
