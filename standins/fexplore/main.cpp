// The stand-in file explorer ("\Windows\fexplore.exe"): records its command
// line in the device's stand-in log and prints the listing of the folder it
// was asked to show, folders first, each name on a line (folders end in "\").
#include <ce/host/device.h>
#include <ce/file.h>
#include <ce/process.h>
#include <ce/utf16.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Failure to make the folder or open the log is ignored, so the listing is still printed.
void recordStart(const std::u16string& commandLine) {
  std::filesystem::path folder = ce::device::root() / "standins";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::ofstream log(folder / "fexplore.log", std::ios::app);
  log << ce::wideToUtf8(commandLine) << "\n";
}

}  // namespace

int main() {
  std::u16string commandLine = ce::GetCommandLineW();
  recordStart(commandLine);
  // Trailing spaces go first, since a closing quote is only recognised as the last character.
  std::u16string folder = commandLine;
  while (!folder.empty() && folder.back() == u' ') folder.pop_back();
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (folder.size() >= 2 && folder.front() == u'"' && folder.back() == u'"')
    folder = folder.substr(1, folder.size() - 2);
  // No argument, or just a pair of quotes, shows the root.
  if (folder.empty()) folder = u"\\";
  // "\Temp" becomes "\Temp\*", while "\" becomes "\*" without a doubled separator.
  std::u16string pattern = folder + (folder.back() == u'\\' ? u"*" : u"\\*");
  ce::WIN32_FIND_DATAW found{};
  ce::HANDLE search = ce::FindFirstFileW(pattern.c_str(), &found);
  if (search == ce::INVALID_HANDLE_VALUE) {
    std::printf("%s: cannot be shown (%u)\n", ce::wideToUtf8(folder).c_str(), ce::GetLastError());
    return 1;
  }
  std::vector<std::string> folders, files;
  // The search has already filled in the first entry, so the body runs before FindNextFileW is
  // asked for another.
  do {
    std::string name = ce::wideToUtf8(found.cFileName);
    if (name == "." || name == "..") continue;
    if (found.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) {
      folders.push_back(name + "\\");
    } else {
      files.push_back(name);
    }
  } while (ce::FindNextFileW(search, &found));
  ce::FindClose(search);
  // The order is by byte value, so "Zeta" comes before "alpha".
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  std::printf("%s\n", ce::wideToUtf8(folder).c_str());
  for (const auto& name : folders) std::printf("  %s\n", name.c_str());
  for (const auto& name : files) std::printf("  %s\n", name.c_str());
  return 0;
}
