// Sequential requests to the local test portal through KVLHTTP, next to the
// curl command-line client fetching the same URL the same number of times;
// and bodies of 1, 8 and 32 MiB read with and without Content-Length (the
// time should grow linearly with the body either way).
#include "agent/runtime/events.h"
#include "agent/runtime/http.h"
#include "agent/runtime/threads.h"

#include <ce/testing/device.h>

#include "portal_testing.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRequests = 200;
constexpr int kBodyMiB[] = {1, 8, 32};

struct World {
  ce::testing::TempDevice device;
  kvl::RuntimeInstance* instance = nullptr;
  portal::Portal portal;
  std::string url;
  World() {
    kvl::RuntimeInit(&instance);
    kvl::ThreadsInit();
    kvl::EventsInit();
    kvl::Http_register();
    portal.addFixture("config.xml", std::string(2048, 'c'));
    url = portal.url("/config.xml");
    std::string rules = "[";
    for (const int mib : kBodyMiB) {
      const std::string name = "body-" + std::to_string(mib) + ".bin";
      portal.addFixture(name, std::string(static_cast<size_t>(mib) << 20, 'b'));
      rules += std::string(rules.size() > 1 ? "," : "") + R"({"path": "/unsized/)" +
               std::to_string(mib) + R"(", "body_file": ")" + name +
               R"(", "content_length": false})";
    }
    portal.setRules(rules + "]");
  }
};

World* gWorld = nullptr;

World& world() {
  if (gWorld == nullptr) gWorld = new World();
  return *gWorld;
}

struct Done {
  bool destroy;
  uint32_t status = 0;
};

void onResult(void* context, kvl::HttpResult* result) {
  auto* done = static_cast<Done*>(context);
  done->status = result->status;
  if (done->destroy) kvl::HttpTable()->Http_destroy(result->handle);
  kvl::StopMainDispatchLoop();
}

// As the agent's requesters do: one handle per request, destroyed in its
// callback, the completion on the main dispatcher thread.
void BM_KvlHttpHandlePerRequest(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    kvl::HttpHandle* handle = nullptr;
    kvl::HttpTable()->Http_create(kvl::kMainThread, nullptr, kvl::kPool1, &handle);
    Done done{true};
    kvl::HttpTable()->Http_get(handle, w.url.c_str(), &done, onResult, nullptr);
    kvl::RunMainDispatchLoop(w.instance);
    if (done.status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KvlHttpHandlePerRequest)
    ->Iterations(kRequests)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One handle for every request: its session keeps the connection.
void BM_KvlHttpOneHandle(benchmark::State& state) {
  World& w = world();
  kvl::HttpHandle* handle = nullptr;
  kvl::HttpTable()->Http_create(kvl::kMainThread, nullptr, kvl::kPool1, &handle);
  for (auto _ : state) {
    Done done{false};
    kvl::HttpTable()->Http_get(handle, w.url.c_str(), &done, onResult, nullptr);
    kvl::RunMainDispatchLoop(w.instance);
    if (done.status != 200) state.SkipWithError("request failed");
  }
  kvl::HttpTable()->Http_destroy(handle);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KvlHttpOneHandle)->Iterations(kRequests)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One large body on a handle of its own: range 0 its size in MiB, range 1
// whether the server announces its length (1) or ends it by closing the
// connection (0).
void BM_KvlHttpLargeBody(benchmark::State& state) {
  World& w = world();
  const std::string mib = std::to_string(state.range(0));
  const std::string url =
      w.portal.url(state.range(1) != 0 ? "/body-" + mib + ".bin" : "/unsized/" + mib);
  for (auto _ : state) {
    kvl::HttpHandle* handle = nullptr;
    kvl::HttpTable()->Http_create(kvl::kMainThread, nullptr, kvl::kPool1, &handle);
    Done done{true};
    kvl::HttpTable()->Http_get(handle, url.c_str(), &done, onResult, nullptr);
    kvl::RunMainDispatchLoop(w.instance);
    if (done.status != 200) state.SkipWithError("request failed");
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_KvlHttpLargeBody)
    ->ArgNames({"MiB", "announced"})
    ->ArgsProduct({{1, 8, 32}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The curl client, one process fetching the URL kRequests times over its
// kept connection; timed as a whole and reported per request.
void BM_CurlClientOneProcess(benchmark::State& state) {
  World& w = world();
  std::vector<std::string> arguments = {"curl", "-s", "-f", "--noproxy", "*", "-0"};
  for (int i = 0; i < kRequests; ++i) arguments.insert(arguments.end(), {"-o", "/dev/null", w.url});
  for (auto _ : state) {
    if (portal::run(arguments) != 0) state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_CurlClientOneProcess)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The curl client started once per request.
void BM_CurlClientProcessPerRequest(benchmark::State& state) {
  World& w = world();
  std::vector<std::string> arguments = {"curl", "-s", "-f",        "--noproxy", "*",
                                        "-0",   "-o", "/dev/null", w.url};
  for (auto _ : state) {
    if (portal::run(arguments) != 0) state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlClientProcessPerRequest)
    ->Iterations(kRequests)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// The portal process and the device folder end with the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete gWorld;
  return 0;
}
