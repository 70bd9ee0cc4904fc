// Fuzz target for the device kernel's request handling: the input is a
// series of requests from three clients, as a peer could send them, with
// departures of clients in between. Every request must be answered with a
// status, never a crash, and the kernel's state must stay usable.
//
// Input: records of [u8 client][u8 flags][u16 type][u16 size][size bytes].
// Flag 1 passes a fresh eventfd along; flag 2 makes the client leave after.
//
// Each payload also goes to the mailbox record's decoders as they are: what
// a decoder accepts must encode back to the very bytes it read. And every
// FetchRecords answer must read back whole with the clients' decoder.
#include "../protocol/mail.h"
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

// What a decoder accepts must encode back to the very bytes it read.
template <typename Read, typename Write>
void readsBack(const uint8_t* data, size_t size, Read read, Write write) {
  MessageReader in(data, size);
  MailRecord record;
  if (!read(in, record)) return;
  MessageWriter out;
  write(out, record);
  size_t used = size - in.remaining();
  if (out.bytes().size() != used) __builtin_trap();
  if (used > 0 && std::memcmp(out.bytes().data(), data, used) != 0) __builtin_trap();
}

void decodeAsMail(const uint8_t* data, size_t size) {
  uint32_t target = 0;
  readsBack(
      data, size, [&](MessageReader& in, MailRecord& r) { return readPost(in, r, target); },
      [&](MessageWriter& out, const MailRecord& r) { writePost(out, r, target); });
  readsBack(data, size, readReply, writeReply);
  readsBack(data, size, readMail, writeMail);
}

// A FetchRecords answer: u32 count, the records, u32 more.
void readFetched(const std::vector<uint8_t>& answer) {
  MessageReader in(answer);
  uint32_t count = in.u32();
  for (uint32_t i = 0; i < count; ++i) {
    MailRecord record;
    if (!readMail(in, record)) __builtin_trap();
  }
  in.u32();
  if (!in.done()) __builtin_trap();
}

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
    decodeAsMail(data + offset, length);
    MessageReader in(data + offset, length);
    offset += length;
    MessageWriter out;
    int passed = (flags & 1) ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
    RequestContext context{clients[who], in, out, passed};
    ce::DWORD status = dispatch(type, context);
    if (context.passedFd >= 0) ::close(context.passedFd);
    if (status == ce::ERROR_SUCCESS && out.bytes().size() > kMaxMessageBytes) __builtin_trap();
    if (status == ce::ERROR_SUCCESS && type == static_cast<uint32_t>(Request::FetchRecords))
      readFetched(out.bytes());
    if (flags & 2) clientGone(clients[who]);
  }
  for (Client& client : clients) clientGone(client);
  objects::reset();
  return 0;
}
