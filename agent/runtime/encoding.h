// Text encodings for the portal exchanges: the UTF-8 converters (from
// common/utf8), form encoding, the request body, the response text in the
// ANSI code page, and the check of portal addresses.
#pragma once

#include "common/utf8/utf8.h"

#include <array>
#include <cstdint>

namespace kvl {

// One entry per byte value: the byte to emit, or kUrlEscape for "%XX".
using UrlEncodeTable = std::array<int16_t, 256>;
constexpr int16_t kUrlEscape = -1;

// The form-encoding table: '%', '&', '+' and '=' are escaped, the blank
// becomes '+', every other byte is copied.
extern const UrlEncodeTable kFormEncodeTable;

constexpr int kUrlEncodeTooSmall = -2;

// Encodes length bytes (-1: the string and its NUL). Without a buffer, or for
// an empty result, returns the bytes needed; kUrlEncodeTooSmall when they
// exceed capacity (nothing written); else writes and returns the length.
int UrlEncode(const char* bytes, int length, char* out, int capacity, const UrlEncodeTable& table);
int FormEncode(const char* bytes, int length, char* out, int capacity);

// New pool-1 blocks (release with FreeBuffer); null when out of memory.
// "xmlDocument=" and the form-encoded UTF-8 text, NUL-terminated.
char* BuildXmlDocumentForm(const char* utf8, int length);
// The ANSI request document as a UTF-8 body, form-encoded for a portal
// address that ends in ".jsp" (any case).
char* EncodeRequestBody(const char* ansiDocument, const char* portalAddress);
// NUL-terminated UTF-8 text in the ANSI code page.
char* Utf8ToAnsiAlloc(const char* utf8);
void FreeBuffer(void* block);

constexpr uint32_t kUrlValid = 0;
constexpr uint32_t kUrlNotValid = 1;
constexpr uint32_t kUrlInvalidArgument = 0x80070057;

// Checks a portal address: 0 valid, 1 not valid, 0x80070057 for a null URL.
uint32_t IsValidUrl(uint32_t reserved, const char16_t* url);
// 1 when IsValidUrl accepts the ANSI URL, else 0.
int ValidateUrl(const char* url);

}  // namespace kvl
