// The client's host name and first IPv4 address.
#include "agent/runtime/host.h"

#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kvl {
namespace {

uint32_t addressOf(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  unsigned char bytes[4] = {a, b, c, d};
  uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

TEST(HostTest, FormatIpv4SizeRules) {
  struct Case {
    const char* name;
    uint32_t address;
    size_t capacity;  // 0 with a null buffer
    bool nullBuffer;
    int result;
    size_t size;
    const char* text;
  };
  const Case kCases[] = {
      {"first byte in memory first", addressOf(10, 1, 2, 3), 16, false, kHostOk, 9, "10.1.2.3"},
      {"fifteen characters in sixteen bytes", addressOf(192, 168, 100, 200), 16, false, kHostOk, 16,
       "192.168.100.200"},
      {"fifteen characters in fifteen bytes", addressOf(192, 168, 100, 200), 15, false,
       kHostBufferTooSmall, 16, nullptr},
      {"only the size", addressOf(127, 0, 0, 1), 0, true, kHostBufferTooSmall, 10, nullptr},
      {"zeros", addressOf(0, 0, 0, 0), 8, false, kHostOk, 8, "0.0.0.0"},
  };
  for (const Case& c : kCases) {
    char buffer[32];
    // The fill shows whether a refused call touched the buffer.
    std::memset(buffer, 'Z', sizeof buffer);
    size_t size = c.capacity;
    EXPECT_EQ(FormatIpv4(c.nullBuffer ? nullptr : buffer, &size, c.address), c.result) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
    if (c.text) {
      EXPECT_STREQ(buffer, c.text) << c.name;
    } else if (!c.nullBuffer) {
      EXPECT_EQ(buffer[0], 'Z') << c.name << ": a short buffer is not written";
    }
  }
}

TEST(HostTest, HostNameAndAddressFromTheDevice) {
  ce::testing::TempDevice device([](ce::device::Profile& p) {
    p.hostName = "handheld7";
    p.hostAddress = "10.20.30.40";
  });
  char name[16];
  size_t size = sizeof name;
  EXPECT_EQ(GetClientHostName(name, &size), 1);
  EXPECT_STREQ(name, "handheld7");
  // Nine characters and the terminator.
  EXPECT_EQ(size, 10u);
  char address[16];
  size = sizeof address;
  EXPECT_EQ(GetLocalIpv4(address, &size), kHostOk);
  EXPECT_STREQ(address, "10.20.30.40");
  EXPECT_EQ(size, 12u);
  // A buffer one byte short of the address is left as it was.
  char shortBuffer[16];
  std::memset(shortBuffer, 'Z', sizeof shortBuffer);
  size = 11;
  EXPECT_EQ(GetLocalIpv4(shortBuffer, &size), kHostBufferTooSmall);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(shortBuffer[0], 'Z');
  // Either pointer being null makes the call fail.
  EXPECT_EQ(GetClientHostName(nullptr, &size), 0);
  EXPECT_EQ(GetClientHostName(name, nullptr), 0);
}

// The name needs 26 bytes and the first buffer has 16. The call then fails, reports 26 and leaves
// an empty string, unlike the address functions, which do not touch a short buffer.
TEST(HostTest, LongHostNameIsNeitherCutNorReplaced) {
  ce::testing::TempDevice device([](ce::device::Profile& p) {
    p.hostName = "a-rather-long-device-name";  // 25 characters
    p.hostAddress = "10.9.8.7";
  });
  char name[16];
  std::memset(name, 'Z', sizeof name);
  size_t size = sizeof name;
  EXPECT_EQ(GetClientHostName(name, &size), 0);
  EXPECT_EQ(size, 26u);
  EXPECT_STREQ(name, "");
  char big[64];
  // The size now holds the 26 from the failed call, so it must be set to the new capacity before
  // the next one.
  size = sizeof big;
  EXPECT_EQ(GetClientHostName(big, &size), 1);
  EXPECT_STREQ(big, "a-rather-long-device-name");
  // The address is looked up under the real name, not under "CLIENT".
  char address[16];
  size = sizeof address;
  EXPECT_EQ(GetLocalIpv4(address, &size), kHostOk);
  EXPECT_STREQ(address, "10.9.8.7");
}

}  // namespace
}  // namespace kvl
