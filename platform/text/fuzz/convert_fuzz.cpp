// Fuzz target for the code page conversions, which read bytes from outside
// (portal answers, connection files). The first byte picks the code page and
// flags; the rest is converted both ways and checked for consistency.
#include <ce/text.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr ce::UINT kPages[] = {1252, 932, ce::CP_UTF8};

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<char16_t> decode(ce::UINT page, ce::DWORD flags, const char* bytes, int length,
                             bool& ok) {
  int needed = ce::MultiByteToWideChar(page, flags, bytes, length, nullptr, 0);
  std::vector<char16_t> out(static_cast<size_t>(needed > 0 ? needed : 0) + 1, u'#');
  int written =
      needed > 0 ? ce::MultiByteToWideChar(page, flags, bytes, length, out.data(), needed) : 0;
  ok = needed > 0;
  check(written == needed);            // count mode predicts the conversion
  check(out[out.size() - 1] == u'#');  // and nothing is written past it
  if (needed > 1) {
    ce::SetLastError(0);
    check(ce::MultiByteToWideChar(page, flags, bytes, length, out.data(), needed - 1) == 0);
    check(ce::GetLastError() == ce::ERROR_INSUFFICIENT_BUFFER);
  }
  out.resize(static_cast<size_t>(needed > 0 ? needed : 0));
  return out;
}

std::vector<char> encode(ce::UINT page, const std::vector<char16_t>& wide) {
  int needed = ce::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                       0, nullptr, nullptr);
  check(needed > 0);
  std::vector<char> out(static_cast<size_t>(needed) + 1, '#');
  check(ce::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                                needed, nullptr, nullptr) == needed);
  check(out[static_cast<size_t>(needed)] == '#');
  out.resize(static_cast<size_t>(needed));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  ce::UINT page = kPages[data[0] % 3];
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  int length = static_cast<int>(size - 1);

  bool lenientOk = false;
  bool strictOk = false;
  std::vector<char16_t> lenient = decode(page, 0, bytes, length, lenientOk);
  std::vector<char16_t> strict = decode(page, ce::MB_ERR_INVALID_CHARS, bytes, length, strictOk);
  check(lenientOk);                   // tolerated input always converts
  if (page == 1252) check(strictOk);  // every byte of 1252 is a character
  if (strictOk) {
    check(strict == lenient);
    // Valid text survives the way back: exactly for 1252 and UTF-8; for 932,
    // characters with two byte forms come back as the same characters.
    std::vector<char> back = encode(page, strict);
    if (page != 932) {
      check(back.size() == static_cast<size_t>(length) &&
            std::memcmp(back.data(), bytes, back.size()) == 0);
    } else {
      bool again = false;
      check(decode(page, ce::MB_ERR_INVALID_CHARS, back.data(), static_cast<int>(back.size()),
                   again) == strict);
      check(again);
    }
  } else {
    check(ce::GetLastError() == ce::ERROR_NO_UNICODE_TRANSLATION);
  }

  // The same bytes read as UTF-16 units, converted to every code page.
  if (length >= 2) {
    std::vector<char16_t> wide(static_cast<size_t>(length) / 2);
    std::memcpy(wide.data(), bytes, wide.size() * 2);
    for (ce::UINT target : kPages) encode(target, wide);
  }
  return 0;
}
