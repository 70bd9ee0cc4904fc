// How the layer reaches the platform: its libraries are loaded by name and
// their procedures resolved by name, as on the device. Until the platform's
// module table serves them, this file answers from the procedures the core
// library links in, honouring the device profile's "missing" marks; it is
// the one place to change when the layer switches to LoadLibraryW and
// GetProcAddressW.
#include "internal.h"

#include <ce/device.h>
#include <ce/utf16.h>

#include <cctype>
#include <ctime>
#include <cstring>

namespace seclink {

namespace {

// Hands out library handles and procedure addresses from one fixed table, and also formats dates
// and converts 8-bit text. A load succeeds when the table has a row for the module; the handle it
// returns just remembers the module's name, and resolving searches the same table for that name
// together with the procedure's. A handle is heap memory, so a caller loads, resolves through the
// handle and unloads last. The text helpers share no state with this part.
struct Procedure {
  const char* module;
  const char* name;
  void* address;
};

template <typename F>
void* address(F function) {
  return reinterpret_cast<void*>(function);
}

// A module exists for loadPlatformLibrary once it has a row here. The key is the pair of module
// and name, so InitSecurityInterfaceW can stand under two modules.
const Procedure kProcedures[] = {
    {"crypt32.dll", "CertOpenStore", address(&ce::CertOpenStore)},
    {"crypt32.dll", "CertCloseStore", address(&ce::CertCloseStore)},
    {"crypt32.dll", "CertFindCertificateInStore", address(&ce::CertFindCertificateInStore)},
    {"crypt32.dll", "CertFindRDNAttr", address(&ce::CertFindRDNAttr)},
    {"crypt32.dll", "CertFreeCertificateContext", address(&ce::CertFreeCertificateContext)},
    {"crypt32.dll", "CertOpenSystemStoreA", address(&ce::CertOpenSystemStoreA)},
    {"crypt32.dll", "CertVerifySubjectCertificateContext", address(&ce::CertVerifySubjectCertificateContext)},
    {"crypt32.dll", "CertVerifyTimeValidity", address(&ce::CertVerifyTimeValidity)},
    {"crypt32.dll", "CertAddCertificateContextToStore", address(&ce::CertAddCertificateContextToStore)},
    {"crypt32.dll", "CertEnumCertificatesInStore", address(&ce::CertEnumCertificatesInStore)},
    {"crypt32.dll", "CertGetNameStringA", address(&ce::CertGetNameStringA)},
    {"crypt32.dll", "CertDuplicateCertificateContext", address(&ce::CertDuplicateCertificateContext)},
    {"crypt32.dll", "CertGetEnhancedKeyUsage", address(&ce::CertGetEnhancedKeyUsage)},
    {"crypt32.dll", "CryptAcquireCertificatePrivateKey", address(&ce::CryptAcquireCertificatePrivateKey)},
    {"crypt32.dll", "CryptReleaseContext", address(&ce::CryptReleaseContext)},
    {"crypt32.dll", "CertGetIntendedKeyUsage", address(&ce::CertGetIntendedKeyUsage)},
    {"crypt32.dll", "CertFindExtension", address(&ce::CertFindExtension)},
    {"crypt32.dll", "CertGetPublicKeyLength", address(&ce::CertGetPublicKeyLength)},
    {"crypt32.dll", "CertCompareCertificateName", address(&ce::CertCompareCertificateName)},
    {"crypt32.dll", "CertVerifyRevocation", address(&ce::CertVerifyRevocation)},
    {"crypt32.dll", "CertEnumCRLsInStore", address(&ce::CertEnumCRLsInStore)},
    {"crypt32.dll", "CryptDecodeObjectEx", address(&ce::CryptDecodeObjectEx)},
    {"crypt32.dll", "CertRDNValueToStrW", address(&ce::CertRDNValueToStrW)},
    {"security.dll", "InitSecurityInterfaceW", address(&ce::InitSecurityInterfaceW)},
    {"schannel.dll", "InitSecurityInterfaceW", address(&ce::InitSecurityInterfaceW)},
};

// Room for 31 characters and the terminator; a longer module name would be cut and then match no
// row.
struct Library {
  char name[32];
};

bool sameName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    // The casts matter: tolower is undefined for negative values, which a plain char can hold.
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  }
  // True when both names ended together: "crypt32" against "crypt32.dll" stops at '\0' and '.', so
  // they differ.
  return *a == *b;
}

}  // namespace

void* loadPlatformLibrary(const char* name) {
  // Asked before the table, so a mark in the device profile wins over a row that exists.
  if (ce::device::isMarkedMissing(name)) return nullptr;
  bool known = false;
  for (const Procedure& procedure : kProcedures) known = known || sameName(procedure.module, name);
  if (!known) return nullptr;
  auto* library = new (std::nothrow) Library{};
  if (library == nullptr) return nullptr;
  // Library{} zeroed the array and the copy leaves its last byte alone, so the name is terminated.
  std::strncpy(library->name, name, sizeof library->name - 1);
  return library;
}

void unloadPlatformLibrary(void* library) { delete static_cast<Library*>(library); }

void* resolvePlatformProcedure(void* library, const char* name) {
  auto* loaded = static_cast<Library*>(library);
  if (loaded == nullptr || ce::device::isMarkedMissing(loaded->name, name)) return nullptr;
  for (const Procedure& procedure : kProcedures) {
    // Module names ignore case, procedure names do not, as with GetProcAddress.
    if (sameName(procedure.module, loaded->name) && std::strcmp(procedure.name, name) == 0) return procedure.address;
  }
  return nullptr;
}

std::u16string platformStatusMessage(uint32_t) {
  // The platform's text service has no messages for the provider's codes yet.
  return {};
}

std::u16string longDateText(uint64_t fileTime) {
  // Count of 100-nanosecond ticks from 1601, where file times start, to 1970. A file time equal to
  // it gives 0 seconds and the text "Thursday, January 1, 1970"; earlier times give an empty text.
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;
  if (fileTime < kUnixEpoch) return {};
  time_t seconds = static_cast<time_t>((fileTime - kUnixEpoch) / 10000000ull);
  struct tm parts {};
  if (gmtime_r(&seconds, &parts) == nullptr) return {};
  // The long date pattern of the device's default locale (en-US): "dddd, MMMM d, yyyy".
  static constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  // tm_mon counts from 0 and so indexes kMonths directly, while tm_year counts from 1900. The date
  // is in UTC.
  std::string text = std::string(kDays[parts.tm_wday]) + ", " + kMonths[parts.tm_mon] + " " +
                     std::to_string(parts.tm_mday) + ", " + std::to_string(parts.tm_year + 1900);
  return ce::widen(text);
}

std::string toSystemCodePage(const std::u16string& text) {
  // The device's code page 1252 agrees with Latin-1 outside 0x80..0x9F.
  std::string out;
  out.reserve(text.size());
  // One byte per UTF-16 unit: U+00E9 becomes 0xE9, U+20AC becomes '?', and a surrogate pair
  // becomes two '?'.
  for (char16_t unit : text) out.push_back(unit < 0x100 && !(unit >= 0x80 && unit < 0xA0) ? static_cast<char>(unit) : '?');
  return out;
}

// On false, `out` may hold a partial or damaged text, so callers must use it after true alone.
bool fromCodePage(const std::string& text, bool utf8, std::u16string& out) {
  out.clear();
  if (!utf8) {
    for (unsigned char byte : text) {
      if (byte >= 0x80 && byte < 0xA0) return false;  // no Latin-1 meaning: refused
      out.push_back(static_cast<char16_t>(byte));
    }
    return true;
  }
  out = ce::utf8ToWide(text);
  // A replacement character marks bytes that did not decode; a text that really contains U+FFFD is
  // refused too.
  return out.find(u'\uFFFD') == std::u16string::npos;
}

}  // namespace seclink
