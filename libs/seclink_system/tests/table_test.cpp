// The exported table: which slots a caller's table gets, the guards in front
// of every slot, and the counted initialisation.
#include "support.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace seclinktest {
namespace {

// The first list holds slot numbers; 4, 17 to 22, 39 to 48 and 50 are absent from it. Each row
// below gives a label, the table size in bytes and the number of slots that fit. With 8-byte
// pointers, "two slots and a half" is 20 bytes and still counts as 2, because a partly covered
// slot must not be written. A size of 75 pointers is capped at TLS_SLOT_COUNT.
TEST(SeclinkTableTest, FillStoresOnlySlotsThatFitAndClearsTheGivenBytes) {
  expectTableFills({0,  1,  2,  3,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 23, 24, 25, 26,
                    27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 49, 51, 52, 53, 54, 55, 56},
                   {
                       {"empty table", 0, 0},
                       {"two slots", 2 * sizeof(void*), 2},
                       {"two slots and a half", 2 * sizeof(void*) + 4, 2},
                       {"every slot", TLS_SLOT_COUNT * sizeof(void*), TLS_SLOT_COUNT},
                       {"more than every slot", 75 * sizeof(void*), TLS_SLOT_COUNT},
                   });
}

// The two dlsym calls probe one name that must resolve and one internal name that must not. The nm
// listing then covers the rest, since dlsym can only test names known in advance.
TEST(SeclinkTableTest, SharedLibraryExportsOnlyTheTableEntry) {
  void* library = dlopen(SECLINK_B_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_NE(dlsym(library, "initialiseBufferedSECLINKFunctionTable"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN7seclink5stateEv"), nullptr);  // seclink::state()
  dlclose(library);
  // Every symbol the library defines for others to use.
  std::string command = std::string("nm -D --defined-only ") + SECLINK_B_PATH;
  FILE* listing = popen(command.c_str(), "r");
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, listing) != nullptr) {
    std::string text(line);
    // An nm line is an address, a type letter and a name, so the name starts after the last space.
    // If there were no space, npos + 1 wraps to 0 and the whole line is kept.
    std::string name = text.substr(text.find_last_of(' ') + 1);
    name.erase(name.find_last_not_of("\r\n") + 1);
    exported.push_back(name);
  }
  // pclose yields the exit status of the command, so an nm that is absent or fails is reported
  // here and not just as an empty list.
  EXPECT_EQ(pclose(listing), 0);
  // Comparing whole vectors fails on an extra, missing or repeated symbol alike.
  EXPECT_EQ(exported, std::vector<std::string>{"initialiseBufferedSECLINKFunctionTable"});
}

// Unlike LayerTest, this fixture does not initialise the layer, so tests can call slots in the
// uninitialised state. Each test that initialises must also bring the count back to zero itself.
class SeclinkGuardTest : public ::testing::Test {
 protected:
  ce::testing::TempDevice device_;
  Table table_;
};

// Every guarded slot called before slot 0, and with each required argument null.
TEST_F(SeclinkGuardTest, SlotsAnswerNotInitialisedThenNullArgument) {
  auto* someConnection = reinterpret_cast<TlsConnection*>(&table_);  // never touched by a guard
  // Naming the four transport callbacks lets each row below pass valid ones and leave out just the
  // argument it is about.
  auto read = SocketTransport::read;
  auto write = SocketTransport::write;
  auto source = SocketTransport::source;
  auto sink = SocketTransport::sink;
  struct Case {
    const char* name;
    // std::function is needed because many rows capture the callbacks above by reference. The
    // connection is a parameter since the same rows run twice, first with a placeholder pointer
    // and then with a real connection.
    std::function<TlsStatus(const Table&, TlsConnection* connection, bool nullArgument)> call;
  };
  // The number in each label is the slot called. A slot can have several rows, one per missing
  // argument: slot 12 is tried once without its sink and once without its connection.
  const Case cases[] = {
      {"2 create connection", [](const Table& t, TlsConnection*,
                                 bool) { return t.get<TlsCreateConnectionFn>(2)(nullptr); }},
      {"3 destroy connection", [](const Table& t, TlsConnection*,
                                  bool) { return t.get<TlsDestroyConnectionFn>(3)(nullptr); }},
      {"5 handshake", [&](const Table& t, TlsConnection* c,
                          bool) { return t.get<TlsHandshakeFn>(5)(c, nullptr, write, nullptr); }},
      {"6 socks connect",
       [&](const Table& t, TlsConnection* c, bool) {
         return t.get<TlsSocksConnectFn>(6)(c, read, write, nullptr, nullptr, 1080);
       }},
      {"7 handshake then socks",
       [&](const Table& t, TlsConnection* c, bool) {
         return t.get<TlsSocksConnectFn>(7)(c, read, nullptr, nullptr, "h", 1);
       }},
      {"8 server handshake",
       [&](const Table& t, TlsConnection* c, bool) {
         return t.get<TlsServerHandshakeFn>(8)(nullptr, c, read, write, nullptr);
       }},
      {"9 socks accept",
       [&](const Table& t, TlsConnection* c, bool) {
         return t.get<TlsSocksAcceptFn>(9)(c, c, read, write, nullptr, nullptr);
       }},
      {"11 send", [&](const Table& t, TlsConnection* c,
                      bool) { return t.get<TlsSendFn>(11)(c, source, nullptr, nullptr); }},
      {"12 receive", [&](const Table& t, TlsConnection* c,
                         bool) { return t.get<TlsReceiveFn>(12)(c, read, nullptr, nullptr); }},
      {"12 receive, no connection",
       [&](const Table& t, TlsConnection*, bool) {
         return t.get<TlsReceiveFn>(12)(nullptr, read, sink, nullptr);
       }},
      {"13 close", [&](const Table& t, TlsConnection* c,
                       bool) { return t.get<TlsCloseFn>(13)(c, nullptr, nullptr); }},
      {"14 renegotiate",
       [&](const Table& t, TlsConnection* c, bool) {
         return t.get<TlsServerHandshakeFn>(14)(c, nullptr, read, write, nullptr);
       }},
      {"15 apply policy", [](const Table& t, TlsConnection* c,
                             bool) { return t.get<TlsApplyPolicyFn>(15)(c, nullptr); }},
      {"16 peer id", [](const Table& t, TlsConnection*,
                        bool) { return t.get<TlsSetPeerIdFn>(16)(nullptr, 1, 2); }},
      {"25 select certificate",
       [](const Table& t, TlsConnection*, bool) {
         return t.get<TlsSelectLocalCertificateFn>(25)(nullptr, u"x");
       }},
      {"26 cipher class", [](const Table& t, TlsConnection*,
                             bool) { return t.get<TlsSetCipherClassFn>(26)(nullptr, "c"); }},
      {"27 trusted certificates",
       [](const Table& t, TlsConnection*, bool) {
         return t.get<TlsLoadTrustedCertificatesFn>(27)(nullptr);
       }},
      {"35 protocols", [](const Table& t, TlsConnection*,
                          bool) { return t.get<TlsSetProtocolsFn>(35)(nullptr, 2, 0); }},
      {"51 match host name", [](const Table& t, TlsConnection*,
                                bool) { return t.get<TlsMatchHostNameFn>(51)(nullptr, "host"); }},
      {"52 reserved option", [](const Table& t, TlsConnection*,
                                bool) { return t.get<TlsReservedOptionFn>(52)(nullptr); }},
      {"56 server step",
       [&](const Table& t, TlsConnection* c, bool) {
         return t.get<TlsServerHandshakeFn>(56)(c, c, read, nullptr, nullptr);
       }},
  };
  // The rows already carry null arguments here, yet the expected answer is TLS_NOT_INITIALISED.
  // This pins the order of the guards: the initialisation check comes before any argument check.
  for (const Case& c : cases)
    EXPECT_EQ(c.call(table_, someConnection, true), TLS_NOT_INITIALISED) << c.name;

  ASSERT_EQ(table_.initialise(), 0u);
  TlsConnection* connection = table_.createConnection();  // no policy yet: slot 5's policy check
  // The same calls now get past the first guard, so the null argument decides the answer. The
  // connection survives the loop because the row for slot 3 passes null and not this connection.
  for (const Case& c : cases)
    EXPECT_EQ(c.call(table_, connection, true), TLS_NULL_ARGUMENT) << c.name;
  // A connection without a policy is refused as a null argument too.
  EXPECT_EQ(table_.get<TlsHandshakeFn>(5)(connection, read, write, nullptr), TLS_NULL_ARGUMENT);
  table_.destroyConnection(connection);
  // Destroying takes the caller's variable and leaves it null, so no dangling pointer remains.
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(table_.uninitialise(), 0u);
}

// These slots do not report TLS_NOT_INITIALISED. Those returning pointers give null, the numeric
// getters give 0, and the provider name is available at once. Slots 37 and 38 answer
// TLS_NOT_SUPPORTED, while setting the key store folder succeeds before initialisation.
TEST_F(SeclinkGuardTest, UnguardedAndValueSlotsBeforeInitialisation) {
  EXPECT_EQ(table_.createPolicy(), nullptr);
  table_.destroyPolicy(nullptr);
  EXPECT_EQ(table_.get<TlsGetCipherStrengthRangeFn>(32)(), 0u);
  EXPECT_EQ(table_.get<TlsGetKeyBitsFn>(33)(nullptr), 0u);
  EXPECT_EQ(table_.get<TlsGetRecordOverheadFn>(34)(nullptr), 0u);
  EXPECT_STREQ(table_.get<TlsGetProviderNameFn>(36)(), "S-Channel : CLIENT_SERVER");
  EXPECT_EQ(table_.get<TlsSetKeyStoreFolderFn>(29)("\\keys"), 0u);
  EXPECT_EQ(table_.get<TlsKeyStoreFindFileFn>(37)(0, "x", 0, nullptr, nullptr), TLS_NOT_SUPPORTED);
  EXPECT_EQ(table_.get<TlsKeyStoreListFn>(38)(0, nullptr, nullptr), TLS_NOT_SUPPORTED);
  EXPECT_EQ(table_.get<TlsGetErrorRecordFn>(53)(nullptr), nullptr);
  EXPECT_EQ(table_.get<TlsFindLocalCertificateFn>(54)(nullptr), nullptr);
  table_.get<TlsFreeCertificateFn>(55)(nullptr);
  // None of the calls above may initialise the layer as a side effect.
  EXPECT_EQ(seclink::frontState().initialiseCount, 0u);
}

TEST_F(SeclinkGuardTest, CountedInitialisationKeepsLibrariesUntilTheLastUninitialise) {
  ASSERT_EQ(table_.initialise(), 0u);
  ASSERT_EQ(table_.initialise(), 0u);
  EXPECT_EQ(table_.uninitialise(), 0u);
  // The count went 1, 2, 1, so one user is left and the provider library must stay loaded. It is
  // released when the second uninitialise takes the count to 0.
  EXPECT_NE(seclink::state().providerLibrary, nullptr);
  TlsPolicy* policy = table_.createPolicy();  // still usable
  EXPECT_NE(policy, nullptr);
  table_.destroyPolicy(policy);
  EXPECT_EQ(table_.uninitialise(), 0u);
  EXPECT_EQ(seclink::state().providerLibrary, nullptr);
  EXPECT_EQ(table_.uninitialise(), 0u);  // at zero: nothing happens
  // A surplus uninitialise must not take the count below zero, or a later initialise would start
  // from a wrong value.
  EXPECT_EQ(seclink::frontState().initialiseCount, 0u);
}

// Each row removes platform libraries from a simulated device and gives the status initialise must
// return. An entry such as "security.dll!InitSecurityInterfaceW" removes one export and leaves the
// library itself loadable.
TEST(SeclinkLibrariesTest, MissingPlatformLibrariesAndTheSecondProviderName) {
  struct Case {
    const char* name;
    std::vector<std::string> missing;
    TlsStatus expected;
  };
  // Without security.dll the layer falls back to schannel.dll and succeeds; with both gone it
  // reports TLS_NOT_INITIALISED. A library that loads but lacks its interface export gives
  // TLS_BAD_VALUE instead, so the two failures can be told apart.
  const Case cases[] = {
      {"no certificate library", {"crypt32.dll"}, TLS_NOT_INITIALISED},
      {"no provider library at all", {"security.dll", "schannel.dll"}, TLS_NOT_INITIALISED},
      {"provider from the second library", {"security.dll"}, TLS_OK},
      {"provider without its interface",
       {"security.dll!InitSecurityInterfaceW", "schannel.dll"},
       TLS_BAD_VALUE},
  };
  for (const Case& c : cases) {
    // The device is built afresh for each row and before the table is initialised, so one row's
    // missing libraries do not carry over to the next.
    ce::testing::TempDevice device(
        [&](ce::device::Profile& profile) { profile.missing = c.missing; });
    Table table;
    EXPECT_EQ(table.initialise(), c.expected) << c.name;
    if (c.expected == TLS_OK) {
      TlsPolicy* policy = table.createPolicy();
      EXPECT_NE(policy, nullptr) << c.name;
      table.destroyPolicy(policy);
      EXPECT_EQ(table.uninitialise(), 0u);
    } else {
      // A failed initialise must not be counted, so this branch has no matching uninitialise. The
      // null policy shows that the layer still behaves as uninitialised.
      EXPECT_EQ(seclink::frontState().initialiseCount, 0u) << c.name;
      EXPECT_EQ(table.createPolicy(), nullptr) << c.name;
    }
  }
}

TEST_F(SeclinkGuardTest, PolicySettersFollowTheirRules) {
  ASSERT_EQ(table_.initialise(), 0u);
  TlsPolicy* policy = table_.createPolicy();
  // The mask is checked before it is stored and the flag after. Mask 4 is refused with
  // protocolMask still 0, but mask 3 with flag 2 is refused once 3 has been written. A failed call
  // can therefore leave the policy changed.
  EXPECT_EQ(table_.setProtocols(policy, 4, 0), TLS_BAD_VALUE);
  EXPECT_EQ(policy->protocolMask, 0u);
  EXPECT_EQ(table_.setProtocols(policy, 3, 2), TLS_BAD_VALUE);
  EXPECT_EQ(policy->protocolMask, 3u);  // stored before the flag was refused
  EXPECT_EQ(table_.setProtocols(policy, 2, 1), 0u);
  EXPECT_EQ(policy->requireClientCertificate, 1u);

  struct Case {
    const char* name;
    uint32_t expected;
  };
  // Letter case does not matter, and "Great" and "green" give the same class, so the match is not
  // on one exact word. An unknown name such as "all" sets class 0 and still returns success. The
  // rows share one policy, each overwriting the class set before it.
  constexpr Case kClasses[] = {{"Great", 1}, {"green", 1}, {"cheap", 2},
                               {"Cheap", 2}, {"", 0},      {"all", 0}};
  for (const Case& c : kClasses) {
    EXPECT_EQ(table_.setCipherClass(policy, c.name), 0u) << c.name;
    EXPECT_EQ(policy->cipherClass, c.expected) << c.name;
  }
  std::string name = "host.example";
  // With no callback the name is text to be copied. Changing the buffer afterwards would show
  // through if the policy had kept the pointer.
  table_.setServerNameCheck(policy, nullptr, name.data());
  name[0] = 'X';  // the policy keeps its own copy
  EXPECT_STREQ(static_cast<const char*>(policy->expectedNameOrContext), "host.example");
  EXPECT_EQ(table_.get<TlsSelectLocalCertificateFn>(25)(
                policy, u"/C=/ST=/L=/O=/OU=/CN=nobody0000000000000000"),
            TLS_LOCAL_CERTIFICATE_NOT_FOUND);
  // The lookup failed, yet the policy is still marked as having a local certificate selected. The
  // flag records that a selection was requested, not that a certificate was found.
  EXPECT_EQ(policy->localCertificateSelected, 1u);
  table_.destroyPolicy(policy);
  EXPECT_EQ(table_.uninitialise(), 0u);
}

}  // namespace
}  // namespace seclinktest
