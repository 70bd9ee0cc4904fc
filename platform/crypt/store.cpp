// Certificate stores: memory stores and the device's system stores, which are
// folders of PEM or DER files (folders.cpp reads them).
#include "internal.h"

#include <ce/host/device.h>
#include <ce/utf16.h>

#include <algorithm>
#include <cstring>

namespace ce::crypt {

namespace {

// The handle holds a shared_ptr to itself, so it stays alive when only the raw pointer has been
// handed out as an HCERTSTORE. CertCloseStore breaks that cycle at the last close.
std::shared_ptr<StoreHandle> newStoreHandle() {
  auto handle = std::make_shared<StoreHandle>();
  handle->store = std::make_shared<Store>();
  handle->self = handle;
  return handle;
}

}  // namespace

// For machine false and the name ROOT the device is asked for
// \Windows\Certificates\CurrentUser\ROOT. If it cannot resolve that, the same folders are joined
// under its file system root, so the caller gets a path either way.
std::filesystem::path systemStoreFolder(bool machine, std::string_view name) {
  std::u16string path = u"\\Windows\\Certificates\\";
  path += machine ? u"LocalMachine\\" : u"CurrentUser\\";
  path += widen(name);
  std::filesystem::path host;
  if (device::resolvePath(path, host) == ERROR_SUCCESS) return host;
  return device::fsRoot() / "Windows" / "Certificates" /
         (machine ? "LocalMachine" : "CurrentUser") / std::string(name);
}

// The pointer is borrowed and good only while the handle lives. A null handle or a wrong magic
// gives null without setting the last error, which is left to the caller.
Store* storeOf(HCERTSTORE handle) {
  auto* storeHandle = static_cast<StoreHandle*>(handle);
  if (storeHandle == nullptr || storeHandle->magic != StoreHandle::kMagic) return nullptr;
  return storeHandle->store.get();
}

// Gives the owning pointer that lets a context outlive CertCloseStore. After the last close self
// is empty, so the result is null even if a context still keeps the handle alive.
std::shared_ptr<StoreHandle> sharedStoreOf(HCERTSTORE handle) {
  auto* storeHandle = static_cast<StoreHandle*>(handle);
  if (storeHandle == nullptr || storeHandle->magic != StoreHandle::kMagic) return nullptr;
  // Every live handle is owned either by its open reference or by a context.
  return std::shared_ptr<StoreHandle>(storeHandle->self ? storeHandle->self : nullptr);
}

// This is the version of the folder reading made at opening; adding certificates through the
// handle does not change it. A null or foreign handle gives 0.
uint64_t storeVersion(HCERTSTORE handle) {
  auto* storeHandle = static_cast<StoreHandle*>(handle);
  if (storeHandle == nullptr || storeHandle->magic != StoreHandle::kMagic) return 0;
  return storeHandle->version;
}

// Appends without looking for an equal certificate, unlike CertAddCertificateContextToStore, so
// adding twice makes two entries. The extra reference leaves the caller's own one for the caller
// to release.
PCCERT_CONTEXT addX509ToStore(HCERTSTORE handle, x509_st* certificate) {
  Store* store = storeOf(handle);
  if (store == nullptr || certificate == nullptr) return nullptr;
  if (static_cast<StoreHandle*>(handle)->readOnly) {
    SetLastError(kAccessDenied);
    return nullptr;
  }
  X509_up_ref(certificate);
  auto parsed = parseCertificate(certificate);
  if (parsed == nullptr) return nullptr;
  std::lock_guard lock(store->mutex);
  store->certificates.push_back(parsed);
  return makeContext(sharedStoreOf(handle), parsed, store->certificates.size() - 1);
}

// With these flags a missing folder gives null instead of being created, and the handle refuses
// additions.
HCERTSTORE openCurrentUserStore(std::string_view name) {
  std::u16string wide = widen(name);
  return CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
      wide.c_str());
}

}  // namespace ce::crypt

namespace ce {

using namespace ce::crypt;

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD, HCRYPTPROV_LEGACY, DWORD dwFlags,
                         const void* pvPara) {
  // Providers are small numbers cast to a string pointer, so the pointer itself is compared and
  // its text is not read.
  if (lpszStoreProvider == CERT_STORE_PROV_MEMORY) return newStoreHandle().get();
  if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W || pvPara == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = wideToUtf8(static_cast<const char16_t*>(pvPara));
  bool machine = (dwFlags & CERT_SYSTEM_STORE_LOCAL_MACHINE) != 0;
  std::filesystem::path folder = systemStoreFolder(machine, name);
  SnapshotOfFolder read = readSystemStoreFolder(folder);
  // A folder is made only if the caller asked for neither an existing nor a read-only store. The
  // creation error can be ignored because the second reading shows the outcome: still no store
  // means ERROR_FILE_NOT_FOUND.
  if (read.store == nullptr && (dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) == 0 &&
      (dwFlags & CERT_STORE_READONLY_FLAG) == 0) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    read = readSystemStoreFolder(folder);
  }
  if (read.store == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto handle = std::make_shared<StoreHandle>();
  handle->self = handle;
  handle->version = read.version;
  // A read-only handle shares the Store object of the reading itself, so the readOnly checks in
  // the adding functions are what keep that object unchanged.
  if ((dwFlags & CERT_STORE_READONLY_FLAG) != 0) {
    handle->store = read.store;
    handle->readOnly = true;
  } else {
    // A store that may be added to gets its own copy.
    handle->store = std::make_shared<Store>();
    // The lock guards the source while its lists are copied; the new store needs none, as no other
    // thread knows it yet. The certificate entries are shared pointers, so both stores refer to
    // the same certificates.
    std::lock_guard lock(read.store->mutex);
    handle->store->certificates = read.store->certificates;
    handle->store->crls = read.store->crls;
  }
  return handle.get();
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY, LPCSTR szSubsystemProtocol) {
  if (szSubsystemProtocol == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string wide = widen(szSubsystemProtocol);
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                       CERT_SYSTEM_STORE_CURRENT_USER, wide.c_str());
}

// Closing null succeeds. fetch_sub returns the count before subtracting: from 2, the first close
// keeps the handle, and the second sees 1 and resets self. That can destroy the handle, so nothing
// may touch it afterwards.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD) {
  auto* handle = static_cast<StoreHandle*>(hCertStore);
  if (handle == nullptr) return TRUE;
  if (handle->magic != StoreHandle::kMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The store itself lives on while contexts taken from it do.
  if (handle->openCount.fetch_sub(1) == 1) handle->self.reset();
  return TRUE;
}

// The previous context only marks the position and is freed here, even when the handle is bad, so
// its index must be read first and the caller must not use it again. With two certificates, a
// previous index of 1 gives 2, which ends the walk with CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  Store* store = storeOf(hCertStore);
  size_t next = 0;
  if (pPrevCertContext != nullptr) {
    next = contextOf(pPrevCertContext)->index + 1;
    CertFreeCertificateContext(pPrevCertContext);
  }
  if (store == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::lock_guard lock(store->mutex);
  if (next >= store->certificates.size()) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  return makeContext(sharedStoreOf(hCertStore), store->certificates[next], next);
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
  Store* store = storeOf(hCertStore);
  size_t next = 0;
  if (pPrevCertContext != nullptr) {
    next = contextOf(pPrevCertContext)->index + 1;
    CertFreeCertificateContext(pPrevCertContext);
  }
  if (store == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Both kinds of search that compare something take a certificate context as their parameter;
  // only CERT_FIND_ANY does without one.
  auto* wanted = static_cast<PCCERT_CONTEXT>(pvFindPara);
  if (dwFindType != CERT_FIND_ANY && wanted == nullptr) {
    SetLastError(kInvalidArgument);
    return nullptr;
  }
  std::lock_guard lock(store->mutex);
  for (size_t i = next; i < store->certificates.size(); ++i) {
    const Certificate& candidate = *store->certificates[i];
    bool match = false;
    switch (dwFindType) {
      case CERT_FIND_ANY:
        match = true;
        break;
      case CERT_FIND_ISSUER_OF:
        // The parameter is the issued certificate, and a candidate matches by name alone, with no
        // signature check. Several may match, so a caller can go on from the last one found.
        match = CertCompareCertificateName(X509_ASN_ENCODING, &candidate.info.Subject,
                                           &wanted->pCertInfo->Issuer) == TRUE;
        break;
      case CERT_FIND_EXISTING:
        // The sizes are compared first, so memcmp does not read past the shorter encoding.
        match = candidate.der.size() == wanted->cbCertEncoded &&
                std::memcmp(candidate.der.data(), wanted->pbCertEncoded, candidate.der.size()) == 0;
        break;
      default:
        SetLastError(kInvalidArgument);
        return nullptr;
    }
    if (match) return makeContext(sharedStoreOf(hCertStore), store->certificates[i], i);
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
  if (ppStoreContext != nullptr) *ppStoreContext = nullptr;
  Store* store = storeOf(hCertStore);
  if (store == nullptr || pCertContext == nullptr) {
    SetLastError(kInvalidArgument);
    return FALSE;
  }
  if (static_cast<StoreHandle*>(hCertStore)->readOnly) {
    SetLastError(kAccessDenied);
    return FALSE;
  }
  std::shared_ptr<Certificate> certificate = contextOf(pCertContext)->certificate;
  std::lock_guard lock(store->mutex);
  size_t index = store->certificates.size();
  // An index equal to the size means append. With three certificates and an equal one at 1,
  // CERT_STORE_ADD_NEW fails, CERT_STORE_ADD_ALWAYS leaves index at 3 and appends, and other
  // dispositions set it to 1, where only CERT_STORE_ADD_REPLACE_EXISTING swaps the entry.
  for (size_t i = 0; i < store->certificates.size(); ++i) {
    if (store->certificates[i]->der == certificate->der) {
      if (dwAddDisposition == CERT_STORE_ADD_NEW) {
        SetLastError(CRYPT_E_EXISTS);
        return FALSE;
      }
      if (dwAddDisposition != CERT_STORE_ADD_ALWAYS) index = i;
      break;
    }
  }
  if (index == store->certificates.size())
    store->certificates.push_back(certificate);
  else if (dwAddDisposition == CERT_STORE_ADD_REPLACE_EXISTING)
    store->certificates[index] = certificate;
  if (ppStoreContext != nullptr)
    *ppStoreContext = makeContext(sharedStoreOf(hCertStore), store->certificates[index], index);
  return TRUE;
}

// The context made here is only a carrier: the store shares its certificate, so it is freed
// whether or not the addition worked.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
  PCCERT_CONTEXT created =
      CertCreateCertificateContext(dwCertEncodingType, pbCertEncoded, cbCertEncoded);
  if (created == nullptr) return FALSE;
  BOOL ok = CertAddCertificateContextToStore(hCertStore, created, dwAddDisposition, ppCertContext);
  CertFreeCertificateContext(created);
  return ok;
}

PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext) {
  Store* store = storeOf(hCertStore);
  size_t next = 0;
  if (pPrevCrlContext != nullptr) {
    // The cast works only while pub lies at the very start of CrlContext; CertFreeCRLContext
    // relies on the same layout.
    next = reinterpret_cast<const CrlContext*>(pPrevCrlContext)->index + 1;
    CertFreeCRLContext(pPrevCrlContext);
  }
  if (store == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::lock_guard lock(store->mutex);
  if (next >= store->crls.size()) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  auto* context = new CrlContext;
  context->crl = store->crls[next];
  context->storeHandle = sharedStoreOf(hCertStore);
  context->index = next;
  context->pub.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  // The public struct points into the CRL's own bytes, which the crl member keeps alive until the
  // context is freed.
  context->pub.pbCrlEncoded = context->crl->der.data();
  context->pub.cbCrlEncoded = static_cast<DWORD>(context->crl->der.size());
  context->pub.hCertStore = hCertStore;
  return &context->pub;
}

BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext) {
  delete reinterpret_cast<const CrlContext*>(pCrlContext);
  return TRUE;
}

}  // namespace ce
