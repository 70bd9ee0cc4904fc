// The session cache: which connections share credentials, its bound, and
// the policy comparison that keys it.
#include "support.h"

namespace seclinktest {
namespace {

using namespace seclink;

// Exercises the cache through the table's own slots and then inspects the entries behind the
// connections. The fixture builds policies and connections, gives each connection its policy and
// peer id, and makes it take credentials, which is the moment an entry is found or created. Tests
// compare entry pointers to see who shares, and the cache size to see what was added or pushed
// out. Connections stay alive until teardown because each one holds a reference to its entry.
class SeclinkSessionCacheTest : public LayerTest {
 protected:
  void TearDown() override {
    // Done before the base teardown, since the destroy slots do nothing once the layer is
    // uninitialised.
    for (TlsConnection*& connection : connections_) table_.destroyConnection(connection);
    for (TlsPolicy* policy : policies_) table_.destroyPolicy(policy);
    LayerTest::TearDown();
  }
  TlsPolicy* policy(const char* cipherClass = "") {
    TlsPolicy* created = clientPolicy("server.test");
    table_.setCipherClass(created, cipherClass);
    policies_.push_back(created);
    return created;
  }
  // A connection that has taken its credentials, as a handshake's first step does.
  TlsConnection* withCredentials(TlsPolicy* policy, uint32_t address, uint16_t port,
                                 bool peerId = true) {
    TlsConnection* connection = table_.createConnection();
    // Policy and peer id have to be in place before clientCredentials runs, because together they
    // form the key it searches by. The connection gets a copy of the policy, so the fixture still
    // owns the original.
    table_.applyPolicy(connection, policy);
    if (peerId) table_.setPeerId(connection, address, port);
    EXPECT_EQ(clientCredentials(connection), 0u);
    connections_.push_back(connection);
    return connection;
  }
  std::vector<TlsConnection*> connections_;
  std::vector<TlsPolicy*> policies_;
};

TEST_F(SeclinkSessionCacheTest, PeersAndPoliciesThatShareAnEntry) {
  TlsPolicy* all = policy();
  TlsPolicy* strong = policy("g");
  // Kept alive throughout as the entry that every case is compared with.
  TlsConnection* first = withCredentials(all, 0x0A000001, 443);
  struct Case {
    const char* name;
    TlsPolicy* policy;
    uint32_t address;
    uint16_t port;
    bool peerId;
    bool shares;
  };
  const Case cases[] = {
      {"same address, port and policy", all, 0x0A000001, 443, true, true},
      {"an equal copy of the policy", policy(), 0x0A000001, 443, true, true},
      {"another port", all, 0x0A000001, 444, true, false},
      {"another address", all, 0x0A000002, 443, true, false},
      {"another cipher class", strong, 0x0A000001, 443, true, false},
      {"no peer id", all, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    // Read again for each case, because earlier cases leave their entries in the cache.
    size_t before = sessionCacheSize();
    TlsConnection* connection = withCredentials(c.policy, c.address, c.port, c.peerId);
    EXPECT_EQ(connection->credentialEntry == first->credentialEntry, c.shares) << c.name;
    // Only a new peer or policy with an id adds an entry. Without an id the connection gets
    // credentials of its own that are not cached, so the size stays put although nothing is
    // shared.
    size_t expected = before + (c.shares || !c.peerId ? 0 : 1);
    EXPECT_EQ(sessionCacheSize(), expected) << c.name;
  }
  EXPECT_EQ(first->peerIdLength, 6);
  // Four address bytes, then two for the port: 443 is 0x01BB and so becomes BB 01.
  const BYTE expectedId[6] = {0x01, 0x00, 0x00, 0x0A, 0xBB, 0x01};  // least significant byte first
  EXPECT_EQ(std::memcmp(first->peerId, expectedId, 6), 0);
}

TEST_F(SeclinkSessionCacheTest, The257thPeerPushesTheOldestOutWhileItsConnectionKeepsIt) {
  TlsPolicy* all = policy();
  TlsConnection* oldest = withCredentials(all, 0x0A000000, 1);
  SessionCacheEntry* entry = oldest->credentialEntry;
  // Ports 2 to 256 add 255 entries to the first one, which fills the cache to exactly 256.
  for (uint16_t port = 2; port <= 256; ++port) withCredentials(all, 0x0A000000, port);
  EXPECT_EQ(sessionCacheSize(), 256u);
  withCredentials(all, 0x0A000000, 257);
  EXPECT_EQ(sessionCacheSize(), 256u);
  // The cache gave up its own reference when it dropped the entry. The pointer is still valid here
  // only because the oldest connection lives on.
  EXPECT_EQ(entry->references, 1u) << "only the connection holds the oldest entry now";
  // A new connection to the oldest peer gets new credentials.
  TlsConnection* again = withCredentials(all, 0x0A000000, 1);
  EXPECT_NE(again->credentialEntry, entry);
  // Being pushed out must not release credentials that a connection is still using.
  EXPECT_TRUE(entry->haveCredentials);
}

// Two callbacks that behave alike, so only their addresses can make two policies differ.
TlsStatus checkA(const char16_t*, void*, TlsPolicy*) { return 0; }
TlsStatus checkB(const char16_t*, void*, TlsPolicy*) { return 0; }

TEST_F(SeclinkSessionCacheTest, PolicyComparisonKeysTheNameCheck) {
  int contextA = 0, contextB = 0;
  // The slot takes the name and the context through the same parameter, so a name is passed only
  // when there is no callback. A null name replaces the one that the policy was created with.
  auto make = [&](const char* name, TlsServerNameCheckCallback callback, void* context) {
    TlsPolicy* created = policy();
    if (callback != nullptr)
      table_.setServerNameCheck(created, callback, context);
    else
      table_.setServerNameCheck(created, nullptr, const_cast<char*>(name));
    return created;
  };
  struct Case {
    const char* name;
    TlsPolicy* a;
    TlsPolicy* b;
    bool equal;
  };
  const Case cases[] = {
      {"same expected name", make("host", nullptr, nullptr), make("host", nullptr, nullptr), true},
      {"other expected name", make("host", nullptr, nullptr), make("other", nullptr, nullptr),
       false},
      {"a name against none", make("host", nullptr, nullptr), make(nullptr, nullptr, nullptr),
       false},
      {"neither has a name", make(nullptr, nullptr, nullptr), make(nullptr, nullptr, nullptr),
       true},
      {"same callback and context", make(nullptr, checkA, &contextA),
       make(nullptr, checkA, &contextA), true},
      {"callbacks differ", make(nullptr, checkA, &contextA), make(nullptr, checkB, &contextA),
       false},
      {"contexts differ", make(nullptr, checkA, &contextA), make(nullptr, checkA, &contextB),
       false},
      {"callback against a name", make(nullptr, checkA, &contextA), make("host", nullptr, nullptr),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(policiesEqual(c.a, c.b), c.equal) << c.name;
  // Carries the same name as the first case, so the name cannot be what makes the two unequal.
  TlsPolicy* other = make("host", nullptr, nullptr);
  table_.setProtocols(other, 3, 0);
  EXPECT_FALSE(policiesEqual(cases[0].a, other)) << "protocol masks differ";
}

TEST(SeclinkSuiteTablesTest, KeyBitsAndRecordOverheadBySuite) {
  struct Case {
    uint32_t suite;
    uint32_t bits;
    uint32_t overhead;
  };
  // Overhead is what a record adds to its data. For 0x1301 that is a 5-byte header, 1 byte of
  // content type and a 16-byte tag, 22 in all; 0xC02F has 5, 8 and 16, making 29. The unlisted
  // 0xFFFF yields no key bits but the largest overhead in the table, so a buffer sized by it is
  // not too small for the others.
  constexpr Case kCases[] = {
      {3, 40, 33},       {9, 56, 33},       {4, 128, 21},      {5, 128, 25},      {10, 128, 33},
      {0x1301, 128, 22}, {0x1302, 256, 22}, {0x1303, 256, 22}, {0xC02F, 128, 29}, {0xC030, 256, 29},
      {0xCCA8, 256, 21}, {0x009C, 128, 29}, {0xFFFF, 0, 33},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(keyBitsOfSuite(c.suite), c.bits) << std::hex << c.suite;
    EXPECT_EQ(recordOverheadOfSuite(c.suite), c.overhead) << std::hex << c.suite;
  }
}

}  // namespace
}  // namespace seclinktest
