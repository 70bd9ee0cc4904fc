// The toolkit build's table: which slots a caller gets, the guards with this
// build's answers, its uncounted initialisation, policies, messages, and the
// MD5 and random-number slots.
#include "support.h"

#include <dlfcn.h>

#include <functional>

namespace seclinktktest {
namespace {

// The first list holds the slot numbers this build fills. Each size case pairs a table size in
// bytes with the number of whole slots that fit in it, so a listed slot beyond that number is out
// of reach for that caller.
TEST(ToolkitTableTest, FillStoresThisBuildsSlotsThatFit) {
  // Sizes are given in pointers so that the cases hold for any pointer width. With 8-byte
  // pointers, "slot 29 not whole" is 30 * 8 - 1 = 239 bytes, which hold 29 whole slots, so slot 29
  // itself does not fit.
  constexpr uint32_t kSlot = sizeof(void*);
  seclinktest::expectTableFills(
      {0,  1,  2,  3,  5,  6,  7,  11, 12, 13, 15, 16, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29,
       30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51},
      {
          {"slots 0 to 28", 29 * kSlot, 29},
          {"slots 0 to 29", 30 * kSlot, 30},
          {"slot 29 not whole", 30 * kSlot - 1, 29},
          {"every slot", TLS_SLOT_COUNT * kSlot, TLS_SLOT_COUNT},
      });
}

// Loads the built library at run time and finds its entry by name, as a caller that does not link
// against it would.
TEST(ToolkitTableTest, SharedLibraryExportsOnlyTheTableEntry) {
  // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load and
  // not some later call. RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
  void* library = dlopen(SECLINK_B_TOOLKIT_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // dlsym looks the name up exactly as written, so the entry has to be exported without C++ name
  // mangling. The compiler cannot check the cast: the signature here must be kept in step with the
  // library's by hand.
  auto fill = reinterpret_cast<uint32_t (*)(void*, uint32_t)>(
      dlsym(library, "initialiseBufferedSECLINKFunctionTable"));
  ASSERT_NE(fill, nullptr);
  // Zeroed first, so a slot the fill leaves alone reads as null instead of stack garbage. The size
  // handed over is in bytes, not in slots.
  void* slots[TLS_SLOT_COUNT] = {};
  fill(slots, sizeof slots);
  EXPECT_STREQ(reinterpret_cast<TlsGetProviderNameFn>(slots[TLS_SLOT_GET_PROVIDER_NAME])(),
               "Korvel TLS toolkit : CLIENT_BUILD_ONLY");
  EXPECT_EQ(slots[TLS_SLOT_SERVER_HANDSHAKE], nullptr);
  // The filled slots point into the library's code, so none of them may be called after this.
  dlclose(library);
}

// Whether the layer is initialised is state that outlives a test, so TearDown ends it each time.
// Tests that expect the answer 8, or that call slots before slot 0, rely on starting from there.
class ToolkitGuardTest : public ::testing::Test {
 protected:
  void TearDown() override { table_.uninitialise(); }
  ce::testing::TempDevice device_;
  Table table_;
};

// The guarded slots before slot 0 answer 8; afterwards a missing argument,
// connection or toolkit context answers 15.
TEST_F(ToolkitGuardTest, GuardedSlotsAnswerEightThenFifteen) {
  // The lambdas below capture these locals by reference, so the cases may only run inside this
  // function.
  auto read = SocketTransport::read;
  auto write = SocketTransport::write;
  auto source = SocketTransport::source;
  auto sink = SocketTransport::sink;
  using Call = std::function<TlsStatus(const Table&, TlsConnection*)>;
  struct Case {
    const char* name;
    Call call;
  };
  // Each call has to fail in both passes: first with a null connection before slot 0, then with a
  // real connection that has no context. The calls that ignore the connection pass a null argument
  // of their own instead.
  const Case cases[] = {
      {"2 create connection",
       [](const Table& t, TlsConnection*) { return t.get<TlsCreateConnectionFn>(2)(nullptr); }},
      {"3 destroy connection",
       [](const Table& t, TlsConnection*) { return t.get<TlsDestroyConnectionFn>(3)(nullptr); }},
      {"5 handshake, no context",
       [&](const Table& t, TlsConnection* c) {
         return t.get<TlsHandshakeFn>(5)(c, read, write, nullptr);
       }},
      {"6 socks, no host",
       [&](const Table& t, TlsConnection* c) {
         return t.get<TlsSocksConnectFn>(6)(c, read, write, nullptr, nullptr, 1080);
       }},
      {"7 handshake then socks, no context",
       [&](const Table& t, TlsConnection* c) {
         return t.get<TlsSocksConnectFn>(7)(c, read, write, nullptr, "h", 1);
       }},
      {"11 send, no context",
       [&](const Table& t, TlsConnection* c) {
         return t.get<TlsSendFn>(11)(c, source, write, nullptr);
       }},
      {"12 receive, no context",
       [&](const Table& t, TlsConnection* c) {
         return t.get<TlsReceiveFn>(12)(c, read, sink, nullptr);
       }},
      {"13 close, no context",
       [](const Table& t, TlsConnection* c) { return t.get<TlsTkCloseFn>(13)(c); }},
      {"15 apply policy, no policy",
       [](const Table& t, TlsConnection* c) { return t.get<TlsApplyPolicyFn>(15)(c, nullptr); }},
      {"26 cipher class, no policy",
       [](const Table& t, TlsConnection*) { return t.get<TlsSetCipherClassFn>(26)(nullptr, "c"); }},
      {"27 trusted certificates, no policy",
       [](const Table& t, TlsConnection*) {
         return t.get<TlsTkLoadTrustedCertificatesFn>(27)(nullptr, 0, nullptr);
       }},
      {"51 match host name, no name",
       [](const Table& t, TlsConnection*) {
         return t.get<TlsTkMatchHostNameFn>(51)(nullptr, "host");
       }},
  };
  // In this pass the arguments are bad as well, so the answer 8 shows that the initialisation
  // guard is checked before them.
  for (const Case& c : cases) EXPECT_EQ(c.call(table_, nullptr), 8u) << c.name;
  ASSERT_EQ(table_.initialise(), 0u);
  TlsConnection* connection = table_.createConnection();  // no policy applied: no context
  for (const Case& c : cases) EXPECT_EQ(c.call(table_, connection), 15u) << c.name;
  table_.destroyConnection(connection);
  EXPECT_EQ(connection, nullptr);
  // Slot 3 takes the address of a handle. A null address answered 15 in the cases above, while a
  // valid address holding a null handle counts as already destroyed and answers 0.
  TlsConnection* none = nullptr;
  EXPECT_EQ(table_.get<TlsDestroyConnectionFn>(3)(&none), 0u) << "a null handle";
}

// A policy applied but no handshake yet: there is no record buffer to send
// or receive with.
TEST_F(ToolkitGuardTest, RecordsBeforeTheHandshakeAnswerFifteen) {
  ASSERT_EQ(table_.initialise(), 0u);
  TlsPolicy* policy = table_.createPolicy();
  TlsConnection* connection = table_.createConnection();
  // This gives the connection its toolkit context, so the 15 expected below cannot come from the
  // missing-context check that the previous test covers.
  ASSERT_EQ(table_.applyPolicy(connection, policy), 0u);
  EXPECT_EQ(table_.get<TlsSendFn>(11)(connection, SocketTransport::source, SocketTransport::write,
                                      nullptr),
            15u);
  EXPECT_EQ(table_.get<TlsReceiveFn>(12)(connection, SocketTransport::read, SocketTransport::sink,
                                         nullptr),
            15u);
  table_.destroyConnection(connection);
  table_.destroyPolicy(policy);
}

// Slot 0 is not called anywhere in this test. The check of the initialise count at the end
// confirms that none of these calls initialised the layer on the side.
TEST_F(ToolkitGuardTest, UnguardedSlotsAnswerBeforeInitialisation) {
  TlsPolicy* policy = table_.createPolicy();
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->protocolMask, 3u);
  table_.setServerNameCheck(policy, nullptr, "host.test");
  // With a null callback, this untyped field holds the expected server name, hence the cast back
  // to text.
  EXPECT_STREQ(static_cast<const char*>(policy->expectedNameOrContext), "host.test");
  EXPECT_EQ(table_.get<TlsSetProtocolsFn>(35)(policy, 2, 0), 0u);
  EXPECT_EQ(table_.get<TlsSetProtocolsFn>(35)(nullptr, 2, 0), 15u);
  EXPECT_EQ(table_.get<TlsSetPeerIdFn>(16)(nullptr, 1, 2), 15u);
  // Two strengths packed in one number: 128 in the low 16 bits and 256 in the high 16 bits,
  // 16777344 in all.
  EXPECT_EQ(table_.get<TlsGetCipherStrengthRangeFn>(32)(), 128u | (256u << 16));
  EXPECT_EQ(table_.get<TlsGetKeyBitsFn>(33)(nullptr), 0u);
  EXPECT_EQ(table_.get<TlsGetRecordOverheadFn>(34)(nullptr), 0u);
  EXPECT_STREQ(table_.get<TlsGetProviderNameFn>(36)(), "Korvel TLS toolkit : CLIENT_BUILD_ONLY");
  EXPECT_EQ(table_.get<TlsSetKeyStoreFolderFn>(29)("\\keys"), 0u);
  EXPECT_EQ(table_.get<TlsSetKeyStoreFolderFn>(29)(nullptr), 0u);
  EXPECT_EQ(table_.get<TlsSetProxyPromptCallbackFn>(30)(nullptr), 0u);
  EXPECT_EQ(table_.get<TlsSetHostResolverCallbackFn>(31)(nullptr), 0u);
  // These ten slots are filled but share the one answer 19. The number streamed after the check
  // tells which slot broke the rule.
  for (int slot = 39; slot <= 48; ++slot)
    EXPECT_EQ(reinterpret_cast<TlsStatus (*)()>(table_.slots[slot])(), 19u) << slot;
  // Without a connection the message is an empty string, not null, whereas a message argument is
  // null. Callers have to treat the two differently.
  EXPECT_STREQ(table_.get<TlsGetLastMessageFn>(49)(nullptr), "");
  EXPECT_EQ(table_.argument(nullptr, 1), nullptr);
  table_.destroyPolicy(policy);
  table_.destroyPolicy(nullptr);
  EXPECT_EQ(seclink::frontState().initialiseCount, 0u);
}

// Slot 0 only sets a flag: one slot 1 ends the layer for every user.
TEST_F(ToolkitGuardTest, InitialisationIsAFlagNotACount) {
  ASSERT_EQ(table_.initialise(), 0u);
  ASSERT_EQ(table_.initialise(), 0u);
  EXPECT_EQ(table_.uninitialise(), 0u);
  TlsConnection* connection = nullptr;
  // The handle address is valid, so 8 can only mean that the single slot 1 call ended the layer
  // despite two slot 0 calls. The next line shows that slot 1 still succeeds when there is nothing
  // left to end.
  EXPECT_EQ(table_.get<TlsCreateConnectionFn>(2)(&connection), 8u);
  EXPECT_EQ(table_.uninitialise(), 0u);
}

TEST_F(ToolkitGuardTest, ProtocolMasksAndCipherClasses) {
  ASSERT_EQ(table_.initialise(), 0u);
  TlsPolicy* policy = table_.createPolicy();
  struct MaskCase {
    uint32_t mask, client;
    TlsStatus status;
  };
  // The layer is initialised here, so 8 means a refused argument. Mask 0 selects nothing, mask 4
  // lies outside the bits of the default mask 3, and a client value of 2 is refused even with the
  // valid mask 3.
  constexpr MaskCase kMasks[] = {{0, 0, 8}, {4, 0, 8}, {3, 2, 8}, {2, 1, 0}, {1, 0, 0}};
  for (const MaskCase& c : kMasks)
    EXPECT_EQ(table_.get<TlsSetProtocolsFn>(35)(policy, c.mask, c.client), c.status) << c.mask;
  struct ClassCase {
    const char* name;
    uint32_t cipherClass;
  };
  // Case does not matter for "Cheap", and an unknown or empty name is no error but gives class 0.
  // The order counts, because one policy is reused: "" follows "Good", so the class has to go from
  // 1 back to 0 and not merely stay untouched.
  constexpr ClassCase kClasses[] = {{"cheap", 2}, {"Cheap", 2}, {"great", 1},
                                    {"Good", 1},  {"", 0},      {"other", 0}};
  for (const ClassCase& c : kClasses) {
    EXPECT_EQ(table_.get<TlsSetCipherClassFn>(26)(policy, c.name), 0u) << c.name;
    EXPECT_EQ(policy->cipherClass, c.cipherClass) << c.name;
  }
  table_.destroyPolicy(policy);
}

// A policy whose trusted certificates are all unreadable builds no context.
TEST_F(ToolkitGuardTest, PolicyWithOnlyUnusableTrustedCertificatesBuildsNoContext) {
  ASSERT_EQ(table_.initialise(), 0u);
  TlsPolicy* policy = table_.createPolicy();
  // Written straight into the policy, bypassing slot 27: one empty entry and one of three bytes
  // that cannot be a certificate. Applying the policy is what finds them unusable.
  policy->trustedCertificates = {{}, {1, 2, 3}};
  TlsConnection* connection = table_.createConnection();
  EXPECT_EQ(table_.applyPolicy(connection, policy), 72u);
  EXPECT_EQ(connection->context, nullptr);
  // One good certificate among refused ones is a success.
  auto root = testca::makeSelfSigned(testca::rootTemplate("Good Root"));
  // The two bad entries stay in the list, so this second attempt has three entries of which one
  // can be used. It also shows that a connection whose first attempt failed can be given the
  // policy again.
  policy->trustedCertificates.push_back(root.certificateDer());
  EXPECT_EQ(table_.applyPolicy(connection, policy), 0u);
  EXPECT_NE(connection->context, nullptr);
  table_.destroyConnection(connection);
  table_.destroyPolicy(policy);
}

class ToolkitMessageTest : public ToolkitGuardTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(table_.initialise(), 0u);
    connection_ = table_.createConnection();
  }
  void TearDown() override {
    // Slot 3 is guarded, so the connection has to go while the layer is still initialised. After
    // the base TearDown the slot would answer 8 instead of destroying it.
    table_.destroyConnection(connection_);
    ToolkitGuardTest::TearDown();
  }
  TlsConnection* connection_ = nullptr;
};

TEST_F(ToolkitMessageTest, ReportsFormatTheirTemplatesAndKeepTheirArguments) {
  using seclink::insertInteger;
  using seclink::insertText;
  using seclink::reportConnectionMessage;
  EXPECT_STREQ(table_.get<TlsGetLastMessageFn>(49)(connection_), "");
  // The report hands back the status it was given, here 59, separately from message id 17, which
  // picks the template.
  EXPECT_EQ(reportConnectionMessage(connection_, 17, 59, insertText("server.test"),
                                    insertText("other.test")),
            59u);
  EXPECT_EQ(table_.lastMessage(connection_),
            "The server sent a security certificate identifying \"server.test\", the SSL "
            "connection was to \"other.test\".");
  EXPECT_STREQ(table_.argument(connection_, 1), "server.test");
  EXPECT_STREQ(table_.argument(connection_, 2), "other.test");
  EXPECT_EQ(table_.argument(connection_, 3), nullptr);
  EXPECT_EQ(table_.argument(connection_, 5), nullptr);
  // Arguments are numbered from 1, so 0 is as invalid as a number past the last argument. Each of
  // them gives null.
  EXPECT_EQ(table_.argument(connection_, 0), nullptr);

  struct Case {
    const char* name;
    uint32_t id;
    TlsStatus status;
    std::string first;  // the first argument, "" for none
    std::string text;
  };
  const std::string long1000(1000, 'x');
  const std::string tooLong(1024, 'y');
  // The status can override the id: id 17 uses its own template with status 59 but template 2 with
  // status 30. In the too-long case the fixed text has 84 characters, and 1000 and 4 more make
  // 1088, so both arguments are dropped, even the short "host". The 1024-character argument is one
  // over its own limit of 1023.
  const Case cases[] = {
      {"out of memory shows template 2", 41, 9, "a",
       "An unclassified SSL error occurred. (error code: 9)"},
      {"buffer overrun shows template 2", 17, 30, "a",
       "An unclassified SSL error occurred. (error code: 30)"},
      {"this build's own template", 33, 38, "proxy.test",
       "The proxy denied access to proxy.test port ."},
      {"the shared template of message 1", 1, 0, "", "The command completed successfully"},
      {"arguments that make the text too long are dropped", 17, 59, long1000,
       "The server sent a security certificate identifying \"\", the SSL connection was to \"\"."},
      {"an argument longer than 1023 characters is none", 12, 49, tooLong,
       "The server sent an invalid security certificate. (error code: )"},
  };
  for (const Case& c : cases) {
    reportConnectionMessage(connection_, c.id, c.status,
                            c.first.empty() ? nullptr : insertText(c.first.c_str()),
                            c.id == 17 ? insertText("host") : nullptr);
    EXPECT_EQ(table_.lastMessage(connection_), c.text) << c.name;
  }
  // An integer argument is kept as text too, so it is read back as "2".
  reportConnectionMessage(connection_, 37, 61, insertText("CA"), insertInteger(2));
  EXPECT_STREQ(table_.argument(connection_, 2), "2");
}

TEST_F(ToolkitMessageTest, Md5SlotsGiveTheRfc1321Digests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    // The digest must not depend on how the input is cut up. The 80-character input also crosses
    // MD5's 64-byte block boundary. For the empty input, one pass makes a single update of length
    // 0 and the other makes none.
    for (bool byteByByte : {false, true}) {
      void* hash = nullptr;
      ASSERT_EQ(table_.get<TlsMd5CreateFn>(19)(&hash), 0u);
      if (byteByByte) {
        for (char ch : c.input) ASSERT_EQ(table_.get<TlsMd5UpdateFn>(20)(hash, &ch, 1), 0u);
      } else {
        ASSERT_EQ(table_.get<TlsMd5UpdateFn>(20)(hash, c.input.data(),
                                                 static_cast<uint32_t>(c.input.size())),
                  0u);
      }
      uint8_t digest[16];
      ASSERT_EQ(table_.get<TlsMd5FinalFn>(21)(&hash, digest), 0u);
      // The final call takes the handle by address and clears it, so the caller is left with
      // nothing to release or use again.
      EXPECT_EQ(hash, nullptr);
      char text[33];
      // Each call writes two digits and a terminator, which the next call overwrites. The last one
      // starts at offset 30 and ends at index 32, exactly filling the 33 bytes.
      for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
      EXPECT_STREQ(text, c.digest) << c.input << (byteByByte ? ", byte by byte" : "");
    }
  }
  EXPECT_EQ(table_.get<TlsMd5UpdateFn>(20)(nullptr, "x", 1), 31u);
  void* none = nullptr;
  EXPECT_EQ(table_.get<TlsMd5FinalFn>(21)(&none, nullptr), 31u);
}

TEST_F(ToolkitMessageTest, RandomSlotNeedsAHandleAndFillsTheBuffer) {
  uint8_t buffer[32] = {};
  // The layer is initialised, yet a null connection gives 8 here, not the 15 that the record slots
  // give.
  EXPECT_EQ(table_.get<TlsRandomBytesFn>(22)(nullptr, buffer, sizeof buffer), 8u);
  EXPECT_EQ(std::count(buffer, buffer + sizeof buffer, 0), 32) << "nothing was written";
  uint8_t again[32] = {};
  ASSERT_EQ(table_.get<TlsRandomBytesFn>(22)(connection_, buffer, sizeof buffer), 0u);
  ASSERT_EQ(table_.get<TlsRandomBytesFn>(22)(connection_, again, sizeof again), 0u);
  // Two fills of 32 random bytes agree with a chance of 1 in 2^256, so equal buffers mean the
  // generator is repeating itself or not writing.
  EXPECT_NE(std::memcmp(buffer, again, sizeof buffer), 0);
  table_.uninitialise();
  EXPECT_EQ(table_.get<TlsRandomBytesFn>(22)(connection_, buffer, sizeof buffer), 8u);
  // TearDown destroys the connection through guarded slot 3, so the layer has to be initialised
  // again first.
  table_.initialise();
}

TEST_F(ToolkitMessageTest, HostNameSlotMatchesWholeLabelsAndKeepsTheNames) {
  struct Case {
    const char* certificateName;
    const char* host;
    TlsStatus status;
  };
  // A star stands for exactly one whole label: it covers "www" but not "a.b", and "w*" is refused.
  // It is also refused when only "com" follows it, and it does not match part of an IP address.
  // Case and leading spaces are ignored, and a mismatch answers 59.
  constexpr Case kCases[] = {
      {"server.test", "SERVER.test", 0},
      {"  server.test", "server.test", 0},
      {"*.example.com", "www.example.com", 0},
      {"w*.example.com", "www.example.com", 59},
      {"*.example.com", "a.b.example.com", 59},
      {"*.com", "example.com", 59},
      {"*.0.0.1", "127.0.0.1", 59},
      {"other.test", "server.test", 59},
  };
  for (const Case& c : kCases) {
    // The slot gets a copy in a separate buffer, so the comparison below would notice if it
    // trimmed or lowercased the name in place.
    std::string name = c.certificateName;
    EXPECT_EQ(table_.get<TlsTkMatchHostNameFn>(51)(name.c_str(), c.host), c.status)
        << c.certificateName << " / " << c.host;
    EXPECT_EQ(name, c.certificateName) << "the name stays the caller's";
  }
}

}  // namespace
}  // namespace seclinktktest
