// Error records: messages with each kind of argument, the record freezing at
// its first read, and the provider's status codes as the layer tells them.
#include "support.h"

#include <ce/security.h>

namespace seclinktest {
namespace {

using namespace seclink;

// Gives each test a connection with a default policy already applied, so reports can be made on it
// at once. Tests that need an unread record after reading this one create a further connection,
// because the first read fixes the text.
class SeclinkErrorRecordTest : public LayerTest {
 protected:
  // The base setup runs first because the inherited table_ is used straight after it; TearDown
  // goes the other way and gives both objects back before the base class cleans up.
  void SetUp() override {
    LayerTest::SetUp();
    connection_ = table_.createConnection();
    policy_ = table_.createPolicy();
    table_.applyPolicy(connection_, policy_);
  }
  void TearDown() override {
    table_.destroyConnection(connection_);
    table_.destroyPolicy(policy_);
    LayerTest::TearDown();
  }
  TlsConnection* connection_ = nullptr;
  TlsPolicy* policy_ = nullptr;
};

// 1 January 2009 and 2010, 00:00 UTC, as file times.
constexpr uint64_t kJanuary2009 = 128752416000000000ull;
// File times count 100-nanosecond ticks, 864,000,000,000 a day, so this is the 2009 value plus 365
// days of ticks.
constexpr uint64_t kJanuary2010 = 129067776000000000ull;

// Each row reports one message on a new connection and compares the whole rendered text, so
// punctuation, double spaces and date wording are all part of what is checked.
TEST_F(SeclinkErrorRecordTest, MessagesWithEachKindOfArgument) {
  struct Case {
    const char* name;
    uint32_t id;
    TlsStatus status;
    // A function rather than a ready list, so the inserts are built only when their row runs, just
    // before they are passed to the report.
    std::function<std::vector<TlsInsertValue*>()> arguments;
    const char* expected;
  };
  const uint64_t start = kJanuary2009, end = kJanuary2010;
  const Case cases[] = {
      {"nothing reported", 0, 0, [] { return std::vector<TlsInsertValue*>{}; },
       "The operation completed sucessfully."},
      {"provider code", kMsgUnclassified, 5,
       [] { return std::vector{insertStatusCode(0x80090304)}; },
       "An unclassified SSL error occurred. (error code: 0x80090304)"},
      {"integer", kMsgNetwork, 7, [] { return std::vector{insertInteger(7)}; },
       "An unclassified SSL network error occurred. (error code: 7)"},
      {"dates", kMsgExpired, 70,
       [&] {
         // insertFileTime is given addresses, so start and end are locals of the test that outlive
         // every row; the lambda captures them by reference to pass on those same addresses.
         return std::vector{insertWideText(u"host.example"), insertFileTime(&start),
                            insertFileTime(&end)};
       },
       "The server sent an expired security certificate.  The certificate \"host.example\" is "
       "valid from Thursday, "
       "January 1, 2009 to Friday, January 1, 2010."},
      {"8-bit texts", kMsgWrongName, 59,
       [] {
         // Narrow strings here, where the dates row passes its host name as UTF-16; both forms
         // have to end up in the same kind of text.
         return std::vector{insertText("cert.example"), insertText("other")};
       },
       "The server sent a security certificate identifying \"cert.example\", the SSL connection "
       "was to \"other\"."},
      {"missing arguments render empty", kMsgRevoked, 76,
       [] { return std::vector{insertText(nullptr)}; },
       "The security certificate \"\" (serial number ) was revoked by \"\".  (Reason: )"},
      {"out of memory becomes message 2", kMsgWrongName, 9,
       [] { return std::vector{insertText("x")}; },
       "An unclassified SSL error occurred. (error code: 9)"},
      {"buffer overrun becomes message 2", kMsgCompromised, 30,
       [] { return std::vector<TlsInsertValue*>{}; },
       "An unclassified SSL error occurred. (error code: 30)"},
      {"line feed kept", 33, 34,
       [] {
         // Message 33 ends in a line feed, and the expected text keeps it: rendering must not trim
         // trailing white space.
         return std::vector{insertText("proxy"), insertInteger(1080)};
       },
       "The proxy denied access to proxy port 1080.\n"},
  };
  for (const Case& c : cases) {
    TlsConnection* connection = table_.createConnection();
    // Id 0 stands for no report at all, so that row reads the text of an untouched record.
    if (c.id != 0) {
      auto values = c.arguments();
      // Pads the list with null pointers so that values[0] to values[3] can be indexed. The buffer
      // overrun row, for example, goes from no inserts to four nulls.
      values.resize(4, nullptr);
      // The status comes back unchanged even where the text is replaced: status 9 with
      // kMsgWrongName still returns 9, though the message becomes the unclassified one and the
      // insert "x" does not appear.
      EXPECT_EQ(reportConnectionMessage(connection, c.id, c.status, values[0], values[1], values[2],
                                        values[3]),
                c.status)
          << c.name;
    }
    EXPECT_EQ(table_.lastMessage(connection), c.expected) << c.name;
    table_.destroyConnection(connection);
  }
}

TEST_F(SeclinkErrorRecordTest, RecordTakesTheLastReportUntilFirstReadThenFreezes) {
  reportConnectionMessage(connection_, kMsgTerminated, 4);
  reportConnectionMessage(connection_, kMsgCompromised, 45);
  // This first read renders the second report, not the first, and fixes the record from here on.
  EXPECT_EQ(table_.lastMessage(connection_),
            "The cryptographic security of the SSL connection has been compromised.");
  // Later failures still return their status but no longer replace the text.
  EXPECT_EQ(reportConnectionMessage(connection_, kMsgTerminated, 4, insertText("dropped")), 4u);
  EXPECT_EQ(table_.lastMessage(connection_),
            "The cryptographic security of the SSL connection has been compromised.");
  // Looks at the record itself: formatted is 1 after the read, and the id is still that of the
  // second report, so the late one changed neither text nor id.
  TlsErrorRecord* record = table_.get<TlsGetErrorRecordFn>(TLS_SLOT_GET_ERROR_RECORD)(connection_);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->formatted, 1u);
  EXPECT_EQ(record->messageId, uint32_t{kMsgCompromised});
}

// A report taken out of the record (as the chain search keeps the reason
// of its best path) leaves none behind and reads as it was when put back,
// whatever was reported meanwhile; an empty one put back leaves no message.
TEST_F(SeclinkErrorRecordTest, AReportTakenOutReadsAsItWasWhenPutBack) {
  reportConnectionMessage(connection_, kMsgPathLength, 61, insertText("Limited CA"),
                          insertInteger(1));
  // Taking the report resets the id to 0, so the "Other Root" report that follows starts from an
  // empty record and must then give way to the one put back.
  TakenReport taken = takeConnectionMessage(connection_);
  EXPECT_EQ(connection_->errorRecord.messageId, 0u);
  reportConnectionMessage(connection_, kMsgUntrustedIssuer, 61, insertText("Other Root"));
  EXPECT_EQ(putBackConnectionMessage(connection_, std::move(taken), 61), 61u);
  EXPECT_EQ(table_.lastMessage(connection_),
            "The security certificate \"Limited CA\" is not suitable for use in SSL connections.  "
            "Reason: Path length field limits chain length to 1 certificate(s).");

  // A new connection is needed because reading the message above froze the first one's record.
  TlsConnection* other = table_.createConnection();
  reportConnectionMessage(other, kMsgUntrustedIssuer, 61, insertText("Other Root"));
  // Putting back an empty report wipes the pending "Other Root" message, yet the call still
  // returns the status passed in, 59, not the 61 reported earlier.
  EXPECT_EQ(putBackConnectionMessage(other, TakenReport{}, 59), 59u);
  EXPECT_EQ(other->errorRecord.messageId, 0u);
  table_.destroyConnection(other);
}

// Checks both results of mapSecurityStatus: the status it returns and the message it leaves on the
// connection. Several codes share status 61 but differ in text, so the status alone would not tell
// them apart.
TEST_F(SeclinkErrorRecordTest, ProviderStatusMappingTable) {
  struct Case {
    const char* name;
    ce::SECURITY_STATUS code;
    uint32_t mask, cipherClass, serverProtocol;
    TlsStatus expected;
    const char* message;
  };
  // In the mismatch rows, mask 2 is worded as TLS V1.0 and mask 1 as SSL V3.0. All three return
  // 47; the text depends on the mask, the cipher class and whether serverProtocol is nonzero.
  const Case cases[] = {
      {"success", ce::SEC_E_OK, 2, 0, 0, 0, "The operation completed sucessfully."},
      {"expired", ce::SEC_E_CERT_EXPIRED, 2, 0, 0, 70,
       "The server sent an expired security certificate."},
      {"altered", ce::SEC_E_MESSAGE_ALTERED, 2, 0, 0, 18,
       "An unclassified SSL error occurred. (error code: 0x8009030f)"},
      {"untrusted root", ce::SEC_E_UNTRUSTED_ROOT, 2, 0, 0, 61,
       "You have not chosen to trust the issuer of the server's security certificate."},
      {"unknown certificate", ce::SEC_E_CERT_UNKNOWN, 2, 0, 0, 61,
       "The server sent an invalid security certificate. (error code: 0x80090327)"},
      {"bad signature", ce::TRUST_E_CERT_SIGNATURE, 2, 0, 0, 61,
       "The server sent an invalid security certificate. (error code: 0x80096004)"},
      {"mismatch, both protocols, restricted class", ce::SEC_E_ALGORITHM_MISMATCH, 3, 1, 0, 47,
       "None of the SSL cipher suites offered (TLS_RSA_WITH_3DES_SHA) were accepted by the "
       "server."},
      {"mismatch, server protocol known", ce::SEC_E_ALGORITHM_MISMATCH, 2, 0, 1, 47,
       "Attempted to connect using the (TLS V1.0) protocol(s).  The server is configured for SSL "
       "V3.0."},
      {"mismatch, server protocol unknown", ce::SEC_E_ALGORITHM_MISMATCH, 1, 0, 0, 47,
       "Attempted to connect using the (SSL V3.0) protocol(s).  The server rejected the "
       "connection."},
      {"anything else", ce::SEC_E_INTERNAL_ERROR, 2, 0, 0, 5,
       "An unclassified SSL error occurred. (error code: 0x80090304)"},
  };
  for (const Case& c : cases) {
    TlsConnection* connection = table_.createConnection();
    TlsPolicy* policy = table_.createPolicy();
    policy->protocolMask = c.mask;
    policy->cipherClass = c.cipherClass;
    // The mask and class are set on the policy before it is applied, while serverProtocol is
    // written directly to the connection.
    table_.applyPolicy(connection, policy);
    connection->serverProtocol = c.serverProtocol;
    EXPECT_EQ(mapSecurityStatus(connection, c.code), c.expected) << c.name;
    EXPECT_EQ(table_.lastMessage(connection), c.message) << c.name;
    table_.destroyPolicy(policy);
    table_.destroyConnection(connection);
  }
}

}  // namespace
}  // namespace seclinktest

namespace seclinktest {
namespace {

// Has the parameter list of the provider entry it replaces. It refuses every request and leaves
// the credential handle unwritten.
ce::SECURITY_STATUS refuseCredentials(ce::LPWSTR, ce::LPWSTR, ce::ULONG, void*, void*, void*, void*,
                                      ce::CredHandle*, ce::TimeStamp*) {
  return ce::SEC_E_ALGORITHM_MISMATCH;
}

// A provider that cannot offer any suite: the measurement finds nothing, and
// slot 5 says so without touching the network.
TEST_F(SeclinkErrorRecordTest, NoUsableSuiteRefusesBeforeTheNetwork) {
  // The provider table is shared beyond this test, so the real entry is kept and put back at the
  // end. The checks in between are EXPECT ones, which do not stop the test on failure and so
  // cannot skip the restore.
  auto saved = provider().AcquireCredentialsHandleW;
  provider().AcquireCredentialsHandleW = refuseCredentials;
  // Clears the stored range so that the next query has to measure through the refusing provider.
  state().strengthRange = 0;
  EXPECT_EQ(table_.get<TlsGetCipherStrengthRangeFn>(TLS_SLOT_GET_CIPHER_STRENGTH_RANGE)(), 0u);
  // SetUp applied the policy before this change, so it is applied again below.
  table_.setProtocols(policy_, TLS_PROTOCOL_TLS1, 0);
  table_.applyPolicy(connection_, policy_);
  SocketTransport untouched;  // no socket: any read or write would fail
  EXPECT_EQ(table_.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(connection_, SocketTransport::read,
                                                           SocketTransport::write, &untouched),
            TLS_NO_CIPHER);
  EXPECT_EQ(table_.lastMessage(connection_), "The requested encryption level is not supported.");
  // The other handshake slot gets its own connection, since the record of connection_ has been
  // read. It returns the same status but leaves no message, so the text is that of an empty
  // record.
  TlsConnection* other = table_.createConnection();
  table_.applyPolicy(other, policy_);
  EXPECT_EQ(table_.get<TlsSocksConnectFn>(TLS_SLOT_HANDSHAKE_THEN_SOCKS)(
                other, SocketTransport::read, SocketTransport::write, &untouched, "host", 1080),
            TLS_NO_CIPHER);
  EXPECT_EQ(table_.lastMessage(other), "The operation completed sucessfully.");
  table_.destroyConnection(other);
  provider().AcquireCredentialsHandleW = saved;
  // The range is not reset here, so a result of 0 must not be kept as final: the query measures
  // again once the provider works. The low 16 bits hold the minimum, 128, and the high bits the
  // maximum, 256, together 0x01000080.
  EXPECT_EQ(table_.get<TlsGetCipherStrengthRangeFn>(TLS_SLOT_GET_CIPHER_STRENGTH_RANGE)(),
            128u | (256u << 16));
}

}  // namespace
}  // namespace seclinktest
