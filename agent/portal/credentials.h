// The credentials of the last logon, kept in the agent key so that the next
// logon dialog can be filled in. A saved password is sealed with the device's
// data-protection service and stored as the agent's scrambled text of the
// sealed bytes, so the registry alone never gives it back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvl {

// The scrambled-text scheme's constants, fixed for writing and reading.
inline constexpr char kScrambleAlphabet[] = "KQ7RWXCM3FTJ9PHV";
static_assert(sizeof(kScrambleAlphabet) == 17);
constexpr uint8_t kScrambleReplacementKey = 0x6B;  // when the tick count's low byte is 0
constexpr uint8_t kScrambleFirstByteMix = 0x91;    // ORed into the key for the first byte only

// Room for the "lastPassword" text, in characters with its NUL. Writing and
// reading share it; it holds the scrambled text of a sealed password of up to
// kMaxSavedPasswordChars characters.
constexpr size_t kStoredPasswordTextChars = 1024;
constexpr size_t kMaxSavedPasswordChars = 255;
// The other text values are read with room for 256 bytes of UTF-16 data,
// that is at most 127 characters.
constexpr uint32_t kStoredTextBytes = 256;

// Scrambles count bytes (the caller's buffer is not changed) into text:
// returns the text's length, or 0 when it does not fit capacity (NUL
// included) or count is 0 or too large for the 16-bit count field.
int ScrambleCredential(const uint8_t* bytes, uint32_t count, char* text, uint32_t capacity);
// The same with a given key byte (0 takes the replacement key).
int ScrambleCredentialWithKey(const uint8_t* bytes, uint32_t count, uint8_t key, char* text,
                              uint32_t capacity);
// Decodes text (length counts its NUL) into out: returns the number of bytes,
// 0 when the text is not usable or does not fit capacity.
int UnscrambleCredential(const char* text, uint32_t length, uint8_t* out, uint32_t capacity);

// Reads the stored credentials into buffers of the AgentConfig's sizes
// (userName and domain 257 bytes, password 256). Returns 1 when the user
// name, domain and credential type were all read. *saveFlag is 1 only when
// the password was saved and savingAllowed is set; the password buffer is
// changed only when a saved password was read back.
int ReadStoredCredentials(char* userName, char* domain, char* password, uint32_t* saveFlag,
                          uint32_t savingAllowed, uint32_t* credentialType);
// Stores the credentials. A password that cannot be saved is stored as ""
// with "lastSavePassword" 0.
void WriteStoredCredentials(const char* userName, const char* domain, const char* password,
                            uint32_t saveFlag, uint32_t credentialType);

}  // namespace kvl
