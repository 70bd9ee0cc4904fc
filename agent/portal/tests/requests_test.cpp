// The request documents: golden documents byte for byte, each accepted by a
// real XML parser; escaping of user texts; the Credentials element; the
// session-options element; and the "kvl1" encoding, decoded by the test
// portal's own implementation.
#include "agent/portal/agent_state.h"
#include "agent/portal/requests.h"
#include "agent/portal/session_options.h"

#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kvl {
namespace {

// Checks the texts the agent sends to the portal, from whole request documents down to the encoded
// password. Each document comes from a pair of functions, one that computes the size and one that
// writes, and the helpers run both and hold the results against each other. Tables of cases supply
// the parameters and the expected text, which comes from fixture files for whole documents and
// stands inline for single elements. Outside programs give a second opinion: xmllint on
// well-formedness and a Python script on the password encoding.
std::string fixture(const std::string& name) {
  std::ifstream file(std::string(PROTOCOL_FIXTURES) + "/requests/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs a command and returns its exit status and standard output.
int runCommand(const std::string& command, std::string* output) {
  // The command goes through the shell, so callers have to quote their arguments themselves.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  // Reads to the end of the output even when the caller wants none of it, so the command cannot
  // block on a full pipe before pclose waits for it.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    if (output) output->append(buffer, n);
  // This is the wait status: 0 stands for an exit with 0, but other exit codes arrive encoded, so
  // callers compare with 0 only.
  return pclose(pipe);
}

// The document as a file that xmllint reads; 0 when it is well-formed.
int xmllint(const std::string& document, const std::string& name) {
  // The process id keeps test processes that run at the same time from using each other's files.
  const auto path = std::filesystem::temp_directory_path() /
                    ("h15-request-" + std::to_string(getpid()) + "-" + name);
  // The temporary stream is closed at the end of this statement, which puts the whole document on
  // disk before xmllint opens it.
  std::ofstream(path, std::ios::binary) << document;
  std::string output;
  // xmllint reports errors on standard error, and popen captures only standard output, hence the
  // redirection.
  const int status = runCommand("xmllint --noout '" + path.string() + "' 2>&1", &output);
  std::filesystem::remove(path);
  EXPECT_EQ(output, "") << name;
  return status;
}

// The enumeration and reconnect documents below use this header, the resource documents the other
// one; they differ in the document type.
const XmlDocHeader kTarnelHeader{1, kTarnelDocumentType};
const XmlDocHeader kResourceHeader{1, kResourceDocumentType};

// A document made by its two passes; checks that the size covers exactly the
// written text, its NUL and the Credentials element's extra character.
template <typename Params>
std::string build(size_t (*sizeOf)(const Params*, const XmlDocHeader*),
                  char* (*write)(char*, const Params*, const XmlDocHeader*), const Params& params,
                  const XmlDocHeader& header) {
  // The size pass comes first because the writer is given no buffer length and relies on the
  // caller for enough room.
  const size_t size = sizeOf(&params, &header);
  // The 16 filled bytes after the size catch a small overrun inside the string's own memory, where
  // the check of buffer[size] can see it.
  std::string buffer(size + 16, '\xEE');
  char* end = write(buffer.data(), &params, &header);
  const size_t written = static_cast<size_t>(end - buffer.data());
  EXPECT_EQ(*end, 0);
  // The writer returns a pointer to the NUL, so written leaves it out: a text of 100 characters
  // must be announced as 102. One byte is the NUL, the other comes from CredentialsSize, which
  // counts one more than its text.
  EXPECT_EQ(size, written + 2) << "size counts the text, its NUL and one more for the credentials";
  EXPECT_EQ(buffer[size], '\xEE') << "nothing is written past the size";
  return buffer.substr(0, written);
}

// The options of a full resource request.
struct FullOptions {
  DisplaySelection display{kDisplayDimension, 800, 600};
  DisplayOptions displayOptions{&display, nullptr, nullptr, nullptr};
  // The selected codes index tables of texts: colour 4 is written as "8", audio 2 as "low" and key
  // 3 as "FullScreenOnly".
  uint32_t colour = 4;
  OptionList colourList{&colour, nullptr};
  uint32_t audio = 2;
  OptionList audioList{&audio, nullptr};
  uint32_t key = 3;
  OptionList keyList{&key, nullptr};
  // Holds 15 characters and the NUL; a case that replaces the name has to stay within that.
  char templateFile[16] = "default.vex";
  SessionOptions options{&displayOptions, &colourList, &audioList, templateFile, &keyList};
};

// The leading 0 marks a named user; a 1 there makes the user anonymous, and the texts after it are
// then left out of the document.
const CredentialsBlock kUser{0, "alice", "ABCDEFGH", kPasswordKvl1, "CORP", kDomainNt};

struct GoldenCase {
  const char* name;
  const char* fixtureName;
  // Builds the document when the test runs, so that the checks inside build are reported by that
  // test.
  std::function<std::string()> make;
};

// The node is returned by value but only points at its text, so the text is static to outlive the
// call.
AppNameNode cookieNode() {
  AppNameNode node{};
  static char cookie[] = "<ClientCookie name=\"ServerPreferenceInfo\">farm&amp;one</ClientCookie>";
  node.cookieText = cookie;
  return node;
}

// The cases pair full parameters with sparse ones, so that both the optional elements and the ones
// written without a value are covered.
const GoldenCase kGoldenCases[] = {
    {"application set as the enumeration sends it", "appdata.xml",
     [] {
       // These literals hold several texts: "x\0win32\0" is "x", then "win32", then an empty text
       // made by the literal's own closing NUL.
       AppDataRequestParams p{"all\0", "x\0win32\0", "vex30\0content\0",
                              kUser,   "HANDHELD01", "10.1.2.3"};
       return build(AppDataRequestSize, WriteAppDataRequest, p, kTarnelHeader);
     }},
    {"application set, anonymous without client texts", "appdata-anonymous.xml",
     [] {
       // The user, password and domain are filled in although the block is anonymous, so a writer
       // that let them through would not match the fixture.
       AppDataRequestParams p{"all\0",   "x\0",
                              "vex30\0", {1, "ignored", "ignored", kPasswordKvl1, "X", 0},
                              nullptr,   nullptr};
       return build(AppDataRequestSize, WriteAppDataRequest, p, kTarnelHeader);
     }},
    {"resource request with every element", "resource-full.xml",
     [] {
       static FullOptions options;
       static AppNameNode node = cookieNode();
       ResourceRequestParams p{"Notepad",  kUser, "HANDHELD01", "prompt", &options.options,
                               "10.1.2.3", "42",  "7",          &node,    "vex30\0"};
       return build(ResourceRequestSize, WriteResourceRequest, p, kResourceHeader);
     }},
    {"resource request with only what is always written", "resource-minimal.xml",
     [] {
       // Null stands for an absent text here. Not every element disappears with it: a null client
       // name still gives an empty ClientName element.
       ResourceRequestParams p{"Notepad", {0, "bob", nullptr, 0, nullptr, 0},
                               nullptr,   nullptr,
                               nullptr,   nullptr,
                               nullptr,   nullptr,
                               nullptr,   nullptr};
       return build(ResourceRequestSize, WriteResourceRequest, p, kResourceHeader);
     }},
    {"reconnect request for both kinds of session", "reconnect-both.xml",
     [] {
       // The first flag asks for disconnected sessions and the second for active ones; the next
       // case sets only the second.
       ReconnectRequestParams p{1,       1,       "HANDHELD01",
                                "win32", "vex30", {0, "alice", "ABCD", 1, "TREE", kDomainNds}};
       return build(ReconnectRequestSize, WriteReconnectRequest, p, kTarnelHeader);
     }},
    {"reconnect request for active sessions with null texts", "reconnect-active.xml",
     [] {
       ReconnectRequestParams p{0,       1,       nullptr,
                                nullptr, nullptr, {0, nullptr, nullptr, 0, nullptr, 0}};
       return build(ReconnectRequestSize, WriteReconnectRequest, p, kTarnelHeader);
     }},
};

TEST(PortalRequestTest, GoldenDocumentsAreWrittenByteForByteAndParse) {
  for (const GoldenCase& c : kGoldenCases) {
    const std::string document = c.make();
    // With this variable set, the fixture is rewritten just before it is compared, so such a run
    // shows only that the document parses. Changes then have to be judged from the difference in
    // the fixture files.
    if (std::getenv("H15_WRITE_GOLDEN"))
      std::ofstream(std::string(PROTOCOL_FIXTURES) + "/requests/" + c.fixtureName, std::ios::binary)
          << document;
    EXPECT_EQ(document, fixture(c.fixtureName)) << c.name;
    EXPECT_EQ(xmllint(document, c.fixtureName), 0) << c.name;
  }
}

TEST(PortalRequestTest, AnonymousCredentialsCarryOnlyTheAnonymousElement) {
  const CredentialsBlock block{1, "alice", "PASS", kPasswordKvl1, "CORP", kDomainNt};
  char buffer[256];
  // The text has 43 characters and the size must be 44. All the other fields are filled in, so the
  // flag alone has to suppress them.
  const size_t size = CredentialsSize(&block);
  char* end = WriteCredentials(buffer, &block);
  EXPECT_EQ(std::string(buffer, end), "<Credentials><AnonymousUser/></Credentials>");
  EXPECT_EQ(size, static_cast<size_t>(end - buffer) + 1);
}

struct CredentialCase {
  const char* name;
  // Its fields are, in order, the anonymous flag, user name, password, encoding index, domain and
  // domain type index.
  CredentialsBlock block;
  const char* expected;
};

// A null text drops its element, while an index outside its table, such as 9 or 7, keeps the
// element and leaves the attribute empty. In the last case index 1 gives "kvl1" and index 0 gives
// "NT".
constexpr CredentialCase kCredentialCases[] = {
    {"every element",
     {0, "u", "p", kPasswordCleartext, "d", kDomainUnix},
     "<Credentials><UserName>u</UserName><Password encoding=\"cleartext\">p</Password>"
     "<Domain type=\"UNIX\">d</Domain></Credentials>"},
    {"rsa encodings by index",
     {0, nullptr, "p", kPasswordRsa128, nullptr, 0},
     "<Credentials><Password encoding=\"rsa128\">p</Password></Credentials>"},
    {"no texts at all", {0, nullptr, nullptr, 0, nullptr, 0}, "<Credentials></Credentials>"},
    {"indexes outside the tables give empty attributes",
     {0, nullptr, "p", 9, "d", 7},
     "<Credentials><Password encoding=\"\">p</Password><Domain type=\"\">d</Domain></Credentials>"},
    {"markup in every text is escaped",
     {0, "a&b<c>", "x\"y'z", 1, "D&<", 0},
     "<Credentials><UserName>a&amp;b&lt;c&gt;</UserName><Password "
     "encoding=\"kvl1\">x&quot;y&apos;z</Password>"
     "<Domain type=\"NT\">D&amp;&lt;</Domain></Credentials>"},
};

TEST(PortalRequestTest, CredentialsElementByCase) {
  for (const CredentialCase& c : kCredentialCases) {
    // WriteCredentials is not told the buffer's size, so this has to be longer than any text in
    // the table, escapes included.
    char buffer[512];
    char* end = WriteCredentials(buffer, &c.block);
    EXPECT_EQ(std::string(buffer, end), c.expected) << c.name;
    EXPECT_EQ(CredentialsSize(&c.block), static_cast<size_t>(end - buffer) + 1) << c.name;
  }
}

// The resource name tries to close its own element and open another; escaping has to keep it as
// plain text.
TEST(PortalRequestTest, UserTextsCannotInjectMarkupButTheCookieGoesInOnceAsMarkup) {
  static char cookie[] = "<ClientCookie name=\"ServerPreferenceInfo\">a&amp;b</ClientCookie>";
  AppNameNode node{};
  // The cookie is inserted as it stands, so it must already be complete markup with its entities
  // escaped.
  node.cookieText = cookie;
  ResourceRequestParams p{"</Resource><Evil/>",
                          {0, "x", nullptr, 0, nullptr, 0},
                          "c&d",
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          &node,
                          nullptr};
  const std::string document = build(ResourceRequestSize, WriteResourceRequest, p, kResourceHeader);
  EXPECT_NE(document.find("<Resource>&lt;/Resource&gt;&lt;Evil/&gt;</Resource>"), std::string::npos)
      << document;
  EXPECT_NE(document.find("<ClientName>c&amp;d</ClientName>"), std::string::npos);
  // Also fixes the place of the cookie: it is the last child, directly before the closing tag.
  EXPECT_NE(document.find(std::string(cookie) + "</QDAgentResourceRequest>"), std::string::npos)
      << document;
  // A second round of escaping would turn the cookie's "&amp;" into this text.
  EXPECT_EQ(document.find("&amp;amp;"), std::string::npos)
      << "the cookie's entities are not escaped again";
  EXPECT_EQ(xmllint(document, "injection.xml"), 0);
}

TEST(PortalRequestTest, EmptyCookieTextAddsNothing) {
  char empty[] = "";
  AppNameNode node{};
  // The pointer is not null but the text is empty, which has to count as no cookie at all.
  node.cookieText = empty;
  ResourceRequestParams p{"R",     {0, nullptr, nullptr, 0, nullptr, 0},
                          nullptr, nullptr,
                          nullptr, nullptr,
                          nullptr, nullptr,
                          &node,   nullptr};
  const std::string document = build(ResourceRequestSize, WriteResourceRequest, p, kResourceHeader);
  EXPECT_NE(document.find("<ClientName></ClientName></QDAgentResourceRequest>"), std::string::npos)
      << document;
}

struct VexCase {
  const char* name;
  // Changes a fresh FullOptions, so a case states only how it differs from the full set.
  std::function<void(FullOptions&)> change;
  const char* expected;
};

const VexCase kVexCases[] = {
    {"no selections give an empty element",
     [](FullOptions& o) {
       o.displayOptions.selection = nullptr;
       // Here the lists stay and only their selections go; later cases remove the lists
       // themselves. Both ways leave the element out.
       o.colourList.selection = o.audioList.selection = o.keyList.selection = nullptr;
       o.options.templateFile = nullptr;
     },
     "<VEX_Options></VEX_Options>"},
    {"percent display",
     [](FullOptions& o) {
       // The third number is a height and matters only for a dimension, so it is 0 here.
       o.display = {kDisplayPercent, 75, 0};
       o.options.colour = o.options.audio = o.options.keyPassthrough = nullptr;
       o.options.templateFile = nullptr;
     },
     "<VEX_Options><DisplaySize><Value><Percent>75</Percent></Value></DisplaySize></VEX_Options>"},
    {"mode display",
     [](FullOptions& o) {
       o.display = {kDisplayMode, kModeSeamless, 0};
       o.options.colour = o.options.audio = o.options.keyPassthrough = nullptr;
       o.options.templateFile = nullptr;
     },
     "<VEX_Options><DisplaySize><Value><Mode>seamless</Mode></Value></DisplaySize></VEX_Options>"},
    {"unknown display kind leaves Value empty",
     [](FullOptions& o) {
       // Kind 9 matches no known kind, yet the selection exists, so DisplaySize and Value are
       // still written with nothing inside.
       o.display = {9, 1, 1};
       o.options.colour = o.options.audio = o.options.keyPassthrough = nullptr;
       o.options.templateFile = nullptr;
     },
     "<VEX_Options><DisplaySize><Value></Value></DisplaySize></VEX_Options>"},
    {"codes outside their columns write no element",
     [](FullOptions& o) {
       // An unknown mode drops the whole DisplaySize element, unlike an unknown kind. Colour 5 and
       // key 4 drop theirs as well, but audio 0 lies inside its table and gives an empty Value.
       o.display = {kDisplayMode, 3, 0};
       o.colour = 5;
       o.audio = 0;
       o.key = 4;
       o.options.templateFile = nullptr;
     },
     "<VEX_Options><Audio><Value></Value></Audio></VEX_Options>"},
    {"every selection in order", [](FullOptions&) {},
     "<VEX_Options><DisplaySize><Value><Dimension><Width>800</Width><Height>600</Height></"
     "Dimension></Value>"
     "</DisplaySize><ColorDepth><Value>8</Value></ColorDepth><Audio><Value>low</Value></Audio>"
     "<TransparentKeyPassthrough><Value>FullScreenOnly</Value></TransparentKeyPassthrough>"
     "<VEX_TemplateFile>default.vex</VEX_TemplateFile></VEX_Options>"},
    {"template name with markup is escaped",
     [](FullOptions& o) {
       o.displayOptions.selection = nullptr;
       o.colourList.selection = o.audioList.selection = o.keyList.selection = nullptr;
       // The name has 12 characters and fits the field, but takes 32 once escaped, so
       // VexOptionsSize has to count the escaped length.
       std::snprintf(o.templateFile, sizeof o.templateFile, "%s", "a<b>&\"c'.vex");
     },
     "<VEX_Options><VEX_TemplateFile>a&lt;b&gt;&amp;&quot;c&apos;.vex</VEX_TemplateFile></"
     "VEX_Options>"},
};

TEST(PortalRequestTest, SessionOptionsElementByCase) {
  for (const VexCase& c : kVexCases) {
    FullOptions o;
    c.change(o);
    char buffer[1024];
    char* end = WriteVexOptions(buffer, &o.options);
    EXPECT_EQ(std::string(buffer, end), c.expected) << c.name;
    // This size covers the text alone, without the extra character that CredentialsSize adds.
    EXPECT_EQ(VexOptionsSize(&o.options), static_cast<size_t>(end - buffer)) << c.name;
  }
}

// --- "kvl1" ---------------------------------------------------------------------

std::string encodeKvl1(const std::string& password) {
  uint32_t size = 0;
  // A null output with size 0 asks for the room needed; kEncodeTooSmall is the expected answer to
  // that question and not a failure.
  EXPECT_EQ(EncodePassword(password.data(), static_cast<uint32_t>(password.size()), kEncodeModeKvl1,
                           nullptr, &size),
            kEncodeTooSmall);
  // Each character gives four letters and the text one NUL, so the eight of "secret42" need 33
  // bytes.
  EXPECT_EQ(size, 4 * password.size() + 1) << "one unit per character in code page 1252";
  std::string out(size, '\0');
  // Here size goes in as the room available, which is exactly what the first call asked for.
  EXPECT_EQ(EncodePassword(password.data(), static_cast<uint32_t>(password.size()), kEncodeModeKvl1,
                           out.data(), &size),
            kEncodeDone);
  // Drops the NUL that the encoder counts, leaving only the letters.
  out.resize(size - 1);
  EXPECT_EQ(out.c_str()[size - 1], 0);
  return out;
}

// The test portal's decoder, run as the portal runs it: one password per line.
std::vector<std::string> portalDecode(const std::vector<std::string>& encoded) {
  std::string command = std::string("python3 '") + PORTAL_PROTOCOL_SCRIPT + "' kvl1-decode";
  // The encoding uses only the letters A to P, so single quotes carry it through the shell
  // unchanged. Other texts could break the command.
  for (const std::string& text : encoded) command += " '" + text + "'";
  std::string output;
  EXPECT_EQ(runCommand(command, &output), 0);
  std::vector<std::string> lines;
  std::istringstream stream(output);
  // Relies on one output line per password, so a password with a line break in it would shift the
  // results.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class Kvl1Test : public ::testing::Test {
 protected:
  ce::testing::TempDevice device_;
};

TEST_F(Kvl1Test, EncodedTextHasFourLettersPerCharacterAndThePortalRecoversThePassword) {
  struct Case {
    const char* name;
    const char* password;  // code page 1252
    const char* utf8;      // what the portal recovers
  };
  // Each \x escape is one byte in code page 1252: E4 is U+00E4 and becomes C3 A4, and 80 is the
  // euro sign U+20AC and becomes E2 82 AC. That password has five bytes and so 20 letters.
  constexpr Case kCases[] = {
      {"letters and digits", "secret42", "secret42"},
      {"markup characters", "<&\"'>", "<&\"'>"},
      {"one character", "x", "x"},
      {"western characters above 127", "p\xE4ss\x80", "p\xC3\xA4ss\xE2\x82\xAC"},
      {"repeated characters", "aaaaaaaa", "aaaaaaaa"},
  };
  std::vector<std::string> encoded;
  // Encodes all the passwords first, so that a single run of the script decodes them together.
  for (const Case& c : kCases) {
    encoded.push_back(encodeKvl1(c.password));
    for (char letter : encoded.back())
      EXPECT_TRUE(letter >= 'A' && letter <= 'P') << c.name << ": " << encoded.back();
  }
  const std::vector<std::string> decoded = portalDecode(encoded);
  // Has to stop the test on a mismatch, since the loop below indexes kCases by the number of
  // decoded lines.
  ASSERT_EQ(decoded.size(), std::size(kCases));
  for (size_t i = 0; i < decoded.size(); ++i)
    EXPECT_EQ(decoded[i], kCases[i].utf8) << kCases[i].name;
}

TEST_F(Kvl1Test, SameCharacterAtDifferentPlacesEncodesDifferently) {
  const std::string encoded = encodeKvl1("aaaa");
  // Letters 0 to 3 belong to the first character and 4 to 7 to the second, so this compares two
  // encodings of the same "a".
  EXPECT_NE(encoded.substr(0, 4), encoded.substr(4, 4))
      << "the chaining value carries from byte to byte";
}

TEST_F(Kvl1Test, EmptyPasswordNeedsOneByteAndGivesAnEmptyText) {
  uint32_t size = 0;
  EXPECT_EQ(EncodePassword("", 0, kEncodeModeKvl1, nullptr, &size), kEncodeTooSmall);
  EXPECT_EQ(size, 1u);
  // Filled beforehand so that the empty text checked below must have been written by the call, in
  // the single byte that size allows.
  char out[4] = "zz";
  EXPECT_EQ(EncodePassword("", 0, kEncodeModeKvl1, out, &size), kEncodeDone);
  EXPECT_STREQ(out, "");
}

// The longest password the logon dialog takes is encoded whole; one unit
// more is refused.
TEST_F(Kvl1Test, PasswordBeyondTheDialogsLongestFailsWithAnEmptyOutput) {
  const std::string fits(kLongestPasswordChars, 'k');
  uint32_t size = 0;
  EXPECT_EQ(EncodePassword(fits.data(), static_cast<uint32_t>(fits.size()), kEncodeModeKvl1,
                           nullptr, &size),
            kEncodeTooSmall);
  EXPECT_EQ(size, 4u * kLongestPasswordChars + 1);
  // Ties two constants together: raising kLongestPasswordChars without kPasswordChars would leave
  // the password field too short for the encoded text.
  EXPECT_EQ(size, kPasswordChars) << "the password field holds it";

  const std::string tooLong(kLongestPasswordChars + 1, 'k');
  // Much more room than the encoding needs, so the refusal comes from the password's length and
  // not from the buffer.
  std::string out(4096, 'z');
  size = static_cast<uint32_t>(out.size());
  EXPECT_EQ(EncodePassword(tooLong.data(), static_cast<uint32_t>(tooLong.size()), kEncodeModeKvl1,
                           out.data(), &size),
            kEncodeConversion);
  // This failure reports size 0 and empties the output, while a buffer that is too small gets the
  // needed size and stays untouched.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(out[0], 0);
}

TEST_F(Kvl1Test, OutputTooSmallReportsTheSizeAndWritesNothing) {
  char out[8] = "unused";
  // Three characters need 4 * 3 + 1 = 13 bytes, and the buffer has 8.
  uint32_t size = sizeof out;  // "abc" needs 13
  EXPECT_EQ(EncodePassword("abc", 3, kEncodeModeKvl1, out, &size), kEncodeTooSmall);
  EXPECT_EQ(size, 13u);
  EXPECT_STREQ(out, "unused");
}

TEST_F(Kvl1Test, CopyModeAndUnknownModes) {
  char out[8] = {};
  // The first call replaces this 2 with the 4 bytes needed, and the second call passes that on as
  // its room.
  uint32_t size = 2;
  EXPECT_EQ(EncodePassword("abcd", 4, kEncodeModeCopy, out, &size), kEncodeTooSmall);
  // Copying adds no NUL, so four characters need exactly four bytes, and the result has to be read
  // by its length.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(EncodePassword("abcd", 4, kEncodeModeCopy, out, &size), kEncodeDone);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_EQ(EncodePassword("abcd", 4, 2, out, &size), kEncodeBadMode);
  EXPECT_EQ(EncodePassword("abcd", 4, 3, out, &size), kEncodeBadMode);
}

}  // namespace
}  // namespace kvl
