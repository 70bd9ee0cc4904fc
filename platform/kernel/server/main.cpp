// The device kernel program. Started by the device's first program that needs
// it: device-kernel --device <device folder> [--ready-fd <n>].
#include "server.h"

#include <ce/host/device.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* device = nullptr;
  int readyFd = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--device") == 0) {
      device = argv[i + 1];
    } else if (std::strcmp(argv[i], "--ready-fd") == 0) {
      readyFd = std::atoi(argv[i + 1]);
    } else {
      return 2;
    }
  }
  if (device) ::setenv("KORVEL_DEVICE_ROOT", device, 1);
  std::filesystem::path runDir = ce::device::runDir();
  if (runDir.empty()) return 2;
  return ce::kernel::server::run(runDir, readyFd);
}
