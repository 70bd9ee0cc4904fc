// Test support for the toolkit build: the table as a caller sees it and
// trusted certificates handed over in memory. What both builds share is in
// the system-provider build's tests/layer_support.h.
#pragma once

#include "inline_source.h"
#include "internal.h"
#include "layer_support.h"
#include "seclink_toolkit.h"

#include <ce/testing/device.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace seclinktktest {

using seclinktest::HandshakeResult;
using seclinktest::SocketTransport;

// The table as a caller sees it, with this build's slots whose arguments
// differ from the system-provider build's.
struct Table : seclinktest::TableBase {
  void setServerNameCheck(TlsPolicy* p, TlsTkServerNameCheckCallback cb, const char* name) const {
    get<TlsTkSetServerNameCheckFn>(TLS_SLOT_SET_SERVER_NAME_CHECK)(p, cb, name);
  }
  TlsStatus loadTrusted(TlsPolicy* p, const std::vector<const void*>& list) const {
    return get<TlsTkLoadTrustedCertificatesFn>(TLS_SLOT_LOAD_TRUSTED_CERTIFICATES)(
        p, static_cast<uint32_t>(list.size()), list.data());
  }
  const char* argument(TlsConnection* c, uint32_t n) const {
    return get<TlsGetLastMessageArgumentFn>(TLS_SLOT_GET_LAST_MESSAGE_ARGUMENT)(c, n);
  }
};

}  // namespace seclinktktest
