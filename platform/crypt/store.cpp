// Certificate stores: memory stores and the device's system stores, which are
// folders of PEM or DER files read when the store is opened.
#include "internal.h"

#include <ce/host/device.h>
#include <ce/utf16.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ce::crypt {

namespace {

std::shared_ptr<StoreHandle> newStoreHandle() {
  auto handle = std::make_shared<StoreHandle>();
  handle->store = std::make_shared<Store>();
  handle->self = handle;
  return handle;
}

std::vector<BYTE> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads every certificate, CRL and private key a file holds: PEM blocks of
// any of the three kinds, or one DER object.
void loadFile(const std::filesystem::path& path, std::vector<X509*>& certificates,
              std::vector<X509_CRL*>& crls, std::vector<EVP_PKEY*>& keys) {
  std::vector<BYTE> bytes = readFile(path);
  if (bytes.empty()) return;
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  bool anyPem = false;
  for (;;) {
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    if (infos == nullptr) break;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr) {
        certificates.push_back(info->x509);
        info->x509 = nullptr;
        anyPem = true;
      }
      if (info->crl != nullptr) {
        crls.push_back(info->crl);
        info->crl = nullptr;
        anyPem = true;
      }
      if (info->x_pkey != nullptr && info->x_pkey->dec_pkey != nullptr) {
        keys.push_back(info->x_pkey->dec_pkey);
        info->x_pkey->dec_pkey = nullptr;
        anyPem = true;
      }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    break;
  }
  BIO_free(bio);
  if (!anyPem) {
    // PEM private keys in the PKCS #8 form are not returned by the reader above.
    BIO* keyBio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr)) {
      keys.push_back(key);
      anyPem = true;
    }
    BIO_free(keyBio);
  }
  if (!anyPem) {
    const unsigned char* cursor = bytes.data();
    if (X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()))) {
      certificates.push_back(x509);
    } else if (cursor = bytes.data();
               X509_CRL* crl = d2i_X509_CRL(nullptr, &cursor, static_cast<long>(bytes.size()))) {
      crls.push_back(crl);
    } else if (cursor = bytes.data(); EVP_PKEY* key = d2i_AutoPrivateKey(
                                          nullptr, &cursor, static_cast<long>(bytes.size()))) {
      keys.push_back(key);
    }
  }
  ERR_clear_error();
}

void loadFolder(const std::filesystem::path& folder, Store& store) {
  std::vector<X509*> certificates;
  std::vector<X509_CRL*> crls;
  std::vector<EVP_PKEY*> keys;
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  // A stable order, so enumeration is the same every time the store opens.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) loadFile(file, certificates, crls, keys);
  for (X509* x509 : certificates) {
    auto certificate = parseCertificate(x509);
    if (certificate == nullptr) continue;
    for (EVP_PKEY*& key : keys) {
      if (key != nullptr && X509_check_private_key(x509, key) == 1) {
        certificate->key = key;
        key = nullptr;
        break;
      }
    }
    store.certificates.push_back(certificate);
  }
  ERR_clear_error();
  for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
  for (X509_CRL* crl : crls) {
    auto entry = std::make_shared<Crl>();
    entry->crl = crl;
    unsigned char* out = nullptr;
    int n = i2d_X509_CRL(crl, &out);
    if (n > 0) entry->der.assign(out, out + n);
    OPENSSL_free(out);
    store.crls.push_back(entry);
  }
}

}  // namespace

std::filesystem::path systemStoreFolder(bool machine, std::string_view name) {
  std::u16string path = u"\\Windows\\Certificates\\";
  path += machine ? u"LocalMachine\\" : u"CurrentUser\\";
  path += widen(name);
  std::filesystem::path host;
  if (device::resolvePath(path, host) == ERROR_SUCCESS) return host;
  return device::fsRoot() / "Windows" / "Certificates" /
         (machine ? "LocalMachine" : "CurrentUser") / std::string(name);
}

Store* storeOf(HCERTSTORE handle) {
  auto* storeHandle = static_cast<StoreHandle*>(handle);
  if (storeHandle == nullptr || storeHandle->magic != StoreHandle::kMagic) return nullptr;
  return storeHandle->store.get();
}

std::shared_ptr<StoreHandle> sharedStoreOf(HCERTSTORE handle) {
  auto* storeHandle = static_cast<StoreHandle*>(handle);
  if (storeHandle == nullptr || storeHandle->magic != StoreHandle::kMagic) return nullptr;
  // Every live handle is owned either by its open reference or by a context.
  return std::shared_ptr<StoreHandle>(storeHandle->self ? storeHandle->self : nullptr);
}

PCCERT_CONTEXT addX509ToStore(HCERTSTORE handle, x509_st* certificate) {
  Store* store = storeOf(handle);
  if (store == nullptr || certificate == nullptr) return nullptr;
  X509_up_ref(certificate);
  auto parsed = parseCertificate(certificate);
  if (parsed == nullptr) return nullptr;
  std::lock_guard lock(store->mutex);
  store->certificates.push_back(parsed);
  return makeContext(sharedStoreOf(handle), parsed, store->certificates.size() - 1);
}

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
  if (lpszStoreProvider == CERT_STORE_PROV_MEMORY) return newStoreHandle().get();
  if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W || pvPara == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = wideToUtf8(static_cast<const char16_t*>(pvPara));
  bool machine = (dwFlags & CERT_SYSTEM_STORE_LOCAL_MACHINE) != 0;
  std::filesystem::path folder = systemStoreFolder(machine, name);
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    if ((dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) != 0 ||
        (dwFlags & CERT_STORE_READONLY_FLAG) != 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    std::filesystem::create_directories(folder, error);
  }
  auto handle = newStoreHandle();
  loadFolder(folder, *handle->store);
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
        match = CertCompareCertificateName(X509_ASN_ENCODING, &candidate.info.Subject,
                                           &wanted->pCertInfo->Issuer) == TRUE;
        break;
      case CERT_FIND_EXISTING:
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
  std::shared_ptr<Certificate> certificate = contextOf(pCertContext)->certificate;
  std::lock_guard lock(store->mutex);
  size_t index = store->certificates.size();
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
