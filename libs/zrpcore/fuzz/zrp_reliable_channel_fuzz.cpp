// Fuzz target: an open reliable session with one channel, opened over the
// stand-in engine's pipe with a real server. The input is what the server
// sends next; the client also suspends and resumes when the input asks.
#include "libs/zrpcore/fuzz/zrp_fuzz.h"

namespace {

const uint8_t kTicket[8] = {1, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zrpfuzz::engine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  standin::Engine& e = zrpfuzz::engine();
  const size_t badFrees = e.badFrees();
  standin::EngineSession& server = e.create(ZRP_SESSION_KIND_SERVER);
  standin::EngineSession& client = e.create(ZRP_SESSION_KIND_CLIENT);
  e.connect(client, server);
  server.onOpenRequest = [&e](standin::EngineSession& s) {
    ZrpReliabilityParameters record = {};
    record.firstAckParameter = 2;
    record.secondAckParameter = 3;
    record.ticketVersion = 1;
    record.ticketLength = 8;
    std::memcpy(record.ticket, kTicket, 8);
    std::vector<ZrpLoadedService*> services = s.openInfo.services;
    (void)e.core().ZrpAcceptSession(s.handle, nullptr, &record, nullptr,
                                    static_cast<uint16_t>(services.size()), services.data());
  };
  ZrpReliabilityParameters request = {};
  ZrpLoadedService* services[] = {e.serviceHandle(0)};
  zrpfuzz::check(e.core().ZrpOpenSession(client.handle, nullptr, &request, nullptr, nullptr, 1,
                                         services) == ZRP_STATUS_SUCCESS,
                 "ZrpOpenSession failed");
  e.pump();
  ZrpChannel* channel = nullptr;
  zrpfuzz::check(
      e.service(0).channels->ZrpOpenChannel(client.handle, e.serviceHandle(0), 2, 0, 0, nullptr,
                                            &channel, nullptr) == ZRP_STATUS_SUCCESS,
      "ZrpOpenChannel failed");
  e.pump();
  zrpfuzz::check(client.handle->state == ZRP_STATE_OPEN && client.handle->openChannelCount == 1,
                 "pair not open");
  // From here the fuzzer speaks for the server.
  server.peer = nullptr;
  client.peer = nullptr;
  zrpfuzz::watchDeliveries(client);
  // An odd chunk size also suspends the client halfway and resumes it.
  const bool suspend = size > 0 && (data[0] & 1) != 0;
  if (suspend && size > 2) {
    const size_t half = 1 + (size - 1) / 2;
    zrpfuzz::feed(client, data, half);
    if (client.handle->state == ZRP_STATE_OPEN && ZrpFailed(e.suspend(client)) == false) {
      e.reconnect(client);
      e.pump();
    }
    std::vector<uint8_t> rest(data + half, data + size);
    rest.insert(rest.begin(), data[0]);
    zrpfuzz::feed(client, rest.data(), rest.size());
  } else {
    zrpfuzz::feed(client, data, size);
  }
  e.advance(60000);
  zrpfuzz::finish(badFrees);
  return 0;
}
