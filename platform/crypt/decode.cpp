// Decoding of names and extensions into the platform's structures, and the
// conversion of name attribute values to text.
#include "internal.h"

#include <ce/heap.h>
#include <ce/utf16.h>

#include <openssl/x509v3.h>

#include <cstring>

namespace ce {

namespace {

// Lays out a decoded structure in one block: fixed part first, then arrays
// and bytes, each aligned to pointer size.
class Layout {
 public:
  // Rounds up to the next pointer boundary and returns an offset, not an address, so the whole
  // structure can be measured before any block exists. With 8-byte pointers, after 5 bytes the
  // next piece starts at 8; if it takes 10 bytes, the size becomes 18.
  size_t reserve(size_t bytes) {
    size_t at = (size_ + alignof(void*) - 1) & ~(alignof(void*) - 1);
    size_ = at + bytes;
    return at;
  }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

// Holds copies, because the OpenSSL name is freed before the output block is filled.
struct DecodedAttribute {
  std::string oid;
  DWORD valueType;
  std::vector<BYTE> value;
};

// String types whose bytes are kept as they are; every other one is decoded
// to UTF-16 (CERT_RDN_UNICODE_STRING).
struct ValueTypeRow {
  int asn1Type;
  DWORD rdnType;
};
constexpr ValueTypeRow kValueTypes[] = {
    {V_ASN1_PRINTABLESTRING, CERT_RDN_PRINTABLE_STRING},
    {V_ASN1_IA5STRING, CERT_RDN_IA5_STRING},
    {V_ASN1_NUMERICSTRING, CERT_RDN_NUMERIC_STRING},
    {V_ASN1_T61STRING, CERT_RDN_T61_STRING},
};

// A type that isn't in the table, such as UTF8String or BMPString, is reported as Unicode, and
// decodeName then converts its bytes to match.
DWORD rdnValueType(int asn1Type) {
  for (const ValueTypeRow& row : kValueTypes) {
    if (row.asn1Type == asn1Type) return row.rdnType;
  }
  return CERT_RDN_UNICODE_STRING;
}

// Appends one inner vector per RDN, so rdns should come in empty. Returns false only when the
// encoding can't be read.
bool decodeName(const BYTE* encoded, DWORD length,
                std::vector<std::vector<DecodedAttribute>>& rdns) {
  const unsigned char* cursor = encoded;
  ::X509_NAME* name = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(length));
  if (name == nullptr) return false;
  int previousSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // OpenSSL lists the attributes flat and numbers the set each belongs to. Sets 0, 1, 1, 2
    // become three RDNs, the middle one with two attributes. Starting from -1 makes the first
    // entry open an RDN, so back() below has something to return.
    if (X509_NAME_ENTRY_set(entry) != previousSet) {
      rdns.emplace_back();
      previousSet = X509_NAME_ENTRY_set(entry);
    }
    DecodedAttribute attribute;
    char oid[128];
    int n = OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1);
    attribute.oid.assign(oid, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof oid - 1) : 0);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    attribute.valueType = rdnValueType(ASN1_STRING_type(data));
    if (attribute.valueType == CERT_RDN_UNICODE_STRING) {
      unsigned char* utf8 = nullptr;
      // A failed conversion gives a negative count and so an empty value; the rest of the name is
      // still decoded.
      int count = ASN1_STRING_to_UTF8(&utf8, data);
      std::u16string wide = count > 0 ? utf8ToWide(std::string_view(reinterpret_cast<char*>(utf8),
                                                                    static_cast<size_t>(count)))
                                      : std::u16string();
      OPENSSL_free(utf8);
      attribute.value.resize(wide.size() * 2);
      for (size_t k = 0; k < wide.size(); ++k) {
        // UTF-16 with the low byte first, as CertRDNValueToStrW reads it back: U+00E9 is stored as
        // E9 00.
        attribute.value[2 * k] = static_cast<BYTE>(wide[k]);
        attribute.value[2 * k + 1] = static_cast<BYTE>(wide[k] >> 8);
      }
    } else {
      attribute.value.assign(ASN1_STRING_get0_data(data),
                             ASN1_STRING_get0_data(data) + ASN1_STRING_length(data));
    }
    rdns.back().push_back(std::move(attribute));
  }
  X509_NAME_free(name);
  return true;
}

// Two-pass output: size only, or into the caller's buffer, or into a block
// from LocalAlloc with CRYPT_DECODE_ALLOC_FLAG.
BYTE* outputBlock(DWORD flags, void* pvStructInfo, DWORD* pcbStructInfo, size_t needed, bool& done,
                  BOOL& result) {
  // When done comes back true there is nothing to fill, and the caller must return result at once;
  // the returned block is null then.
  done = false;
  if (flags & CRYPT_DECODE_ALLOC_FLAG) {
    // With this flag pvStructInfo is the address of a pointer that receives the block, and the
    // caller owns the block and frees it with LocalFree. LPTR zeroes it, as the memset does for a
    // caller's buffer.
    auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, needed));
    if (block == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      done = true;
      result = FALSE;
      return nullptr;
    }
    *static_cast<void**>(pvStructInfo) = block;
    *pcbStructInfo = static_cast<DWORD>(needed);
    return block;
  }
  if (pvStructInfo == nullptr) {
    *pcbStructInfo = static_cast<DWORD>(needed);
    done = true;
    result = TRUE;
    return nullptr;
  }
  // The needed size is reported here too, so the caller can retry with a larger buffer.
  if (*pcbStructInfo < needed) {
    *pcbStructInfo = static_cast<DWORD>(needed);
    SetLastError(ERROR_MORE_DATA);
    done = true;
    result = FALSE;
    return nullptr;
  }
  *pcbStructInfo = static_cast<DWORD>(needed);
  // The zeroes are relied on: the two bytes that end each name value are reserved but never
  // written.
  std::memset(pvStructInfo, 0, needed);
  return static_cast<BYTE*>(pvStructInfo);
}

}  // namespace

BOOL CryptDecodeObjectEx(DWORD, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                         DWORD dwFlags, void*, void* pvStructInfo, DWORD* pcbStructInfo) {
  if (pbEncoded == nullptr || pcbStructInfo == nullptr ||
      ((dwFlags & CRYPT_DECODE_ALLOC_FLAG) && pvStructInfo == nullptr)) {
    SetLastError(crypt::kInvalidArgument);
    return FALSE;
  }
  bool done = false;
  BOOL result = FALSE;
  // Structure types are compared as pointer values, not as text, so a string that spells out a
  // type doesn't match.
  if (lpszStructType == X509_NAME) {
    std::vector<std::vector<DecodedAttribute>> rdns;
    if (!decodeName(pbEncoded, cbEncoded, rdns)) {
      SetLastError(CRYPT_E_ASN1_BADTAG);
      return FALSE;
    }
    // The first pass only reserves places and the second fills them, so the size is known before
    // any output is touched. attributeAt has one entry per RDN, while oidAt and valueAt run
    // through all attributes in order, which is what k counts below.
    Layout layout;
    size_t infoAt = layout.reserve(sizeof(CERT_NAME_INFO));
    size_t rdnAt = layout.reserve(rdns.size() * sizeof(CERT_RDN));
    std::vector<size_t> attributeAt, oidAt, valueAt;
    for (const auto& rdn : rdns) {
      attributeAt.push_back(layout.reserve(rdn.size() * sizeof(CERT_RDN_ATTR)));
      for (const auto& attribute : rdn) {
        oidAt.push_back(layout.reserve(attribute.oid.size() + 1));
        valueAt.push_back(
            layout.reserve(attribute.value.size() + 2));  // terminated, as the platform leaves it
      }
    }
    BYTE* block = outputBlock(dwFlags, pvStructInfo, pcbStructInfo, layout.size(), done, result);
    if (done) return result;
    auto* info = reinterpret_cast<CERT_NAME_INFO*>(block + infoAt);
    auto* rdnArray = reinterpret_cast<CERT_RDN*>(block + rdnAt);
    info->cRDN = static_cast<DWORD>(rdns.size());
    info->rgRDN = rdns.empty() ? nullptr : rdnArray;
    size_t k = 0;
    for (size_t i = 0; i < rdns.size(); ++i) {
      auto* attributes = reinterpret_cast<CERT_RDN_ATTR*>(block + attributeAt[i]);
      rdnArray[i].cRDNAttr = static_cast<DWORD>(rdns[i].size());
      rdnArray[i].rgRDNAttr = attributes;
      for (size_t j = 0; j < rdns[i].size(); ++j, ++k) {
        const auto& source = rdns[i][j];
        char* oid = reinterpret_cast<char*>(block + oidAt[k]);
        std::memcpy(oid, source.oid.c_str(), source.oid.size() + 1);
        BYTE* value = block + valueAt[k];
        if (!source.value.empty()) std::memcpy(value, source.value.data(), source.value.size());
        // The size leaves out the two terminating bytes: a printable "DE" has cbData 2 in a
        // reserved space of 4.
        attributes[j] =
            CERT_RDN_ATTR{oid, source.valueType, {static_cast<DWORD>(source.value.size()), value}};
      }
    }
    return TRUE;
  }
  if (lpszStructType == X509_BASIC_CONSTRAINTS2) {
    const unsigned char* cursor = pbEncoded;
    BASIC_CONSTRAINTS* constraints = d2i_BASIC_CONSTRAINTS(nullptr, &cursor, cbEncoded);
    if (constraints == nullptr) {
      SetLastError(CRYPT_E_ASN1_BADTAG);
      return FALSE;
    }
    CERT_BASIC_CONSTRAINTS2_INFO value{};
    value.fCA = constraints->ca ? TRUE : FALSE;
    // A path length of 0 is a real limit, so the separate flag is what tells it from no limit at
    // all.
    if (constraints->pathlen != nullptr) {
      value.fPathLenConstraint = TRUE;
      value.dwPathLenConstraint = static_cast<DWORD>(ASN1_INTEGER_get(constraints->pathlen));
    }
    // Freed before the output step, so the early return below leaks nothing.
    BASIC_CONSTRAINTS_free(constraints);
    BYTE* block = outputBlock(dwFlags, pvStructInfo, pcbStructInfo, sizeof value, done, result);
    if (done) return result;
    std::memcpy(block, &value, sizeof value);
    return TRUE;
  }
  if (lpszStructType == X509_BITS) {
    const unsigned char* cursor = pbEncoded;
    ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &cursor, cbEncoded);
    if (bits == nullptr) {
      SetLastError(CRYPT_E_ASN1_BADTAG);
      return FALSE;
    }
    size_t length = static_cast<size_t>(bits->length);
    BYTE* block = outputBlock(dwFlags, pvStructInfo, pcbStructInfo, sizeof(CRYPT_BIT_BLOB) + length,
                              done, result);
    // No early return here: bits is still needed for the copy and has to be freed on each path.
    if (!done) {
      auto* blob = reinterpret_cast<CRYPT_BIT_BLOB*>(block);
      blob->cbData = static_cast<DWORD>(length);
      blob->pbData = block + sizeof(CRYPT_BIT_BLOB);
      // When this flag is set, the low three bits of flags hold the number of unused bits. The
      // encoding 03 02 01 06 gives cbData 1 and cUnusedBits 1.
      blob->cUnusedBits =
          (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) ? static_cast<DWORD>(bits->flags & 0x07) : 0;
      if (length > 0) std::memcpy(blob->pbData, bits->data, length);
      result = TRUE;
    }
    ASN1_BIT_STRING_free(bits);
    return result;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// Searches the RDNs in order and returns the first match. The pointer leads into the decoded
// block, so it must not be used after that block is freed.
CERT_RDN_ATTR* CertFindRDNAttr(LPCSTR pszObjId, CERT_NAME_INFO* pName) {
  if (pszObjId == nullptr || pName == nullptr) return nullptr;
  for (DWORD i = 0; i < pName->cRDN; ++i) {
    for (DWORD j = 0; j < pName->rgRDN[i].cRDNAttr; ++j) {
      CERT_RDN_ATTR& attribute = pName->rgRDN[i].rgRDNAttr[j];
      if (std::strcmp(attribute.pszObjId, pszObjId) == 0) return &attribute;
    }
  }
  return nullptr;
}

DWORD CertRDNValueToStrW(DWORD dwValueType, const CERT_RDN_VALUE_BLOB* pValue, LPWSTR psz,
                         DWORD csz) {
  std::u16string text;
  if (pValue != nullptr && pValue->pbData != nullptr) {
    if (dwValueType == CERT_RDN_UNICODE_STRING || dwValueType == CERT_RDN_UTF8_STRING) {
      // Takes two bytes per character, low byte first; an odd last byte is left out.
      for (DWORD i = 0; i + 1 < pValue->cbData; i += 2) {
        text.push_back(static_cast<char16_t>(pValue->pbData[i] | (pValue->pbData[i + 1] << 8)));
      }
    } else {
      // Printable, IA5, numeric and T61 values: one byte, one character.
      for (DWORD i = 0; i < pValue->cbData; ++i)
        text.push_back(static_cast<char16_t>(pValue->pbData[i]));
    }
  }
  // Lengths count characters with the terminator, not bytes. Without a buffer the needed length is
  // returned; a short buffer gets a cut, still terminated text, so five characters with csz 4 give
  // three and a return of 4.
  if (psz == nullptr || csz == 0) return static_cast<DWORD>(text.size() + 1);
  size_t n = std::min<size_t>(text.size(), csz - 1);
  std::memcpy(psz, text.data(), n * sizeof(char16_t));
  psz[n] = u'\0';
  return static_cast<DWORD>(n + 1);
}

}  // namespace ce
