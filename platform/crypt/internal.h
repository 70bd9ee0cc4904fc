// Internal shapes of the certificate library: a parsed certificate shared by
// every context that names it, contexts with their own reference count, and
// stores holding certificates and CRLs.
#pragma once

#include <ce/crypt.h>

#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ce::crypt {

// The platform's E_INVALIDARG and E_ACCESSDENIED, as the library leaves
// them in the last error.
constexpr DWORD kInvalidArgument = 0x80070057;
constexpr DWORD kAccessDenied = 0x80070005;

// One certificate, decoded once into the platform's CERT_INFO shape.
struct Certificate {
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;  // private key, "MY" stores only
  std::vector<BYTE> der;
  CERT_INFO info{};
  // Storage that info points into.
  std::vector<BYTE> serialLittleEndian;
  std::vector<BYTE> issuerDer, subjectDer;
  std::string signatureOid, keyOid;
  std::vector<BYTE> keyParameters, keyBits;
  std::vector<std::string> extensionOids;
  std::vector<std::vector<BYTE>> extensionValues;
  std::vector<CERT_EXTENSION> extensions;

  ~Certificate();
};

struct Crl {
  X509_CRL* crl = nullptr;
  std::vector<BYTE> der;
  ~Crl();
};

struct Store {
  std::mutex mutex;
  std::vector<std::shared_ptr<Certificate>> certificates;
  std::vector<std::shared_ptr<Crl>> crls;
};

// What a store handle points at; closing it drops the reference.
struct StoreHandle {
  uint32_t magic = kMagic;
  std::shared_ptr<Store> store;
  // A read-only handle on a system store shares what its folder held with
  // every other one; nothing is added to it.
  bool readOnly = false;
  uint64_t version = 0;  // of the folder's contents; 0 for a memory store
  std::atomic<int> openCount{1};
  std::shared_ptr<StoreHandle> self;              // the reference of the open handle
  static constexpr uint32_t kMagic = 0x43455254;  // "CERT"
};

// A context: the CERT_CONTEXT the caller sees, followed by what keeps it alive.
struct Context {
  CERT_CONTEXT pub{};
  std::atomic<int> references{1};
  std::shared_ptr<Certificate> certificate;
  std::shared_ptr<StoreHandle> storeHandle;  // hCertStore stays valid while the context lives
  size_t index = 0;                          // position in its store, for enumeration
};

struct CrlContext {
  CRL_CONTEXT pub{};
  std::shared_ptr<Crl> crl;
  std::shared_ptr<StoreHandle> storeHandle;
  size_t index = 0;
};

std::shared_ptr<Certificate> parseCertificate(X509* x509);  // takes ownership

// What a system store's folder holds now (folders.cpp): the same store, and
// version, for every call while the folder stays unchanged; the store is
// never changed once made.
struct SnapshotOfFolder {
  std::shared_ptr<Store> store;
  uint64_t version = 0;
};
SnapshotOfFolder readSystemStoreFolder(const std::filesystem::path& folder);
Context* contextOf(PCCERT_CONTEXT context);
Store* storeOf(HCERTSTORE handle);
std::shared_ptr<StoreHandle> sharedStoreOf(HCERTSTORE handle);
PCCERT_CONTEXT makeContext(const std::shared_ptr<StoreHandle>& store,
                           const std::shared_ptr<Certificate>& certificate, size_t index);
HCERTSTORE openCurrentUserStore(std::string_view name);

FILETIME toFileTime(uint64_t value);
uint64_t fromFileTime(const FILETIME& time);
uint64_t fileTimeOf(const ASN1_TIME* time);

}  // namespace ce::crypt
