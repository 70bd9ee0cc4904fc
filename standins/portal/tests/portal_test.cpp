// The test portal, driven by libcurl as a plain outside client: fixtures,
// scripted answers, their use counts, recorded requests and the decoded
// "xmlDocument=" form.
#include "portal_testing.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The outcome of one transfer: `code` is libcurl's verdict on the transfer, `status` the HTTP
// status. They are separate because a 404 still gives CURLE_OK, while a connection dropped before
// any answer leaves `status` at 0. Body bytes that arrived before a failure stay in `body`.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// Serves as both body and header callback; `out` is the string registered with the matching DATA
// option. libcurl may call it several times per transfer, so it appends. Returning anything but
// the full byte count would make libcurl abort the transfer.
size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

Reply fetch(const std::string& url, const char* post = nullptr) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this libcurl would resolve "/../" itself before sending, and the request for a path
  // outside the fixture folder would never reach the portal as written.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Turns the request into a form POST. libcurl keeps only the pointer and measures the text with
  // strlen, so `post` must outlive the perform call and hold no zero byte.
  if (post != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

class PortalTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so rules and recorded requests do not
  // carry over. A failed assertion here skips the test body.
  void SetUp() override { ASSERT_TRUE(portal.started()) << "portal did not start"; }
  portal::Portal portal;
};

TEST_F(PortalTest, ServesFixturesAndAnswers404ForOthers) {
  portal.addFixture("config/agent.xml", "<Config/>");
  Reply found = fetch(portal.url("/config/agent.xml"));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, "<Config/>");
  EXPECT_EQ(fetch(portal.url("/missing.xml")).status, 404);
  // Nothing outside the fixture folder is served.
  EXPECT_EQ(fetch(portal.url("/../control/rules.json")).status, 404);
}

TEST_F(PortalTest, ScriptedAnswersAreUsedUpInOrder) {
  portal.setRules(R"([
    {"path": "/login", "times": 1, "status": 401, "body": "who?"},
    {"path": "/login", "status": 200, "body": "welcome", "headers": [["DVErrorId", "AUTH-1"]]}
  ])");
  // The first rule allows one use, so this fetch gets 401; the next falls through to the second
  // rule, which has no "times" and therefore answers the third fetch too.
  Reply first = fetch(portal.url("/login"));
  Reply second = fetch(portal.url("/login"));
  Reply third = fetch(portal.url("/login"));
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(first.body, "who?");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "welcome");
  EXPECT_NE(second.headers.find("DVErrorId: AUTH-1"), std::string::npos) << second.headers;
  EXPECT_EQ(third.status, 200);
}

TEST_F(PortalTest, RecordsEveryRequestAndDecodesTheXmlForm) {
  fetch(portal.url("/a?x=1"));
  fetch(portal.url("/apps.jsp"), "xmlDocument=%3CRequest+v%3D%221%22%3E%26amp%3B%3C%2FRequest%3E");
  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a?x=1");
  EXPECT_FALSE(requests[0].xml.has_value());
  EXPECT_EQ(requests[1].method, "POST");
  ASSERT_TRUE(requests[1].xml.has_value());
  // Only the form encoding is undone: "+" becomes a blank and "%26amp%3B" becomes "&amp;", which
  // stays an XML entity.
  EXPECT_EQ(*requests[1].xml, "<Request v=\"1\">&amp;</Request>");
  EXPECT_EQ(requests[1].header("content-type").value_or(""), "application/x-www-form-urlencoded");
}

// Each rule replaces the one before. Dropping mid-body delivers 5 of 10 announced bytes, hence
// CURLE_PARTIAL_FILE; with no length announced, the close is a normal end and gives CURLE_OK.
TEST_F(PortalTest, ScriptedFaults) {
  struct Case {
    const char* name;
    const char* rule;
    CURLcode code;
    const char* body;
  };
  constexpr Case kCases[] = {
      {"dropped before the answer", R"({"drop": "before_response"})", CURLE_GOT_NOTHING, ""},
      {"dropped mid-body", R"({"body": "0123456789", "drop": "mid_body"})", CURLE_PARTIAL_FILE,
       "01234"},
      {"no length, ends with the connection", R"({"body": "whole", "content_length": false})",
       CURLE_OK, "whole"},
      {"delayed", R"({"body": "late", "delay_ms": 200})", CURLE_OK, "late"},
      {"body echoed", R"({"echo_body": true})", CURLE_OK, "ping"},
  };
  for (const Case& c : kCases) {
    portal.setRules(std::string("[") + c.rule + "]");
    Reply reply = fetch(portal.url("/fault"), "ping");
    EXPECT_EQ(reply.code, c.code) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
}

TEST(PortalTlsTest, ServesOverTlsWithTheTestCertificates) {
  // Declared before the portal so that it is destroyed after it.
  portal::Certificates certificates;
  ASSERT_TRUE(certificates.made);
  portal::Portal secure({.http = false,
                         .https = true,
                         .certificate = certificates.valid.certificate,
                         .key = certificates.valid.key});
  ASSERT_TRUE(secure.started());
  secure.addFixture("x.txt", "secret");
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, secure.secureUrl("/x.txt").c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // libcurl checks the chain and the host name by default, so success requires a certificate that
  // this CA issued for "localhost".
  curl_easy_setopt(curl, CURLOPT_CAINFO, certificates.caCertificate.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
  EXPECT_EQ(reply.body, "secret");
}

}  // namespace
