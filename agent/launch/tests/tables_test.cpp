// The launch's tables and text shapes: error identifiers, client-type lists,
// engine command lines, association commands, forwarded parameters and the
// apostrophes of a request document.
#include "agent/launch/launch.h"

#include "agent/launch/tests/support.h"
#include "agent/portal/requests.h"

#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kvl::testing {
namespace {

// Checks the launch's text conversions against fixed tables of inputs and exact expected results,
// refused inputs included. Most tests loop over a local Case table and put the row's name or input
// into the failure message, so one run reports each failing row. Tests that reach strings, the
// registry or runtime memory first make a TempDevice, and those that handle pool text add a
// RuntimeScope after it. The last test joins the pieces: it sizes and writes a whole resource
// request, escapes it in place and parses the result.
TEST(LaunchErrorIdTest, IdentifiersMapToTheirMessagesWithoutLetterCase) {
  struct Case {
    const char* identifier;
    uint32_t message;
  };
  // A match has to cover the whole identifier: "AppRemovedX" is one letter too long and
  // "AppRemove" one too short, and both give 0. Zero is also the answer for an unknown, empty or
  // null identifier, so callers can treat it as no message.
  constexpr Case kCases[] = {
      {"InvalidFarmSettings", 345},
      {"QuillonErrorBadCredentials", 355},
      {"quillonerrorbadcredentials", 355},
      {"AllServersDown", 361},
      {"appremoved", 369},
      {"APPREMOVED", 369},
      {"DisabledApp", 376},
      {"ResourceUnavailable", 377},
      {"AppRemovedX", 0},
      {"AppRemove", 0},
      {"failed-credentials", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(LaunchErrorIdToMessage(c.identifier), c.message)
        << (c.identifier ? c.identifier : "(none)");
}

TEST(LaunchErrorIdTest, EveryMessageOfTheTableHasItsString) {
  ce::testing::TempDevice device;
  // The strings have to be registered before the loop, which looks them up by number.
  RegisterLaunchStrings();
  // Both ends are included, so 33 strings are looked up, from the lowest to the highest message
  // number used in the identifier test above. A new message beyond 377 needs this bound moved.
  for (uint32_t id = 345; id <= 377; ++id) {
    char text[1041] = {};
    EXPECT_GT(AnsiLoadStringForTest(id, text, sizeof text), 0) << id;
  }
}

TEST(ClientTypeListTest, RequestNamesAndStreamingFollowTheRecordsList) {
  struct Case {
    const char* name;
    std::vector<uint32_t> types;
    std::vector<std::string> names;
    uint32_t streaming;
  };
  // Type 1 adds "vex30" and type 4 adds "lumo", at any position and as often as they occur.
  // Another type counts only in first place, where it stands for "vex30": {3, 5, 2} gives one
  // name, from the 3. Streaming becomes 1 as soon as a 4 is in the list.
  const Case kCases[] = {
      {"no list", {}, {"vex30"}, 0},
      {"vex30", {1}, {"vex30"}, 0},
      {"lumo", {4}, {"lumo"}, 1},
      {"all", {5}, {"vex30"}, 0},
      {"scrolite entry adds nothing", {1, 2, 4}, {"vex30", "lumo"}, 1},
      {"first of any other kind is vex30", {3, 5, 2}, {"vex30"}, 0},
      {"lumo later", {5, 4}, {"vex30", "lumo"}, 1},
      {"repeats", {1, 1, 4, 4}, {"vex30", "vex30", "lumo", "lumo"}, 1},
  };
  for (const Case& c : kCases) {
    char buffer[80];
    // The buffer starts full of 'x', so a missing terminator shows up as a wrong name instead of
    // being hidden by zeros that were there before.
    std::memset(buffer, 'x', sizeof buffer);
    uint32_t streaming = 0;
    // The row without types is passed as a null pointer with count 0, which has to give the
    // default name "vex30".
    BuildRequestClientTypes(c.types.empty() ? nullptr : c.types.data(),
                            static_cast<uint32_t>(c.types.size()), buffer, sizeof buffer,
                            &streaming);
    EXPECT_EQ(StringList(buffer), c.names) << c.name;
    EXPECT_EQ(streaming, c.streaming) << c.name;
  }
}

TEST(ClientTypeListTest, ASmallBufferKeepsWholeNamesAndEndsTheList) {
  const uint32_t types[] = {1, 4, 4, 4};
  // The complete list takes 22 bytes: 6 for "vex30", three times 5 for "lumo" and 1 for the
  // closing NUL. Sizes 2 to 21 therefore force names to be dropped, and 22 to 29 leave room for
  // all of them.
  for (size_t size = 2; size < 30; ++size) {
    std::vector<char> buffer(size, 'x');
    // The streaming result is optional; a null pointer for it has to be accepted.
    BuildRequestClientTypes(types, 4, buffer.data(), size, nullptr);
    const std::vector<std::string> names = StringList(buffer.data());
    // Starts at 1 for the empty string that closes the list; each name then adds its length and
    // its own NUL.
    size_t used = 1;
    for (const std::string& n : names) {
      EXPECT_TRUE(n == "vex30" || n == "lumo") << size << ": " << n;
      used += n.size() + 1;
    }
    EXPECT_LE(used, size) << size;
  }
}

TEST(EngineCommandLineTest, LinesWithAndWithoutLauncherWindowAndParameters) {
  struct Case {
    const char* name;
    uint32_t launcher;
    const char* arguments;
    uint64_t stamp;
    const char* expected;
  };
  // With a launcher window the handle is written in lowercase hex without a prefix and the path
  // stays bare; without one the path is quoted. The stamp is used only when there are no
  // arguments: 99 becomes "/startSCD:99", while the 7 of the other rows appears nowhere.
  constexpr Case kCases[] = {
      {"launcher, arguments", 0x1a2b, "/startSCD 42", 7,
       "/gvLaunchHwnd:1a2b /startSCD 42 \\Cache\\1.VEX"},
      {"launcher, no arguments", 0x1a2b, nullptr, 99,
       "/gvLaunchHwnd:1a2b /startSCD:99 \\Cache\\1.VEX"},
      {"launcher, parameters", 0xff, "/startSCD 42  /param:\"\\\\Client\\C$\\a.doc\"", 7,
       "/gvLaunchHwnd:ff /startSCD 42  /param:\"\\\\Client\\C$\\a.doc\" \\Cache\\1.VEX"},
      {"no launcher: the path quoted", 0, "/startSCD 42", 7, "/startSCD 42 \"\\Cache\\1.VEX\""},
      {"no launcher, parameters", 0, "/startSCD 42  /param:\" -c IPM.Note /m \"\\m.msg\"\"", 7,
       "/startSCD 42  /param:\" -c IPM.Note /m \"\\m.msg\"\" \"\\Cache\\1.VEX\""},
  };
  for (const Case& c : kCases) {
    char line[400];
    const size_t length = BuildEngineCommandLine(line, sizeof line, ce::hwndFromValue(c.launcher),
                                                 c.arguments, c.stamp, "\\Cache\\1.VEX");
    EXPECT_STREQ(line, c.expected) << c.name;
    // The returned length leaves out the closing NUL.
    EXPECT_EQ(length, std::strlen(c.expected)) << c.name;
    // A line that does not fit is not started cut short.
    char small[20];
    // The shortest expected line has 27 characters, so 20 bytes are too few for every row.
    EXPECT_EQ(BuildEngineCommandLine(small, sizeof small, ce::hwndFromValue(c.launcher),
                                     c.arguments, c.stamp, "\\Cache\\1.VEX"),
              0u)
        << c.name;
    // The array was never initialised, so the empty text proves that the function writes a
    // terminator even when it refuses.
    EXPECT_STREQ(small, "") << c.name;
  }
}

TEST(AssociationCommandTest, TheProgramIsTheQuotedTextOrTheTextUpToTheLastBlank) {
  struct Case {
    const char* command;
    const char* program;  // null: none
  };
  // A path of 305 characters, which has to be refused rather than shortened. The string is a named
  // local because the table keeps only a pointer into it.
  const std::string tooLong = "\"\\" + std::string(300, 'a') + ".exe\" %1";
  // Leading blanks are skipped, and a quoted program ends at its closing quote whatever follows.
  // In unquoted text trailing blanks do not count as the last blank, and a quote anywhere inside
  // makes the command invalid. An empty program, quoted or not, is no program.
  const Case kCases[] = {
      {"\"\\Program Files\\Korvel\\seslaunch.exe\" \"%1\"",
       "\\Program Files\\Korvel\\seslaunch.exe"},
      {"\"\\Program Files\\Korvel\\gvvexce.exe\"", "\\Program Files\\Korvel\\gvvexce.exe"},
      {"  \"\\a b\\c d.exe\" %1 more", "\\a b\\c d.exe"},
      {"\\Windows\\engine.exe %1", "\\Windows\\engine.exe"},
      {"\\Windows\\engine.exe", "\\Windows\\engine.exe"},
      // Unquoted, the program path may hold blanks: it ends at the last one.
      {"\\Program Files\\Korvel\\seslaunch.exe %1", "\\Program Files\\Korvel\\seslaunch.exe"},
      {"\\Program Files\\Korvel\\seslaunch.exe %1  ", "\\Program Files\\Korvel\\seslaunch.exe"},
      // Cutting at the last blank would give "\Program" plus a stray part here.
      {"\"\\Program Files\\x.exe\" /a /b \"%1\"", "\\Program Files\\x.exe"},
      {"\"\\unclosed quote %1", nullptr},
      {"\\Windows\\a\"b.exe %1", nullptr},
      {"\\Windows\\ab.exe\" %1", nullptr},
      {"\"\" %1", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {tooLong.c_str(), nullptr},
  };
  for (const Case& c : kCases) {
    char program[kEngineCommandBytes];
    const int found = ParseAssociationProgram(c.command, program, sizeof program);
    EXPECT_EQ(found, c.program ? 1 : 0) << c.command;
    // The buffer is compared only after success; what it holds after a refusal is not fixed by
    // this test.
    if (c.program) {
      EXPECT_STREQ(program, c.program) << c.command;
    }
  }
}

TEST(AssociationCommandTest, EngineCommandComesFromTheVexAssociation) {
  struct Case {
    const char* name;
    const char16_t* fileClass;  // null: no ".vex" key
    const char16_t* command;    // null: no open command
    int result;
    const char* program;
  };
  // With "\shell\open\command" behind it this class name makes a key path of 264 characters. Its
  // row does have a command, so the fallback there comes from the length and not from a missing
  // key.
  const std::u16string longClass(245, u'c');
  // Result 0 always goes with the default program "gvvexce.exe", so the buffer is usable whether
  // or not an association was found.
  const Case kCases[] = {
      {"no association", nullptr, nullptr, 0, "gvvexce.exe"},
      {"class without command", u"Korvel.Connection", nullptr, 0, "gvvexce.exe"},
      {"quoted program and argument", u"Korvel.Connection",
       u"\"\\Program Files\\Korvel\\seslaunch.exe\" \"%1\"", 1,
       "\\Program Files\\Korvel\\seslaunch.exe"},
      {"bare program", u"Other", u"\\Windows\\viewer.exe %1", 1, "\\Windows\\viewer.exe"},
      {"empty command", u"Korvel.Connection", u"", 0, "gvvexce.exe"},
      {"class name too long", longClass.c_str(), u"\\Windows\\viewer.exe %1", 0, "gvvexce.exe"},
  };
  for (const Case& c : kCases) {
    // Made inside the loop, so each row sets up its association on a device object of its own.
    ce::testing::TempDevice device;
    if (c.fileClass) {
      // The association takes two steps: the default value of ".vex" names a class, and the
      // default value of that class's open command key holds the command line.
      SetClassDefault(u".vex", c.fileClass);
      if (c.command)
        SetClassDefault(std::u16string(c.fileClass) + u"\\shell\\open\\command", c.command);
    }
    char buffer[kEngineCommandBytes];
    EXPECT_EQ(GetEngineCommand(buffer), c.result) << c.name;
    EXPECT_STREQ(buffer, c.program) << c.name;
  }
}

TEST(ForwardedParametersTest, OnlyTheAssociationsTwoShapesAreAccepted) {
  struct Case {
    const char* name;
    const char* parameters;
    int accepted;
  };
  // The two accepted shapes are matched from the leading blank to the last quote, with the letter
  // case of the option as written. A quote within the path is refused because it would end the
  // value early and turn the rest into further arguments, as in "\a" /x "b.msg". Both shapes need
  // a path that is not empty.
  constexpr Case kCases[] = {
      {"document", " /param:\"\\\\Client\\C$\\My Documents\\report.doc\"", 1},
      {"document with blanks and dots", " /param:\"\\\\Client\\C$\\a b\\c.d.e\"", 1},
      {"mail", " /param:\" -c IPM.Note /m \"\\My Documents\\note.msg\"\"", 1},
      {"quote in the document path", " /param:\"\\\\Client\\C$\\a\" \"b.doc\"", 0},
      {"quote in the mail path", " /param:\" -c IPM.Note /m \"\\a\" /x \"b.msg\"\"", 0},
      {"extra argument after the document", " /param:\"\\\\Client\\C$\\a.doc\" /other", 0},
      {"extra argument after the mail", " /param:\" -c IPM.Note /m \"\\a.msg\"\" -x", 0},
      {"extra argument before", " /other /param:\"\\\\Client\\C$\\a.doc\"", 0},
      {"another share", " /param:\"\\\\Server\\C$\\a.doc\"", 0},
      {"another drive", " /param:\"\\\\Client\\D$\\a.doc\"", 0},
      {"another mail class", " /param:\" -c IPM.Post /m \"\\a.msg\"\"", 0},
      {"another option", " /run:\"\\\\Client\\C$\\a.doc\"", 0},
      {"letter case of the option", " /PARAM:\"\\\\Client\\C$\\a.doc\"", 0},
      {"no leading blank", "/param:\"\\\\Client\\C$\\a.doc\"", 0},
      {"unclosed", " /param:\"\\\\Client\\C$\\a.doc", 0},
      {"empty document", " /param:\"\\\\Client\\C$\"", 0},
      {"empty mail document", " /param:\" -c IPM.Note /m \"\"\"", 0},
      {"prefix alone", " /param:\"", 0},
      {"empty", "", 0},
      {"none", nullptr, 0},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(IsForwardedParameterAccepted(c.parameters), c.accepted) << c.name;
}

TEST(EscapeApostrophesTest, CharacterDataIsEscapedTagsStayWhole) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // Only apostrophes outside tags change, including those before the first tag and after the last.
  // Inside a tag they may delimit a value, so the scan has to follow quotes: in <a b='x>y'>z'</a>
  // the first '>' belongs to the value, and only the apostrophe after z is escaped.
  constexpr Case kCases[] = {
      {"none", "<a>plain</a>", "<a>plain</a>"},
      {"element text", "<a>it's</a>", "<a>it&apos;s</a>"},
      {"several", "''<a>'</a>'", "&apos;&apos;<a>&apos;</a>&apos;"},
      {"attribute delimiters of a raw cookie",
       "<ClientCookie name='ServerPreferenceInfo'>x'y</ClientCookie>",
       "<ClientCookie name='ServerPreferenceInfo'>x&apos;y</ClientCookie>"},
      {"apostrophe inside a double-quoted value", "<a b=\"it's\">c'</a>",
       "<a b=\"it's\">c&apos;</a>"},
      {"'>' inside a value does not end the tag", "<a b='x>y'>z'</a>", "<a b='x>y'>z&apos;</a>"},
      {"already escaped", "<a>it&apos;s</a>", "<a>it&apos;s</a>"},
      {"empty", "", ""},
  };
  ce::testing::TempDevice device;
  RuntimeScope runtime;
  for (const Case& c : kCases) {
    // The text has to come from the pool, because the function may put another block in its place
    // and the test releases whichever one it ends up with.
    char* text = PoolText(c.text);
    char* before = text;
    // Passed by address since the text can grow: each escaped apostrophe turns one byte into six.
    EscapeApostrophes(&text);
    EXPECT_STREQ(text, c.expected) << c.name;
    // When there is nothing to escape, the caller's block itself has to stay in place, not an
    // equal copy.
    if (std::strcmp(c.text, c.expected) == 0) {
      EXPECT_EQ(text, before) << c.name << ": kept";
    }
    RuntimeFree(text);
  }
  // A null text is left null.
  char* none = nullptr;
  EscapeApostrophes(&none);
  EXPECT_EQ(none, nullptr);
}

TEST(EscapeApostrophesTest, AResourceRequestWithCookieStaysWellFormed) {
  ce::testing::TempDevice device;
  RuntimeScope runtime;
  AppNameNode node{};
  // A writable array, since the node's field is a plain char pointer. The node only points to it,
  // so it has to live until the request is written.
  char cookie[] = "<ClientCookie name='ServerPreferenceInfo'>farm 'east'</ClientCookie>";
  node.cookieText = cookie;
  ResourceRequestParams params{};
  params.resourceName = "O'Brien's Tool";
  params.credentials = {0, "o'neil", nullptr, 0, nullptr, 0};
  params.clientName = "HAND'HELD";
  params.serverPreference = &node;
  const XmlDocHeader header{1, kResourceDocumentType};
  void* block = nullptr;
  // The size is computed from the same parameters and header that are written below; changing
  // either in between would make the block the wrong size.
  ASSERT_EQ(RuntimeCalloc(ResourceRequestSize(&params, &header), &block), RT_OK);
  auto* document = static_cast<char*>(block);
  WriteResourceRequest(document, &params, &header);
  EscapeApostrophes(&document);
  // Copied before the block is released, so that the checks below can still read it.
  const std::string text = document;
  RuntimeFree(document);
  EXPECT_NE(text.find("<Resource>O&apos;Brien&apos;s Tool</Resource>"), std::string::npos) << text;
  // The cookie goes into the document as markup: the quotes around its name attribute stay, and
  // only those in its text are escaped.
  EXPECT_NE(text.find("<ClientCookie name='ServerPreferenceInfo'>farm &apos;east&apos;"),
            std::string::npos)
      << text;
  // This sequence would appear if the ampersand of an already escaped apostrophe were escaped
  // again.
  EXPECT_EQ(text.find("&amp;apos;"), std::string::npos) << "escaped once only: " << text;
  EXPECT_TRUE(IsWellFormedXml(text)) << text;
}

}  // namespace
}  // namespace kvl::testing
