// Shapes shared by the toolkit's sources.
#pragma once

#include <ce/toolkit.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <vector>

namespace ce {

struct TkCertificate {
  X509* x509 = nullptr;
  std::vector<uint8_t> der;
  TkCertificateInfo info{};
  std::string subjectTexts[TK_NAME_ATTRIBUTE_COUNT];
  std::string issuerTexts[TK_NAME_ATTRIBUTE_COUNT];
  ~TkCertificate();
};

struct TkContext {
  uint32_t recordBufferSize = 0;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool nonBlocking = false;
  int version = TK_VERSION_TLS;
  std::vector<uint16_t> suites;
  std::vector<X509*> trusted;
  TkCallbacks callbacks{};
  void* argument = nullptr;
  TkSessionStoreCallback storeSession = nullptr;
  TkSessionFetchCallback fetchSession = nullptr;
  TkSessionDeleteCallback deleteSession = nullptr;
  void* sessionArgument = nullptr;
  uint8_t peerId[TK_MAX_PEER_ID] = {};
  uint32_t peerIdLength = 0;
  bool offeredStoredSession = false;

  // Records written by the TLS library and not yet taken by the transport;
  // they leave in order, ahead of anything written later.
  std::vector<uint8_t> owed;
  size_t owedOffset = 0;
  int transportError = TK_OK;  // what the transport said during the last library call
  int certificateError = TK_OK;
  bool fatalAlertReceived = false;
  bool started = false;
  bool established = false;
  int failure = TK_OK;      // a failed handshake stays failed
  X509* judging = nullptr;  // the peer's certificate while its chain is judged
  bool busy = false;        // inside a handshake, send or receive (callbacks may not call back in)

  ~TkContext();
};

int keyTypeOf(const EVP_PKEY* key);
// RSA of TK_MIN_RSA_BITS or more, EC of TK_MIN_EC_BITS or more.
bool keyIsStrongEnough(const EVP_PKEY* key);
// Seconds since 1970 on the device clock (never the host's).
time_t deviceNow();
// 0, TK_ERR_NOT_YET_VALID or TK_ERR_EXPIRED against the device clock.
int checkValidityNow(X509* x509);

}  // namespace ce
