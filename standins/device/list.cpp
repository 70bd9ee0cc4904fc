// device list: the device's files below a folder, with their sizes, walked
// through the device's own search calls.
#include "tool.h"

#include <ce/host/device.h>
#include <ce/file.h>
#include <ce/utf16.h>

#include <cinttypes>
#include <cstdio>

namespace device_tool {
namespace {

bool isDots(const char16_t* name) {
  return (name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

// Prints the folder's entries and walks into its folders; the device's
// status code of a failed search, or 0.
ce::DWORD listFolder(const std::u16string& folder, int& count) {
  std::u16string prefix = folder == u"\\" ? folder : folder + u"\\";
  ce::WIN32_FIND_DATAW data;
  ce::HANDLE search = ce::FindFirstFileW((prefix + u"*").c_str(), &data);
  if (search == ce::INVALID_HANDLE_VALUE)
    return ce::GetLastError() == ce::ERROR_FILE_NOT_FOUND ? 0 : ce::GetLastError();
  do {
    if (isDots(data.cFileName)) continue;
    std::u16string path = prefix + data.cFileName;
    ++count;
    if (data.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) {
      std::printf("%12s  %s\\\n", "<dir>", ce::wideToUtf8(path).c_str());
      listFolder(path, count);
    } else {
      uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
      std::printf("%12" PRIu64 "  %s\n", size, ce::wideToUtf8(path).c_str());
    }
  } while (ce::FindNextFileW(search, &data));
  ce::FindClose(search);
  return 0;
}

// The folder's path as the device spells it ("\\application data" names
// "\\Application Data"): each name as a search of it finds it.
std::u16string deviceSpelling(const std::u16string& folder) {
  std::u16string out;
  size_t start = 1;
  while (start < folder.size()) {
    size_t end = folder.find(u'\\', start);
    if (end == std::u16string::npos) end = folder.size();
    std::u16string name = folder.substr(start, end - start);
    ce::WIN32_FIND_DATAW data;
    ce::HANDLE search = ce::FindFirstFileW((out + u"\\" + name).c_str(), &data);
    if (search != ce::INVALID_HANDLE_VALUE) {
      name = data.cFileName;
      ce::FindClose(search);
    }
    out += u"\\" + name;
    start = end + 1;
  }
  return out.empty() ? u"\\" : out;
}

}  // namespace

int runList(const Args& args) {
  if (args.size() > 1) return complain(kWrongUse, "list takes at most one folder");
  std::u16string given = ce::utf8ToWide(args.empty() ? "\\" : args[0]);
  std::u16string folder;
  if (ce::DWORD status = ce::device::normalizePath(given, folder); status != ce::ERROR_SUCCESS)
    return complain(kFailed, args[0] + ": " + describeError(status));
  if (folder != u"\\") {
    ce::DWORD attributes = ce::GetFileAttributesW(folder.c_str());
    if (attributes == ce::INVALID_FILE_ATTRIBUTES)
      return complain(kFailed, args[0] + ": " + describeError(ce::GetLastError()));
    if (!(attributes & ce::FILE_ATTRIBUTE_DIRECTORY))
      return complain(kFailed, args[0] + ": not a folder");
  }
  folder = deviceSpelling(folder);
  int count = 0;
  if (ce::DWORD status = listFolder(folder, count); status != 0)
    return complain(kFailed, ce::wideToUtf8(folder) + ": " + describeError(status));
  std::printf("%d entries\n", count);
  return kDone;
}

}  // namespace device_tool
