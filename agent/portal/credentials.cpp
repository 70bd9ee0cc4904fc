// Stored credentials and the scrambled text of a saved password.
#include "agent/portal/credentials.h"

#include "agent/portal/agent_key.h"
#include "agent/portal/config.h"

#include <ce/heap.h>
#include <ce/protect.h>
#include <ce/time.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace kvl {
namespace {

constexpr const char* kLastUserName = "lastUserName";
constexpr const char* kLastDomainName = "lastDomainName";
constexpr const char* kLastCredentialType = "lastCredentialType";
constexpr const char* kLastSavePassword = "lastSavePassword";
constexpr const char* kLastPassword = "lastPassword";

// The scrambled text opens with four characters that give the number of bytes after them, key
// included.
constexpr uint32_t kCountChars = 4;
// Byte counts must stay below this, so that the count plus one for the key still fits in four
// 4-bit characters.
constexpr uint32_t kMaxCount = 0xFFFF;

// The position in the alphabet is the value. A foreign character counts as 0 instead of raising an
// error, so damaged text may still decode, but to different bytes.
uint8_t nibbleOf(char c) {
  for (uint8_t n = 0; n < 16; ++n) {
    if (kScrambleAlphabet[n] == c) return n;
  }
  return 0;  // outside the alphabet
}

// Writes the high half first, and getByte reads in the same order. No terminator is added.
void putByte(char* text, uint8_t byte) {
  text[0] = kScrambleAlphabet[byte >> 4];
  text[1] = kScrambleAlphabet[byte & 0x0F];
}

uint8_t getByte(const char* text) {
  return static_cast<uint8_t>((nibbleOf(text[0]) << 4) | nibbleOf(text[1]));
}

// Wipes a buffer that held a password or its sealed form.
template <typename Buffer>
void wipe(Buffer& buffer) {
  // Volatile stores cannot be dropped by the compiler, which could otherwise remove writes to a
  // buffer that is about to be freed.
  volatile auto* bytes = reinterpret_cast<volatile unsigned char*>(buffer.data());
  for (size_t i = 0; i < buffer.size() * sizeof(buffer[0]); ++i) bytes[i] = 0;
}

// Seals the password and scrambles the sealed bytes; empty on failure.
std::string protectPassword(const char* password) {
  const size_t length = std::strlen(password);
  // Longer passwords are refused rather than cut, since a shortened one would be saved as if it
  // were right.
  if (length > kMaxSavedPasswordChars) return {};
  std::vector<uint8_t> plain(password, password + length);
  ce::DATA_BLOB in{static_cast<ce::DWORD>(length), plain.data()};
  ce::DATA_BLOB sealed{};
  const bool ok = ce::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                       ce::CRYPTPROTECT_UI_FORBIDDEN, &sealed);
  // Comes before the result is checked, so the plain copy is cleared whether sealing worked or
  // not.
  wipe(plain);
  if (!ok) return {};
  std::string text(kStoredPasswordTextChars, '\0');
  const int chars =
      ScrambleCredential(sealed.pbData, sealed.cbData, text.data(), kStoredPasswordTextChars);
  ce::LocalFree(sealed.pbData);
  // A result of 0 means the sealed bytes could not be scrambled into the space, and the empty text
  // tells the caller that nothing was saved.
  text.resize(chars > 0 ? static_cast<size_t>(chars) : 0);
  return text;
}

// Unscrambles and opens a stored text into password (kPasswordChars bytes);
// false, leaving password alone, when it does not open.
bool unprotectPassword(const std::string& text, char* password) {
  std::vector<uint8_t> sealed(kStoredPasswordTextChars);
  // The length passed includes the terminator; UnscrambleCredential halves the remainder, so the
  // odd character drops out.
  const int count = UnscrambleCredential(text.c_str(), static_cast<uint32_t>(text.size() + 1),
                                         sealed.data(), static_cast<uint32_t>(sealed.size()));
  if (count <= 0) return false;
  ce::DATA_BLOB in{static_cast<ce::DWORD>(count), sealed.data()};
  ce::DATA_BLOB plain{};
  if (!ce::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                              ce::CRYPTPROTECT_UI_FORBIDDEN, &plain)) {
    return false;
  }
  // The caller's buffer takes a C string, so the bytes must leave room for the terminator and
  // contain no zero, which would end the password early.
  const bool fits = plain.cbData <= kMaxSavedPasswordChars &&
                    std::memchr(plain.pbData, 0, plain.cbData) == nullptr;
  if (fits) {
    std::memcpy(password, plain.pbData, plain.cbData);
    password[plain.cbData] = 0;
  }
  // Clears the opened password before its block goes back to the system, on both outcomes of the
  // check above.
  std::memset(plain.pbData, 0, plain.cbData);
  ce::LocalFree(plain.pbData);
  return fits;
}

// Cuts text that does not fit and always terminates: with a capacity of 4, "abcdef" becomes "abc".
// The capacity must be at least 1.
void copyText(char* destination, size_t capacity, const std::string& text) {
  const size_t length = text.size() < capacity ? text.size() : capacity - 1;
  std::memcpy(destination, text.data(), length);
  destination[length] = 0;
}

}  // namespace

// Writes the count, the key and the chained bytes as alphabet characters, two for each byte. Three
// bytes give n = 4 and a length of 4 + 2 * 4 = 12, so the capacity must be at least 13 with the
// terminator. Returns the length without the terminator, or 0 when the input or the space does not
// do.
int ScrambleCredentialWithKey(const uint8_t* bytes, uint32_t count, uint8_t key, char* text,
                              uint32_t capacity) {
  if (bytes == nullptr || count == 0 || count >= kMaxCount || text == nullptr) return 0;
  const uint32_t n = count + 1;
  const uint32_t length = kCountChars + 2 * n;
  if (capacity < length + 1) return 0;
  // A zero key would drop out of the XOR in the loop below, so it is replaced. The key written to
  // the text is the replaced one, which is what decoding needs.
  if (key == 0) key = kScrambleReplacementKey;
  text[0] = kScrambleAlphabet[(n >> 12) & 0x0F];
  text[1] = kScrambleAlphabet[(n >> 8) & 0x0F];
  text[2] = kScrambleAlphabet[(n >> 4) & 0x0F];
  text[3] = kScrambleAlphabet[n & 0x0F];
  putByte(text + kCountChars, key);
  // The first byte has no predecessor, so a value derived from the key takes that part;
  // UnscrambleCredential must use the same expression.
  uint8_t previous = static_cast<uint8_t>(bytes[0] ^ (key | kScrambleFirstByteMix));
  putByte(text + kCountChars + 2, previous);
  for (uint32_t i = 1; i < count; ++i) {
    // Each byte is mixed with the scrambled form of the one before it, so a change in one byte
    // alters the ones that follow.
    previous = static_cast<uint8_t>(bytes[i] ^ key ^ previous);
    putByte(text + kCountChars + 2 + 2 * i, previous);
  }
  text[length] = 0;
  return static_cast<int>(length);
}

// Picks the key from the low byte of the tick count, so the same bytes can give different text
// from call to call. Nothing else has to remember the key, as it is stored in the text.
int ScrambleCredential(const uint8_t* bytes, uint32_t count, char* text, uint32_t capacity) {
  return ScrambleCredentialWithKey(bytes, count, static_cast<uint8_t>(ce::GetTickCount() & 0xFF),
                                   text, capacity);
}

// Reverses ScrambleCredentialWithKey and returns the number of bytes without the key. For the
// 12-character example, with its terminator, the length is 13: n = 4 passes because (13 - 4) / 2 =
// 4, and 3 bytes come out.
int UnscrambleCredential(const char* text, uint32_t length, uint8_t* out, uint32_t capacity) {
  if (text == nullptr || out == nullptr || length < kCountChars) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < kCountChars; ++i) n = (n << 4) | nibbleOf(text[i]);
  // The count comes from stored text, so it is checked against both the output space and the
  // characters present before it steers a loop.
  if (n == 0 || n > capacity || n > (length - kCountChars) / 2) return 0;
  const uint8_t key = getByte(text + kCountChars);
  // Decodes the characters first and leaves the bytes still chained in out. The loop after it must
  // run downwards, since going up would overwrite the scrambled predecessor that the next byte
  // needs.
  for (uint32_t i = 1; i < n; ++i) out[i - 1] = getByte(text + kCountChars + 2 * i);
  // From the last byte down, each still-scrambled predecessor unlocks it.
  for (uint32_t i = n - 1; i >= 2; --i)
    out[i - 1] = static_cast<uint8_t>(out[i - 1] ^ key ^ out[i - 2]);
  if (n >= 2) out[0] = static_cast<uint8_t>(out[0] ^ (key | kScrambleFirstByteMix));
  return static_cast<int>(n - 1);
}

// Fills the caller's fields with what the registry holds and leaves those without a stored value
// unchanged. If the key does not open, saveFlag is not written either. The result is 1 when user
// name, domain and type were all found; the password has no part in it.
int ReadStoredCredentials(char* userName, char* domain, char* password, uint32_t* saveFlag,
                          uint32_t savingAllowed, uint32_t* credentialType) {
  portal::RegKey key;
  if (portal::OpenAgentKey(false, key) != ce::ERROR_SUCCESS) return 0;
  const std::optional<std::string> user =
      portal::ReadStringValue(key.get(), kLastUserName, kStoredTextBytes);
  if (user) copyText(userName, kUserNameChars, *user);
  const std::optional<uint32_t> saved = portal::ReadWordValue(key.get(), kLastSavePassword);
  *saveFlag = saved && *saved == 1 && savingAllowed ? 1 : 0;
  constexpr uint32_t kPasswordTextBytes = kStoredPasswordTextChars * 2;
  const std::optional<std::string> text =
      portal::ReadStringValue(key.get(), kLastPassword, kPasswordTextBytes);
  // The password is opened only when saving is both recorded and allowed. A failure here is not
  // reported, and saveFlag stays 1.
  if (text && !text->empty() && *saveFlag == 1) unprotectPassword(*text, password);
  const std::optional<std::string> domainText =
      portal::ReadStringValue(key.get(), kLastDomainName, kStoredTextBytes);
  if (domainText) copyText(domain, kDomainChars, *domainText);
  const std::optional<uint32_t> type = portal::ReadWordValue(key.get(), kLastCredentialType);
  if (type) *credentialType = *type;
  return user && domainText && type ? 1 : 0;
}

// Stores the user name, domain and type whatever happens to the password. The password text and
// its flag are rewritten as well, so turning saving off replaces a previously stored password with
// an empty text.
void WriteStoredCredentials(const char* userName, const char* domain, const char* password,
                            uint32_t saveFlag, uint32_t credentialType) {
  portal::RegKey key;
  if (portal::OpenAgentKey(true, key) != ce::ERROR_SUCCESS) return;
  portal::WriteStringValue(key.get(), kLastUserName, userName);
  std::string text;
  bool saved = false;
  if (saveFlag == 1 && password != nullptr) {
    if (*password == 0) {
      // An empty password counts as saved although its text is empty; on reading, the flag comes
      // back as 1 and the password buffer is left as it was.
      saved = true;
    } else {
      text = protectPassword(password);
      // If sealing fails, the flag is written as 0 with an empty text, so the two values agree.
      saved = !text.empty();
    }
  }
  portal::WriteStringValue(key.get(), kLastPassword, text.c_str());
  portal::WriteDwordValue(key.get(), kLastSavePassword, saved ? 1 : 0);
  portal::WriteStringValue(key.get(), kLastDomainName, domain);
  portal::WriteDwordValue(key.get(), kLastCredentialType, credentialType);
}

}  // namespace kvl
