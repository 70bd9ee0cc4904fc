// CryptProtectData and CryptUnprotectData: AES-256-GCM under a 32-byte key
// that each device keeps in <device folder>/protect.key (mode 0600).
//
// Sealed blob: "KVP1", a 12-byte nonce, the ciphertext and a 16-byte tag.
// The plaintext is the description's length in UTF-16 units (32-bit, little
// endian), the description and the data. The magic and the caller's entropy
// are authenticated with it, so a changed byte anywhere, other entropy or
// another device's key all fail the tag check.
#include <ce/host/device.h>
#include <ce/heap.h>
#include <ce/protect.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace ce {
namespace {

// Seals and opens byte buffers for the two exported calls at the end, which only turn C++
// exceptions into error codes around protectData and unprotectData. Both workers check their
// arguments, load the device's key from disk on each call, run the cipher and hand back LocalAlloc
// memory. The first use on a device creates the key file, so loading may also write. Sealing and
// opening must feed the cipher the same authenticated bytes in the same order, or the tag will not
// match. Outputs are set only once nothing can fail any more, so a failed call leaves them as they
// were.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr BYTE kMagic[4] = {'K', 'V', 'P', '1'};
constexpr size_t kHeaderBytes = sizeof(kMagic) + kNonceBytes;
constexpr size_t kDescriptionLengthBytes = 4;
constexpr DWORD kKnownFlags = CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE;
// Blobs are bounded so that every size fits the blob's 32-bit count and the
// cipher's int lengths.
constexpr size_t kMaximumPlaintext = 0x7FFF0000u;

// Key material is wiped when it goes out of scope.
struct DeviceKey {
  // Zero-filled at first; readKeyFile may leave it partly filled when it fails, so use it only
  // after ERROR_SUCCESS.
  std::array<BYTE, kKeyBytes> bytes{};
  ~DeviceKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Closes the descriptor on every return path. A copy would close the same descriptor twice, so
// keep each instance in one scope.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads an existing key file: a regular file of exactly 32 bytes.
DWORD readKeyFile(const std::string& path, DeviceKey& key, bool& missing) {
  // Set only when the file does not exist. loadDeviceKey creates a key on that signal alone, so
  // any other failure must leave it false, or a key still needed by older blobs would count as
  // absent.
  missing = false;
  // O_NOFOLLOW makes a symbolic link at this path an open error other than ENOENT, so it is
  // neither followed nor taken for a missing key.
  FileCloser file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) {
    missing = errno == ENOENT;
    return ERROR_CANTOPEN;
  }
  struct stat info {};
  // Checked on the open descriptor rather than the path, so the file examined is the file read.
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size != static_cast<off_t>(kKeyBytes)) {
    return ERROR_INVALID_DATA;
  }
  size_t done = 0;
  // A read may return fewer bytes than asked: after 20 bytes the next pass asks for the other 12.
  // End of file before 32 bytes counts as damage, not as a shorter key.
  while (done < kKeyBytes) {
    const ssize_t n = ::read(file.fd, key.bytes.data() + done, kKeyBytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ERROR_INVALID_DATA;
    done += static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

// Writes a new key to a private temporary file and links it into place. The
// link never replaces an existing file, so when two processes race, both end
// up reading the one key that was linked first.
DWORD createKeyFile(const std::filesystem::path& folder, const std::string& path) {
  DeviceKey fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1)
    return ERROR_CANTOPEN;
  // The temporary file sits in the same folder because a hard link cannot cross file systems.
  // mkstemp overwrites the X's in place, so from here on the string holds the real name that link
  // and unlink need.
  std::string temporary = (folder / "protect.key.XXXXXX").string();
  FileCloser file{::mkstemp(temporary.data())};
  if (file.fd < 0) return ERROR_CANTOPEN;
  // The mode belongs to the file, not to its name, so the linked key file has it too.
  bool written = ::fchmod(file.fd, S_IRUSR | S_IWUSR) == 0;
  size_t done = 0;
  while (written && done < kKeyBytes) {
    const ssize_t n = ::write(file.fd, fresh.bytes.data() + done, kKeyBytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      written = false;
    else
      done += static_cast<size_t>(n);
  }
  // Flushed before the link, so that the final name is not given to a file whose bytes have yet to
  // reach the disk.
  written = written && ::fsync(file.fd) == 0;
  // EEXIST counts as success because another process has already put its key in place; this one is
  // then dropped. errno is read only after link has failed, and before unlink can change it.
  const bool linked = written && (::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
  ::unlink(temporary.c_str());
  return linked ? ERROR_SUCCESS : ERROR_CANTOPEN;
}

// Reads the key, creating it first if there is none. After creation the file is read back instead
// of using the fresh bytes, since the key that won the race may be another process's. A damaged or
// unreadable file is returned as an error and never replaced, because a new key could not open the
// blobs sealed under the old one.
DWORD loadDeviceKey(DeviceKey& key) {
  const std::filesystem::path& folder = device::root();
  if (folder.empty()) return ERROR_CANTOPEN;
  const std::string path = (folder / "protect.key").string();
  bool missing = false;
  DWORD status = readKeyFile(path, key, missing);
  if (status == ERROR_SUCCESS || !missing) return status;
  status = createKeyFile(folder, path);
  if (status != ERROR_SUCCESS) return status;
  return readKeyFile(path, key, missing);
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// A null blob passes because entropy is optional; callers test pDataIn for null themselves. A
// count above zero with no pointer is refused.
bool validBlob(const DATA_BLOB* blob) {
  return blob == nullptr || blob->cbData == 0 || blob->pbData != nullptr;
}

// The additional authenticated data: the magic and the caller's entropy.
bool addAuthenticatedData(EVP_CIPHER_CTX* context, const DATA_BLOB* entropy) {
  int ignored = 0;
  // A null output buffer tells OpenSSL that the input is authenticated only, not encrypted. This
  // must come after the key and nonce are set and before any data is passed.
  if (EVP_CipherUpdate(context, nullptr, &ignored, kMagic, sizeof(kMagic)) != 1) return false;
  // Absent and empty entropy give the same authenticated bytes, so a blob sealed with one opens
  // with the other.
  if (entropy == nullptr || entropy->cbData == 0) return true;
  return EVP_CipherUpdate(context, nullptr, &ignored, entropy->pbData,
                          static_cast<int>(entropy->cbData)) == 1;
}

// Wipes and frees a plaintext buffer.
struct Secret {
  // Size this once, before filling it: growing it later would move the contents and leave an
  // unwiped copy in the freed memory.
  std::vector<BYTE> bytes;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

}  // namespace

namespace {

BOOL protectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                 void* pvReserved, DWORD dwFlags, DATA_BLOB* pDataOut) {
  if (pDataIn == nullptr || pDataOut == nullptr || pvReserved != nullptr ||
      (dwFlags & ~kKnownFlags) != 0 || !validBlob(pDataIn) || !validBlob(pOptionalEntropy)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  size_t descriptionUnits = 0;
  if (szDataDescr != nullptr) {
    while (szDataDescr[descriptionUnits] != 0) ++descriptionUnits;
  }
  // For example, a 12-unit description and 256 bytes of data give 4 + 24 + 256 = 284 bytes of
  // plaintext, and a sealed blob of 284 + 32 = 316 bytes. A null description counts as zero units,
  // so it later opens as an empty string.
  const size_t plainBytes = kDescriptionLengthBytes + descriptionUnits * 2 + pDataIn->cbData;
  if (plainBytes > kMaximumPlaintext) return fail(ERROR_INVALID_PARAMETER);

  Secret plain;
  plain.bytes.resize(plainBytes);
  for (size_t i = 0; i < kDescriptionLengthBytes; ++i)
    plain.bytes[i] = static_cast<BYTE>(descriptionUnits >> (8 * i));
  for (size_t i = 0; i < descriptionUnits; ++i) {
    // Split into bytes by hand, low byte first, so the layout does not depend on the host: 0x00E9
    // is stored as E9 00.
    plain.bytes[kDescriptionLengthBytes + 2 * i] = static_cast<BYTE>(szDataDescr[i] & 0xFF);
    plain.bytes[kDescriptionLengthBytes + 2 * i + 1] = static_cast<BYTE>(szDataDescr[i] >> 8);
  }
  if (pDataIn->cbData != 0) {
    std::memcpy(plain.bytes.data() + kDescriptionLengthBytes + descriptionUnits * 2,
                pDataIn->pbData, pDataIn->cbData);
  }

  DeviceKey key;
  if (const DWORD status = loadDeviceKey(key); status != ERROR_SUCCESS) return fail(status);

  const size_t sealedBytes = kHeaderBytes + plainBytes + kTagBytes;
  // Allocated after the steps that may throw, since this raw pointer has no owner to free it
  // during unwinding. On success it passes to the caller, who releases it with LocalFree.
  auto* sealed = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, sealedBytes));
  if (sealed == nullptr) return fail(ERROR_OUTOFMEMORY);
  std::memcpy(sealed, kMagic, sizeof(kMagic));
  BYTE* nonce = sealed + sizeof(kMagic);
  BYTE* body = sealed + kHeaderBytes;
  BYTE* tag = body + plainBytes;

  Cipher context(EVP_CIPHER_CTX_new());
  int produced = 0;
  int finished = 0;
  // The chain stops at the first failure, and its order matters: the tag exists only after the
  // final step. The nonce must be new for each blob, because GCM loses its protection when one
  // repeats under the same key. GCM adds no padding, so the ciphertext has to be exactly as long
  // as the plaintext.
  const bool ok =
      context && RAND_bytes(nonce, kNonceBytes) == 1 &&
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      addAuthenticatedData(context.get(), pOptionalEntropy) &&
      EVP_EncryptUpdate(context.get(), body, &produced, plain.bytes.data(),
                        static_cast<int>(plainBytes)) == 1 &&
      EVP_EncryptFinal_ex(context.get(), body + produced, &finished) == 1 &&
      static_cast<size_t>(produced + finished) == plainBytes &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  if (!ok) {
    LocalFree(sealed);
    return fail(ERROR_OUTOFMEMORY);
  }
  pDataOut->pbData = sealed;
  pDataOut->cbData = static_cast<DWORD>(sealedBytes);
  return TRUE;
}

BOOL unprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                   void* pvReserved, DWORD dwFlags, DATA_BLOB* pDataOut) {
  if (pDataIn == nullptr || pDataOut == nullptr || pvReserved != nullptr ||
      (dwFlags & ~kKnownFlags) != 0 || !validBlob(pDataIn) || !validBlob(pOptionalEntropy)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // The smallest blob is 16 + 4 + 16 = 36 bytes. That test comes first so the subtraction cannot
  // wrap below zero, and both size tests come before memcmp so that a short or null buffer is not
  // read.
  if (pDataIn->cbData < kHeaderBytes + kDescriptionLengthBytes + kTagBytes ||
      pDataIn->cbData - kHeaderBytes - kTagBytes > kMaximumPlaintext ||
      std::memcmp(pDataIn->pbData, kMagic, sizeof(kMagic)) != 0) {
    return fail(NTE_BAD_DATA);
  }
  const size_t plainBytes = pDataIn->cbData - kHeaderBytes - kTagBytes;
  const BYTE* nonce = pDataIn->pbData + sizeof(kMagic);
  const BYTE* body = pDataIn->pbData + kHeaderBytes;
  // Copied because the cipher's control call takes a pointer to non-const, while the input is only
  // read here.
  std::array<BYTE, kTagBytes> tag{};
  std::memcpy(tag.data(), body + plainBytes, kTagBytes);

  DeviceKey key;
  if (const DWORD status = loadDeviceKey(key); status != ERROR_SUCCESS) return fail(status);

  Secret plain;
  plain.bytes.resize(plainBytes);
  Cipher context(EVP_CIPHER_CTX_new());
  int produced = 0;
  int finished = 0;
  // The bytes in plain are not yet verified at this point; nothing may be taken from them until
  // the final step has accepted the tag.
  const bool ready =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      addAuthenticatedData(context.get(), pOptionalEntropy) &&
      EVP_DecryptUpdate(context.get(), plain.bytes.data(), &produced, body,
                        static_cast<int>(plainBytes)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
  if (!ready) return fail(ERROR_OUTOFMEMORY);
  // The tag is compared here. Altered bytes, wrong entropy and another device's key look alike, so
  // all give NTE_BAD_DATA, and plain is wiped on the way out.
  if (EVP_DecryptFinal_ex(context.get(), plain.bytes.data() + produced, &finished) != 1)
    return fail(NTE_BAD_DATA);

  size_t descriptionUnits = 0;
  for (size_t i = 0; i < kDescriptionLengthBytes; ++i)
    descriptionUnits |= static_cast<size_t>(plain.bytes[i]) << (8 * i);
  // Authentic blobs always hold a consistent length; checked all the same.
  if (descriptionUnits > (plainBytes - kDescriptionLengthBytes) / 2) return fail(NTE_BAD_DATA);
  // The check above keeps this offset within the plaintext, so the next subtraction cannot wrap.
  // With 284 bytes and 12 units the data starts at 28 and is 256 bytes long.
  const size_t dataOffset = kDescriptionLengthBytes + descriptionUnits * 2;
  const size_t dataBytes = plainBytes - dataOffset;

  // Empty data still gets a one-byte allocation, so success always gives a non-null pointer to
  // free, with a count of 0.
  auto* data = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, dataBytes == 0 ? 1 : dataBytes));
  if (data == nullptr) return fail(ERROR_OUTOFMEMORY);
  if (dataBytes != 0) std::memcpy(data, plain.bytes.data() + dataOffset, dataBytes);
  if (ppszDataDescr != nullptr) {
    auto* description =
        static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (descriptionUnits + 1) * sizeof(WCHAR)));
    if (description == nullptr) {
      // This copy lies outside Secret, so it has to be wiped by hand before it is freed.
      OPENSSL_cleanse(data, dataBytes);
      LocalFree(data);
      return fail(ERROR_OUTOFMEMORY);
    }
    for (size_t i = 0; i < descriptionUnits; ++i) {
      description[i] = static_cast<WCHAR>(plain.bytes[kDescriptionLengthBytes + 2 * i] |
                                          (plain.bytes[kDescriptionLengthBytes + 2 * i + 1] << 8));
    }
    // The terminator is not stored in the blob; the extra unit allocated above is for it.
    description[descriptionUnits] = 0;
    *ppszDataDescr = description;
  }
  pDataOut->pbData = data;
  pDataOut->cbData = static_cast<DWORD>(dataBytes);
  return TRUE;
}

}  // namespace

// Running out of memory gives the platform's code, never an exception.
BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      void* pvReserved, void* /*pPromptStruct*/, DWORD dwFlags,
                      DATA_BLOB* pDataOut) {
  // Exceptions can come from sizing the vectors or building the key's path. bad_alloc must be
  // caught before its base class std::exception, or it would be reported as ERROR_CANTOPEN.
  try {
    return protectData(pDataIn, szDataDescr, pOptionalEntropy, pvReserved, dwFlags, pDataOut);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_OUTOFMEMORY);
  } catch (const std::exception&) {
    return fail(ERROR_CANTOPEN);
  }
}

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        void* pvReserved, void* /*pPromptStruct*/, DWORD dwFlags,
                        DATA_BLOB* pDataOut) {
  try {
    return unprotectData(pDataIn, ppszDataDescr, pOptionalEntropy, pvReserved, dwFlags, pDataOut);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_OUTOFMEMORY);
  } catch (const std::exception&) {
    return fail(ERROR_CANTOPEN);
  }
}

}  // namespace ce
