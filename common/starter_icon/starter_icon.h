// The starter's icon: two 4-bit images, 32x32 and 16x16, each a 40-byte
// header, a 16-colour palette and its pixel data (colour mask, then
// transparency mask). QDIcon carries them as its icon; the agent finds the
// pixel data (the templates, 640 and 192 bytes) in every starter copy it
// makes and replaces it with the application's own icon, so the templates
// live here once and both programs read them from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvel::starter_icon {

constexpr size_t kHeaderBytes = 40;
constexpr size_t kPaletteBytes = 64;
constexpr size_t kLargeTemplateBytes = 640;  // 32x32: 512 colour, 128 mask
constexpr size_t kSmallTemplateBytes = 192;  // 16x16: 128 colour, 64 mask

template <size_t PixelBytes>
struct IconImage {
  std::array<uint8_t, kHeaderBytes> header;
  std::array<uint8_t, kPaletteBytes> palette;
  std::array<uint8_t, PixelBytes> pixels;
};
static_assert(sizeof(IconImage<kLargeTemplateBytes>) == 744);
static_assert(sizeof(IconImage<kSmallTemplateBytes>) == 296);

namespace detail {

constexpr void put32(std::array<uint8_t, kHeaderBytes>& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A navy tile with a white "K" and transparent corners, drawn at any size.
template <size_t PixelBytes>
constexpr IconImage<PixelBytes> draw(int size) {
  IconImage<PixelBytes> image{};
  put32(image.header, 0, kHeaderBytes);
  put32(image.header, 4, static_cast<uint32_t>(size));
  put32(image.header, 8, static_cast<uint32_t>(2 * size));  // both masks
  image.header[12] = 1;                                     // planes
  image.header[14] = 4;                                     // bits per pixel
  put32(image.header, 20, static_cast<uint32_t>(PixelBytes));
  // The device's standard 16 colours (blue, green, red, reserved).
  constexpr uint8_t kColours[16][3] = {
      {0, 0, 0},     {0, 0, 128},     {0, 128, 0},     {0, 128, 128},  {128, 0, 0}, {128, 0, 128},
      {128, 128, 0}, {192, 192, 192}, {128, 128, 128}, {0, 0, 255},    {0, 255, 0}, {0, 255, 255},
      {255, 0, 0},   {255, 0, 255},   {255, 255, 0},   {255, 255, 255}};
  for (size_t i = 0; i < 16; ++i) {
    image.palette[4 * i] = kColours[i][2];
    image.palette[4 * i + 1] = kColours[i][1];
    image.palette[4 * i + 2] = kColours[i][0];
  }
  const size_t colourBytes = static_cast<size_t>(size * size / 2);
  const size_t maskRow = 4;  // rows of the 1-bit mask padded to 32 bits
  const int stroke = size / 8;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      bool corner = (x < stroke / 2 + 1 || x >= size - stroke / 2 - 1) &&
                    (y < stroke / 2 + 1 || y >= size - stroke / 2 - 1);
      int middle = size / 2;
      int armX = x - (size / 4 + stroke) - (y < middle ? middle - y : y - middle);
      bool letter =
          (x >= size / 4 && x < size / 4 + stroke && y >= size / 8 && y < size - size / 8) ||
          (armX >= 0 && armX < stroke && y >= size / 8 && y < size - size / 8);
      uint8_t colour = corner ? 0 : (letter ? 15 : 1);
      size_t at = static_cast<size_t>(y * size + x);
      image.pixels[at / 2] |= static_cast<uint8_t>(at % 2 == 0 ? colour << 4 : colour);
      if (corner)
        image.pixels[colourBytes + static_cast<size_t>(y) * maskRow + static_cast<size_t>(x) / 8] |=
            static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  return image;
}

}  // namespace detail

inline constexpr IconImage<kLargeTemplateBytes> kLargeIcon = detail::draw<kLargeTemplateBytes>(32);
inline constexpr IconImage<kSmallTemplateBytes> kSmallIcon = detail::draw<kSmallTemplateBytes>(16);

// The templates the agent looks for in a starter copy.
inline constexpr const std::array<uint8_t, kLargeTemplateBytes>& kLargeTemplate = kLargeIcon.pixels;
inline constexpr const std::array<uint8_t, kSmallTemplateBytes>& kSmallTemplate = kSmallIcon.pixels;

// Resource ids of the starter's icon group ("KVL_ICON") and its two images.
constexpr unsigned kIconGroupId = 101;
constexpr unsigned kLargeIconId = 1;
constexpr unsigned kSmallIconId = 2;

// The group directory: a 6-byte header and a 14-byte entry per image
// (width, height, colours, reserved, planes, bits, image bytes, image id).
inline constexpr std::array<uint8_t, 34> kIconGroup = {
    0,  0,  1,  0, 2, 0,                                           //
    32, 32, 16, 0, 1, 0, 4, 0, 0xE8, 0x02, 0, 0, kLargeIconId, 0,  // 744 bytes
    16, 16, 16, 0, 1, 0, 4, 0, 0x28, 0x01, 0, 0, kSmallIconId, 0,  // 296 bytes
};

}  // namespace korvel::starter_icon
