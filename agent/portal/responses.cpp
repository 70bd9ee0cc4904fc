// Walks of the portal's answers into application records, reconnectable
// sessions and error blocks, and the error identifiers' message ids.
#include "agent/portal/responses.h"

#include "agent/runtime/ansi_text.h"
#include "agent/runtime/services.h"
#include "common/strings/compare.h"

#include <ce/text.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>

namespace kvl {

const CodeRow kClientTypeCodes[6] = {
    {"vex30", kClientTypeVex30}, {"scrolite", kClientTypeScrolite}, {"content", kClientTypeContent},
    {"lumo", kClientTypeLumo},   {"all", kClientTypeAll},           {nullptr, kClientTypeNone},
};

const CodeRow kErrorIdCodes[5] = {
    {"must-change-credentials", kPortalErrorCredentials},
    {"failed-credentials", kPortalErrorCredentials},
    {"expired-credentials", kPortalErrorExpired},
    {"version-mismatch", kPortalErrorVersion},
    {nullptr, kPortalErrorOther},
};

namespace {

// --- Handler tables -------------------------------------------------------------

constexpr ElementHandler kAppDataRows[] = {{"AppData", XmlNoStart, ParseAppData, nullptr, 0,
                                            "TarnelProtocol'ResponseAppData'AppDataSet'AppData"}};
constexpr ElementHandler kAppDataSetRows[] = {{"AppDataSet", XmlNoStart, OnAppDataSetEnd,
                                               kAppDataRows, 1,
                                               "TarnelProtocol'ResponseAppData'AppDataSet"}};
constexpr ElementHandler kResponseAppDataRows[] = {{"ResponseAppData", OnResponseAppDataStart,
                                                    XmlNoEnd, kAppDataSetRows, 1,
                                                    "TarnelProtocol'ResponseAppData"}};

constexpr ElementHandler kReconnectAppDataRows[] = {
    {"AppData", XmlNoStart, OnReconnectAppDataEnd, nullptr, 0,
     "TarnelProtocol'ResponseReconnectSessionData'AppDataSet'AppData"}};
constexpr ElementHandler kReconnectSetRows[] = {
    {"AppDataSet", XmlNoStart, OnReconnectAppDataSetEnd, kReconnectAppDataRows, 1,
     "TarnelProtocol'ResponseReconnectSessionData'AppDataSet"}};
constexpr ElementHandler kResponseReconnectRows[] = {
    {"ResponseReconnectSessionData", OnResponseReconnectStart, XmlNoEnd, kReconnectSetRows, 1,
     "TarnelProtocol'ResponseReconnectSessionData"}};

// --- Error identifiers and their messages -----------------------------------------

struct MessageRow {
  const char* identifier;
  uint32_t stringId;
};

constexpr MessageRow kErrorMessages[] = {
    {"failed-credentials", 300},
    {"no-server", 301},
    {"must-change-credentials", 302},
    {"expired-credentials", 303},
    {"account-locked-out", 304},
    {"invalid-logon-hours", 305},
    {"account-disabled", 306},
    {"version-mismatch", 307},
    {"bad-request", 308},
    {"no-alt-address", 309},
    {"parser-error", 310},
    {"unspecified", 311},
    {"InvalidFields", 315},
    {"QuillonErrorBadCredentials", 316},
    {"InvalidFarmSettings", 317},
    {"TarnelFarmSettingsUnsupported", 318},
    {"InvalidKorvelServer", 319},
    {"InvalidFarmName", 320},
    {"InvalidTcpPort", 321},
    {"TransportNotSupported", 322},
    {"InvalidRelayServerPort", 323},
    {"NoKorvelServerSpecifiedTemplate", 324},
    {"NoConfigurationFile", 325},
    {"QuillonErrorCredentialsMustChange", 326},
    {"QuillonErrorCredentialsExpired", 327},
    {"QuillonErrorAccountLockedOut", 328},
    {"QuillonErrorInvalidLogonHours", 329},
    {"QuillonErrorAccountDisabled", 330},
    {"AllServersDown", 331},
    {"XmlParserErrorBadXml", 332},
    {"QuillonErrorUnspecified", 333},
    {"AuthenticationMethodNotAllowed", 334},
    {"QuillonErrorOther", 335},
    {"ResourceUnavailable", 336},
};

// String id 385 plus the row's position.
constexpr MessageRow kReconnectMessages[] = {
    {"not-trusted", 386},
    {"WorkspaceControlReconnectPartial", 387},
    {"WorkspaceControlReconnectNotSupportedOrTrusted", 388},
    {"CredentialsNotInitialized", 389},
    {"XmlParserErrorGeneric", 390},
    {"XmlParserErrorBadXml", 391},  // never reached: the first table has it
    {"InternalError", 392},
};

template <size_t N>
uint32_t messageOf(const MessageRow (&table)[N], const char* identifier) {
  for (const MessageRow& row : table)
    if (StrICmpMb(identifier, row.identifier) == 0) return row.stringId;
  return 0;
}

// --- Element helpers --------------------------------------------------------------

AppDataWalkContext* appWalk(XmlWalkContext* walk) {
  return reinterpret_cast<AppDataWalkContext*>(walk);
}

// The last component of a path: the name the relative reads start from.
std::string lastComponent(const char* path) {
  const char* apostrophe = std::strrchr(path, '\'');
  return apostrophe ? apostrophe + 1 : path;
}

// Past the start tag's ">" (quotes respected); null when the tag does not
// end. *empty tells whether the tag was "<name/>".
char* pastStartTag(char* element, bool* empty) {
  char quote = 0;
  for (char* p = element; *p; ++p) {
    if (quote) {
      if (*p == quote) quote = 0;
    } else if (*p == '"' || *p == '\'') {
      quote = *p;
    } else if (*p == '>') {
      *empty = p > element && p[-1] == '/';
      return p + 1;
    }
  }
  return nullptr;
}

// The element's whole text: from its "<" to the ">" of its end.
bool elementSpan(const char* name, const char** start, size_t* length) {
  const char* end = XmlEndOfElement(name);
  if (end == nullptr) return false;
  const char* gt = std::strchr(end, '>');
  if (gt == nullptr) return false;
  *start = name - 1;
  *length = static_cast<size_t>(gt + 1 - *start);
  return true;
}

// Hands each element at the path to `handle` in document order (its name in
// the text, whether it has an end, its whole text), then removes it from the
// text. The first is found by the path; each next one among the following
// siblings, from where the last one ended: the walk never reads again what it
// has passed, so an answer costs time linear in its size whatever other
// elements it holds. Ends with kWalkNoEnd after an element without an end
// or when `handle` gives it.
template <typename Handle>
int forEachElement(char* document, const char* path, Handle handle) {
  std::string name = lastComponent(path);
  if (!name.empty() && name.back() == '[') name.pop_back();
  for (const char* found = XmlFind(document, path, 0); found != nullptr;) {
    const char* start = found - 1;
    size_t length = 0;
    const bool whole = elementSpan(found, &start, &length);
    if (handle(found, whole, start, length) != kWalkDone || !whole) return kWalkNoEnd;
    XmlRemoveElementAt(document, const_cast<char*>(start), length);
    found = XmlFindChild(start + length, name.c_str(), 0);
  }
  return kWalkDone;
}

void readValue(const char* element, const char* path, char* buffer, size_t size, int index = 0) {
  XmlGetValue(element, path, index, buffer, size);
}

void readValue(const char* element, const std::string& path, char* buffer, size_t size,
               int index = 0) {
  readValue(element, path.c_str(), buffer, size, index);
}

uint32_t readBool(const char* element, const char* path) {
  int value = 0;
  XmlGetBool(element, path, 0, &value);
  return value ? 1 : 0;
}

// A decimal number of digits only that fits 32 bits.
bool readDecimal(const char* text, uint32_t* value) {
  const char* end = text + std::strlen(text);
  auto [rest, error] = std::from_chars(text, end, *value, 10);
  return text != end && error == std::errc() && rest == end && *text != '+' && *text != '-';
}

void appendFileType(AppDataRecord* record, FileTypeEntry* entry) {
  FileTypeLink* head = &record->fileTypes;
  entry->link.next = head;
  entry->link.previous = head->previous;
  head->previous->next = &entry->link;
  head->previous = &entry->link;
}

// The next sibling named `name` after the element (its name in the text), or
// null.
const char* nextSibling(const char* element, const char* name) {
  const char* end = XmlEndOfElement(element);
  const char* gt = end != nullptr ? std::strchr(end, '>') : nullptr;
  return gt != nullptr ? XmlFindChild(gt + 1, name, 0) : nullptr;
}

// The file types below the application's "Details" element (its "<"), in
// document order. The siblings are walked once, so a hostile answer costs
// time linear in its size.
void readFileTypes(const char* details, AppDataRecord* record) {
  char name[kRecordText];
  char extension[kRecordText];
  for (const char* type = XmlFind(details, "Details'FileType", 0); type != nullptr;
       type = nextSibling(type, "FileType")) {
    XmlGetValue(type - 1, "FileType#name", 0, name, sizeof name);
    if (name[0] == 0) return;
    void* block = nullptr;
    if (RuntimeCalloc(sizeof(FileTypeEntry), &block) != RT_OK) return;
    auto* entry = static_cast<FileTypeEntry*>(block);
    std::memcpy(entry->typeName, name, sizeof name);
    size_t used = 0;
    for (const char* item = XmlFind(type - 1, "FileType'FileExtension", 0); item != nullptr;
         item = nextSibling(item, "FileExtension")) {
      XmlGetValue(item - 1, "FileExtension", 0, extension, sizeof extension);
      if (extension[0] == 0) break;
      const size_t length = std::strlen(extension);
      const size_t room = sizeof entry->extensions - 1 - used;
      const size_t take = length < room ? length : room;
      std::memcpy(entry->extensions + used, extension, take);
      used += take;
    }
    entry->extensions[used] = 0;
    appendFileType(record, entry);
  }
}

// The values of an application's settings group, from the group's element.
struct GroupPaths {
  const char* group;  // from "Details"
  const char* disabled;
  const char* folder;
  const char* description;
  const char* own;  // the content address, or the publisher's name
  const char* startMenu;
  const char* startMenuRoot;
  const char* inStartMenu;
  const char* onDesktop;
};

constexpr GroupPaths kSettingsPaths = {
    "Details'Settings",
    "Settings#appisdisabled",
    "Settings'Folder",
    "Settings'Description",
    "Settings'PublisherName",
    "Settings'AppInStartmenu",
    "Settings'AppInStartmenu#root",
    "Settings'AppInStartmenu#value",
    "Settings'AppOnDesktop#value",
};

constexpr GroupPaths kContentSettingsPaths = {
    "Details'ContentSettings",
    "ContentSettings#appisdisabled",
    "ContentSettings'Folder",
    "ContentSettings'Description",
    "ContentSettings'ContentAddress",
    "ContentSettings'AppInStartmenu",
    "ContentSettings'AppInStartmenu#root",
    "ContentSettings'AppInStartmenu#value",
    "ContentSettings'AppOnDesktop#value",
};

// Fills the record from the application's element (its "<").
void readAppData(const char* element, const std::string& root, AppDataRecord* record) {
  readValue(element, root + "'FName", record->fName, sizeof record->fName);
  readValue(element, root + "'InName", record->inName, sizeof record->inName);
  if (record->fName[0] == 0) std::memcpy(record->fName, record->inName, sizeof record->fName);
  SanitizeFileName(record->fName, sizeof record->fName);

  const std::string typePath = root + "'ClientType[";
  uint32_t code = 0;
  if (ReadClientType(element, typePath.c_str(), 0, &code, nullptr)) {
    record->clientTypes[0] = record->clientTypes[1] = code;
    record->clientTypeCount = 1;
    for (int slot = 2; slot < kClientTypeSlots; ++slot) {
      if (!ReadClientType(element, typePath.c_str(), slot - 1, &code, nullptr)) break;
      record->clientTypes[slot] = code;
      ++record->clientTypeCount;
    }
  }

  // "Details" and the settings group are found once and their values read
  // below them: the same first elements that a whole path from the
  // application would find for each value. Where one is missing, the empty
  // text stands for it and gives no values.
  const char* found = XmlFind(element, (root + "'Details").c_str(), 0);
  const char* details = found != nullptr ? found - 1 : "";
  const bool content = record->clientTypes[0] == kClientTypeContent;
  const GroupPaths& paths = content ? kContentSettingsPaths : kSettingsPaths;
  found = XmlFind(details, paths.group, 0);
  const char* group = found != nullptr ? found - 1 : "";
  record->appIsDisabled = readBool(group, paths.disabled);
  readValue(group, paths.folder, record->folder, sizeof record->folder);
  readValue(group, paths.description, record->description, sizeof record->description);
  if (content)
    readValue(group, paths.own, record->contentAddress, sizeof record->contentAddress);
  else
    readValue(group, paths.own, record->publisherName, sizeof record->publisherName);
  readValue(group, paths.startMenu, record->startMenuFolder, sizeof record->startMenuFolder);
  char root_[kRecordText];
  readValue(group, paths.startMenuRoot, root_, sizeof root_);
  record->startMenuRootIsPrograms = std::strcmp(root_, "programs") == 0 ? 1 : 0;
  record->inStartMenu = readBool(group, paths.inStartMenu);
  record->onDesktop = readBool(group, paths.onDesktop);
  readValue(details, "Details'Icon", record->icon, sizeof record->icon);

  if (record->clientTypes[0] == kClientTypeVex30 || record->clientTypes[0] == kClientTypeLumo)
    readFileTypes(details, record);
}

// The element's name, from its "<".
std::string elementName(const char* element) {
  std::string name;
  for (const char* p = element + 1; *p && std::strchr(" \t\r\n/>", *p) == nullptr; ++p) name += *p;
  return name;
}

// The server-preference cookie of the element (its "<"): the first
// "ClientCookie" element below it, found as the walk finds elements, so text
// in an attribute value or a comment is never taken for it.
int cookieIn(const char* element, CookieSpans* spans) {
  const char* cookie = XmlFind(element, (elementName(element) + "'ClientCookie").c_str(), 0);
  if (cookie == nullptr) return kWalkNoEnd;
  char name[kRecordText];
  XmlGetValue(cookie - 1, "ClientCookie#name", 0, name, sizeof name);
  if (std::strcmp(name, "ServerPreferenceInfo") != 0) return kWalkNoEnd;
  if (!elementSpan(cookie, &spans->cookieStart, &spans->cookieLength)) return kWalkNoEnd;
  spans->publisherStart = nullptr;
  spans->publisherLength = 0;
  return kWalkDone;
}

// The publisher name's inner text span below the element, when not empty.
void publisherSpan(const char* element, const char* path, CookieSpans* spans) {
  const char* name = XmlFind(element, path, 0);
  if (name == nullptr) return;
  bool empty = false;
  char* inner = pastStartTag(const_cast<char*>(name), &empty);
  const char* end = XmlEndOfElement(name);
  if (inner == nullptr || empty || end == nullptr || end - 1 <= inner) return;
  spans->publisherStart = inner;
  spans->publisherLength = static_cast<size_t>(end - 1 - inner);
}

// Hands the cookie to the callback; the preference it puts back.
uintptr_t preferenceFromCookie(AppDataWalkContext* context, CookieSpans* spans) {
  context->cookieCallback(context->serverPreference, spans, 0);
  return reinterpret_cast<uintptr_t>(spans->publisherStart);
}

std::string elementAfter(const char* path, const char* child) {
  return std::string(path) + "'" + child;
}

int readError(XmlWalkContext* walk, const std::string& path, PortalError* error) {
  XmlGetValue(walk->document, path.c_str(), 0, error->errorId, sizeof error->errorId);
  return error->errorId[0] != 0;
}

}  // namespace

const ElementHandler AppDataResponseTable[1] = {
    {"TarnelProtocol", OnTarnelProtocolStart, XmlNoEnd, kResponseAppDataRows, 1, "TarnelProtocol"}};
const ElementHandler ReconnectResponseTable[1] = {{"TarnelProtocol", OnTarnelProtocolStart,
                                                   XmlNoEnd, kResponseReconnectRows, 1,
                                                   "TarnelProtocol"}};
const ElementHandler LaunchFileAppDataTable[1] = {
    {"AppData", XmlNoStart, ParseAppData, nullptr, 0, "AppData"}};

int WalkAppDataResponse(XmlWalkContext* walk) { return XmlDispatch(walk, AppDataResponseTable, 1); }
int WalkReconnectResponse(XmlWalkContext* walk) {
  return XmlDispatch(walk, ReconnectResponseTable, 1);
}
int WalkLaunchFileAppData(XmlWalkContext* walk) {
  return XmlDispatch(walk, LaunchFileAppDataTable, 1);
}

int OnTarnelProtocolStart(XmlWalkContext* walk, const char* path, PortalError* error) {
  if (readError(walk, elementAfter(path, "ResponseError'ErrorId"), error)) {
    error->source = "TarnelProtocol";
    error->code = kPortalErrorOther;
  }
  return 0;
}

int OnResponseAppDataStart(XmlWalkContext* walk, const char* path, PortalError* error) {
  if (readError(walk, elementAfter(path, "ErrorId"), error)) {
    error->source = "ResponseAppData";
    error->code = LookupCode(error->errorId, kErrorIdCodes);
  }
  return 0;
}

int OnResponseReconnectStart(XmlWalkContext* walk, const char* path, PortalError* error) {
  if (readError(walk, elementAfter(path, "ErrorId"), error)) {
    error->source = "ResponseReconnectSessionData";
    error->code = LookupCode(error->errorId, kErrorIdCodes);
  }
  return 0;
}

int OnAppDataSetEnd(XmlWalkContext* walk, const char* path) {
  AppDataWalkContext* context = appWalk(walk);
  // A set cut short still reports the applications that arrived whole
  // before the walk ends with kWalkNoEnd.
  return forEachElement(walk->document, path, [&](const char*, bool, const char* start, size_t) {
    uintptr_t preference = context->serverPreference;
    CookieSpans spans{};
    if (context->cookieCallback && GetServerPreferenceCookie(start, &spans) == kWalkDone)
      preference = preferenceFromCookie(context, &spans);
    bool empty = false;
    char* inner = pastStartTag(const_cast<char*>(start), &empty);
    if (inner == nullptr || empty) return kWalkDone;
    AppDataWalkContext local{
        {inner, "AppData", walk->context, walk->callback}, preference, nullptr};
    return ParseAppData(&local.walk, "AppData");
  });
}

int ParseAppData(XmlWalkContext* walk, const char* path) {
  AppDataWalkContext* context = appWalk(walk);
  const std::string root = lastComponent(path);
  auto record = std::make_unique<AppDataRecord>();
  return forEachElement(
      walk->document, path, [&](const char*, bool whole, const char* start, size_t length) {
        if (!whole) return kWalkNoEnd;
        AppDataDescriptor descriptor{start, length, nullptr, 0};
        std::memset(record.get(), 0, sizeof *record);
        record->fileTypes.next = record->fileTypes.previous = &record->fileTypes;
        readAppData(start, root, record.get());

        if (context->cookieCallback == nullptr) {
          record->serverPreference = context->serverPreference;
        } else {
          // The application's own cookie, below its element.
          CookieSpans spans{};
          if (cookieIn(start, &spans) == kWalkDone) {
            publisherSpan(start, (root + "'Details'Settings'PublisherName").c_str(), &spans);
            record->serverPreference = preferenceFromCookie(context, &spans);
          }
        }

        descriptor.record = record.get();
        descriptor.recordSize = kAppDataRecordSize;
        if (walk->callback) walk->callback(walk->context, &descriptor, nullptr);
        FreeFileTypes(record.get());
        return kWalkDone;
      });
}

int OnReconnectAppDataSetEnd(XmlWalkContext* walk, const char* path) {
  const std::string errorPath = lastComponent(path) + "'ErrorId";
  return forEachElement(
      walk->document, path, [&](const char*, bool whole, const char* start, size_t) {
        if (!whole) return kWalkNoEnd;
        // The set's own error identifier, read before its applications are
        // walked and reported after them.
        PortalError error{};
        XmlGetValue(start, errorPath.c_str(), 0, error.errorId, sizeof error.errorId);
        bool empty = false;
        char* inner = pastStartTag(const_cast<char*>(start), &empty);
        if (inner != nullptr && !empty) {
          XmlWalkContext local{inner, "AppData", walk->context, walk->callback};
          if (OnReconnectAppDataEnd(&local, "AppData") == kWalkNoEnd) return kWalkNoEnd;
        }
        if (std::strcmp(error.errorId, "workspace-reconnect-incomplete") == 0) {
          error.source = "ResponseReconnectSessionData";
          error.code = kPortalErrorOther;
          if (walk->callback) walk->callback(walk->context, nullptr, &error);
        }
        return kWalkDone;
      });
}

int OnReconnectAppDataEnd(XmlWalkContext* walk, const char* path) {
  const std::string root = lastComponent(path);
  return forEachElement(
      walk->document, path, [&](const char*, bool whole, const char* element, size_t length) {
        if (!whole) return kWalkNoEnd;
        AppDataDescriptor descriptor{element, length, nullptr, 0};
        ReconnectSession session{};
        readValue(element, root + "'InName", session.inName, sizeof session.inName);
        ReadClientType(element, (root + "'ClientType[").c_str(), 0, &session.clientType, nullptr);
        char type[kRecordText];
        readValue(element, root + "'HostId#type", type, sizeof type);
        if (session.clientType == kClientTypeVex30 && std::strcmp(type, "zel-host-id") == 0) {
          char host[kRecordText];
          char number[kRecordText];
          readValue(element, root + "'HostId", host, sizeof host);
          readValue(element, root + "'SessionId", number, sizeof number);
          // Anything but two decimal numbers that fit is a malformed session.
          if (readDecimal(host, &session.hostId) && readDecimal(number, &session.sessionId)) {
            descriptor.record = &session;
            descriptor.recordSize = kReconnectSessionSize;
            if (walk->callback) walk->callback(walk->context, &descriptor, nullptr);
          }
        }
        return kWalkDone;
      });
}

int ReadClientType(const char* element, const char* path, int index, uint32_t* code, int* found) {
  char text[kRecordText];
  XmlGetValue(element, path, index, text, sizeof text);
  if (found) *found = text[0] != 0;
  *code = LookupCode(text, kClientTypeCodes);
  return *code != kClientTypeNone ? 1 : 0;
}

uint32_t LookupCode(const char* text, const CodeRow* table) {
  for (; table->text != nullptr; ++table)
    if (text != nullptr && std::strcmp(text, table->text) == 0) return table->code;
  return table->code;
}

int GetServerPreferenceCookie(const char* element, CookieSpans* spans) {
  const char* start = *element == '<' ? element : element - 1;
  if (cookieIn(start, spans) != kWalkDone) return kWalkNoEnd;
  // The publisher of the element's first application.
  publisherSpan(start, (elementName(start) + "'AppData'Details'Settings'PublisherName").c_str(),
                spans);
  return kWalkDone;
}

void SanitizeFileName(char* text, size_t size) {
  static constexpr char16_t kReplaced[] = u".:\"\\/[],;";
  if (text == nullptr || size == 0 || *text == 0) return;
  // Judged in the UTF-16 form the platform reads, as the safe-path check
  // does: its converter decides which bytes make one character (under a
  // double-byte code page a lead byte before a byte that is no trail byte
  // stands alone, and so does the byte after it). The name is then written
  // back from that form, so it reads as judged.
  std::u16string wide;
  std::string back;
  try {
    wide = detail::ansiToWide(text);
    for (char16_t& c : wide)
      if (std::char_traits<char16_t>::find(kReplaced, std::size(kReplaced) - 1, c) != nullptr)
        c = u'_';
    back = detail::wideToAnsi(wide.c_str());
    // A name that grew (a byte the converter cannot read comes back as the
    // code page's replacement character) is cut at a character's end.
    for (size_t keep = wide.size(); back.size() >= size && keep > 0;) {
      --keep;
      if (keep > 0 && wide[keep] >= 0xDC00 && wide[keep] <= 0xDFFF) --keep;
      back = detail::wideToAnsi(wide.c_str(), static_cast<int>(keep));
    }
  } catch (const std::bad_alloc&) {
    back.clear();
  }
  if (back.empty() || back.size() >= size) {
    // Nothing could be converted: no byte that may be a reserved character
    // stays, whatever characters it belonged to.
    for (char* p = text; *p; ++p)
      if (static_cast<unsigned char>(*p) < 0x80 &&
          std::char_traits<char16_t>::find(kReplaced, std::size(kReplaced) - 1,
                                           static_cast<char16_t>(*p)) != nullptr)
        *p = '_';
    return;
  }
  std::memcpy(text, back.c_str(), back.size() + 1);
}

uint32_t ErrorIdToMessage(const char* identifier) {
  if (identifier == nullptr) return 0;
  return messageOf(kErrorMessages, identifier);
}

uint32_t ReconnectErrorIdToMessage(const char* identifier) {
  if (identifier == nullptr) return 0;
  if (const uint32_t id = ErrorIdToMessage(identifier)) return id;
  return messageOf(kReconnectMessages, identifier);
}

void FreeFileTypes(AppDataRecord* record) {
  FileTypeLink* head = &record->fileTypes;
  if (head->next == nullptr) return;
  for (FileTypeLink* link = head->next; link != head;) {
    FileTypeLink* next = link->next;
    RuntimeFree(link);
    link = next;
  }
  head->next = head->previous = head;
}

}  // namespace kvl
