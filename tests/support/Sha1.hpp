// SHA-1 of content that arrives in pieces, as forty lowercase digits: what the fake server
// records of every uploaded file and the tests compare with what they sent.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace Testing {

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void Add(const char* data, size_t size);
  // The digest of everything added; the object is done with afterwards.
  std::string Hex();

 private:
  struct Context;
  std::unique_ptr<Context> m_context;
};

}  // namespace Testing
