// Error records: the last failure of a connection as a message number and
// up to four typed arguments, formatted into text only when asked for, and
// the texts of the offered suites and protocols.
#include "front.h"

#include <ce/utf16.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace seclink {

namespace {

// Size in bytes of a record's text buffer, terminator included, so a formatted message holds at
// most 2047 bytes of text.
constexpr size_t kTextBytes = 2048;
// Upper limit in UTF-16 units for a message pattern and for a rendered text or status argument. It
// bounds each piece on its own; the assembled message is bounded by kTextBytes.
constexpr size_t kMaxCharacters = 1024;
// Static fallback text. getLastMessage may return this array itself instead of heap memory, so a
// caller must not free what it gets.
constexpr char kNoText[] = "Could not load error string.";

// One row of the string table. The markers %1 to %4 stand for the record's argument slots 0 to 3,
// so a report must pass its arguments in the order the text numbers them. Rows are found by id,
// not by position.
struct MessageTemplate {
  uint32_t id;
  const char* text;
};

// The string table of the layer's messages, in the user's language.
constexpr MessageTemplate kTemplates[] = {
    {1, "The operation completed sucessfully."},
    {2, "An unclassified SSL error occurred. (error code: %1)"},
    {3, "Could not load a localised SSL message for \"%1\""},
    {4, "An unclassified SSL network error occurred. (error code: %1)"},
    {5, "The SSL connection was unexpectedly terminated."},
    {6, "A local security certificate could not be loaded. (error code: %1)"},
    {7, "No local security certificates could be loaded."},
    {8, "One or more local security certificates could not be loaded."},
    {9, "Failed certificates:"},
    {10, "%1"},
    {11, "%1 [%2]"},
    {12, "The server sent an invalid security certificate. (error code: %1)"},
    {13, "The security certificate \"%1\" is not suitable for use in SSL connections."},
    {14,
     "The server sent an expired security certificate.  The certificate \"%1\" is valid from %2 to "
     "%3."},
    {15,
     "The server sent a security certificate that is not yet valid.  The certificate \"%1\" is "
     "valid from %2 to %3."},
    {16, "You have not chosen to trust \"%1\", the issuer of the server's security certificate."},
    {17,
     "The server sent a security certificate identifying \"%1\", the SSL connection was to "
     "\"%2\"."},
    {18,
     "The server sent a security certificate that could not be validated. (SSL provider code: %1)"},
    {19, "The security certificate \"%1\" could not be validated. (SSL provider code: %2)"},
    {20, "The security certificate \"%1\" (serial number %2) was revoked by \"%3\".  (Reason: %4)"},
    {21, "An unclassified SSL protocol error occurred. (error code: %1)"},
    {22, "None of the SSL cipher suites offered (%1) were accepted by the server."},
    {23, "Attempted to connect using the (%1) protocol(s).  The server is configured for %2."},
    {24, "Attempted to connect using the (%1) protocol(s).  The server rejected the connection."},
    {25, "The server sent an SSL alert: %1 (alert number %2)"},
    {26, "The client sent an SSL alert: %1 (alert number %2)"},
    {27, "The server sent an SSL alert: %1 (alert number %2 - fatal)"},
    {28, "The client sent an SSL alert: %1 (alert number %2 - fatal)"},
    {29, "The cryptographic security of the SSL connection has been compromised."},
    {30, "The SSL cryptography library failed.  (error code: %1)"},
    {31, "Socks5 handshake failed.  (error code: %1)"},
    {32, "The proxy could not connect to %1 port %2."},
    {33, "The proxy denied access to %1 port %2.\n"},
    {34,
     "The security certificate \"%1\" is not suitable for use in SSL connections.  Reason: "
     "Unsuitable Enhanced Key Usage field."},
    {35,
     "The security certificate \"%1\" is not suitable for use in SSL connections.  Reason: "
     "Unsuitable Key Usage field."},
    {36,
     "The security certificate \"%1\" is not suitable for use in SSL connections.  Reason: "
     "Unsuitable Basic constraints field."},
    {37,
     "The security certificate \"%1\" is not suitable for use in SSL connections.  Reason: Path "
     "length field limits chain length to %2 certificate(s)."},
    {38,
     "The security certificate \"%1\" is not suitable for use in SSL connections.  Reason: "
     "Certificate key length is longer than issuer certificate key length."},
    {39,
     "The security certificate \"%1\" is not suitable for use in SSL connections.  Reason: "
     "Certificate date range is outside issuer certificate date range."},
    {40,
     "The security certificate \"%1\" is not suitable for use in SSL connections.  Reason: "
     "Unsuitable Netscape Usage Extension field."},
    {41,
     "The security certificate \"%1\" is not suitable for use in SSL connections.  Reason: The "
     "maximum length of a certificate chain is %2."},
    {42,
     "The security certificate \"%1\" is not suitable for use in SSL connections.  Reason: "
     "Unrecognised critical extension \"%2\"."},
    {43,
     "The server certificate could not be checked for revocation as required by your SSL policy "
     "settings.  No corresponding CRL is available."},
    {44, "The server sent an expired security certificate."},
    {45, "You have not chosen to trust the issuer of the server's security certificate."},
    {46,
     "The server certificate could not be checked for revocation as required by your SSL policy "
     "settings.  No certificate revocation providers could be loaded."},
    {47,
     "The security certificate \"%1\" is not suitable for use in SSL connections.  Reason: "
     "Certificate key length, %2 bits, is too short."},
    {48, "The requested encryption level is not supported."},
};

// Fetches and widens the pattern for an id. On an unknown id it returns false and leaves out
// untouched, which lets formatErrorText try a second id with the same string.
bool loadTemplate(uint32_t id, std::u16string& out) {
  const char* text = messageTemplate(id);
  if (text == nullptr) return false;
  out = ce::widen(text);
  if (out.size() > kMaxCharacters) out.resize(kMaxCharacters);
  return true;
}

// Allocates a tagged argument. Kind 0 is text, 1 a status code, 2 a file time and 3 an integer;
// render and freeInsertValue branch on these numbers, so a new kind needs both checked. calloc
// zeroes the data, so a fresh kind 0 value has a null text, which renders as empty.
TlsInsertValue* newValue(uint32_t kind, uint32_t size) {
  auto* value = static_cast<TlsInsertValue*>(std::calloc(1, sizeof(TlsInsertValue)));
  if (value != nullptr) {
    value->kind = kind;
    value->size = size;
  }
  return value;
}

// Builds a text argument with its own copy of the characters. The size counts the terminator:
// "abc" gives 4. If the second allocation fails the shell is freed too, so the caller gets a
// complete value or null.
TlsInsertValue* textValue(const std::u16string& text) {
  TlsInsertValue* value = newValue(0, static_cast<uint32_t>(text.size() + 1));
  if (value == nullptr) return nullptr;
  value->data.text = static_cast<char16_t*>(std::calloc(text.size() + 1, sizeof(char16_t)));
  if (value->data.text == nullptr) {
    std::free(value);
    return nullptr;
  }
  // Copies only the characters; the terminator is the zeroed last unit from calloc.
  std::memcpy(value->data.text, text.data(), text.size() * sizeof(char16_t));
  return value;
}

// The longest result, 0xffffffff, takes 10 characters and a terminator, so the 16-byte buffer is
// enough.
std::u16string hex(uint32_t code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", code);
  return ce::widen(buffer);
}

// Turns one argument into text. A null value, a null text and an unknown kind all give an empty
// string, so an argument that could not be allocated leaves a gap in the message instead of
// stopping it.
std::u16string render(const TlsInsertValue* value) {
  if (value == nullptr) return {};
  switch (value->kind) {
    case 0: {
      if (value->data.text == nullptr) return {};
      std::u16string text(value->data.text, ce::wideLength(value->data.text, kMaxCharacters));
      return text;
    }
    case 1: {
      std::u16string message = platformStatusMessage(value->data.value);
      // Leaves room for the code in front: 10 characters of hex, 3 for the separator and 1008 of
      // message make 1021, within kMaxCharacters.
      if (message.size() > 1008) message.resize(1008);
      // Without a system text the code alone is shown, with no dangling separator.
      if (message.empty()) return hex(value->data.value);
      // Line breaks become spaces so the argument stays on one line inside the sentence, and the
      // loop below then drops those left at the end. Code 5 with the text "Access is denied." plus
      // CR LF comes out as "0x5 - Access is denied."
      for (char16_t& unit : message) {
        if (unit == u'\r' || unit == u'\n') unit = u' ';
      }
      while (!message.empty() && message.back() == u' ') message.pop_back();
      std::u16string out = hex(value->data.value) + u" - " + message;
      if (out.size() > kMaxCharacters) out.resize(kMaxCharacters);
      return out;
    }
    case 2:
      return longDateText(value->data.fileTime);
    case 3: {
      char buffer[16];
      // Printed as signed, so 0xffffffff shows as -1.
      std::snprintf(buffer, sizeof buffer, "%i", static_cast<int>(value->data.value));
      return ce::widen(buffer);
    }
    default:
      return {};
  }
}

// Frees the four values and the array that holds them. Slots may be null, as they are after
// takeConnectionMessage has moved the values out.
void freeArguments(TlsErrorRecord& record) {
  if (record.arguments == nullptr) return;
  for (int i = 0; i < 4; ++i) freeInsertValue(record.arguments[i]);
  std::free(record.arguments);
  record.arguments = nullptr;
}

// The record must have its mutex: callers test record.lock for null before they come here.
std::mutex& lockOf(TlsErrorRecord& record) { return *static_cast<std::mutex*>(record.lock); }

}  // namespace

const char* messageTemplate(uint32_t id) {
  for (const MessageTemplate& entry : kTemplates) {
    if (entry.id == id) return entry.text;
  }
  return nullptr;
}

TlsInsertValue* insertWideText(const char16_t* text) {
  // A null text still yields a value, one that renders as empty; a null result therefore means
  // only that memory ran out.
  if (text == nullptr) return newValue(0, 0);
  return textValue(std::u16string(text));
}

TlsInsertValue* insertText(const char* text) {
  if (text == nullptr) return newValue(0, 0);
  std::u16string wide;
  // One byte, one code unit: host names and similar texts.
  for (const char* p = text; *p != '\0'; ++p)
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  return textValue(wide);
}

TlsInsertValue* insertInteger(uint32_t number) {
  TlsInsertValue* value = newValue(3, 4);
  if (value != nullptr) value->data.value = number;
  return value;
}

TlsInsertValue* insertFileTime(const uint64_t* fileTime) {
  // A missing time becomes an empty text argument rather than a date made from zero.
  if (fileTime == nullptr) return newValue(0, 0);
  TlsInsertValue* value = newValue(2, 8);
  if (value != nullptr) value->data.fileTime = *fileTime;
  return value;
}

TlsInsertValue* insertStatusCode(uint32_t code) {
  TlsInsertValue* value = newValue(1, 4);
  if (value != nullptr) value->data.value = code;
  return value;
}

void freeInsertValue(TlsInsertValue* value) {
  if (value == nullptr) return;
  // Only kind 0 owns a second heap block; the other kinds keep their number inside the value.
  if (value->kind == 0) std::free(value->data.text);
  std::free(value);
}

// Overwrites the record without freeing anything, so it must not be run on one still in use. If it
// returns false the lock stays null, and the functions below treat the connection as having no
// record.
bool errorRecordInit(TlsErrorRecord& record) {
  record = {};
  record.lock = new (std::nothrow) std::mutex;
  return record.lock != nullptr;
}

// Deletes the mutex without taking it, so no other thread may still be using the record. It also
// ends the life of any text that getLastMessage returned. A second call finds only null pointers
// and does nothing.
void errorRecordClear(TlsErrorRecord& record) {
  freeArguments(record);
  std::free(record.text);
  record.text = nullptr;
  delete static_cast<std::mutex*>(record.lock);
  record = {};
}

// Stores a failure, replacing an earlier one that has not been read. The record path takes
// ownership of the four values whatever the outcome, so callers must not free or reuse them. The
// given status is returned unchanged, letting a caller report and return in one statement; only a
// failed allocation here turns it into TLS_OUT_OF_MEMORY.
TlsStatus reportConnectionMessage(ConnectionFront* connection, uint32_t messageId, TlsStatus status,
                                  TlsInsertValue* a1, TlsInsertValue* a2, TlsInsertValue* a3,
                                  TlsInsertValue* a4) {
  TlsInsertValue* values[4] = {a1, a2, a3, a4};
  // A back end with its own report function gets everything, and the connection's record is not
  // touched.
  if (backEnd().report != nullptr) return backEnd().report(connection, messageId, status, values);
  auto freeValues = [&] {
    for (TlsInsertValue* value : values) freeInsertValue(value);
  };
  if (connection == nullptr || connection->errorRecord.lock == nullptr) {
    freeValues();
    return status;
  }
  TlsErrorRecord& record = connection->errorRecord;
  std::lock_guard lock(lockOf(record));
  // Once the caller has read a text, later failures no longer replace it.
  if (record.formatted != 0) {
    freeValues();
    return status;
  }
  freeArguments(record);
  std::free(record.text);
  record.text = nullptr;
  record.messageId = 0;
  // These two statuses override whatever message was chosen: the text becomes the unclassified one
  // with the status as its %1. The old first value is freed before its slot is reused.
  if (status == TLS_OUT_OF_MEMORY || status == TLS_BUFFER_OVERRUN) {
    messageId = kMsgUnclassified;
    freeInsertValue(values[0]);
    values[0] = insertInteger(status);
  }
  record.messageId = messageId;
  record.arguments = static_cast<TlsInsertValue**>(std::calloc(4, sizeof(TlsInsertValue*)));
  if (record.arguments == nullptr) {
    freeValues();
    return TLS_OUT_OF_MEMORY;
  }
  // From here the record owns the values, so a failure to allocate the text below must not free
  // them.
  for (int i = 0; i < 4; ++i) record.arguments[i] = values[i];
  record.text = static_cast<char*>(std::calloc(kTextBytes, 1));
  if (record.text == nullptr) return TLS_OUT_OF_MEMORY;
  return status;
}

// Forgets an unread message. One that has been formatted stays, for the same reason as in
// reportConnectionMessage: its text may be in a caller's hands.
void clearConnectionMessage(ConnectionFront* connection) {
  if (backEnd().clearMessage != nullptr) return backEnd().clearMessage(connection);
  if (connection == nullptr || connection->errorRecord.lock == nullptr) return;
  TlsErrorRecord& record = connection->errorRecord;
  std::lock_guard lock(lockOf(record));
  if (record.formatted != 0) return;
  freeArguments(record);
  std::free(record.text);
  record.text = nullptr;
  record.messageId = 0;
}

// Goes through the move assignment, which frees the old values first, so the slots must start out
// null.
TakenReport::TakenReport(TakenReport&& other) noexcept { *this = std::move(other); }

TakenReport& TakenReport::operator=(TakenReport&& other) noexcept {
  // Without this test a self-move would free the values and then store the freed pointers back.
  if (this == &other) return *this;
  for (TlsInsertValue*& value : values) freeInsertValue(value);
  messageId = std::exchange(other.messageId, 0);
  for (int i = 0; i < 4; ++i) values[i] = std::exchange(other.values[i], nullptr);
  return *this;
}

TakenReport::~TakenReport() {
  for (TlsInsertValue* value : values) freeInsertValue(value);
}

// Moves an unread message out of the record, leaving the record as if nothing had been reported.
// The result is empty, with messageId 0, when there is no record, no message, or the text was
// already formatted. Pair it with putBackConnectionMessage to keep a first failure while later
// steps may report their own.
TakenReport takeConnectionMessage(ConnectionFront* connection) {
  TakenReport taken;
  if (connection == nullptr || connection->errorRecord.lock == nullptr) return taken;
  TlsErrorRecord& record = connection->errorRecord;
  std::lock_guard lock(lockOf(record));
  if (record.formatted != 0 || record.messageId == 0) return taken;
  taken.messageId = std::exchange(record.messageId, 0);
  if (record.arguments != nullptr) {
    // Nulling each slot hands the value over, so freeArguments below releases just the array.
    for (int i = 0; i < 4; ++i) taken.values[i] = std::exchange(record.arguments[i], nullptr);
  }
  freeArguments(record);
  std::free(record.text);
  record.text = nullptr;
  return taken;
}

// Restores what takeConnectionMessage returned, replacing any unread message reported in between.
// The lock is not held here, because both functions it calls take the mutex themselves and it is
// not recursive.
TlsStatus putBackConnectionMessage(ConnectionFront* connection, TakenReport report,
                                   TlsStatus status) {
  if (report.messageId == 0) {
    // Nothing was reported with it: nor is what came after it its message.
    clearConnectionMessage(connection);
    return status;
  }
  TlsInsertValue* values[4];
  // Emptying the report's slots keeps its destructor from freeing values that now pass to
  // reportConnectionMessage.
  for (int i = 0; i < 4; ++i) values[i] = std::exchange(report.values[i], nullptr);
  return reportConnectionMessage(connection, report.messageId, status, values[0], values[1],
                                 values[2], values[3]);
}

// Builds the text once; the caller must hold the record's lock. For example, the pattern "The
// proxy could not connect to %1 port %2." with a host text in slot 0 and the integer 443 in slot 1
// ends in "port 443."
void formatErrorText(TlsErrorRecord& record) {
  if (record.formatted != 0) return;
  // Set before any work, so the record is frozen even if formatting fails, and even if there was
  // no message yet: a read on a fresh record settles on the success text and later failures are
  // dropped.
  record.formatted = 1;
  if (record.messageId == 0) record.messageId = kMsgSuccess;
  if (record.text == nullptr) record.text = static_cast<char*>(std::calloc(kTextBytes, 1));
  if (record.text == nullptr) return;
  std::u16string pattern;
  if (!loadTemplate(record.messageId, pattern) && !loadTemplate(kMsgUnclassified, pattern)) {
    // sizeof counts the terminator, so the copy is a complete string.
    std::memcpy(record.text, kNoText, sizeof kNoText);
    return;
  }
  std::u16string arguments[4];
  for (int i = 0; i < 4; ++i)
    arguments[i] = record.arguments != nullptr ? render(record.arguments[i]) : std::u16string();
  std::string text = toSystemCodePage(insertArguments(pattern, arguments));
  // Keeps one byte free for the terminator written below.
  size_t n = std::min(text.size(), kTextBytes - 1);
  std::memcpy(record.text, text.data(), n);
  record.text[n] = '\0';
}

// Returns the message, formatting it on the first call. The text belongs to the record and stays
// valid until errorRecordClear, since the formatted flag stops reports and clears from freeing it.
const char* getLastMessage(ConnectionFront* connection) {
  if (connection == nullptr || connection->errorRecord.lock == nullptr) return kNoText;
  TlsErrorRecord& record = connection->errorRecord;
  std::lock_guard lock(lockOf(record));
  formatErrorText(record);
  // The text is null when its buffer could not be allocated; the static fallback serves then.
  return record.text != nullptr ? record.text : kNoText;
}

namespace {

struct TextRow {
  uint32_t key;
  const char* text;
};

// Matches the whole key, not single bits, and gives the caller's default when no row fits.
const char* lookUp(const TextRow* rows, size_t count, uint32_t key, const char* otherwise) {
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].key == key) return rows[i].text;
  }
  return otherwise;
}

// The device's suite and protocol names, as its messages show them.
constexpr TextRow kOfferedSuites[] = {
    {1, "TLS_RSA_WITH_3DES_SHA"},
    {2, "TLS_RSA_WITH_RC4_MD5 | TLS_RSA_WITH_RC4_SHA"},
};
constexpr TextRow kOfferedProtocols[] = {{1, "SSL V3.0"}, {2, "TLS V1.0"}};
constexpr TextRow kServerProtocols[] = {{1, "SSL V3.0"}, {2, "TLS V1.0"}};

}  // namespace

// Classes 1 and 2 name their own suites; any other value, 0 included, lists all three.
const char* offeredCipherSuitesText(uint32_t cipherClass) {
  return lookUp(kOfferedSuites, std::size(kOfferedSuites), cipherClass,
                "TLS_RSA_WITH_RC4_MD5 | TLS_RSA_WITH_RC4_SHA | TLS_RSA_WITH_3DES_SHA");
}

// Mask 1 gives "SSL V3.0" and 2 gives "TLS V1.0". Mask 3 has no row and falls to the default
// naming both, as does 0.
const char* offeredProtocolsText(uint32_t mask) {
  return lookUp(kOfferedProtocols, std::size(kOfferedProtocols), mask, "TLS V1.0 | SSL V3.0");
}

// Unlike the offered protocols, an unknown value gives an empty string, never a null pointer.
const char* serverProtocolText(uint32_t protocol) {
  return lookUp(kServerProtocols, std::size(kServerProtocols), protocol, "");
}

}  // namespace seclink
