// Receive speed: bytes are parsed in place from the engine's buffer, so the
// cost per byte should not depend on how the stream is cut.
#include "libs/zrpcore/zrpcore.h"
#include "standins/engine/engine.h"

#include <ce/testing/device.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// An open server session that never answers (its transport goes nowhere).
standin::EngineSession& openServer(standin::Engine& engine) {
  standin::EngineSession& server = engine.create(ZRP_SESSION_KIND_SERVER);
  // The callback is in place before the BIND bytes are fed, because the open request they raise
  // has to find it. It accepts with no services, so later data messages name a channel the session
  // does not have.
  server.onOpenRequest = [&engine](standin::EngineSession& s) {
    (void)engine.core().ZrpAcceptSession(s.handle, nullptr, nullptr, nullptr, 0, nullptr);
  };
  const std::vector<uint8_t> bind = {0x1A, 'Z',  'R',  'P',  '/',  '0',  '1', 0x86,
                                     0x00, 0x01, 0x00, 0x00, 0x00, 0x80, 0x00};
  (void)engine.feed(server, bind.data(), bind.size());
  return server;
}

// Data messages of `payload` bytes for a channel the session does not have
// (skipped without a copy), filling about 60 KB.
std::vector<uint8_t> dataStream(size_t payload) {
  std::vector<uint8_t> message;
  const size_t length = payload + 3;  // command, extension byte, data flags, channel id below
  // The length prefix counts the four fixed bytes and the payload but not itself. For a payload of
  // 16 it is 20 and fits one byte, 0x14; for 1024 it is 1028, written low seven bits first as 0x84
  // 0x08.
  const size_t inner = length + 1;
  if (inner < 128) {
    message.push_back(static_cast<uint8_t>(inner));
  } else {
    message.push_back(static_cast<uint8_t>((inner & 0x7F) | 0x80));
    message.push_back(static_cast<uint8_t>(inner >> 7));
  }
  message.insert(message.end(), {0x09, 0x00, 0x00, 0x02});
  message.insert(message.end(), payload, 0x5A);
  std::vector<uint8_t> stream;
  // Only whole messages go in, so a pass ends on a message boundary and the stream can be fed
  // again to the same session. Messages of 1030 bytes fit 58 times, 59740 bytes.
  while (stream.size() + message.size() <= 60000)
    stream.insert(stream.end(), message.begin(), message.end());
  return stream;
}

void BM_ReceiveData(benchmark::State& state) {
  ce::testing::TempDevice device;
  standin::Engine::setTraceLevel(0);
  standin::Engine& engine = standin::Engine::get();
  standin::EngineSession& server = openServer(engine);
  const std::vector<uint8_t> stream = dataStream(static_cast<size_t>(state.range(0)));
  const size_t chunk = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    // The last chunk may be short: 59740 bytes in chunks of 7 take 8535 calls, the last with 2
    // bytes.
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const size_t count = std::min(chunk, stream.size() - at);
      benchmark::DoNotOptimize(engine.feed(server, stream.data() + at, count));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  engine.destroyAll();
}
// The pairs are payload and chunk size. A chunk of 60000 covers the whole stream in one feed call;
// 1460 and 7 cut messages across calls.
BENCHMARK(BM_ReceiveData)
    ->Args({16, 60000})
    ->Args({1024, 60000})
    ->Args({1024, 1460})
    ->Args({1024, 7});

void BM_OpenAndClose(benchmark::State& state) {
  ce::testing::TempDevice device;
  standin::Engine::setTraceLevel(0);
  standin::Engine& engine = standin::Engine::get();
  ZrpLoadedService* services[] = {engine.serviceHandle(0), engine.serviceHandle(1)};
  for (auto _ : state) {
    standin::EngineSession& server = engine.create(ZRP_SESSION_KIND_SERVER);
    standin::EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
    engine.connect(client, server);
    server.onOpenRequest = [&engine](standin::EngineSession& s) {
      (void)engine.core().ZrpAcceptSession(s.handle, nullptr, nullptr, nullptr,
                                           static_cast<uint16_t>(s.openInfo.services.size()),
                                           s.openInfo.services.data());
    };
    (void)engine.core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 2,
                                       services);
    engine.pump();
    (void)engine.core().ZrpCloseSession(client.handle, 0, 0);
    engine.pump();
    // Each pass creates two sessions, so they are destroyed inside the loop, and the measured time
    // includes creating and destroying them.
    engine.destroyAll();
  }
}
BENCHMARK(BM_OpenAndClose);

}  // namespace

BENCHMARK_MAIN();
