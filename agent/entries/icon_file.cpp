// The portal's icon text (letters 'A' to 'P', two a byte) as the pixels of a
// 32 x 32, 16-colour icon: the application's icon file of 766 bytes, and the
// images stamped into its starter copy (with the 16 x 16 one shrunk from it).
#include "agent/entries/entries.h"
#include "agent/entries/internal.h"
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

IconImage DecodeIconImage(const char* iconText, bool exchangeGreys) {
  // Characters missing behind a shorter text count as NUL bytes.
  std::array<unsigned char, kIconTextChars> text{};
  if (iconText != nullptr) std::memcpy(text.data(), iconText, strnlen(iconText, kIconTextChars));
  auto letter = [&](size_t at) -> unsigned {
    const unsigned char c = text[at];
    if (exchangeGreys && at >= 2 * kMaskBytes && (c == 'H' || c == 'I'))
      return c == 'H' ? 'I' : 'H';
    return c;
  };
  auto byteAt = [&](size_t pair) {
    return static_cast<uint8_t>(16 * letter(2 * pair) + letter(2 * pair + 1) + 175);
  };
  IconImage image{};
  size_t out = 0;
  for (size_t row = 32; row-- > 0;)
    for (size_t i = 0; i < 16; ++i) image[out++] = byteAt(kMaskBytes + row * 16 + i);
  for (size_t row = 32; row-- > 0;)
    for (size_t i = 0; i < 4; ++i) image[out++] = byteAt(row * 4 + i);
  return image;
}

SmallIconImage ShrinkIconImage(const IconImage& image) {
  SmallIconImage small{};
  // Colour: rows 0, 1, 4, 5, 8, 9, ... in memory order, every other pixel
  // (the high nibble of each source byte).
  for (size_t k = 0; k < 16; ++k) {
    const uint8_t* source = image.data() + 16 * (4 * (k / 2) + k % 2);
    for (size_t j = 0; j < 8; ++j)
      small[8 * k + j] = static_cast<uint8_t>((source[2 * j] & 0xF0) | (source[2 * j + 1] >> 4));
  }
  // Mask: every other row and every other bit; rows of 2 bytes and 2 zero bytes.
  auto oddBits = [](uint8_t byte) {
    return static_cast<uint8_t>(((byte >> 4) & 8) | ((byte >> 3) & 4) | ((byte >> 2) & 2) |
                                ((byte >> 1) & 1));
  };
  for (size_t k = 0; k < 16; ++k) {
    const uint8_t* source = image.data() + kImageBytes + 4 * (2 * k);
    uint8_t* row = small.data() + 128 + 4 * k;
    row[0] = static_cast<uint8_t>(oddBits(source[0]) << 4 | oddBits(source[1]));
    row[1] = static_cast<uint8_t>(oddBits(source[2]) << 4 | oddBits(source[3]));
  }
  return small;
}

int WriteIconFile(const char* iconText, const char* path) {
  if (iconText == nullptr || path == nullptr) return 0;
  const IconImage image = DecodeIconImage(iconText, false);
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
  out.insert(out.end(), image.begin(), image.end());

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
