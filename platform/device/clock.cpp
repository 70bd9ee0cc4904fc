// The device clock: one epoch per device, kept in its folder, from which every
// process measures the same tick count and wall clock, scaled by the profile.
#include "state.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace ce::device {
namespace fs = std::filesystem;

namespace {

int64_t nowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool parseEpoch(const fs::path& file, detail::Epoch& epoch) {
  FILE* in = std::fopen(file.c_str(), "r");
  if (!in) return false;
  long long mono = 0, real = 0;
  int got = std::fscanf(in, "%lld %lld", &mono, &real);
  std::fclose(in);
  if (got != 2) return false;
  epoch.monotonicNs = mono;
  epoch.realtimeNs = real;
  return true;
}

struct ClockView {
  detail::Epoch epoch;
  double scale;
};

ClockView clockView() {
  const fs::path& folder = root();
  double scale = profile().timeScale;
  auto& s = detail::state();
  std::lock_guard guard(s.lock);
  if (!s.epochRead) {
    if (folder.empty()) {
      s.epoch = {nowNs(CLOCK_MONOTONIC), nowNs(CLOCK_REALTIME)};
    } else {
      s.epoch = detail::readOrCreateEpoch(folder);
    }
    s.scale = scale;
    s.epochRead = true;
  }
  return {s.epoch, s.scale};
}

// The test's clock, when one is set. The hook runs under the lock, so it
// must not read the device clock itself.
struct ClockHook {
  std::mutex lock;
  std::atomic<bool> set{false};
  std::function<uint64_t(ClockReading)> read;
};

ClockHook& clockHook() {
  static ClockHook* instance = new ClockHook;  // lives until exit, on purpose
  return *instance;
}

uint64_t elapsedFor(ClockReading reading, const ClockView& view) {
  ClockHook& hook = clockHook();
  if (hook.set.load(std::memory_order_acquire)) {
    std::lock_guard guard(hook.lock);
    if (hook.read) return hook.read(reading);
  }
  int64_t hostNs = nowNs(CLOCK_MONOTONIC) - view.epoch.monotonicNs;
  if (hostNs < 0) hostNs = 0;
  return static_cast<uint64_t>(static_cast<double>(hostNs) / view.scale / 1e6);
}

}  // namespace

namespace detail {

Epoch readOrCreateEpoch(const fs::path& folder) {
  fs::path file = folder / "epoch";
  Epoch epoch;
  if (parseEpoch(file, epoch)) return epoch;
  // First use: write the epoch to a private temporary file and link it into
  // place, so that of two processes racing here one wins and both read it.
  epoch = {nowNs(CLOCK_MONOTONIC), nowNs(CLOCK_REALTIME)};
  fs::path temp = folder / ("epoch." + std::to_string(::getpid()));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    char text[64];
    int n =
        std::snprintf(text, sizeof text, "%lld %lld\n", static_cast<long long>(epoch.monotonicNs),
                      static_cast<long long>(epoch.realtimeNs));
    bool written = n > 0 && ::write(fd, text, static_cast<size_t>(n)) == n;
    ::close(fd);
    if (written) (void)::link(temp.c_str(), file.c_str());
    ::unlink(temp.c_str());
  }
  Epoch stored;
  return parseEpoch(file, stored) ? stored : epoch;
}

}  // namespace detail

uint64_t elapsedMs() { return elapsedFor(ClockReading::Elapsed, clockView()); }

uint64_t systemTimeMs() {
  ClockView view = clockView();
  return static_cast<uint64_t>(view.epoch.realtimeNs / 1000000) +
         elapsedFor(ClockReading::WallClock, view);
}

void setClockHook(std::function<uint64_t(ClockReading)> hook) {
  ClockHook& h = clockHook();
  std::lock_guard guard(h.lock);
  h.read = std::move(hook);
  h.set.store(static_cast<bool>(h.read), std::memory_order_release);
}

int64_t hostNanoseconds(uint64_t deviceMs) {
  double ns = static_cast<double>(deviceMs) * 1e6 * clockView().scale;
  return ns > 9.0e18 ? INT64_MAX : static_cast<int64_t>(ns);
}

int64_t hostMonotonicAt(uint64_t deviceElapsedMs) {
  ClockView view = clockView();
  double ns = static_cast<double>(deviceElapsedMs) * 1e6 * view.scale;
  if (ns > 9.0e18) return INT64_MAX;
  return view.epoch.monotonicNs + static_cast<int64_t>(ns);
}

}  // namespace ce::device
