// Host name and first IPv4 address of the device.
#include "agent/runtime/host.h"

#include "common/strings/format.h"

#include <ce/net.h>

#include <cstring>

namespace kvl {
namespace {

// The sockets library's limit on host names, with the NUL.
constexpr int kHostNameBytes = 256;

// The host name in full, or "CLIENT" when the platform has none. The name is
// never read into a buffer shorter than the longest name, so a long name is
// never mistaken for a missing one.
void hostName(char (&name)[kHostNameBytes]) {
  if (ce::gethostname(name, kHostNameBytes) == 0) {
    name[kHostNameBytes - 1] = '\0';
  } else {
    std::strcpy(name, "CLIENT");
  }
}

}  // namespace

int GetClientHostName(char* buffer, size_t* size) {
  if (!buffer || !size) return 0;
  char name[kHostNameBytes];
  hostName(name);
  size_t needed = std::strlen(name) + 1;
  if (needed > *size) {
    if (*size > 0) buffer[0] = '\0';
    *size = needed;
    return 0;
  }
  std::memcpy(buffer, name, needed);
  *size = needed;
  return 1;
}

int FormatIpv4(char* buffer, size_t* size, uint32_t address) {
  unsigned char bytes[4];
  std::memcpy(bytes, &address, sizeof bytes);
  char text[16];
  int length =
      FormatStringN(text, sizeof text, "%i.%i.%i.%i", bytes[0], bytes[1], bytes[2], bytes[3]);
  size_t needed = static_cast<size_t>(length) + 1;
  bool fits = buffer && *size >= needed;
  if (fits) std::memcpy(buffer, text, needed);
  *size = needed;
  return fits ? kHostOk : kHostBufferTooSmall;
}

int GetLocalIpv4(char* buffer, size_t* size) {
  char name[kHostNameBytes];
  hostName(name);
  ce::hostent* host = ce::gethostbyname(name);
  if (!host || !host->h_addr_list || !host->h_addr_list[0]) return kHostNotResolved;
  uint32_t address;
  std::memcpy(&address, host->h_addr_list[0], sizeof address);
  return FormatIpv4(buffer, size, address);
}

}  // namespace kvl
