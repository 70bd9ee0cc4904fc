// TcpRelaySvc: the ZRP service "Korvel.TcpProxyService", which carries TCP
// connections of the engine over gateway channels, one channel per
// connection. The library's only export is TcpProxyServiceLoad, the load
// entry point given to ZrpLoadService; the engine reaches the connection
// operations through the service descriptor's engine-facing entry point,
// a TcpProxyEntryPoint that takes the engine's TcpProxyUPTable and returns
// the TcpProxyConnectionTable.
//
// Ownership: connection handles belong to the service; the engine must not
// use one after it was told the connection is gone (a refused open, a close
// answered, an abandon). Buffers follow ZrpCore's rules: a buffer given to
// TcpProxyChannelSendData becomes ZrpCore's when the call succeeds and stays
// the caller's when it fails; a chain given to UPDataArrived is lent for the
// call only. No C++ exception leaves the library.
#pragma once

#include "libs/zrpcore/zrpcore.h"

#include <cstddef>
#include <cstdint>

extern "C" {

#define TCPRELAYSVC_EXPORT __attribute__((visibility("default")))

// The service's name in BINDs.
#define TCP_PROXY_SERVICE_NAME "Korvel.TcpProxyService"

struct TcpProxyConnection;  // a connection handle

// The engine's table; its size word is at least sizeof(TcpProxyUPTable)
// (read as 16 bits).
struct TcpProxyUPTable {
  uint32_t size;
  // The peer closed the connection's channel. closeNow and answerStatus are
  // null when this side had closed first; otherwise the engine sets
  // *closeNow to 1 to close at once (with *answerStatus) or leaves it 0 and
  // closes later with TcpProxyCloseConnection.
  ZrpStatus (*UPConnectionClosed)(ZrpSession* session, TcpProxyConnection* connection,
                                  uint32_t reserved, uint16_t serviceStatus, uint8_t* closeNow,
                                  uint16_t* answerStatus);
  // The peer asks for a connection to address; *responseStatus 0 accepts.
  ZrpStatus (*UPConnectionRequest)(ZrpSession* session, TcpProxyConnection* connection,
                                   uint16_t channelId, const char* address, uint16_t protocolType,
                                   uint32_t* responseStatus);
  // The answer to TcpProxyOpenConnection: 0 open, else the reason (the
  // connection is gone then).
  ZrpStatus (*UPConnectionResponse)(ZrpSession* session, TcpProxyConnection* connection,
                                    uint32_t result);
  // Data of the connection: a chain of buffers, each with its data window.
  ZrpStatus (*UPDataArrived)(ZrpSession* session, TcpProxyConnection* connection, ZrpBuffer* data);
};

// The table TcpProxyEntryPointForUP returns.
struct TcpProxyConnectionTable {
  uint32_t size;
  ZrpStatus (*TcpProxyCloseConnection)(ZrpSession* session, TcpProxyConnection* connection,
                                       uint32_t serviceStatus);
  ZrpStatus (*TcpProxyAbandonConnection)(ZrpSession* session, TcpProxyConnection* connection);
  ZrpStatus (*TcpProxyOpenConnection)(ZrpSession* session, const char* address,
                                      uint16_t protocolType, TcpProxyConnection** connection,
                                      uint16_t* channelId);
  ZrpStatus (*TcpProxyChannelSendData)(ZrpSession* session, TcpProxyConnection* connection,
                                       ZrpBuffer* buffer, uint8_t flag);
};

constexpr uint32_t TCP_PROXY_UP_TABLE_SIZE = sizeof(TcpProxyUPTable);
constexpr uint32_t TCP_PROXY_CONNECTION_TABLE_SIZE = sizeof(TcpProxyConnectionTable);

// The service descriptor's engineEntry.
typedef ZrpStatus (*TcpProxyEntryPoint)(TcpProxyUPTable* table,
                                        TcpProxyConnectionTable** connections);

// The load entry point for ZrpLoadService; succeeds once per process.
TCPRELAYSVC_EXPORT ZrpStatus TcpProxyServiceLoad(ZrpLoadedService* service,
                                                 ZrpServiceLoadBlock* block,
                                                 ZrpServiceDescriptor** descriptor);

}  // extern "C"

static_assert(sizeof(TcpProxyUPTable) == 8 + 4 * sizeof(void*));
static_assert(sizeof(TcpProxyConnectionTable) == 8 + 4 * sizeof(void*));
