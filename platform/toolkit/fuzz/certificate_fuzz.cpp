// Fuzz target: the toolkit's certificate parser and what it offers on a
// parsed certificate (names, dates, key, extension rules, OID text), all fed
// bytes a peer sends.
#include <ce/toolkit.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

// Parses the input as a certificate and, if that succeeds, runs the toolkit's checks on it,
// chiefly to reach their code. Most results are ignored; the traps guard what the parser promises
// about its outputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ce::TkCertificate* certificate = nullptr;
  if (ce::TkCertificateParse(data, size, &certificate) != ce::TK_OK) {
    // A refused parse must hand out no object, as the early return frees nothing.
    if (certificate != nullptr) __builtin_trap();
    return 0;
  }
  const ce::TkCertificateInfo* info = ce::TkCertificateGetInfo(certificate);
  // The kept DER must be the whole input, byte for byte.
  if (info->derLength != size || std::memcmp(info->der, data, size) != 0) __builtin_trap();
  for (const ce::TkName* name : {&info->subject, &info->issuer}) {
    for (const char* value : name->attributes) {
      if (value != nullptr) (void)std::strlen(value);
    }
  }
  uint32_t length = 0;
  ce::TkCertificatePublicKey(certificate, nullptr, &length);
  // Acting as its own issuer lets one input reach both sides of the check.
  ce::TkCertificateVerifySignature(certificate, certificate);
  ce::TkCertificateCheckValidity(certificate);
  ce::TkCertificateCheckAltNames(certificate);
  for (int purpose :
       {ce::TK_PURPOSE_SERVER, ce::TK_PURPOSE_AUTHORITY, ce::TK_PURPOSE_SELF_SIGNED_AUTHORITY}) {
    const uint8_t* oid = nullptr;
    uint32_t oidLength = 0;
    int answer = ce::TkCertificateCheckExtensions(certificate, purpose, 3, &oid, &oidLength);
    if (answer == ce::TK_EXT_UNKNOWN_CRITICAL) {
      char text[256];
      uint32_t needed = 0;
      ce::TkOidText(oid, oidLength, text, sizeof text, &needed);
    }
  }
  ce::TkCertificateDestroy(certificate);
  return 0;
}
