// The agent's three request documents to the portal (application set,
// resource, reconnect), their shared Credentials element, the session-options
// element of a resource request, and the "kvl1" password encoding.
//
// Every document is made in two passes over one parameter block: its size
// function gives the bytes to allocate, its write function writes into that
// buffer and returns the position of the terminating NUL.
#pragma once

#include "agent/runtime/xml_writer.h"

#include <cstddef>
#include <cstdint>

namespace kvl {

struct SessionOptions;
struct AppNameNode;

// Password encoding indexes of the Credentials element.
constexpr uint32_t kPasswordCleartext = 0;
constexpr uint32_t kPasswordKvl1 = 1;
constexpr uint32_t kPasswordRsa56 = 2;
constexpr uint32_t kPasswordRsa128 = 3;

// Domain type indexes.
constexpr uint32_t kDomainNt = 0;
constexpr uint32_t kDomainUnix = 1;
constexpr uint32_t kDomainNds = 2;

struct CredentialsBlock {
  uint32_t anonymous;
  const char* userName;
  const char* password;
  uint32_t passwordEncoding;
  const char* domain;
  uint32_t domainType;
};

// String lists: NUL-terminated strings ended by an empty string.
struct AppDataRequestParams {
  const char* desiredDetails;
  const char* serverTypes;
  const char* clientTypes;
  CredentialsBlock credentials;
  const char* clientName;
  const char* clientAddress;
};

struct ResourceRequestParams {
  const char* resourceName;
  CredentialsBlock credentials;
  const char* clientName;
  const char* logonMethod;
  const SessionOptions* sessionOptions;
  const char* clientAddress;
  const char* hostId;
  const char* sessionId;
  const AppNameNode* serverPreference;  // its cookie text goes into the request
  const char* clientTypes;              // string list or null
};

struct ReconnectRequestParams {
  uint32_t disconnected;
  uint32_t active;
  const char* clientName;
  const char* serverType;
  const char* clientType;
  CredentialsBlock credentials;
};

// The document type texts of the three requests.
inline constexpr const char* kTarnelDocumentType = "TarnelProtocol SYSTEM \"Tarnel.dtd\"";
inline constexpr const char* kResourceDocumentType = "QDAgentResourceRequest SYSTEM \"Tarnel.dtd\"";

// Sizes are the document's characters plus its NUL; the Credentials element
// is counted one character longer than it is written.
size_t AppDataRequestSize(const AppDataRequestParams* params, const XmlDocHeader* header);
char* WriteAppDataRequest(char* position, const AppDataRequestParams* params,
                          const XmlDocHeader* header);
size_t ResourceRequestSize(const ResourceRequestParams* params, const XmlDocHeader* header);
char* WriteResourceRequest(char* position, const ResourceRequestParams* params,
                           const XmlDocHeader* header);
size_t ReconnectRequestSize(const ReconnectRequestParams* params, const XmlDocHeader* header);
char* WriteReconnectRequest(char* position, const ReconnectRequestParams* params,
                            const XmlDocHeader* header);
size_t CredentialsSize(const CredentialsBlock* credentials);
char* WriteCredentials(char* position, const CredentialsBlock* credentials);
size_t VexOptionsSize(const SessionOptions* options);
char* WriteVexOptions(char* position, const SessionOptions* options);

// Results of EncodePassword.
constexpr int kEncodeDone = 0;
constexpr int kEncodeTooSmall = 1;  // *size holds the bytes needed
constexpr int kEncodeBadMode = 2;
constexpr int kEncodeConversion = 4;  // *size 0, output empty

constexpr uint32_t kEncodeModeCopy = 0;
constexpr uint32_t kEncodeModeKvl1 = 1;

// Mode 0 copies `length` bytes; mode 1 writes the "kvl1" text and its NUL.
int EncodePassword(const char* text, uint32_t length, uint32_t mode, char* output, uint32_t* size);
// The "kvl1" text: four letters 'A'..'P' per UTF-16 unit of the password.
int KvlEncodePassword(const char* text, uint32_t length, char* output, uint32_t* size);

}  // namespace kvl
