// The response walks: application-set fixtures (remote, content, several
// sets with cookies, file types, a missing display name) give the expected
// records; reconnect answers give sessions; error answers give exactly one
// error block; the error identifiers map to their message ids.
#include "agent/portal/responses.h"

#include <ce/testing/device.h>
#include <ce/text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvl {
namespace {

// Feeds XML text, from fixture files and inline strings, to the response walks and compares what
// their callbacks report with literal values. A walk context carries the text, an element path, an
// output object and a callback; collect copies what it is given into a Collected, which the tests
// read once the walk has returned. The ResponseTest helpers run the two complete response walks
// and require a result of 0, while other tests build the context themselves to reach a lower step
// or another table. Cookies arrive through a second callback, takeCookie, which writes through the
// global gCookies, so a test must point that at a live vector before such a walk. The lookup and
// file name tests call their functions directly.
std::string fixture(const std::string& name) {
  // Binary mode keeps the bytes as stored, so element texts and cut positions do not depend on the
  // platform's line ends.
  std::ifstream file(std::string(PROTOCOL_FIXTURES) + "/responses/" + name, std::ios::binary);
  // ASSERT_TRUE cannot be used in a function that returns a value. A file that does not open
  // therefore marks the test as failed and yields an empty string, and the test goes on.
  EXPECT_TRUE(file) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// What a callback saw of one application, copied while the record is valid.
struct App {
  // collect fills this struct by position, so the order of the members here must match the order
  // of its initialiser list. Two swapped strings would still compile.
  std::string inName, fName, folder, description, contentAddress, startMenuFolder, publisherName,
      icon;
  uint32_t appIsDisabled, inStartMenu, onDesktop, startMenuRootIsPrograms;
  std::vector<uint32_t> clientTypes;  // slot 0, then the list
  std::vector<std::pair<std::string, std::string>> fileTypes;
  uintptr_t serverPreference;
  std::string elementText;
};

// Owns copies of the error's texts, so a test can read them after the walk's error block is gone.
struct Error {
  std::string source;
  uint32_t code;
  std::string errorId;
};

// Each list keeps the order in which the walk made its reports, but the order between the three
// lists is lost.
struct Collected {
  std::vector<App> apps;
  std::vector<ReconnectSession> sessions;
  std::vector<Error> errors;
};

// Tells three kinds of report apart: a null descriptor means an error, a descriptor with the size
// of a reconnect session means a session, and anything else must be an application record. The
// context has to be a Collected.
int collect(void* context, void* descriptor, PortalError* error) {
  auto* out = static_cast<Collected*>(context);
  if (descriptor == nullptr) {
    // A std::string must not be built from a null pointer, so an error without a source is stored
    // with an empty one.
    out->errors.push_back({error->source ? error->source : "", error->code, error->errorId});
    return 0;
  }
  const auto* d = static_cast<AppDataDescriptor*>(descriptor);
  // The descriptor's record is untyped and its size is the only hint to its type here, which works
  // as long as the two record types differ in size.
  if (d->recordSize == kReconnectSessionSize) {
    out->sessions.push_back(*static_cast<ReconnectSession*>(d->record));
    return 0;
  }
  // This does not stop the callback. A size that matches neither record fails the test, but the
  // record is still read as an application.
  EXPECT_EQ(d->recordSize, kAppDataRecordSize);
  const auto* r = static_cast<AppDataRecord*>(d->record);
  App app{r->inName,
          r->fName,
          r->folder,
          r->description,
          r->contentAddress,
          r->startMenuFolder,
          r->publisherName,
          r->icon,
          r->appIsDisabled,
          r->inStartMenu,
          r->onDesktop,
          r->startMenuRootIsPrograms,
          {},
          {},
          r->serverPreference,
          std::string(d->elementStart, d->elementLength)};
  // Slot 0 stands apart from the counted list, which starts at index 1. With a count of 3 and
  // slots 1, 1, 4, 2 the vector gets four entries; with a count of 0 it gets slot 0 alone.
  app.clientTypes.push_back(r->clientTypes[0]);
  for (uint32_t i = 0; i < r->clientTypeCount; ++i)
    app.clientTypes.push_back(r->clientTypes[1 + i]);
  // The list is circular and its head lies in the record itself, so the loop ends on coming back
  // to the head and not on a null link. In an empty list the head points to itself and the body
  // does not run.
  for (const FileTypeLink* link = r->fileTypes.next; link != &r->fileTypes; link = link->next) {
    // The cast from link to entry holds only while the link is the first member of FileTypeEntry.
    const auto* entry = reinterpret_cast<const FileTypeEntry*>(link);
    app.fileTypes.emplace_back(entry->typeName, entry->extensions);
  }
  out->apps.push_back(std::move(app));
  return 0;
}

class ResponseTest : public ::testing::Test {
 protected:
  // Runs the complete application walk over the text. The result must be 0 even for error answers
  // and for answers cut short; what went wrong shows in the collected records and errors, not in
  // the return value.
  Collected walkAppData(std::string text, uintptr_t preference = 0x77,
                        CookieCallback cookies = nullptr) {
    Collected out;
    // The walk works on a raw pointer into this string, so the text is kept in the fixture object
    // for the length of the walk. The next call replaces it, which is harmless because collect has
    // copied what it needs.
    document_ = std::move(text);
    AppDataWalkContext walk{
        {document_.data(), "TarnelProtocol'ResponseAppData'AppDataSet", &out, collect},
        preference,
        cookies};
    EXPECT_EQ(WalkAppDataResponse(&walk.walk), 0);
    return out;
  }
  // Same pattern as walkAppData with the reconnect path. No cookie callback is given and the
  // preference is 0, since the tests of this walk look at sessions and errors only.
  Collected walkReconnect(std::string text) {
    Collected out;
    document_ = std::move(text);
    AppDataWalkContext walk{
        {document_.data(), "TarnelProtocol'ResponseReconnectSessionData'AppDataSet", &out, collect},
        0,
        nullptr};
    EXPECT_EQ(WalkReconnectResponse(&walk.walk), 0);
    return out;
  }
  // Google Test builds a new fixture object for each test, so each one starts with its own device
  // and an empty document.
  ce::testing::TempDevice device_;
  std::string document_;
};

using Types = std::vector<uint32_t>;
using FileTypes = std::vector<std::pair<std::string, std::string>>;

TEST_F(ResponseTest, RemoteApplicationsGiveTheirRecords) {
  const Collected out = walkAppData(fixture("remote.xml"));
  ASSERT_EQ(out.apps.size(), 2u);
  EXPECT_TRUE(out.errors.empty());

  const App& word = out.apps[0];
  EXPECT_EQ(word.inName, "Word");
  EXPECT_EQ(word.fName, "Word_ 2003_Pro") << "colon and slash become underscores";
  // The first 1 is slot 0 and repeats the first entry of the list 1, 4, 2 that follows it.
  EXPECT_EQ(word.clientTypes, (Types{1, 1, 4, 2}));
  EXPECT_EQ(word.appIsDisabled, 1u) << "a boolean in capitals";
  EXPECT_EQ(word.folder, "Office");
  EXPECT_EQ(word.description, "Text & documents");
  EXPECT_EQ(word.startMenuFolder, "Office Apps");
  EXPECT_EQ(word.inStartMenu, 1u);
  EXPECT_EQ(word.onDesktop, 0u);
  EXPECT_EQ(word.startMenuRootIsPrograms, 1u);
  EXPECT_EQ(word.publisherName, "Farm1");
  EXPECT_EQ(word.icon, "AAABAAEAEBA");
  EXPECT_EQ(word.contentAddress, "");
  EXPECT_EQ(word.fileTypes, (FileTypes{{"Word document", ".doc.dot"}, {"Rich text", ".rtf"}}));
  EXPECT_EQ(word.serverPreference, 0x77u);
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix. The next check compares the last 10 characters, the length of the end tag. Together
  // they show that the reported element span includes both of its tags.
  EXPECT_EQ(word.elementText.rfind("<AppData>", 0), 0u);
  EXPECT_EQ(word.elementText.substr(word.elementText.size() - 10), "</AppData>");
  EXPECT_NE(word.elementText.find("<InName>Word</InName>"), std::string::npos);

  const App& calc = out.apps[1];
  EXPECT_EQ(calc.inName, "Calc.exe");
  EXPECT_EQ(calc.fName, "Calc_exe") << "FName missing: the internal name, sanitised";
  // The single 0 is slot 0; the counted list behind it is empty.
  EXPECT_EQ(calc.clientTypes, (Types{0})) << "an unknown first client type gives an empty list";
  EXPECT_TRUE(calc.fileTypes.empty()) << "file types only for vex30 and lumo applications";
  EXPECT_EQ(calc.startMenuRootIsPrograms, 0u) << "\"Programs\" is not exactly \"programs\"";
  EXPECT_EQ(calc.onDesktop, 1u);
  EXPECT_EQ(calc.inStartMenu, 0u);
}

// The application is a lumo one because other client types may get no file types at all. Type A
// keeps .a and .b: the foreign element between them is skipped, while the empty FileExtension ends
// its list before .c. The entity in "B & C" is decoded, the commented-out type is ignored, and the
// type without a name ends the whole list, so "After" is missing.
TEST_F(ResponseTest, FileTypesInDocumentOrderUpToTheFirstWithoutAName) {
  // One extension of 300 characters is already longer than the 255 that a record keeps, so the
  // expected text is cut within the first one and the second adds nothing.
  const std::string many(300, 'e');
  const Collected out = walkAppData(
      "<TarnelProtocol><ResponseAppData><AppDataSet><AppData><ClientType>lumo</ClientType>"
      "<Details><FileType name=\"A\"><FileExtension>.a</FileExtension><Other/>"
      "<FileExtension>.b</FileExtension><FileExtension/><FileExtension>.c</FileExtension>"
      "</FileType><Icon>x</Icon><FileType name=\"B &amp; C\"/><!-- <FileType name=\"no\"/> -->"
      "<FileType name=\"Long\"><FileExtension>" +
      many + "</FileExtension><FileExtension>" + many +
      "</FileExtension></FileType><FileType><FileExtension>.d</FileExtension></FileType>"
      "<FileType name=\"After\"/></Details></AppData></AppDataSet></ResponseAppData>"
      "</TarnelProtocol>");
  ASSERT_EQ(out.apps.size(), 1u);
  EXPECT_EQ(out.apps[0].fileTypes,
            (FileTypes{{"A", ".a.b"}, {"B & C", ""}, {"Long", std::string(255, 'e')}}));
}

TEST_F(ResponseTest, ContentApplicationCarriesItsAddressAndNoFileTypes) {
  const Collected out = walkAppData(fixture("content.xml"));
  ASSERT_EQ(out.apps.size(), 1u);
  const App& app = out.apps[0];
  EXPECT_EQ(app.clientTypes, (Types{3, 3}));
  // The quotation marks belong to the value; the walk hands the address on as it stands in the
  // answer.
  EXPECT_EQ(app.contentAddress, "\"http://intranet/handbook.pdf\"");
  EXPECT_TRUE(app.fileTypes.empty());
  EXPECT_EQ(app.publisherName, "");
  EXPECT_EQ(app.folder, "Documents");
  EXPECT_EQ(app.description, "The handbook");
  EXPECT_EQ(app.startMenuFolder, "Docs");
  EXPECT_EQ(app.inStartMenu, 1u);
  EXPECT_EQ(app.onDesktop, 1u);
}

// The spans are a start and a length inside the document, so takeCookie copies them into strings
// that outlast the walk.
struct CookieSeen {
  std::string cookie;
  std::string publisher;
};
// The callback's context argument already carries the walk's preference value, which leaves no
// room for a pointer to the results. They travel through this global instead.
std::vector<CookieSeen>* gCookies;
// The context of the latest cookie call, kept to show that the walk passes the caller's preference
// through unchanged.
uintptr_t gContext;

// Hands back a preference made from the farm's name, as the launch code keeps
// a node per publishing group.
int takeCookie(uintptr_t context, CookieSpans* spans, int) {
  gContext = context;
  // Has to run before publisherStart is overwritten below, because that field brings the
  // publisher's name in and takes the preference out. A missing publisher is recorded as an empty
  // string.
  gCookies->push_back(
      {std::string(spans->cookieStart, spans->cookieLength),
       spans->publisherStart ? std::string(spans->publisherStart, spans->publisherLength) : ""});
  // The preference goes back as a number in a pointer field. The count is taken after the push, so
  // the first cookie gives 1001 and the second 1002, and a test can tell from an application's
  // value which cookie it belongs to.
  spans->publisherStart =
      reinterpret_cast<const char*>(static_cast<uintptr_t>(1000 + gCookies->size()));
  return 0;
}

TEST_F(ResponseTest, SeveralSetsWithCookiesGiveEachSetItsServerPreference) {
  std::vector<CookieSeen> cookies;
  gCookies = &cookies;
  const Collected out = walkAppData(fixture("sets-cookies.xml"), 0x55, takeCookie);
  // Must hold before the entries are indexed. The fixture has a further set whose cookie bears
  // another name, and that one must not reach the callback.
  ASSERT_EQ(cookies.size(), 2u) << "a cookie of another name is no server preference";
  EXPECT_EQ(gContext, 0x55u);
  EXPECT_EQ(cookies[0].cookie,
            "<ClientCookie name=\"ServerPreferenceInfo\"><Farm>east</Farm></ClientCookie>");
  EXPECT_EQ(cookies[0].publisher, "East farm");
  EXPECT_EQ(cookies[1].publisher, "West farm");
  ASSERT_EQ(out.apps.size(), 4u);
  // Mail and Calendar share the first set's cookie and Ledger has the second's. Notes keeps 0x55,
  // the value given to the walk, because its set supplied no server preference.
  const std::pair<const char*, uintptr_t> expected[] = {
      {"Mail", 1001}, {"Calendar", 1001}, {"Ledger", 1002}, {"Notes", 0x55}};
  for (size_t i = 0; i < out.apps.size(); ++i) {
    EXPECT_EQ(out.apps[i].inName, expected[i].first);
    EXPECT_EQ(out.apps[i].serverPreference, expected[i].second) << expected[i].first;
  }
}

// Text that only looks like a cookie (in an attribute value, a comment, a
// deeper element) is never taken for the set's or the application's cookie.
TEST_F(ResponseTest, OnlyTheFirstCookieElementBelowTheElementIsTaken) {
  constexpr char kReal[] =
      "<ClientCookie name=\"ServerPreferenceInfo\"><Farm>real</Farm></ClientCookie>";
  // Carries a publisher's name in its details and no cookie of its own, so a cookie that reaches
  // the callback can only come from the text around it.
  constexpr char kApp[] =
      "<AppData><InName>W</InName><ClientType>vex30</ClientType><Details><Settings>"
      "<PublisherName>Pub</PublisherName></Settings></Details></AppData>";
  struct Case {
    const char* name;
    std::string set;     // the AppDataSet's inner text
    const char* cookie;  // the cookie handed to the callback, or null
  };
  // In the last case the real cookie is present but not first. The walk looks at the first
  // ClientCookie child only, finds another name there and takes none.
  const Case kCases[] = {
      {"a plain cookie", std::string(kReal) + kApp, kReal},
      {"a comment before it",
       std::string("<!-- <ClientCookie name=\"ServerPreferenceInfo\">fake"
                   "</ClientCookie> -->") +
           kReal + kApp,
       kReal},
      {"inside an application, not below the set",
       "<AppData><InName>W</InName><ClientType>vex30</ClientType>" + std::string(kReal) +
           "</AppData>",
       nullptr},
      {"another cookie first",
       std::string("<ClientCookie name=\"Other\">x</ClientCookie>") + kReal + kApp, nullptr},
  };
  for (const Case& c : kCases) {
    std::vector<CookieSeen> cookies;
    // A new vector for each case restarts the count, so a cookie left from the case before cannot
    // satisfy the check.
    gCookies = &cookies;
    walkAppData("<TarnelProtocol><ResponseAppData><AppDataSet>" + c.set +
                    "</AppDataSet></ResponseAppData></TarnelProtocol>",
                0x55, takeCookie);
    ASSERT_EQ(cookies.size(), c.cookie != nullptr ? 1u : 0u) << c.name;
    if (c.cookie != nullptr) {
      EXPECT_EQ(cookies[0].cookie, c.cookie) << c.name;
    }
  }

  // An attribute value of the set that holds the cookie's text.
  std::vector<CookieSeen> cookies;
  gCookies = &cookies;
  // The attribute is in single quotes so that its value can hold double quotes and a complete
  // start tag. A plain text search for the cookie would stop inside the attribute and return a
  // span that begins there.
  walkAppData(std::string("<TarnelProtocol><ResponseAppData><AppDataSet note='<ClientCookie "
                          "name=\"ServerPreferenceInfo\">'>") +
                  kReal + kApp + "</AppDataSet></ResponseAppData></TarnelProtocol>",
              0x55, takeCookie);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].cookie, kReal);

  // A launch file's applications: each takes only the cookie it carries.
  cookies.clear();
  // The clear above sets the numbering of takeCookie back, which is why the second application is
  // expected to have 1001 although a cookie was seen earlier in this test.
  Collected out;
  std::string text = std::string(
                         "<AppData note='<ClientCookie name=\"ServerPreferenceInfo\">'>"
                         "<InName>First</InName><ClientType>vex30</ClientType></AppData>"
                         "<AppData><InName>Second</InName><ClientType>vex30</ClientType>") +
                     kReal + "</AppData>";
  AppDataWalkContext walk{{text.data(), "AppData", &out, collect}, 0x77, takeCookie};
  WalkLaunchFileAppData(&walk.walk);
  ASSERT_EQ(out.apps.size(), 2u);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].cookie, kReal);
  // In a launch file walk the preference belongs to the application alone. Without a cookie it is
  // 0 here and not the 0x77 of the context, unlike in an answer, where the context's value is the
  // fallback.
  EXPECT_EQ(out.apps[0].serverPreference, 0u) << "the first application carries no cookie";
  EXPECT_EQ(out.apps[1].serverPreference, 1001u);
}

TEST_F(ResponseTest, LaunchFileWalkOfAnAnswersElementGivesTheSameRecord) {
  const Collected live = walkAppData(fixture("remote.xml"));
  ASSERT_EQ(live.apps.size(), 2u);
  for (const App& app : live.apps) {
    Collected again;
    // The element text taken from the answer serves as a complete launch file, which works because
    // the reported span runs from the start tag through the end tag.
    std::string text = app.elementText;
    AppDataWalkContext walk{{text.data(), "AppData", &again, collect}, 0x77, nullptr};
    WalkLaunchFileAppData(&walk.walk);
    ASSERT_EQ(again.apps.size(), 1u);
    const App& a = again.apps[0];
    EXPECT_EQ(a.fName, app.fName);
    EXPECT_EQ(a.clientTypes, app.clientTypes);
    EXPECT_EQ(a.fileTypes, app.fileTypes);
    EXPECT_EQ(a.publisherName, app.publisherName);
    EXPECT_EQ(a.startMenuFolder, app.startMenuFolder);
  }
}

// Calls ParseAppData directly to see its result. The first application is reported as soon as it
// is complete, and only then does the search for the second one's end fail.
TEST_F(ResponseTest, ApplicationWithoutEndStopsItsLevelAfterThoseReported) {
  Collected out;
  std::string text =
      "<AppData><InName>First</InName><ClientType>vex30</ClientType></AppData>"
      "<AppData><InName>Second</InName><ClientType>vex30</ClientType>";
  AppDataWalkContext walk{{text.data(), "AppData", &out, collect}, 0, nullptr};
  EXPECT_EQ(ParseAppData(&walk.walk, "AppData"), kWalkNoEnd);
  ASSERT_EQ(out.apps.size(), 1u);
  EXPECT_EQ(out.apps[0].inName, "First");
}

// An answer cut short keeps the applications that arrived whole: the set's
// walk reports them in order and then ends with kWalkNoEnd.
TEST_F(ResponseTest, CutShortSetReportsItsWholeApplicationsThenEndsWithNoEnd) {
  // Ends after two whole applications with the set, the response and the root still open. The
  // cases use it as it is or add a broken third application.
  const std::string head =
      "<TarnelProtocol><ResponseAppData><AppDataSet>"
      "<ClientCookie name=\"ServerPreferenceInfo\"><Farm>east</Farm></ClientCookie>"
      "<AppData><InName>First</InName><ClientType>vex30</ClientType></AppData>"
      "<AppData><InName>Second</InName><ClientType>vex30</ClientType></AppData>";
  // The names are those of the applications that must still be reported, in document order. In the
  // last case they come from two sets: "Whole" from the finished one and "Half" from the one cut
  // off.
  const struct {
    const char* shape;
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"set without its end", head, {"First", "Second"}},
      {"last application cut off",
       head + "<AppData><InName>Third</InName><Client",
       {"First", "Second"}},
      {"the fixture's shape", fixture("unterminated-app.xml"), {"First"}},
      {"second set cut off after a whole one",
       "<TarnelProtocol><ResponseAppData><AppDataSet><AppData><InName>Whole</InName></AppData>"
       "</AppDataSet><AppDataSet><AppData><InName>Half</InName></AppData><AppData><InName>X",
       {"Whole", "Half"}},
  };
  for (const auto& c : cases) {
    std::vector<CookieSeen> cookies;
    gCookies = &cookies;
    Collected out;
    std::string text = c.text;
    AppDataWalkContext walk{
        {text.data(), "TarnelProtocol'ResponseAppData'AppDataSet", &out, collect},
        0x55,
        takeCookie};
    // The set handler is called directly because its result is under test. The complete walk over
    // the same kind of text returns 0, as the walkAppData call at the end of this test requires.
    EXPECT_EQ(OnAppDataSetEnd(&walk.walk, "TarnelProtocol'ResponseAppData'AppDataSet"), kWalkNoEnd)
        << c.shape;
    std::vector<std::string> names;
    for (const App& app : out.apps) names.push_back(app.inName);
    EXPECT_EQ(names, c.names) << c.shape;
    EXPECT_TRUE(out.errors.empty()) << c.shape;
  }
  // The whole set's cookie still reaches its applications.
  std::vector<CookieSeen> cookies;
  gCookies = &cookies;
  // The cookie precedes the applications in the text, so it is read although the set's end never
  // arrives, and both applications can be given its preference.
  const Collected out = walkAppData(head, 0x55, takeCookie);
  ASSERT_EQ(out.apps.size(), 2u);
  EXPECT_EQ(out.apps[1].serverPreference, 1001u);
}

// Cut at every byte, the walk reports exactly the applications whose end
// arrived, in document order, and never one twice.
TEST_F(ResponseTest, AnswerCutAtEveryByteKeepsEveryApplicationThatArrivedWhole) {
  const std::string whole = fixture("sets-cookies.xml");
  // The expected result is worked out by plain string search and not by the walk, so the two ways
  // of finding the applications check each other.
  std::vector<std::pair<size_t, std::string>> ends;  // end of each "</AppData>", name
  for (size_t at = whole.find("<AppData>"); at != std::string::npos;
       at = whole.find("<AppData>", at + 1)) {
    // The 8 is the length of the "<InName>" tag, so this is where the name begins. The 10 below is
    // the length of "</AppData>", which puts each end one past the closing bracket.
    const size_t name = whole.find("<InName>", at) + 8;
    ends.emplace_back(whole.find("</AppData>", at) + 10,
                      whole.substr(name, whole.find('<', name) - name));
  }
  // Guards the search itself: if it found nothing, the expected lists would be empty for each cut.
  ASSERT_EQ(ends.size(), 4u);
  std::vector<CookieSeen> cookies;
  gCookies = &cookies;
  // Both limits are included: a cut of 0 walks an empty text and the last cut walks the whole
  // answer.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    cookies.clear();
    const Collected out = walkAppData(whole.substr(0, cut), 0x55, takeCookie);
    std::vector<std::string> names, expected;
    for (const App& app : out.apps) names.push_back(app.inName);
    // An end equal to the cut counts as arrived, since the end lies one past the tag's last byte.
    // One byte less and the application must be missing.
    for (const auto& [end, name] : ends)
      if (end <= cut) expected.push_back(name);
    ASSERT_EQ(names, expected) << "cut at " << cut;
  }
}

// Neither the internal name nor the display name is required; both fields are empty strings and
// the record is still delivered.
TEST_F(ResponseTest, ApplicationWithoutNamesIsStillReported) {
  const Collected out = walkAppData(
      "<TarnelProtocol><ResponseAppData><AppDataSet><AppData><ClientType>vex30</ClientType></"
      "AppData>"
      "</AppDataSet></ResponseAppData></TarnelProtocol>");
  ASSERT_EQ(out.apps.size(), 1u);
  EXPECT_EQ(out.apps[0].inName, "");
  EXPECT_EQ(out.apps[0].fName, "");
}

TEST_F(ResponseTest, ClientTypeListStopsAtTheFirstUnknownAndHoldsTenAtMost) {
  std::string types;
  // Twelve entries are two more than the list holds, so the surplus must be dropped without
  // disturbing the ten that are kept.
  for (int i = 0; i < 12; ++i) types += "<ClientType>lumo</ClientType>";
  Collected out = walkAppData(
      "<TarnelProtocol><ResponseAppData><AppDataSet><AppData>" + types +
      "</AppData><AppData><ClientType>vex30</ClientType><ClientType>VEX30</ClientType>"
      "<ClientType>all</ClientType></AppData></AppDataSet></ResponseAppData></TarnelProtocol>");
  ASSERT_EQ(out.apps.size(), 2u);
  // Parentheses are needed here: they make eleven copies of 4, while braces would make a vector of
  // the two values 11 and 4.
  EXPECT_EQ(out.apps[0].clientTypes, Types(11, 4)) << "slot 0 and ten list entries";
  // VEX30 in capitals is unknown and ends the list after one entry, so the third type is not
  // reached. The two ones are slot 0 and that entry.
  EXPECT_EQ(out.apps[1].clientTypes, (Types{1, 1})) << "client types compare exactly";
}

// The source is the name of the element below which the error was found: the root for a
// ResponseError, the response element for an ErrorId.
struct ErrorCase {
  const char* name;
  const char* document;
  uint32_t code;
  const char* source;
  const char* errorId;
};

// Two cases also hold an application set, which must not be reported once an error has been found.
// Code 2007 is the fallback for identifiers without a row of their own, and the failed credentials
// in capitals end up there because the comparison heeds case.
constexpr ErrorCase kErrorCases[] = {
    {"ResponseError below the root, any text",
     "<TarnelProtocol><ResponseError><ErrorId>anything</ErrorId></ResponseError>"
     "<ResponseAppData><AppDataSet><AppData><InName>A</InName></AppData></AppDataSet></"
     "ResponseAppData></TarnelProtocol>",
     2007, "TarnelProtocol", "anything"},
    {"failed credentials",
     "<TarnelProtocol><ResponseAppData><ErrorId>failed-credentials</ErrorId></ResponseAppData></"
     "TarnelProtocol>",
     2001, "ResponseAppData", "failed-credentials"},
    {"must change credentials",
     "<TarnelProtocol><ResponseAppData><ErrorId>must-change-credentials</ErrorId></"
     "ResponseAppData></TarnelProtocol>",
     2001, "ResponseAppData", "must-change-credentials"},
    {"expired credentials",
     "<TarnelProtocol><ResponseAppData><ErrorId>expired-credentials</ErrorId></ResponseAppData></"
     "TarnelProtocol>",
     2002, "ResponseAppData", "expired-credentials"},
    {"version mismatch",
     "<TarnelProtocol><ResponseAppData><ErrorId>version-mismatch</ErrorId></ResponseAppData></"
     "TarnelProtocol>",
     2008, "ResponseAppData", "version-mismatch"},
    {"identifiers compare exactly",
     "<TarnelProtocol><ResponseAppData><ErrorId>FAILED-CREDENTIALS</ErrorId><AppDataSet><AppData/"
     "></AppDataSet>"
     "</ResponseAppData></TarnelProtocol>",
     2007, "ResponseAppData", "FAILED-CREDENTIALS"},
    {"unlisted identifier",
     "<TarnelProtocol><ResponseAppData><ErrorId>no-server</ErrorId></ResponseAppData></"
     "TarnelProtocol>",
     2007, "ResponseAppData", "no-server"},
};

TEST_F(ResponseTest, ErrorAnswersGiveExactlyOneErrorAndNoApplications) {
  for (const ErrorCase& c : kErrorCases) {
    const Collected out = walkAppData(c.document);
    EXPECT_TRUE(out.apps.empty()) << c.name;
    ASSERT_EQ(out.errors.size(), 1u) << c.name;
    EXPECT_EQ(out.errors[0].code, c.code) << c.name;
    EXPECT_EQ(out.errors[0].source, c.source) << c.name;
    EXPECT_EQ(out.errors[0].errorId, c.errorId) << c.name;
  }
}

// This identifier does not stop the walk: the answer yields its sessions and the error as well.
// The not-trusted test further down shows the other outcome, an error that leaves no sessions.
TEST_F(ResponseTest, ReconnectAnswerReportsRemoteSessionsWithHostIdsAndTheIncompleteError) {
  const Collected out = walkReconnect(fixture("reconnect.xml"));
  ASSERT_EQ(out.sessions.size(), 2u);
  EXPECT_STREQ(out.sessions[0].inName, "Word");
  EXPECT_EQ(out.sessions[0].clientType, 1u);
  EXPECT_EQ(out.sessions[0].hostId, 123456u);
  EXPECT_EQ(out.sessions[0].sessionId, 17u);
  EXPECT_STREQ(out.sessions[1].inName, "Excel");
  EXPECT_EQ(out.sessions[1].hostId, 42u);
  EXPECT_EQ(out.sessions[1].sessionId, 3u);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].code, 2007u);
  EXPECT_EQ(out.errors[0].source, "ResponseReconnectSessionData");
  EXPECT_EQ(out.errors[0].errorId, "workspace-reconnect-incomplete");
}

TEST_F(ResponseTest, HostAndSessionIdsAreStrictDecimalNumbers) {
  struct Case {
    const char* hostId;
    const char* sessionId;
    bool reported;
  };
  // The first row is the largest 32-bit value and the fourth is one more, which must be rejected
  // and not wrap to 0. The last row is 2 to the power of 64 plus 1, which would wrap to a valid 1
  // even in 64-bit arithmetic. Leading zeros are fine; signs, blanks, letters and empty values
  // reject the session.
  constexpr Case kCases[] = {
      {"4294967295", "0", true},
      {"007", "12", true},
      {"99999999999", "1", false},
      {"4294967296", "1", false},
      {"-5", "1", false},
      {"1", "-5", false},
      {"+5", "1", false},
      {"", "1", false},
      {"1", "", false},
      {" 5", "1", false},
      {"5 ", "1", false},
      {"5x", "1", false},
      {"0x10", "1", false},
      {"1", "18446744073709551617", false},
  };
  for (const Case& c : kCases) {
    const Collected out = walkReconnect(
        std::string(
            "<TarnelProtocol><ResponseReconnectSessionData><AppDataSet><AppData>"
            "<InName>W</InName><ClientType>vex30</ClientType><HostId type=\"zel-host-id\">") +
        c.hostId + "</HostId><SessionId>" + c.sessionId +
        "</SessionId></AppData></AppDataSet></ResponseReconnectSessionData></TarnelProtocol>");
    const std::string name =
        std::string("host \"") + c.hostId + "\" session \"" + c.sessionId + "\"";
    ASSERT_EQ(out.sessions.size(), c.reported ? 1u : 0u) << name;
    // Has to come before the conversions below, because std::stoul throws on an empty string.
    if (!c.reported) continue;
    // Comparing the decimal texts avoids any dependence on the integer types of the record's
    // fields.
    EXPECT_EQ(std::to_string(out.sessions[0].hostId), std::to_string(std::stoul(c.hostId))) << name;
    EXPECT_EQ(std::to_string(out.sessions[0].sessionId), std::to_string(std::stoul(c.sessionId)))
        << name;
  }
}

// A consumer copies the record by the size the descriptor reports: nothing of
// the record may lie beyond it.
struct CopiedRecords {
  std::vector<AppDataRecord> apps;
  std::vector<AppDataRecord> originals;
};
// Keeps two copies of each application record: one taken by the reported size and one taken as a
// whole. Error reports are ignored.
int copyBySize(void* context, void* descriptor, PortalError*) {
  if (descriptor == nullptr) return 0;
  auto* out = static_cast<CopiedRecords*>(context);
  const auto* d = static_cast<AppDataDescriptor*>(descriptor);
  EXPECT_LE(d->recordSize, sizeof(AppDataRecord));
  // Starts out zeroed, so a field that the reported size leaves out reads as 0 in the copy and
  // differs from the original.
  AppDataRecord copy{};
  // The minimum keeps the copy within its buffer even if the expectation above has failed, since
  // that does not stop the callback.
  std::memcpy(&copy, d->record, std::min<size_t>(d->recordSize, sizeof copy));
  out->apps.push_back(copy);
  // The copied list links still point to the walk's own nodes and must not be followed after the
  // callback returns. The test compares plain values only.
  out->originals.push_back(*static_cast<const AppDataRecord*>(d->record));
  return 0;
}

TEST_F(ResponseTest, RecordsCopiedByTheirReportedSizeKeepEveryField) {
  CopiedRecords out;
  document_ = fixture("remote.xml");
  AppDataWalkContext walk{
      {document_.data(), "TarnelProtocol'ResponseAppData'AppDataSet", &out, copyBySize},
      0x77,
      nullptr};
  EXPECT_EQ(WalkAppDataResponse(&walk.walk), 0);
  ASSERT_EQ(out.apps.size(), 2u);
  for (size_t i = 0; i < out.apps.size(); ++i) {
    // The preference is a known value other than zero, so it can be checked without the original:
    // a copy that stopped short of it would show 0.
    EXPECT_EQ(out.apps[i].serverPreference, 0x77u);
    EXPECT_EQ(out.apps[i].clientTypeCount, out.originals[i].clientTypeCount);
    EXPECT_EQ(std::memcmp(out.apps[i].clientTypes, out.originals[i].clientTypes,
                          sizeof out.apps[i].clientTypes),
              0);
  }
  // Comparing copy and original would also succeed if both were all zeros; this shows that real
  // data was copied.
  EXPECT_EQ(out.apps[0].clientTypes[0], kClientTypeVex30);
}

TEST_F(ResponseTest, ReconnectErrorIdentifierEndsTheWalk) {
  const Collected out = walkReconnect(
      "<TarnelProtocol><ResponseReconnectSessionData><ErrorId>not-trusted</"
      "ErrorId><AppDataSet><AppData>"
      "<InName>W</InName><ClientType>vex30</ClientType><HostId "
      "type=\"zel-host-id\">1</HostId></AppData></AppDataSet>"
      "</ResponseReconnectSessionData></TarnelProtocol>");
  EXPECT_TRUE(out.sessions.empty());
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].code, 2007u);
  EXPECT_EQ(out.errors[0].source, "ResponseReconnectSessionData");
}

// Holds the expected results of the two mapping functions for the same identifier. A 0 means that
// the function has no message for it.
struct MessageCase {
  const char* identifier;
  uint32_t enumeration;
  uint32_t reconnect;
};

// Rows with a 0 and then a number are known to the reconnect mapping alone; the identifiers that
// the first mapping knows give the same number in both. Case is ignored here, unlike in the error
// codes, but a trailing blank is not trimmed and makes the identifier unknown.
constexpr MessageCase kMessageCases[] = {
    {"failed-credentials", 300, 300},
    {"FAILED-CREDENTIALS", 300, 300},
    {"unspecified", 311, 311},
    {"InvalidFields", 315, 315},
    {"invalidfields", 315, 315},
    {"XmlParserErrorBadXml", 332, 332},
    {"ResourceUnavailable", 336, 336},
    {"not-trusted", 0, 386},
    {"WorkspaceControlReconnectPartial", 0, 387},
    {"xmlparsererrorgeneric", 0, 390},
    {"InternalError", 0, 392},
    {"", 0, 0},
    {"failed-credentials ", 0, 0},
    {"something-else", 0, 0},
};

TEST(PortalMessageTest, ErrorIdentifiersMapToStringIdsIgnoringCase) {
  for (const MessageCase& c : kMessageCases) {
    EXPECT_EQ(ErrorIdToMessage(c.identifier), c.enumeration) << c.identifier;
    EXPECT_EQ(ReconnectErrorIdToMessage(c.identifier), c.reconnect) << c.identifier;
  }
  EXPECT_EQ(ErrorIdToMessage(nullptr), 0u);
}

// Filler siblings ("<b/>") before every application and every set, and
// before each set's end: elements a hostile answer may hold besides the ones
// the walk reads.
std::string withFiller(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The 8-character prefix matches the start tags of both applications and sets, and the 13
    // characters are the length of the set's end tag. Near the end of the text compare uses the
    // shorter rest, which is then unequal, so no bounds check is needed.
    if (text.compare(i, 8, "<AppData") == 0 || text.compare(i, 13, "</AppDataSet>") == 0)
      out += "<b/>";
    out += text[i];
  }
  return out;
}

// Collects, and then spoils every filler element that lies before the
// reported element ("<b/>" becomes "<b >", an element without end). A walk
// that reads again what it has passed (so that each look-up costs the text
// before it, and a hostile answer quadratic time) then loses its place.
struct SpoilingCollector {
  Collected out;
  // Must point to the very buffer that the walk reads, because the callback changes the text under
  // the running walk.
  char* document = nullptr;
};
int collectAndSpoilPassedFiller(void* context, void* descriptor, PortalError* error) {
  auto* probe = static_cast<SpoilingCollector*>(context);
  // Copies the record first, so the result is complete before the document is changed.
  collect(&probe->out, descriptor, error);
  if (descriptor == nullptr) return 0;
  const char* start = static_cast<AppDataDescriptor*>(descriptor)->elementStart;
  // The limit keeps each change wholly before the reported element. Replacing the slash by a blank
  // leaves the length as it was, so the positions the walk holds stay valid.
  for (char* p = probe->document; p + 4 <= start; ++p)
    if (std::memcmp(p, "<b/>", 4) == 0) p[2] = ' ';
  return 0;
}

struct FillerCase {
  const char* name;
  ElementHandler const* table;
  const char* path;
  std::string document;
};

TEST_F(ResponseTest, FillerSiblingsChangeNothingAndTheWalkNeverReadsWhatItPassedAgain) {
  const std::string launchFile =
      "<AppData><InName>One</InName><ClientType>vex30</ClientType></AppData>\n"
      "<AppData><InName>Two</InName><ClientType>lumo</ClientType></AppData>\n"
      "<AppData><InName>Three</InName><ClientType>content</ClientType></AppData>\n";
  const FillerCase kCases[] = {
      {"application set", AppDataResponseTable, "TarnelProtocol'ResponseAppData'AppDataSet",
       fixture("remote.xml")},
      {"several sets", AppDataResponseTable, "TarnelProtocol'ResponseAppData'AppDataSet",
       fixture("sets-cookies.xml")},
      {"reconnect answer", ReconnectResponseTable,
       "TarnelProtocol'ResponseReconnectSessionData'AppDataSet", fixture("reconnect.xml")},
      {"launch file", LaunchFileAppDataTable, "AppData", launchFile},
  };
  // The text is taken by value: each walk has a buffer of its own that lives until the dispatch
  // returns, and spoiling it leaves the case's document intact for the next run.
  auto walk = [](const FillerCase& c, std::string text, XmlWalkCallback callback, void* context) {
    AppDataWalkContext walk{{text.data(), c.path, context, callback}, 0x77, nullptr};
    // The context is a SpoilingCollector only with this callback, so the cast depends on the
    // comparison. The pointer must be set before the dispatch, as the callback uses it with the
    // first report.
    if (callback == collectAndSpoilPassedFiller)
      static_cast<SpoilingCollector*>(context)->document = text.data();
    XmlDispatch(&walk.walk, c.table, 1);
  };
  // Turns the results into lines of text so that whole walks compare with one check and a failure
  // prints readable values. The element text can be part of a line because the filler goes in
  // front of an application's start tag, outside the element.
  auto summary = [](const Collected& out) {
    std::vector<std::string> lines;
    for (const App& app : out.apps) {
      std::string types;
      for (uint32_t t : app.clientTypes) types += std::to_string(t) + ",";
      std::string files;
      for (const auto& [type, extensions] : app.fileTypes) files += type + "=" + extensions + ";";
      lines.push_back(app.inName + "|" + app.fName + "|" + app.folder + "|" + app.publisherName +
                      "|" + types + "|" + files + "|" + app.elementText);
    }
    for (const ReconnectSession& s : out.sessions)
      lines.push_back(std::string(s.inName) + "|" + std::to_string(s.hostId) + "|" +
                      std::to_string(s.sessionId));
    for (const Error& e : out.errors)
      lines.push_back(e.source + "|" + std::to_string(e.code) + "|" + e.errorId);
    return lines;
  };
  for (const FillerCase& c : kCases) {
    Collected plain;
    walk(c, c.document, collect, &plain);
    // Without this, a table or path that matched nothing would give three empty results, and the
    // comparisons would pass.
    ASSERT_FALSE(summary(plain).empty()) << c.name;
    Collected filled;
    walk(c, withFiller(c.document), collect, &filled);
    EXPECT_EQ(summary(filled), summary(plain)) << c.name;
    SpoilingCollector probe;
    walk(c, withFiller(c.document), collectAndSpoilPassedFiller, &probe);
    // If the walk searched again from an earlier point, it would meet a "<b >" without an end and
    // lose the elements after it, so the summary would differ from the plain one.
    EXPECT_EQ(summary(probe.out), summary(plain))
        << c.name << ": the walk read again what it had passed";
  }
}

struct SanitizeCase {
  const char* input;
  const char* expected;
};

// The first row holds the nine reserved characters, and each becomes one underscore. Blanks and
// parentheses stay as they are.
constexpr SanitizeCase kSanitizeCases[] = {
    {"a.b:c\"d\\e/f[g]h,i;j", "a_b_c_d_e_f_g_h_i_j"},
    {"Plain name (1)", "Plain name (1)"},
    {"", ""},
};

TEST_F(ResponseTest, SanitizeFileNameReplacesEachReservedCharacter) {
  for (const SanitizeCase& c : kSanitizeCases) {
    std::string text = c.input;
    // The size passed is that of the buffer with its terminator, hence the 1. In these rows the
    // length does not change, so the result fits in place.
    SanitizeFileName(text.data(), text.size() + 1);
    EXPECT_EQ(text, c.expected) << c.input;
  }
}

// Under code page 932 a lead byte before a byte that is no trail byte is a
// character of its own, and the byte after it one as well: the name is
// judged in the UTF-16 form the platform reads, so no reserved character
// survives in it, and a double-byte character whose trail byte looks like a
// reserved one stays whole.
TEST(SanitizeFileNameTest, DoubleByteNamesAreJudgedAsThePlatformReadsThem) {
  // The lambda sets the code page in the device's profile. The test does not use the ResponseTest
  // fixture, so this is the one device it creates.
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.ansiCodePage = 932; });
  // A lone lead byte such as 0x81 comes back as the two bytes 0x81 0x45, so the name can grow: the
  // three bytes of the first row become four. In the row with 0x5C that byte is the second half of
  // a character and not a backslash, so it must stay.
  constexpr SanitizeCase kCases[] = {
      {"\x81/x", "\x81\x45_x"},  // the converter's stand-alone lead byte: U+30FB
      {"\x81.x", "\x81\x45_x"},
      {"\x81:x", "\x81\x45_x"},
      {"\x81\"x", "\x81\x45_x"},
      {"\x81,x", "\x81\x45_x"},
      {"\x81;x", "\x81\x45_x"},
      {"a\xE0/b\xFC.c", "a\x81\x45_b\x81\x45_c"},
      {"\x95\x5C\x83\x5C", "\x95\x5C\x83\x5C"},  // two characters whose trail byte is 0x5C
      {"\x82\xA0[\x81\x5B]", "\x82\xA0_\x81\x5B_"},
      {"\x8A\xBF.doc", "\x8A\xBF_doc"},
      {"a\\b/c", "a_b_c"},
      {"ends in a lead \x81", "ends in a lead \x81\x45"},
  };
  for (const SanitizeCase& c : kCases) {
    // A full record-sized buffer leaves room for names that grow, so none of these cases is cut.
    char text[kRecordText] = {};
    std::strcpy(text, c.input);
    SanitizeFileName(text, sizeof text);
    EXPECT_STREQ(text, c.expected) << "input bytes: " << ::testing::PrintToString(c.input);
    char16_t wide[kRecordText] = {};
    // The length of -1 converts up to and including the terminator, so success gives at least 1
    // and the wide text can be read as a terminated string in the next check.
    const int n = ce::MultiByteToWideChar(ce::CP_ACP, 0, text, -1, wide, kRecordText);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::u16string_view(wide).find_first_of(u".:\"\\/[],;"), std::u16string_view::npos)
        << "a reserved character survives in " << ::testing::PrintToString(c.input);
  }
  // A name that grows in the platform's form is cut at a character's end
  // and always ends within its buffer.
  char text[8];
  // The literal is seven bytes and its terminator, which fills the buffer exactly. The converted
  // name would need eleven bytes and a terminator. Two characters with their underscores take six;
  // the next one would fill bytes seven and eight and leave no room for the terminator, so the cut
  // comes before it.
  std::memcpy(text, "\x81/\x81/\x81/\x81", 8);
  SanitizeFileName(text, sizeof text);
  EXPECT_STREQ(text, "\x81\x45_\x81\x45_");
}

TEST(PortalCodeTest, LookupCodeFallsBackToTheEndRow) {
  EXPECT_EQ(LookupCode("lumo", kClientTypeCodes), 4u);
  // A different case counts as unknown, and so does a null pointer in the next check; both get the
  // code of the table's end row. That code belongs to the table: 0 for client types, 2007 for
  // error identifiers.
  EXPECT_EQ(LookupCode("Lumo", kClientTypeCodes), 0u);
  EXPECT_EQ(LookupCode(nullptr, kClientTypeCodes), 0u);
  EXPECT_EQ(LookupCode("expired-credentials", kErrorIdCodes), 2002u);
  EXPECT_EQ(LookupCode("zzz", kErrorIdCodes), 2007u);
}

}  // namespace
}  // namespace kvl
