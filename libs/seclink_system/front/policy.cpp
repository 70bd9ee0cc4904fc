// Connection policies: what a connection offers and how it checks its peer,
// and the peer identifier that keys the session cache.
#include "front.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace seclink {

namespace {

char* copyText(const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(length));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

const char* expectedName(const TlsPolicy* policy) {
  return policy->nameCheck == nullptr ? static_cast<const char*>(policy->expectedNameOrContext)
                                      : nullptr;
}

}  // namespace

TlsPolicy* createPolicy() { return new (std::nothrow) TlsPolicy(); }

void destroyPolicy(TlsPolicy* policy) {
  if (policy == nullptr) return;
  if (policy->localCertificate != nullptr) backEnd().freeCertificate(policy->localCertificate);
  if (policy->nameCheck == nullptr) std::free(policy->expectedNameOrContext);
  delete policy;
}

TlsPolicy* copyPolicy(const TlsPolicy* policy) {
  TlsPolicy* copy = createPolicy();
  if (copy == nullptr) return nullptr;
  static_cast<TlsPolicyData&>(*copy) = *policy;
  if (policy->nameCheck == nullptr && policy->expectedNameOrContext != nullptr) {
    copy->expectedNameOrContext = copyText(static_cast<const char*>(policy->expectedNameOrContext));
    if (copy->expectedNameOrContext == nullptr) {
      copy->localCertificate = nullptr;
      delete copy;
      return nullptr;
    }
  }
  if (policy->localCertificate != nullptr) {
    copy->localCertificate = backEnd().duplicateCertificate(policy->localCertificate);
  }
  return copy;
}

// Equal for the session cache. Unlike a plain field compare, the name check
// is part of the key: a callback (with its context) only matches the same
// callback and context, and a policy without an expected name only matches
// another without one, so a cached entry never carries one policy's checked
// chain into a connection that checks names differently.
bool policiesEqual(const TlsPolicy* a, const TlsPolicy* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->nameCheck != b->nameCheck) return false;
  if (a->nameCheck != nullptr) {
    if (a->expectedNameOrContext != b->expectedNameOrContext) return false;
  } else {
    const char* nameA = expectedName(a);
    const char* nameB = expectedName(b);
    if ((nameA == nullptr) != (nameB == nullptr)) return false;
    if (nameA != nullptr && std::strcmp(nameA, nameB) != 0) return false;
  }
  return a->cipherClass == b->cipherClass &&
         a->requireClientCertificate == b->requireClientCertificate &&
         a->protocolMask == b->protocolMask && a->revocationMode == b->revocationMode &&
         a->localCertificateSelected == b->localCertificateSelected;
}

// Setters used by the table (slots 25, 26, 28, 35).
TlsStatus setProtocols(TlsPolicy* policy, uint32_t mask, uint32_t requireClientCertificate) {
  if ((mask & 3) == 0) return TLS_BAD_VALUE;
  policy->protocolMask = mask;
  if (requireClientCertificate > 1) return TLS_BAD_VALUE;
  policy->requireClientCertificate = requireClientCertificate;
  return TLS_OK;
}

TlsStatus setCipherClass(TlsPolicy* policy, const char* name) {
  policy->cipherClass = TLS_CIPHERS_ALL;
  if (name[0] == 'c' || name[0] == 'C') policy->cipherClass = TLS_CIPHERS_FAST;
  if (name[0] == 'g' || name[0] == 'G') policy->cipherClass = TLS_CIPHERS_STRONG;
  return TLS_OK;
}

void setServerNameCheck(TlsPolicy* policy, TlsServerNameCheckCallback callback,
                        void* nameOrContext) {
  if (policy->nameCheck == nullptr) std::free(policy->expectedNameOrContext);
  policy->expectedNameOrContext = nullptr;
  policy->nameCheck = callback;
  if (callback != nullptr) {
    policy->expectedNameOrContext = nameOrContext;
  } else {
    policy->expectedNameOrContext = copyText(static_cast<const char*>(nameOrContext));
  }
}

TlsStatus selectLocalCertificate(TlsPolicy* policy, const char16_t* identifier) {
  if (policy->localCertificate != nullptr) backEnd().freeCertificate(policy->localCertificate);
  policy->localCertificate = backEnd().findLocalCertificate(identifier);
  policy->localCertificateSelected = 1;
  return policy->localCertificate != nullptr ? TLS_OK : TLS_LOCAL_CERTIFICATE_NOT_FOUND;
}

TlsStatus setPeerId(ConnectionFront* connection, uint32_t address, uint16_t port) {
  // The address and the port, each least significant byte first.
  for (int i = 0; i < 4; ++i) connection->peerId[i] = static_cast<uint8_t>(address >> (8 * i));
  connection->peerId[4] = static_cast<uint8_t>(port);
  connection->peerId[5] = static_cast<uint8_t>(port >> 8);
  connection->peerIdLength = 6;
  return TLS_OK;
}

}  // namespace seclink
