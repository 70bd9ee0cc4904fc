// Fuzz target: the server's reading of a client's greeting and CONNECT
// request. The first byte sets how many bytes each read hands out.
#include "socks_fuzz_support.h"

namespace {

TlsStatus fuzzConnect(const char* host, uint16_t, char* boundHost, uint16_t* boundPort, void*) {
  size_t length = std::strlen(host);
  if (length > seclink::kMaxSocksHost) __builtin_trap();
  // Answers with a bound name as long as the buffer allows, or fails.
  if (length % 2 == 1) return TLS_PROXY_REFUSED;
  std::memset(boundHost, 'b', 255);
  *boundPort = 80;
  return TLS_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  socksfuzz::Input input{data + 1, size - 1, size_t{1} + (data[0] & 0x0F)};
  seclink::Transport transport{socksfuzz::Input::read, socksfuzz::Input::write, &input};
  seclink::socksServerNegotiate(transport, fuzzConnect, &input);
  // Nothing beyond a selection and a reply of at most 7 + 255 bytes is sent.
  if (input.written > 2 + 7 + 255) __builtin_trap();
  return 0;
}
