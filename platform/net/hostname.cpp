// The device's host name and the sockets library's host look-up, from the
// host's resolver with the profile's overrides.
#include <ce/host/device.h>
#include <ce/net.h>

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ce {
namespace {

// The record gethostbyname hands out: one per thread, as the device's
// sockets library keeps it, replaced by the thread's next look-up.
struct HostRecord {
  std::string name;
  std::vector<in_addr> addresses;
  std::vector<char*> addressPointers;
  char* aliases[1] = {nullptr};
  hostent entry{};
};

thread_local HostRecord tRecord;

std::string deviceHostName() {
  const std::string& override = device::profile().hostName;
  if (!override.empty()) return override;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A host name as the resolver takes one: labels of letters, digits, '-' and
// '_' joined by dots, at most 63 characters each and 253 in all. Anything
// else is refused here rather than handed to the resolver.
bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return true;
}

int lookupError(int gaiError) {
  switch (gaiError) {
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return WSANO_DATA;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    default:
      return WSANO_RECOVERY;
  }
}

// The host's IPv4 addresses of a name, without repeats, in the resolver's
// order. 0 or the socket error.
int resolve(const std::string& name, std::string& canonical, std::vector<in_addr>& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return lookupError(rc);
  canonical = list && list->ai_canonname ? list->ai_canonname : name;
  for (addrinfo* a = list; a; a = a->ai_next) {
    in_addr address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    bool seen = false;
    for (const in_addr& known : out) seen = seen || known.s_addr == address.s_addr;
    if (!seen) out.push_back(address);
  }
  ::freeaddrinfo(list);
  return out.empty() ? WSANO_DATA : 0;
}

}  // namespace

int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

int gethostname(char* name, int namelen) {
  std::string host = deviceHostName();
  if (!name || namelen <= 0 || host.size() + 1 > static_cast<size_t>(namelen)) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::memcpy(name, host.c_str(), host.size() + 1);
  return 0;
}

namespace {

hostent* lookUpHost(const char* name) {
  if (!name) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  std::string wanted = name;
  std::string own = deviceHostName();
  std::string canonical = wanted;
  std::vector<in_addr> addresses;
  in_addr literal{};
  int error = 0;
  bool ownName = wanted.empty() || equalsAsciiNoCase(wanted, own);
  const std::string& overrideAddress = device::profile().hostAddress;
  if (ownName && !overrideAddress.empty() &&
      ::inet_pton(AF_INET, overrideAddress.c_str(), &literal) == 1) {
    canonical = own;
    addresses.push_back(literal);
  } else if (!ownName && ::inet_pton(AF_INET, wanted.c_str(), &literal) == 1) {
    addresses.push_back(literal);
  } else {
    // The device's own name, overridden or not, stands for the host's real
    // one, which the resolver knows.
    std::string lookup = wanted;
    if (ownName) {
      char hostName[256] = {};
      lookup = ::gethostname(hostName, sizeof hostName - 1) == 0 ? hostName : "localhost";
    }
    error = isHostName(lookup) ? resolve(lookup, canonical, addresses) : WSAHOST_NOT_FOUND;
    if (ownName) canonical = own;
  }
  if (error != 0) {
    WSASetLastError(error);
    return nullptr;
  }

  HostRecord& record = tRecord;
  record.name = canonical;
  record.addresses = std::move(addresses);
  record.addressPointers.clear();
  for (in_addr& address : record.addresses)
    record.addressPointers.push_back(reinterpret_cast<char*>(&address));
  record.addressPointers.push_back(nullptr);
  record.entry.h_name = record.name.data();
  record.entry.h_aliases = record.aliases;
  record.entry.h_addrtype = 2;
  record.entry.h_length = 4;
  record.entry.h_addr_list = record.addressPointers.data();
  return &record.entry;
}

}  // namespace

hostent* gethostbyname(const char* name) {
  try {
    return lookUpHost(name);
  } catch (const std::bad_alloc&) {
    WSASetLastError(WSANO_RECOVERY);
    return nullptr;
  }
}

}  // namespace ce
