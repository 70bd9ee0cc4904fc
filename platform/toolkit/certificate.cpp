// Certificate operations of the TLS toolkit: parsing DER into names, dates
// and key, signature checks, the validity period against the device clock,
// the extension rules by purpose and depth, and object identifier texts.
#include "internal.h"

#include <ce/time.h>

#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstring>
#include <new>

namespace ce {

namespace {

// The attributes a name offers, in TkNameAttribute order.
constexpr int kNameNids[TK_NAME_ATTRIBUTE_COUNT] = {
    NID_countryName,      NID_stateOrProvinceName,    NID_localityName,
    NID_organizationName, NID_organizationalUnitName, NID_commonName,
};

// False for a value holding a zero byte: a name that reads as one thing and
// compares as another is refused rather than shortened.
bool readName(const X509_NAME* name, TkName& out, std::string (&texts)[TK_NAME_ATTRIBUTE_COUNT]) {
  const unsigned char* der = nullptr;
  size_t length = 0;
  if (name == nullptr || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &length) != 1)
    return false;
  out.der = der;
  out.derLength = static_cast<uint32_t>(length);
  for (int i = 0; i < TK_NAME_ATTRIBUTE_COUNT; ++i) {
    out.attributes[i] = nullptr;
    int at = X509_NAME_get_index_by_NID(name, kNameNids[i], -1);
    if (at < 0) continue;
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return false;
    texts[i].assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    if (texts[i].find('\0') != std::string::npos) return false;
    out.attributes[i] = texts[i].c_str();
  }
  return true;
}

bool readTime(const ASN1_TIME* time, TkTime& out) {
  if (time == nullptr) return false;
  int type = ASN1_STRING_type(time);
  int length = ASN1_STRING_length(time);
  if ((type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) || length < 0 ||
      static_cast<size_t>(length) >= sizeof out.text)
    return false;
  out.kind = type == V_ASN1_UTCTIME ? TK_TIME_UTC : TK_TIME_GENERALIZED;
  std::memcpy(out.text, ASN1_STRING_get0_data(time), static_cast<size_t>(length));
  out.text[length] = '\0';
  return std::strlen(out.text) == static_cast<size_t>(length);
}

}  // namespace

time_t deviceNow() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  FILETIME file{};
  SystemTimeToFileTime(&now, &file);
  uint64_t ticks = (uint64_t{file.dwHighDateTime} << 32) | file.dwLowDateTime;
  constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;
  return static_cast<time_t>((ticks - kUnixEpochTicks) / 10000000ull);
}

int keyTypeOf(const EVP_PKEY* key) {
  if (key == nullptr) return TK_KEY_OTHER;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return TK_KEY_RSA;
    case EVP_PKEY_EC:
      return TK_KEY_EC;
    default:
      return TK_KEY_OTHER;
  }
}

bool keyIsStrongEnough(const EVP_PKEY* key) {
  int bits = key != nullptr ? EVP_PKEY_get_bits(key) : 0;
  switch (keyTypeOf(key)) {
    case TK_KEY_RSA:
      return bits >= static_cast<int>(TK_MIN_RSA_BITS);
    case TK_KEY_EC:
      return bits >= static_cast<int>(TK_MIN_EC_BITS);
    default:
      return false;
  }
}

namespace {
int checkValidityAt(X509* x509, time_t now) {
  int started = X509_cmp_time(X509_get0_notBefore(x509), &now);
  int ends = X509_cmp_time(X509_get0_notAfter(x509), &now);
  if (started == 0 || ends == 0) return TK_ERR_BAD_CERTIFICATE;
  if (started > 0) return TK_ERR_NOT_YET_VALID;
  if (ends < 0) return TK_ERR_EXPIRED;
  return TK_OK;
}
}  // namespace

int checkValidityNow(X509* x509) { return checkValidityAt(x509, deviceNow()); }

TkCertificate::~TkCertificate() { X509_free(x509); }

int TkCertificateParse(const void* der, size_t length, TkCertificate** certificate) {
  if (certificate == nullptr) return TK_ERR_BAD_ARGUMENT;
  *certificate = nullptr;
  if (der == nullptr || length == 0 || length > 0x7fffffff) return TK_ERR_BAD_ARGUMENT;
  auto* parsed = new (std::nothrow) TkCertificate;
  if (parsed == nullptr) return TK_ERR_NO_MEMORY;
  parsed->der.assign(static_cast<const uint8_t*>(der), static_cast<const uint8_t*>(der) + length);
  const unsigned char* cursor = parsed->der.data();
  parsed->x509 = d2i_X509(nullptr, &cursor, static_cast<long>(length));
  // Decodes the extensions once, here: the checks that read the decoded
  // forms (the alternative names the name constraints judge) find them, and
  // a certificate shared between threads is not changed afterwards.
  if (parsed->x509 != nullptr) X509_get_extension_flags(parsed->x509);
  TkCertificateInfo& info = parsed->info;
  // Bytes after the certificate are not part of it: refused.
  bool ok = parsed->x509 != nullptr && cursor == parsed->der.data() + length &&
            readName(X509_get_subject_name(parsed->x509), info.subject, parsed->subjectTexts) &&
            readName(X509_get_issuer_name(parsed->x509), info.issuer, parsed->issuerTexts) &&
            readTime(X509_get0_notBefore(parsed->x509), info.notBefore) &&
            readTime(X509_get0_notAfter(parsed->x509), info.notAfter);
  ERR_clear_error();
  if (!ok) {
    delete parsed;
    return TK_ERR_BAD_CERTIFICATE;
  }
  info.der = parsed->der.data();
  info.derLength = static_cast<uint32_t>(length);
  EVP_PKEY* key = X509_get0_pubkey(parsed->x509);
  ERR_clear_error();
  info.keyType = keyTypeOf(key);
  info.keyBits = key != nullptr ? static_cast<uint32_t>(EVP_PKEY_get_bits(key)) : 0;
  *certificate = parsed;
  return TK_OK;
}

const TkCertificateInfo* TkCertificateGetInfo(const TkCertificate* certificate) {
  return certificate != nullptr ? &certificate->info : nullptr;
}

int TkCertificatePublicKey(const TkCertificate* certificate, uint8_t* buffer, uint32_t* length) {
  if (certificate == nullptr || length == nullptr) return TK_ERR_BAD_ARGUMENT;
  int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate->x509), nullptr);
  if (size <= 0) return TK_ERR_BAD_CERTIFICATE;
  uint32_t capacity = *length;
  *length = static_cast<uint32_t>(size);
  if (buffer == nullptr) return TK_OK;
  if (capacity < static_cast<uint32_t>(size)) return TK_ERR_BUFFER_TOO_SMALL;
  unsigned char* out = buffer;
  i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate->x509), &out);
  return TK_OK;
}

int TkCertificateVerifySignature(const TkCertificate* certificate, const TkCertificate* issuer) {
  if (certificate == nullptr || issuer == nullptr) return TK_ERR_BAD_ARGUMENT;
  EVP_PKEY* key = X509_get0_pubkey(issuer->x509);
  int result = !keyIsStrongEnough(key)                    ? TK_ERR_WEAK_KEY
               : X509_verify(certificate->x509, key) == 1 ? TK_OK
                                                          : TK_ERR_BAD_SIGNATURE;
  ERR_clear_error();
  return result;
}

int TkCertificateCheckValidity(const TkCertificate* certificate) {
  if (certificate == nullptr) return TK_ERR_BAD_ARGUMENT;
  return checkValidityNow(certificate->x509);
}

namespace {

// Extensions that may be marked critical: those whose rules the toolkit
// applies (the name constraints among them), and the CRL distribution
// points; any other marked critical is refused (as the system provider's
// build refuses it).
constexpr int kKnownExtensions[] = {
    NID_basic_constraints,       NID_key_usage,        NID_ext_key_usage, NID_netscape_cert_type,
    NID_crl_distribution_points, NID_name_constraints,
};

// An extension read by type: absent, present but unreadable (or twice),
// or its value (freed by the caller through the deleter).
template <typename T>
struct Extension {
  T* value = nullptr;
  bool present = false;
  void (*release)(T*);
  Extension(X509* x509, int nid, void (*releaseFn)(T*)) : release(releaseFn) {
    int critical = -1;
    value = static_cast<T*>(X509_get_ext_d2i(x509, nid, &critical, nullptr));
    present = critical != -1;
    ERR_clear_error();
  }
  ~Extension() {
    if (value != nullptr) release(value);
  }
  bool unreadable() const { return present && value == nullptr; }
};

int firstByte(const ASN1_BIT_STRING* bits) {
  return ASN1_STRING_length(bits) > 0 ? ASN1_STRING_get0_data(bits)[0] : 0;
}

}  // namespace

int TkCertificateMatchHost(const TkCertificate* certificate, const char* host) {
  if (certificate == nullptr || host == nullptr) return TK_ERR_BAD_ARGUMENT;
  unsigned char address[16];
  bool literal = inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
  bool matched = literal ? X509_check_ip_asc(certificate->x509, host, 0) == 1
                         : X509_check_host(certificate->x509, host, std::strlen(host),
                                           X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
  ERR_clear_error();
  return matched ? TK_OK : TK_ERR_NOT_FOUND;
}

int TkCertificateCheckAltNames(const TkCertificate* certificate) {
  if (certificate == nullptr) return TK_ERR_BAD_ARGUMENT;
  Extension<GENERAL_NAMES> names(certificate->x509, NID_subject_alt_name, GENERAL_NAMES_free);
  if (names.unreadable()) return TK_ERR_BAD_CERTIFICATE;
  for (int i = 0; names.value != nullptr && i < sk_GENERAL_NAME_num(names.value); ++i) {
    int type = 0;
    auto* text = static_cast<ASN1_STRING*>(
        GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names.value, i), &type));
    if (type != GEN_DNS && type != GEN_EMAIL && type != GEN_URI) continue;
    int length = ASN1_STRING_length(text);
    if (length < 0 || std::memchr(ASN1_STRING_get0_data(text), 0, static_cast<size_t>(length)))
      return TK_ERR_BAD_CERTIFICATE;
  }
  return TK_OK;
}

int TkCertificateCheckNameConstraints(const TkCertificate* certificate,
                                      const TkCertificate* authority, int serverCertificate) {
  if (certificate == nullptr || authority == nullptr) return TK_ERR_BAD_ARGUMENT;
  Extension<NAME_CONSTRAINTS> constraints(authority->x509, NID_name_constraints,
                                          NAME_CONSTRAINTS_free);
  if (constraints.unreadable()) return TK_EXT_NAME_CONSTRAINTS;
  if (constraints.value == nullptr) return TK_OK;
  // The names judged are those decoded at parse time: a certificate whose
  // extensions did not all decode has names the check cannot see.
  if ((X509_get_extension_flags(certificate->x509) & EXFLAG_INVALID) != 0)
    return TK_EXT_NAME_CONSTRAINTS;
  int result = NAME_CONSTRAINTS_check(certificate->x509, constraints.value);
  // The common name is judged as a host name only where it would be matched
  // as one: in the server's certificate, when it has no DNS names.
  if (result == X509_V_OK && serverCertificate != 0) {
    Extension<GENERAL_NAMES> names(certificate->x509, NID_subject_alt_name, GENERAL_NAMES_free);
    if (names.unreadable()) return TK_EXT_NAME_CONSTRAINTS;
    bool dnsNames = false;
    for (int i = 0; names.value != nullptr && i < sk_GENERAL_NAME_num(names.value); ++i)
      dnsNames = dnsNames || sk_GENERAL_NAME_value(names.value, i)->type == GEN_DNS;
    if (!dnsNames) result = NAME_CONSTRAINTS_check_CN(certificate->x509, constraints.value);
  }
  ERR_clear_error();
  return result == X509_V_OK ? TK_OK : TK_EXT_NAME_CONSTRAINTS;
}

int TkCertificateCheckExtensions(const TkCertificate* certificate, int purpose, int depth,
                                 const uint8_t** oid, uint32_t* oidLength) {
  if (certificate == nullptr || depth < 0) return TK_ERR_BAD_ARGUMENT;
  bool authority = purpose == TK_PURPOSE_AUTHORITY || purpose == TK_PURPOSE_SELF_SIGNED_AUTHORITY;
  bool keyTransport = purpose == TK_PURPOSE_SERVER_KEY_TRANSPORT;
  if (!authority && !keyTransport && purpose != TK_PURPOSE_SERVER) return TK_ERR_BAD_ARGUMENT;
  X509* x509 = certificate->x509;

  for (int i = 0; i < X509_get_ext_count(x509); ++i) {
    X509_EXTENSION* extension = X509_get_ext(x509, i);
    if (!X509_EXTENSION_get_critical(extension)) continue;
    ASN1_OBJECT* object = X509_EXTENSION_get_object(extension);
    int nid = OBJ_obj2nid(object);
    bool known = false;
    for (int k : kKnownExtensions) known = known || k == nid;
    if (known) continue;
    if (oid != nullptr) *oid = OBJ_get0_data(object);
    if (oidLength != nullptr) *oidLength = static_cast<uint32_t>(OBJ_length(object));
    return TK_EXT_UNKNOWN_CRITICAL;
  }

  Extension<BASIC_CONSTRAINTS> constraints(x509, NID_basic_constraints, BASIC_CONSTRAINTS_free);
  if (constraints.unreadable()) return TK_EXT_BASIC_CONSTRAINTS;
  if (authority) {
    if (constraints.value == nullptr || !constraints.value->ca) return TK_EXT_BASIC_CONSTRAINTS;
    // The authorities allowed below this one; the server's certificate does not count.
    if (constraints.value->pathlen != nullptr && depth > 0) {
      long limit = ASN1_INTEGER_get(constraints.value->pathlen);
      if (limit < 0 || depth - 1 > limit) return TK_EXT_PATH_LENGTH;
    }
  }

  Extension<ASN1_BIT_STRING> usage(x509, NID_key_usage, ASN1_BIT_STRING_free);
  if (usage.unreadable()) return TK_EXT_KEY_USAGE;
  if (usage.value != nullptr) {
    int bits = firstByte(usage.value);
    // A server's key signs its (EC)DHE share or its TLS 1.3 handshake; only
    // RSA key transport needs keyEncipherment.
    int needed = authority      ? KU_KEY_CERT_SIGN
                 : keyTransport ? KU_KEY_ENCIPHERMENT
                                : KU_DIGITAL_SIGNATURE;
    if ((bits & needed) == 0) return TK_EXT_KEY_USAGE;
  }

  Extension<EXTENDED_KEY_USAGE> extended(x509, NID_ext_key_usage, EXTENDED_KEY_USAGE_free);
  if (extended.unreadable()) return TK_EXT_EXTENDED_KEY_USAGE;
  if (extended.value != nullptr) {
    // A server's certificate must name server authentication itself;
    // anyExtendedKeyUsage serves only an authority.
    bool server = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(extended.value); ++i) {
      int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(extended.value, i));
      server = server || nid == NID_server_auth || (authority && nid == NID_anyExtendedKeyUsage);
    }
    if (!server) return TK_EXT_EXTENDED_KEY_USAGE;
  }

  Extension<ASN1_BIT_STRING> netscape(x509, NID_netscape_cert_type, ASN1_BIT_STRING_free);
  if (netscape.unreadable()) return TK_EXT_NETSCAPE_TYPE;
  if (netscape.value != nullptr) {
    int needed = authority ? NS_SSL_CA : NS_SSL_SERVER;
    if ((firstByte(netscape.value) & needed) == 0) return TK_EXT_NETSCAPE_TYPE;
  }
  // The rest of what was decoded at parse time: a certificate whose names,
  // constraints or key identifiers cannot be read cannot be judged by them,
  // wherever it stands in the path.
  if ((X509_get_extension_flags(x509) & EXFLAG_INVALID) != 0) return TK_EXT_UNREADABLE;
  return TK_OK;
}

void TkCertificateDestroy(TkCertificate* certificate) { delete certificate; }

int TkOidText(const uint8_t* oid, uint32_t length, char* buffer, uint32_t capacity,
              uint32_t* needed) {
  constexpr uint32_t kMaxOidBytes = 4096;
  if (oid == nullptr || length == 0 || length > kMaxOidBytes) return TK_ERR_BAD_ARGUMENT;
  std::string text;
  uint64_t value = 0;
  bool first = true;
  for (uint32_t i = 0; i < length; ++i) {
    // A value starts with no padding byte and must fit in 64 bits.
    if (value == 0 && oid[i] == 0x80) return TK_ERR_BAD_ARGUMENT;
    if (value > (UINT64_MAX >> 7)) return TK_ERR_BAD_ARGUMENT;
    value = (value << 7) | (oid[i] & 0x7f);
    if (oid[i] & 0x80) continue;
    if (first) {
      uint64_t arc = value < 80 ? value / 40 : 2;
      text = std::to_string(arc) + "." + std::to_string(value - arc * 40);
      first = false;
    } else {
      text += "." + std::to_string(value);
    }
    value = 0;
  }
  if (oid[length - 1] & 0x80) return TK_ERR_BAD_ARGUMENT;  // the last value is cut short
  if (needed != nullptr) *needed = static_cast<uint32_t>(text.size() + 1);
  if (buffer == nullptr || capacity < text.size() + 1) return TK_ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return TK_OK;
}

}  // namespace ce
