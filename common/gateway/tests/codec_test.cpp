// The gateway codings: each value against its bytes, both ways.
#include "common/gateway/codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the codings against literal bytes, then reads them back, so a mistake shared by writer
// and reader still shows. The cases sit on the borders: 127 and 128 where the varint grows, 32767
// and 32768 where it ends, and buffers one or more bytes too short. Failure cases also check that
// nothing was written or that the position did not move.
struct VarintCase {
  const char* name;
  uint16_t value;
  std::vector<uint8_t> shortest;
};

TEST(GatewayCodecTest, VarintWritesShortestFormAndReadsBack) {
  const VarintCase kCases[] = {
      {"zero", 0, {0x00}},
      {"largest one-byte", 127, {0x7F}},
      {"smallest two-byte", 128, {0x80, 0x01}},
      {"200", 200, {0xC8, 0x01}},
      {"largest", 32767, {0xFF, 0xFF}},
  };
  for (const auto& c : kCases) {
    uint8_t buffer[4] = {};
    uint8_t* end = korvel::gateway::putVarint(buffer, c.value);
    EXPECT_EQ(std::vector<uint8_t>(buffer, end), c.shortest) << c.name;
    EXPECT_EQ(korvel::gateway::varintSize(c.value), c.shortest.size()) << c.name;
    korvel::gateway::Reader reader(buffer, end);
    // No varint decodes to 0xFFFF, so a read that left the variable untouched would fail the
    // comparison.
    uint16_t read = 0xFFFF;
    ASSERT_TRUE(reader.varint(read)) << c.name;
    EXPECT_EQ(read, c.value) << c.name;
    EXPECT_EQ(reader.remaining(), 0u) << c.name;
  }
}

TEST(GatewayCodecTest, LongFormIsAlwaysTwoBytesAndReadsAsValue) {
  struct Case {
    const char* name;
    uint16_t value;
    uint8_t bytes[2];
  };
  // 300 is 2 * 128 + 44: the first byte is 44 | 0x80 = 0xAC, the second 2.
  constexpr Case kCases[] = {
      {"five", 5, {0x85, 0x00}}, {"zero", 0, {0x80, 0x00}}, {"300", 300, {0xAC, 0x02}}};
  for (const auto& c : kCases) {
    uint8_t buffer[2] = {};
    EXPECT_EQ(korvel::gateway::putVarintLong(buffer, c.value), buffer + 2) << c.name;
    EXPECT_EQ(buffer[0], c.bytes[0]) << c.name;
    EXPECT_EQ(buffer[1], c.bytes[1]) << c.name;
    // Reads the expected bytes, not the buffer, so decoding is tested apart from the writer.
    korvel::gateway::Reader reader(c.bytes, c.bytes + 2);
    uint16_t read = 0;
    ASSERT_TRUE(reader.varint(read)) << c.name;
    EXPECT_EQ(read, c.value) << c.name;
  }
}

// A value above 32767 has no varint form: the writers refuse it and write
// nothing rather than a cut value.
TEST(GatewayCodecTest, WritersRefuseValuesAboveTheLargestVarint) {
  constexpr uint32_t kValues[] = {32768, 40000, 65533, 65535, 70000};
  for (uint32_t value : kValues) {
    // The filler differs from zero, so even a stray zero byte would be noticed.
    uint8_t buffer[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(korvel::gateway::putVarint(buffer, value), nullptr) << value;
    EXPECT_EQ(korvel::gateway::putVarintLong(buffer, value), nullptr) << value;
    EXPECT_EQ(buffer[0], 0xEE) << value;
    EXPECT_EQ(buffer[1], 0xEE) << value;
    uint8_t room[4] = {};
    korvel::gateway::Writer writer(room, room + sizeof room);
    // Writer::varint takes 16 bits: a plain cast would turn 70000 into 4464, a valid varint, and
    // no overflow would be seen.
    writer.varint(static_cast<uint16_t>(value > 65535 ? 65535 : value));
    EXPECT_TRUE(writer.overflow()) << value;
  }
}

TEST(GatewayCodecTest, ReadsThatDoNotFitFailWithoutMoving) {
  const uint8_t bytes[] = {0x81, 0x02, 0x03};
  // The first byte, 0x81, announces a second one that lies beyond this reader's end.
  korvel::gateway::Reader cut(bytes, bytes + 1);
  uint16_t v16 = 0;
  EXPECT_FALSE(cut.varint(v16));
  EXPECT_FALSE(cut.u16(v16));
  EXPECT_EQ(cut.remaining(), 1u);
  korvel::gateway::Reader three(bytes, bytes + 3);
  uint32_t v32 = 0;
  EXPECT_FALSE(three.u32(v32));
  EXPECT_FALSE(three.skip(4));
  // Yields 0x81 + (0x02 << 8) = 0x0281 only if the failed u32 and skip left the position at the
  // first byte.
  ASSERT_TRUE(three.u16(v16));
  EXPECT_EQ(v16, 0x0281);
}

TEST(GatewayCodecTest, LittleEndianIntegers) {
  uint8_t buffer[6] = {};
  // putU16's return value is where putU32 starts, so the two fields lie back to back.
  korvel::gateway::putU32(korvel::gateway::putU16(buffer, 0x1234), 0xA1B2C3D4);
  const uint8_t expected[] = {0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(0, memcmp(buffer, expected, sizeof expected));
  korvel::gateway::Reader reader(buffer, buffer + 6);
  uint16_t a = 0;
  uint32_t b = 0;
  ASSERT_TRUE(reader.u16(a));
  ASSERT_TRUE(reader.u32(b));
  EXPECT_EQ(a, 0x1234);
  EXPECT_EQ(b, 0xA1B2C3D4u);
}

TEST(GatewayCodecTest, WriterStopsAtItsEndAndRefusesOversizedVarints) {
  uint8_t buffer[3] = {};
  korvel::gateway::Writer writer(buffer, buffer + 3);
  writer.u16(7);
  EXPECT_FALSE(writer.overflow());
  // One byte is left and two are needed: the write is refused whole, and the position stays at 2.
  writer.u16(8);
  EXPECT_TRUE(writer.overflow());
  EXPECT_EQ(writer.position(), buffer + 2);

  uint8_t room[4] = {};
  korvel::gateway::Writer big(room, room + 4);
  // Four bytes are free, so the overflow here comes from the value alone.
  big.varint(32768);
  EXPECT_TRUE(big.overflow());
}

}  // namespace
