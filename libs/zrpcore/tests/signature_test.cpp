// ZrpIsProtocolZrp: the stream signature 0x1A "ZRP/" and two digits.
#include "support.h"

namespace {

using zrptest::Bytes;

// Each row pairs an input with the status and flag it must give. A matching prefix shorter than
// seven bytes gives ZRP_STATUS_MORE_DATA with the flag at 1, while a mismatch is final at any
// length: 0x1B alone already gives ZRP_STATUS_SUCCESS with 0.
TEST(ZrpSignatureTest, DecidesOnEveryPrefixAndVariant) {
  struct Case {
    const char* name;
    Bytes bytes;
    ZrpStatus status;
    uint8_t isZrp;
  };
  const Bytes full = {0x1A, 'Z', 'R', 'P', '/', '0', '1'};
  // The two digit range rows use the ASCII neighbours of the digits, '/' (0x2F) just below '0' and
  // ':' (0x3A) just above '9', so an off-by-one bound in either direction fails.
  const Case kCases[] = {
      {"full signature", full, ZRP_STATUS_SUCCESS, 1},
      {"other digits", {0x1A, 'Z', 'R', 'P', '/', '9', '9'}, ZRP_STATUS_SUCCESS, 1},
      {"signature followed by more bytes",
       {0x1A, 'Z', 'R', 'P', '/', '0', '2', 0x05, 0x05},
       ZRP_STATUS_SUCCESS,
       1},
      {"one byte", {0x1A}, ZRP_STATUS_MORE_DATA, 1},
      {"four bytes", {0x1A, 'Z', 'R', 'P'}, ZRP_STATUS_MORE_DATA, 1},
      {"five bytes", {0x1A, 'Z', 'R', 'P', '/'}, ZRP_STATUS_MORE_DATA, 1},
      {"six bytes", {0x1A, 'Z', 'R', 'P', '/', '0'}, ZRP_STATUS_MORE_DATA, 1},
      {"six then a letter", {0x1A, 'Z', 'R', 'P', '/', '0', 'A'}, ZRP_STATUS_SUCCESS, 0},
      {"letter at position 6", {0x1A, 'Z', 'R', 'P', '/', 'x'}, ZRP_STATUS_SUCCESS, 0},
      {"digit range low edge", {0x1A, 'Z', 'R', 'P', '/', '/', '0'}, ZRP_STATUS_SUCCESS, 0},
      {"digit range high edge", {0x1A, 'Z', 'R', 'P', '/', '0', ':'}, ZRP_STATUS_SUCCESS, 0},
      {"lower case", {0x1A, 'z', 'r', 'p', '/', '0', '1'}, ZRP_STATUS_SUCCESS, 0},
      {"wrong first byte of one", {0x1B}, ZRP_STATUS_SUCCESS, 0},
  };
  for (const Case& c : kCases) {
    // 0xFF is neither expected value, so a call that leaves the flag unwritten fails the check
    // below.
    uint8_t isZrp = 0xFF;
    EXPECT_EQ(ZrpIsProtocolZrp(static_cast<uint32_t>(c.bytes.size()), c.bytes.data(), &isZrp),
              c.status)
        << c.name;
    EXPECT_EQ(isZrp, c.isZrp) << c.name;
  }
}

TEST(ZrpSignatureTest, AWrongByteAtAnyPositionIsNotTheSignature) {
  const Bytes full = {0x1A, 'Z', 'R', 'P', '/', '0', '1'};
  for (size_t position = 0; position < full.size(); ++position) {
    Bytes bytes = full;
    bytes[position] = 'x';  // neither a signature byte nor a digit
    uint8_t isZrp = 0xFF;
    EXPECT_EQ(ZrpIsProtocolZrp(7, bytes.data(), &isZrp), ZRP_STATUS_SUCCESS)
        << "position " << position;
    EXPECT_EQ(isZrp, 0) << "position " << position;
    // Cut just after the wrong byte: still decided.
    isZrp = 0xFF;
    // For position 2 this passes three bytes, 0x1A 'Z' 'x', which must be rejected without waiting
    // for more. At position 6 the prefix is the whole array again.
    EXPECT_EQ(ZrpIsProtocolZrp(static_cast<uint32_t>(position + 1), bytes.data(), &isZrp),
              ZRP_STATUS_SUCCESS)
        << "prefix to position " << position;
    EXPECT_EQ(isZrp, 0) << "prefix to position " << position;
  }
}

TEST(ZrpSignatureTest, NoBytesIsAnInvalidParameterWithTheFlagCleared) {
  // A valid first byte, so only the zero count can cause the rejection.
  const uint8_t byte = 0x1A;
  uint8_t isZrp = 1;
  EXPECT_EQ(ZrpIsProtocolZrp(0, &byte, &isZrp), ZRP_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(isZrp, 0);
  // Set again because the first call cleared it; otherwise the last check would pass without a
  // write.
  isZrp = 1;
  EXPECT_EQ(ZrpIsProtocolZrp(3, nullptr, &isZrp), ZRP_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(isZrp, 0);
}

}  // namespace
