// The configuration manager's exported interface: construction, the getters
// and the setter, trust evidence and authorisation, the diagnostic log lines,
// and the serialized form.
#include "libs/confstore/internal.h"

#include "common/initext/encoding.h"
#include "libs/logging/report.h"

#include <ce/text.h>
#include <ce/utf16.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using logging::report;

// Section and key names, and texts converted for the store, in characters
// with the NUL.
constexpr int32_t kNameCharacters = 2048;
constexpr int32_t kEvidenceTextBytes = 1024;
constexpr char kMagic[] = "ConfigurationManager(1.0)";
constexpr uint32_t kMagicBytes = sizeof kMagic;  // with its NUL: 26
// The header is the magic with its NUL and a 32-bit length of the connection file: 26 + 4 = 30
// bytes. The connection file's block starts right behind it, at offset 30.
constexpr uint32_t kHeaderBytes = kMagicBytes + 4;
constexpr char16_t kServer[] = u"Server";
constexpr char kServerAnsi[] = "Server";
constexpr char kSelectiveTrust[] = "EnableClientSelectiveTrust";
// Directory slots in characters with the NUL.
constexpr int kDirectoryCharacters = 261;

char16_t gDirectories[2][kDirectoryCharacters];

// A text in the device's code page.
std::string ansi(const char16_t* text) {
  // A null text becomes an empty one, so the log helpers can pass on names that may be missing,
  // such as the server section's.
  if (text == nullptr) return "";
  size_t length = std::char_traits<char16_t>::length(text);
  // Four bytes for each UTF-16 unit and one for the NUL: a text of 3 units gets 13 bytes.
  std::string bytes(4 * length + 1, '\0');
  // The length -1 makes the conversion take in the NUL, and the count it returns includes it. That
  // is why one is taken off below; a failed conversion returns 0 and gives an empty string.
  int written = ce::WideCharToMultiByte(ce::CP_ACP, 0, text, -1, bytes.data(),
                                        static_cast<int>(bytes.size()), nullptr, nullptr);
  bytes.resize(written > 0 ? static_cast<size_t>(written) - 1 : 0);
  return bytes;
}

// Renders a value into an 8-bit buffer: the bytes without the NUL; a text
// that does not fit leaves the buffer empty.
int32_t render(const TypedValue* value, char* buffer, int32_t size) {
  // Nothing is written for a size of 0. GetString relies on this: it turns a null buffer into size
  // 0, and the buffer is not touched past this point.
  if (size <= 0) return 0;
  // Text is tested before the numeric flags, so a value that carries the text flag is shown in its
  // own spelling and not rebuilt from a number.
  if (value->flags & kTypedValueText) {
    if (Utf16_toAnsi(value->text, buffer, size) <= 0) {
      buffer[0] = 0;
      return 0;
    }
    return static_cast<int32_t>(std::strlen(buffer));
  }
  // The longest integer, -2147483648, takes 11 characters and a NUL, so 16 bytes hold every 32-bit
  // value and both boolean words.
  char digits[16];
  if (value->flags & kTypedValueInteger)
    std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(value->integer));
  else
    std::snprintf(digits, sizeof digits, "%s", value->boolean ? "true" : "false");
  std::snprintf(buffer, static_cast<size_t>(size), "%s", digits);
  return static_cast<int32_t>(std::strlen(buffer));
}

// The text of a value as the getter would show it.
std::u16string textOf(const TypedValue* value) {
  // SetString compares and restores values by this text. Numbers go through render, so they read
  // here as GetString would give them.
  if (value->flags & kTypedValueText) return value->text;
  char digits[16];
  int32_t length = render(value, digits, sizeof digits);
  return std::u16string(digits, digits + length);
}

// Section and key as the store and the settings name them; false when they
// cannot be used.
bool prepareNames(ConfigurationManager* manager, const char* section, const char* key,
                  char16_t* sectionWide, char16_t* keyWide) {
  // The lengths are checked in bytes before any conversion. A name of 2047 bytes is the longest
  // accepted, which leaves room for the NUL in buffers of kNameCharacters.
  if (manager == nullptr || section == nullptr || key == nullptr ||
      std::strlen(section) >= kNameCharacters || std::strlen(key) >= kNameCharacters)
    return false;
  // The section "Transport" stands for the section of the driver in use: its name is replaced by
  // the value of TransportDriver in "Server". With no such value, a key asked for in "Transport"
  // is looked up in "TCP/IP". The comparison is exact, so "transport" is taken as an ordinary
  // section name.
  if (std::strcmp(section, "Transport") == 0) {
    char driver[kNameCharacters];
    // GetString calls prepareNames again, but with the section "Server", which does not take this
    // branch, so the recursion ends after one level.
    ConfigurationManager_GetString(manager, kServerAnsi, "TransportDriver", "TCP/IP", driver,
                                   kNameCharacters);
    if (Ansi_toUtf16(driver, sectionWide, kNameCharacters) == 0) return false;
  } else if (Ansi_toUtf16(section, sectionWide, kNameCharacters) == 0) {
    return false;
  }
  return Ansi_toUtf16(key, keyWide, kNameCharacters) != 0;
}

// The engine's own setting of (section, key) as a value, when there is one.
bool readSetting(ConfigurationManager* manager, const char16_t* section, const char16_t* key,
                 std::u16string* text, TypedValue* value) {
  // The buffer has one character more than kReaderDataBytes can hold. The length passed on is
  // counted in characters, not bytes, and comes back as the length read.
  std::vector<char16_t> buffer(kReaderDataBytes / sizeof(char16_t) + 1);
  auto length = static_cast<uint32_t>(buffer.size());
  if (StaticConfiguration_readSetting(manager->configuration, section, key, buffer.data(),
                                      &length) != kConfstoreOk ||
      length == 0)
    return false;
  *text = buffer.data();
  // The value is parsed from the caller's string, not from the local buffer, because the buffer is
  // gone on return. The caller must keep `text` alive for as long as it uses `value`.
  TypedValue_fromText(text->c_str(), value);
  return true;
}

// The effective integer or boolean (by `flag`) of (section, key), else the
// default.
int32_t getTyped(ConfigurationManager* manager, const char* section, const char* key,
                 int32_t defaultValue, uint32_t flag) {
  char16_t sectionWide[kNameCharacters];
  char16_t keyWide[kNameCharacters];
  // Names that cannot be used give -1, not the default. Callers of GetInt cannot tell this from a
  // value of -1.
  if (!prepareNames(manager, section, key, sectionWide, keyWide)) return -1;
  auto pick = [flag](const TypedValue* value) {
    return flag == kTypedValueInteger ? value->integer : value->boolean;
  };
  const TypedValue* stored = ParameterStore_lookup(manager->store, sectionWide, keyWide);
  // A stored value that lacks the wanted type does not end the search: the engine's setting is
  // tried next, then the default. GetInt on a stored text that is no integer therefore behaves as
  // if nothing were stored. GetString differs here, as it takes any stored value.
  if (stored != nullptr && (stored->flags & flag)) return pick(stored);
  std::u16string text;
  TypedValue setting{};
  if (readSetting(manager, sectionWide, keyWide, &text, &setting) && (setting.flags & flag))
    return pick(&setting);
  return defaultValue;
}

bool selectiveTrust(ConfigurationManager* manager) {
  // Comparing with 1 makes the error result -1 count as switched off, as 0 does.
  return ConfigurationManager_GetBool(manager, kServerAnsi, kSelectiveTrust, 0) == 1;
}

struct FileCloser {
  // A unique_ptr does not call its deleter on null, so the null that LogFile_open returns for a
  // log that is switched off needs no test here.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

LogFile openLog(ConfigurationManager* manager, const char* switchName) {
  // The file is opened for each block of log lines and closed when the block's LogFile goes out of
  // scope. The switch is read again each time, so a change to the settings takes effect with the
  // next block.
  return LogFile(LogFile_open(manager, manager->configuration, switchName));
}

// A text as the log shows it: addresses without their user information.
std::string shown(const char16_t* text) { return Secrets_mask(ansi(text)); }

// The value of a key or evidence as the log shows it.
std::string logged(const char16_t* name, const std::string& value) {
  // A name that ends in a secret suffix has its whole value replaced: "ClearPassword" logs as
  // "********". Under other names just the user information and secret query parameters inside the
  // text are masked.
  return Secrets_maskValue(name, value);
}

void logConnectionFile(ConfigurationManager* manager) {
  // The switch is read through the manager, so this must run after the store is built. Names go
  // through the mask as well as values, since a file can hold an address in either.
  LogFile log = openLog(manager, "LogVEXFile");
  if (!log) return;
  std::fprintf(log.get(), "Connecting using VEX File (Server: %s)\n",
               shown(VEXFile_ServerSectionName(manager->file)).c_str());
  // A zeroed iterator starts a walk from the beginning. Each section needs a fresh one for its
  // keys, while the outer iterator keeps its place and lends its name to the inner walk.
  VEXFileIterator sections{};
  while (VEXFile_EnumerateSections(manager->file, &sections) == 1) {
    std::fprintf(log.get(), "[%s]\n", shown(sections.name).c_str());
    VEXFileIterator keys{};
    while (VEXFile_EnumerateKeys(manager->file, sections.name, &keys) == 1)
      std::fprintf(log.get(), "%s=%s\n", shown(keys.name).c_str(),
                   logged(keys.name, ansi(static_cast<const char16_t*>(keys.value))).c_str());
    std::fputs("\n", log.get());
  }
}

const char16_t* regionProfile(ConfigurationManager* manager) {
  // The answer follows the region current at the time of the call, so evidence must be added or
  // committed before the profile is asked for.
  return RegionTable_profileName(manager->configuration,
                                 RegionIdentifier_current(manager->regions));
}

void releaseParts(ConfigurationManager* manager) {
  // This also runs on a manager that is only partly built, whose later parts are still null. The
  // store goes before the configuration because it keeps a pointer to it.
  ParameterStore_release(manager->store);
  StaticConfiguration_destroy(manager->configuration);
  RegionIdentifier_release(manager->regions);
  // A file given to ConfigurationManager_new belongs to the caller and stays; one that Deserialize
  // read belongs to the manager and goes with it.
  if (manager->ownsFile) VEXFile_destroy(manager->file);
  std::free(manager);
}

// Builds a manager over `file`; on failure everything is released (an owned
// file with it) and *out is null.
int32_t construct(ConfigurationManager** out, VEXFile* file, bool ownsFile) {
  *out = nullptr;
  // The memory must be zeroed: releaseParts may run before the store and the regions exist, and
  // reads their pointers.
  auto* manager = static_cast<ConfigurationManager*>(std::calloc(1, sizeof(ConfigurationManager)));
  if (manager == nullptr) {
    // There is no manager yet for releaseParts to work on, so an owned file has to be destroyed
    // here.
    if (ownsFile) VEXFile_destroy(file);
    return -1;
  }
  // File and ownership are recorded before the first step that can fail, so that releaseParts
  // handles the file correctly from here on.
  manager->file = file;
  manager->ownsFile = ownsFile;
  int32_t status = StaticConfiguration_create(&manager->configuration);
  if (status == kConfstoreOk) status = StaticConfiguration_loadRegions(manager->configuration);
  if (status != kConfstoreOk) {
    releaseParts(manager);
    return status;
  }
  // The null manager makes LogFile_open read the switch and the path straight from the engine
  // settings. The getters cannot be used yet, as they look into the store, which is created below.
  if (LogFile log(LogFile_open(nullptr, manager->configuration, "LogStartup")); log)
    std::fputs("VEX Client connection initialised\n", log.get());
  // Creating the store loads the profiles that hold for all regions, so the configuration must be
  // loaded by now.
  manager->store = ParameterStore_create(manager->configuration);
  if (manager->store == nullptr) {
    releaseParts(manager);
    return -1;
  }
  // The file's values go in first and are judged together afterwards. A profile that refuses one
  // of them without overriding it makes the whole construction fail.
  status = ParameterStore_applyConnectionFile(manager->store, file);
  if (status == kConfstoreOk) status = ParameterStore_validate(manager->store);
  if (status == kConfstoreOk) {
    manager->regions = RegionIdentifier_create(manager->configuration);
    if (manager->regions == nullptr) status = kConfstoreOutOfMemory;
  }
  if (status != kConfstoreOk) {
    releaseParts(manager);
    return status;
  }
  // Evidence comes last because it reads settings through the getters and adds to the regions, so
  // it needs both the store and the region identifier. It returns kConfstoreOk in every case,
  // hence no check.
  Evidence_fromConnectionFile(manager);
  *out = manager;
  return kConfstoreOk;
}

}  // namespace

int32_t Evidence_fromConnectionFile(ConfigurationManager* manager) {
  char initial[kEvidenceTextBytes];
  char proxy[kEvidenceTextBytes];
  char address[kEvidenceTextBytes];
  char http[kEvidenceTextBytes];
  char local[kEvidenceTextBytes];
  // The defaults steer the choices below: "*" stands for no proxy, and the browser addresses fall
  // back to "vex", which counts as a usable browser address.
  ConfigurationManager_GetString(manager, kServerAnsi, "InitialProgram", "", initial,
                                 kEvidenceTextBytes);
  int32_t ssl = ConfigurationManager_GetBool(manager, kServerAnsi, "SSLEnable", 0);
  ConfigurationManager_GetString(manager, kServerAnsi, "SSLProxyHost", "*", proxy,
                                 kEvidenceTextBytes);
  ConfigurationManager_GetString(manager, kServerAnsi, "Address", "", address, kEvidenceTextBytes);
  ConfigurationManager_GetString(manager, kServerAnsi, "HttpBrowserAddress", "vex", http,
                                 kEvidenceTextBytes);
  ConfigurationManager_GetString(manager, kServerAnsi, "LocHttpBrowserAddress", "vex", local,
                                 kEvidenceTextBytes);
  // DoNotUseDefaultCSL decides which of the two browser addresses counts: LocHttpBrowserAddress
  // when it is on, HttpBrowserAddress otherwise.
  int32_t ownList = ConfigurationManager_GetBool(manager, kServerAnsi, "DoNotUseDefaultCSL", 0);
  if (initial[0] != 0) ConfigurationManager_SetTrustEvidence(manager, u"InitialProgram", initial);
  const char* browser = ownList == 1 ? local : http;
  // A browser address of "!" means that no browser is used, and the target is then Address. With
  // HttpBrowserAddress "!" and Address "alpha", the evidence names "alpha"; with
  // HttpBrowserAddress "beta" it names "beta", and Address is not used.
  bool browserUsed = std::strcmp(browser, "!") != 0;
  const char* target = browserUsed ? browser : address;
  if (ssl == 1) {
    ConfigurationManager_SetTrustEvidence(manager, u"VEXFileSSLAuthenticated", "true");
    // With SSL on, a named proxy takes the place of the target, and an empty one or one that
    // starts with "*" leaves it alone. The port is cut off at the first colon, so "gate:443"
    // becomes "gate". The replaced target serves both as the common name here and as
    // VEXFileAddress below.
    if (proxy[0] != 0 && proxy[0] != '*') {
      if (char* colon = std::strchr(proxy, ':'); colon != nullptr) *colon = 0;
      target = proxy;
    }
    ConfigurationManager_SetTrustEvidence(manager, u"VEXFileSSLCommonname", target);
  }
  ConfigurationManager_SetTrustEvidence(manager, u"VEXFileAddress", target);
  return kConfstoreOk;
}

extern "C" {

int32_t ConfigurationManager_new(ConfigurationManager** out, VEXFile* file) {
  // Once `out` is known to be usable it is set to null, so a caller finds null there after every
  // later failure.
  if (out == nullptr) return kConfstoreBadArgument;
  *out = nullptr;
  if (file == nullptr) return kConfstoreBadArgument;
  // The manager borrows the file and reads it again in ServerSectionName and Serialize. The caller
  // must keep it until the manager is destroyed.
  int32_t status = construct(out, file, false);
  // The file is logged after construction has succeeded, because the switch is read through the
  // finished manager. A manager made by Deserialize does not log its file.
  if (status == kConfstoreOk) logConnectionFile(*out);
  return status;
}

void ConfigurationManager_destroy(ConfigurationManager* manager) {
  if (manager != nullptr) releaseParts(manager);
}

int32_t ConfigurationManager_GetString(ConfigurationManager* manager, const char* section,
                                       const char* key, const char* defaultValue, char* buffer,
                                       int32_t size) {
  char16_t sectionWide[kNameCharacters];
  char16_t keyWide[kNameCharacters];
  // The result is -1 for names that cannot be used, otherwise the number of bytes written without
  // the NUL. A result of 0 can mean an empty value or one that did not fit.
  if (!prepareNames(manager, section, key, sectionWide, keyWide)) return -1;
  // No buffer, or a size of nothing or less: nothing is written.
  if (buffer == nullptr || size < 0) size = 0;
  // The store comes first, with the value that the profiles left in force. An empty stored text
  // still counts as found and hides the engine's setting, whereas an empty setting counts as
  // missing.
  if (const TypedValue* stored = ParameterStore_lookup(manager->store, sectionWide, keyWide);
      stored != nullptr)
    return render(stored, buffer, size);
  std::u16string text;
  TypedValue setting{};
  if (readSetting(manager, sectionWide, keyWide, &text, &setting)) {
    // The setting is rendered from its text and not from the parsed value, so the caller sees it
    // as it was written.
    TypedValue asText{kTypedValueText, text.c_str(), 0, 0};
    return render(&asText, buffer, size);
  }
  // The default is copied whole or not at all: "TCP/IP" needs 7 bytes, and a buffer of 6 is left
  // empty with the result 0. For size 0 the test fails too, which keeps a null buffer untouched.
  if (defaultValue != nullptr && std::strlen(defaultValue) + 1 <= static_cast<size_t>(size)) {
    std::memcpy(buffer, defaultValue, std::strlen(defaultValue) + 1);
    return static_cast<int32_t>(std::strlen(defaultValue));
  }
  if (size > 0) buffer[0] = 0;
  return 0;
}

int32_t ConfigurationManager_GetInt(ConfigurationManager* manager, const char* section,
                                    const char* key, int32_t defaultValue) {
  return getTyped(manager, section, key, defaultValue, kTypedValueInteger);
}

int32_t ConfigurationManager_GetBool(ConfigurationManager* manager, const char* section,
                                     const char* key, int32_t defaultValue) {
  return getTyped(manager, section, key, defaultValue, kTypedValueBoolean);
}

int32_t ConfigurationManager_SetString(ConfigurationManager* manager, const char* section,
                                       const char* key, const char* value) {
  char16_t sectionWide[kNameCharacters];
  char16_t keyWide[kNameCharacters];
  char16_t valueWide[kNameCharacters];
  // The value has the same limit as the names, 2048 characters with the NUL.
  if (!prepareNames(manager, section, key, sectionWide, keyWide) || value == nullptr ||
      Ansi_toUtf16(value, valueWide, kNameCharacters) == 0)
    return kConfstoreBadArgument;
  ParameterStore* store = manager->store;
  // `before` points into the store's own record, which the next call may overwrite in place. The
  // old text is therefore copied now, while it is still the one in force.
  const TypedValue* before = ParameterStore_lookup(store, sectionWide, keyWide);
  bool hadPrevious = before != nullptr;
  std::u16string previous = hadPrevious ? textOf(before) : u"";
  if (int32_t status = ParameterStore_setCallerValue(store, sectionWide, keyWide, valueWide);
      status != kConfstoreOk)
    return status;
  // A profile that does not override invalid values refuses here, with an error from the
  // validation itself.
  if (int32_t status = ParameterStore_validate(store); status != kConfstoreOk) return status;
  const TypedValue* after = ParameterStore_lookup(store, sectionWide, keyWide);
  // Validation also succeeds when a profile overrides invalid values: it then marks the new value
  // invalid and another layer supplies the one in force. So success is decided by comparing what
  // is in force with what was asked for. If "B" is set and just "A" is allowed, the lookup does
  // not give "B" and the call reports the value as not allowed.
  if (after != nullptr && textOf(after) == valueWide) return kConfstoreOk;
  if (hadPrevious && (after == nullptr || textOf(after) != previous)) {
    // The refused value must not hide the one in force before.
    ParameterStore_setCallerValue(store, sectionWide, keyWide, previous.c_str());
    // Storing a value leaves the layer's invalid mark from the refused one in place; validating
    // again recomputes it, so the restored value can take effect.
    ParameterStore_validate(store);
  }
  return kConfstoreValueNotAllowed;
}

int32_t ConfigurationManager_SetTrustEvidence(ConfigurationManager* manager, const char16_t* name,
                                              const char* value) {
  if (manager == nullptr || name == nullptr || value == nullptr) return kConfstoreBadArgument;
  int32_t status = kConfstoreOk;
  // With selective trust off the evidence is not kept: the call succeeds and does no more than
  // write the log lines.
  if (selectiveTrust(manager)) {
    char16_t valueWide[kNameCharacters];
    if (Ansi_toUtf16(value, valueWide, kNameCharacters) == 0) {
      status = kConfstoreBadArgument;
    } else {
      status = RegionIdentifier_addEvidence(manager->regions, name, valueWide);
      // New evidence can move the connection to another region, whose profile must then apply at
      // once. All Regions needs no step here, because its profiles were loaded when the store was
      // created.
      if (status == kConfstoreOk &&
          Utf16_compare(RegionIdentifier_current(manager->regions), kAllRegionsName) != 0)
        status = ParameterStore_setRegionProfile(manager->store, regionProfile(manager));
    }
  }
  // The log is written after the evidence has been handled, also when that failed, so the region
  // shown is the one that results from it.
  if (LogFile log = openLog(manager, "LogEvidence"); log) {
    std::fprintf(log.get(), "AddEvidence %s=%s\n", shown(name).c_str(),
                 logged(name, value).c_str());
    std::fprintf(log.get(), "Region %s\n",
                 shown(RegionIdentifier_current(manager->regions)).c_str());
  }
  return status;
}

int32_t ConfigurationManager_AuthoriseConnection(ConfigurationManager* manager,
                                                 const char16_t* eventName) {
  if (manager == nullptr) return 0;
  bool allRegions = false;
  if (selectiveTrust(manager)) {
    // Committing settles the region from the evidence gathered so far. If that is still All
    // Regions, the connection matched no region of its own and is denied below without asking the
    // profiles.
    const char16_t* region = RegionIdentifier_commit(manager->regions);
    allRegions = Utf16_compare(region, kAllRegionsName) == 0;
    // The status is not needed: a region profile that cannot be loaded sets the store's failed
    // mark, and ParameterStore_isConnectionAllowed, called next, refuses because of it.
    if (!allRegions) ParameterStore_setRegionProfile(manager->store, regionProfile(manager));
  }
  int32_t granted = allRegions ? 0 : ParameterStore_isConnectionAllowed(manager->store);
  const KeyedTable* evidence = manager->regions->evidence;
  // A denial by the profiles is reported to the user with the address and the profile's name. One
  // caused by All Regions is not reported here, though it still reaches the log.
  if (!granted && !allRegions) {
    const EvidenceRecord* effective = EvidenceTable_find(evidence, u"EffectiveAddress");
    const char16_t* profile = manager->store->regionProfileName;
    // The message is shown to the user: the address without its user
    // information.
    std::u16string address = Secrets_mask(
        effective != nullptr && effective->text != nullptr ? effective->text : u"Unknown");
    report(kConfstoreConnectionDenied, ERROR_WCSTRING(address.c_str()),
           ERROR_WCSTRING(profile != nullptr ? profile : kAllRegionsName));
  }
  if (LogFile log = openLog(manager, "LogEvidence"); log) {
    std::fputs("Evidence\n========\n", log.get());
    for (int32_t i = 0; i < KeyedTable_count(evidence); ++i) {
      // Each record carries one typed value, and the text flag is tested first, as in render. The
      // value passes through the mask under its own evidence name.
      const auto* record = static_cast<const EvidenceRecord*>(KeyedTable_item(evidence, i)->value);
      std::string value;
      if (record->value.flags & kTypedValueText)
        value = ansi(record->text);
      else if (record->value.flags & kTypedValueInteger)
        value = std::to_string(record->value.integer);
      else
        value = record->value.boolean ? "true" : "false";
      std::fprintf(log.get(), " %s=%s\n", shown(record->name).c_str(),
                   logged(record->name, value).c_str());
    }
  }
  if (LogFile log = openLog(manager, "LogConnectionAuthorisation"); log)
    std::fprintf(log.get(), "Request Connection Authorisation (event: %s) %s\n",
                 shown(eventName).c_str(), granted ? "Granted" : "Denied");
  return granted;
}

int32_t ConfigurationManager_ServerSectionName(ConfigurationManager* manager, char* buffer,
                                               int32_t size) {
  if (manager == nullptr || buffer == nullptr) return 0;
  TypedValue name{kTypedValueText, VEXFile_ServerSectionName(manager->file), 0, 0};
  // render hands the text on as it is, so a file without a server section needs an empty text here
  // in place of null.
  if (name.text == nullptr) name.text = u"";
  return render(&name, buffer, size);
}

int32_t ConfigurationManager_Serialize(ConfigurationManager* manager,
                                       ConfigurationManagerSerializeData** data, uint32_t* length) {
  if (manager == nullptr || data == nullptr || length == nullptr) return kConfstoreBadArgument;
  *data = nullptr;
  *length = 0;
  // The block is the magic, the file's length and bytes, the length and bytes of the caller's
  // values, then the regions up to the end. For a file of 100 bytes and caller values of 2, the
  // second length stands at 130, the values at 134 and the regions at 136.
  VEXFileSerializeData* file = nullptr;
  uint32_t fileLength = 0;
  if (int32_t status = VEXFile_Serialize(manager->file, &file, &fileLength); status != kConfstoreOk)
    return status;
  uint8_t* caller = nullptr;
  uint32_t callerLength = 0;
  // The status is kept and not returned at once, because the file's block must be freed on failure
  // as well.
  int32_t status = ParameterStore_writeCallerValues(manager->store, &caller, &callerLength);
  std::vector<uint8_t> blob;
  if (status == kConfstoreOk) {
    blob.resize(kMagicBytes);
    std::memcpy(blob.data(), kMagic, kMagicBytes);
    Serialized_putWord(&blob, fileLength);
    blob.insert(blob.end(), file, file + fileLength);
    Serialized_putWord(&blob, callerLength);
    blob.insert(blob.end(), caller, caller + callerLength);
    // The regions come last and have no length before them: Deserialize hands over whatever
    // remains.
    status = RegionIdentifier_write(manager->regions, &blob);
  }
  VEXFile_FreeSerializeData(file);
  std::free(caller);
  if (status != kConfstoreOk) return status;
  *data = static_cast<uint8_t*>(std::malloc(blob.size()));
  // The result is a copy from malloc, since the vector frees its own memory on return. The caller
  // gives it back through FreeSerializeData.
  if (*data == nullptr) return kConfstoreOutOfMemory;
  std::memcpy(*data, blob.data(), blob.size());
  *length = static_cast<uint32_t>(blob.size());
  return kConfstoreOk;
}

int32_t ConfigurationManager_FreeSerializeData(ConfigurationManagerSerializeData* data) {
  std::free(data);
  return kConfstoreOk;
}

int32_t ConfigurationManager_Deserialize(ConfigurationManager** out,
                                         const ConfigurationManagerSerializeData* data,
                                         uint32_t length) {
  if (out == nullptr) return kConfstoreBadArgument;
  *out = nullptr;
  // The length is tested first, so the comparison with the magic and the read of the length word
  // stay within the block. The comparison covers the NUL too.
  if (data == nullptr || length < kHeaderBytes || std::memcmp(data, kMagic, kMagicBytes) != 0)
    return kConfstoreBadArgument;
  uint32_t fileLength = Serialized_word(data + kMagicBytes);
  // The header is subtracted from `length` rather than added to `fileLength`, because a length
  // word near the 32-bit limit would wrap round in the sum and pass.
  if (fileLength > length - kHeaderBytes) return kConfstoreBadArgument;
  VEXFile* file = nullptr;
  if (int32_t status = VEXFile_Deserialize(&file, data + kHeaderBytes, fileLength);
      status != kConfstoreOk)
    return status;
  ConfigurationManager* manager = nullptr;
  // From here the file belongs to construct, which destroys it on failure, so it must not be
  // destroyed here.
  if (int32_t status = construct(&manager, file, true); status != kConfstoreOk) return status;
  const uint8_t* at = data + kHeaderBytes + fileLength;
  uint32_t rest = length - kHeaderBytes - fileLength;
  // A block of 150 bytes with a file of 100 leaves a rest of 20: 4 for the length word and up to
  // 16 for the caller's values. A rest below 4 is refused before `rest - 4` is evaluated, which
  // would wrap.
  uint32_t callerLength = rest >= 4 ? Serialized_word(at) : 0;
  if (rest < 4 || callerLength > rest - 4) {
    releaseParts(manager);
    return kConfstoreBadArgument;
  }
  // What the caller set is restored as far as it reads; the rest is dropped.
  ParameterStore_readCallerValues(manager->store, at + 4, callerLength);
  at += 4 + callerLength;
  RegionIdentifier* regions = nullptr;
  int32_t status =
      RegionIdentifier_read(&regions, manager->configuration, at, rest - 4 - callerLength);
  if (status != kConfstoreOk) {
    RegionIdentifier_release(regions);
    releaseParts(manager);
    return status;
  }
  // construct has already derived regions from the connection file's evidence. The serialized ones
  // replace them, since they also hold the evidence that was added later.
  RegionIdentifier_release(manager->regions);
  manager->regions = regions;
  if (Utf16_compare(RegionIdentifier_current(regions), kAllRegionsName) != 0)
    ParameterStore_setRegionProfile(manager->store, regionProfile(manager));
  // The caller's values were put in without being judged, and setRegionProfile validates nothing
  // when there is no region or its profile is already set. So everything is validated once more
  // before the manager is handed out.
  if (status = ParameterStore_validate(manager->store); status != kConfstoreOk) {
    releaseParts(manager);
    return status;
  }
  *out = manager;
  return kConfstoreOk;
}

int32_t ConfigurationManager_SetConfigurationDirectory(const char* first, const char* second) {
  if (first == nullptr && second == nullptr) return kConfstoreBadArgument;
  const char* paths[] = {first, second};
  for (int slot = 0; slot < 2; ++slot) {
    // Each slot is cleared first, so a null path removes the directory set earlier instead of
    // keeping it. At least one of the two paths must be given.
    gDirectories[slot][0] = 0;
    if (paths[slot] != nullptr &&
        Ansi_toUtf16(paths[slot], gDirectories[slot], kDirectoryCharacters) == 0)
      return -1;
  }
  return kConfstoreOk;
}

}  // extern "C"
