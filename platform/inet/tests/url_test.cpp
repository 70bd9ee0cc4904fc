// Whole URLs: the canonical form, a GET in one call and the connection check.
#include <ce/inet.h>
#include <ce/testing/device.h>

#include "portal_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ce {
namespace {

TEST(InetUrlTest, CanonicalForms) {
  struct Case {
    const char* name;
    const char* url;
    DWORD flags;
    const char* expected;
  };
  // The host keeps its capitals while the scheme is lowered. Dot segments collapse only in the
  // path: /a/./b/../c/ becomes /a/c/, surplus ".." stops at the root, and a "/../" after the "?"
  // stays. Flags of 0 turn on encoding, so a space becomes %20.
  constexpr Case kCases[] = {
      {"scheme lowered, empty path", "HTTP://Portal.Example", ICU_NO_ENCODE,
       "http://Portal.Example/"},
      {"dot segments", "http://h/a/./b/../c/", ICU_NO_ENCODE, "http://h/a/c/"},
      {"above the root", "http://h/../../x", ICU_NO_ENCODE, "http://h/x"},
      {"query kept as it is", "http://h/p?u=http://x/../y", ICU_NO_ENCODE,
       "http://h/p?u=http://x/../y"},
      {"space kept without encoding", "http://h/a b", ICU_NO_ENCODE, "http://h/a b"},
      {"space encoded", "http://h/a b<c>", 0, "http://h/a%20b%3Cc%3E"},
      {"escapes decoded", "http://h/a%20b", ICU_DECODE | ICU_NO_ENCODE, "http://h/a b"},
      {"port kept", "https://h:8443/x/..", ICU_NO_ENCODE, "https://h:8443/"},
  };
  for (const Case& c : kCases) {
    char buffer[128];
    // Passes the capacity in and brings the result's length out, so it must be set again for each
    // case.
    DWORD length = sizeof buffer;
    ASSERT_TRUE(InternetCanonicalizeUrlA(c.url, buffer, &length, c.flags)) << c.name;
    EXPECT_STREQ(buffer, c.expected) << c.name;
    // On success the length leaves out the terminating null.
    EXPECT_EQ(length, std::strlen(c.expected)) << c.name;
  }
}

TEST(InetUrlTest, CanonicalizesInPlaceAndReportsTheSizeNeeded) {
  char buffer[64] = "HTTP://h/a/../b";
  DWORD length = sizeof buffer;
  // Source and destination are the same buffer, so the input must survive until it has been
  // consumed.
  ASSERT_TRUE(InternetCanonicalizeUrlA(buffer, buffer, &length, ICU_NO_ENCODE));
  EXPECT_STREQ(buffer, "http://h/b");

  char small[8];
  length = sizeof small;
  EXPECT_FALSE(InternetCanonicalizeUrlA("http://host/long", small, &length, ICU_NO_ENCODE));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // On failure the length is the size needed, terminator included: 16 characters plus 1.
  EXPECT_EQ(length, 17u);

  // The failed call left 17 here, so the real capacity is restored.
  length = sizeof buffer;
  EXPECT_FALSE(InternetCanonicalizeUrlA("no scheme here", buffer, &length, ICU_NO_ENCODE));
}

TEST(InetUrlTest, OpenUrlAndCheckConnection) {
  testing::TempDevice device;
  portal::Portal portal;
  ASSERT_TRUE(portal.started());
  portal.addFixture("doc.txt", "whole url");
  HINTERNET session = InternetOpenA("", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET request = InternetOpenUrlA(session, portal.url("/doc.txt").c_str(), nullptr, 0, 0, 0);
  ASSERT_NE(request, nullptr);
  char buffer[32] = {};
  DWORD got = 0;
  // InternetReadFile adds no terminator; the zeroed buffer and the byte held back keep the text a
  // valid C string.
  ASSERT_TRUE(InternetReadFile(request, buffer, sizeof buffer - 1, &got));
  EXPECT_STREQ(buffer, "whole url");
  InternetCloseHandle(request);
  EXPECT_EQ(InternetOpenUrlA(session, "ftp://localhost/x", nullptr, 0, 0, 0), nullptr);
  // Read straight after the failing call, before another call can replace the error.
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_URL);
  InternetCloseHandle(session);

  // Takes no session handle, so it works after the session is closed.
  EXPECT_TRUE(InternetCheckConnectionA(portal.url("/").c_str(), 0, 0));
  std::string refused = "http://localhost:" + std::to_string(portal::refusedPort()) + "/";
  EXPECT_FALSE(InternetCheckConnectionA(refused.c_str(), 0, 0));
}

}  // namespace
}  // namespace ce
