// Revocation against certificate revocation lists held in stores (by default
// the user's "CA" store): a CRL counts only when its issuer's key verifies it
// and it is current.
#include "internal.h"

#include <openssl/x509v3.h>

namespace ce {

using namespace ce::crypt;

namespace {

// A lookup has three outcomes, so that finding no usable CRL stays distinct from finding one that
// does not list the certificate. CertVerifyRevocation passes a certificate only on Good; NoCrl
// becomes CRYPT_E_NO_REVOCATION_CHECK and Revoked becomes CRYPT_E_REVOKED.
enum class CrlAnswer { NoCrl, Good, Revoked };

// The issuer's newest current CRL answers: an older one that does not list
// the serial must not hide a newer one that does.
CrlAnswer lookUp(X509* subject, X509* issuer, const std::vector<HCERTSTORE>& stores,
                 DWORD& reason) {
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
  uint64_t now = deviceFileTimeNow();
  CrlAnswer answer = CrlAnswer::NoCrl;
  uint64_t newest = 0;
  for (HCERTSTORE handle : stores) {
    Store* store = storeOf(handle);
    if (store == nullptr) continue;
    std::lock_guard lock(store->mutex);
    for (const auto& crl : store->crls) {
      if (X509_NAME_cmp(X509_CRL_get_issuer(crl->crl), X509_get_subject_name(issuer)) != 0)
        continue;
      if (issuerKey == nullptr || X509_CRL_verify(crl->crl, issuerKey) != 1) continue;
      const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl->crl);
      // A CRL with no next-update time is not treated as expired.
      if (next != nullptr && fileTimeOf(next) < now) continue;
      const ASN1_TIME* issued = X509_CRL_get0_lastUpdate(crl->crl);
      uint64_t issuedAt = issued != nullptr ? fileTimeOf(issued) : 0;
      // Of two equally new CRLs, one that revokes wins.
      if (answer != CrlAnswer::NoCrl &&
          (issuedAt < newest || (issuedAt == newest && answer == CrlAnswer::Revoked)))
        continue;
      // This CRL now replaces any earlier answer. If one issued at 100 revokes the serial and one
      // issued at 200 does not list it, the result is Good in either order: 200 overwrites 100, or
      // 100 is skipped.
      newest = issuedAt;
      // Clears the reason an older, revoking CRL may have left.
      reason = 0;
      answer = CrlAnswer::Good;
      X509_REVOKED* revoked = nullptr;
      // The entry found still belongs to the CRL and is not freed here. OpenSSL returns 2 for an
      // entry marked removeFromCRL, which leaves the answer Good.
      if (X509_CRL_get0_by_serial(crl->crl, &revoked, X509_get0_serialNumber(subject)) == 1 &&
          revoked != nullptr) {
        int critical = 0;
        // The reason is optional: without it the certificate is still revoked, with reason 0. The
        // decoded value is a new object, hence the free.
        if (auto* code = static_cast<ASN1_ENUMERATED*>(
                X509_REVOKED_get_ext_d2i(revoked, NID_crl_reason, &critical, nullptr))) {
          reason = static_cast<DWORD>(ASN1_ENUMERATED_get(code));
          ASN1_ENUMERATED_free(code);
        }
        answer = CrlAnswer::Revoked;
      }
    }
  }
  return answer;
}

}  // namespace

BOOL CertVerifyRevocation(DWORD, DWORD dwRevType, DWORD cContext, void* rgpvContext[],
                          DWORD dwFlags, CERT_REVOCATION_PARA* pRevPara,
                          CERT_REVOCATION_STATUS* pRevStatus) {
  if (pRevStatus == nullptr || rgpvContext == nullptr ||
      dwRevType != CERT_CONTEXT_REVOCATION_TYPE) {
    SetLastError(kInvalidArgument);
    return FALSE;
  }
  pRevStatus->dwIndex = 0;
  pRevStatus->dwError = 0;
  pRevStatus->dwReason = 0;
  std::vector<HCERTSTORE> stores;
  HCERTSTORE ownStore = nullptr;
  if (pRevPara != nullptr) {
    if (pRevPara->hCrlStore != nullptr) stores.push_back(pRevPara->hCrlStore);
    for (DWORD i = 0; i < pRevPara->cCertStore; ++i) stores.push_back(pRevPara->rgCertStore[i]);
  }
  // The default store is opened only when the caller supplied none, and ownStore remembers it so
  // that the caller's own handles are never closed here.
  if (stores.empty()) {
    ownStore = openCurrentUserStore("CA");
    if (ownStore != nullptr) stores.push_back(ownStore);
  }
  BOOL result = TRUE;
  for (DWORD i = 0; i < cContext; ++i) {
    auto subject = static_cast<PCCERT_CONTEXT>(rgpvContext[i]);
    PCCERT_CONTEXT issuer = nullptr;
    // In a chain each certificate is issued by the next. With three contexts, 0 is checked against
    // 1 and 1 against 2, while 2 falls back to pIssuerCert, or to NoCrl without one.
    if ((dwFlags & CERT_VERIFY_REV_CHAIN_FLAG) && i + 1 < cContext)
      issuer = static_cast<PCCERT_CONTEXT>(rgpvContext[i + 1]);
    else if (pRevPara != nullptr && pRevPara->pIssuerCert != nullptr)
      issuer = pRevPara->pIssuerCert;
    DWORD reason = 0;
    CrlAnswer answer = issuer == nullptr ? CrlAnswer::NoCrl
                                         : lookUp(certificateX509(subject), certificateX509(issuer),
                                                  stores, reason);
    if (answer == CrlAnswer::Good) continue;
    // The first certificate that is not Good ends the check, so dwIndex names it and later ones
    // are not examined.
    pRevStatus->dwIndex = i;
    pRevStatus->dwError =
        answer == CrlAnswer::Revoked ? CRYPT_E_REVOKED : CRYPT_E_NO_REVOCATION_CHECK;
    pRevStatus->dwReason = reason;
    SetLastError(pRevStatus->dwError);
    result = FALSE;
    break;
  }
  if (ownStore != nullptr) CertCloseStore(ownStore, 0);
  return result;
}

}  // namespace ce
