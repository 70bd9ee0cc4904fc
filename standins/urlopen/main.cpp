// The stand-in URL opener ("\Windows\urlopen.exe"): the device shell hands
// it the web addresses it is asked to open. It records the command line in
// the device's stand-in log and prints it.
#include <ce/host/device.h>
#include <ce/process.h>
#include <ce/utf16.h>

#include <cstdio>
#include <fstream>

int main() {
  std::string commandLine = ce::wideToUtf8(ce::GetCommandLineW());
  std::filesystem::path folder = ce::device::root() / "standins";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::ofstream(folder / "urlopen.log", std::ios::app) << commandLine << "\n";
  std::printf("opened %s\n", commandLine.c_str());
  return 0;
}
