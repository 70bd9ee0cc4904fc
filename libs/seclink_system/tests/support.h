// Test support for the system-provider build: the table filled and
// initialised on a fresh device, and a test CA whose root the device's user
// trusts. What both builds share is in layer_support.h.
#pragma once

#include "internal.h"
#include "layer_support.h"
#include "seclink.h"

#include <ce/testing/device.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace seclinktest {

// The table as a caller sees it, with this build's slots whose arguments
// differ from the toolkit build's.
struct Table : TableBase {
  TlsStatus setProtocols(TlsPolicy* p, uint32_t mask, uint32_t client) const {
    return get<TlsSetProtocolsFn>(TLS_SLOT_SET_PROTOCOLS)(p, mask, client);
  }
  TlsStatus setCipherClass(TlsPolicy* p, const char* name) const {
    return get<TlsSetCipherClassFn>(TLS_SLOT_SET_CIPHER_CLASS)(p, name);
  }
  void setServerNameCheck(TlsPolicy* p, TlsServerNameCheckCallback cb, void* context) const {
    get<TlsSetServerNameCheckFn>(TLS_SLOT_SET_SERVER_NAME_CHECK)(p, cb, context);
  }
};

// A device with a trusted test root, the layer initialised, and helpers to
// make servers' certificates.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a server's certificate chain and key for openssl s_server.
  ServerFiles writeServer(const std::string& name, const testca::Identity& leaf,
                          const std::vector<const testca::Identity*>& chain = {});
  // Puts a server's certificate and key in the machine's "MY" store; the
  // identifier slot 25 selects it by.
  std::u16string installServerCertificate(const testca::Identity& server);
  // A client policy for `expectedName`, TLS, all suites.
  TlsPolicy* clientPolicy(const char* expectedName);

  ce::testing::TempDevice device_;
  Table table_;
  testca::Identity root_;
  std::filesystem::path userStore(const char* name) const;
};

// Counts the signature checks the layer makes while it lives (the layer must
// be initialised).
class SignatureCheckCounter {
 public:
  SignatureCheckCounter();
  ~SignatureCheckCounter();
  static int count();

 private:
  decltype(seclink::CryptEntryPoints::CertVerifySubjectCertificateContext) saved_;
};

}  // namespace seclinktest
