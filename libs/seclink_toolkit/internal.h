// The back end of seclink_b's toolkit build: connections over the platform's
// TLS toolkit, the certificate path checks, the session store, the shared
// random generator and this build's messages.
#pragma once

#include "front.h"
#include "keystore.h"
#include "seclink_toolkit.h"

#include <ce/toolkit.h>

#include <cstdint>
#include <string>
#include <vector>

namespace seclink::toolkit {

// 16384 plaintext, 2048 expansion, 5 header.
constexpr uint32_t kRecordBufferSize = 18437;
constexpr uint32_t kMaxPath = 10;

// Connection flags.
constexpr uint32_t kFlagContext = 1;    // the toolkit context exists
constexpr uint32_t kFlagCompleted = 2;  // the handshake or SOCKS negotiation completed

// The messages of this build that differ from the front's numbering.
constexpr uint32_t kMsgShortKey = 44;

struct LastMessage {
  bool present = false;
  std::string text;
  bool hasArgument[4] = {};
  std::string arguments[4];
};

}  // namespace seclink::toolkit

struct TlsConnection : seclink::ConnectionFront {
  ce::TkContext* context = nullptr;
  void* contextMemory = nullptr;
  TlsReadCallback read = nullptr;
  TlsWriteCallback write = nullptr;
  void* readReference = nullptr;
  void* writeReference = nullptr;
  uint8_t* recordBuffer = nullptr;
  uint32_t recordBufferSize = seclink::toolkit::kRecordBufferSize;
  TlsTkServerNameCheckCallback nameCheck = nullptr;
  std::string expectedName;  // a copy of the policy's
  bool haveExpectedName = false;
  uint32_t flags = 0;
  TlsStatus alertStatus = 0;  // of the last fatal alert received
  // The policy's trusted certificates as the path building compares them.
  std::vector<ce::TkCertificate*> trusted;
  // The server's certificate while its name is decided.
  const ce::TkCertificate* judging = nullptr;
  // Whether the last transport read of a handshake step delivered bytes.
  bool delivered = false;
  seclink::toolkit::LastMessage message;
};

namespace seclink::toolkit {

// An 8-bit text with one code unit per byte, as the host-name match takes it.
std::u16string bytesAsUnits(const char* text);

// --- statuses (status.cpp) ---
TlsStatus statusOfToolkitCode(int code);
int toolkitCodeOfStatus(TlsStatus status);
TlsStatus statusOfAlert(int description);

// --- messages (messages.cpp) ---
TlsStatus reportMessage(ConnectionFront* connection, uint32_t id, TlsStatus status,
                        TlsInsertValue* (&arguments)[4]);
const char* lastMessage(TlsConnection* connection);
const char* lastMessageArgument(TlsConnection* connection, uint32_t n);

// --- process-wide state (backend.cpp) ---
// The shared generator, created on first use: TLS_OK, 9 or 8.
TlsStatus randomBytes(void* buffer, size_t length);
void destroyGenerator();

// --- sessions (sessions.cpp) ---
int storeSession(void* argument, uint32_t keyLength, const uint8_t* key, uint32_t sessionLength,
                 const uint8_t* session);
int fetchSession(void* argument, uint32_t keyLength, const uint8_t* key, uint8_t* session,
                 uint32_t* length);
int deleteSession(void* argument, uint32_t keyLength, const uint8_t* key);
void freeSessions();
size_t sessionCount();

// --- connections (connection.cpp) ---
TlsStatus createConnection(TlsConnection** out);
void destroyConnection(TlsConnection** connection);
TlsStatus applyPolicy(TlsConnection* connection, const TlsPolicy* policy);
TlsStatus clientHandshake(TlsConnection* connection, TlsReadCallback read, TlsWriteCallback write,
                          void* reference);
TlsStatus sendRecord(TlsConnection* connection, TlsSendSourceCallback source,
                     TlsWriteCallback write, void* reference);
TlsStatus receiveRecord(TlsConnection* connection, TlsReadCallback read,
                        TlsReceiveSinkCallback sink, void* reference);
TlsStatus closeConnection(TlsConnection* connection);

// --- the server's chain (path.cpp) ---
int certificateMessage(void* argument, ce::TkContext* context, const ce::TkDerCertificate* list,
                       uint32_t count);
int certificateDecision(void* argument, int verdict, int trusted);
// 8-bit slot 51: 0 or 59.
TlsStatus matchHostName(const char* certificateName, const char* host);

}  // namespace seclink::toolkit
