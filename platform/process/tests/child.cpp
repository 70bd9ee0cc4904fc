// A program of the device for the process tests. It reports, under
// fs/reports/<pid>.*, its command line (raw UTF-16LE), its device path and its
// icon bytes, then acts on the words of its command line:
//   /exit=N    ends through ExitProcess(N)       (N decimal or 0x hex)
//   /return=N  returns N from main
//   /hold      waits to be ended (at most 60 s)
//   /ready     writes "ready" to its standard output (a pipe of the test)
//   /start=X   starts program X with the command line "/exit=7", waits for it
//              and reports "<pid> <exit code>" or "error <code>" in <pid>.started
#include <ce/host/device.h>
#include <ce/process.h>
#include <ce/utf16.h>
#include <ce/host/waitable.h>

#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// Bytes that a test patches in a copy of this program, as the system patches
// the icon of a starter copy.
volatile const char kIconBytes[] = "KORVEL-TEST-ICON:original";

std::filesystem::path report(const std::string& suffix) {
  std::filesystem::path folder = ce::device::fsRoot() / "reports";
  std::filesystem::create_directories(folder);
  return folder / (std::to_string(::getpid()) + suffix);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path.string() + ".tmp", std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  std::filesystem::rename(path.string() + ".tmp", path);
}

unsigned long number(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 0); }

std::string startAndWait(const std::u16string& program) {
  std::u16string line = u"/exit=7";
  ce::PROCESS_INFORMATION info;
  if (!ce::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, ce::FALSE, 0, nullptr,
                          nullptr, nullptr, &info))
    return "error " + std::to_string(ce::GetLastError());
  auto waitable = ce::lookupHandleAs<ce::Waitable>(info.hProcess, ce::ObjectKind::Process);
  pollfd p{waitable->readinessFd(), POLLIN, 0};
  while (waitable->tryAcquire() != ce::WAIT_OBJECT_0) ::poll(&p, 1, 60000);
  ce::DWORD code = 0;
  ce::GetExitCodeProcess(info.hProcess, &code);
  ce::CloseHandle(info.hProcess);
  ce::CloseHandle(info.hThread);
  return std::to_string(info.dwProcessId) + " " + std::to_string(code);
}

}  // namespace

int main() {
  std::u16string line = ce::GetCommandLineW();
  writeFile(report(".cmdline"), std::string(reinterpret_cast<const char*>(line.data()),
                                            line.size() * sizeof(char16_t)));
  writeFile(report(".path"), ce::wideToUtf8(ce::process::programDevicePath()));
  writeFile(report(".icon"), std::string(const_cast<const char*>(kIconBytes)));

  std::string words = ce::wideToUtf8(line);
  size_t start = 0;
  while (start <= words.size()) {
    size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    std::string word = words.substr(start, end - start);
    start = end + 1;
    if (word.starts_with("/exit=")) ce::ExitProcess(static_cast<ce::UINT>(number(word.substr(6))));
    if (word.starts_with("/return=")) return static_cast<int>(number(word.substr(8)));
    if (word == "/ready") {
      [[maybe_unused]] ssize_t written = ::write(1, "ready", 5);
    }
    if (word == "/hold") {
      ::alarm(60);
      for (;;) ::pause();
    }
    if (word.starts_with("/start="))
      writeFile(report(".started"), startAndWait(ce::utf8ToWide(word.substr(7))));
  }
  return 0;
}
