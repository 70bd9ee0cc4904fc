// Fuzz target: the client's reading of a proxy's bytes after its greeting:
// the method selection, the private forms and results (with their texts,
// tickets and addresses) and the CONNECT reply. The first byte sets how many
// bytes each read hands out and how the prompt answers.
#include "socks_fuzz_support.h"

namespace {

uint8_t gAnswerMode = 0;

int32_t fuzzPrompt(const char16_t* title, uint32_t count, ProxyFormItem* items,
                   TlsCountedAllocator allocate) {
  if (title == nullptr) __builtin_trap();
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i].type > 8) __builtin_trap();
    if (items[i].answer == nullptr && (items[i].type == 1 || items[i].type == 2)) {
      items[i].answer = allocate(3);
      if (items[i].answer != nullptr) items[i].answer[0] = u'o', items[i].answer[1] = u'k';
    }
  }
  switch (gAnswerMode % 4) {
    case 0:
      return static_cast<int32_t>(count);
    case 1:
      return count > 1 ? 1 : static_cast<int32_t>(count);  // asked again, then gives up
    case 2:
      return -2;
    default:
      return 0;
  }
}

const uint8_t kAddress[4] = {10, 1, 2, 3};
const uint8_t* const kResolved[] = {kAddress, kAddress, nullptr};
const uint8_t* const* fuzzResolver(const char*) { return kResolved; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  seclink::clearTickets();
  seclink::FrontState& state = seclink::frontState();
  state.proxyPrompt = fuzzPrompt;
  state.hostResolver = (data[0] & 0x40) != 0 ? fuzzResolver : nullptr;
  gAnswerMode = static_cast<uint8_t>(data[0] >> 4);
  socksfuzz::Input input{data + 1, size - 1, size_t{1} + (data[0] & 0x0F)};
  seclink::ConnectionFront connection;
  // A ticket for the peer, so that 0x81 is offered and presented.
  const uint8_t peer[4] = {127, 0, 0, 1};
  seclink::TicketKey key = seclink::ticketKeyForAddress(peer, 1080);
  std::memcpy(connection.peerId, key.bytes, key.length);
  connection.peerIdLength = key.length;
  seclink::storeTicket(key, reinterpret_cast<const uint8_t*>("ticket"), 6);
  seclink::Transport transport{socksfuzz::Input::read, socksfuzz::Input::write, &input};
  seclink::socksClientNegotiate(&connection, transport, "target.test", 443, true);
  if (seclink::ticketCount() > seclink::kMaxTickets) __builtin_trap();
  state.proxyPrompt = nullptr;
  state.hostResolver = nullptr;
  return 0;
}
