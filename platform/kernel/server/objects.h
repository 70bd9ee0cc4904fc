// The kernel's events and mutexes: their request handlers and the hook for
// a client that goes away.
#pragma once

#include "server.h"

namespace ce::kernel::server::objects {

DWORD registerWaiter(RequestContext& context);
DWORD threadExit(RequestContext& context);
DWORD createEvent(RequestContext& context);
DWORD openEvent(RequestContext& context);
DWORD createMutex(RequestContext& context);
DWORD closeObject(RequestContext& context);
DWORD setEvent(RequestContext& context);
DWORD resetEvent(RequestContext& context);
DWORD releaseMutex(RequestContext& context);
DWORD acquire(RequestContext& context);

void clientGone(Client& client);

// Drops every object (a test of the handlers starts afresh).
void reset();

}  // namespace ce::kernel::server::objects
