// The portal's answers as records: the handler tables that walk an
// application-set answer, a reconnect answer and a launch file's "AppData"
// element; the published-application record with its file types; the
// reconnectable-session record; the portal's error answers; client types;
// and the error identifiers' message ids.
//
// The walks consume the document: each element handled is cut out of the
// text, and the next one is looked for among its following siblings, so a
// walk costs time linear in the answer whatever else it holds.
#pragma once

#include "agent/runtime/xml_reader.h"

#include <cstddef>
#include <cstdint>

namespace kvl {

// PortalError codes.
constexpr uint32_t kPortalErrorHttp = 1;  // status other than 200; text: "DVErrorId" or empty
constexpr uint32_t kPortalErrorCredentials =
    2001;                                       // "must-change-credentials", "failed-credentials"
constexpr uint32_t kPortalErrorExpired = 2002;  // "expired-credentials"
constexpr uint32_t kPortalErrorOther = 2007;    // any other identifier, "ResponseError"
constexpr uint32_t kPortalErrorVersion = 2008;  // "version-mismatch"
// The agent is ending and cancelled the exchange: no answer comes, and
// nothing is to be told.
constexpr uint32_t kPortalErrorCancelled = 3000;

// Results of the walk handlers.
constexpr int kWalkDone = 0;
constexpr int kWalkNoEnd = 3;  // an element has no end

// Client types.
constexpr uint32_t kClientTypeNone = 0;
constexpr uint32_t kClientTypeVex30 = 1;
constexpr uint32_t kClientTypeScrolite = 2;
constexpr uint32_t kClientTypeContent = 3;
constexpr uint32_t kClientTypeLumo = 4;
constexpr uint32_t kClientTypeAll = 5;

// A text-to-code table ends with a row whose text is null and whose code is
// the answer for every other text.
struct CodeRow {
  const char* text;
  uint32_t code;
};

extern const CodeRow kClientTypeCodes[6];
extern const CodeRow kErrorIdCodes[5];

constexpr size_t kRecordText = 256;
constexpr size_t kIconText = 2048;
constexpr int kClientTypeSlots = 11;

// File types form a circular doubly linked list through the record's head.
struct FileTypeLink {
  FileTypeLink* next;
  FileTypeLink* previous;
};

struct FileTypeEntry {
  FileTypeLink link;  // first: an entry is reached through its link
  char typeName[kRecordText];
  char extensions[kRecordText];  // every "FileExtension" value, concatenated
};

struct AppDataRecord {
  char inName[kRecordText];
  char fName[kRecordText];
  uint32_t appIsDisabled;
  char folder[kRecordText];
  char description[kRecordText];
  char contentAddress[kRecordText];
  char startMenuFolder[kRecordText];
  uint32_t inStartMenu;
  uint32_t onDesktop;
  uint32_t startMenuRootIsPrograms;
  FileTypeLink fileTypes;
  char publisherName[kRecordText];
  char icon[kIconText];
  uint32_t clientTypes[kClientTypeSlots];  // slot 0 the first type, slots 1.. the list
  uint32_t clientTypeCount;
  uintptr_t serverPreference;
};

struct ReconnectSession {
  char inName[kRecordText];
  uint32_t clientType;
  uint32_t hostId;
  uint32_t sessionId;
};

// The record sizes the descriptors report: this build's own, so a consumer
// that copies that many bytes has every field (the client types and the
// server preference lie beyond the device's 3660 bytes).
constexpr uint32_t kAppDataRecordSize = sizeof(AppDataRecord);
constexpr uint32_t kReconnectSessionSize = sizeof(ReconnectSession);
static_assert(kAppDataRecordSize != kReconnectSessionSize,
              "a descriptor's size tells the two records apart");

// Handed to the callback; the record and the element text are valid only
// during the call.
struct AppDataDescriptor {
  const char* elementStart;  // the "<" of the application's element
  size_t elementLength;      // up to and including the ">" of its closing tag
  void* record;              // AppDataRecord or ReconnectSession
  uint32_t recordSize;
};

// Called once per application with a descriptor and no error, or with a null
// descriptor and the error block.
using AppDataCallback = XmlWalkCallback;

// The spans of a server-preference cookie; the callback puts the server
// preference to use in place of publisherStart.
struct CookieSpans {
  const char* cookieStart;
  size_t cookieLength;
  const char* publisherStart;
  size_t publisherLength;
};
using CookieCallback = int (*)(uintptr_t context, CookieSpans* spans, int reserved);

struct AppDataWalkContext {
  XmlWalkContext walk;         // document, path, user context, AppDataCallback
  uintptr_t serverPreference;  // handed to each record; the cookie callback's context
  CookieCallback cookieCallback;
};

extern const ElementHandler AppDataResponseTable[1];
extern const ElementHandler ReconnectResponseTable[1];
extern const ElementHandler LaunchFileAppDataTable[1];

// The walks; each takes an AppDataWalkContext.
int WalkAppDataResponse(XmlWalkContext* walk);
int WalkReconnectResponse(XmlWalkContext* walk);
int WalkLaunchFileAppData(XmlWalkContext* walk);

int OnTarnelProtocolStart(XmlWalkContext* walk, const char* path, PortalError* error);
int OnResponseAppDataStart(XmlWalkContext* walk, const char* path, PortalError* error);
int OnResponseReconnectStart(XmlWalkContext* walk, const char* path, PortalError* error);
int OnAppDataSetEnd(XmlWalkContext* walk, const char* path);
int ParseAppData(XmlWalkContext* walk, const char* path);
int OnReconnectAppDataSetEnd(XmlWalkContext* walk, const char* path);
int OnReconnectAppDataEnd(XmlWalkContext* walk, const char* path);

// 1 when the value at path (occurrence index) names a client type.
int ReadClientType(const char* element, const char* path, int index, uint32_t* code, int* found);
uint32_t LookupCode(const char* text, const CodeRow* table);
// 0 with the spans when the element's first "ClientCookie" is the server
// preference; 3 otherwise.
int GetServerPreferenceCookie(const char* element, CookieSpans* spans);
// Replaces . : " \ / [ ] , ; by '_', judging the name as the UTF-16
// characters the platform reads from it; the name is written back from that
// form into its buffer of `size` bytes, cut at a character's end if it grew.
void SanitizeFileName(char* text, size_t size);

// String ids of the error identifiers (letter case ignored); 0 when none.
uint32_t ErrorIdToMessage(const char* identifier);
uint32_t ReconnectErrorIdToMessage(const char* identifier);

// Releases the record's file types and leaves the list empty.
void FreeFileTypes(AppDataRecord* record);

}  // namespace kvl
