// The security provider interface with its secure-channel package: stream
// TLS over caller-held buffers. Credentials come from an SCHANNEL_CRED;
// a context is driven token by token (InitializeSecurityContextW on the
// client, AcceptSecurityContext on the server); records are sealed and
// opened in place. Built on OpenSSL with memory BIOs.
//
// Protocol bits: the TLS 1.0 bits stand for "TLS 1.2 or later" unless the
// legacy setting lowers the floor to TLS 1.0; SSL 3.0 is accepted in a
// mask and never negotiated. Suites are AEAD only: AES-128-GCM, AES-256-GCM
// and ChaCha20-Poly1305 (CALG_RC4 asks for the 128-bit class, CALG_3DES for
// AES-256-GCM).
#pragma once

#include <ce/base.h>
#include <ce/crypt.h>

namespace ce {

using SECURITY_STATUS = LONG;

struct SecHandle {
  uintptr_t dwLower;
  uintptr_t dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;

struct SECURITY_INTEGER {
  ULONG LowPart;
  LONG HighPart;
};
using TimeStamp = SECURITY_INTEGER;

struct SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};

struct SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  SecBuffer* pBuffers;
};

constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_EMPTY = 0;
constexpr ULONG SECBUFFER_DATA = 1;
constexpr ULONG SECBUFFER_TOKEN = 2;
constexpr ULONG SECBUFFER_MISSING = 4;
constexpr ULONG SECBUFFER_EXTRA = 5;
constexpr ULONG SECBUFFER_STREAM_TRAILER = 6;
constexpr ULONG SECBUFFER_STREAM_HEADER = 7;
constexpr ULONG SECBUFFER_ALERT = 17;
// An input buffer holding a certificate path the caller chose for the peer:
// an array of PCCERT_CONTEXT, the peer's own certificate first, each
// followed by its issuer; cbBuffer is the array's size in bytes. The package
// judges exactly that path, by the rules it applies to a path it builds
// itself (trust in the device's roots, signatures, the authorities' basic
// constraints, path lengths and name constraints). Handed to a context whose
// handshake has ended (either side) it answers the verdict and changes
// nothing; see ISC_REQ_MANUAL_CRED_VALIDATION for a kept handshake.
constexpr ULONG SECBUFFER_CERTIFICATE_PATH = 0x1000;

struct SCHANNEL_CRED {
  DWORD dwVersion;
  DWORD cCreds;
  PCCERT_CONTEXT* paCred;
  HCERTSTORE hRootStore;
  DWORD cMappers;
  void** aphMappers;
  DWORD cSupportedAlgs;
  ALG_ID* palgSupportedAlgs;
  DWORD grbitEnabledProtocols;
  DWORD dwMinimumCipherStrength;
  DWORD dwMaximumCipherStrength;
  DWORD dwSessionLifespan;
  DWORD dwFlags;
  DWORD dwCredFormat;
};

constexpr DWORD SCHANNEL_CRED_VERSION = 4;
constexpr DWORD SP_PROT_SSL3_SERVER = 0x00000010;
constexpr DWORD SP_PROT_SSL3_CLIENT = 0x00000020;
constexpr DWORD SP_PROT_SSL3 = 0x00000030;
constexpr DWORD SP_PROT_TLS1_SERVER = 0x00000040;
constexpr DWORD SP_PROT_TLS1_CLIENT = 0x00000080;
constexpr DWORD SP_PROT_TLS1 = 0x000000C0;
constexpr DWORD SP_PROT_TLS1_2_SERVER = 0x00000400;
constexpr DWORD SP_PROT_TLS1_2_CLIENT = 0x00000800;
constexpr DWORD SP_PROT_TLS1_3_SERVER = 0x00001000;
constexpr DWORD SP_PROT_TLS1_3_CLIENT = 0x00002000;

constexpr DWORD SCH_CRED_NO_SYSTEM_MAPPER = 0x00000002;
constexpr DWORD SCH_CRED_NO_SERVERNAME_CHECK = 0x00000004;
constexpr DWORD SCH_CRED_MANUAL_CRED_VALIDATION = 0x00000008;
constexpr DWORD SCH_CRED_NO_DEFAULT_CREDS = 0x00000010;

constexpr ALG_ID CALG_MD5 = 0x00008003;
constexpr ALG_ID CALG_SHA1 = 0x00008004;
constexpr ALG_ID CALG_RSA_SIGN = 0x00002400;
constexpr ALG_ID CALG_RSA_KEYX = 0x0000a400;
constexpr ALG_ID CALG_3DES = 0x00006603;
constexpr ALG_ID CALG_RC4 = 0x00006801;
constexpr ALG_ID CALG_AES_128 = 0x0000660e;
constexpr ALG_ID CALG_AES_256 = 0x00006610;

constexpr ULONG SECPKG_CRED_INBOUND = 1;
constexpr ULONG SECPKG_CRED_OUTBOUND = 2;

constexpr ULONG ISC_REQ_MUTUAL_AUTH = 0x00000002;
constexpr ULONG ISC_REQ_ALLOCATE_MEMORY = 0x00000100;
constexpr ULONG ISC_REQ_STREAM = 0x00008000;
// The caller chooses the server's path itself. Given on the call after a
// refusal for the chain's issuer (SEC_E_UNTRUSTED_ROOT) with a
// SECBUFFER_CERTIFICATE_PATH input buffer, it hands the package the path the
// caller found: a path the package takes completes the kept handshake (its
// last token comes out, SEC_E_OK); a path it refuses is answered with the
// refusal, and the handshake waits for another. Without a path the refusal
// stands.
constexpr ULONG ISC_REQ_MANUAL_CRED_VALIDATION = 0x00080000;
// In the context attributes of a failed call: the failure is the package's
// own verdict on the peer's chain (not, say, an alert the peer sent). With
// SEC_E_UNTRUSTED_ROOT the finished handshake is kept for a path the caller
// hands back (above).
constexpr ULONG ISC_RET_MANUAL_CRED_VALIDATION = 0x00080000;
constexpr ULONG ASC_REQ_MUTUAL_AUTH = 0x00000002;
constexpr ULONG ASC_REQ_ALLOCATE_MEMORY = 0x00000100;
constexpr ULONG ASC_REQ_STREAM = 0x00010000;

constexpr ULONG SECPKG_ATTR_STREAM_SIZES = 4;
constexpr ULONG SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
constexpr ULONG SECPKG_ATTR_CONNECTION_INFO = 0x5a;
constexpr ULONG SECPKG_ATTR_SESSION_INFO = 0x5d;

struct SecPkgContext_StreamSizes {
  ULONG cbHeader;
  ULONG cbTrailer;
  ULONG cbMaximumMessage;
  ULONG cBuffers;
  ULONG cbBlockSize;
};

struct SecPkgContext_ConnectionInfo {
  DWORD dwProtocol;  // SP_PROT_* of the negotiated version
  ALG_ID aiCipher;
  DWORD dwCipherStrength;
  ALG_ID aiHash;
  DWORD dwHashStrength;
  ALG_ID aiExch;
  DWORD dwExchStrength;
};

constexpr DWORD SSL_SESSION_RECONNECT = 1;
struct SecPkgContext_SessionInfo {
  DWORD dwFlags;  // SSL_SESSION_RECONNECT when the session was resumed
  DWORD cbSessionId;
  BYTE rgbSessionId[32];
};

constexpr DWORD SCHANNEL_SHUTDOWN = 1;

// Status codes.
constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030D);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030E);
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = static_cast<SECURITY_STATUS>(0x8009030F);
constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = static_cast<SECURITY_STATUS>(0x80090317);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<SECURITY_STATUS>(0x80090318);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = static_cast<SECURITY_STATUS>(0x80090322);
constexpr SECURITY_STATUS SEC_E_UNTRUSTED_ROOT = static_cast<SECURITY_STATUS>(0x80090325);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<SECURITY_STATUS>(0x80090326);
constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = static_cast<SECURITY_STATUS>(0x80090327);
constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = static_cast<SECURITY_STATUS>(0x80090328);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<SECURITY_STATUS>(0x80090330);
constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = static_cast<SECURITY_STATUS>(0x80090331);
constexpr SECURITY_STATUS TRUST_E_CERT_SIGNATURE = static_cast<SECURITY_STATUS>(0x80096004);

using ACQUIRE_CREDENTIALS_HANDLE_FN_W = SECURITY_STATUS (*)(LPWSTR, LPWSTR, ULONG, void*, void*,
                                                            void*, void*, CredHandle*, TimeStamp*);
using FREE_CREDENTIALS_HANDLE_FN = SECURITY_STATUS (*)(CredHandle*);
using INITIALIZE_SECURITY_CONTEXT_FN_W = SECURITY_STATUS (*)(CredHandle*, CtxtHandle*, LPWSTR,
                                                             ULONG, ULONG, ULONG, SecBufferDesc*,
                                                             ULONG, CtxtHandle*, SecBufferDesc*,
                                                             ULONG*, TimeStamp*);
using ACCEPT_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(CredHandle*, CtxtHandle*, SecBufferDesc*,
                                                       ULONG, ULONG, CtxtHandle*, SecBufferDesc*,
                                                       ULONG*, TimeStamp*);
using DELETE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(CtxtHandle*);
using APPLY_CONTROL_TOKEN_FN = SECURITY_STATUS (*)(CtxtHandle*, SecBufferDesc*);
using QUERY_CONTEXT_ATTRIBUTES_FN_W = SECURITY_STATUS (*)(CtxtHandle*, ULONG, void*);
using FREE_CONTEXT_BUFFER_FN = SECURITY_STATUS (*)(void*);
using ENCRYPT_MESSAGE_FN = SECURITY_STATUS (*)(CtxtHandle*, ULONG, SecBufferDesc*, ULONG);
using DECRYPT_MESSAGE_FN = SECURITY_STATUS (*)(CtxtHandle*, SecBufferDesc*, ULONG, ULONG*);

// The provider's dispatch table, in the platform's slot order (27 slots of
// which the secure-channel package fills those named with a type).
struct SecurityFunctionTableW {
  ULONG dwVersion;
  void* EnumerateSecurityPackagesW;
  void* QueryCredentialsAttributesW;
  ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;
  FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
  void* Reserved2;
  INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;
  ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext;
  void* CompleteAuthToken;
  DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
  APPLY_CONTROL_TOKEN_FN ApplyControlToken;
  QUERY_CONTEXT_ATTRIBUTES_FN_W QueryContextAttributesW;
  void* ImpersonateSecurityContext;
  void* RevertSecurityContext;
  void* MakeSignature;
  void* VerifySignature;
  FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
  void* QuerySecurityPackageInfoW;
  ENCRYPT_MESSAGE_FN Reserved3;  // the older message sealing entry
  DECRYPT_MESSAGE_FN Reserved4;  // the older message unsealing entry
  void* ExportSecurityContext;
  void* ImportSecurityContextW;
  void* AddCredentialsW;
  void* Reserved8;
  void* QuerySecurityContextToken;
  ENCRYPT_MESSAGE_FN EncryptMessage;
  DECRYPT_MESSAGE_FN DecryptMessage;
};

SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR pszPrincipal, LPWSTR pszPackage,
                                          ULONG fCredentialUse, void* pvLogonId, void* pAuthData,
                                          void* pGetKeyFn, void* pvGetKeyArgument,
                                          CredHandle* phCredential, TimeStamp* ptsExpiry);
SECURITY_STATUS FreeCredentialsHandle(CredHandle* phCredential);
SECURITY_STATUS InitializeSecurityContextW(CredHandle* phCredential, CtxtHandle* phContext,
                                           LPWSTR pszTargetName, ULONG fContextReq, ULONG Reserved1,
                                           ULONG TargetDataRep, SecBufferDesc* pInput,
                                           ULONG Reserved2, CtxtHandle* phNewContext,
                                           SecBufferDesc* pOutput, ULONG* pfContextAttr,
                                           TimeStamp* ptsExpiry);
SECURITY_STATUS AcceptSecurityContext(CredHandle* phCredential, CtxtHandle* phContext,
                                      SecBufferDesc* pInput, ULONG fContextReq, ULONG TargetDataRep,
                                      CtxtHandle* phNewContext, SecBufferDesc* pOutput,
                                      ULONG* pfContextAttr, TimeStamp* ptsExpiry);
SECURITY_STATUS DeleteSecurityContext(CtxtHandle* phContext);
SECURITY_STATUS ApplyControlToken(CtxtHandle* phContext, SecBufferDesc* pInput);
SECURITY_STATUS QueryContextAttributesW(CtxtHandle* phContext, ULONG ulAttribute, void* pBuffer);
SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer);
SECURITY_STATUS EncryptMessage(CtxtHandle* phContext, ULONG fQOP, SecBufferDesc* pMessage,
                               ULONG MessageSeqNo);
SECURITY_STATUS DecryptMessage(CtxtHandle* phContext, SecBufferDesc* pMessage, ULONG MessageSeqNo,
                               ULONG* pfQOP);
SecurityFunctionTableW* InitSecurityInterfaceW();

// The package name that AcquireCredentialsHandleW accepts.
inline constexpr char16_t UNISP_NAME_W[] = u"Microsoft Unified Security Protocol Provider";

namespace security {
// The device's legacy setting: when on, the TLS 1.0 bits also allow TLS 1.0
// and 1.1 (still AEAD suites only, so only peers offering them connect).
void setLegacyProtocols(bool allowed);
bool legacyProtocols();
}  // namespace security

}  // namespace ce
