// The kernel's windows: the device-wide window registry, the registered-
// message atom table, and the mailboxes that carry messages between
// processes. Request handlers and the hook for a client that goes away.
#pragma once

#include "server.h"

namespace ce::kernel::server::windows {

// Record types in a mailbox, as FetchRecords returns them.
constexpr uint32_t kRecordMessage = 1;
constexpr uint32_t kRecordReply = 2;

// How a message travels (PostRecord's mode).
constexpr uint32_t kModePost = 0;
constexpr uint32_t kModeSend = 1;    // a reply is routed back to the sender
constexpr uint32_t kModeNotify = 2;  // handled as a send, no reply

// The largest data block one record carries (WM_COPYDATA bytes, screen texts).
constexpr uint32_t kMaxRecordBytes = 60000;

DWORD createWindow(RequestContext& context);
DWORD destroyWindow(RequestContext& context);
DWORD setWindowInfo(RequestContext& context);
DWORD findWindow(RequestContext& context);
DWORD enumWindows(RequestContext& context);
DWORD windowInfo(RequestContext& context);
DWORD registerMessage(RequestContext& context);
DWORD registerQueue(RequestContext& context);
DWORD dropQueue(RequestContext& context);
DWORD postRecord(RequestContext& context);
DWORD fetchRecords(RequestContext& context);
DWORD reply(RequestContext& context);

void clientGone(Client& client);

// Drops every window, mailbox and atom (a test of the handlers starts afresh).
void reset();

}  // namespace ce::kernel::server::windows
