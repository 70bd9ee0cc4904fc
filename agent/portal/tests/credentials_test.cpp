// Stored credentials: the scrambled text, the sealed password in the agent
// key, and what reads back as no password.
#include "support.h"

#include "agent/portal/credentials.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kvl::testing {
namespace {

// Credentials go in through WriteStoredCredentials and are then looked at from two sides: as raw
// registry values, and as ReadStoredCredentials hands them back. readCredentials fills its output
// variables with known values before the call, so a test can tell an output that was left alone
// from one that was set. The tampering test rewrites the stored password text between the write
// and the read. The Scramble tests call the text encoding directly, without the registry, and the
// last test repeats the round trip with double-byte text.
constexpr const char* kUser = "alice";
constexpr const char* kDomain = "CORP";

// Holds copies as std::string, so the values outlive the local buffers of readCredentials. The
// field order must match the braced return there.
struct ReadBack {
  int result;
  std::string userName;
  std::string domain;
  std::string password;
  uint32_t saveFlag;
  uint32_t credentialType;
};

// An unread password shows up as passwordBefore coming back unchanged. That text has to fit
// kPasswordChars together with its NUL.
ReadBack readCredentials(uint32_t savingAllowed, const char* passwordBefore = "unchanged") {
  char userName[kUserNameChars] = {};
  char domain[kDomainChars] = {};
  char password[kPasswordChars] = {};
  std::strcpy(password, passwordBefore);
  // No test here writes 7 as a save flag or 99 as a type, so seeing 0, 1 or 2 afterwards proves
  // that the call set the output.
  uint32_t saveFlag = 7;
  uint32_t type = 99;
  const int result =
      ReadStoredCredentials(userName, domain, password, &saveFlag, savingAllowed, &type);
  return {result, userName, domain, password, saveFlag, type};
}

// The needle must be ASCII: its elements are char and the haystack's are uint8_t, so a byte above
// 0x7F would not compare equal where char is signed.
bool contains(const std::vector<uint8_t>& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// Puts a zero high byte after each character, which is right for ASCII only: "Tr" becomes 54 00 72
// 00.
std::string utf16le(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST_F(PortalTest, SavedPasswordsRoundTripAtEveryLength) {
  struct Case {
    const char* name;
    std::string password;
  };
  // 255 characters is the longest password that is saved;
  // PasswordThatCannotBeSavedIsStoredWithSaveFlagZero shows 256 being refused.
  const Case kCases[] = {
      {"empty", ""},
      {"one", "x"},
      {"59", std::string(59, 'a')},
      {"60", std::string(60, 'b')},
      {"123", std::string(123, 'c')},
      {"124", std::string(124, 'd')},
      {"255", std::string(255, 'e')},
      {"non-ASCII", "p\xe4ss\xdf\xe9 \xa3\x80!"},
  };
  for (const Case& c : kCases) {
    WriteStoredCredentials(kUser, kDomain, c.password.c_str(), 1, 2);
    // The flag is 1 for the empty password too, so a flag of 1 does not promise that a read fills
    // the password buffer.
    EXPECT_EQ(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastSavePassword"), 1u) << c.name;
    const ReadBack back = readCredentials(1);
    EXPECT_EQ(back.result, 1) << c.name;
    EXPECT_EQ(back.saveFlag, 1u) << c.name;
    EXPECT_EQ(back.userName, kUser) << c.name;
    EXPECT_EQ(back.domain, kDomain) << c.name;
    EXPECT_EQ(back.credentialType, 2u) << c.name;
    // An empty saved password leaves the buffer as it was.
    EXPECT_EQ(back.password, c.password.empty() ? "unchanged" : c.password) << c.name;
  }
}

TEST_F(PortalTest, RegistryHoldsNoPasswordBytesInTheClear) {
  const std::string password = "Tr0ub4dor&3-horse";
  WriteStoredCredentials(kUser, kDomain, password.c_str(), 1, 0);
  auto stored = GetRaw(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastPassword");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, ce::REG_SZ);
  // Searching for the first four characters also catches a partial leak, which a search for the
  // whole password would miss. REG_SZ data is UTF-16, hence the second search with the widened
  // form.
  EXPECT_FALSE(contains(stored->second, password.substr(0, 4)));
  EXPECT_FALSE(contains(stored->second, utf16le(password.substr(0, 4))));
  // Undoing the scramble alone does not give the password back either.
  const std::optional<std::string> text =
      GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastPassword");
  ASSERT_TRUE(text);
  std::vector<uint8_t> sealed(kStoredPasswordTextChars);
  const int count = UnscrambleCredential(text->c_str(), static_cast<uint32_t>(text->size() + 1),
                                         sealed.data(), static_cast<uint32_t>(sealed.size()));
  // More bytes than the 17 of the password must come back. This also rules out 0, the result for a
  // text that cannot be decoded.
  ASSERT_GT(count, static_cast<int>(password.size()));
  // The vector was sized for the capacity; cutting it to count leaves just the decoded bytes to
  // search.
  sealed.resize(static_cast<size_t>(count));
  EXPECT_FALSE(contains(sealed, password.substr(0, 4)));
}

TEST_F(PortalTest, PasswordThatCannotBeSavedIsStoredWithSaveFlagZero) {
  // One character over the limit: saving was asked for, yet an empty text and a flag of 0 are
  // stored.
  WriteStoredCredentials(kUser, kDomain, std::string(256, 'z').c_str(), 1, 0);
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastPassword"), "");
  EXPECT_EQ(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastSavePassword"), 0u);

  WriteStoredCredentials(kUser, kDomain, "secret", 0, 0);
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastPassword"), "");
  EXPECT_EQ(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastSavePassword"), 0u);
  const ReadBack back = readCredentials(1);
  EXPECT_EQ(back.saveFlag, 0u);
  EXPECT_EQ(back.password, "unchanged");
}

TEST_F(PortalTest, SavingNotAllowedGivesNoPassword) {
  WriteStoredCredentials(kUser, kDomain, "secret", 1, 0);
  // The registry still holds the password with flag 1; passing 0 here is what turns the flag to 0
  // and leaves the buffer alone. The result stays 1 because it reports on name, domain and type.
  const ReadBack back = readCredentials(0);
  EXPECT_EQ(back.result, 1);
  EXPECT_EQ(back.saveFlag, 0u);
  EXPECT_EQ(back.password, "unchanged");
}

TEST_F(PortalTest, TamperedOrForeignPasswordReadsAsNoPassword) {
  WriteStoredCredentials(kUser, kDomain, "secret", 1, 0);
  const std::string text = *GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastPassword");

  struct Case {
    const char* name;
    std::string stored;
  };
  // The first four characters are the count as hexadecimal digits in the scramble alphabet,
  // highest digit first. This moves the last digit on by one, and the mask keeps the index within
  // the 16 letters.
  std::string biggerCount = text;
  biggerCount[3] =
      kScrambleAlphabet[(std::find(kScrambleAlphabet, kScrambleAlphabet + 16, text[3]) -
                         kScrambleAlphabet + 1) &
                        0x0F];
  // The digits 0, 0, 2, 0 give a count of 0x20, or 32, while the characters after the count stay
  // as they were.
  std::string smallerCount = text;
  smallerCount.replace(0, 4,
                       std::string{kScrambleAlphabet[0], kScrambleAlphabet[0], kScrambleAlphabet[2],
                                   kScrambleAlphabet[0]});
  // Replaces the middle character with digit 1, or with digit 2 if it already is digit 1, so the
  // text is sure to differ.
  std::string flippedByte = text;
  flippedByte[text.size() / 2] = flippedByte[text.size() / 2] == kScrambleAlphabet[1]
                                     ? kScrambleAlphabet[2]
                                     : kScrambleAlphabet[1];
  const Case kCases[] = {
      {"count field larger than the bytes", biggerCount},
      {"count field smaller than the bytes", smallerCount},
      {"changed byte", flippedByte},
      {"cut short", text.substr(0, text.size() - 2)},
      {"not scrambled text", "hello"},
  };
  // Only the text changes between rounds. The save flag stays 1 from the first write, so a missing
  // password can be put down to the text alone.
  for (const Case& c : kCases) {
    SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastPassword", c.stored);
    const ReadBack back = readCredentials(1);
    EXPECT_EQ(back.result, 1) << c.name;
    EXPECT_EQ(back.password, "unchanged") << c.name;
  }

  // The same text on another device.
  ce::testing::TempDevice other;
  SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastPassword", text);
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastSavePassword", 1);
  const ReadBack back = readCredentials(1);
  // A password that cannot be opened does not clear the flag. The result goes unchecked, as no
  // name, domain or type is written after the switch of device.
  EXPECT_EQ(back.saveFlag, 1u);
  EXPECT_EQ(back.password, "unchanged");
}

TEST_F(PortalTest, ReadReportsWhetherNameDomainAndTypeWereRead) {
  // Has to run before the first write, which creates the key.
  EXPECT_EQ(readCredentials(1).result, 0) << "no agent key";
  WriteStoredCredentials(kUser, kDomain, "", 0, 1);
  EXPECT_EQ(readCredentials(1).result, 1);

  struct Case {
    const char* name;
    const char* value;
    int result;
  };
  constexpr Case kCases[] = {{"lastDomainName", nullptr, 0}, {"lastCredentialType", nullptr, 0}};
  for (const Case& c : kCases) {
    // Writes the full set again in each round, so exactly one value is missing at the read.
    WriteStoredCredentials(kUser, kDomain, "", 0, 1);
    ce::HKEY key = nullptr;
    ASSERT_EQ(ce::RegOpenKeyExW(ce::HKEY_CURRENT_USER, kAgentKeyPath, 0, 0, &key),
              ce::ERROR_SUCCESS);
    const std::u16string name(c.name, c.name + std::strlen(c.name));
    ce::RegDeleteValueW(key, name.c_str());
    ce::RegCloseKey(key);
    EXPECT_EQ(readCredentials(1).result, c.result) << c.name << " missing";
  }

  // Text values are read with room for 127 characters.
  WriteStoredCredentials(std::string(127, 'u').c_str(), kDomain, "", 0, 1);
  EXPECT_EQ(readCredentials(1).userName, std::string(127, 'u'));
  WriteStoredCredentials(std::string(128, 'u').c_str(), kDomain, "", 0, 1);
  // With its NUL the name needs 129 characters. It is refused as a whole, not cut to 127, and the
  // result falls to 0.
  const ReadBack back = readCredentials(1);
  EXPECT_EQ(back.result, 0);
  EXPECT_EQ(back.userName, "");
}

TEST_F(PortalTest, TerminalDevicesKeepCredentialsUnderTheMachineKey) {
  // Must come before the write, since the kind of device decides which key is used for both
  // writing and reading.
  MakeTerminalDevice();
  WriteStoredCredentials(kUser, kDomain, "secret", 1, 0);
  EXPECT_EQ(GetString(ce::HKEY_LOCAL_MACHINE, kWbtAgentKeyPath, "lastUserName"), kUser);
  EXPECT_FALSE(GetRaw(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastUserName"));
  EXPECT_EQ(readCredentials(1).password, "secret");
}

TEST(Scramble, TextLayoutAndRoundTrip) {
  const uint8_t one[] = {'x', 0};
  char text[64];
  // The key byte is stored in front of the data and counted with it: 1 + 2 bytes make a count of
  // 3, and 4 + 2 * 3 gives 10 characters. The return value leaves out the NUL.
  EXPECT_EQ(ScrambleCredentialWithKey(one, 2, 0x5C, text, sizeof text), 10);
  EXPECT_EQ(std::strlen(text), 10u);
  EXPECT_EQ(std::string(text, 4), std::string(3, kScrambleAlphabet[0]) + kScrambleAlphabet[3]);
  // The key byte 0x5C follows the count, high half first.
  EXPECT_EQ(std::string(text + 4, 2), (std::string{kScrambleAlphabet[5], kScrambleAlphabet[0xC]}));

  const uint8_t password[] = {'s', 'e', 'c', 'r', 'e', 't', 0};
  char first[64];
  char second[64];
  ASSERT_GT(ScrambleCredentialWithKey(password, sizeof password, 0x11, first, sizeof first), 0);
  ASSERT_GT(ScrambleCredentialWithKey(password, sizeof password, 0x22, second, sizeof second), 0);
  EXPECT_STRNE(first, second);
  for (const char* scrambled : {first, second}) {
    uint8_t out[16] = {};
    // Returns 7, the data bytes without the key byte. The password's own NUL is among them.
    ASSERT_EQ(UnscrambleCredential(scrambled, static_cast<uint32_t>(std::strlen(scrambled) + 1),
                                   out, sizeof out),
              static_cast<int>(sizeof password));
    EXPECT_EQ(std::memcmp(out, password, sizeof password), 0);
  }

  // A key byte of 0 is replaced.
  ASSERT_GT(ScrambleCredentialWithKey(password, sizeof password, 0, text, sizeof text), 0);
  EXPECT_EQ(std::string(text + 4, 2),
            (std::string{kScrambleAlphabet[kScrambleReplacementKey >> 4],
                         kScrambleAlphabet[kScrambleReplacementKey & 0x0F]}));
}

TEST(Scramble, UnusableTexts) {
  const uint8_t password[] = {'a', 'b', 0};
  char text[32];
  // 4 + 2 * 4 characters and a NUL do not fit 12 bytes.
  EXPECT_EQ(ScrambleCredentialWithKey(password, sizeof password, 1, text, 12), 0);
  // Three data bytes and the key byte give 4 + 2 * 4 = 12 characters, so 13 is the smallest buffer
  // that works. The text made here is the valid starting point for the cases below.
  ASSERT_EQ(ScrambleCredentialWithKey(password, sizeof password, 1, text, 13), 12);
  const uint32_t length = 13;
  uint8_t out[8];
  struct Case {
    const char* name;
    std::string text;
    uint32_t length;
    uint32_t capacity;
  };
  const std::string zeroCount = std::string(4, kScrambleAlphabet[0]) + (text + 4);
  // A length of 11 leaves 7 characters after the count, where 4 bytes need 8. The third case
  // offers room for 3 bytes against a count of 4.
  const Case kCases[] = {
      {"shorter than the count", std::string(text, 3), 3, 8},
      {"count beyond the bytes", std::string(text), length - 2, 8},
      {"count beyond the capacity", std::string(text), length, 3},
      {"zero count", zeroCount, length, 8},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(UnscrambleCredential(c.text.c_str(), c.length, out, c.capacity), 0) << c.name;
  }
  // Three bytes come back, yet a capacity of 3 failed above: the capacity must cover the counted
  // key byte as well.
  EXPECT_EQ(UnscrambleCredential(text, length, out, 4), 3) << "capacity of exactly N";
}

}  // namespace
}  // namespace kvl::testing

namespace kvl::testing {
namespace {

TEST(CredentialsDoubleByte, NamesAndPasswordsRoundTripInCodePage932) {
  ce::testing::TempDevice device([](ce::device::Profile& profile) { profile.ansiCodePage = 932; });
  ForgetPlatformProbes();
  // Katakana "te", "su", "to" and a half-width katakana: two- and one-byte characters.
  const std::string user = "\x83\x65\x83\x58\x83\x67\xb1";
  // Some second bytes, such as 0x70 and 0x5B, are ASCII characters when taken alone, so treating
  // the text byte by byte would break it.
  const std::string password = "p\x83\x70\x83\x58\x83\x8f\x81\x5b\x83\x68";
  WriteStoredCredentials(user.c_str(), "\x93\xfa\x96\x7b", password.c_str(), 1, 1);
  // The registry holds the text as UTF-16.
  const auto stored = GetRaw(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastUserName");
  ASSERT_TRUE(stored);
  // Seven code page bytes become four UTF-16 units, low byte first: 30C6, 30B9, 30C8 and FF71,
  // then the NUL.
  const std::vector<uint8_t> expected = {0xC6, 0x30, 0xB9, 0x30, 0xC8, 0x30, 0x71, 0xFF, 0, 0};
  EXPECT_EQ(stored->second, expected);
  char userName[kUserNameChars] = {};
  char domain[kDomainChars] = {};
  char read[kPasswordChars] = {};
  uint32_t saveFlag = 0;
  uint32_t type = 0;
  ASSERT_EQ(ReadStoredCredentials(userName, domain, read, &saveFlag, 1, &type), 1);
  EXPECT_EQ(std::string(userName), user);
  EXPECT_EQ(std::string(domain), "\x93\xfa\x96\x7b");
  EXPECT_EQ(std::string(read), password);
  EXPECT_EQ(saveFlag, 1u);
}

}  // namespace
}  // namespace kvl::testing
