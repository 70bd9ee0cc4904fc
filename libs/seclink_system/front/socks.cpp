// The SOCKS slots. The negotiation runs here in the front, over the back
// end's handshake, send and receive, so that every build shares it; until it
// arrives the slots answer that they are not supported.
#include "front.h"

namespace seclink {

TlsStatus socksConnect(TlsConnection*, TlsReadCallback, TlsWriteCallback, void*, const char*,
                       uint16_t) {
  return TLS_NOT_SUPPORTED;
}

TlsStatus handshakeThenSocks(TlsConnection*, TlsReadCallback, TlsWriteCallback, void*, const char*,
                             uint16_t) {
  return TLS_NOT_SUPPORTED;
}

TlsStatus socksAccept(TlsConnection*, TlsConnection*, TlsReadCallback, TlsWriteCallback,
                      TlsSocksConnectCallback, void*) {
  return TLS_NOT_SUPPORTED;
}

}  // namespace seclink
