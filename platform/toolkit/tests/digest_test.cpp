// The toolkit's MD5 on the RFC 1321 vectors, whole and fed a byte at a time,
// and its random generator's states.
#include <ce/toolkit.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace ce;

// Checks the toolkit's MD5 hash and its random generator through their status codes and their
// output. Both kinds of object follow a fixed order: create, select an algorithm, start or seed,
// use, destroy. The refusal checks step out of that order, or pass bad arguments, and then carry
// on with the same object, so they also show that a refused call leaves it usable. Digests are
// compared as lowercase hex text, two characters for each byte, so that expected values can stand
// as literals.
std::string hex(const uint8_t* bytes, size_t length) {
  std::string text;
  // Two hex digits and the terminator. The 02 in the format keeps a leading zero, so the byte 0x0c
  // gives "0c" and the text stays two characters a byte.
  char pair[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

struct Md5Case {
  const char* input;
  const char* digest;
};
constexpr Md5Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(ToolkitDigestTest, Md5MatchesTheRfc1321VectorsWholeAndByteByByte) {
  TkHash* hash = nullptr;
  ASSERT_EQ(TkHashCreate(&hash), TK_OK);
  ASSERT_EQ(TkHashSelect(hash, TK_HASH_MD5), TK_OK);
  for (const Md5Case& c : kRfc1321) {
    std::string input = c.input;
    uint8_t digest[TK_MD5_LENGTH];
    // The same object serves again after each final.
    ASSERT_EQ(TkHashStart(hash), TK_OK) << c.input;
    ASSERT_EQ(TkHashUpdate(hash, input.data(), input.size()), TK_OK);
    ASSERT_EQ(TkHashFinal(hash, digest, sizeof digest), TK_OK);
    EXPECT_EQ(hex(digest, sizeof digest), c.digest) << c.input;

    // For the empty vector the loop below makes no update at all, so a start followed directly by
    // a final must still give the digest of empty input.
    ASSERT_EQ(TkHashStart(hash), TK_OK);
    for (char byte : input) ASSERT_EQ(TkHashUpdate(hash, &byte, 1), TK_OK);
    ASSERT_EQ(TkHashFinal(hash, digest, sizeof digest), TK_OK);
    EXPECT_EQ(hex(digest, sizeof digest), c.digest) << c.input << " byte by byte";
  }
  TkHashDestroy(hash);
}

TEST(ToolkitDigestTest, HashRefusesWhatItCannotDo) {
  TkHash* hash = nullptr;
  ASSERT_EQ(TkHashCreate(&hash), TK_OK);
  uint8_t digest[TK_MD5_LENGTH];
  EXPECT_EQ(TkHashStart(hash), TK_ERR_BAD_STATE);  // no algorithm yet
  EXPECT_EQ(TkHashSelect(hash, 2), TK_ERR_UNSUPPORTED);
  ASSERT_EQ(TkHashSelect(hash, TK_HASH_MD5), TK_OK);
  EXPECT_EQ(TkHashUpdate(hash, "x", 1), TK_ERR_BAD_STATE);  // not started
  ASSERT_EQ(TkHashStart(hash), TK_OK);
  // A null pointer is refused because the length is not zero; the refused call must add nothing to
  // the running hash.
  EXPECT_EQ(TkHashUpdate(hash, nullptr, 1), TK_ERR_BAD_ARGUMENT);
  // One byte short of the digest. The refusal must not end the hash, since the next final on it
  // has to succeed.
  EXPECT_EQ(TkHashFinal(hash, digest, sizeof digest - 1), TK_ERR_BUFFER_TOO_SMALL);
  ASSERT_EQ(TkHashFinal(hash, digest, sizeof digest), TK_OK);
  // This is the digest of empty input, which proves that neither refused call above changed the
  // state.
  EXPECT_EQ(hex(digest, sizeof digest), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(TkHashFinal(hash, digest, sizeof digest), TK_ERR_BAD_STATE);  // final twice
  TkHashDestroy(hash);
  EXPECT_EQ(TkHashCreate(nullptr), TK_ERR_BAD_ARGUMENT);
  TkHashDestroy(nullptr);
}

TEST(ToolkitDigestTest, GeneratorGivesBytesOnlyOnceSeededAndTwoGeneratorsDiffer) {
  TkRandom* first = nullptr;
  TkRandom* second = nullptr;
  ASSERT_EQ(TkRandomCreate(&first), TK_OK);
  ASSERT_EQ(TkRandomCreate(&second), TK_OK);
  std::vector<uint8_t> a(10000), b(10000);
  EXPECT_EQ(TkRandomSeed(first), TK_ERR_BAD_STATE);  // no algorithm selected
  EXPECT_EQ(TkRandomSelect(first, 99), TK_ERR_UNSUPPORTED);
  ASSERT_EQ(TkRandomSelect(first, TK_RANDOM_CTR_DRBG), TK_OK);
  EXPECT_EQ(TkRandomGenerate(first, a.data(), a.size()), TK_ERR_BAD_STATE);  // not seeded
  ASSERT_EQ(TkRandomSeed(first), TK_OK);
  ASSERT_EQ(TkRandomSelect(second, TK_RANDOM_CTR_DRBG), TK_OK);
  ASSERT_EQ(TkRandomSeed(second), TK_OK);
  // More than one request's worth, so the chunking is crossed.
  ASSERT_EQ(TkRandomGenerate(first, a.data(), a.size()), TK_OK);
  ASSERT_EQ(TkRandomGenerate(second, b.data(), b.size()), TK_OK);
  // Two separately seeded generators could agree over 10000 bytes only by a negligible chance.
  EXPECT_NE(a, b);
  std::vector<uint8_t> zeros(a.size());
  EXPECT_NE(a, zeros);
  // Compares two neighbouring 4096-byte stretches of one output, so a generator that repeated
  // itself from chunk to chunk would fail here.
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 4096),
            std::vector<uint8_t>(a.begin() + 4096, a.begin() + 8192));
  // A null buffer is an error only when bytes are asked for; with length 0 it is accepted.
  EXPECT_EQ(TkRandomGenerate(first, nullptr, 1), TK_ERR_BAD_ARGUMENT);
  EXPECT_EQ(TkRandomGenerate(first, nullptr, 0), TK_OK);
  TkRandomDestroy(first);
  TkRandomDestroy(second);
}

}  // namespace
