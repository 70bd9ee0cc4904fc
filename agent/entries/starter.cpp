// Starter copies: QDIcon copied once per application with the application's
// icon in place of QDIcon's own default images, each copy recorded so that
// the entry removal finds it again.
#include "agent/entries/entries.h"
#include "agent/entries/internal.h"
#include "agent/portal/agent_key.h"
#include "agent/runtime/folders.h"
#include "common/narrow/narrow.h"

#include <ce/file.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace kvl {
namespace {

using portal::RegKey;

constexpr const char* kStarterSourceName = "QDIcon.exe";
constexpr const char* kStarterCopies = "Uninstall\\QDIcon";
constexpr ce::DWORD kReadBlock = 4096;

// The source's size, found once per process (-1 until then).
std::atomic<int64_t> sourceSize{-1};

bool isOpen(ce::HANDLE file) { return file != ce::INVALID_HANDLE_VALUE && file != nullptr; }

int64_t measure(ce::HANDLE source) {
  const ce::DWORD size = ce::GetFileSize(source, nullptr);
  if (size != ce::INVALID_FILE_SIZE) return size;
  int64_t total = 0;
  std::vector<uint8_t> block(kReadBlock);
  for (ce::DWORD read = 0; ce::ReadFile(source, block.data(), kReadBlock, &read, nullptr) && read;)
    total += read;
  ce::SetFilePointer(source, 0, nullptr, ce::FILE_BEGIN);
  return total;
}

// Replaces the first occurrence of the template in the bytes.
template <size_t N>
void stamp(std::vector<uint8_t>& bytes, const std::array<uint8_t, N>& pattern,
           const std::array<uint8_t, N>& image) {
  const auto found = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
  if (found != bytes.end()) std::copy(image.begin(), image.end(), found);
}

// Records the copy before it is created; false when it was recorded
// already (by an earlier copy of the same path).
bool recordStarter(const char* target) {
  RegKey agent;
  if (portal::OpenAgentKey(true, agent) != ce::ERROR_SUCCESS) return false;
  RegKey copies;
  if (AnsiRegCreateKeyEx(agent.get(), kStarterCopies, 0, nullptr, 0, ce::KEY_ALL_ACCESS, nullptr,
                         copies.out(), nullptr) != ce::ERROR_SUCCESS)
    return false;
  if (portal::ReadStringValue(copies.get(), target).has_value()) return false;
  portal::WriteStringValue(copies.get(), target, target);
  return true;
}

// Takes back a record made for a copy that could not be created (the path
// holds a file the agent did not make).
void forgetStarter(const char* target) {
  RegKey agent;
  if (portal::OpenAgentKey(false, agent) != ce::ERROR_SUCCESS) return;
  RegKey copies;
  if (AnsiRegOpenKeyEx(agent.get(), kStarterCopies, 0, ce::KEY_ALL_ACCESS, copies.out()) !=
      ce::ERROR_SUCCESS)
    return;
  portal::DeleteValue(copies.get(), target);
}

}  // namespace

std::string StarterSourcePath() {
  char folder[kEntryTextSize] = "";
  GetModuleDirectory(folder);
  return std::string(folder) + kStarterSourceName;
}

int MakeIconStarter(const char* iconText, const char* target) {
  if (target == nullptr || *target == 0) return 0;
  const IconImage large = DecodeIconImage(iconText, true);
  const SmallIconImage small = ShrinkIconImage(large);

  ce::HANDLE source = AnsiCreateFile(StarterSourcePath().c_str(), ce::GENERIC_READ,
                                     ce::FILE_SHARE_READ, nullptr, ce::OPEN_EXISTING, 0, nullptr);
  if (!isOpen(source)) return 0;
  int64_t size = sourceSize.load();
  if (size < 0) {
    size = measure(source);
    sourceSize.store(size);
  }
  // Recorded before it is made, so that a copy cut short by a crash is
  // removed with the others.
  const bool recordedNow = recordStarter(target);
  ce::HANDLE copy = AnsiCreateFile(target, ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_NEW,
                                   ce::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!isOpen(copy)) {
    if (recordedNow) forgetStarter(target);
    ce::CloseHandle(source);
    return 0;
  }
  std::vector<uint8_t> bytes;
  bool whole = false;
  try {
    bytes.resize(static_cast<size_t>(size));
    ce::DWORD total = 0;
    for (ce::DWORD read = 0;
         total < bytes.size() &&
         ce::ReadFile(source, bytes.data() + total, static_cast<ce::DWORD>(bytes.size() - total),
                      &read, nullptr) &&
         read != 0;)
      total += read;
    bytes.resize(total);
    stamp(bytes, kLargeIconTemplate, large);
    stamp(bytes, kSmallIconTemplate, small);
    ce::DWORD written = 0;
    whole =
        bytes.empty() || (ce::WriteFile(copy, bytes.data(), static_cast<ce::DWORD>(bytes.size()),
                                        &written, nullptr) &&
                          written == bytes.size());
  } catch (const std::bad_alloc&) {
    // Memory short: the copy stays empty, as the platform leaves it.
  }
  ce::SetEndOfFile(copy);
  ce::CloseHandle(copy);
  ce::CloseHandle(source);
  return whole ? 1 : 0;
}

namespace detail {
void forgetStarterSourceSize() { sourceSize.store(-1); }
}  // namespace detail

}  // namespace kvl
