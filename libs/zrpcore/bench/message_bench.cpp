// Cost of one channel message end to end: written with ZrpWriteToChannel on
// a client, carried by the stand-in engine's pipe and delivered to the
// server's service, for 1 B, 1 KB and 16 KB payloads, with and without
// reliability. Reports nanoseconds per message and engine buffers allocated
// per message.
#include "libs/zrpcore/zrpcore.h"
#include "standins/engine/engine.h"

#include <ce/testing/device.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

void BM_ChannelMessage(benchmark::State& state) {
  ce::testing::TempDevice device;
  standin::Engine::setTraceLevel(0);
  standin::Engine& engine = standin::Engine::get();
  engine.recordSent = false;
  const size_t payload = static_cast<size_t>(state.range(0));
  const bool reliable = state.range(1) != 0;

  standin::EngineSession& server = engine.create(ZRP_SESSION_KIND_SERVER);
  standin::EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  engine.connect(client, server);
  server.onOpenRequest = [&engine, reliable](standin::EngineSession& s) {
    ZrpReliabilityParameters record = {};
    record.ticketVersion = 1;
    record.ticketLength = 8;
    std::vector<ZrpLoadedService*> services = s.openInfo.services;
    (void)engine.core().ZrpAcceptSession(s.handle, nullptr, reliable ? &record : nullptr, nullptr,
                                         static_cast<uint16_t>(services.size()), services.data());
  };
  ZrpReliabilityParameters request = {};
  ZrpLoadedService* services[] = {engine.serviceHandle(0)};
  (void)engine.core().ZrpOpenSession(client.handle, nullptr, reliable ? &request : nullptr, nullptr,
                                     nullptr, 1, services);
  engine.pump();
  const ZrpChannelTable& channels = *engine.service(0).channels;
  ZrpChannel* channel = nullptr;
  (void)channels.ZrpOpenChannel(client.handle, engine.serviceHandle(0), 2, 0, 0, nullptr, &channel,
                                nullptr);
  engine.pump();
  std::vector<uint8_t> bytes(payload, 0x5A);

  const size_t allocationsBefore = engine.allocations();
  for (auto _ : state) {
    ZrpBuffer* buffer = nullptr;
    engine.table().UPAllocateBuffer(client.handle, ZRP_BUFFER_KIND_STORAGE,
                                    static_cast<uint32_t>(16 + payload), &buffer);
    buffer->dataStart = buffer->storageStart + 16;
    std::memcpy(buffer->dataStart, bytes.data(), payload);
    buffer->dataEnd = buffer->dataStart + payload;
    if (ZrpFailed(channels.ZrpWriteToChannel(client.handle, channel, 0, buffer))) {
      state.SkipWithError("ZrpWriteToChannel failed");
      break;
    }
    engine.pump();
    // The service keeps what it receives; keep that from growing.
    engine.service(0).received.clear();
    engine.service(0).deliveries.clear();
  }
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(engine.allocations() - allocationsBefore) /
                         static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload));
  engine.destroyAll();
}
BENCHMARK(BM_ChannelMessage)
    ->ArgNames({"payload", "reliable"})
    ->ArgsProduct({{1, 1024, 16384}, {0, 1}});

}  // namespace
