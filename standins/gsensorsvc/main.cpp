// The stand-in orientation sensor service. It holds the named events
// "HTC_GSENSOR_SERVICESTART" and "HTC_GSENSOR_SERVICESTOP" and writes HKLM
// "Software\HTC\HTCSensor\GSensor" "EventChangedEx" (a REG_DWORD whose low
// four bits are a view mode) when it is told to. It reads commands from its
// standard input:
//   write <value>   writes "EventChangedEx" (decimal or 0x hex)
// and prints "ready" once its events exist, then "started", "stopped" and
// "written <value>" as they happen. It ends when its standard input closes.
#include <ce/kernel.h>
#include <ce/registry.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace ce;

constexpr char16_t kSensorKey[] = u"Software\\HTC\\HTCSensor\\GSensor";
constexpr char16_t kEventChangedValue[] = u"EventChangedEx";

std::mutex gOutput;

void say(const std::string& text) {
  std::lock_guard guard(gOutput);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Runs the commands of the standard input; sets `quit` at its end.
void readCommands(HKEY key, HANDLE quit) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string command = "write ";
    if (line.rfind(command, 0) != 0) {
      say("unknown command: " + line);
      continue;
    }
    char* end = nullptr;
    unsigned long value = std::strtoul(line.c_str() + command.size(), &end, 0);
    if (!end || *end != 0 || value > 0xFFFFFFFFul) {
      say("bad value: " + line);
      continue;
    }
    DWORD data = static_cast<DWORD>(value);
    if (RegSetValueExW(key, kEventChangedValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                       sizeof data) == ERROR_SUCCESS)
      say("written " + std::to_string(data));
    else
      say("not written");
  }
  SetEvent(quit);
}

}  // namespace

int main() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSensorKey, 0, nullptr, 0, 0, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    std::fprintf(stderr, "gsensorsvc: cannot create its registry key\n");
    return 1;
  }
  HANDLE start = CreateEventW(nullptr, FALSE, FALSE, u"HTC_GSENSOR_SERVICESTART");
  HANDLE stop = CreateEventW(nullptr, FALSE, FALSE, u"HTC_GSENSOR_SERVICESTOP");
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!start || !stop || !quit) {
    std::fprintf(stderr, "gsensorsvc: cannot create its events\n");
    return 1;
  }
  say("ready");
  std::thread commands(readCommands, key, quit);

  const HANDLE events[] = {start, stop, quit};
  for (;;) {
    DWORD woke = WaitForMultipleObjects(3, events, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0)
      say("started");
    else if (woke == WAIT_OBJECT_0 + 1)
      say("stopped");
    else
      break;
  }
  commands.join();
  RegCloseKey(key);
  CloseHandle(start);
  CloseHandle(stop);
  CloseHandle(quit);
  return 0;
}
