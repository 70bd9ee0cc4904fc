// Another process for the tests: opens a named event of the device, says
// "HOLDING" once it holds it, then waits for it and says "SIGNALLED" or
// "TIMEOUT". Usage: event_waiter NAME MILLISECONDS
#include "common/narrow/narrow.h"

#include <ce/kernel.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ce::HANDLE event = AnsiCreateEvent(nullptr, 0, 0, argv[1]);
  if (event == nullptr) return 3;
  std::printf("HOLDING\n");
  std::fflush(stdout);
  const ce::DWORD wait =
      ce::WaitForSingleObject(event, static_cast<ce::DWORD>(std::strtoul(argv[2], nullptr, 10)));
  std::printf(wait == ce::WAIT_OBJECT_0 ? "SIGNALLED\n" : "TIMEOUT\n");
  std::fflush(stdout);
  ce::CloseHandle(event);
  return 0;
}
