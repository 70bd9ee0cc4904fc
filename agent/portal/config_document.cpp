// Cfgenum_ReadConfigDocument: the portal's configuration document into an
// AgentConfig. Plain values are read through tables of (path, kind, field,
// default); the few sections with rules of their own are written out.
#include "agent/portal/config_document.h"

#include "agent/portal/agent_key.h"
#include "agent/portal/document_values.h"
#include "agent/runtime/encoding.h"
#include "agent/runtime/services.h"

#include <cstring>
#include <span>
#include <string>

namespace kvl {
namespace {

using portal::BooleanOf;
using portal::NumberOf;

// Paths nest element names with ' between them, and value() puts this root in front of the row's
// path. A # name such as forcedefault qualifies the element before it, and a path ending in [ goes
// with the index handed to value().
constexpr const char* kRoot = "QDAgent_Configuration";

// The kind settles two things in DocumentReader::read: how the text becomes a value, and which
// accessor of the row's Field gets called. The switch there has no default case, so a kind added
// here without a case would leave its field untouched.
enum class Kind {
  Boolean,       // "true" in any case is 1, other text 0; absent keeps the default
  ExactTrue,     // only "true" as written is 1; absent is 0
  Number,        // leading decimal number; absent keeps the default
  String,        // a copy; absent is null
  // The boxed kinds fill a member that is itself a pointer, through CopyBoxedValue, where the
  // plain kinds store straight into the record.
  BoxedBoolean,  // the block holds the default, then the document's value
  BoxedNumber,
  RootIsPrograms,  // 1 for exactly "programs"
  Integration,     // exactly "ignore" 1, exactly "replace" 2, else 0
};

// The field a row fills: exactly one accessor is set, as the kind needs.
struct Field {
  // Address of a plain number in the record, used by Boolean, ExactTrue, Number, RootIsPrograms
  // and Integration.
  uint32_t* (*word)(AgentConfig&);
  // Address of a string pointer, handed to SetConfigString, which replaces the text there.
  char** (*text)(AgentConfig&);
  // Address of a pointer to a number, so that CopyBoxedValue can reach the pointer as well as the
  // block behind it.
  uint32_t** (*boxed)(AgentConfig&);
};
// These three helpers put the accessor in its slot and null the other two. The lambdas in the
// tables capture nothing, so they convert to plain function pointers and the tables can be
// constexpr.
constexpr Field word(uint32_t* (*f)(AgentConfig&)) { return {f, nullptr, nullptr}; }
constexpr Field text(char** (*f)(AgentConfig&)) { return {nullptr, f, nullptr}; }
constexpr Field boxed(uint32_t** (*f)(AgentConfig&)) { return {nullptr, nullptr, f}; }

// One document value and the field it lands in. The kind must agree with the accessor set in
// field: read() calls the accessor without testing it, so a String row built with word() would
// call a null pointer.
struct Row {
  const char* path;  // below "QDAgent_Configuration"
  Kind kind;
  Field field;
  // Used by Boolean, Number and the two boxed kinds when the document lacks the value. ExactTrue,
  // String, RootIsPrograms and Integration ignore it, so the 0 in their rows has no effect.
  uint32_t fallback;
};

// With no FolderDisplay section, the start menu and tray settings come out as 1 and the desktop as
// 0, with modifiable 1 and forceDefault 0 throughout. The value fields are boxed, while their two
// flags are plain numbers.
constexpr Row kFolderDisplay[] = {
    {"FolderDisplay'StartMenuDisplay'Enabled#forcedefault", Kind::Boolean,
     word([](AgentConfig& c) { return &c.startMenuEnabled.forceDefault; }), 0},
    {"FolderDisplay'StartMenuDisplay'Enabled#modifiable", Kind::Boolean,
     word([](AgentConfig& c) { return &c.startMenuEnabled.modifiable; }), 1},
    {"FolderDisplay'StartMenuDisplay'Enabled", Kind::BoxedBoolean,
     boxed([](AgentConfig& c) { return &c.startMenuEnabled.value; }), 1},
    {"FolderDisplay'DesktopDisplay'Enabled#forcedefault", Kind::Boolean,
     word([](AgentConfig& c) { return &c.desktopEnabled.forceDefault; }), 0},
    {"FolderDisplay'DesktopDisplay'Enabled#modifiable", Kind::Boolean,
     word([](AgentConfig& c) { return &c.desktopEnabled.modifiable; }), 1},
    {"FolderDisplay'DesktopDisplay'Enabled", Kind::BoxedBoolean,
     boxed([](AgentConfig& c) { return &c.desktopEnabled.value; }), 0},
    {"FolderDisplay'SystemTrayMenuDisplay'Enabled#forcedefault", Kind::Boolean,
     word([](AgentConfig& c) { return &c.systemTrayEnabled.forceDefault; }), 0},
    {"FolderDisplay'SystemTrayMenuDisplay'Enabled#modifiable", Kind::Boolean,
     word([](AgentConfig& c) { return &c.systemTrayEnabled.modifiable; }), 1},
    {"FolderDisplay'SystemTrayMenuDisplay'Enabled", Kind::BoxedBoolean,
     boxed([](AgentConfig& c) { return &c.systemTrayEnabled.value; }), 1},
    {"FolderDisplay'DesktopDisplay'Icon'Name#forcedefault", Kind::Boolean,
     word([](AgentConfig& c) { return &c.desktopIconName.forceDefault; }), 0},
    {"FolderDisplay'DesktopDisplay'Icon'Name#modifiable", Kind::Boolean,
     word([](AgentConfig& c) { return &c.desktopIconName.modifiable; }), 1},
    {"FolderDisplay'DesktopDisplay'Icon'Name", Kind::String,
     text([](AgentConfig& c) { return &c.desktopIconName.value; }), 0},
    {"FolderDisplay'DesktopDisplay'Icon'Location", Kind::String,
     text([](AgentConfig& c) { return &c.desktopIconLocation; }), 0},
    {"FolderDisplay'DesktopDisplay'Icon'Location#replaceServerLocation", Kind::Boolean,
     word([](AgentConfig& c) { return &c.desktopIconLocationReplaceServer; }), 0},
    {"FolderDisplay'StartMenuDisplay'RootFolder#forcedefault", Kind::Boolean,
     word([](AgentConfig& c) { return &c.startMenuRootFolder.forceDefault; }), 0},
    {"FolderDisplay'StartMenuDisplay'RootFolder#modifiable", Kind::Boolean,
     word([](AgentConfig& c) { return &c.startMenuRootFolder.modifiable; }), 1},
    {"FolderDisplay'StartMenuDisplay'RootFolder#root", Kind::RootIsPrograms,
     word([](AgentConfig& c) { return &c.startMenuRootIsPrograms; }), 0},
    {"FolderDisplay'StartMenuDisplay'RootFolder", Kind::String,
     text([](AgentConfig& c) { return &c.startMenuRootFolder.value; }), 0},
};

// An absent element and an unknown word both give kIntegrationNone, so a misspelt "Replace" counts
// as no integration.
constexpr Row kDesktopIntegration[] = {
    {"DesktopIntegration'StartMenu", Kind::Integration,
     word([](AgentConfig& c) { return &c.startMenuIntegration; }), 0},
    {"DesktopIntegration'Desktop", Kind::Integration,
     word([](AgentConfig& c) { return &c.desktopIntegration; }), 0},
};

// The address read here is one of the three that Cfgenum_ReadConfigDocument requires before it
// leaves the record valid.
constexpr Row kConfigurationFile[] = {
    {"ConfigurationFile'Location#forcedefault", Kind::Boolean,
     word([](AgentConfig& c) { return &c.configUrlForceDefault; }), 0},
    {"ConfigurationFile'Location#modifiable", Kind::Boolean,
     word([](AgentConfig& c) { return &c.configUrlModifiable; }), 1},
    {"ConfigurationFile'Location#replaceServerLocation", Kind::Boolean,
     word([](AgentConfig& c) { return &c.configUrlReplaceServer; }), 0},
    {"ConfigurationFile'Location", Kind::String, text([](AgentConfig& c) { return &c.configUrl; }),
     0},
    // The lower-case spelling is read only when the first gave 0.
    {"ConfigurationFile'Location#RedirectNow", Kind::Boolean,
     word([](AgentConfig& c) { return &c.redirectNow; }), 0},
};
// Both values are stored as plain numbers, unlike the enumeration poll in kRequests, whose enabled
// flag and period are boxed.
constexpr Row kConfigurationPoll[] = {
    {"ConfigurationFile'Refresh'Poll'Enabled", Kind::Boolean,
     word([](AgentConfig& c) { return &c.configPollEnabled; }), 0},
    {"ConfigurationFile'Refresh'Poll'Period", Kind::Number,
     word([](AgentConfig& c) { return &c.configPollPeriod; }), 0},
};

// OnApplicationStart has just its forcedefault row here, because readRequests sets the value and
// the modifiable flag itself. Of the addresses in this table, the plain enumeration and resource
// locations are required for a valid record; the smartcard, integrated and reconnect ones may stay
// null.
constexpr Row kRequests[] = {
    {"Request'Enumeration'Location", Kind::String, text([](AgentConfig& c) { return &c.enumUrl; }),
     0},
    {"Request'Enumeration'Location#replaceServerLocation", Kind::Boolean,
     word([](AgentConfig& c) { return &c.enumUrlReplaceServer; }), 0},
    {"Request'Enumeration'Smartcard_Location", Kind::String,
     text([](AgentConfig& c) { return &c.enumSmartcardUrl; }), 0},
    {"Request'Enumeration'Smartcard_Location#replaceServerLocation", Kind::Boolean,
     word([](AgentConfig& c) { return &c.enumSmartcardUrlReplaceServer; }), 0},
    {"Request'Enumeration'Integrated_Location", Kind::String,
     text([](AgentConfig& c) { return &c.enumIntegratedUrl; }), 0},
    {"Request'Enumeration'Integrated_Location#replaceServerLocation", Kind::Boolean,
     word([](AgentConfig& c) { return &c.enumIntegratedUrlReplaceServer; }), 0},
    {"Request'Enumeration'Refresh'OnApplicationStart#forcedefault", Kind::Boolean,
     word([](AgentConfig& c) { return &c.refreshOnApplicationStart.forceDefault; }), 0},
    {"Request'Enumeration'Refresh'OnResourceRequest#forcedefault", Kind::Boolean,
     word([](AgentConfig& c) { return &c.refreshOnResourceRequest.forceDefault; }), 0},
    {"Request'Enumeration'Refresh'OnResourceRequest#modifiable", Kind::Boolean,
     word([](AgentConfig& c) { return &c.refreshOnResourceRequest.modifiable; }), 1},
    {"Request'Enumeration'Refresh'OnResourceRequest", Kind::BoxedBoolean,
     boxed([](AgentConfig& c) { return &c.refreshOnResourceRequest.value; }), 1},
    {"Request'Enumeration'Refresh'Poll#forcedefault", Kind::Boolean,
     word([](AgentConfig& c) { return &c.refreshPoll.forceDefault; }), 0},
    {"Request'Enumeration'Refresh'Poll#modifiable", Kind::Boolean,
     word([](AgentConfig& c) { return &c.refreshPoll.modifiable; }), 1},
    {"Request'Enumeration'Refresh'Poll'Enabled", Kind::BoxedBoolean,
     boxed([](AgentConfig& c) { return &c.refreshPoll.value; }), 0},
    {"Request'Enumeration'Refresh'Poll'Period", Kind::BoxedNumber,
     boxed([](AgentConfig& c) { return &c.refreshPollPeriod; }), 0},
    {"Request'Resource'Location", Kind::String, text([](AgentConfig& c) { return &c.launchUrl; }),
     0},
    {"Request'Resource'Location#replaceServerLocation", Kind::Boolean,
     word([](AgentConfig& c) { return &c.launchUrlReplaceServer; }), 0},
    {"Request'Resource'Smartcard_Location", Kind::String,
     text([](AgentConfig& c) { return &c.launchSmartcardUrl; }), 0},
    {"Request'Resource'Smartcard_Location#replaceServerLocation", Kind::Boolean,
     word([](AgentConfig& c) { return &c.launchSmartcardUrlReplaceServer; }), 0},
    {"Request'Resource'Integrated_Location", Kind::String,
     text([](AgentConfig& c) { return &c.launchIntegratedUrl; }), 0},
    {"Request'Resource'Integrated_Location#replaceServerLocation", Kind::Boolean,
     word([](AgentConfig& c) { return &c.launchIntegratedUrlReplaceServer; }), 0},
    {"Request'Reconnect'Location", Kind::String,
     text([](AgentConfig& c) { return &c.reconnectUrl; }), 0},
    {"Request'Reconnect'Location#replaceServerLocation", Kind::Boolean,
     word([](AgentConfig& c) { return &c.reconnectUrlReplaceServer; }), 0},
    {"Request'Reconnect'Smartcard_Location", Kind::String,
     text([](AgentConfig& c) { return &c.reconnectSmartcardUrl; }), 0},
    {"Request'Reconnect'Smartcard_Location#replaceServerLocation", Kind::Boolean,
     word([](AgentConfig& c) { return &c.reconnectSmartcardUrlReplaceServer; }), 0},
    {"Request'Reconnect'Integrated_Location", Kind::String,
     text([](AgentConfig& c) { return &c.reconnectIntegratedUrl; }), 0},
    {"Request'Reconnect'Integrated_Location#replaceServerLocation", Kind::Boolean,
     word([](AgentConfig& c) { return &c.reconnectIntegratedUrlReplaceServer; }), 0},
};

constexpr Row kLogonFlags[] = {
    {"Logon#forcedefault", Kind::Boolean,
     word([](AgentConfig& c) { return &c.logon.forceDefault; }), 0},
    {"Logon#modifiable", Kind::Boolean, word([](AgentConfig& c) { return &c.logon.modifiable; }),
     1},
};
// Read before the NDS tree, because readLogon looks for DefaultTree only once supportNds is known
// to be 1.
constexpr Row kLogonSaving[] = {
    {"Logon'EnableSavePassword", Kind::Boolean,
     word([](AgentConfig& c) { return &c.logon.enableSavePassword; }), 0},
    {"Logon'SupportNDS", Kind::Boolean, word([](AgentConfig& c) { return &c.logon.supportNds; }),
     0},
};

// These switches need "true" exactly as written: "True" gives 0 here, though a Boolean row would
// take it as 1. The reconnect switch can still be cleared afterwards by readApplicationAccess.
constexpr Row kUserInterface[] = {
    {"UserInterface'ServerSettings", Kind::ExactTrue,
     word([](AgentConfig& c) { return &c.showServerSettings; }), 0},
    {"UserInterface'FolderDisplaySettings", Kind::ExactTrue,
     word([](AgentConfig& c) { return &c.showFolderDisplaySettings; }), 0},
    {"UserInterface'RefreshSettings", Kind::ExactTrue,
     word([](AgentConfig& c) { return &c.showRefreshSettings; }), 0},
    {"UserInterface'ReconnectSettings", Kind::ExactTrue,
     word([](AgentConfig& c) { return &c.showReconnectSettings; }), 0},
};

constexpr Row kFileCleanup[] = {
    {"FileCleanup'Logoff", Kind::Boolean, word([](AgentConfig& c) { return &c.cleanupAtLogoff; }),
     0},
    {"FileCleanup'Exit", Kind::Boolean, word([](AgentConfig& c) { return &c.cleanupAtExit; }), 0},
};

// Values written to the machine agent key on every read (REG_DWORD).
struct MachineRow {
  // Path below the root, looked up through value() like a Row's path.
  const char* path;
  Kind kind;  // Boolean or Number
  // Name of the registry value that receives the number.
  const char* value;
  // Written to the registry when the document has no such element, so an earlier document's
  // setting does not linger there.
  uint32_t fallback;
};
// A document without these elements writes 1, 255 and 0, in the order of the rows.
constexpr MachineRow kFileCleanupRefresh[] = {
    {"FileCleanup'RefreshApp", Kind::Boolean, "PersistentDesktopIcons", 1},
    {"FileCleanup'RefreshApp#directoryDepth", Kind::Number, "DirectoryDepth", 255},
    {"FileCleanup'RefreshApp#deleteBasedOnFilenamesOnly", Kind::Number,
     "DeleteBasedOnFilenamesOnly", 0},
};

// The logon methods as the document names them.
struct LogonMethodText {
  const char* text;
  uint32_t method;
  // The LogonSettings flag raised when the method is listed, as a member pointer so that one loop
  // can serve the whole table.
  uint32_t LogonSettings::*allow;
};
// readLogon walks this table twice: to recognise a listed method, and to see whether some method
// is allowed at all. A row added here is therefore covered by both. Texts are matched without
// regard to letter case, so "nt_SSON" finds the last row.
constexpr LogonMethodText kLogonMethods[] = {
    {"prompt", kLogonPrompt, &LogonSettings::allowPrompt},
    {"anonymous", kLogonAnonymous, &LogonSettings::allowAnonymous},
    {"sson", kLogonSson, &LogonSettings::allowSson},
    {"smartcard_prompt", kLogonSmartcardPrompt, &LogonSettings::allowSmartcardPrompt},
    {"smartcard_sson", kLogonSmartcardSson, &LogonSettings::allowSmartcardSson},
    {"NT_sson", kLogonNtSson, &LogonSettings::allowNtSson},
};

// Pairs an element path with the ReconnectSettings member it fills, so readReconnectOptions can
// treat both groups with the same code.
struct ReconnectGroup {
  const char* path;
  ReconnectSettings AgentConfig::*settings;
};
constexpr ReconnectGroup kReconnectGroups[] = {
    {"ReconnectOptions'ReconnectFromLogon", &AgentConfig::reconnectFromLogon},
    {"ReconnectOptions'ReconnectFromButton", &AgentConfig::reconnectFromButton},
};

// Reads one document: the text and the record it fills.
class DocumentReader {
 public:
  // Keeps the document pointer and a reference to the record without copying either, so both must
  // outlive the reader.
  DocumentReader(const char* document, AgentConfig& config)
      : document_(document), config_(config) {}

  // Looks up one value below the root and gives nullopt when it is absent, which is how callers
  // tell a missing element from an empty one. value("Logon'LogonMethod[", 2) asks for
  // "QDAgent_Configuration'Logon'LogonMethod[" with index 2, the third entry, since indexes start
  // at 0.
  std::optional<std::string> value(const std::string& path, int index = 0) const {
    return portal::ReadDocumentValue(document_, std::string(kRoot) + "'" + path, index);
  }

  // Rows are read in table order and do not depend on one another; rules that span several values
  // belong in the section methods below.
  void read(std::span<const Row> rows) {
    for (const Row& row : rows) read(row);
  }

  // Does one lookup, then converts by kind. A missing value still writes the field, with the
  // fallback, 0 or null, so reading into a record filled earlier replaces what it held.
  void read(const Row& row) {
    const std::optional<std::string> found = value(row.path);
    switch (row.kind) {
      case Kind::Boolean:
        *row.field.word(config_) = found ? BooleanOf(*found) : row.fallback;
        break;
      // The test for presence comes first, so the text is not dereferenced when the value is
      // absent.
      case Kind::ExactTrue:
        *row.field.word(config_) = found && *found == "true" ? 1 : 0;
        break;
      case Kind::Number:
        *row.field.word(config_) = found ? NumberOf(*found) : row.fallback;
        break;
      // Passing null when the element is missing clears the field, so no address from an earlier
      // document stays behind.
      case Kind::String:
        SetConfigString(row.field.text(config_), found ? found->c_str() : nullptr);
        break;
      case Kind::BoxedBoolean:
      case Kind::BoxedNumber: {
        // Starts from the fallback so that the box is filled in either case. For example, a
        // missing OnResourceRequest leaves a box holding 1, and "false" leaves one holding 0.
        uint32_t number = row.fallback;
        if (found) number = row.kind == Kind::BoxedBoolean ? BooleanOf(*found) : NumberOf(*found);
        CopyBoxedValue(row.field.boxed(config_), &number);
        break;
      }
      case Kind::RootIsPrograms:
        *row.field.word(config_) = found && *found == "programs" ? 1 : 0;
        break;
      // The comparison is exact, so letter case matters here, unlike in the Boolean kind.
      case Kind::Integration:
        *row.field.word(config_) = !found                ? kIntegrationNone
                                   : *found == "ignore"  ? kIntegrationIgnore
                                   : *found == "replace" ? kIntegrationReplace
                                                         : kIntegrationNone;
        break;
    }
  }

  // Reads the section's table, then gives the redirect flag a second chance under its other
  // spelling. The polling values come last and depend on neither.
  void readConfigurationFile() {
    read(kConfigurationFile);
    // Zero means that "RedirectNow" was absent or not true. Either spelling can therefore switch
    // the redirect on, and a false in one does not cancel a true in the other.
    if (config_.redirectNow == 0) {
      if (std::optional<std::string> redirect = value("ConfigurationFile'Location#redirectNow")) {
        config_.redirectNow = BooleanOf(*redirect);
      }
    }
    read(kConfigurationPoll);
  }

  // Applies the request table first and then sets the start refresh by hand. Its forceDefault flag
  // still comes from the document.
  void readRequests() {
    read(kRequests);
    // Refreshing when the agent starts is always on and cannot be changed.
    const uint32_t on = 1;
    CopyBoxedValue(&config_.refreshOnApplicationStart.value, &on);
    config_.refreshOnApplicationStart.modifiable = 0;
  }

  // Works out the logon settings in steps that build on each other: the default method, the flags,
  // smartcard auto logon, password saving and NDS, and finally the list of methods. The list
  // decides which methods are allowed, and its first entry becomes the chosen one.
  void readLogon() {
    LogonSettings& logon = config_.logon;
    const uint32_t prompt = kLogonPrompt;
    CopyBoxedValue(&logon.logonMethod, &prompt);
    // Stands when the document lists no known method; the loop below replaces it from the entry at
    // index 0.
    logon.firstListedMethod = kLogonPrompt;
    read(kLogonFlags);

    // Both fields start as off because the document can only raise them below.
    logon.smartcardRoaming = kSmartcardRoamingOff;
    logon.smartcardRoamingAttribute = kSmartcardRoamingOff;
    // Comparing the optional directly makes an absent element unequal to "true", so no separate
    // presence test is needed. Letter case counts here.
    if (value("Logon'EnableSmartcardPromptAutoLogon") == "true") {
      logon.smartcardRoaming = 1;
      logon.smartcardRoamingAttribute = kSmartcardRoamingOn;
      // Looked at only when auto logon is on, so "disconnect" alone has no effect. Any other text
      // keeps kSmartcardRoamingOn.
      if (value("Logon'EnableSmartcardPromptAutoLogon#onremove") == "disconnect") {
        logon.smartcardRoamingAttribute = kSmartcardRoamingDisconnect;
      }
    }

    read(kLogonSaving);
    logon.ssonActive = 0;
    if (logon.supportNds == 1) {
      if (std::optional<std::string> tree = value("Logon'NDS_Settings'DefaultTree")) {
        std::memcpy(logon.ndsDefaultTree, tree->c_str(), tree->size() + 1);  // under 256 characters
      }
    }

    // Takes the numbered entries from 0 upward until one is absent or unknown. A list of "sson",
    // "prompt" sets allowSson and allowPrompt, and leaves kLogonSson as the first listed method.
    for (int index = 0;; ++index) {
      const std::optional<std::string> method = value("Logon'LogonMethod[", index);
      const LogonMethodText* known = nullptr;
      for (const LogonMethodText& row : kLogonMethods) {
        if (method && StrICmpMb(row.text, method->c_str()) == 0) known = &row;
      }
      // An unknown name ends the list just as a missing entry does: with "prompt", "other", "sson"
      // the third entry is not reached and allowSson is not set.
      if (known == nullptr) break;
      logon.*known->allow = 1;
      if (index == 0) logon.firstListedMethod = known->method;
    }
    // At least one method must be allowed once this is done. Prompting is switched on when no flag
    // is set, which matches the kLogonPrompt kept in firstListedMethod.
    bool anyAllowed = false;
    for (const LogonMethodText& row : kLogonMethods)
      anyAllowed = anyAllowed || logon.*row.allow != 0;
    if (!anyAllowed) logon.allowPrompt = 1;
    // Replaces the prompt put in the box at the top, so the box and firstListedMethod agree when
    // the method ends.
    CopyBoxedValue(&logon.logonMethod, &logon.firstListedMethod);
  }

  void readUserInterface() {
    read(kUserInterface);
    config_.remoteAccess = 1;
  }

  // Fills the record's two cleanup flags, then copies the refresh settings to the machine key.
  // Those three go to the registry and not into the record.
  void readFileCleanup() {
    read(kFileCleanup);
    portal::RegKey key;
    // A key that cannot be opened does not end the read: the loop still runs, but its writes are
    // skipped.
    const bool open = portal::OpenMachineAgentKey(true, key) == ce::ERROR_SUCCESS;
    for (const MachineRow& row : kFileCleanupRefresh) {
      const std::optional<std::string> found = value(row.path);
      uint32_t number = row.fallback;
      if (found) number = row.kind == Kind::Boolean ? BooleanOf(*found) : NumberOf(*found);
      if (open) portal::WriteDwordValue(key.get(), row.value, number);
    }
  }

  // Builds the new list apart from the record and swaps it in at the end, so the record does not
  // hold a half-built list. If no usable address is found, the list already in the record stays.
  void readFailover() {
    BackupLocation* list = nullptr;
    // Points at the link the next node goes into: first the list head, then the last node's next.
    // Nodes keep document order without a walk to the end.
    BackupLocation** tail = &list;
    // The bound applies to positions in the document, so entries skipped as malformed count
    // towards it too.
    for (int index = 0; index < kMaxBackupLocations; ++index) {
      const std::optional<std::string> address = value("Failover'Location[", index);
      // A missing entry ends the list, while an address that ValidateUrl refuses is passed over
      // and the search goes on.
      if (!address) break;
      if (!ValidateUrl(address->c_str())) continue;
      void* block = nullptr;
      char* copy = DuplicateConfigString(address->c_str());
      // The copy is made before the node, so it has to be freed by hand when the node fails; it
      // belongs to no list yet. Running out of memory also drops the record's existing list,
      // leaving no backup locations.
      if (copy == nullptr || RuntimeCalloc(sizeof(BackupLocation), &block) != RT_OK) {
        if (copy) RuntimeFree(copy);
        FreeBackupLocations(&list);
        FreeBackupLocations(&config_.backupLocations);
        return;
      }
      auto* node = static_cast<BackupLocation*>(block);
      node->address = copy;
      *tail = node;
      // The node came from a zeroed block, so its next is null and the list is terminated after
      // each append.
      tail = &node->next;
    }
    if (list == nullptr) return;
    // The old nodes must be freed before the head is overwritten, as nothing else here points to
    // them.
    FreeBackupLocations(&config_.backupLocations);
    config_.backupLocations = list;
  }

  // Remote access stays on if no method is listed, or if "Remote" is the first or second entry. A
  // first entry of another kind followed by "Remote" therefore changes nothing, whereas "Remote"
  // in third place is not seen.
  void readApplicationAccess() {
    config_.remoteAccess = 1;
    config_.appAccessNotRemote = 0;
    const std::optional<std::string> first = value("AppAccess'AppAccessMethod[", 0);
    if (!first || *first == "Remote") return;
    const std::optional<std::string> second = value("AppAccess'AppAccessMethod[", 1);
    if (second && *second == "Remote") return;
    config_.appAccessNotRemote = 1;
    // Overrides what readUserInterface stored, so this method has to run after it; the other way
    // round, both this switch and remoteAccess would be set again.
    config_.showReconnectSettings = 0;
    config_.remoteAccess = 0;
  }

  // Fills both reconnect groups and then the launch option. The flags are given defaults, but the
  // boxed values are written only when the document has them, so an absent one leaves its box as
  // it was.
  void readReconnectOptions() {
    for (const ReconnectGroup& group : kReconnectGroups) {
      ReconnectSettings& settings = config_.*group.settings;
      const std::string base = group.path;
      const std::optional<std::string> forceDefault = value(base + "#forcedefault");
      settings.forceDefault = forceDefault ? BooleanOf(*forceDefault) : 0;
      const std::optional<std::string> modifiable = value(base + "#modifiable");
      settings.modifiable = modifiable ? BooleanOf(*modifiable) : 1;
      const std::optional<std::string> disconnected = value(base + "'Disconnected");
      if (disconnected) {
        const uint32_t on = BooleanOf(*disconnected);
        CopyBoxedValue(&settings.disconnected, &on);
      } else {
        // Without a Disconnected element the setting cannot be changed, even if the document says
        // modifiable is "true". That is why this comes after the flag is read.
        settings.modifiable = 0;
      }
      if (const std::optional<std::string> active = value(base + "'Active")) {
        const uint32_t on = BooleanOf(*active);
        CopyBoxedValue(&settings.active, &on);
      }
    }
    if (const std::optional<std::string> withLaunch =
            value("ReconnectOptions'ReconnectWithLaunch")) {
      const uint32_t on = BooleanOf(*withLaunch);
      CopyBoxedValue(&config_.reconnectWithLaunch, &on);
    }
  }

 private:
  // Borrowed text, which the reader neither changes nor frees.
  const char* document_;
  AgentConfig& config_;
};

// Adapts OnSessionOptionsRead to the callback signature of the walk, where the record and the
// descriptor arrive as untyped pointers. The context must be the AgentConfig put into the walk by
// Cfgenum_ReadConfigDocument.
int sessionOptionsRead(void* context, void* descriptor, PortalError*) {
  OnSessionOptionsRead(static_cast<AgentConfig*>(context),
                       static_cast<SessionOptionsDescriptor*>(descriptor));
  return 0;
}

}  // namespace

const ElementHandler ConfigDocumentTable[1] = {
    {kRoot, XmlNoStart, Cfgenum_ReadConfigDocument, nullptr, 0, kRoot},
};

// The 1 is the number of rows in ConfigDocumentTable and must change along with it.
int WalkConfigDocument(XmlWalkContext* walk) { return XmlDispatch(walk, ConfigDocumentTable, 1); }

// Takes over the descriptor's options: the record's former options are freed and the new pointer
// is stored without a copy. A null descriptor, or one without options, leaves the record alone.
void OnSessionOptionsRead(AgentConfig* config, SessionOptionsDescriptor* descriptor) {
  if (descriptor == nullptr || descriptor->options == nullptr) return;
  FreeSessionOptions(&config->sessionOptions);
  config->sessionOptions = descriptor->options;
}

// Checks that the root element is complete, reads the sections in order, then checks the required
// addresses before going on to session and reconnect options. The result is 0 on each path, so
// callers learn the outcome from config->valid.
int Cfgenum_ReadConfigDocument(XmlWalkContext* walk, const char* fullPath) {
  auto* config = static_cast<AgentConfig*>(walk->context);
  const char* document = walk->document;
  // Cleared before the first check, so that an early return cannot leave a valid flag from a
  // previous read.
  config->valid = 0;
  const char* element = XmlFind(document, fullPath, 0);
  // A document cut off before the root's end is turned away here, before its values touch the
  // record or the registry.
  if (element == nullptr || XmlEndOfElement(element) == nullptr) return 0;
  config->valid = 1;

  DocumentReader reader(document, *config);
  reader.read(kFolderDisplay);
  reader.read(kDesktopIntegration);
  reader.readConfigurationFile();
  reader.readRequests();
  reader.readLogon();
  reader.readUserInterface();
  reader.readFileCleanup();
  // With a nonzero backupIndex the existing list of backup locations is kept, rather than replaced
  // by the one in this document.
  if (config->backupIndex == 0) reader.readFailover();
  reader.readApplicationAccess();

  // The configuration, enumeration and launch addresses are all required. When one is missing, the
  // fields read so far stay filled and the registry values stay written, but the record is marked
  // invalid and the remaining sections are not read.
  if (config->configUrl == nullptr || config->enumUrl == nullptr || config->launchUrl == nullptr) {
    config->valid = 0;
    return 0;
  }

  // Released before the walk, because a document without VEX_Options may bring no replacement and
  // must not keep the former options.
  FreeSessionOptions(&config->sessionOptions);
  // The record travels as the walk's context and comes back to sessionOptionsRead as its first
  // argument.
  XmlWalkContext options{walk->document, "QDAgent_Configuration'VEX_Options", config,
                         sessionOptionsRead};
  ReadSessionOptions(&options, options.path);
  reader.readReconnectOptions();
  return 0;
}

}  // namespace kvl
