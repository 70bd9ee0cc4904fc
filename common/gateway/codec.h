// The integer codings of the gateway protocol, shared by ZrpCore and the TCP
// relay service: the one- or two-byte varint (at most 32767) and the
// little-endian u16 and u32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel::gateway {

constexpr uint16_t kVarintMax = 32767;

// Bytes of the shortest form of value (1 below 128, else 2).
inline size_t varintSize(uint32_t value) { return value < 128 ? 1 : 2; }

// Writers return the position after what they wrote; the caller has checked
// the room. A varint above kVarintMax has no form: the varint writers write
// nothing and return null instead of a cut value.
uint8_t* putVarint(uint8_t* at, uint32_t value);
// Always the two-byte form: for lengths and counts filled in after the fact.
uint8_t* putVarintLong(uint8_t* at, uint32_t value);
uint8_t* putU16(uint8_t* at, uint16_t value);
uint8_t* putU32(uint8_t* at, uint32_t value);

// Reads from [position, end); each read fails (false) without moving when the
// field does not fit.
class Reader {
 public:
  Reader(const uint8_t* start, const uint8_t* end) : position_(start), end_(end) {}

  bool varint(uint16_t& value);
  bool u8(uint8_t& value);
  bool u16(uint16_t& value);
  bool u32(uint32_t& value);
  bool skip(size_t count);

  const uint8_t* position() const { return position_; }
  const uint8_t* end() const { return end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - position_); }

 private:
  const uint8_t* position_;
  const uint8_t* end_;
};

// Bounds-checked writer over [position, end); a write that does not fit sets
// the overflow flag and writes nothing further.
class Writer {
 public:
  Writer(uint8_t* start, uint8_t* end) : position_(start), end_(end) {}

  void varint(uint16_t value);
  void varintLong(uint16_t value);
  void u8(uint8_t value);
  void u16(uint16_t value);
  void u32(uint32_t value);
  void bytes(const uint8_t* data, size_t length);
  // Reserves n bytes and returns where they start (null on overflow).
  uint8_t* reserve(size_t count);

  bool overflow() const { return overflow_; }
  uint8_t* position() const { return position_; }
  size_t room() const { return static_cast<size_t>(end_ - position_); }

 private:
  bool fits(size_t count);
  uint8_t* position_;
  uint8_t* end_;
  bool overflow_ = false;
};

}  // namespace korvel::gateway
