// Owner of one libcurl easy handle: created with the object, cleaned up with it, never copied.
#pragma once

#include "backend/NetworkAccess.hpp"

class CurlHandle {
 public:
  CurlHandle();
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  operator CURL*() const { return m_pCurl; }

 private:
  CURL* m_pCurl;
};
