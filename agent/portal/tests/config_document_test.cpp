// The configuration document reader: a rich "config.xml" and small variants
// give the expected records; the machine agent key gets its clean-up values.
#include "support.h"

#include "agent/portal/config_document.h"
#include "agent/portal/registry_store.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace kvl::testing {
namespace {

std::string fixture(const char* name) {
  std::ifstream file(std::string(PORTAL_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Replaces the first occurrence of `from` (which must be there).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // A text that lacks the searched part would come back unchanged and let a case test the wrong
  // document, so its absence is reported as a failure.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A minimal valid document with extra elements inside the root.
std::string minimalWith(const std::string& inside) {
  // The extra elements go directly before the root's end tag, so they follow the elements that the
  // minimal document already has.
  return replaced(fixture("minimal.xml"), "</QDAgent_Configuration>",
                  inside + "</QDAgent_Configuration>");
}

class ConfigDocumentTest : public PortalTest {
 protected:
  // Runs one document through the walk into a freshly reset config_. Tests may call it repeatedly:
  // earlier results are released first, while the two settings below keep their values between
  // calls.
  void read(std::string text) {
    ResetAgentConfig(&config_);
    // The backup index and the current list are put in after the reset, which would otherwise wipe
    // them.
    config_.backupIndex = backupIndex_;
    if (keepList_) config_.backupLocations = Backups({"http://current/"});
    document_ = std::move(text);
    // The walk takes a mutable pointer, so the text is held in a string that the fixture owns.
    XmlWalkContext walk{document_.data(), "QDAgent_Configuration", &config_, nullptr};
    EXPECT_EQ(WalkConfigDocument(&walk), 0);
  }
  std::string document_;
  // Set by a test before read(): the index placed in the record, and whether the record starts
  // with a current failover list.
  int32_t backupIndex_ = 0;
  bool keepList_ = false;
};

// The marker 0xDEAD separates a value that was not stored from a stored 0, so comparing with 0
// also proves that the box exists.
uint32_t valueOf(const uint32_t* boxed) { return boxed ? *boxed : 0xDEADu; }

// A null list gives an empty vector, so an absent list and one without nodes look alike here;
// callers check the list record for null separately.
std::vector<uint32_t> codes(const OptionNode* node) {
  std::vector<uint32_t> out;
  for (; node; node = node->next) out.push_back(node->code);
  return out;
}

TEST_F(ConfigDocumentTest, RichDocumentGivesTheExpectedRecord) {
  read(fixture("config.xml"));
  const AgentConfig& c = config_;
  EXPECT_EQ(c.valid, 1u);

  EXPECT_EQ(valueOf(c.startMenuEnabled.value), 1u);
  EXPECT_EQ(c.startMenuEnabled.forceDefault, 1u);
  EXPECT_EQ(c.startMenuEnabled.modifiable, 0u);
  EXPECT_STREQ(c.startMenuRootFolder.value, "Korvel Apps");
  EXPECT_EQ(c.startMenuRootIsPrograms, 1u);
  EXPECT_EQ(valueOf(c.desktopEnabled.value), 1u);
  EXPECT_EQ(c.desktopEnabled.modifiable, 0u);
  EXPECT_STREQ(c.desktopIconName.value, "Korvel & Co");
  EXPECT_EQ(c.desktopIconName.forceDefault, 1u);
  EXPECT_EQ(c.desktopIconName.modifiable, 1u);
  EXPECT_STREQ(c.desktopIconLocation, "http://portal.example/Korvel/icon.ico");
  EXPECT_EQ(c.desktopIconLocationReplaceServer, 1u);
  // The expected 0 is a stored value: a missing box would have given 0xDEAD.
  EXPECT_EQ(valueOf(c.systemTrayEnabled.value), 0u);
  EXPECT_EQ(c.systemTrayEnabled.forceDefault, 1u);
  EXPECT_EQ(c.startMenuIntegration, kIntegrationReplace);
  EXPECT_EQ(c.desktopIntegration, kIntegrationIgnore);

  EXPECT_STREQ(c.configUrl, "http://portal.example/Korvel/QDAgent/config.xml");
  EXPECT_EQ(c.configUrlForceDefault, 1u);
  EXPECT_EQ(c.configUrlModifiable, 0u);
  EXPECT_EQ(c.configUrlReplaceServer, 1u);
  EXPECT_EQ(c.redirectNow, 1u);
  EXPECT_EQ(c.configPollEnabled, 1u);
  EXPECT_EQ(c.configPollPeriod, 12u);

  EXPECT_STREQ(c.enumUrl, "http://portal.example/Korvel/enum");
  EXPECT_EQ(c.enumUrlReplaceServer, 1u);
  EXPECT_STREQ(c.enumSmartcardUrl, "https://portal.example/Korvel/enum_sc");
  EXPECT_EQ(c.enumSmartcardUrlReplaceServer, 0u);
  EXPECT_STREQ(c.enumIntegratedUrl, "http://portal.example/Korvel/enum_int");
  EXPECT_EQ(c.enumIntegratedUrlReplaceServer, 1u);
  EXPECT_STREQ(c.launchUrl, "http://portal.example/Korvel/launch");
  EXPECT_STREQ(c.launchSmartcardUrl, "http://portal.example/Korvel/launch_sc");
  EXPECT_EQ(c.launchSmartcardUrlReplaceServer, 1u);
  EXPECT_STREQ(c.launchIntegratedUrl, "http://portal.example/Korvel/launch_int");
  EXPECT_STREQ(c.reconnectUrl, "http://portal.example/Korvel/reconnect");
  EXPECT_STREQ(c.reconnectSmartcardUrl, "http://portal.example/Korvel/reconnect_sc");
  EXPECT_STREQ(c.reconnectIntegratedUrl, "http://portal.example/Korvel/reconnect_int");
  EXPECT_EQ(c.reconnectIntegratedUrlReplaceServer, 1u);

  // Refreshing at start is always on and not modifiable, whatever the document says.
  EXPECT_EQ(valueOf(c.refreshOnApplicationStart.value), 1u);
  EXPECT_EQ(c.refreshOnApplicationStart.forceDefault, 1u);
  EXPECT_EQ(c.refreshOnApplicationStart.modifiable, 0u);
  EXPECT_EQ(valueOf(c.refreshOnResourceRequest.value), 0u);
  EXPECT_EQ(c.refreshOnResourceRequest.forceDefault, 1u);
  EXPECT_EQ(c.refreshOnResourceRequest.modifiable, 0u);
  EXPECT_EQ(valueOf(c.refreshPoll.value), 1u);
  EXPECT_EQ(valueOf(c.refreshPollPeriod), 6u);

  // Logon: "sson", "PROMPT", "smartcard_prompt", then an unknown method ends the list.
  EXPECT_EQ(valueOf(c.logon.logonMethod), kLogonSson);
  // The first method in the document is recorded twice, as the boxed selection above and as this
  // plain field.
  EXPECT_EQ(c.logon.firstListedMethod, kLogonSson);
  EXPECT_EQ(c.logon.allowSson, 1u);
  EXPECT_EQ(c.logon.allowPrompt, 1u);
  EXPECT_EQ(c.logon.allowSmartcardPrompt, 1u);
  EXPECT_EQ(c.logon.allowAnonymous, 0u);
  EXPECT_EQ(c.logon.enableSavePassword, 1u);
  EXPECT_EQ(c.logon.smartcardRoaming, 1u);
  EXPECT_EQ(c.logon.smartcardRoamingAttribute, kSmartcardRoamingDisconnect);
  EXPECT_EQ(c.logon.supportNds, 1u);
  EXPECT_STREQ(c.logon.ndsDefaultTree, "CORP_TREE");
  EXPECT_EQ(c.logon.modifiable, 1u);

  EXPECT_EQ(c.showServerSettings, 1u);
  EXPECT_EQ(c.showFolderDisplaySettings, 0u) << "exact \"true\" only";
  EXPECT_EQ(c.showRefreshSettings, 1u);
  EXPECT_EQ(c.showReconnectSettings, 1u);
  EXPECT_EQ(c.cleanupAtLogoff, 1u);
  EXPECT_EQ(c.cleanupAtExit, 0u);

  EXPECT_EQ(BackupAddresses(c.backupLocations),
            (std::vector<std::string>{"http://backup1.example/Korvel/QDAgent/config.xml",
                                      "https://backup3.example:8443/config.xml"}));
  EXPECT_EQ(c.remoteAccess, 1u) << "another method followed by Remote";
  EXPECT_EQ(c.appAccessNotRemote, 0u);

  ASSERT_NE(c.sessionOptions, nullptr);
  const SessionOptions& options = *c.sessionOptions;
  ASSERT_NE(options.display, nullptr);
  // Percentages are stored as the numbers in the document, while the modes, colours, audio
  // qualities and key settings below are codes from the tables in session_options.h.
  EXPECT_EQ(codes(options.display->percents), (std::vector<uint32_t>{50, 75, 100}));
  ASSERT_NE(options.display->dimensions, nullptr);
  EXPECT_EQ(options.display->dimensions->width, 640u);
  ASSERT_NE(options.display->dimensions->next, nullptr);
  EXPECT_EQ(options.display->dimensions->next->height, 600u);
  EXPECT_EQ(options.display->dimensions->next->next, nullptr)
      << "a dimension without height ends the list";
  EXPECT_EQ(codes(options.display->modes), (std::vector<uint32_t>{kModeSeamless, kModeFullscreen}));
  // The document supplies only what is offered; the reader fills in no selection.
  EXPECT_EQ(options.display->selection, nullptr);
  ASSERT_NE(options.colour, nullptr);
  // These are codes, not document texts: in kColourTexts the text "8" has code 4 and "4" has code
  // 3.
  EXPECT_EQ(codes(options.colour->nodes), (std::vector<uint32_t>{4, 3})) << "\"x\" ends the list";
  ASSERT_NE(options.audio, nullptr);
  // Codes 4 and 1 stand for the texts "high" and "off", in document order rather than sorted.
  EXPECT_EQ(codes(options.audio->nodes), (std::vector<uint32_t>{4, 1}));
  ASSERT_NE(options.keyPassthrough, nullptr);
  // Codes 3 and 2 stand for the texts "fullscreenonly" and "remote".
  EXPECT_EQ(codes(options.keyPassthrough->nodes), (std::vector<uint32_t>{3, 2}));
  EXPECT_STREQ(options.templateFile, "template.vex");

  EXPECT_EQ(c.reconnectFromLogon.forceDefault, 1u);
  EXPECT_EQ(c.reconnectFromLogon.modifiable, 1u);
  EXPECT_EQ(valueOf(c.reconnectFromLogon.disconnected), 1u);
  EXPECT_EQ(valueOf(c.reconnectFromLogon.active), 0u);
  EXPECT_EQ(c.reconnectFromButton.modifiable, 0u) << "no Disconnected element";
  // An absent element leaves the pointer null, whereas the 0 checked for reconnectFromLogon.active
  // above is a stored value.
  EXPECT_EQ(c.reconnectFromButton.disconnected, nullptr);
  EXPECT_EQ(valueOf(c.reconnectFromButton.active), 1u);
  EXPECT_EQ(valueOf(c.reconnectWithLaunch), 1u);

  // The machine agent key's clean-up values.
  EXPECT_EQ(GetDword(ce::HKEY_LOCAL_MACHINE, kAgentKeyPath, "PersistentDesktopIcons"), 0u);
  EXPECT_EQ(GetDword(ce::HKEY_LOCAL_MACHINE, kAgentKeyPath, "DirectoryDepth"), 3u);
  EXPECT_EQ(GetDword(ce::HKEY_LOCAL_MACHINE, kAgentKeyPath, "DeleteBasedOnFilenamesOnly"), 1u);
}

// The text a real XML parser finds at an element path ("'" between names,
// "#" before an attribute), trimmed; nothing when xmllint is not installed.
std::optional<std::string> xmllintValue(const std::string& file, const std::string& path) {
  // Turns the document path into an XPath below the root: "Logon'NDS_Settings'DefaultTree" becomes
  // "/QDAgent_Configuration/Logon/NDS_Settings/DefaultTree".
  std::string xpath = "/QDAgent_Configuration/";
  for (char c : path) {
    if (c == '\'')
      xpath += '/';
    else if (c == '#')
      xpath += "/@";
    else
      xpath += c;
  }
  // normalize-space strips the blanks around the value, as the reader does. The expression and the
  // file name stand in single quotes for the shell, so neither may contain one; the path's own
  // quotes have become slashes by now.
  const std::string command =
      "xmllint --xpath 'normalize-space(" + xpath + ")' '" + file + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char chunk[256];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  // A nonzero exit status, for instance for a file that cannot be parsed, gives no value at all.
  if (::pclose(pipe) != 0) return {};
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // An element that does not exist gives an empty string rather than nullopt, because
  // normalize-space of an empty node set is empty.
  return output;
}

TEST_F(ConfigDocumentTest, AddressesAgreeWithARealXmlParser) {
  // Without the tool every lookup would come back empty and fail the test, so it is skipped
  // instead.
  if (std::system("xmllint --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xmllint is not installed";
  const std::string file = std::string(PORTAL_TEST_DATA) + "/config.xml";
  read(fixture("config.xml"));
  struct Case {
    const char* path;
    // Lambdas without captures convert to this function pointer type, which lets a table row name
    // the record field to compare.
    const char* (*field)(const AgentConfig&);
  };
  const Case kCases[] = {
      {"ConfigurationFile'Location",
       [](const AgentConfig& c) -> const char* { return c.configUrl; }},
      {"Request'Enumeration'Location",
       [](const AgentConfig& c) -> const char* { return c.enumUrl; }},
      {"Request'Enumeration'Smartcard_Location",
       [](const AgentConfig& c) -> const char* { return c.enumSmartcardUrl; }},
      {"Request'Enumeration'Integrated_Location",
       [](const AgentConfig& c) -> const char* { return c.enumIntegratedUrl; }},
      {"Request'Resource'Location",
       [](const AgentConfig& c) -> const char* { return c.launchUrl; }},
      {"Request'Resource'Smartcard_Location",
       [](const AgentConfig& c) -> const char* { return c.launchSmartcardUrl; }},
      {"Request'Resource'Integrated_Location",
       [](const AgentConfig& c) -> const char* { return c.launchIntegratedUrl; }},
      {"Request'Reconnect'Location",
       [](const AgentConfig& c) -> const char* { return c.reconnectUrl; }},
      {"Request'Reconnect'Smartcard_Location",
       [](const AgentConfig& c) -> const char* { return c.reconnectSmartcardUrl; }},
      {"Request'Reconnect'Integrated_Location",
       [](const AgentConfig& c) -> const char* { return c.reconnectIntegratedUrl; }},
      {"FolderDisplay'StartMenuDisplay'RootFolder",
       [](const AgentConfig& c) -> const char* { return c.startMenuRootFolder.value; }},
      {"FolderDisplay'DesktopDisplay'Icon'Name",
       [](const AgentConfig& c) -> const char* { return c.desktopIconName.value; }},
      {"FolderDisplay'DesktopDisplay'Icon'Location",
       [](const AgentConfig& c) -> const char* { return c.desktopIconLocation; }},
      {"Logon'NDS_Settings'DefaultTree",
       [](const AgentConfig& c) -> const char* { return c.logon.ndsDefaultTree; }},
      {"VEX_Options'VEX_TemplateFile",
       [](const AgentConfig& c) -> const char* {
         // Every other row reads the record directly; this one goes through sessionOptions, which
         // is null when the document has no options element.
         return c.sessionOptions ? c.sessionOptions->templateFile : nullptr;
       }},
  };
  for (const Case& c : kCases) {
    const std::optional<std::string> expected = xmllintValue(file, c.path);
    ASSERT_TRUE(expected) << c.path;
    // Building a std::string from a null pointer is undefined, so the field is checked before the
    // comparison.
    ASSERT_NE(c.field(config_), nullptr) << c.path;
    EXPECT_EQ(std::string(c.field(config_)), *expected) << c.path;
  }
}

TEST_F(ConfigDocumentTest, MinimalDocumentTakesTheDefaults) {
  read(fixture("minimal.xml"));
  const AgentConfig& c = config_;
  EXPECT_EQ(c.valid, 1u);
  EXPECT_EQ(valueOf(c.startMenuEnabled.value), 1u);
  EXPECT_EQ(c.startMenuEnabled.modifiable, 1u);
  // A default is stored as a boxed 0 here; it is not left null like reconnectWithLaunch below.
  EXPECT_EQ(valueOf(c.desktopEnabled.value), 0u);
  EXPECT_EQ(valueOf(c.systemTrayEnabled.value), 1u);
  EXPECT_EQ(c.desktopIconName.value, nullptr);
  EXPECT_EQ(c.configUrlModifiable, 1u);
  EXPECT_EQ(valueOf(c.refreshOnResourceRequest.value), 1u);
  EXPECT_EQ(valueOf(c.refreshPoll.value), 0u);
  EXPECT_EQ(valueOf(c.refreshPollPeriod), 0u);
  EXPECT_EQ(valueOf(c.logon.logonMethod), kLogonPrompt);
  EXPECT_EQ(c.logon.allowPrompt, 1u) << "no LogonMethod: prompt";
  EXPECT_EQ(c.logon.modifiable, 1u);
  EXPECT_EQ(c.remoteAccess, 1u);
  EXPECT_EQ(c.sessionOptions, nullptr);
  EXPECT_EQ(c.reconnectFromLogon.modifiable, 0u);
  // These settings have no default: without their elements in the document the pointers stay null.
  EXPECT_EQ(c.reconnectWithLaunch, nullptr);
  EXPECT_EQ(c.backupLocations, nullptr);
  // The clean-up values are written even for a document that does not mention them, and each
  // differs from what the rich document gives: 1, 255 and 0 against 0, 3 and 1.
  EXPECT_EQ(GetDword(ce::HKEY_LOCAL_MACHINE, kAgentKeyPath, "PersistentDesktopIcons"), 1u);
  EXPECT_EQ(GetDword(ce::HKEY_LOCAL_MACHINE, kAgentKeyPath, "DirectoryDepth"), 255u);
  EXPECT_EQ(GetDword(ce::HKEY_LOCAL_MACHINE, kAgentKeyPath, "DeleteBasedOnFilenamesOnly"), 0u);
}

TEST_F(ConfigDocumentTest, InvalidDocuments) {
  const std::string minimal = fixture("minimal.xml");
  const std::string longUrl = "http://portal/" + std::string(256 - 14, 'a');
  ASSERT_EQ(longUrl.size(), 256u);
  struct Case {
    const char* name;
    std::string text;
    bool reads;  // whether the sections were read at all
  };
  const Case kCases[] = {
      {"configuration address missing",
       replaced(minimal, "<Location>http://portal/Korvel/QDAgent/config.xml</Location>", ""), true},
      {"enumeration address missing",
       replaced(minimal, "<Location>http://portal/enum</Location>", ""), true},
      {"launch address missing", replaced(minimal, "<Location>http://portal/launch</Location>", ""),
       true},
      {"empty configuration address",
       replaced(minimal, "http://portal/Korvel/QDAgent/config.xml", "  "), true},
      {"configuration address of 256 characters",
       replaced(minimal, "http://portal/Korvel/QDAgent/config.xml", longUrl), true},
      {"unterminated root", fixture("unterminated-root.xml"), false},
      {"another root element", "<Other>" + minimal + "</Other>", false},
      {"not XML", "configuration", false},
  };
  for (const Case& c : kCases) {
    read(c.text);
    EXPECT_EQ(config_.valid, 0u) << c.name;
    EXPECT_EQ(config_.sessionOptions, nullptr) << c.name;
    // A readable document gets a logon method even when it names none, so a non-null pointer here
    // tells that the sections were read although the record stayed invalid.
    EXPECT_EQ(config_.logon.logonMethod != nullptr, c.reads) << c.name;
  }
  // The other side of the limit: the same address one character shorter is accepted and stored in
  // full.
  read(replaced(minimal, "http://portal/Korvel/QDAgent/config.xml", longUrl.substr(0, 255)));
  EXPECT_EQ(config_.valid, 1u) << "255 characters";
  EXPECT_EQ(std::string(config_.configUrl).size(), 255u);
}

TEST_F(ConfigDocumentTest, BooleansAndExactTrueSwitches) {
  // Two rules are compared on the same text: boolean is the result where letter case does not
  // matter, exact the result where the text must be lower-case "true".
  struct Case {
    const char* text;
    uint32_t boolean;
    uint32_t exact;
  };
  // Blanks around the text are dropped before either rule applies, so " true " passes both. "yes"
  // and "1" pass neither.
  constexpr Case kCases[] = {
      {"true", 1, 1}, {"TRUE", 1, 0}, {"True", 1, 0}, {" true ", 1, 1}, {"yes", 0, 0}, {"1", 0, 0},
  };
  for (const Case& c : kCases) {
    const std::string v = c.text;
    // One text goes into six elements, so a single read shows both rules side by side.
    read(minimalWith(
        "<FileCleanup><Logoff>" + v + "</Logoff></FileCleanup>" +
        "<UserInterface><ServerSettings>" + v + "</ServerSettings><FolderDisplaySettings>" + v +
        "</FolderDisplaySettings><RefreshSettings>" + v + "</RefreshSettings><ReconnectSettings>" +
        v + "</ReconnectSettings></UserInterface>" + "<Logon><EnableSmartcardPromptAutoLogon>" + v +
        "</EnableSmartcardPromptAutoLogon></Logon>"));
    // Of the six elements this is the one read without regard to letter case.
    EXPECT_EQ(config_.cleanupAtLogoff, c.boolean) << c.text;
    EXPECT_EQ(config_.showServerSettings, c.exact) << c.text;
    EXPECT_EQ(config_.showFolderDisplaySettings, c.exact) << c.text;
    EXPECT_EQ(config_.showRefreshSettings, c.exact) << c.text;
    EXPECT_EQ(config_.showReconnectSettings, c.exact) << c.text;
    EXPECT_EQ(config_.logon.smartcardRoaming, c.exact) << c.text;
    // The attribute follows the switch: 1 when roaming is on and 0 when it is off.
    EXPECT_EQ(config_.logon.smartcardRoamingAttribute, c.exact) << c.text;
  }
}

TEST_F(ConfigDocumentTest, LogonListOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> methods;
    // The selected method is the first one listed, or prompt when the list has no usable first
    // entry; allowed holds the methods collected before the list ended.
    uint32_t selected;
    std::set<uint32_t> allowed;
  };
  // An unknown method in first place ends the list at once, so "kerberos", "sson" gives the same
  // result as no method at all. An empty element ends it as well, which is why "sson" after it is
  // not allowed.
  const Case kCases[] = {
      {"sson then prompt", {"sson", "prompt"}, kLogonSson, {kLogonSson, kLogonPrompt}},
      {"none", {}, kLogonPrompt, {kLogonPrompt}},
      {"unknown first", {"kerberos", "sson"}, kLogonPrompt, {kLogonPrompt}},
      {"any letter case",
       {"NT_SSON", "Smartcard_Sson"},
       kLogonNtSson,
       {kLogonNtSson, kLogonSmartcardSson}},
      {"all six",
       {"anonymous", "prompt", "sson", "smartcard_prompt", "smartcard_sson", "NT_sson"},
       kLogonAnonymous,
       {0, 1, 2, 3, 4, 5}},
      {"empty value ends the list", {"anonymous", "", "sson"}, kLogonAnonymous, {kLogonAnonymous}},
  };
  for (const Case& c : kCases) {
    std::string logon = "<Logon>";
    for (const std::string& method : c.methods)
      logon += "<LogonMethod>" + method + "</LogonMethod>";
    read(minimalWith(logon + "</Logon>"));
    EXPECT_EQ(valueOf(config_.logon.logonMethod), c.selected) << c.name;
    EXPECT_EQ(config_.logon.firstListedMethod, c.selected) << c.name;
    // The array is indexed by method code, so its order has to follow the kLogon constants: prompt
    // first, then anonymous, and so on.
    const uint32_t flags[] = {config_.logon.allowPrompt,        config_.logon.allowAnonymous,
                              config_.logon.allowSson,          config_.logon.allowSmartcardPrompt,
                              config_.logon.allowSmartcardSson, config_.logon.allowNtSson};
    // All methods are checked, not just the listed ones, so a flag that is set without reason
    // fails too.
    for (uint32_t method = 0; method < kLogonMethodCount; ++method) {
      EXPECT_EQ(flags[method], c.allowed.count(method) ? 1u : 0u) << c.name << " method " << method;
    }
  }
}

TEST_F(ConfigDocumentTest, FailoverLocations) {
  std::string seven = "<Failover>";
  for (int i = 1; i <= 7; ++i) seven += "<Location>http://b" + std::to_string(i) + "/</Location>";
  seven += "</Failover>";
  // All seven addresses are valid, so the missing sixth and seventh show the limit of five and not
  // a refusal.
  read(minimalWith(seven));
  EXPECT_EQ(BackupAddresses(config_.backupLocations),
            (std::vector<std::string>{"http://b1/", "http://b2/", "http://b3/", "http://b4/",
                                      "http://b5/"}));

  // Only five elements are looked at, invalid ones among them.
  read(
      minimalWith("<Failover><Location>bad</Location><Location>http://b1/</Location><Location>ftp:/"
                  "/x/</Location>"
                  "<Location>http://b2/</Location><Location>http://10.0.0.1</Location>"
                  "<Location>http://b3/</Location></Failover>"));
  // The five elements looked at are "bad", b1, the ftp address, b2 and the bare numeric address.
  // The first, third and fifth are refused, and b3 is the sixth element, so it is not reached.
  EXPECT_EQ(BackupAddresses(config_.backupLocations),
            (std::vector<std::string>{"http://b1/", "http://b2/"}));

  // The first absent value ends the walk.
  read(
      minimalWith("<Failover><Location>http://b1/</Location><Location/><Location>http://b2/</"
                  "Location></Failover>"));
  // An empty element behaves differently from an invalid one: "bad" above was passed over, while
  // this one stops the walk before b2.
  EXPECT_EQ(BackupAddresses(config_.backupLocations), std::vector<std::string>{"http://b1/"});

  // From here on read() starts with a current list in the record, so the checks can tell a kept
  // list from a replaced one.
  keepList_ = true;
  read(minimalWith("<Failover><Location>bad</Location></Failover>"));
  EXPECT_EQ(BackupAddresses(config_.backupLocations), std::vector<std::string>{"http://current/"})
      << "no address taken: the list stays";
  // keepList_ is still set. The document now offers valid addresses, so the nonzero index is what
  // keeps the current list.
  backupIndex_ = 2;
  read(minimalWith(seven));
  EXPECT_EQ(BackupAddresses(config_.backupLocations), std::vector<std::string>{"http://current/"})
      << "on a backup server the current list stays";
}

TEST_F(ConfigDocumentTest, RedirectAttributeInEitherSpelling) {
  struct Case {
    const char* attributes;
    uint32_t redirect;
  };
  // One spelling with a true value is enough: in the third row RedirectNow is false, yet
  // redirectNow in capitals turns the redirect on.
  constexpr Case kCases[] = {
      {"RedirectNow=\"true\"", 1},
      {"redirectNow=\"true\"", 1},
      {"RedirectNow=\"false\" redirectNow=\"TRUE\"", 1},
      {"RedirectNow=\"no\"", 0},
      {"", 0},
  };
  for (const Case& c : kCases) {
    // The searched text includes the start of the configuration address, so the attributes land on
    // that Location and not on those of the enumeration or launch address. Without attributes the
    // tag becomes "<Location >", which is still well formed.
    read(replaced(fixture("minimal.xml"), "<Location>http://portal/Korvel",
                  std::string("<Location ") + c.attributes + ">http://portal/Korvel"));
    EXPECT_EQ(config_.redirectNow, c.redirect) << c.attributes;
  }
}

TEST_F(ConfigDocumentTest, ApplicationAccessMethods) {
  struct Case {
    const char* name;
    const char* element;
    uint32_t remote;
  };
  // Remote may stand anywhere in the list, but its letter case counts: "remote" is treated as
  // another method. A document without the AppAccess element counts as remote.
  constexpr Case kCases[] = {
      {"no AppAccess", "", 1},
      {"Remote only", "<AppAccess><AppAccessMethod>Remote</AppAccessMethod></AppAccess>", 1},
      {"single other method", "<AppAccess><AppAccessMethod>Streaming</AppAccessMethod></AppAccess>",
       0},
      {"two others",
       "<AppAccess><AppAccessMethod>A</AppAccessMethod><AppAccessMethod>B</AppAccessMethod></"
       "AppAccess>",
       0},
      {"other then Remote",
       "<AppAccess><AppAccessMethod>A</AppAccessMethod><AppAccessMethod>Remote</AppAccessMethod></"
       "AppAccess>",
       1},
      {"remote in lower case", "<AppAccess><AppAccessMethod>remote</AppAccessMethod></AppAccess>",
       0},
  };
  for (const Case& c : kCases) {
    // The document asks for the reconnect settings in every case, so showReconnectSettings below
    // depends on the access methods alone.
    read(minimalWith(
        std::string("<UserInterface><ReconnectSettings>true</ReconnectSettings></UserInterface>") +
        c.element));
    EXPECT_EQ(config_.remoteAccess, c.remote) << c.name;
    // The two flags are opposites: exactly one of them is 1 after a read.
    EXPECT_EQ(config_.appAccessNotRemote, 1 - c.remote) << c.name;
    EXPECT_EQ(config_.showReconnectSettings, c.remote) << c.name;
  }
}

TEST_F(ConfigDocumentTest, ColourOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::vector<uint32_t> codes;
  };
  // "16" is not in kColourTexts and stands first, so it ends the list before "8" is looked at and
  // no list record is made.
  const Case kCases[] = {
      {"all four", {"1", "2", "4", "8"}, {1, 2, 3, 4}},
      {"unknown ends the list", {"8", "4", "x", "2"}, {4, 3}},
      {"sixteen is not offered", {"16", "8"}, {}},
  };
  for (const Case& c : kCases) {
    std::string colour = "<VEX_Options><ColorDepth>";
    for (const std::string& value : c.values) colour += "<Options>" + value + "</Options>";
    read(minimalWith(colour + "</ColorDepth></VEX_Options>"));
    // The options element is present in every case, so the record exists even when no colour was
    // accepted.
    ASSERT_NE(config_.sessionOptions, nullptr) << c.name;
    if (c.codes.empty()) {
      EXPECT_EQ(config_.sessionOptions->colour, nullptr) << c.name;
    } else {
      ASSERT_NE(config_.sessionOptions->colour, nullptr) << c.name;
      EXPECT_EQ(codes(config_.sessionOptions->colour->nodes), c.codes) << c.name;
    }
    // None of these documents has a DisplaySize element, so all three display lists are empty and
    // no display record is made.
    EXPECT_EQ(config_.sessionOptions->display, nullptr) << c.name;
  }
}

TEST_F(ConfigDocumentTest, TerminalDevicesGetTheCleanUpValuesInTheirMachineKey) {
  // The device has to become a terminal before the read, because the walk writes the clean-up
  // values while it runs. They are then found under the terminal's own key path.
  MakeTerminalDevice();
  read(fixture("minimal.xml"));
  EXPECT_EQ(GetDword(ce::HKEY_LOCAL_MACHINE, kWbtAgentKeyPath, "DirectoryDepth"), 255u);
}

}  // namespace
}  // namespace kvl::testing

namespace kvl::testing {
namespace {

struct Captured {
  int calls = 0;
  std::string span;
  uint32_t size = 0;
  // Taken over from the reader; the test that used the callback releases it.
  SessionOptions* options = nullptr;
};

int capture(void* context, void* descriptor, PortalError*) {
  auto* captured = static_cast<Captured*>(context);
  auto* record = static_cast<SessionOptionsDescriptor*>(descriptor);
  ++captured->calls;
  // The span is copied out because the descriptor exists only for the duration of the call.
  captured->span.assign(record->elementStart, record->elementLength);
  captured->size = record->size;
  captured->options = record->options;
  return 0;
}

TEST(ReadSessionOptionsTest, HandsTheElementAndTheNewRecordToTheCallback) {
  struct Case {
    const char* name;
    const char* document;
    int result;
    const char* span;  // null: no callback
  };
  // The expected spans include both the opening '<' and the final '>', and for the first row also
  // the attribute. The sibling element X after it must not be part of the span.
  constexpr Case kCases[] = {
      {"element", "<R><Opt a='1'><Audio><Options>low</Options></Audio></Opt><X/></R>", kOptionsRead,
       "<Opt a='1'><Audio><Options>low</Options></Audio></Opt>"},
      {"empty element", "<R><Opt/></R>", kOptionsRead, "<Opt/>"},
      {"missing", "<R><Other/></R>", kOptionsMissing, nullptr},
      {"without an end", "<R><Opt><Audio>", kOptionsMissing, nullptr},
  };
  for (const Case& c : kCases) {
    std::string text = c.document;
    Captured captured;
    XmlWalkContext walk{text.data(), "R'Opt", &captured, capture};
    EXPECT_EQ(ReadSessionOptions(&walk, "R'Opt"), c.result) << c.name;
    // When the element is missing or has no end, the reader returns before it gets to the
    // callback, so no call may be counted.
    EXPECT_EQ(captured.calls, c.span ? 1 : 0) << c.name;
    if (c.span) {
      EXPECT_EQ(captured.span, c.span) << c.name;
      EXPECT_EQ(captured.size, 20u) << c.name;
      ASSERT_NE(captured.options, nullptr) << c.name;
    }
    // Where the callback did not run the pointer is still null, which FreeSessionOptions accepts;
    // otherwise this releases the record that the reader handed over.
    FreeSessionOptions(&captured.options);
  }
}

TEST(ReadSessionOptionsTest, DisplayEntriesInDocumentOrder) {
  // Two of the lists are cut short: the third dimension has no height, and "tiled" is not a known
  // mode, so "seamless" after it is not read.
  std::string text =
      "<R><Opt><DisplaySize><Options><Percent>50</Percent><Percent>75</Percent><Percent>100</"
      "Percent>"
      "<Dimension><Width>640</Width><Height>480</Height></Dimension>"
      "<Dimension><Width>800</Width><Height>600</Height></Dimension>"
      "<Dimension><Width>1024</Width></Dimension><Mode>fullScreen</Mode><Mode>tiled</"
      "Mode><Mode>seamless</Mode>"
      "</Options></DisplaySize><VEX_TemplateFile>  </VEX_TemplateFile></Opt></R>";
  Captured captured;
  XmlWalkContext walk{text.data(), "R'Opt", &captured, capture};
  ASSERT_EQ(ReadSessionOptions(&walk, "R'Opt"), kOptionsRead);
  ASSERT_NE(captured.options, nullptr);
  const DisplayOptions* display = captured.options->display;
  ASSERT_NE(display, nullptr);
  std::vector<std::string> entries;
  for (const OptionNode* n = display->percents; n; n = n->next)
    entries.push_back(std::to_string(n->code) + "%");
  for (const DimensionNode* n = display->dimensions; n; n = n->next) {
    entries.push_back(std::to_string(n->width) + "x" + std::to_string(n->height));
  }
  for (const OptionNode* n = display->modes; n; n = n->next)
    entries.push_back("mode " + std::to_string(n->code));
  // "fullScreen" matches the table text "fullscreen" in spite of its capital letter and gives mode
  // code 2. The entries of each list keep their document order.
  EXPECT_EQ(entries,
            (std::vector<std::string>{"50%", "75%", "100%", "640x480", "800x600", "mode 2"}));
  EXPECT_EQ(captured.options->templateFile, nullptr) << "a blank template name is no template";
  EXPECT_EQ(captured.options->colour, nullptr);
  FreeSessionOptions(&captured.options);
}

}  // namespace
}  // namespace kvl::testing

namespace kvl::testing {
namespace {

// The agent's round: a downloaded document merged into the current record,
// stored, read back, and the user's stored selections applied to the lists
// of the next document.
TEST_F(PortalTest, StoredSelectionsMeetTheNextDocument) {
  // The key is a parameter because the same selections are stored twice: in the user's key for the
  // ordinary cases and in the machine key for the terminal case.
  const auto store = [](ce::HKEY root, const char16_t* path) {
    SetDword(root, path, "Color Depth", 3);  // "4"
    // A display selection is stored in two parts: the kind under "Window Size" and, for a mode,
    // its code under "Window Mode".
    SetDword(root, path, "Window Size", kDisplayMode);
    SetDword(root, path, "Window Mode", kModeFullscreen);
  };
  store(ce::HKEY_CURRENT_USER, kAgentKeyPath);
  struct Case {
    const char* name;
    const char* colours;
    const char* display;
    bool terminal;
    bool colourKept;
    bool displayKept;
  };
  // In the second row colour code 3 is gone, as only "8" with code 4 is offered, and no mode is
  // listed, so both selections go. The third row offers the same, but on a terminal the
  // full-screen choice outlives the percentage list.
  constexpr Case kCases[] = {
      {"still offered", "<Options>8</Options><Options>4</Options>", "<Mode>fullscreen</Mode>",
       false, true, true},
      {"withdrawn", "<Options>8</Options>", "<Percent>50</Percent>", false, false, false},
      {"terminal keeps full screen", "<Options>8</Options>", "<Percent>50</Percent>", true, false,
       true},
  };
  for (const Case& c : kCases) {
    // Nothing in the loop turns the device back, so the terminal case has to come last.
    if (c.terminal) {
      MakeTerminalDevice();
      store(ce::HKEY_LOCAL_MACHINE, kWbtAgentKeyPath);
    }
    // The three addresses are the ones a document needs to be valid; the lists under test follow
    // them.
    std::string text = std::string("<QDAgent_Configuration>") +
                       "<ConfigurationFile><Location>http://p/c.xml</Location></ConfigurationFile>"
                       "<Request><Enumeration><Location>http://p/e</Location></Enumeration>"
                       "<Resource><Location>http://p/l</Location></Resource></Request>"
                       "<VEX_Options><DisplaySize><Options>" +
                       c.display + "</Options></DisplaySize><ColorDepth>" + c.colours +
                       "</ColorDepth></VEX_Options></QDAgent_Configuration>";
    AgentConfig downloaded{};
    XmlWalkContext walk{text.data(), "QDAgent_Configuration", &downloaded, nullptr};
    WalkConfigDocument(&walk);
    ASSERT_EQ(downloaded.valid, 1u) << c.name;
    // config_ is kept from case to case, so each merge meets the lists and selections left by the
    // previous round, as it would when a new document arrives.
    MergeAgentConfig(&config_, &downloaded);
    // The downloaded record is released before the checks, so what they read has to be config_'s
    // own copies.
    ResetAgentConfig(&downloaded);
    // Comes after the merge, so that the stored selections are measured against the lists of the
    // new document.
    Cfgenum_RegReadSessionOverrides(&config_);
    ASSERT_NE(config_.sessionOptions, nullptr) << c.name;
    // The colour list can be read without a null check because every case offers at least "8";
    // likewise each case offers a mode or a percentage, so the display record exists.
    EXPECT_EQ(config_.sessionOptions->colour->selection != nullptr, c.colourKept) << c.name;
    EXPECT_EQ(config_.sessionOptions->display->selection != nullptr, c.displayKept) << c.name;
  }
}

}  // namespace
}  // namespace kvl::testing
