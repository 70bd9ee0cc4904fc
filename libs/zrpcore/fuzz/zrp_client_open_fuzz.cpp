// Fuzz target: a client session after ZrpOpenSession (reliability, keep-alive
// and two services offered). The input is what the server answers.
#include "libs/zrpcore/fuzz/zrp_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zrpfuzz::engine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  standin::Engine& e = zrpfuzz::engine();
  const size_t badFrees = e.badFrees();
  standin::EngineSession& client = e.create(ZRP_SESSION_KIND_CLIENT);
  zrpfuzz::watchDeliveries(client);
  ZrpReliabilityParameters request = {};
  ZrpKeepAliveParameters keepAlive = {30000, 60000};
  ZrpLoadedService* services[] = {e.serviceHandle(0), e.serviceHandle(1)};
  zrpfuzz::check(e.core().ZrpOpenSession(client.handle, nullptr, &request, &keepAlive, nullptr, 2,
                                         services) == ZRP_STATUS_SUCCESS,
                 "ZrpOpenSession failed");
  zrpfuzz::feed(client, data, size);
  e.advance(60000);
  zrpfuzz::finish(badFrees);
  return 0;
}
