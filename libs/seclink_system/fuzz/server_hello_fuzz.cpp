// Fuzz target: the look at the server's first record during a handshake
// (record header, ServerHello, session id, extensions), which reads bytes
// straight from the network.
#include "internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > seclink::kBufferSize) size = seclink::kBufferSize;
  std::vector<uint8_t> buffer(data, data + size);
  TlsConnection connection;
  connection.input.data = buffer.data();
  connection.input.used = static_cast<uint32_t>(size);
  connection.input.capacity = static_cast<uint32_t>(size);
  seclink::peekServerHello(&connection);
  // What the look found must be one of the values the engine knows.
  if (connection.serverProtocol > 2) __builtin_trap();
  return 0;
}
