// The time base and the request time stamp.
#include "common/timebase/timebase.h"

#include <ce/registry.h>
#include <ce/time.h>

#include <cstring>
#include <string_view>

namespace {

// From 1601-01-01 (file time origin) to 1970-01-01, in milliseconds.
constexpr uint64_t kEpochOffsetMs = 11644473600000ull;
// A stored boot moment this close to the computed one is taken as it is.
constexpr uint64_t kAgreementMs = 1000;

// Written at process start, before other threads read it.
uint64_t requestTimeStamp = 0;
uint64_t bootMoment = 0;

uint64_t epochMsOf(const ce::SYSTEMTIME& time) {
  ce::FILETIME file{};
  ce::SystemTimeToFileTime(&time, &file);
  uint64_t units = (static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
  uint64_t ms = units / 10000 - kEpochOffsetMs;
  return ms / 1000 * 1000;
}

// A thread held up between its clock readings spoils one measurement, not
// the time base: a failed measurement is tried again this many times.
constexpr int kMeasureAttempts = 3;
// The seconds edge lies between two readings of the tick count this close
// together, or the measurement is not used.
constexpr ce::DWORD kEdgeSlackMs = 100;

// The boot moment measured on an edge of the system clock's seconds, or 0
// when the clock does not move within 1000 ms of ticks or the thread was held
// up near the edge. The edge lies between the last two readings of the system
// clock, so between the tick count read before the earlier of them and the
// tick count read after the later one: the measurement is used when those two
// are close.
uint64_t measureOnce() {
  ce::DWORD start = ce::GetTickCount();
  ce::SYSTEMTIME time{};
  ce::GetSystemTime(&time);
  ce::WORD second = time.wSecond;
  ce::DWORD deadline = start + 1000;
  ce::DWORD beforeLast = start;  // read before the last reading of the clock
  ce::DWORD latest = start;      // read before the coming reading of the clock
  for (;;) {
    ce::GetSystemTime(&time);
    ce::DWORD tick = ce::GetTickCount();
    if (time.wSecond != second)
      return tick - beforeLast <= kEdgeSlackMs ? epochMsOf(time) - tick : 0;
    if (static_cast<int32_t>(tick - deadline) >= 0) return 0;
    beforeLast = latest;
    latest = tick;
  }
}

uint64_t measureBootMoment() {
  for (int attempt = 0; attempt < kMeasureAttempts; ++attempt)
    if (uint64_t moment = measureOnce(); moment != 0) return moment;
  return 0;
}

}  // namespace

void GetEpochMs(uint64_t* epochMs) {
  ce::SYSTEMTIME time{};
  ce::GetSystemTime(&time);
  *epochMs = epochMsOf(time);
}

long InitTimeBase() {
  ce::DWORD t0 = ce::GetTickCount();
  uint64_t e = 0;
  GetEpochMs(&e);
  uint64_t computed = e + t0 % 1000 - t0;
  bootMoment = computed;
  requestTimeStamp = computed + t0;

  ce::HKEY key = nullptr;
  ce::LONG status = ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel", 0, 0, &key);
  if (status != ce::ERROR_SUCCESS) return status;

  uint64_t stored = 0;
  ce::DWORD size = sizeof stored;
  unsigned char bytes[8] = {};
  if (ce::RegQueryValueExW(key, u"BootTime", nullptr, nullptr, bytes, &size) == ce::ERROR_SUCCESS) {
    for (int i = 7; i >= 0; --i) stored = (stored << 8) | bytes[i];
    // A stored 0 is what a failed measurement once left: measured anew.
    if (stored != 0 && computed <= stored + kAgreementMs && stored <= computed + kAgreementMs) {
      bootMoment = stored;
      requestTimeStamp = stored + t0;
      return ce::RegCloseKey(key);
    }
  }

  // Without a measurement the computed moment serves this process and
  // nothing is stored, so a later start measures again.
  if (uint64_t measured = measureBootMoment(); measured != 0) {
    bootMoment = measured;
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bootMoment >> (8 * i));
    ce::RegSetValueExW(key, u"BootTime", 0, ce::REG_BINARY, bytes, sizeof bytes);
    requestTimeStamp = bootMoment + t0;
  }
  return ce::RegCloseKey(key);
}

// The wraps of the 32-bit tick count since boot follow from the wall clock.
// The wall clock is read in whole seconds, so the distance it gives may lag
// the unwrapped tick count by up to a second; rounding to the nearest wrap
// (rather than taking the high word) keeps the result continuous right after
// a wrap.
uint64_t GetNowMs() {
  uint64_t e = 0;
  GetEpochMs(&e);
  ce::DWORD t = ce::GetTickCount();
  uint64_t sinceBoot = e - bootMoment;
  uint64_t wraps = 0;
  if (sinceBoot > t) wraps = (sinceBoot - t + (uint64_t{1} << 31)) >> 32;
  return bootMoment + (wraps << 32) + t;
}

namespace {

// One token taker for 8-bit and UTF-16 command lines.
template <typename Char>
int takeStamp(Char* commandLine) {
  if (!commandLine) return 0;
  std::basic_string_view<Char> line(commandLine);
  constexpr Char kToken[] = {'/', 'T', '=', 0};
  size_t at = line.find(kToken);
  if (at == line.npos) return 0;
  Char* token = commandLine + at;
  const Char* digits = token + 3;
  if (*digits < '0' || *digits > '9') return 0;
  uint64_t value = 0;
  for (; *digits >= '0' && *digits <= '9'; ++digits) {
    auto digit = static_cast<uint64_t>(*digits - '0');
    // Saturates, as the C library's conversion does.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  requestTimeStamp = value;
  Char* rest = token;
  while (*rest != 0 && *rest != ' ' && *rest != '\t') ++rest;
  while (*rest == ' ' || *rest == '\t') ++rest;
  size_t restLength = line.size() - static_cast<size_t>(rest - commandLine);
  std::memmove(token, rest, (restLength + 1) * sizeof(Char));
  return 1;
}

}  // namespace

int TakeRequestTimeStamp(char* commandLine) { return takeStamp(commandLine); }

int TakeRequestTimeStampW(char16_t* commandLine) { return takeStamp(commandLine); }

uint64_t GetRequestTimeStamp() { return requestTimeStamp; }

uint64_t GetBootMoment() { return bootMoment; }
