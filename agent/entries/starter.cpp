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

// QDIcon's default icon: a white frame around a dark blue field crossed by a
// yellow diagonal, its corners transparent. `size` is 32 or 16.
constexpr uint8_t templatePixel(int size, int x, int y) {
  const int frame = size / 16;
  if (x < frame || y < frame || x >= size - frame || y >= size - frame) return 15;
  return x == y || x == y + 1 ? 11 : 4;
}

constexpr bool templateCorner(int size, int x, int y) {
  const int reach = size / 8;
  auto near = [&](int a, int b) { return a + b < reach; };
  return near(x, y) || near(size - 1 - x, y) || near(x, size - 1 - y) ||
         near(size - 1 - x, size - 1 - y);
}

// Colour rows (4 bits a pixel) then mask rows (rows of 4 bytes, the 16 x 16
// mask using 2 of them), each bottom row first.
template <size_t Bytes>
constexpr std::array<uint8_t, Bytes> makeTemplate(int size) {
  std::array<uint8_t, Bytes> image{};
  size_t at = 0;
  for (int y = size - 1; y >= 0; --y)
    for (int x = 0; x < size; x += 2)
      image[at++] =
          static_cast<uint8_t>(templatePixel(size, x, y) << 4 | templatePixel(size, x + 1, y));
  for (int y = size - 1; y >= 0; --y)
    for (int byte = 0; byte < 4; ++byte, ++at)
      for (int bit = 0; bit < 8; ++bit) {
        const int x = 8 * byte + bit;
        if (x < size && templateCorner(size, x, y))
          image[at] = static_cast<uint8_t>(image[at] | (0x80 >> bit));
      }
  return image;
}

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

void recordStarter(const char* target) {
  RegKey agent;
  if (portal::OpenAgentKey(true, agent) != ce::ERROR_SUCCESS) return;
  RegKey copies;
  if (AnsiRegCreateKeyEx(agent.get(), kStarterCopies, 0, nullptr, 0, ce::KEY_ALL_ACCESS, nullptr,
                         copies.out(), nullptr) != ce::ERROR_SUCCESS)
    return;
  portal::WriteStringValue(copies.get(), target, target);
}

}  // namespace

const std::array<uint8_t, kLargeIconImageSize> kLargeIconTemplate =
    makeTemplate<kLargeIconImageSize>(32);
const std::array<uint8_t, kSmallIconImageSize> kSmallIconTemplate =
    makeTemplate<kSmallIconImageSize>(16);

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
  ce::HANDLE copy = AnsiCreateFile(target, ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_NEW,
                                   ce::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!isOpen(copy)) {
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
  recordStarter(target);
  ce::CloseHandle(source);
  return whole ? 1 : 0;
}

namespace detail {
void forgetStarterSourceSize() { sourceSize.store(-1); }
}  // namespace detail

}  // namespace kvl
