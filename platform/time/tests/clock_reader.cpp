// Prints this process's tick count, system time (milliseconds since 1601)
// and tick count again, read back to back, for the clock tests in another
// process.
#include <ce/time.h>

#include <cstdio>

int main() {
  ce::DWORD tick = ce::GetTickCount();
  ce::SYSTEMTIME now{};
  ce::GetSystemTime(&now);
  ce::FILETIME file{};
  if (!ce::SystemTimeToFileTime(&now, &file)) return 1;
  ce::DWORD tickAfter = ce::GetTickCount();
  unsigned long long ms =
      ((static_cast<unsigned long long>(file.dwHighDateTime) << 32) | file.dwLowDateTime) / 10000;
  std::printf("%u %llu %u\n", tick, ms, tickAfter);
  return 0;
}
