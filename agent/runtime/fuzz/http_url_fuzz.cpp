// Fuzz target for the URLs the HTTP service splits and canonicalises (they
// come from the portal's documents and the registry): SplitHttpUrl with the
// request's buffer sizes and with small ones, and the platform's in-place
// canonicalisation. Aborts when a result breaks its contract.
#include "agent/runtime/http.h"

#include <ce/inet.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

void split(const std::string& url, uint32_t hostCapacity, uint32_t pathCapacity) {
  std::string host(hostCapacity, '\x7f');
  std::string path(pathCapacity, '\x7f');
  uint32_t hostSize = hostCapacity;
  uint32_t pathSize = pathCapacity;
  uint16_t port = 0;
  int scheme = 0;
  int result = kvl::SplitHttpUrl(url.c_str(), host.data(), &hostSize, path.data(), &pathSize, &port,
                                 &scheme);
  check(result == 0 || result == 1 || result == 4);
  if (result == 4) {
    check(hostSize > hostCapacity || pathSize > pathCapacity);
    return;
  }
  if (result != 0) return;
  size_t hostLength = std::strlen(host.c_str());
  size_t pathLength = std::strlen(path.c_str());
  check(hostLength < hostCapacity && pathLength < pathCapacity);
  check(host.find('/') == std::string::npos || host.find('/') > hostLength);
  check(pathLength == 0 || path[0] == '/');
  check(port != 0);
  check(scheme >= 1 && scheme <= 3);
  // The scheme is only ever read at the start.
  if (scheme == 1) check(startsWithNoCase(url, "http://"));
  if (scheme == 2) check(startsWithNoCase(url, "https://"));
}

void canonicalize(const std::string& url, uint32_t capacity) {
  std::string buffer = url;
  buffer.resize(std::max<size_t>(buffer.size() + 1, capacity), '\0');
  ce::DWORD length = capacity;
  ce::DWORD flags = url.empty() || (url[0] & 1) ? ce::ICU_NO_ENCODE : 0;
  if (ce::InternetCanonicalizeUrlA(buffer.c_str(), buffer.data(), &length, flags)) {
    check(length < capacity);
    check(std::strlen(buffer.c_str()) == length);
  } else if (ce::GetLastError() == ce::ERROR_INSUFFICIENT_BUFFER) {
    check(length > capacity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  url = url.substr(0, url.find('\0'));
  split(url, 100, 100);
  split(url, 1024, 1024);
  split(url, 4, 2);
  canonicalize(url, 64);
  canonicalize(url, 4096);
  return 0;
}
