// The sharing rule: one pair of matching sessions, changed one setting at a
// time.
#include "launchers/seslaunch/seslaunch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace seslaunch;

// Two sessions of the same user with every setting alike, as the reader
// makes them from one connection file.
SessionSettingsRecord baseRecord() {
  // Zeroed first, so that fields the text below does not set start out equal in both records of a
  // pair.
  SessionSettingsRecord r{};
  // Both records of a pair come from this same text and default launch options, so whatever a case
  // changes is the only difference between them. The cases rely on these values: "ALICE" and
  // "corp" match only because the base holds "alice" and "CORP".
  fillSessionSettings(
      "Username=alice\nDomain=CORP\nEncryptionLevelSession=Basic\nDesiredColor=4\n"
      "LocTcpBrowserAddress=10.0.0.1\nLocTcpBrowserAddress2=10.0.0.2\nLocTcpBrowserAddress3=-----"
      "\n",
      r, LaunchOptions{});
  return r;
}

using Change = std::function<void(SessionSettingsRecord& wanted, SessionSettingsRecord& engine)>;

// The text with its NUL must fit the field, since nothing here checks the length. Bytes after the
// new NUL keep their old content: "bob" over "alice" leaves the final 'e' behind it, so the rule
// has to compare up to the NUL and not whole fields.
void set(char* field, const char* text) { std::strcpy(field, text); }

// Calls canShareSession with the new connection first and the running session second. The order
// matters, because colour depth and audio bandwidth are judged in one direction only. A forbidden
// flag on either side refuses first, then a matching sharing key can admit another user, and
// without such a match the settings decide.
TEST(ShareRuleTest, WhichSessionMayTakeAConnection) {
  struct Case {
    const char* name;
    // Receives the wanted record first and the engine's second, and may edit either or both.
    Change change;
    int expected;
  };
  const Case kCases[] = {
      {"alike", [](auto&, auto&) {}, 1},
      {"names compare without case",
       [](auto& w, auto& e) {
         set(w.userName, "ALICE");
         set(e.domain, "corp");
       },
       1},
      {"other user", [](auto&, auto& e) { set(e.userName, "bob"); }, 0},
      {"other domain", [](auto&, auto& e) { set(e.domain, "LAB"); }, 0},
      {"other encryption", [](auto&, auto& e) { set(e.encryptionLevel, "EncRC5-128"); }, 0},
      {"sharing forbidden by the new connection", [](auto& w, auto&) { w.sharingForbidden = 1; },
       0},
      {"sharing forbidden by the session", [](auto&, auto& e) { e.sharingForbidden = 1; }, 0},
      {"seamless modes differ", [](auto&, auto& e) { e.seamless = 1; }, 0},
      {"client audio differs", [](auto& w, auto&) { w.clientAudio = 1; }, 0},
      {"screen percentage differs", [](auto& w, auto&) { w.screenPercent = 50; }, 0},
      {"16-bit session, 24-bit connection",
       [](auto& w, auto& e) {
         // The session must offer at least the depth that is asked for: 16 is below 24, so it is
         // refused, while the reverse pair in the next case is accepted.
         w.colourDepth = 24;
         e.colourDepth = 16;
       },
       0},
      {"24-bit session, 16-bit connection",
       [](auto& w, auto& e) {
         w.colourDepth = 16;
         e.colourDepth = 24;
       },
       1},
      {"session's bandwidth below",
       [](auto& w, auto& e) {
         // The same direction as with colour: a session limited to 2 cannot serve a connection
         // that wants 3, but one with 3 can serve 2.
         w.audioBandwidthLimit = 3;
         e.audioBandwidthLimit = 2;
       },
       0},
      {"session's bandwidth above",
       [](auto& w, auto& e) {
         w.audioBandwidthLimit = 2;
         e.audioBandwidthLimit = 3;
       },
       1},
      {"any bandwidth on one side",
       [](auto& w, auto& e) {
         // Compared as a plain number, 0xFFFF would be above the session's 2 and be refused; the
         // rule has to test for this value before it compares sizes.
         w.audioBandwidthLimit = 0xFFFF;
         e.audioBandwidthLimit = 2;
       },
       1},
      {"other browser protocol", [](auto&, auto& e) { set(e.browserProtocol, "HTTPonTCP"); }, 0},
      {"browser addresses in another order",
       [](auto&, auto& e) {
         set(e.browserAddresses[1], "10.0.0.2");
         set(e.browserAddresses[2], "10.0.0.1");
       },
       1},
      {"empty slot moved",
       [](auto&, auto& e) {
         set(e.browserAddresses[3], "vex");
         set(e.browserAddresses[15], "");
       },
       1},
      {"one address differs", [](auto&, auto& e) { set(e.browserAddresses[2], "10.0.0.9"); }, 0},
      {"an address twice does not match two",
       [](auto& w, auto& e) {
         set(w.browserAddresses[2], "10.0.0.1");
         set(e.browserAddresses[3], "10.0.0.1");
       },
       0},
      {"both SSL, same proxy",
       [](auto& w, auto& e) {
         // Set on both sides, since this case is about the proxy host alone, which is compared
         // without case.
         w.ssl = e.ssl = 1;
         set(w.sslProxyHost, "GW:443");
         set(e.sslProxyHost, "gw:443");
       },
       1},
      {"both SSL, other proxy",
       [](auto& w, auto& e) {
         // Only the session's host is changed; the connection keeps the one from the base record,
         // so the two differ.
         w.ssl = e.ssl = 1;
         set(e.sslProxyHost, "other:443");
       },
       0},
      {"same key after '-' joins another user",
       [](auto& w, auto& e) {
         set(w.sharingKey, "1-Farm");
         set(e.sharingKey, "2-farm");
         set(e.userName, "bob");
       },
       1},
      {"key match still needs sharing allowed",
       [](auto& w, auto& e) {
         set(w.sharingKey, "1-Farm");
         set(e.sharingKey, "2-farm");
         // The key and the user both match here, so the 0 can come only from this flag, which
         // outranks the key.
         e.sharingForbidden = 1;
       },
       0},
      {"other key falls back to the settings",
       [](auto& w, auto& e) {
         set(w.sharingKey, "1-Farm");
         set(e.sharingKey, "1-Other");
       },
       1},
      {"other key, other user",
       [](auto& w, auto& e) {
         set(w.sharingKey, "1-Farm");
         set(e.sharingKey, "1-Other");
         set(e.userName, "bob");
       },
       0},
      {"no-key value on one side falls back",
       [](auto& w, auto& e) {
         set(w.sharingKey, "rIpKeN");
         set(e.sharingKey, "x-rIpKeN");
         set(e.userName, "bob");
       },
       0},
      {"keys without '-' never match by themselves",
       [](auto& w, auto& e) {
         set(w.sharingKey, "Farm");
         set(e.sharingKey, "Farm");
         set(e.userName, "bob");
       },
       0},
      {"nothing after '-' never matches by itself",
       [](auto& w, auto& e) {
         set(w.sharingKey, "1-");
         set(e.sharingKey, "2-");
         set(e.userName, "bob");
       },
       0},
      {"keys without '-' leave the settings to decide",
       [](auto& w, auto& e) {
         set(w.sharingKey, "Farm");
         set(e.sharingKey, "Farm");
       },
       1},
  };
  for (const Case& c : kCases) {
    // Both records are made anew for each case, so no change carries over into the next.
    SessionSettingsRecord wanted = baseRecord();
    SessionSettingsRecord engine = baseRecord();
    c.change(wanted, engine);
    EXPECT_EQ(canShareSession(&wanted, &engine), c.expected) << c.name;
  }
  SessionSettingsRecord r = baseRecord();
  // A missing record on either side gives 0, so a caller gets a refusal and not a crash.
  EXPECT_EQ(canShareSession(nullptr, &r), 0);
  EXPECT_EQ(canShareSession(&r, nullptr), 0);
}

TEST(ShareRuleTest, TextsFromAnotherProcessAreReadWithinTheirFields) {
  // An engine's user name without its NUL is read to its field's end, not on
  // into the domain that follows it.
  SessionSettingsRecord wanted = baseRecord();
  SessionSettingsRecord engine = baseRecord();
  // Fills the field to its last byte and so leaves no NUL inside it; an unbounded compare would
  // run on into the next field.
  std::memset(engine.userName, 'a', sizeof engine.userName);
  // One byte fewer than on the engine's side. The two still have to match, so the rule must treat
  // the last byte of a field as its end: in a field of 4, "aaaa" without a NUL counts as "aaa".
  std::memset(wanted.userName, 'a', sizeof wanted.userName - 1);
  EXPECT_EQ(canShareSession(&wanted, &engine), 1);
  // The same check for an address slot, with the unterminated user name still in place, so both
  // bounds are tested together in the last call.
  std::memset(engine.browserAddresses[15], 'c', sizeof engine.browserAddresses[15]);
  std::memset(wanted.browserAddresses[15], 'c', sizeof wanted.browserAddresses[15] - 1);
  EXPECT_EQ(canShareSession(&wanted, &engine), 1);
}

}  // namespace
