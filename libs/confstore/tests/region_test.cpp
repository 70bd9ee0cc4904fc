// Trust evidence, its derivation, the regions it identifies, and the
// manager's selective trust with its log.
#include "libs/confstore/tests/manager_fixture.h"

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace confstore_testing;
using ce::HKEY_CURRENT_USER;
using ce::HKEY_LOCAL_MACHINE;
using logging_testing::lastErrorCode;
using logging_testing::lastErrorText;

using Evidence = std::map<std::string, std::string>;

struct TableDeleter {
  void operator()(KeyedTable* table) const { EvidenceTable_release(table); }
};
using TablePointer = std::unique_ptr<KeyedTable, TableDeleter>;

TablePointer tableOf(const Evidence& evidence) {
  TablePointer table(KeyedTable_create());
  for (const auto& [name, text] : evidence)
    EXPECT_TRUE(EvidenceTable_put(
        table.get(),
        EvidenceRecord_fromText(ce::utf8ToWide(name).c_str(), ce::utf8ToWide(text).c_str())));
  return table;
}

// Every record as text; integer and boolean records as "#n" and "?b".
Evidence contentOf(const KeyedTable* table) {
  Evidence content;
  for (int32_t i = 0; i < KeyedTable_count(table); ++i) {
    const auto* record = static_cast<const EvidenceRecord*>(KeyedTable_item(table, i)->value);
    std::string shown = (record->value.flags & kTypedValueText) ? utf8(record->text)
                        : (record->value.flags & kTypedValueInteger)
                            ? "#" + std::to_string(record->value.integer)
                            : "?" + std::to_string(record->value.boolean);
    content[utf8(record->name)] = shown;
  }
  return content;
}

TEST(EvidenceTest, DerivationFromAddressesAndSources) {
  struct Case {
    const char* name;
    Evidence given;
    Evidence added;  // what derivation adds to the given records
  };
  const Case cases[] = {
      {"https with port and path",
       {{"VEXFileSourceURL", "https://portal.example:8443/files/a.vex"}},
       {{"VEXFileSourceAddress", "portal.example:8443"},
        {"VEXFileSourceSSLCommonname", "portal.example:8443"},
        {"VEXFileSourceSSLAuthenticated", "true"},
        {"VEXFileSourceEffectiveAddress", "portal.example:8443"},
        {"VEXFileSourceInternetExplorerZone", "Unsupported"}}},
      {"scheme in capitals", {{"VEXFileSourceURL", "HTTPS://portal.example/"}}, {}},
      {"no scheme", {{"VEXFileSourceURL", "portal.example/a"}}, {}},
      {"lower-case escape ends the host",
       {{"VEXFileSourceURL", "http://portal.example%2fmore"}},
       {{"VEXFileSourceAddress", "portal.example"},
        {"VEXFileSourceEffectiveAddress", "portal.example"},
        {"VEXFileSourceInternetExplorerZone", "Unsupported"}}},
      // The upper-case escape ends nothing, and no host holds '%'.
      {"upper-case escape", {{"VEXFileSourceURL", "http://portal.example%2Fmore"}}, {}},
      {"query before any slash",
       {{"VEXFileSourceURL", "http://evil.example?.corp.example/"}},
       {{"VEXFileSourceAddress", "evil.example"},
        {"VEXFileSourceEffectiveAddress", "evil.example"},
        {"VEXFileSourceInternetExplorerZone", "Unsupported"}}},
      {"fragment",
       {{"VEXFileSourceURL", "http://evil.example#.corp.example"}},
       {{"VEXFileSourceAddress", "evil.example"},
        {"VEXFileSourceEffectiveAddress", "evil.example"},
        {"VEXFileSourceInternetExplorerZone", "Unsupported"}}},
      {"user information dropped",
       {{"VEXFileSourceURL", "http://host.corp.example:80@evil.example/x"}},
       {{"VEXFileSourceAddress", "evil.example"},
        {"VEXFileSourceEffectiveAddress", "evil.example"},
        {"VEXFileSourceInternetExplorerZone", "Unsupported"}}},
      {"authenticated server without a name",
       {{"ServerSSLAuthenticated", "yes"}, {"ServerAddress", "server.example"}},
       {}},
      {"authenticated server named by its certificate",
       {{"ServerSSLAuthenticated", "on"},
        {"ServerSSLCommonname", "cert.example"},
        {"ServerAddress", "server.example"}},
       {{"ServerEffectiveAddress", "cert.example"},
        {"ServerInternetExplorerZone", "Unsupported"},
        {"Address", "server.example"},
        {"SSLCommonname", "cert.example"},
        {"SSLAuthenticated", "on"},
        {"EffectiveAddress", "cert.example"},
        {"InternetExplorerZone", "Unsupported"}}},
      {"only the file's address",
       {{"VEXFileAddress", "farm.example"}},
       {{"VEXFileEffectiveAddress", "farm.example"},
        {"VEXFileInternetExplorerZone", "Unsupported"},
        {"Address", "farm.example"},
        {"EffectiveAddress", "farm.example"},
        {"InternetExplorerZone", "Unsupported"}}},
      {"IP address stands in, the server wins over the browser",
       {{"ServerIPAddress", "10.0.0.1"}, {"BrowserAddress", "browser.example"}},
       {{"ServerEffectiveAddress", "10.0.0.1"},
        {"ServerInternetExplorerZone", "Unsupported"},
        {"BrowserEffectiveAddress", "browser.example"},
        {"BrowserInternetExplorerZone", "Unsupported"},
        {"IPAddress", "10.0.0.1"},
        {"EffectiveAddress", "10.0.0.1"},
        {"InternetExplorerZone", "Unsupported"}}},
      {"empty source", {{"LauncherAddress", ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablePointer table = tableOf(c.given);
    ASSERT_EQ(Evidence_derive(table.get()), 0);
    Evidence expected = c.given;
    for (const auto& [name, text] : c.added) expected[name] = text;
    EXPECT_EQ(contentOf(table.get()), expected);
    // Derived again, nothing changes.
    ASSERT_EQ(Evidence_derive(table.get()), 0);
    EXPECT_EQ(contentOf(table.get()), expected);
  }
}

TEST(EvidenceTest, StaleDerivedRecordsGoAndCopiesKeepTheirKind) {
  TablePointer table = tableOf({{"BrowserAddress", "browser.example"}});
  EXPECT_TRUE(
      EvidenceTable_put(table.get(), EvidenceRecord_fromBoolean(u"BrowserSSLAuthenticated", 0)));
  EXPECT_TRUE(EvidenceTable_put(table.get(), EvidenceRecord_fromInteger(u"BrowserIPAddress", 7)));
  ASSERT_EQ(Evidence_derive(table.get()), 0);
  Evidence content = contentOf(table.get());
  EXPECT_EQ(content["SSLAuthenticated"], "?0");
  EXPECT_EQ(content["IPAddress"], "#7");
  EXPECT_EQ(content["EffectiveAddress"], "browser.example");
  // The source goes: its derived records go with the next derivation, the
  // unprefixed copies stay.
  EvidenceTable_remove(table.get(), u"BrowserAddress");
  ASSERT_EQ(Evidence_derive(table.get()), 0);
  content = contentOf(table.get());
  EXPECT_EQ(content.count("BrowserEffectiveAddress"), 0u);
  EXPECT_EQ(content["EffectiveAddress"], "browser.example");
}

TEST(EvidenceTest, ReadingABlockLeavesWhatPuttingItsRecordsInTurnLeaves) {
  // Names sharing their first four characters, names differing only in case,
  // and records of one name that replace each other, of the three kinds.
  struct Record {
    const char16_t* name;
    int kind;  // 0 text, 1 integer, 2 boolean
    const char16_t* text;
    int32_t number;
  };
  std::vector<Record> records;
  for (int round = 0; round < 3; ++round) {
    records.push_back({u"ServerAddress", 0, round == 2 ? u"last.example" : u"a.example", 0});
    records.push_back({u"ServerIPAddress", 1, nullptr, round});
    records.push_back({u"serveraddress", 0, u"lower.example", 0});
    records.push_back({u"BrowserSSLAuthenticated", 2, nullptr, round % 2});
    records.push_back({u"Serv", 0, u"short", 0});
  }
  auto make = [](const Record& r) {
    return r.kind == 0   ? EvidenceRecord_fromText(r.name, r.text)
           : r.kind == 1 ? EvidenceRecord_fromInteger(r.name, r.number)
                         : EvidenceRecord_fromBoolean(r.name, r.number);
  };
  std::vector<uint8_t> block;
  Serialized_putWord(&block, static_cast<uint32_t>(records.size()));
  TablePointer put(KeyedTable_create());
  for (const Record& r : records) {
    EvidenceRecord* record = make(r);
    Serialized_putText(&block, record->name);
    Serialized_putWord(&block, record->value.flags);
    Serialized_putWord(&block, 0);
    Serialized_putWord(&block, static_cast<uint32_t>(record->value.integer));
    Serialized_putWord(&block, static_cast<uint32_t>(record->value.boolean));
    if (record->value.flags & kTypedValueText) Serialized_putText(&block, record->text);
    ASSERT_TRUE(EvidenceTable_put(put.get(), record));
  }
  Serialized_putWord(&block, 0);
  KeyedTable* read = nullptr;
  ASSERT_EQ(EvidenceTable_read(&read, block.data(), static_cast<uint32_t>(block.size())), 0);
  TablePointer owned(read);
  ASSERT_EQ(KeyedTable_count(read), KeyedTable_count(put.get()));
  for (int32_t i = 0; i < KeyedTable_count(read); ++i) {
    const auto* a = static_cast<const EvidenceRecord*>(KeyedTable_item(read, i)->value);
    const auto* b = static_cast<const EvidenceRecord*>(KeyedTable_item(put.get(), i)->value);
    EXPECT_EQ(utf8(a->name), utf8(b->name)) << i;
    EXPECT_EQ(a->value.flags, b->value.flags) << i;
    EXPECT_EQ(a->value.integer, b->value.integer) << i;
    EXPECT_EQ(a->value.boolean, b->value.boolean) << i;
    EXPECT_EQ(a->text != nullptr ? utf8(a->text) : "", b->text != nullptr ? utf8(b->text) : "")
        << i;
  }
}

class RegionTest : public ManagerFixture {
 protected:
  void loadRegions() {
    ASSERT_EQ(StaticConfiguration_create(&configuration_), 0);
    ASSERT_EQ(StaticConfiguration_loadRegions(configuration_), 0);
  }
  void TearDown() override {
    StaticConfiguration_destroy(configuration_);
    ManagerFixture::TearDown();
  }
  // Regions in the registry: "Corp" for sources below corp.example, "Other"
  // for everything, both reachable from "All Regions".
  void writeRegions() {
    const std::u16string base = kRegions;
    setString(HKEY_LOCAL_MACHINE, base + u"\\All Regions", u"TransitionTo", u"");
    setString(HKEY_LOCAL_MACHINE, base + u"\\Corp", u"EnableRegion", u"1");
    setString(HKEY_LOCAL_MACHINE, base + u"\\Corp", u"Priority", u"5");
    setString(HKEY_LOCAL_MACHINE, base + u"\\Corp", u"TransitionTo", u"Corp");
    setString(HKEY_LOCAL_MACHINE, base + u"\\Corp\\Evidence", u"VEXFileSourceEffectiveAddress",
              u"*.corp.example");
    setString(HKEY_LOCAL_MACHINE, base + u"\\Other", u"EnableRegion", u"true");
    setString(HKEY_LOCAL_MACHINE, base + u"\\Other", u"TransitionTo", u"Other");
    key(HKEY_LOCAL_MACHINE, base + u"\\Other\\Evidence");
    setString(HKEY_LOCAL_MACHINE, base + u"\\Star", u"EnableRegion", u"on");
    setString(HKEY_LOCAL_MACHINE, base + u"\\Star", u"TransitionTo", u"*");
    setString(HKEY_LOCAL_MACHINE, base + u"\\Star\\Evidence", u"Never", u"seen");
    setString(HKEY_LOCAL_MACHINE, base + u"\\Hidden", u"EnableRegion", u"1");
    setString(HKEY_LOCAL_MACHINE, base + u"\\Hidden", u"Priority", u"9");
  }
  StaticConfiguration* configuration_ = nullptr;
};

TEST_F(RegionTest, BuiltinRegionsIdentifyFromTheZone) {
  loadRegions();
  struct Case {
    const char* name;
    const char16_t* start;
    Evidence evidence;
    int32_t result;
    std::string candidate;
    std::string current;
  };
  const Case cases[] = {
      {"no zone yet: incomplete", kAllRegionsName, {}, 0, "Untrusted Region", "All Regions"},
      {"unsupported zone",
       kAllRegionsName,
       {{"InternetExplorerZone", "Unsupported"}},
       0,
       "Trusted Region",
       "Trusted Region"},
      {"other zone",
       kAllRegionsName,
       {{"InternetExplorerZone", "Internet"}},
       0,
       "Untrusted Region",
       "Untrusted Region"},
      {"from a file's address",
       kAllRegionsName,
       {{"VEXFileAddress", "farm.example"}},
       0,
       "Trusted Region",
       "Trusted Region"},
      {"trusted to untrusted",
       u"Trusted Region",
       {{"InternetExplorerZone", "Internet"}},
       0,
       "Untrusted Region",
       "Untrusted Region"},
      {"nothing leaves the unknown region",
       kUnknownRegionName,
       {{"InternetExplorerZone", "Unsupported"}},
       0,
       "Unknown Region",
       "Unknown Region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionIdentifier* regions = RegionIdentifier_create(configuration_);
    ASSERT_NE(regions, nullptr);
    EvidenceTable_release(regions->evidence);
    regions->evidence = tableOf(c.evidence).release();
    const char16_t** names = nullptr;
    int32_t count = 0;
    RegionTable_enabledList(configuration_, &names, &count);
    regions->current = c.start;
    for (int32_t i = 0; i < count; ++i)
      if (Utf16_compare(names[i], c.start) == 0) regions->current = names[i];
    EXPECT_EQ(RegionIdentifier_identify(regions), c.result);
    EXPECT_EQ(utf8(regions->candidate), c.candidate);
    EXPECT_EQ(utf8(regions->current), c.current);
    RegionIdentifier_release(regions);
  }
}

TEST_F(RegionTest, TransitionsAndTheEnabledList) {
  writeRegions();
  loadRegions();
  const char16_t** names = nullptr;
  int32_t count = 0;
  ASSERT_EQ(RegionTable_enabledList(configuration_, &names, &count), 0);
  // "Hidden" has no evidence part: never identified, however it is enabled.
  ASSERT_EQ(count, 3);
  struct Case {
    const char16_t* from;
    const char16_t* to;
    int32_t result;
  };
  const Case cases[] = {
      {u"All Regions", u"Corp", 0},       // an empty list allows every enabled region
      {u"All Regions", u"Hidden", 2400},  // not enabled
      {u"Corp", u"Other", 2400},          // not listed
      {u"Corp", u"Corp", 0},
      {u"Other", u"Corp", 2400},           // "*" accepts no region name
      {u"Other", u"Unknown Region", 0},    // always allowed
      {u"Unknown Region", u"Corp", 2400},  // never left
      {u"Nowhere", u"Corp", 2400},         // no values, no transitions
  };
  for (const Case& c : cases)
    EXPECT_EQ(RegionTable_mayFollow(configuration_, c.from, c.to), c.result)
        << utf8(c.from) << " -> " << utf8(c.to);
  EXPECT_EQ(RegionTable_priority(configuration_, u"Corp"), 5);
  EXPECT_EQ(RegionTable_priority(configuration_, u"Other"), 0);
  EXPECT_EQ(utf8(RegionTable_profileName(configuration_, u"Corp")), "Corp");
}

// The host that curl contacts for an address, "" when it refuses the address.
std::string curlHost(const std::string& url) {
  CURLU* handle = curl_url();
  char* host = nullptr;
  std::string found;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK)
    found = host;
  curl_free(host);
  curl_url_cleanup(handle);
  return found;
}

TEST_F(RegionTest, CraftedSourceAddressesDoNotPassForTheCorporateRegion) {
  writeRegions();
  loadRegions();
  struct Case {
    std::string url;
    const char* curl;     // the host curl contacts, "" when it refuses the address
    const char* derived;  // "VEXFileSourceAddress", null when nothing is derived
    const char* region;
  };
  const std::string longUser(237, 'u');
  const Case cases[] = {
      {"https://host.corp.example/files/a.vex", "host.corp.example", "host.corp.example", "Corp"},
      {"http://host.corp.example", "host.corp.example", "host.corp.example", "Corp"},
      {"https://user:secret@host.corp.example/", "host.corp.example", "host.corp.example", "Corp"},
      {"https://" + std::string(200, 'u') + "@host.corp.example/a.vex", "host.corp.example",
       "host.corp.example", "Corp"},
      {"http://host.corp.example%2fx", "", "host.corp.example", "Corp"},
      {"https://evil.example?.corp.example/", "evil.example", "evil.example", "Other"},
      {"https://evil.example#.corp.example/", "evil.example", "evil.example", "Other"},
      {"https://host.corp.example@evil.example/", "evil.example", "evil.example", "Other"},
      {"https://evil.example/.corp.example", "evil.example", "evil.example", "Other"},
      // The port stays part of the name.
      {"https://host.corp.example:8443/", "host.corp.example", "host.corp.example:8443", "Other"},
      // A long user part must not push the real host past the part looked at.
      {"https://" + longUser + "@x.corp.example.evil.example/launch.vex",
       "x.corp.example.evil.example", nullptr, "Other"},
      // The host ends at the 260th character, then one beyond it.
      {"https://" + longUser + "@x.corp.example", "x.corp.example", "x.corp.example", "Corp"},
      {"https://" + longUser + "u@x.corp.example", "x.corp.example", nullptr, "Other"},
      // curl and a browser disagree on a backslash: nothing is derived.
      {"https://evil.example\\@a.corp.example/", "a.corp.example", nullptr, "Other"},
      {"https://evil.example\\.corp.example/", "", nullptr, "Other"},
      {"https://host.corp.example\\@evil.example/", "evil.example", nullptr, "Other"},
      // The escaped slash ends the host whatever follows, and no host holds '%'.
      {"http://evil.example%2f.corp.example?x", "", "evil.example", "Other"},
      {"http://evil.example%2f.corp.example/x", "", "evil.example", "Other"},
      {"http://host.corp.example%2f@evil.example/", "evil.example", "evil.example", "Other"},
      {"http://evil.example%2F.corp.example/", "", nullptr, "Other"},
      {"http://evil.example%00.corp.example/", "", nullptr, "Other"},
      {"https://a@b@c.corp.example/", "", nullptr, "Other"},
      {"https://evil example.corp.example/", "", nullptr, "Other"},
      {"https://evil.example\t.corp.example/", "", nullptr, "Other"},
      {"https://evil.example:.corp.example/", "", nullptr, "Other"},
      {"https://[evil.example].corp.example/", "", nullptr, "Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(curlHost(c.url), c.curl);
    RegionIdentifier* regions = RegionIdentifier_create(configuration_);
    EXPECT_EQ(
        RegionIdentifier_addEvidence(regions, u"VEXFileSourceURL", ce::utf8ToWide(c.url).c_str()),
        0);
    const EvidenceRecord* derived = EvidenceTable_find(regions->evidence, u"VEXFileSourceAddress");
    EXPECT_EQ(derived != nullptr ? utf8(derived->text) : "(none)",
              c.derived != nullptr ? c.derived : "(none)");
    // "Star" waits for evidence that never comes: the choice is made at commit.
    EXPECT_EQ(utf8(regions->candidate), c.region);
    EXPECT_EQ(utf8(RegionIdentifier_current(regions)), "All Regions");
    std::string committed = utf8(RegionIdentifier_commit(regions));
    EXPECT_EQ(committed, c.region);
    // No address that curl would fetch from elsewhere lands in the region.
    std::string host = c.curl;
    if (!host.empty() && committed == "Corp") {
      EXPECT_TRUE(host.size() > 13 && host.compare(host.size() - 13, 13, ".corp.example") == 0);
    }
    RegionIdentifier_release(regions);
  }
}

TEST_F(RegionTest, EvidenceFromTheConnectionFile) {
  struct Case {
    const char* name;
    std::string server;
    Evidence expected;
  };
  const std::string trust = "EnableClientSelectiveTrust=true\r\n";
  const Case cases[] = {
      {"browser address by default", trust, {{"VEXFileAddress", "vex"}}},
      {"the server's address when the browser is off",
       trust + "HttpBrowserAddress=!\r\nAddress=farm.example\r\nInitialProgram=#Notes\r\n",
       {{"VEXFileAddress", "farm.example"}, {"InitialProgram", "#Notes"}}},
      {"the local list",
       trust + "DoNotUseDefaultCSL=on\r\nLocHttpBrowserAddress=local.example\r\n"
               "HttpBrowserAddress=global.example\r\n",
       {{"VEXFileAddress", "local.example"}}},
      {"TLS through a proxy",
       trust + "SSLEnable=true\r\nSSLProxyHost=proxy.example:443\r\n",
       {{"VEXFileAddress", "proxy.example"},
        {"VEXFileSSLCommonname", "proxy.example"},
        {"VEXFileSSLAuthenticated", "true"}}},
      {"TLS to the server",
       trust + "SSLEnable=1\r\nHttpBrowserAddress=!\r\nAddress=farm.example\r\n",
       {{"VEXFileAddress", "farm.example"},
        {"VEXFileSSLCommonname", "farm.example"},
        {"VEXFileSSLAuthenticated", "true"}}},
      {"selective trust off", "Address=farm.example\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerPointer manager;
    ASSERT_EQ(build(connectionFile(c.server), manager), 0) << lastErrorText();
    Evidence given;
    for (const auto& [name, text] : contentOf(manager->regions->evidence))
      if (name.rfind("VEXFile", 0) == 0 && name.find("Effective") == std::string::npos &&
          name.find("Zone") == std::string::npos)
        given[name] = text;
      else if (name == "InitialProgram")
        given[name] = text;
    EXPECT_EQ(given, c.expected);
  }
}

TEST_F(RegionTest, SelectiveTrustOffTakesNoEvidence) {
  ManagerPointer manager;
  ASSERT_EQ(build(connectionFile("Address=farm.example\r\n"), manager), 0);
  EXPECT_EQ(
      ConfigurationManager_SetTrustEvidence(manager.get(), u"InternetExplorerZone", "Unsupported"),
      0);
  EXPECT_EQ(KeyedTable_count(manager->regions->evidence), 0);
  EXPECT_EQ(region(manager.get()), "All Regions");
  EXPECT_EQ(ConfigurationManager_AuthoriseConnection(manager.get(), u"connect"), 1);
  EXPECT_EQ(region(manager.get()), "All Regions");
}

TEST_F(RegionTest, SelectiveTrustOnLoadsTheRegionsProfile) {
  ManagerPointer manager;
  // Without the region's profiles in the registry the store fails for good.
  ASSERT_EQ(
      build(connectionFile("EnableClientSelectiveTrust=true\r\nHttpBrowserAddress=!\r\n"), manager),
      0);
  EXPECT_EQ(region(manager.get()), "All Regions");
  EXPECT_EQ(
      ConfigurationManager_SetTrustEvidence(manager.get(), u"InternetExplorerZone", "Unsupported"),
      2318);
  EXPECT_EQ(region(manager.get()), "Trusted Region");
  EXPECT_EQ(ConfigurationManager_AuthoriseConnection(manager.get(), u"connect"), 0);
  EXPECT_EQ(lastErrorCode(), 2317);

  // Seeded: the region's preferences apply, and the connection is granted.
  for (ce::HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    writeProfile(root, u"Trusted Region", {}, {}, {{u"DesiredColor", u"32"}});
  ASSERT_EQ(
      build(connectionFile("EnableClientSelectiveTrust=true\r\nHttpBrowserAddress=!\r\n"), manager),
      0);
  EXPECT_EQ(
      ConfigurationManager_SetTrustEvidence(manager.get(), u"InternetExplorerZone", "Unsupported"),
      0);
  EXPECT_EQ(get(manager.get(), "Server", "DesiredColor"), "32");
  EXPECT_EQ(ConfigurationManager_AuthoriseConnection(manager.get(), u"connect"), 1);

  // The region chosen at authorisation when the evidence stays incomplete.
  ASSERT_EQ(
      build(connectionFile("EnableClientSelectiveTrust=true\r\nHttpBrowserAddress=!\r\n"), manager),
      0);
  EXPECT_EQ(ConfigurationManager_AuthoriseConnection(manager.get(), u"connect"), 0);
  EXPECT_EQ(region(manager.get()), "Untrusted Region");
}

TEST_F(RegionTest, TrustedToUntrustedReleasesTheOldProfilesSafely) {
  // Both region profiles in both roots, each with constraints that only it
  // names, so the store holds names that the released profiles lent.
  for (ce::HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    writeProfile(root, u"Trusted Region", {},
                 {{u"DesiredHRES", u"640-800"}, {u"DesiredVRES", u"480,600"}},
                 {{u"DesiredColor", u"32"}});
    writeProfile(root, u"Untrusted Region", {}, {{u"InitialProgram", u"gamma,delta"}},
                 {{u"DesiredColor", u"4"}});
  }
  ManagerPointer manager;
  ASSERT_EQ(
      build(connectionFile("EnableClientSelectiveTrust=true\r\nHttpBrowserAddress=!\r\n"), manager),
      0);
  EXPECT_EQ(
      ConfigurationManager_SetTrustEvidence(manager.get(), u"InternetExplorerZone", "Unsupported"),
      0);
  EXPECT_EQ(region(manager.get()), "Trusted Region");
  EXPECT_EQ(get(manager.get(), "Server", "DesiredColor"), "32");
  EXPECT_EQ(
      ConfigurationManager_SetTrustEvidence(manager.get(), u"InternetExplorerZone", "Internet"), 0);
  EXPECT_EQ(region(manager.get()), "Untrusted Region");
  EXPECT_EQ(get(manager.get(), "Server", "DesiredColor"), "4");
  // The records the trusted profiles made outlive them, and keep nothing.
  EXPECT_EQ(get(manager.get(), "Server", "DesiredHRES"), "<none>");
  EXPECT_EQ(ValueRecord_effective(manager->store->values, u"DesiredVRES"), nullptr);
  const TypedValue* untrusted = ValueRecord_effective(manager->store->values, u"InitialProgram");
  ASSERT_NE(untrusted, nullptr);
  EXPECT_EQ(utf8(untrusted->text), "gamma");
  EXPECT_EQ(ConfigurationManager_AuthoriseConnection(manager.get(), u"connect"), 1);
  ConfigurationManagerSerializeData* blob = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(ConfigurationManager_Serialize(manager.get(), &blob, &length), 0);
  ConfigurationManager_FreeSerializeData(blob);
}

TEST(SecretsTest, AddressesLoseTheirUserInformationAndTickets) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"farm.example", "farm.example"},
      {"https://portal.example:8443/a?app=Notes#top",
       "https://portal.example:8443/a?app=Notes#top"},
      {"https://alice:pw@portal.example/", "https://********@portal.example/"},
      {"http://alice@portal.example", "http://********@portal.example"},
      {"https://a:p@w@portal.example?x", "https://********@portal.example?x"},
      {"https://portal.example/launch?ticket=T&app=N&ZRPSecurityTicket=Z;Password=P#f",
       "https://portal.example/launch?ticket=********&app=N&ZRPSecurityTicket=********;"
       "Password=********#f"},
      {"https://portal.example/path@x/", "https://portal.example/path@x/"},
      {"go to ftp://u:p@files.example and https://v:q@web.example/?SharingKey=k end",
       "go to ftp://********@files.example and https://********@web.example/?SharingKey=******** "
       "end"},
      {"https://portal.example/r?next=https://u:p@inner.example/%3Fticket",
       "https://portal.example/r?next=https://********@inner.example/%3Fticket"},
      {"https://evil.example\\@a.corp.example/", "https://********@a.corp.example/"},
      {"https://", "https://"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Secrets_mask(std::string(c.text)), c.shown) << c.text;
    EXPECT_EQ(utf8(Secrets_mask(ce::utf8ToWide(c.text)).c_str()), c.shown) << c.text;
  }
}

TEST_F(RegionTest, DeniedReportShowsNoUserInformation) {
  // A refusing machine profile; the file's browser address, with user
  // information, becomes the effective address the report names.
  writeProfile(HKEY_LOCAL_MACHINE, u"All Regions", {1, 0, 1, 1}, {});
  ManagerPointer manager;
  ASSERT_EQ(build(connectionFile("EnableClientSelectiveTrust=true\r\n"
                                 "HttpBrowserAddress=https://user:S14inurl@browser.example/\r\n"),
                  manager),
            0);
  EXPECT_EQ(ConfigurationManager_AuthoriseConnection(manager.get(), u"connect"), 0);
  EXPECT_EQ(lastErrorCode(), 2317);
  std::string text = lastErrorText();
  EXPECT_EQ(text.find("S14inurl"), std::string::npos) << text;
  EXPECT_NE(text.find("https://********@browser.example/"), std::string::npos) << text;
}

TEST_F(RegionTest, GoldenLogMasksSecrets) {
  const std::u16string logging = u"Logging";
  setSetting(logging, u"LogFile", u"\\confstore.log");
  for (const char16_t* name :
       {u"LogStartup", u"LogVEXFile", u"LogEvidence", u"LogConnectionAuthorisation"})
    setSetting(logging, name, u"true");
  ManagerPointer manager;
  ASSERT_EQ(build(connectionFile("Address=farm.example\r\nPassword=hunter2\r\n"
                                 "ProxyPassword=pr0xy\r\nZRPSecurityTicket=T1CKET\r\n"
                                 "HttpBrowserAddress=https://user:S14inurl@browser.example/\r\n",
                                 "[GvClient]\r\nSessionSharingKey=sh4red\r\n"),
                  manager),
            0);
  EXPECT_EQ(LogSwitch_level(manager.get(), manager->configuration, "LogEvidence"), 1);
  EXPECT_EQ(ConfigurationManager_SetTrustEvidence(manager.get(), u"LauncherPassword", "s3cret"), 0);
  EXPECT_EQ(ConfigurationManager_SetTrustEvidence(
                manager.get(), u"VEXFileSourceURL",
                "https://alice:S15urlpw@portal.example/launch?app=Notes&ticket=S16qticket"),
            0);
  EXPECT_EQ(ConfigurationManager_AuthoriseConnection(manager.get(), u"Launch"), 1);
  std::ifstream written(device_.fs() / "confstore.log");
  std::stringstream content;
  content << written.rdbuf();
  std::string log = content.str();
  for (const char* secret :
       {"hunter2", "pr0xy", "T1CKET", "sh4red", "s3cret", "S14inurl", "S15urlpw", "S16qticket"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // The sections come in the file's enumeration order.
  std::string sections;
  VEXFileIterator iterator{};
  while (VEXFile_EnumerateSections(file_.get(), &iterator) == 1) {
    std::string name = utf8(iterator.name);
    sections += "[" + name + "]\n";
    if (name == "ApplicationServers") sections += "App=\n";
    if (name == "App")
      sections +=
          "Address=farm.example\nHttpBrowserAddress=https://********@browser.example/\n"
          "Password=********\nProxyPassword=********\nZRPSecurityTicket=********\n";
    if (name == "GvClient") sections += "SessionSharingKey=********\n";
    sections += "\n";
  }
  const std::string golden =
      "VEX Client connection initialised\n"
      // The evidence taken from the file while the manager is built.
      "AddEvidence VEXFileAddress=https://********@browser.example/\n"
      "Region All Regions\n"
      "Connecting using VEX File (Server: App)\n" +
      sections +
      "AddEvidence LauncherPassword=********\n"
      "Region All Regions\n"
      "AddEvidence "
      "VEXFileSourceURL=https://********@portal.example/launch?app=Notes&ticket=********\n"
      "Region All Regions\n"
      "Evidence\n"
      "========\n"
      "Request Connection Authorisation (event: Launch) Granted\n";
  EXPECT_EQ(log, golden);
  struct stat info {};
  ASSERT_EQ(::stat((device_.fs() / "confstore.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
