// SHA-1 through OpenSSL's digest interface.
#include "tests/support/Sha1.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace Testing {

// The context owns OpenSSL's digest state through a unique_ptr whose deleter is EVP_MD_CTX_free,
// so the state is freed with the Sha1 object.
struct Sha1::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha1::Sha1() : m_context(std::make_unique<Context>()) {
  // A failed allocation (null context) and a failed start both end in the same exception.
  if (!m_context->digest || EVP_DigestInit_ex(m_context->digest.get(), EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 digest cannot start");
}

Sha1::~Sha1() = default;

void Sha1::Add(const char* data, size_t size) {
  if (EVP_DigestUpdate(m_context->digest.get(), data, size) != 1)
    throw std::runtime_error("SHA-1 digest failed");
}

std::string Sha1::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalising ends the digest, so Hex can be asked only once; SHA-1 yields 20 bytes, hence 40
  // digits.
  if (EVP_DigestFinal_ex(m_context->digest.get(), digest, &length) != 1)
    throw std::runtime_error("SHA-1 digest failed");
  static const char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: the byte 0xA5 becomes "a5".
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace Testing
