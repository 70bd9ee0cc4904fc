// The application's icon file: the portal's icon text (letters 'A' to 'P',
// two a byte) written as a 32 x 32, 16-colour icon of 766 bytes.
#include "agent/entries/entries.h"
#include "common/narrow/narrow.h"

#include <ce/file.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kvl {
namespace {

constexpr size_t kMaskBytes = 128;   // 32 rows of 4 bytes
constexpr size_t kImageBytes = 512;  // 32 rows of 16 bytes
constexpr size_t kIconTextChars = 2 * (kMaskBytes + kImageBytes);
constexpr size_t kIconFileBytes = 766;

struct PaletteEntry {
  uint8_t red, green, blue;
};
// The standard 16-colour palette.
constexpr PaletteEntry kPalette[16] = {
    {0, 0, 0},     {128, 0, 0},     {0, 128, 0},     {128, 128, 0},  {0, 0, 128}, {128, 0, 128},
    {0, 128, 128}, {128, 128, 128}, {192, 192, 192}, {255, 0, 0},    {0, 255, 0}, {255, 255, 0},
    {0, 0, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};

void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value));
  put16(out, static_cast<uint16_t>(value >> 16));
}

}  // namespace

int WriteIconFile(const char* iconText, const char* path) {
  if (iconText == nullptr || path == nullptr) return 0;
  // Characters missing behind a shorter text count as NUL bytes.
  std::array<unsigned char, kIconTextChars> text{};
  std::memcpy(text.data(), iconText, strnlen(iconText, kIconTextChars));
  auto byteAt = [&](size_t pair) {
    return static_cast<uint8_t>((text[2 * pair] - 65) * 16 + (text[2 * pair + 1] - 65));
  };

  std::vector<uint8_t> out;
  out.reserve(kIconFileBytes);
  put16(out, 0);  // reserved
  put16(out, 1);  // icon
  put16(out, 1);  // one image
  out.insert(out.end(), {32, 32, 16, 0});
  put16(out, 0);  // planes
  put16(out, 0);  // bit count
  put32(out, 744);
  put32(out, 22);
  put32(out, 40);  // bitmap header
  put32(out, 32);
  put32(out, 64);
  put16(out, 1);
  put16(out, 4);
  put32(out, 0);
  put32(out, 640);
  out.insert(out.end(), 16, 0);
  for (const PaletteEntry& entry : kPalette)
    out.insert(out.end(), {entry.blue, entry.green, entry.red, 0});
  for (size_t row = 32; row-- > 0;)
    for (size_t i = 0; i < 16; ++i) out.push_back(byteAt(kMaskBytes + row * 16 + i));
  for (size_t row = 32; row-- > 0;)
    for (size_t i = 0; i < 4; ++i) out.push_back(byteAt(row * 4 + i));

  ce::HANDLE file = AnsiCreateFile(path, ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_ALWAYS,
                                   ce::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == ce::INVALID_HANDLE_VALUE || file == nullptr) return 0;
  ce::DWORD written = 0;
  const bool whole =
      ce::WriteFile(file, out.data(), static_cast<ce::DWORD>(out.size()), &written, nullptr) &&
      written == out.size();
  ce::CloseHandle(file);
  return whole && out.size() == kIconFileBytes ? 1 : 0;
}

}  // namespace kvl
