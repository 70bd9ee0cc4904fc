// What the package trusts and where it looks for issuers: the device's
// "ROOT" and "CA" stores (machine and user) as they are now, kept while
// they stay as they were and built again once one of them changes; and the
// one judgement of a certificate path that every verdict of the package goes
// through.
#include "internal.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace ce::security {

namespace {

// The stores trust is made of, in the order of their versions.
struct StoreName {
  DWORD location;
  const char16_t* name;
};
constexpr StoreName kTrustStores[] = {
    {CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT"},
    {CERT_SYSTEM_STORE_CURRENT_USER, u"ROOT"},
    {CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA"},
    {CERT_SYSTEM_STORE_CURRENT_USER, u"CA"},
};
constexpr size_t kRootStores = 2;

bool orderedByHash(const X509* a, const X509* b) { return X509_cmp(a, b) < 0; }

// How a failed chain check is told to the caller.
struct VerifyErrorRow {
  int error;
  SECURITY_STATUS status;
};
constexpr VerifyErrorRow kVerifyErrors[] = {
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, TRUST_E_CERT_SIGNATURE},
    {X509_V_ERR_CRL_SIGNATURE_FAILURE, TRUST_E_CERT_SIGNATURE},
    {X509_V_ERR_CERT_HAS_EXPIRED, SEC_E_CERT_EXPIRED},
    {X509_V_ERR_CERT_NOT_YET_VALID, SEC_E_CERT_EXPIRED},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, SEC_E_UNTRUSTED_ROOT},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, SEC_E_UNTRUSTED_ROOT},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, SEC_E_UNTRUSTED_ROOT},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, SEC_E_UNTRUSTED_ROOT},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, SEC_E_UNTRUSTED_ROOT},
    {X509_V_ERR_CERT_UNTRUSTED, SEC_E_UNTRUSTED_ROOT},
};

std::shared_ptr<const Trust> build(const std::array<HCERTSTORE, std::size(kTrustStores)>& stores,
                                   const std::array<uint64_t, std::size(kTrustStores)>& versions) {
  auto trust = std::make_shared<Trust>();
  trust->versions = versions;
  trust->roots = X509_STORE_new();
  trust->intermediates = sk_X509_new_null();
  for (size_t i = 0; i < stores.size(); ++i) {
    if (stores[i] == nullptr) continue;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(stores[i], nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(stores[i], c)) {
      X509* x509 = crypt::certificateX509(c);
      if (i < kRootStores) {
        X509_up_ref(x509);
        trust->sortedRoots.push_back(x509);
      } else {
        X509_up_ref(x509);
        sk_X509_push(trust->intermediates, x509);
      }
    }
  }
  std::sort(trust->sortedRoots.begin(), trust->sortedRoots.end(), orderedByHash);
  for (X509* root : trust->sortedRoots) X509_STORE_add_cert(trust->roots, root);
  ERR_clear_error();
  return trust;
}

}  // namespace

Trust::~Trust() {
  X509_STORE_free(roots);
  for (X509* root : sortedRoots) X509_free(root);
  sk_X509_pop_free(intermediates, X509_free);
}

bool Trust::holds(X509* certificate) const {
  auto found = std::lower_bound(sortedRoots.begin(), sortedRoots.end(), certificate, orderedByHash);
  return found != sortedRoots.end() && X509_cmp(*found, certificate) == 0;
}

std::shared_ptr<const Trust> currentTrust() {
  static std::mutex mutex;
  static std::shared_ptr<const Trust> kept;
  // Opening a store that has not changed costs no reading; its version
  // tells whether what was built from it still holds.
  std::array<HCERTSTORE, std::size(kTrustStores)> stores{};
  std::array<uint64_t, std::size(kTrustStores)> versions{};
  for (size_t i = 0; i < stores.size(); ++i) {
    stores[i] = CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
        kTrustStores[i].location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
        kTrustStores[i].name);
    versions[i] = stores[i] != nullptr ? crypt::storeVersion(stores[i]) : 0;
  }
  std::shared_ptr<const Trust> trust;
  {
    std::lock_guard lock(mutex);
    // A missing store has version 0 (nothing to build from) as long as it
    // stays missing.
    if (kept == nullptr || kept->versions != versions) kept = build(stores, versions);
    trust = kept;
  }
  for (HCERTSTORE store : stores) CertCloseStore(store, 0);
  return trust;
}

SECURITY_STATUS verifyPath(X509* leaf, STACK_OF(X509) * untrusted, X509_STORE* anchors) {
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  if (check == nullptr || X509_STORE_CTX_init(check, anchors, leaf, untrusted) != 1) {
    X509_STORE_CTX_free(check);
    ERR_clear_error();
    return SEC_E_INSUFFICIENT_MEMORY;
  }
  // Dates are the caller's check (it names the certificate that is out of
  // date); a trusted intermediate ends a path as a root does.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  int ok = X509_verify_cert(check);
  int error = X509_STORE_CTX_get_error(check);
  X509_STORE_CTX_free(check);
  ERR_clear_error();
  if (ok == 1) return SEC_E_OK;
  for (const VerifyErrorRow& row : kVerifyErrors) {
    if (row.error == error) return row.status;
  }
  return SEC_E_CERT_UNKNOWN;
}

}  // namespace ce::security
