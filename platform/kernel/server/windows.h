// The kernel's windows: the device-wide window registry, the registered-
// message atom table, and the mailboxes that carry messages between
// processes. Request handlers and the hook for a client that goes away.
#pragma once

#include "../protocol/mail.h"
#include "server.h"

namespace ce::kernel::server::windows {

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
