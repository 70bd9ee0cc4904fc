// ZrpCore: the gateway protocol core that the session engine loads. It runs
// ZRP sessions over byte streams that the engine owns; it has no threads,
// sockets or timers of its own and reaches the engine only through the
// engine's ZrpUserProgramTable. Two functions leave the library:
// ZrpCoreLoad (binds the engine once per process and returns the
// ZrpSessionTable) and ZrpIsProtocolZrp (tests a stream's signature).
//
// Every table starts with its size in bytes as a 32-bit word, followed by its
// function pointers in slot order; the sizes are the real sizes of this build.
//
// Ownership: ZrpBuffers are allocated only by the engine's UPAllocateBuffer
// and given back only through UPFreeBuffer. A buffer ZrpCore allocated for a
// message stays ZrpCore's after UPSend. A buffer handed to ZrpDataArrived is
// given back at the end of a successful call and stays the engine's when the
// call fails or the buffer holds no bytes. Records handed to engine callbacks
// (tickets, endpoints, parameters, service lists) are valid only during the
// callback. No C++ exception ever leaves the library.
#pragma once

#include "common/gateway/status.h"

#include <cstddef>
#include <cstdint>

#define ZRPCORE_EXPORT __attribute__((visibility("default")))

extern "C" {

// Opaque handles.
struct ZrpSession;
struct ZrpChannel;
struct ZrpLoadedService;  // a service handle

// The first word of a channel record belongs to the service that owns the
// channel (0 when the channel is made); ZrpCore never reads it.
inline void** ZrpChannelServiceContext(ZrpChannel* channel) {
  return reinterpret_cast<void**>(channel);
}

// ZrpSessionKind: the kind argument of ZrpCreateSession.
constexpr uint32_t ZRP_SESSION_KIND_SERVER = 0u;
constexpr uint32_t ZRP_SESSION_KIND_FORWARDING = 1u;
constexpr uint32_t ZRP_SESSION_KIND_CLIENT = 2u;

// Session states, as an engine sees them in traces and tests.
constexpr uint32_t ZRP_STATE_DEAD = 0u;
constexpr uint32_t ZRP_STATE_CLIENT_CREATED = 1u;
constexpr uint32_t ZRP_STATE_FORWARDER_CREATED = 2u;
constexpr uint32_t ZRP_STATE_SERVER_CREATED = 3u;
constexpr uint32_t ZRP_STATE_BIND_SENT = 5u;
constexpr uint32_t ZRP_STATE_FORWARDED_BIND_SENT = 6u;
constexpr uint32_t ZRP_STATE_AWAITING_ACCEPT = 7u;
constexpr uint32_t ZRP_STATE_AWAITING_FORWARD = 8u;
constexpr uint32_t ZRP_STATE_FORWARD_ANSWERED = 9u;
constexpr uint32_t ZRP_STATE_FORWARD_CONNECTED = 10u;
constexpr uint32_t ZRP_STATE_OPEN = 11u;
constexpr uint32_t ZRP_STATE_FINISH_SENT = 12u;
constexpr uint32_t ZRP_STATE_AWAITING_PEER_FINISH = 13u;
constexpr uint32_t ZRP_STATE_AWAITING_FINISH_RESPONSE = 14u;
constexpr uint32_t ZRP_STATE_SUSPENDED = 15u;
constexpr uint32_t ZRP_STATE_CLOSED = 16u;
constexpr uint32_t ZRP_STATE_RESUME_SENT = 17u;
constexpr uint32_t ZRP_STATE_AWAITING_RESUME_ACCEPT = 18u;

// A buffer of the engine. The first two words are the engine's own.
struct ZrpBuffer {
  void* engineWord1;
  void* engineWord2;
  ZrpBuffer* next;  // chain link: the next buffer of the message or queue
  uint32_t kind;    // 0 owns its storage, 1 borrows it
  uint8_t* storageStart;
  uint8_t* storageEnd;
  uint8_t* dataStart;
  uint8_t* dataEnd;        // the write cursor while a message is built
  uint8_t firstOfMessage;  // set on the buffer that begins a message
  uint8_t ackFieldWidth;   // 0, 1 or 2 bytes
  uint8_t* ackField;       // where the message's ACK count lies
};

constexpr uint32_t ZRP_BUFFER_KIND_STORAGE = 0u;
constexpr uint32_t ZRP_BUFFER_KIND_DESCRIPTOR = 1u;

struct ZrpCreateSessionParameters {
  uint32_t unused;
  uint32_t openTimeout;   // ms; 0 keeps 30000
  uint32_t closeTimeout;  // ms; 0 keeps 30000
};

struct ZrpSecurityTicket {
  uint32_t type;  // only 0
  uint32_t length;
  const uint8_t* bytes;
};

struct ZrpDestinationEndpoint {
  uint32_t addressType;  // 0 to 3; 1 and 2 need bytes
  uint32_t length;
  const uint8_t* bytes;
};

struct ZrpKeepAliveParameters {
  uint32_t clientInterval;  // ms the client is to use; 0 none
  uint32_t serverInterval;  // ms the server uses itself; 0 none
};

constexpr uint32_t ZRP_RECONNECT_TICKET_MAX = 256u;

struct ZrpReliabilityParameters {
  uint16_t firstAckParameter;
  uint16_t secondAckParameter;
  uint32_t nextExpectedSequence;
  uint8_t ticketVersion;  // 1 (length exactly 8) or 2 (at most 256)
  uint16_t ticketLength;
  uint8_t ticket[ZRP_RECONNECT_TICKET_MAX];
};

// A service list is an array of service handles with a count beside it.
typedef ZrpLoadedService* ZrpServiceList;

// The engine calls a timer callback with the context it was armed with.
typedef ZrpStatus (*ZrpTimerCallback)(void* context);

// The engine's table: words 1 to 10 and 13 to 15 must be present; 11, 12 and
// 16 may be null. UPSendKeepAlive is used only when size is
// ZRP_USER_PROGRAM_TABLE_SIZE (the table holds that word).
struct ZrpUserProgramTable {
  uint32_t size;
  ZrpStatus (*UPStopTimer)(ZrpSession* session, void* timer);
  ZrpStatus (*UPForwardedOpenResponse)(ZrpSession* session, ZrpSecurityTicket* ticket);
  ZrpStatus (*UPForwardedOpenRequest)(ZrpSession* session, ZrpSecurityTicket* ticket,
                                      ZrpDestinationEndpoint* endpoint);
  ZrpStatus (*UPAllocateBuffer)(ZrpSession* session, uint32_t kind, uint32_t size,
                                ZrpBuffer** buffer);
  ZrpStatus (*UPServiceSupport)(ZrpSession* session, void* request);
  ZrpStatus (*UPFreeBuffer)(ZrpSession* session, ZrpBuffer* buffer);
  ZrpStatus (*UPSessionClosed)(ZrpSession* session, uint32_t closeType);
  ZrpStatus (*UPSessionClosing)(ZrpSession* session, uint32_t closeType, uint32_t* answer,
                                uint32_t serviceStatus);
  ZrpStatus (*UPSessionOpenResponse)(ZrpSession* session, ZrpSecurityTicket* ticket,
                                     ZrpReliabilityParameters* reliability,
                                     ZrpKeepAliveParameters* keepAlive, uint16_t serviceCount,
                                     ZrpServiceList* services);
  ZrpStatus (*UPSessionOpenRequest)(ZrpSession* session, ZrpSecurityTicket* ticket,
                                    ZrpReliabilityParameters* reliability,
                                    ZrpKeepAliveParameters* keepAlive, uint16_t serviceCount,
                                    ZrpServiceList* services);
  ZrpStatus (*UPSessionResumeResponse)(ZrpSession* session, ZrpSecurityTicket* ticket,
                                       ZrpReliabilityParameters* reliability);
  ZrpStatus (*UPReconnectRequest)(ZrpSession* session, ZrpSecurityTicket* ticket,
                                  ZrpReliabilityParameters* reliability);
  ZrpStatus (*UPStartTimer)(ZrpSession* session, uint32_t milliseconds, ZrpTimerCallback callback,
                            void* context, void** timer);
  ZrpStatus (*UPTrace)(ZrpSession* session, const char* text);
  ZrpStatus (*UPSend)(ZrpSession* session, ZrpBuffer* buffer);
  ZrpStatus (*UPSendKeepAlive)(ZrpSession* session, ZrpBuffer* buffer);
};

// Size of a full engine table, and of one without UPSendKeepAlive.
constexpr uint32_t ZRP_USER_PROGRAM_TABLE_SIZE = sizeof(ZrpUserProgramTable);
constexpr uint32_t ZRP_USER_PROGRAM_TABLE_BASE_SIZE =
    offsetof(ZrpUserProgramTable, UPSendKeepAlive);

// The service's load entry point and its service-facing tables.
struct ZrpServiceLoadBlock;
struct ZrpServiceDescriptor;
typedef ZrpStatus (*ZrpServiceLoadEntry)(ZrpLoadedService* service, ZrpServiceLoadBlock* block,
                                         ZrpServiceDescriptor** descriptor);

// The table ZrpCoreLoad returns.
struct ZrpSessionTable {
  uint32_t size;
  ZrpStatus (*ZrpAcceptResumedSession)(ZrpSession* session, ZrpSecurityTicket* ticket,
                                       ZrpReliabilityParameters* reliability);
  ZrpStatus (*ZrpAcceptSession)(ZrpSession* session, ZrpSecurityTicket* ticket,
                                ZrpReliabilityParameters* reliability,
                                ZrpKeepAliveParameters* keepAlive, uint16_t serviceCount,
                                ZrpLoadedService** services);
  ZrpStatus (*ZrpConnectForwardedSession)(ZrpSession* session, ZrpSecurityTicket* ticket);
  ZrpStatus (*ZrpCreateSession)(uint32_t kind, ZrpCreateSessionParameters* parameters,
                                ZrpSession** session);
  ZrpStatus (*ZrpCloseSession)(ZrpSession* session, uint32_t closeType, uint32_t serviceStatus);
  ZrpStatus (*ZrpDataArrived)(ZrpSession* session, ZrpBuffer* buffer);
  ZrpStatus (*ZrpDestroySession)(ZrpSession* session);
  ZrpStatus (*ZrpForwardSession)(ZrpSession* outgoing, ZrpSession* incoming,
                                 ZrpSecurityTicket* ticket, ZrpDestinationEndpoint* endpoint);
  ZrpStatus (*ZrpLoadService)(ZrpServiceLoadEntry load, ZrpLoadedService** service,
                              void** engineEntry);
  ZrpStatus (*ZrpOpenSession)(ZrpSession* session, ZrpSecurityTicket* ticket,
                              ZrpReliabilityParameters* reliability,
                              ZrpKeepAliveParameters* keepAlive, ZrpDestinationEndpoint* endpoint,
                              uint16_t serviceCount, ZrpLoadedService** services);
  // ackParameters: null, or two unsigned 16-bit values.
  ZrpStatus (*ZrpResumeSession)(ZrpSession* session, ZrpSecurityTicket* ticket,
                                uint16_t* ackParameters);
  ZrpStatus (*ZrpSuspendSession)(ZrpSession* session);
};

// The table every service receives.
struct ZrpChannelTable {
  uint32_t size;
  ZrpStatus (*ZrpCloseChannel)(ZrpSession* session, ZrpChannel* channel, uint32_t serviceStatus);
  ZrpStatus (*ZrpAbandonChannel)(ZrpSession* session, ZrpChannel* channel);
  ZrpStatus (*ZrpGetServiceSessionHandle)(ZrpSession* session, const char* serviceName,
                                          void** context);
  ZrpStatus (*ZrpOpenChannel)(ZrpSession* session, ZrpLoadedService* service, uint32_t priority,
                              uint32_t framing, uint16_t parameterLength, const uint8_t* parameters,
                              ZrpChannel** channel, uint16_t* channelId);
  ZrpStatus (*ZrpSetServiceSessionHandle)(ZrpSession* session, const char* serviceName,
                                          void* context);
  ZrpStatus (*ZrpWriteToChannel)(ZrpSession* session, ZrpChannel* channel, uint8_t flag,
                                 ZrpBuffer* buffer);
};

// The engine's words that services may call, copied once from the engine table.
struct ZrpServiceSupportTable {
  uint32_t size;
  ZrpStatus (*UPTrace)(ZrpSession* session, const char* text);
  ZrpStatus (*UPServiceSupport)(ZrpSession* session, void* request);
  ZrpStatus (*UPFreeBuffer)(ZrpSession* session, ZrpBuffer* buffer);
};

// A service's callbacks. Slots 11 and 12 may be null; size must be
// ZRP_SERVICE_CALLBACK_TABLE_SIZE.
struct ZrpServiceCallbackTable {
  uint32_t size;
  ZrpStatus (*ServiceChannelClosed)(ZrpSession* session, ZrpChannel* channel, uint32_t reserved,
                                    uint16_t peerServiceStatus, uint8_t* closeNow,
                                    uint16_t* answerStatus);
  ZrpStatus (*ServiceChannelDataArrived)(ZrpSession* session, ZrpChannel* channel, ZrpBuffer* data);
  ZrpStatus (*ServiceChannelOpenRequest)(ZrpSession* session, ZrpChannel* channel,
                                         uint16_t channelId, uint16_t parameterLength,
                                         const uint8_t* parameters, uint32_t* responseStatus,
                                         uint16_t* serviceStatus, uint16_t* responseLength,
                                         uint8_t** responseData);
  ZrpStatus (*ServiceChannelOpenResponse)(ZrpSession* session, ZrpChannel* channel,
                                          uint32_t responseStatus, uint16_t serviceStatus,
                                          uint16_t dataLength, const uint8_t* data);
  // Called with a null buffer first; ZRP_STATUS_MORE_DATA asks for a buffer of *size bytes.
  ZrpStatus (*ServiceGetCapabilities)(ZrpSession* session, uint16_t* size, uint8_t* buffer);
  ZrpStatus (*ServiceSessionClosed)(ZrpSession* session);
  ZrpStatus (*ServiceSessionClosing)(ZrpSession* session);
  ZrpStatus (*ServiceSessionCreated)(ZrpSession* session);
  ZrpStatus (*ServiceSessionDestroyed)(ZrpSession* session);
  ZrpStatus (*ServiceSessionOpened)(ZrpSession* session);
  ZrpStatus (*ServiceSessionResumed)(ZrpSession* session);
  ZrpStatus (*ServiceSessionSuspended)(ZrpSession* session);
  // Records of {u16 capability id, u16 data length, data}, packed.
  ZrpStatus (*ServiceSetCapabilities)(ZrpSession* session, uint16_t size, const uint8_t* records);
};

// What a service's load entry point returns; owned by the service and kept
// alive while it is loaded.
struct ZrpServiceDescriptor {
  const char* name;  // at most 255 bytes
  ZrpServiceCallbackTable* callbacks;
  void* engineEntry;  // handed to the engine unchanged
};

// Built by ZrpLoadService for one call of a load entry point.
struct ZrpServiceLoadBlock {
  uint16_t traceLevel;
  ZrpChannelTable* channelTable;
  ZrpServiceSupportTable* supportTable;
};

struct ZrpCoreLoadBlock {
  uint16_t traceLevel;         // 0 to 3
  ZrpUserProgramTable* table;  // kept, not copied
};

constexpr uint32_t ZRP_SESSION_TABLE_SIZE = sizeof(ZrpSessionTable);
constexpr uint32_t ZRP_CHANNEL_TABLE_SIZE = sizeof(ZrpChannelTable);
constexpr uint32_t ZRP_SERVICE_SUPPORT_TABLE_SIZE = sizeof(ZrpServiceSupportTable);
constexpr uint32_t ZRP_SERVICE_CALLBACK_TABLE_SIZE = sizeof(ZrpServiceCallbackTable);

// Binds the engine; once per process. On success *sessionTable points at the
// library's ZrpSessionTable.
ZRPCORE_EXPORT ZrpStatus ZrpCoreLoad(ZrpCoreLoadBlock* block, ZrpSessionTable** sessionTable);

// Tells whether bytes begin with the stream signature 0x1A "ZRP/" and two
// digits: ZRP_STATUS_SUCCESS with *isZrp decided, or ZRP_STATUS_MORE_DATA
// with *isZrp set while the bytes so far match.
ZRPCORE_EXPORT ZrpStatus ZrpIsProtocolZrp(uint32_t count, const uint8_t* bytes, uint8_t* isZrp);

}  // extern "C"

// Each table is its size word followed by pointer-sized slots.
static_assert(sizeof(ZrpUserProgramTable) == 8 + 16 * sizeof(void*));
static_assert(offsetof(ZrpUserProgramTable, UPSendKeepAlive) == 8 + 15 * sizeof(void*));
static_assert(sizeof(ZrpSessionTable) == 8 + 12 * sizeof(void*));
static_assert(sizeof(ZrpChannelTable) == 8 + 6 * sizeof(void*));
static_assert(sizeof(ZrpServiceSupportTable) == 8 + 3 * sizeof(void*));
static_assert(sizeof(ZrpServiceCallbackTable) == 8 + 13 * sizeof(void*));
