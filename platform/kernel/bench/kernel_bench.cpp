// Speed of the kernel objects: a named-event round trip between two
// processes (ping-pong through the device kernel), and the same between two
// threads with unnamed events for comparison.
#include <ce/kernel.h>
#include <ce/testing/device.h>
#include <ce/testing/helper_process.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using ce::kernel::testing::HelperProcess;

// Measures signal-and-answer round trips between two processes and between two threads, and the
// cost of a lock taken and released by one thread. Both round trips use a pair of auto-reset
// events: the timed loop sets ping and waits for pong, and each successful wait consumes its
// signal, so a round cannot pass on the answer to the one before.
void BM_NamedEventRoundTripBetweenProcesses(benchmark::State& state) {
  ce::testing::TempDevice device;
  ce::HANDLE ping = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, u"BenchPing");
  ce::HANDLE pong = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, u"BenchPong");
  // Enough rounds for any run; the helper is ended when the benchmark is.
  HelperProcess peer({"open", "BenchPing", "open", "BenchPong", "say", "ready", "pong", "BenchPing",
                      "BenchPong", "1000000000"});
  // The helper is told to open both events before it says ready, so its start-up stays out of the
  // timed loop.
  if (peer.readLine() != "ready") {
    state.SkipWithError("the peer did not start");
    return;
  }
  for (auto _ : state) {
    ce::SetEvent(ping);
    if (ce::WaitForSingleObject(pong, 30000) != ce::WAIT_OBJECT_0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  peer.kill(9);
  ce::CloseHandle(ping);
  ce::CloseHandle(pong);
}
BENCHMARK(BM_NamedEventRoundTripBetweenProcesses)->UseRealTime();

// Lives on the benchmark's stack and is used by the answering thread through a pointer, so that
// thread must have ended before the benchmark returns.
struct Pair {
  ce::HANDLE ping;
  ce::HANDLE pong;
  ce::HANDLE stop;
};

ce::DWORD answerPings(void* parameter) {
  auto* pair = static_cast<Pair*>(parameter);
  ce::HANDLE handles[] = {pair->stop, pair->ping};
  // Index 1 is ping. A signalled stop at index 0, or a failed wait, ends the loop and with it the
  // thread.
  while (ce::WaitForMultipleObjects(2, handles, ce::FALSE, ce::INFINITE) == ce::WAIT_OBJECT_0 + 1)
    ce::SetEvent(pair->pong);
  return 0;
}

void BM_UnnamedEventRoundTripBetweenThreads(benchmark::State& state) {
  ce::testing::TempDevice device;
  Pair pair{ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, nullptr),
            ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, nullptr),
            ce::CreateEventW(nullptr, ce::TRUE, ce::FALSE, nullptr)};
  ce::HANDLE thread = ce::CreateThread(nullptr, 0, answerPings, &pair, 0, nullptr);
  for (auto _ : state) {
    ce::SetEvent(pair.ping);
    ce::WaitForSingleObject(pair.pong, ce::INFINITE);
  }
  ce::SetEvent(pair.stop);
  ce::WaitForSingleObject(thread, ce::INFINITE);
  for (ce::HANDLE h : {thread, pair.ping, pair.pong, pair.stop}) ce::CloseHandle(h);
}
BENCHMARK(BM_UnnamedEventRoundTripBetweenThreads)->UseRealTime();

// One thread only, so this is the cost without contention.
void BM_CriticalSectionEnterLeave(benchmark::State& state) {
  ce::CRITICAL_SECTION section;
  ce::InitializeCriticalSection(&section);
  for (auto _ : state) {
    ce::EnterCriticalSection(&section);
    ce::LeaveCriticalSection(&section);
  }
  ce::DeleteCriticalSection(&section);
}
BENCHMARK(BM_CriticalSectionEnterLeave);

}  // namespace

BENCHMARK_MAIN();
