// The device's host name and address look-ups, with and without the
// profile's overrides. Only names the host knows without asking a name
// server are looked up (literals, "localhost", the host's own name when its
// hosts file lists it).
#include <ce/net.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <netdb.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ce {
namespace {

// These tests compare gethostname and gethostbyname with the overrides of a device profile, or
// with what the host itself answers. Each one sets up a TempDevice first, since both functions
// read the profile, and then makes its calls. Small helpers supply the host's side: its real name,
// whether its hosts file lists a name, and the addresses of a record as text. A returned record
// belongs to the calling thread and is overwritten by that thread's next look-up, so results are
// checked before another one is made.
std::string realHostName() {
  // Zero-filled and passed one byte short, so the name is terminated even if it is cut.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Whether the host's hosts file names `host`, so that looking it up stays on
// this machine.
bool hostsFileLists(const std::string& host) {
  // If the file cannot be opened, the loop does not run and the answer is false, which makes the
  // caller skip its test.
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find returns npos and substr keeps the whole line.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    words >> word;  // the address
    while (words >> word)
      if (word == host) return true;
  }
  return false;
}

// The texts are copies, so they stay usable after the record is replaced.
std::vector<std::string> addressesOf(const hostent* entry) {
  std::vector<std::string> out;
  // The list has no count; a null pointer ends it.
  for (char** a = entry->h_addr_list; *a; ++a) {
    char text[INET_ADDRSTRLEN];
    out.push_back(inet_ntop(AF_INET, *a, text, sizeof text));
  }
  return out;
}

TEST(HostNameTest, NameFromTheHostOrTheProfile) {
  struct Case {
    const char* name;
    const char* override;
  };
  // An empty override counts as none, so the first case falls back to the host's name.
  const Case kCases[] = {{"host's own", ""}, {"profile's", "DEVICE-07"}};
  for (const Case& c : kCases) {
    testing::TempDevice device([&](device::Profile& p) { p.hostName = c.override; });
    std::string expected = *c.override ? c.override : realHostName();
    char name[256];
    ASSERT_EQ(gethostname(name, sizeof name), 0) << c.name;
    EXPECT_EQ(std::string(name), expected) << c.name;
  }
}

TEST(HostNameTest, BufferTooSmallIsAFault) {
  testing::TempDevice device([](device::Profile& p) { p.hostName = "CLIENT42"; });
  char name[16];
  // The filler makes a missing terminator or a stray write show up in the final comparison.
  std::memset(name, '#', sizeof name);
  struct Case {
    const char* name;
    char* buffer;
    int size;
    int result;
  };
  // "CLIENT42" has 8 characters and needs 9 bytes with its terminator, so size 9 succeeds and 8
  // fails. The exact fit has to come first: it fills the buffer that the later, failing calls must
  // leave unchanged.
  const Case kCases[] = {
      {"exact fit", name, 9, 0},           {"one short", name, 8, SOCKET_ERROR},
      {"zero", name, 0, SOCKET_ERROR},     {"negative", name, -1, SOCKET_ERROR},
      {"null", nullptr, 16, SOCKET_ERROR},
  };
  for (const Case& c : kCases) {
    // Cleared before each call, so an error left by the previous case cannot pass for this one's;
    // the successful case expects it to stay 0.
    WSASetLastError(0);
    EXPECT_EQ(gethostname(c.buffer, c.size), c.result) << c.name;
    EXPECT_EQ(WSAGetLastError(), c.result == 0 ? 0 : WSAEFAULT) << c.name;
  }
  EXPECT_EQ(std::string(name), "CLIENT42");
}

TEST(HostNameTest, OwnNameGivesTheOverriddenAddress) {
  testing::TempDevice device([](device::Profile& p) {
    p.hostName = "PocketDevice";
    p.hostAddress = "192.0.2.17";
  });
  // The exact name, another letter case and the empty string all mean the device itself. Whichever
  // is asked for, h_name carries the profile's spelling.
  for (const char* name : {"PocketDevice", "pocketdevice", ""}) {
    hostent* entry = gethostbyname(name);
    ASSERT_NE(entry, nullptr) << '"' << name << '"';
    EXPECT_EQ(std::string(entry->h_name), "PocketDevice");
    EXPECT_EQ(entry->h_addrtype, 2);
    EXPECT_EQ(entry->h_length, 4);
    EXPECT_EQ(entry->h_aliases[0], nullptr);
    EXPECT_EQ(addressesOf(entry), std::vector<std::string>{"192.0.2.17"}) << '"' << name << '"';
  }
  // The first address in memory order, as the system formats it.
  hostent* entry = gethostbyname("PocketDevice");
  auto* bytes = reinterpret_cast<unsigned char*>(entry->h_addr_list[0]);
  EXPECT_EQ(bytes[0], 192);
  EXPECT_EQ(bytes[3], 17);
}

TEST(HostNameTest, OwnNameWithoutAddressOverrideResolvesOnTheHost) {
  std::string host = realHostName();
  // Without a hosts entry the look-up could go out to a name server, and the result would depend
  // on the network.
  if (!hostsFileLists(host)) GTEST_SKIP() << "the hosts file does not list " << host;
  // No hostAddress is set, so the look-up replaces "CLIENT" with the host's real name, resolves
  // that, and puts "CLIENT" back as the record's name.
  testing::TempDevice device([](device::Profile& p) { p.hostName = "CLIENT"; });
  hostent* entry = gethostbyname("CLIENT");
  ASSERT_NE(entry, nullptr) << WSAGetLastError();
  EXPECT_EQ(std::string(entry->h_name), "CLIENT");
  ASSERT_NE(entry->h_addr_list[0], nullptr);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  ASSERT_EQ(getaddrinfo(host.c_str(), nullptr, &hints, &list), 0);
  char expected[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, expected,
            sizeof expected);
  // The address was formatted into expected first, because the list owns the memory it was read
  // from.
  freeaddrinfo(list);
  EXPECT_EQ(addressesOf(entry)[0], expected);
}

TEST(HostNameTest, OtherNamesAndLiterals) {
  testing::TempDevice device([](device::Profile& p) { p.hostAddress = "192.0.2.17"; });
  struct Case {
    const char* name;
    const char* lookup;
    const char* firstAddress;  // null: refused
    int error;
  };
  // The malformed names are refused by the name check before the resolver is asked: a blank is not
  // an allowed character, the second dot of "a..b" closes an empty label, and a label may have at
  // most 63 characters. Null is a fault rather than an unknown host.
  const Case kCases[] = {
      {"literal", "10.1.2.3", "10.1.2.3", 0},
      {"localhost", "localhost", "127.0.0.1", 0},
      {"space in name", "no such host", nullptr, WSAHOST_NOT_FOUND},
      {"empty label", "a..b", nullptr, WSAHOST_NOT_FOUND},
      {"label too long",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example", nullptr,
       WSAHOST_NOT_FOUND},
      {"null", nullptr, nullptr, WSAEFAULT},
  };
  for (const Case& c : kCases) {
    WSASetLastError(0);
    hostent* entry = gethostbyname(c.lookup);
    if (!c.firstAddress) {
      EXPECT_EQ(entry, nullptr) << c.name;
      EXPECT_EQ(WSAGetLastError(), c.error) << c.name;
      continue;
    }
    ASSERT_NE(entry, nullptr) << c.name << ": error " << WSAGetLastError();
    EXPECT_EQ(addressesOf(entry)[0], c.firstAddress) << c.name;
  }
}

TEST(HostNameTest, RecordBelongsToItsThread) {
  testing::TempDevice device;
  hostent* mine = gethostbyname("127.0.0.1");
  ASSERT_NE(mine, nullptr);
  // A second look-up on this thread would overwrite the record behind mine; one on another thread
  // must not. An ASSERT that fails in here leaves only the lambda, not the test.
  std::thread other([] {
    hostent* theirs = gethostbyname("10.9.8.7");
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(addressesOf(theirs)[0], "10.9.8.7");
  });
  // Joined before mine is read again, so the other look-up has certainly happened by then.
  other.join();
  EXPECT_EQ(addressesOf(mine)[0], "127.0.0.1");
}

}  // namespace
}  // namespace ce
