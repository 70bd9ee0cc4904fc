// The device kernel program: one process per device that keeps the objects
// shared between the device's processes. It serves requests one at a time
// on a single thread, so its state needs no locks.
//
// A family of requests (events and mutexes; later windows, the atom table,
// messages between processes) lives in its own file with its handlers and
// its state, and is joined to the program by rows in handlers.cpp: one row
// per request type, and one hook per family for a client that goes away.
//
// Handlers never block. A request whose outcome depends on another process
// (a wait; later a message sent to another process's window) is answered at
// once, and the waiting thread is woken through a descriptor it registered
// with the kernel (an eventfd passed along with a request) when there is
// something to fetch.
#pragma once

#include "../protocol/wire.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <sys/types.h>

namespace ce::kernel::server {

// A connected process.
struct Client {
  uint64_t id = 0;  // unique for the kernel's lifetime
  int fd = -1;
  pid_t pid = 0;
};

// What a request handler is given. A handler reads its fields from `in`,
// writes its answer to `out` and returns the status; the answer is sent
// only with ERROR_SUCCESS. A descriptor passed along with the request is in
// `passedFd`; a handler that keeps it sets it to -1 (else it is closed).
struct RequestContext {
  Client& client;
  MessageReader& in;
  MessageWriter& out;
  int passedFd = -1;
};

using RequestHandlerFunction = DWORD (*)(RequestContext&);

struct RequestHandler {
  Request type;
  RequestHandlerFunction handle;
};

using ClientGoneHook = void (*)(Client&);

// The tables of handlers.cpp.
std::span<const RequestHandler> requestHandlers();
std::span<const ClientGoneHook> clientGoneHooks();

// Runs one request through the handler table: ERROR_INVALID_FUNCTION for an
// unknown type, ERROR_INVALID_PARAMETER for a payload its handler could not
// read whole.
DWORD dispatch(uint32_t type, RequestContext& context);

// Tells every family that a client went away (its handles close).
void clientGone(Client& client);

// Whether a descriptor a client passed is an eventfd, the only kind accepted
// as a waiter's: raising it never blocks the kernel, whatever the client did
// with it.
bool isEventFd(int fd);

// Serves the device whose run folder is given until a short while after the
// last client has left. `readyFd` (or -1) is written one byte once the
// kernel listens. Returns the program's exit code.
int run(const std::filesystem::path& runDir, int readyFd);

}  // namespace ce::kernel::server
