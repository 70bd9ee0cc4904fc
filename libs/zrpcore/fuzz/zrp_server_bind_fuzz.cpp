// Fuzz target: a server session before its BIND. The input is what a client
// sends; the engine accepts whatever the BIND offers (with reliability when
// asked), so the bytes after a well-formed BIND reach the open session.
#include "libs/zrpcore/fuzz/zrp_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zrpfuzz::engine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  standin::Engine& e = zrpfuzz::engine();
  const size_t badFrees = e.badFrees();
  standin::EngineSession& server = e.create(ZRP_SESSION_KIND_SERVER);
  zrpfuzz::watchDeliveries(server);
  server.onOpenRequest = [&e](standin::EngineSession& s) {
    ZrpReliabilityParameters record = {};
    record.ticketVersion = 1;
    record.ticketLength = 8;
    ZrpKeepAliveParameters keepAlive = {1000, 2000};
    std::vector<ZrpLoadedService*> services = s.openInfo.services;
    (void)e.core().ZrpAcceptSession(s.handle, nullptr,
                                    s.openInfo.hasReliability ? &record : nullptr,
                                    s.openInfo.hasKeepAlive ? &keepAlive : nullptr,
                                    static_cast<uint16_t>(services.size()), services.data());
  };
  zrpfuzz::feed(server, data, size);
  e.advance(60000);  // timers of whatever state the input left
  zrpfuzz::finish(badFrees);
  return 0;
}
