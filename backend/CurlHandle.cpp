// One easy handle per request; a handle that libcurl could not create makes the transfer on it
// fail, which the verb reports as a NetworkError.
#include "backend/CurlHandle.hpp"

#include <curl/curl.h>

CurlHandle::CurlHandle() : m_pCurl(curl_easy_init()) {}

CurlHandle::~CurlHandle() {
  if (m_pCurl) curl_easy_cleanup(m_pCurl);
}
