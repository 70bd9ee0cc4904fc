// Waits on any waitable object, and Sleep. Both measure time in device
// milliseconds, shortened by the profile's time scale.
#include "internal.h"

#include <ce/host/device.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace ce {
namespace kernel {
namespace detail {

int64_t monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// Objects without a descriptor of their own are tried again this often.
constexpr int64_t kRetryWithoutDescriptorNs = 10'000'000;

std::shared_ptr<Waitable> resolve(HANDLE handle) {
  if (handle == CURRENT_THREAD_PSEUDO_HANDLE) return currentThread();
  auto object = lookupHandle(handle);
  auto waitable = std::dynamic_pointer_cast<Waitable>(object);
  if (!waitable) SetLastError(ERROR_INVALID_HANDLE);
  return waitable;
}

// now + a duration, without overflow for durations that reach "never".
int64_t deadlineAfter(DWORD deviceMs) {
  int64_t now = monotonicNow();
  int64_t duration = device::hostNanoseconds(deviceMs);
  return duration > INT64_MAX - now ? INT64_MAX : now + duration;
}

timespec toTimespec(int64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// One pass over the objects in index order. Consecutive kernel objects are
// tried by one request, which also asks the kernel to wake this thread when
// one of them may have changed (when `watch`). Returns the wait's result, or
// WAIT_TIMEOUT when nothing was acquired.
DWORD tryAll(const std::vector<std::shared_ptr<Waitable>>& objects, bool watch) {
  std::vector<uint32_t> run;
  size_t i = 0;
  while (i < objects.size()) {
    auto* first = dynamic_cast<KernelObject*>(objects[i].get());
    if (!first) {
      DWORD r = objects[i]->tryAcquire();
      if (r != WAIT_TIMEOUT) return r + static_cast<DWORD>(i);
      ++i;
      continue;
    }
    run.clear();
    size_t start = i;
    while (i < objects.size()) {
      auto* k = dynamic_cast<KernelObject*>(objects[i].get());
      if (!k || k->generation() != first->generation()) break;
      run.push_back(k->handle());
      ++i;
    }
    uint32_t index = kNoIndex;
    DWORD result = WAIT_TIMEOUT;
    DWORD status = acquireKernelObjects(run.data(), static_cast<uint32_t>(run.size()),
                                        first->generation(), watch, index, result);
    if (status != ERROR_SUCCESS) {
      SetLastError(status == ERROR_INVALID_DATA ? ERROR_INVALID_HANDLE : status);
      return WAIT_FAILED;
    }
    if (index != kNoIndex) return result + static_cast<DWORD>(start + index);
  }
  return WAIT_TIMEOUT;
}

}  // namespace
}  // namespace detail

DWORD waitForAny(DWORD nCount, const HANDLE* lpHandles, DWORD dwMilliseconds, int extraFd,
                 const std::function<bool()>& extraReady) {
  using namespace detail;
  if (nCount > MAXIMUM_WAIT_OBJECTS || (nCount == 0 && !extraReady) || (nCount > 0 && !lpHandles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objects;
  objects.reserve(nCount);
  bool anyKernel = false;
  for (DWORD i = 0; i < nCount; ++i) {
    auto object = resolve(lpHandles[i]);
    if (!object) return WAIT_FAILED;
    anyKernel = anyKernel || dynamic_cast<KernelObject*>(object.get()) != nullptr;
    objects.push_back(std::move(object));
  }

  const bool forever = dwMilliseconds == INFINITE;
  const int64_t deadline = forever ? INT64_MAX : deadlineAfter(dwMilliseconds);
  ThreadLink* link = anyKernel ? &threadLink() : nullptr;
  for (;;) {
    if (link) {
      // Before the objects are tried and watched: a wake-up from now on
      // is one this pass may have missed.
      link->wake.drain();
      ++link->waitNumber;
    }
    DWORD r = tryAll(objects, dwMilliseconds != 0);
    if (r != WAIT_TIMEOUT) return r;
    if (extraReady && extraReady()) return WAIT_OBJECT_0 + nCount;
    if (dwMilliseconds == 0) return WAIT_TIMEOUT;

    std::vector<pollfd> fds;
    bool withoutDescriptor = false;
    for (auto& object : objects) {
      int fd = object->readinessFd();
      if (fd < 0) {
        withoutDescriptor = true;
        continue;
      }
      if (std::none_of(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; }))
        fds.push_back({fd, POLLIN, 0});
    }
    if (extraFd >= 0) fds.push_back({extraFd, POLLIN, 0});

    int64_t now = monotonicNow();
    if (!forever && now >= deadline) return WAIT_TIMEOUT;
    int64_t sleepNs = forever ? -1 : deadline - now;
    if (withoutDescriptor && (sleepNs < 0 || sleepNs > kRetryWithoutDescriptorNs))
      sleepNs = kRetryWithoutDescriptorNs;
    timespec timeout = toTimespec(sleepNs < 0 ? 0 : sleepNs);
    int rc = ::ppoll(fds.data(), fds.size(), sleepNs < 0 ? nullptr : &timeout, nullptr);
    if (rc < 0 && errno != EINTR) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
}

}  // namespace kernel

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return kernel::waitForAny(1, &hHandle, dwMilliseconds, -1, {});
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
  if (bWaitAll || nCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return kernel::waitForAny(nCount, lpHandles, dwMilliseconds, -1, {});
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) ::pause();
  }
  int64_t deadline = kernel::detail::deadlineAfter(dwMilliseconds);
  timespec until = kernel::detail::toTimespec(deadline);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
}

}  // namespace ce
