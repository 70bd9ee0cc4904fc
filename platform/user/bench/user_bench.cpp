// What the message machinery costs: looking at an empty queue, a post and its
// retrieval, a send to another thread of the process, and a WM_COPYDATA send
// to another process's window through the device kernel.
#include <ce/kernel.h>
#include <ce/testing/device.h>
#include <ce/testing/helper_process.h>
#include <ce/user.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using namespace ce;

// Times message operations from the cheapest to the dearest, each benchmark making a temporary
// device before its timed loop. The first two stay on one thread, the third sends to a window
// owned by a second thread, and the last sends to a window in a helper process. Setup and teardown
// stand outside the timed loops, and the receiving side is told to finish before it is waited for.
LRESULT echoProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER + 1) return static_cast<LRESULT>(wParam + 1);
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void PeekEmptyQueue(benchmark::State& state) {
  testing::TempDevice device;
  MSG msg;
  for (auto _ : state) benchmark::DoNotOptimize(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}
BENCHMARK(PeekEmptyQueue);

void PostAndTake(benchmark::State& state) {
  testing::TempDevice device;
  // The thread posts to itself, so each pass takes out the message it has just put in and the
  // queue does not grow.
  DWORD self = GetCurrentThreadId();
  MSG msg;
  for (auto _ : state) {
    PostThreadMessageW(self, WM_USER + 1, 1, 0);
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
  }
}
BENCHMARK(PostAndTake);

void SendToAnotherThread(benchmark::State& state) {
  testing::TempDevice device;
  // Written by the owner thread and read by this one. The wait on the event ensures that the
  // handle is set before the first send.
  std::atomic<HWND> target{nullptr};
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = echoProc;
    wc.lpszClassName = u"BenchEcho";
    RegisterClassW(&wc);
    target = CreateWindowW(u"BenchEcho", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    SetEvent(ready);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    // Only the thread that made a window may destroy it, so this is done here once WM_QUIT has
    // made GetMessageW return 0.
    DestroyWindow(target);
  });
  WaitForSingleObject(ready, INFINITE);
  for (auto _ : state) benchmark::DoNotOptimize(SendMessageW(target, WM_USER + 1, 1, 0));
  PostMessageW(target, WM_QUIT, 0, 0);
  PostThreadMessageW(GetWindowThreadProcessId(target, nullptr), WM_QUIT, 0, 0);
  owner.join();
  CloseHandle(ready);
}
BENCHMARK(SendToAnotherThread);

void CopyDataToAnotherProcess(benchmark::State& state) {
  testing::TempDevice device;
  auto peer = std::make_unique<kernel::testing::HelperProcess>(std::vector<std::string>{"serve"});
  std::string line = peer->readLine();
  // The first six characters of the helper's line are skipped and the rest is read as the number
  // of its window.
  HWND target = hwndFromValue(static_cast<uint32_t>(std::stoul(line.substr(6))));
  std::vector<unsigned char> bytes(static_cast<size_t>(state.range(0)), 1);
  // The record points into the vector, which must therefore outlive every send.
  COPYDATASTRUCT record{3, static_cast<DWORD>(bytes.size()), bytes.data()};
  for (auto _ : state)
    benchmark::DoNotOptimize(
        SendMessageW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  PostMessageW(target, WM_CLOSE, 0, 0);
  peer->wait();
}
BENCHMARK(CopyDataToAnotherProcess)->Arg(8)->Arg(4528);

}  // namespace

BENCHMARK_MAIN();
