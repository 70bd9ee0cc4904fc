// Validation of the peer's certificate by the layer itself: the chain up to
// a certificate the user trusts, dates, signatures, the suitability of each
// certificate for its place, revocation when asked for, and the server name.
#include "internal.h"

#include <ce/utf16.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace seclink {

namespace {

constexpr const char* kRevocationReasons[] = {
    "UNSPECIFIED", "KEY_COMPROMISE",         "CA_COMPROMISE",    "AFFILIATION_CHANGED",
    "SUPERSEDED",  "CESSATION_OF_OPERATION", "CERTIFICATE_HOLD",
};

// Minimum key lengths by key algorithm: 512-bit keys are long broken.
struct KeyMinimum {
  const char* oid;
  uint32_t bits;
};
constexpr KeyMinimum kKeyMinimums[] = {
    {"1.2.840.113549.1.1.1", 2048},  // RSA
    {"1.2.840.10040.4.1", 2048},     // DSA
    {"1.2.840.10045.2.1", 256},      // EC
};
constexpr uint32_t kOtherKeyMinimum = 256;

uint32_t minimumKeyBits(PCCERT_CONTEXT certificate) {
  const char* oid = certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  for (const KeyMinimum& row : kKeyMinimums) {
    if (oid != nullptr && std::strcmp(row.oid, oid) == 0) return row.bits;
  }
  return kOtherKeyMinimum;
}

struct ReasonMessage {
  int reason;
  uint32_t message;
};
constexpr ReasonMessage kReasonMessages[] = {
    {1, kMsgBadEnhancedKeyUsage}, {2, kMsgBadKeyUsage}, {3, kMsgBadBasicConstraints},
    {4, kMsgPathLength},          {5, kMsgKeyTooShort}, {6, kMsgBadNetscapeType},
    {7, kMsgCriticalExtension},
};

TlsInsertValue* displayName(PCCERT_CONTEXT certificate, bool issuer) {
  return insertWideText(certificateDisplayName(certificate, issuer).c_str());
}

// The user's "CA" and "ROOT" stores as they are now, opened for one
// judgement: a root the user no longer trusts is not trusted by a layer
// started before, nor by a session resumed from before.
struct TrustStores {
  ce::HCERTSTORE ca = nullptr;
  ce::HCERTSTORE root = openUserStore(u"ROOT");
  // "CA" holds issuers for the search and revocation lists; a judgement
  // that needs neither leaves it closed.
  explicit TrustStores(bool withCa) : ca(withCa ? openUserStore(u"CA") : nullptr) {}
  TrustStores(const TrustStores&) = delete;
  TrustStores& operator=(const TrustStores&) = delete;
  ~TrustStores() {
    if (ca != nullptr) crypt().CertCloseStore(ca, 0);
    if (root != nullptr) crypt().CertCloseStore(root, 0);
  }
};

bool inRootStore(const TrustStores& trust, PCCERT_CONTEXT certificate) {
  PCCERT_CONTEXT found = crypt().CertFindCertificateInStore(
      trust.root, ce::X509_ASN_ENCODING, 0, ce::CERT_FIND_EXISTING, certificate, nullptr);
  if (found == nullptr) return false;
  crypt().CertFreeCertificateContext(found);
  return true;
}

TlsStatus checkDates(TlsConnection* connection, PCCERT_CONTEXT certificate) {
  ce::LONG validity = crypt().CertVerifyTimeValidity(nullptr, certificate->pCertInfo);
  if (validity == 0) return TLS_OK;
  uint64_t start = validityStart(certificate);
  uint64_t end = validityEnd(certificate);
  return reportConnectionMessage(connection, validity < 0 ? kMsgNotYetValid : kMsgExpired,
                                 validity < 0 ? TLS_NOT_YET_VALID : TLS_EXPIRED,
                                 displayName(certificate, false), insertFileTime(&start),
                                 insertFileTime(&end));
}

bool rsaKeyTransport(const TlsConnection* connection) {
  // TLS_RSA_WITH_AES_128_GCM_SHA256 and TLS_RSA_WITH_AES_256_GCM_SHA384.
  return connection->negotiatedSuite == 0x009C || connection->negotiatedSuite == 0x009D;
}

TlsStatus reportSuitability(TlsConnection* connection, PCCERT_CONTEXT certificate, int reason,
                            uint32_t extra, const std::string& oid) {
  for (const ReasonMessage& row : kReasonMessages) {
    if (row.reason != reason) continue;
    TlsInsertValue* second = nullptr;
    if (reason == 4 || reason == 5) second = insertInteger(extra);
    if (reason == 7) second = insertText(oid.c_str());
    return reportConnectionMessage(connection, row.message, TLS_UNTRUSTED,
                                   displayName(certificate, false), second);
  }
  return TLS_UNTRUSTED;
}

TlsStatus checkLink(TlsConnection* connection, PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer,
                    int depth) {
  if (!issuerSignedSubject(subject, issuer)) {
    return reportConnectionMessage(connection, kMsgUntrustedIssuer, TLS_UNTRUSTED,
                                   displayName(subject, true));
  }
  if (TlsStatus status = checkDates(connection, subject); status != TLS_OK) return status;
  if (TlsStatus status = checkDates(connection, issuer); status != TLS_OK) return status;
  uint32_t extra = 0;
  std::string oid;
  int subjectPurpose =
      depth > 0 ? kPurposeAuthority : (connection->serverSide ? kPurposeClient : kPurposeServer);
  int reason = checkCertificateSuitability(subject, subjectPurpose, depth,
                                           rsaKeyTransport(connection), extra, oid);
  if (reason != 0) return reportSuitability(connection, subject, reason, extra, oid);
  int issuerPurpose = selfSigned(issuer) ? kPurposeRoot : kPurposeAuthority;
  reason = checkCertificateSuitability(issuer, issuerPurpose, depth + 1, false, extra, oid);
  if (reason != 0) return reportSuitability(connection, issuer, reason, extra, oid);
  return TLS_OK;
}

// Whether one of the chain's certificates is among the user's roots as
// they are now; untrusted, the message names the issuer of the highest
// certificate.
TlsStatus checkTrust(TlsConnection* connection, const TrustStores& trust, PCCERT_CONTEXT* chain,
                     uint32_t length) {
  if (length == 0) return TLS_UNTRUSTED;
  if (trust.root == nullptr) return TLS_UNTRUSTED;
  bool trusted = false;
  for (uint32_t i = 0; i < length && !trusted; ++i) trusted = inRootStore(trust, chain[i]);
  if (trusted) return TLS_OK;
  return reportConnectionMessage(connection, kMsgUntrustedIssuer, TLS_UNTRUSTED,
                                 displayName(chain[length - 1], true));
}

TlsStatus checkAllDates(TlsConnection* connection, PCCERT_CONTEXT* chain, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (TlsStatus status = checkDates(connection, chain[i]); status != TLS_OK) return status;
  }
  return TLS_OK;
}

struct ChainSearch {
  ChainSearch(TlsConnection* searching, const TrustStores& stores, PathJudge pathJudge,
              ce::HCERTSTORE sent, PeerPath* acceptedPath)
      : connection(searching),
        trust(stores),
        judge(pathJudge),
        stores{sent, stores.ca, stores.root},
        accepted(acceptedPath) {}
  TlsConnection* connection;
  const TrustStores& trust;
  PathJudge judge;
  ce::HCERTSTORE stores[3];
  int signatureChecks = 0;  // made so far, the path's own link checks included
  bool exhausted = false;
  // The path that failed last after reaching a trusted root, its status and
  // its report (taken out of the connection's record, which the paths tried
  // after it overwrite).
  PeerPath best;
  TlsStatus bestStatus = TLS_UNTRUSTED;
  TakenReport bestReport;
  PeerPath* accepted;
};

// Everything but trust: dates, every link, the provider's verdict on the
// path as a whole, revocation and the name.
TlsStatus checkPath(ChainSearch& search, PCCERT_CONTEXT* chain, uint32_t length) {
  TlsConnection* connection = search.connection;
  if (TlsStatus status = checkAllDates(connection, chain, length); status != TLS_OK) return status;
  for (uint32_t i = 0; i + 1 < length; ++i) {
    if (TlsStatus status = checkLink(connection, chain[i], chain[i + 1], static_cast<int>(i));
        status != TLS_OK) {
      return status;
    }
  }
  if (TlsStatus status = search.judge(connection, chain, length); status != TLS_OK) return status;
  if (connection->policy->revocationMode != 0) {
    if (TlsStatus status = checkRevocation(connection, chain, length, search.trust.ca);
        status != TLS_OK)
      return status;
  }
  return checkServerName(connection, chain[0]);
}

TlsStatus validateCertificateChain(ChainSearch& search, PCCERT_CONTEXT* chain, uint32_t length) {
  TlsConnection* connection = search.connection;
  if (TlsStatus status = checkTrust(connection, search.trust, chain, length); status != TLS_OK)
    return status;
  TlsStatus status = checkPath(search, chain, length);
  if (status != TLS_OK) {
    search.best.assign(chain, length);
    search.bestStatus = status;
    search.bestReport = takeConnectionMessage(connection);
    return status;
  }
  if (connection->credentialEntry != nullptr)
    cacheStoreChain(connection->credentialEntry, chain, length);
  if (search.accepted != nullptr) search.accepted->assign(chain, length);
  return TLS_OK;
}

// Depth first with backtracking, within kMaxSignatureChecks: a peer's mesh of
// cross-signed certificates must not hold the handshake.
TlsStatus buildCertificateChain(ChainSearch& search, PCCERT_CONTEXT* chain, uint32_t length) {
  auto validate = [&]() -> TlsStatus {
    // Checking the path's links verifies each signature again.
    if (search.signatureChecks + static_cast<int>(length) - 1 > kMaxSignatureChecks) {
      search.exhausted = true;
      return TLS_UNTRUSTED;
    }
    search.signatureChecks += static_cast<int>(length) - 1;
    return validateCertificateChain(search, chain, length);
  };
  PCCERT_CONTEXT last = chain[length - 1];
  if (selfSigned(last)) return validate();
  if (length == kMaxChain) {
    return reportConnectionMessage(search.connection, kMsgChainTooLong, TLS_UNTRUSTED,
                                   displayName(chain[0], true), insertInteger(kMaxChain));
  }
  bool tried = false;
  TlsStatus remembered = TLS_UNTRUSTED;
  for (ce::HCERTSTORE store : search.stores) {
    if (store == nullptr) continue;
    for (PCCERT_CONTEXT candidate = crypt().CertFindCertificateInStore(
             store, ce::X509_ASN_ENCODING, 0, ce::CERT_FIND_ISSUER_OF, last, nullptr);
         candidate != nullptr;
         candidate = crypt().CertFindCertificateInStore(store, ce::X509_ASN_ENCODING, 0,
                                                        ce::CERT_FIND_ISSUER_OF, last, candidate)) {
      if (search.signatureChecks >= kMaxSignatureChecks) search.exhausted = true;
      if (search.exhausted) {
        crypt().CertFreeCertificateContext(candidate);
        return TLS_UNTRUSTED;
      }
      ++search.signatureChecks;
      if (!issuerSignedSubject(last, candidate)) continue;
      bool inChain = false;
      for (uint32_t i = 0; i < length; ++i)
        inChain = inChain || certificatesEqual(chain[i], candidate);
      if (inChain) continue;  // a cross-signed loop ends here
      tried = true;
      chain[length] = candidate;
      TlsStatus status = buildCertificateChain(search, chain, length + 1);
      chain[length] = nullptr;
      if (status == TLS_OK || search.exhausted) {
        crypt().CertFreeCertificateContext(candidate);
        return status;
      }
      remembered = status;
    }
  }
  if (tried) return remembered;
  return validate();
}

TlsStatus revocationFailure(TlsConnection* connection, PCCERT_CONTEXT* chain, uint32_t at,
                            const ce::CERT_REVOCATION_STATUS& status, bool& skip) {
  skip = false;
  uint32_t mode = connection->policy->revocationMode;
  switch (status.dwError) {
    case ce::CRYPT_E_REVOKED: {
      PCCERT_CONTEXT revoked = chain[at];
      const char* reason = status.dwReason < std::size(kRevocationReasons)
                               ? kRevocationReasons[status.dwReason]
                               : kRevocationReasons[0];
      bool ownName = status.dwReason == 2;  // CA compromise: the certificate's own name
      return reportConnectionMessage(connection, kMsgRevoked, TLS_REVOKED,
                                     displayName(revoked, false),
                                     insertWideText(certificateSerialText(revoked).c_str()),
                                     displayName(revoked, !ownName), insertText(reason));
    }
    case ce::CRYPT_E_NO_REVOCATION_DLL:
      return reportConnectionMessage(connection, kMsgNoRevocationProvider,
                                     TLS_NO_REVOCATION_PROVIDER);
    case ce::CRYPT_E_NO_REVOCATION_CHECK:
    case ce::CRYPT_E_REVOCATION_OFFLINE:
      if (mode == 3) return reportConnectionMessage(connection, kMsgNoCrl, TLS_REVOCATION_UNKNOWN);
      skip = true;
      return TLS_OK;
    default:
      if (mode == 3) {
        TlsStatus mapped =
            mapSecurityStatus(connection, static_cast<ce::SECURITY_STATUS>(status.dwError));
        if (mapped != TLS_OK) return mapped;
      }
      skip = true;
      return TLS_OK;
  }
}

}  // namespace

int checkCertificateSuitability(PCCERT_CONTEXT certificate, int purpose, int depth,
                                bool rsaKeyTransport, uint32_t& extra, std::string& oid) {
  if (!basicConstraintsSuitable(certificate, purpose)) return 3;
  int limit = pathLengthLimit(certificate);
  if (limit >= 0 && limit < depth) {
    extra = static_cast<uint32_t>(limit);
    return 4;
  }
  if (!keyUsageSuitable(certificate, purpose, rsaKeyTransport)) return 2;
  if (!enhancedKeyUsageSuitable(certificate, purpose)) return 1;
  if (!netscapeTypeSuitable(certificate, purpose, depth)) return 6;
  uint32_t bits = publicKeyLength(certificate);
  if (bits < minimumKeyBits(certificate)) {
    extra = bits;
    return 5;
  }
  if (firstUnrecognisedCriticalExtension(certificate, oid)) return 7;
  return 0;
}

TlsStatus checkRevocation(TlsConnection* connection, PCCERT_CONTEXT* chain, uint32_t length,
                          ce::HCERTSTORE crlStore) {
  uint32_t mode = connection->policy->revocationMode;
  for (uint32_t i = 0; i < length;) {
    ce::CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof status;
    if (crypt().CertVerifyRevocation == nullptr) {
      status.dwError = ce::CRYPT_E_NO_REVOCATION_DLL;
      status.dwIndex = 0;
    } else {
      void* contexts[kMaxChain];
      for (uint32_t k = i; k < length; ++k)
        contexts[k - i] = const_cast<ce::CERT_CONTEXT*>(chain[k]);
      ce::CERT_REVOCATION_PARA para{};
      para.cbSize = sizeof para;
      para.hCrlStore = crlStore;
      ce::DWORD flags = ce::CERT_VERIFY_REV_CHAIN_FLAG |
                        (mode == 1 ? ce::CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION : 0);
      if (crypt().CertVerifyRevocation(ce::X509_ASN_ENCODING, ce::CERT_CONTEXT_REVOCATION_TYPE,
                                       length - i, contexts, flags, &para, &status)) {
        return TLS_OK;
      }
    }
    bool skip = false;
    TlsStatus result = revocationFailure(connection, chain, i + status.dwIndex, status, skip);
    if (!skip) return result;
    i += status.dwIndex + 1;
  }
  return TLS_OK;
}

void PeerPath::assign(PCCERT_CONTEXT* chain, uint32_t count) {
  clear();
  for (uint32_t i = 0; i < count && i < kMaxChain; ++i)
    certificates[i] = crypt().CertDuplicateCertificateContext(chain[i]);
  length = std::min(count, kMaxChain);
}

void PeerPath::clear() {
  for (uint32_t i = 0; i < length; ++i) crypt().CertFreeCertificateContext(certificates[i]);
  std::fill(std::begin(certificates), std::end(certificates), nullptr);
  length = 0;
}

ChainJudgement judgePeerCertificate(TlsConnection* connection, PCCERT_CONTEXT peer, PathJudge judge,
                                    PeerPath* accepted) {
  // An extension of the server's own that does not decode is never read as
  // absent: the search below may accept what the provider refused.
  if (TlsStatus status = checkPeerExtensionsDecode(connection, peer); status != TLS_OK)
    return {status, true};
  TrustStores trust(true);
  ChainSearch search(connection, trust, judge, peer->hCertStore, accepted);
  PCCERT_CONTEXT chain[kMaxChain] = {};
  chain[0] = peer;
  TlsStatus status = buildCertificateChain(search, chain, 1);
  if (status == TLS_OK) return {TLS_OK, true};
  // The order the peer sent its certificates in decides which paths the
  // search meets first, never the reason: that of the last path that reached
  // a trusted root, when one did.
  if (search.best.length > 0) {
    return {putBackConnectionMessage(connection, std::move(search.bestReport), search.bestStatus),
            true};
  }
  // A search that ran out found no way to a trusted root.
  if (search.exhausted) {
    status = reportConnectionMessage(connection, kMsgUntrustedIssuer, TLS_UNTRUSTED,
                                     displayName(peer, true));
  }
  return {status, false};
}

TlsStatus checkCachedChain(TlsConnection* connection, PCCERT_CONTEXT* chain, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (chain[i] == nullptr) return TLS_UNTRUSTED;
  }
  // A resumed connection judges the kept chain again on everything its own
  // bytes do not decide: the user's roots may have changed since, the dates
  // and revocation with time, and the name this connection's policy expects
  // is its own. The search, signatures, suitability and the provider's
  // verdict on the path (given to the first connection) are spared.
  TrustStores trust(connection->policy->revocationMode != 0);
  if (TlsStatus status = checkTrust(connection, trust, chain, length); status != TLS_OK)
    return status;
  if (TlsStatus status = checkAllDates(connection, chain, length); status != TLS_OK) return status;
  if (connection->policy->revocationMode != 0) {
    if (TlsStatus status = checkRevocation(connection, chain, length, trust.ca); status != TLS_OK)
      return status;
  }
  return checkServerName(connection, chain[0]);
}

namespace {

// The platform's status for a certificate name that does not match.
constexpr uint32_t kCertificateNameStatus = 0x800B010F;

bool holdsNul(const ASN1_STRING* text) {
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, text);
  bool nul = length < 0 || std::memchr(utf8, 0, static_cast<size_t>(length)) != nullptr;
  OPENSSL_free(utf8);
  return nul;
}

// A name with a NUL inside reads as a shorter name to anything that stops at
// the NUL ("server.test\0.attacker.example").
bool namesHoldNul(PCCERT_CONTEXT peer) {
  X509* x509 = ce::crypt::certificateX509(peer);
  const X509_NAME* subject = X509_get_subject_name(x509);
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    if (holdsNul(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)))) return true;
  }
  int critical = -1;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, NID_subject_alt_name, &critical, nullptr));
  if (names == nullptr) return critical != -1;  // present but unreadable
  bool nul = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !nul; ++i) {
    int type = 0;
    auto* text =
        static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, i), &type));
    if (type == GEN_DNS || type == GEN_EMAIL || type == GEN_URI) nul = holdsNul(text);
  }
  GENERAL_NAMES_free(names);
  return nul;
}

TlsStatus reportUnsoundNames(TlsConnection* connection) {
  return reportConnectionMessage(connection, kMsgInvalidCertificate, TLS_NAME_MISMATCH,
                                 insertStatusCode(kCertificateNameStatus));
}

// Whether the extension `nid` is there (once or more) but does not decode.
template <typename T>
bool undecodable(X509* x509, int nid, void (*release)(T*)) {
  int critical = -1;
  auto* value = static_cast<T*>(X509_get_ext_d2i(x509, nid, &critical, nullptr));
  ERR_clear_error();
  if (value != nullptr) release(value);
  return value == nullptr && critical != -1;
}

}  // namespace

TlsStatus checkPeerExtensionsDecode(TlsConnection* connection, PCCERT_CONTEXT peer) {
  X509* x509 = ce::crypt::certificateX509(peer);
  if (undecodable<ASN1_BIT_STRING>(x509, NID_key_usage, ASN1_BIT_STRING_free))
    return reportSuitability(connection, peer, 2, 0, {});
  if (undecodable<EXTENDED_KEY_USAGE>(x509, NID_ext_key_usage, EXTENDED_KEY_USAGE_free))
    return reportSuitability(connection, peer, 1, 0, {});
  if (undecodable<GENERAL_NAMES>(x509, NID_subject_alt_name, GENERAL_NAMES_free))
    return reportUnsoundNames(connection);
  return TLS_OK;
}

TlsStatus checkServerName(TlsConnection* connection, PCCERT_CONTEXT peer) {
  const TlsPolicy* policy = connection->policy;
  if (namesHoldNul(peer)) return reportUnsoundNames(connection);
  if (policy->nameCheck != nullptr) {
    std::u16string name;
    if (!commonName(peer, name)) return TLS_NAME_MISMATCH;
    TlsStatus answer =
        policy->nameCheck(name.c_str(), policy->expectedNameOrContext, connection->policy);
    if (answer != TLS_OK) {
      return reportConnectionMessage(connection, kMsgNameCheckRefused, answer,
                                     displayName(peer, false), insertInteger(answer));
    }
    return TLS_OK;
  }
  const char* expected = static_cast<const char*>(policy->expectedNameOrContext);
  if (expected == nullptr) {
    return reportConnectionMessage(connection, kMsgWrongName, TLS_NAME_MISMATCH,
                                   displayName(peer, false),
                                   insertText("!No expected commonname set!"));
  }
  // Subject alternative names first, the common name only when there are
  // none; a wildcard is a whole left-most label; IP literals match IP entries.
  X509* x509 = ce::crypt::certificateX509(peer);
  unsigned char address[16];
  bool literal =
      inet_pton(AF_INET, expected, address) == 1 || inet_pton(AF_INET6, expected, address) == 1;
  bool matched = literal ? X509_check_ip_asc(x509, expected, 0) == 1
                         : X509_check_host(x509, expected, std::strlen(expected),
                                           X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
  if (matched) return TLS_OK;
  return reportConnectionMessage(connection, kMsgWrongName, TLS_NAME_MISMATCH,
                                 displayName(peer, false), insertText(expected));
}

TlsStatus matchHostName(const std::u16string& certificateName, const char* host, bool utf8) {
  std::u16string wideHost;
  if (!fromCodePage(host, utf8, wideHost)) return TLS_NAME_MISMATCH;
  return matchCertificateName(certificateName, wideHost);
}

}  // namespace seclink
