// The gateway protocol's integer codings.
#include "common/gateway/codec.h"

#include <cstring>

namespace korvel::gateway {

// Encodes and decodes varints and little-endian integers over raw byte ranges. The put functions
// check no room and return the advanced pointer, so calls can be chained; Writer checks room
// through fits before calling them, and Reader compares against end_ before it moves. Overflow in
// Writer is sticky, so a caller can issue a run of writes and test overflow() once at the end.
uint8_t* putVarint(uint8_t* at, uint32_t value) {
  if (value > kVarintMax) return nullptr;
  if (value < 128) {
    *at = static_cast<uint8_t>(value);
    return at + 1;
  }
  return putVarintLong(at, value);
}

uint8_t* putVarintLong(uint8_t* at, uint32_t value) {
  if (value > kVarintMax) return nullptr;
  // The set top bit tells Reader::varint that a second byte follows, even when value is below 128.
  at[0] = static_cast<uint8_t>((value & 0x7F) | 0x80);
  at[1] = static_cast<uint8_t>(value >> 7);
  return at + 2;
}

uint8_t* putU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  return at + 2;
}

uint8_t* putU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
  return at + 4;
}

bool Reader::varint(uint16_t& value) {
  if (position_ >= end_) return false;
  uint8_t first = position_[0];
  if ((first & 0x80) == 0) {
    value = first;
    position_ += 1;
    return true;
  }
  if (end_ - position_ < 2) return false;
  // Low seven bits come first: 0xC8 0x01 gives 72 + 128 = 200. The second byte keeps all eight
  // bits, so the maximum is 127 + 255 * 128 = 32767.
  value = static_cast<uint16_t>((first & 0x7F) + (position_[1] << 7));
  position_ += 2;
  return true;
}

bool Reader::u8(uint8_t& value) {
  if (position_ >= end_) return false;
  value = *position_++;
  return true;
}

bool Reader::u16(uint16_t& value) {
  if (end_ - position_ < 2) return false;
  value = static_cast<uint16_t>(position_[0] | (position_[1] << 8));
  position_ += 2;
  return true;
}

bool Reader::u32(uint32_t& value) {
  if (end_ - position_ < 4) return false;
  // Widened before shifting: a top byte of 0x80 or more would not fit a signed int after << 24.
  value = static_cast<uint32_t>(position_[0]) | (static_cast<uint32_t>(position_[1]) << 8) |
          (static_cast<uint32_t>(position_[2]) << 16) | (static_cast<uint32_t>(position_[3]) << 24);
  position_ += 4;
  return true;
}

bool Reader::skip(size_t count) {
  if (remaining() < count) return false;
  position_ += count;
  return true;
}

bool Writer::fits(size_t count) {
  if (overflow_ || room() < count) {
    overflow_ = true;
    return false;
  }
  return true;
}

void Writer::varint(uint16_t value) {
  // Tested before fits, because putVarint would return null here and position_ would be lost.
  if (value > kVarintMax) {
    overflow_ = true;
    return;
  }
  if (fits(varintSize(value))) position_ = putVarint(position_, value);
}

void Writer::varintLong(uint16_t value) {
  if (value > kVarintMax) {
    overflow_ = true;
    return;
  }
  if (fits(2)) position_ = putVarintLong(position_, value);
}

void Writer::u8(uint8_t value) {
  if (fits(1)) *position_++ = value;
}

void Writer::u16(uint16_t value) {
  if (fits(2)) position_ = putU16(position_, value);
}

void Writer::u32(uint32_t value) {
  if (fits(4)) position_ = putU32(position_, value);
}

void Writer::bytes(const uint8_t* data, size_t length) {
  // An empty write returns before memcpy and leaves the overflow flag alone.
  if (length == 0 || !fits(length)) return;
  std::memcpy(position_, data, length);
  position_ += length;
}

uint8_t* Writer::reserve(size_t count) {
  if (!fits(count)) return nullptr;
  uint8_t* start = position_;
  position_ += count;
  return start;
}

}  // namespace korvel::gateway
