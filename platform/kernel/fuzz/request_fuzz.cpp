// Fuzz target for the device kernel's request handling: the input is a
// series of requests from three clients, as a peer could send them, with
// departures of clients in between. Every request must be answered with a
// status, never a crash, and the kernel's state must stay usable.
//
// Input: records of [u8 client][u8 flags][u16 type][u16 size][size bytes].
// Flag 1 passes a fresh eventfd along; flag 2 makes the client leave after.
#include "../server/objects.h"
#include "../server/server.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using namespace ce::kernel;
using namespace ce::kernel::server;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  objects::reset();
  Client clients[3] = {{1, -1, 10}, {2, -1, 20}, {3, -1, 30}};
  size_t offset = 0;
  while (size - offset >= 6) {
    uint8_t who = data[offset] % 3;
    uint8_t flags = data[offset + 1];
    uint32_t type = static_cast<uint32_t>(data[offset + 2] | (data[offset + 3] << 8));
    // Types name a family in the high byte; keep most inputs on real ones.
    if (type & 0x8000) type &= 0x010F;
    size_t length = static_cast<size_t>(data[offset + 4] | (data[offset + 5] << 8));
    offset += 6;
    if (length > size - offset) length = size - offset;
    MessageReader in(data + offset, length);
    offset += length;
    MessageWriter out;
    int passed = (flags & 1) ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
    RequestContext context{clients[who], in, out, passed};
    ce::DWORD status = dispatch(type, context);
    if (context.passedFd >= 0) ::close(context.passedFd);
    if (status == ce::ERROR_SUCCESS && out.bytes().size() > kMaxMessageBytes) __builtin_trap();
    if (flags & 2) clientGone(clients[who]);
  }
  for (Client& client : clients) clientGone(client);
  objects::reset();
  return 0;
}
