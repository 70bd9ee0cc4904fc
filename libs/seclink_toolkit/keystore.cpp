/*
 * Finds, lists and reads certificates from files, registry values and inline memory, and turns
 * them into DER bytes. loadTrustedCertificates ties the parts together: it lists the root folder
 * through keyStoreList, loads each listed name and then each of the caller's sources, and passes
 * what it read through certificateDer. File paths start from one process-wide root that
 * setKeyStoreFolder replaces without a lock, so the folder has to be set before other threads look
 * anything up. The lookup functions answer with key-store codes, which trustStatusOf translates
 * for the trust loader. Failed allocations are caught in the status-returning functions and become
 * "no memory" answers.
 */
#include "keystore.h"

#include <ce/file.h>
#include <ce/registry.h>
#include <ce/text.h>

#include <array>
#include <cstring>
#include <new>
#include <optional>

namespace seclink::toolkit {
namespace {

constexpr std::string_view kDefaultRoot = "keystore\\";
constexpr std::string_view kPemMarker = "-----BEGIN CERTIFICATE-----";
constexpr std::array<std::string_view, 4> kCertificateExtensions = {".crt", ".der", ".cer", ".pem"};

// Process-wide, set up by one thread as the rest of the layer's state.
std::string& root() {
  // Built on first use, which avoids depending on the order in which static objects of different
  // sources are initialised.
  static std::string folder(kDefaultRoot);
  return folder;
}

struct KindFolder {
  uint32_t kind;
  std::string_view subFolder;
};
// Trusted certificates have an empty subfolder, so they lie directly in the root, beside the
// folders of the other kinds.
constexpr std::array<KindFolder, 3> kKindFolders = {{
    {kKindCertificates, "certs\\"},
    {kKindTrusted, ""},
    {kKindRequests, "requests\\"},
}};

std::optional<std::string> folderOf(uint32_t kind) {
  for (const KindFolder& entry : kKindFolders) {
    if (entry.kind == kind) return root() + std::string(entry.subFolder);
  }
  // An unknown kind has no folder; keyStoreList and keyStoreFindFile both answer it with
  // kKeyStoreNoMemory.
  return std::nullopt;
}

// 8-bit text in the system code page to UTF-16, or nothing when it does not
// convert.
std::optional<std::u16string> widen(std::string_view text) {
  // Handled apart because the conversion call treats a length of zero as an error, which would
  // look like text that does not convert.
  if (text.empty()) return std::u16string();
  // The first call only measures and the second fills. With an explicit length no terminator is
  // counted, so the string gets exactly the converted characters.
  int length = ce::MultiByteToWideChar(ce::CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::u16string wide(static_cast<size_t>(length), u'\0');
  ce::MultiByteToWideChar(ce::CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
  return wide;
}

// UTF-16 to 8-bit text; nothing when a character has no 8-bit form (a
// replaced character would name another file).
std::optional<std::string> narrow(std::u16string_view text) {
  if (text.empty()) return std::string();
  ce::BOOL lossy = 0;
  // The lossy flag is set when a character had to be replaced by the default one, so the measuring
  // pass already tells whether the name survives.
  int length = ce::WideCharToMultiByte(ce::CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, &lossy);
  if (length <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<size_t>(length), '\0');
  ce::WideCharToMultiByte(ce::CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(),
                          length, nullptr, nullptr);
  return out;
}

bool exists(const std::string& path) {
  std::optional<std::u16string> wide = widen(path);
  // A path that does not convert counts as missing. A folder of that name counts as existing,
  // since only the presence of attributes is asked for.
  return wide && ce::GetFileAttributesW(wide->c_str()) != ce::INVALID_FILE_ATTRIBUTES;
}

// Root, kind folder, name; ".crt" appended when the bare name is no file.
std::optional<std::string> filePath(uint32_t kind, std::string_view name) {
  std::optional<std::string> path = folderOf(kind);
  if (!path) return std::nullopt;
  *path += name;
  // With the default root, "root" gives "keystore\root" if that exists and "keystore\root.crt"
  // otherwise. The second form is returned without a check, so a missing file shows only when the
  // caller opens it.
  if (!exists(*path)) *path += ".crt";
  return path;
}

ce::HANDLE openForReading(const std::string& path) {
  std::optional<std::u16string> wide = widen(path);
  // Text that does not convert gives the same handle value as a file that cannot be opened, so
  // callers need one test only. A valid handle is the caller's to close.
  if (!wide) return ce::INVALID_HANDLE_VALUE;
  return ce::CreateFileW(wide->c_str(), ce::GENERIC_READ, ce::FILE_SHARE_READ, nullptr,
                         ce::OPEN_EXISTING, 0, nullptr);
}

bool isCertificateName(std::string_view name) {
  for (std::string_view extension : kCertificateExtensions) {
    // Extensions match exactly as written in the table: "a.crt" is listed, "a.txt" is not.
    if (name.size() >= extension.size() && name.ends_with(extension)) return true;
  }
  return false;
}

// What one source gave: bytes, nothing readable, or a failure of its own.
struct Loaded {
  std::vector<uint8_t> bytes;
  // Empty bytes with kKeyStoreOk mean that the source gave nothing readable;
  // loadTrustedCertificates then keeps an empty entry without recording a failure.
  uint32_t failure = kKeyStoreOk;  // a key-store answer
};

Loaded fromFile(const char* name) {
  Loaded loaded;
  std::optional<std::string> path = filePath(kKindTrusted, name);
  if (!path) {
    loaded.failure = kKeyStoreNoMemory;
    return loaded;
  }
  ce::HANDLE file = openForReading(*path);
  if (file == ce::INVALID_HANDLE_VALUE) {
    loaded.failure = kKeyStoreNotFound;
    return loaded;
  }
  ce::DWORD high = 0;
  ce::DWORD size = ce::GetFileSize(file, &high);
  // A non-zero high part means 4 GiB or more, which the 32-bit read below could not cover; such a
  // file yields no bytes.
  if (size != ce::INVALID_FILE_SIZE && high == 0) {
    std::vector<uint8_t> bytes(size);
    ce::DWORD read = 0;
    // Bytes are kept only after a full read, so a short read never passes for a complete
    // certificate.
    if (ce::ReadFile(file, bytes.data(), size, &read, nullptr) && read == size) {
      loaded.bytes = std::move(bytes);
    }
  }
  ce::CloseHandle(file);
  return loaded;
}

Loaded fromRegistry(const uint8_t* entry) {
  Loaded loaded;
  // The text follows the two marker bytes and need not be aligned.
  std::u16string text;
  // Reads two bytes at a time up to a zero unit; nothing else bounds the loop, so the caller's
  // text must be terminated.
  for (const uint8_t* at = entry + 2;; at += 2) {
    char16_t unit;
    std::memcpy(&unit, at, sizeof unit);
    if (unit == u'\0') break;
    text.push_back(unit);
  }
  // The first colon separates key path from value name: "Software\Certs:Root" opens
  // "Software\Certs" and reads "Root". Any later colon belongs to the value name.
  size_t colon = text.find(u':');
  if (colon == std::u16string::npos) return loaded;
  std::u16string keyPath = text.substr(0, colon);
  std::u16string valueName = text.substr(colon + 1);
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, ce::KEY_READ, &key) !=
      ce::ERROR_SUCCESS) {
    return loaded;
  }
  ce::DWORD type = 0;
  ce::DWORD size = 0;
  // The first query yields type and size only; values other than REG_BINARY are passed over.
  if (ce::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) ==
          ce::ERROR_SUCCESS &&
      type == ce::REG_BINARY) {
    std::vector<uint8_t> bytes(size);
    // The value can change between the two queries, so the type is tested again and the vector is
    // cut to the size now reported. If the value has grown, the query fails and the bytes stay
    // empty.
    if (ce::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, bytes.data(), &size) ==
            ce::ERROR_SUCCESS &&
        type == ce::REG_BINARY) {
      bytes.resize(size);
      loaded.bytes = std::move(bytes);
    }
  }
  ce::RegCloseKey(key);
  return loaded;
}

Loaded fromInline(const uint8_t* entry) {
  // The length is little-endian and assembled byte by byte, so the entry needs no alignment: 10 02
  // 00 00 in hex gives 0x210, or 528. The data starts at byte 8, and the caller's memory must hold
  // 8 + length bytes.
  uint32_t length = static_cast<uint32_t>(entry[4]) | static_cast<uint32_t>(entry[5]) << 8 |
                    static_cast<uint32_t>(entry[6]) << 16 | static_cast<uint32_t>(entry[7]) << 24;
  return Loaded{std::vector<uint8_t>(entry + 8, entry + 8 + length)};
}

Loaded load(const void* source) {
  // A null source gives an empty entry without a failure, which lets a null head the caller's
  // list.
  if (source == nullptr) return {};
  const auto* entry = static_cast<const uint8_t*>(source);
  // The second byte is read only when the first is a colon, so even an empty name is not read past
  // its terminator. Whatever lacks a marker is a file name.
  if (entry[0] == ':' && entry[1] == ':') return fromRegistry(entry);
  if (entry[0] == ':' && entry[1] == '*') return fromInline(entry);
  return fromFile(static_cast<const char*>(source));
}

struct TrustTranslation {
  uint32_t keyStore;
  uint32_t trust;
};
constexpr std::array<TrustTranslation, 7> kTrustTranslations = {{
    {kKeyStoreOk, kTrustOk},
    {kKeyStoreNoMemory, kTrustOutOfMemory},
    {kKeyStoreBufferTooSmall, kTrustBufferTooSmall},
    {kKeyStoreNotFound, kTrustNotFound},
    {17, kTrustNotFound},
    {kKeyStoreCannotSearch, kTrustCannotSearch},
    {kKeyStoreFormatNotSupported, kTrustFormatNotSupported},
}};

// Base64 alphabet values; -1 outside it.
constexpr std::array<int8_t, 256> makeBase64Values() {
  std::array<int8_t, 256> values{};
  // -1 marks characters outside the alphabet, because 0 is a real value, that of 'A'; '/' has the
  // highest, 63.
  for (int8_t& value : values) value = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t k = 0; k < alphabet.size(); ++k) {
    values[static_cast<uint8_t>(alphabet[k])] = static_cast<int8_t>(k);
  }
  return values;
}
constexpr std::array<int8_t, 256> kBase64Values = makeBase64Values();

}  // namespace

uint32_t trustStatusOf(uint32_t keyStoreStatus) {
  for (const TrustTranslation& entry : kTrustTranslations) {
    if (entry.keyStore == keyStoreStatus) return entry.trust;
  }
  // Codes without a row in the table come out as the general kTrustFailed.
  return kTrustFailed;
}

// The new name is completed before it replaces the old one, so a failed allocation leaves the
// previous folder in force. Null restores the default, and a missing final backslash is added
// because paths are built by plain joining.
uint32_t setKeyStoreFolder(const char* folder) try {
  std::string next(folder == nullptr ? kDefaultRoot : std::string_view(folder));
  if (!next.ends_with('\\')) next.push_back('\\');
  root() = std::move(next);
  return kKeyStoreOk;
} catch (const std::bad_alloc&) {
  return kKeyStoreNoMemory;
}

std::string keyStoreFolder() { return root(); }

uint32_t keyStoreFindFile(uint32_t kind, const char* name, uint32_t format, uint32_t* size,
                          void* buffer) try {
  if (format != kFormatPath) return kKeyStoreFormatNotSupported;
  if (name == nullptr) return kKeyStoreNotFound;
  std::optional<std::string> path = filePath(kind, name);
  if (!path) return kKeyStoreNoMemory;
  // Opened and closed again only to prove that the file can be read; the answer itself is the
  // path.
  ce::HANDLE file = openForReading(*path);
  if (file == ce::INVALID_HANDLE_VALUE) return kKeyStoreNotFound;
  ce::CloseHandle(file);
  uint32_t needed = static_cast<uint32_t>(path->size() + 1);
  if (size == nullptr) return kKeyStoreBufferTooSmall;
  // A size of zero is the question for the length needed, terminator included: "keystore\root.crt"
  // has 17 characters and gives 18. Otherwise the path is copied and the size left as it was.
  if (*size == 0) {
    *size = needed;
    return kKeyStoreOk;
  }
  if (*size < needed || buffer == nullptr) return kKeyStoreBufferTooSmall;
  std::memcpy(buffer, path->c_str(), needed);
  return kKeyStoreOk;
} catch (const std::bad_alloc&) {
  return kKeyStoreNoMemory;
}

uint32_t keyStoreList(uint32_t kind, uint32_t* size, void* buffer) try {
  std::optional<std::string> folder = folderOf(kind);
  if (!folder) return kKeyStoreNoMemory;
  std::optional<std::u16string> pattern = widen(*folder + "*");
  if (!pattern) return kKeyStoreCannotSearch;
  if (size == nullptr) return kKeyStoreBufferTooSmall;
  // Without a buffer the capacity is zero whatever the size says, so nothing is ever copied
  // through a null pointer.
  const uint32_t capacity = buffer == nullptr ? 0 : *size;
  auto* out = static_cast<char*>(buffer);
  // needed counts every matching name, used only the names copied; 64 bits keep the sum from
  // wrapping.
  uint64_t needed = 0;
  uint32_t used = 0;
  bool overflow = false;

  ce::WIN32_FIND_DATAW found{};
  ce::HANDLE search = ce::FindFirstFileW(pattern->c_str(), &found);
  if (search == ce::INVALID_HANDLE_VALUE) {
    // An empty folder lists nothing; one that is missing cannot be searched.
    if (ce::GetLastError() != ce::ERROR_FILE_NOT_FOUND) return kKeyStoreCannotSearch;
  } else {
    constexpr ce::DWORD kSkipped =
        ce::FILE_ATTRIBUTE_DIRECTORY | ce::FILE_ATTRIBUTE_HIDDEN | ce::FILE_ATTRIBUTE_SYSTEM;
    do {
      // In a do-while loop, continue goes to the condition, so the search still moves on to the
      // next file.
      if (found.dwFileAttributes & kSkipped) continue;
      std::optional<std::string> name = narrow(found.cFileName);
      if (!name || !isCertificateName(*name)) continue;
      needed += name->size() + 1;
      // Room for the name, its terminator and the list's final one.
      if (!overflow && uint64_t{used} + name->size() + 2 <= capacity) {
        std::memcpy(out + used, name->c_str(), name->size() + 1);
        used += static_cast<uint32_t>(name->size() + 1);
      } else {
        overflow = true;
      }
    } while (ce::FindNextFileW(search, &found));
    ce::FindClose(search);
  }
  // Tested before overflow, because in a size query the capacity is zero and any name found has
  // set overflow.
  if (*size == 0) {
    *size = static_cast<uint32_t>(needed + 1);
    return kKeyStoreOk;
  }
  // The second test catches an empty folder with no buffer, where overflow is still false but the
  // closing zero has no place.
  if (overflow || used + 1 > capacity) return kKeyStoreBufferTooSmall;
  out[used] = '\0';
  return kKeyStoreOk;
} catch (const std::bad_alloc&) {
  return kKeyStoreNoMemory;
}

std::vector<uint8_t> decodeBase64(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int filled = 0;
  for (char c : text) {
    // '=' is padding and '-' begins the END line; either one closes the data.
    if (c == '-' || c == '=') break;
    int8_t value = kBase64Values[static_cast<uint8_t>(c)];
    // Line breaks and other characters outside the alphabet are skipped without disturbing the
    // group being filled.
    if (value < 0) continue;
    group = group << 6 | static_cast<uint32_t>(value);
    if (++filled == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      out.push_back(static_cast<uint8_t>(group >> 8));
      out.push_back(static_cast<uint8_t>(group));
      group = 0;
      filled = 0;
    }
  }
  // Two leftover characters carry one byte and three carry two; a single one holds only 6 bits and
  // is dropped. For "TWE=" the group is shifted by 6 to 0x4D6100, and the bytes 4D and 61 are
  // stored.
  if (filled >= 2) {
    group <<= 6 * (4 - filled);
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (filled == 3) out.push_back(static_cast<uint8_t>(group >> 8));
  }
  return out;
}

std::vector<uint8_t> certificateDer(std::span<const uint8_t> bytes) {
  if (bytes.size() >= kPemMarker.size() + 1 &&
      std::memcmp(bytes.data(), kPemMarker.data(), kPemMarker.size()) == 0) {
    // The body starts after the marker and the byte that ends its line.
    std::span<const uint8_t> body = bytes.subspan(kPemMarker.size() + 1);
    return decodeBase64(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  }
  // Anything without the marker is returned unchanged and is not checked to be DER.
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

uint32_t loadTrustedCertificates(TrustedCertificates& trusted, uint32_t count,
                                 const void* const* list) try {
  uint32_t result = kTrustOk;
  std::vector<std::string> listed;
  // A null first entry is the caller's way to leave out the root folder. It is still loaded as a
  // source, so it leaves an empty entry in the result.
  const bool listRoot = !(list != nullptr && count > 0 && list[0] == nullptr);
  if (listRoot) {
    uint32_t size = 0;
    // Asks for the size first, then fills. A file added in between can make the second call fail
    // as too small; the listing is then skipped and its status kept, while the caller's sources
    // are still loaded.
    uint32_t status = keyStoreList(kKindTrusted, &size, nullptr);
    std::vector<char> names;
    if (status == kKeyStoreOk) {
      names.resize(size);
      status = keyStoreList(kKindTrusted, &size, names.data());
    }
    if (status == kKeyStoreOk) {
      for (size_t at = 0; at < names.size() && names[at] != '\0';) {
        listed.emplace_back(names.data() + at);
        at += listed.back().size() + 1;
      }
    } else {
      result = trustStatusOf(status);
    }
  }
  const uint32_t callerCount = list == nullptr ? 0 : count;
  // With nothing to load, trusted keeps its former content.
  if (listed.empty() && callerCount == 0) return result;

  // Collected apart from trusted, so a failed allocation on the way leaves the caller's list
  // untouched.
  TrustedCertificates loaded;
  loaded.reserve(listed.size() + callerCount);
  uint32_t lastFailure = kKeyStoreOk;
  bool any = false;
  auto take = [&](const void* source) {
    Loaded entry = load(source);
    if (entry.failure != kKeyStoreOk) lastFailure = entry.failure;
    // Each source gets one entry, even an empty one, so positions follow the order of loading:
    // listed files first, then the caller's list.
    loaded.push_back(certificateDer(entry.bytes));
    any = any || !loaded.back().empty();
  };
  for (const std::string& name : listed) take(name.c_str());
  for (uint32_t k = 0; k < callerCount; ++k) take(list[k]);
  trusted = std::move(loaded);

  // The answers have a rank: nothing loaded at all, then the last failure of a single source, then
  // the listing's status. The list has been replaced by this point in all three cases.
  if (!any) return kTrustNoneLoaded;
  if (lastFailure != kKeyStoreOk) return trustStatusOf(lastFailure);
  return result;
} catch (const std::bad_alloc&) {
  return kTrustOutOfMemory;
}

}  // namespace seclink::toolkit
