// The device's network identity through the sockets library's calls: its
// host name and the addresses a name resolves to. Taken from the host, with
// the profile's hostName and hostAddress overriding them.
#pragma once

#include <ce/base.h>

namespace ce {

// Socket errors, reported through WSAGetLastError (the thread's last error).
constexpr int SOCKET_ERROR = -1;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// The sockets library's host record. Its storage belongs to the calling
// thread and is replaced by the thread's next gethostbyname.
struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;  // 2: IPv4
  short h_length;
  char** h_addr_list;  // IPv4 addresses, 4 bytes each in network order
};

int WSAGetLastError();
void WSASetLastError(int iError);

// The device's host name into name (namelen bytes with the terminator).
// 0, or SOCKET_ERROR with WSAEFAULT when it does not fit or name is null.
int gethostname(char* name, int namelen);

// The IPv4 addresses of a host name or dotted address. The device's own name
// (or "") gives the profile's hostAddress when one is set, else the host's
// addresses. Null when it does not resolve: WSAHOST_NOT_FOUND (also for a
// text that is no host name), WSANO_DATA (no IPv4 address), WSATRY_AGAIN,
// WSANO_RECOVERY, or WSAEFAULT for a null name.
hostent* gethostbyname(const char* name);

}  // namespace ce
