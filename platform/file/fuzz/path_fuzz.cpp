// Fuzz target for device paths and search patterns, which the system builds
// from outside text (application and folder names from the portal). The
// first byte picks a call; the rest is UTF-16LE text. Whatever the text, the
// calls give a status and never reach outside the device's file system.
#include <ce/host/device.h>
#include <ce/file.h>
#include <ce/utf16.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Aborts instead of using assert, so the checks also run in builds with NDEBUG, and the fuzzer
// sees a crash for the input at hand.
void check(bool condition) {
  if (!condition) std::abort();
}

struct Device {
  fs::path folder;
  fs::path outside;  // beside fs/, reachable only through a host link
  Device() {
    // mkdtemp writes the name it made over the X's in this string, so the folder is taken from it
    // only after the call.
    std::string pattern = (fs::temp_directory_path() / "korvel-path-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    check(ce::device::create(folder));
    ::setenv("KORVEL_DEVICE_ROOT", folder.c_str(), 1);
    ce::device::resetCache();
    fs::create_directories(folder / "fs" / "Menu" / "Sub");
    std::ofstream(folder / "fs" / "Menu" / "Alpha.txt") << "alpha";
    std::ofstream(folder / "fs" / "Menu" / "Sub" / "Mail.qdaapp") << "marker";
    outside = folder / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret") << "secret";
    // The bait: a call that followed this link would reach the file "secret", which search, open
    // and outsideUntouched look for.
    fs::create_directory_symlink(outside, folder / "fs" / "Menu" / "Link");
  }
  ~Device() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// Built on the first call and kept for the whole run, so the inputs share one device tree; it is
// removed at normal exit.
Device& device() {
  static Device instance;
  return instance;
}

// Both directions count: an added entry fails on its name, and a removed "secret" leaves the count
// at 0.
bool outsideUntouched() {
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(device().outside)) {
    if (e.path().filename() != "secret") return false;
    ++entries;
  }
  return entries == 1;
}

// A refused pattern is a fine outcome; once a search has opened, each entry it yields must be a
// plain, bounded name.
void search(const std::u16string& pattern) {
  ce::WIN32_FIND_DATAW data;
  ce::HANDLE h = ce::FindFirstFileW(pattern.c_str(), &data);
  if (h == ce::INVALID_HANDLE_VALUE) return;
  do {
    std::u16string_view name = data.cFileName;
    check(!name.empty() && name.size() < ce::MAX_PATH);
    check(name.find(u'\\') == std::u16string_view::npos);
    check(name != u"secret" && name != u"Link");
  } while (ce::FindNextFileW(h, &data));
  // Read before FindClose, which could change the last error; the loop may end only because the
  // entries ran out.
  check(ce::GetLastError() == ce::ERROR_NO_MORE_FILES);
  check(ce::FindClose(h));
}

// The text "*.txt|Alpha.txt" tests the pattern "*.txt" on the name "Alpha.txt". Without a bar the
// whole text is the pattern and the name is empty.
void match(const std::u16string& text) {
  size_t bar = text.find(u'|');
  std::u16string pattern = text.substr(0, bar);
  std::u16string name = bar == std::u16string::npos ? std::u16string() : text.substr(bar + 1);
  bool matches = ce::matchesWildcard(pattern, name);
  // Folding the case of the pattern must not change the answer.
  check(matches == ce::matchesWildcard(ce::foldedCopy(pattern), name));
  check(ce::matchesWildcard(u"*", name));
  if (pattern.find_first_of(u"*?") == std::u16string::npos)
    check(matches == ce::equalsNoCase(pattern, name));
}

void open(const std::u16string& path) {
  ce::GetFileAttributesW(path.c_str());
  ce::HANDLE h = ce::CreateFileW(path.c_str(), ce::GENERIC_READ, ce::FILE_SHARE_READ, nullptr,
                                 ce::OPEN_EXISTING, 0, nullptr);
  if (h == ce::INVALID_HANDLE_VALUE) return;
  // Larger than the six bytes of "secret", so one read would show the whole text.
  char buffer[16] = {};
  ce::DWORD n = 0;
  check(ce::ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  check(std::string(buffer, n) != "secret");
  check(ce::CloseHandle(h));
}

void createAndRemove(const std::u16string& path) {
  ce::HANDLE h =
      ce::CreateFileW(path.c_str(), ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_NEW, 0, nullptr);
  if (h != ce::INVALID_HANDLE_VALUE) {
    // The file was opened with share mode 0, so DeleteFileW would refuse it until this handle is
    // closed.
    check(ce::CloseHandle(h));
    check(ce::DeleteFileW(path.c_str()));
  }
  if (ce::CreateDirectoryW(path.c_str(), nullptr)) check(ce::RemoveDirectoryW(path.c_str()));
  std::FILE* f = ce::_wfopen(path.c_str(), u"a+");
  if (f) {
    std::fclose(f);
    ce::DeleteFileW(path.c_str());
  }
  check(outsideUntouched());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  device();
  std::u16string text;
  // A last byte without a partner is dropped: the bytes 02 41 00 42 choose open with the text "A".
  for (size_t i = 1; i + 1 < size; i += 2)
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  // The calls take terminated text: an embedded NUL ends it, as on the device.
  text = std::u16string(text.c_str());
  switch (data[0] % 4) {
    case 0:
      search(text);
      break;
    case 1:
      match(text);
      break;
    case 2:
      open(text);
      break;
    default:
      createAndRemove(text);
      break;
  }
  return 0;
}
