// The launch against the test portal over HTTP (launch files, the resource
// request, connection files), and the completion's failure paths driven with
// answers made by the test: error identifiers, the second attempt, the
// launcher's notice, logoff and the end of a process that exists for one
// launch.
#include "agent/runtime/tests/http_fixture.h"

#include "agent/launch/internal.h"
#include "agent/launch/launch.h"
#include "agent/launch/tests/support.h"
#include "agent/portal/cache.h"
#include "agent/portal/config.h"
#include "agent/portal/outstanding_blocks.h"
#include "agent/portal/requests.h"
#include "agent/runtime/ansi_text.h"
#include "agent/runtime/events.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/internal.h"
#include "agent/runtime/probes.h"
#include "agent/runtime/profile_ini.h"
#include "common/narrow/narrow.h"

#include <ce/heap.h>
#include <ce/host/device.h>
#include <ce/module.h>
#include <ce/registry.h>
#include <ce/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace kvl::testing {
namespace {

// The number behind a registered message is handed out at run time for its name, so it can't be a
// constant. Asking again with the same name gives the same number, which is what lets a test
// compare it with what a sink received.
ce::UINT launcherNotice() { return ce::RegisterWindowMessageW(u"GVLaunch IPC Message"); }

// The files of the resource cache, by name, with their text.
std::vector<std::pair<std::string, std::string>> resourceCacheFiles() {
  // Reads the folder through the agent's own lookup, so the helper looks where the code under test
  // writes. File contents come back whole, which lets tests compare exact bytes.
  char folder[kCacheFolderChars] = {};
  GetResourceCacheFolder(folder, sizeof folder);
  std::vector<std::pair<std::string, std::string>> files;
  AnsiFindData found{};
  const std::string pattern = std::string(folder) + "\\*";
  ce::HANDLE search = AnsiFindFirstFile(pattern.c_str(), &found);
  // A search that finds nothing gives an invalid handle, not an empty search. Returning here makes
  // an empty or missing cache an empty list and keeps the bad handle away from FindClose.
  if (search == ce::INVALID_HANDLE_VALUE) return files;
  do {
    // The pattern also matches subfolders and the dot entries. In a do-while loop, continue jumps
    // to the condition, so skipping one still moves on to the next entry.
    if (found.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string path = std::string(folder) + "\\" + found.cFileName;
    files.emplace_back(found.cFileName, ReadDeviceText(path.c_str()));
  } while (AnsiFindNextFile(search, &found));
  ce::FindClose(search);
  // Search order isn't promised, so the pairs are sorted by name and a test can index the result.
  std::sort(files.begin(), files.end());
  return files;
}

// "key=value" lines of the section in an INI text, in file order.
std::vector<std::string> sectionLines(const std::string& text, const std::string& section) {
  std::vector<std::string> lines;
  // Lines before the first header belong to no section and are dropped.
  bool inside = false;
  size_t position = 0;
  while (position < text.size()) {
    // The last line may lack a line feed, as in a text cut short. It then runs to the end of the
    // text, and position becomes size + 1, which ends the loop.
    size_t end = text.find('\n', position);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(position, end - position);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    position = end + 1;
    if (!line.empty() && line[0] == '[') {
      // Each header turns collection on or off and needs an exact match, so "[Notepad" without its
      // bracket opens nothing. If a section appears twice, the lines of both parts are collected.
      inside = line == "[" + section + "]";
      continue;
    }
    if (inside && !line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> keyNames(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  // For a line without an equals sign, find returns npos and substr keeps the whole line, so a
  // malformed line shows up in a comparison instead of vanishing.
  for (const std::string& line : lines) names.push_back(line.substr(0, line.find('=')));
  return names;
}

// The answer a portal gives for one application: the list names Notepad, and the section of that
// name carries its address. It has no [Encoding] section, so where a cached file starts with one,
// the completion put it there. The timing keys are expected behind the two lines of [Notepad].
constexpr char kConnectionBody[] =
    "[ApplicationServers]\r\nNotepad=\r\n\r\n[Notepad]\r\nAddress=10.0.0.5\r\n"
    "InitialProgram=#Notepad\r\n";

// --- Connection files: the launch-timing keys ------------------------------------

class MetricsTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the runtime goes down while the device it works on
  // still exists.
  ce::testing::TempDevice device_;
  RuntimeScope runtime_;
};

// Each row of the table changes one thing in a valid timing block and states the exact keys
// expected, so a missing, extra or misplaced row fails alike.
TEST_F(MetricsTest, TimingRowsAreWrittenInOrderWhenTheyHold) {
  // Each case starts from a request at 1000 sent at 1010 and answered at
  // 1030, and changes what it shows.
  struct Case {
    const char* name;
    std::function<void(RequestTimingBlock&)> adjust;
    std::vector<std::string> before;  // rows before the three moments
    std::vector<std::string> after;   // rows after them
    // Set for the case where even the three fixed moments must be absent. Otherwise they are
    // expected between the before and after rows.
    bool nothing = false;
  };
  const Case kCases[] = {
      {"start of request 0: nothing",
       [](RequestTimingBlock& t) { t.startOfRequest = 0; },
       {},
       {},
       true},
      {"the three moments", [](RequestTimingBlock&) {}, {}, {}},
      {"configuration download of 1200 ms",
       [](RequestTimingBlock& t) {
         // 6200 - 5000 = 1200, written as one duration and not as two moments.
         t.configDownloadStart = 5000;
         t.configDownloadEnd = 6200;
       },
       {},
       {"CFDCD=1200"}},
      {"download end before its start",
       [](RequestTimingBlock& t) {
         // An unsigned subtraction would wrap here to a value near 2^32, so the row has to be left
         // out when the end lies before the start.
         t.configDownloadStart = 6200;
         t.configDownloadEnd = 5000;
       },
       {},
       {}},
      {"a moment missing", [](RequestTimingBlock& t) { t.credentialsEnd = 300; }, {}, {}},
      {"backup switches come first",
       [](RequestTimingBlock& t) { t.backupServerSwitches = 2; },
       {"BUCC=2"},
       {}},
      {"no BUCC below 1", [](RequestTimingBlock& t) { t.backupServerSwitches = -1; }, {}, {}},
      {"REWD with RECD",
       [](RequestTimingBlock& t) {
         // 175 - 100 = 75 gives RECD. The header text follows it as REWD, and the next two cases
         // show that REWD needs both a RECD row and a text that isn't empty.
         t.reconnectRequestSent = 100;
         t.reconnectResponse = 175;
         std::strcpy(t.reconnectHeader, "ab12");
       },
       {},
       {"RECD=75", "REWD=ab12"}},
      {"REWD only with RECD",
       [](RequestTimingBlock& t) { std::strcpy(t.reconnectHeader, "ab12"); },
       {},
       {}},
      {"empty header: no REWD",
       [](RequestTimingBlock& t) {
         t.reconnectRequestSent = 100;
         t.reconnectResponse = 175;
       },
       {},
       {"RECD=75"}},
      {"every row in the table's order",
       [](RequestTimingBlock& t) {
         // All pairs are set at once to pin down the order. The differences are 6 - 5 = 1, 30 - 10
         // = 20, 100 - 40 = 60 and 201 - 200 = 1.
         t.configDownloadStart = 5;
         t.configDownloadEnd = 6;
         t.credentialsStart = 10;
         t.credentialsEnd = 30;
         t.enumRequestSent = 40;
         t.enumResponse = 100;
         t.reconnectRequestSent = 200;
         t.reconnectResponse = 201;
         std::strcpy(t.reconnectHeader, "0123456789A");
       },
       {},
       {"CFDCD=1", "COCD=20", "AECD=60", "RECD=1", "REWD=0123456789A"}},
      {"difference on the low 32 bits",
       [](RequestTimingBlock& t) {
         // The low halves are 0xFFFFFF00 and 0x00000100, and their difference modulo 2^32 is 0x200
         // = 512. Comparing just the low halves would take the end for earlier than the start and
         // lose the row.
         t.enumRequestSent = 0x1FFFFFF00ull;
         t.enumResponse = 0x200000100ull;
       },
       {},
       {"AECD=512"}},
  };
  struct Expected {
    const char* name;
    RequestTimingBlock timing;
    std::vector<std::string> lines;
  };
  std::vector<Expected> cases;
  for (const Case& c : kCases) {
    // Zeroed first, so a moment the case doesn't set counts as missing.
    RequestTimingBlock t{};
    t.startOfRequest = 1000;
    t.resourceRequestSent = 1010;
    t.resourceResponseReceived = 1030;
    // Applied after the common values, so a case can also take one of them away, as the first one
    // does with the start of the request.
    c.adjust(t);
    std::vector<std::string> lines = c.before;
    if (!c.nothing) {
      for (const char* always : {"startSCD=1000", "startVFDCD=1010", "endVFDCD=1030"})
        lines.push_back(always);
      lines.insert(lines.end(), c.after.begin(), c.after.end());
    }
    cases.push_back({c.name, t, lines});
  }

  for (const Expected& c : cases) {
    // The file is written afresh for each case, so keys from the case before can't satisfy this
    // one.
    WriteDeviceText("\\metrics.vex",
                    std::string("[Encoding]\r\nInputEncoding=UTF-8\r\n") + kConnectionBody);
    WriteLaunchMetrics("\\metrics.vex", c.timing);
    // The profile code is made to let go of the file before its text is read back and before the
    // next case writes the same name again.
    ReleaseProfileFile("\\metrics.vex");
    const std::string text = ReadDeviceText("\\metrics.vex");
    std::vector<std::string> lines = sectionLines(text, "Notepad");
    // An assertion that stops the test, because the erase below would run past the end of a
    // shorter list.
    ASSERT_GE(lines.size(), 2u) << c.name << "\n" << text;
    EXPECT_EQ(lines[0], "Address=10.0.0.5") << c.name;
    // Drops the two lines that came with the body. What remains is compared as a whole, which
    // checks order and completeness together.
    lines.erase(lines.begin(), lines.begin() + 2);
    EXPECT_EQ(lines, c.lines) << c.name << "\n" << text;
    // rfind with position 0 matches at the start or not at all, so this says the text begins with
    // the encoding section unchanged.
    EXPECT_EQ(text.rfind("[Encoding]\r\nInputEncoding=UTF-8\r\n", 0), 0u) << c.name;
  }
}

// The section to write to is found through the application list. Without an entry there, an
// existing [Notepad] section isn't enough and the file must stay as it was.
TEST_F(MetricsTest, AFileWithoutApplicationServersGetsNothing) {
  RequestTimingBlock t{};
  t.startOfRequest = 5;
  const std::string text = "[Encoding]\r\nInputEncoding=UTF-8\r\n[Notepad]\r\nAddress=x\r\n";
  // The list is missing in the first round and present but empty in the second.
  for (const std::string& servers : {std::string(), std::string("[ApplicationServers]\r\n")}) {
    WriteDeviceText("\\bare.vex", text + servers);
    WriteLaunchMetrics("\\bare.vex", t);
    ReleaseProfileFile("\\bare.vex");
    EXPECT_EQ(ReadDeviceText("\\bare.vex"), text + servers);
  }
}

TEST_F(MetricsTest, AnAnswerCutAtAnyByteGetsItsKeysOnceOrNotAtAll) {
  RequestTimingBlock t{};
  t.startOfRequest = 1000;
  const std::string body = kConnectionBody;
  // The bound is inclusive, so the range goes from no body at all to the complete one. In between,
  // cuts fall inside headers, names, values and between a carriage return and its line feed.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    const std::string before = "[Encoding]\r\nInputEncoding=UTF-8\r\n" + body.substr(0, cut);
    WriteDeviceText("\\cut.vex", before);
    WriteLaunchMetrics("\\cut.vex", t);
    ReleaseProfileFile("\\cut.vex");
    const std::string after = ReadDeviceText("\\cut.vex");
    const size_t first = after.find("startSCD=1000");
    // A cut that leaves no usable section must leave the file byte for byte as it was, with no
    // half-written key.
    if (first == std::string::npos) {
      EXPECT_EQ(after, before) << cut;
      continue;
    }
    // Searching from one character behind the first hit finds a second copy of the key anywhere in
    // the file.
    EXPECT_EQ(after.find("startSCD=", first + 1), std::string::npos) << cut << "\n" << after;
    // The body's first section must still follow the encoding line directly, so the keys haven't
    // slipped into [Encoding] when the real section was cut away.
    EXPECT_EQ(after.rfind("[Encoding]\r\nInputEncoding=UTF-8\r\n[Applicat", 0), 0u) << cut;
  }
}

// --- The completion's failure paths ------------------------------------------------

// The launch-file path a second attempt hands the controller, which frees it.
void releaseSecondAttemptBlock(ce::LPARAM lParam) {
  auto* block = reinterpret_cast<char*>(lParam);
  // The message carries a bare pointer, so ownership is settled by the list of outstanding blocks.
  // Taking the pointer off the list succeeds for a registered block, and whoever took it must free
  // it on the process heap. An unknown pointer is left alone.
  if (TakeOutstandingBlock(block)) ce::HeapFree(ce::GetProcessHeap(), 0, block);
}

// Calls the completion directly with an answer built in memory, so no portal or network is
// involved. One sink stands in for the controller window and one for the launcher's, and what the
// completion posts is read from them.
class CompletionTest : public ::testing::Test {
 protected:
  // The device clock runs fast by default: the 5000 ms hold after a logoff
  // passes quickly.
  explicit CompletionTest(double timeScale = 0.02)
      : device_([timeScale](ce::device::Profile& p) { p.timeScale = timeScale; }) {
    RegisterLaunchStrings();
    ResetStopCount();
    // Stop count and remembered second attempts outlive a single test. Without the reset, a
    // failure in an earlier test could turn a first attempt here into a second one.
    launch::ForgetSecondAttempts();
    agent_ = std::make_unique<AgentContext>();
    agent_->controllerWindow = controller_.window();
    agent_->moduleInstance = ce::GetModuleHandleW(nullptr);
  }
  ~CompletionTest() override {
    // The launcher window is kept outside this fixture, so it is cleared before launcher_ is
    // destroyed and its window with it.
    SetLauncherWindow(nullptr);
    // Blocks that a test left in posted messages have no other owner by now and would leak.
    for (const auto& m : controller_.take())
      if (m.message == WM_AGENT_LAUNCH_AFTER_ENUM) releaseSecondAttemptBlock(m.lParam);
  }

  // A request context as the request leaves it (the completion frees it).
  ResourceRequestContext* newContext() {
    // Allocated from the runtime and not on the stack, because the completion frees it. Each
    // context therefore serves exactly one completion call.
    void* block = nullptr;
    EXPECT_EQ(RuntimeCalloc(sizeof(ResourceRequestContext), &block), RT_OK);
    auto* context = static_cast<ResourceRequestContext*>(block);
    context->agent = agent_.get();
    return context;
  }

  // A request completed with a failed answer.
  void complete(uint32_t status, const char* errorId, uint32_t exitAfterLaunch,
                uint32_t secondAttempt = 0) {
    ResourceRequestContext* context = newContext();
    context->exitAfterLaunch = exitAfterLaunch;
    context->secondAttempt = secondAttempt;
    std::strcpy(context->launchFilePath, "\\Program Files\\Korvel\\QDAgent\\Notepad.qdagent");
    HttpResult result{};
    result.status = status;
    // The identifier is copied because the result wants writable text, and the copy lives until
    // the callback has returned. A null identifier stays null, so it can be told from an empty
    // one.
    std::string id = errorId ? errorId : "";
    result.errorId = errorId ? id.data() : nullptr;
    Applnch_HttpCallback(context, &result);
    // A one-launch process asks the main loop to stop, and running the loop carries that out. In
    // the resident case no stop is expected, so the loop isn't entered.
    if (exitAfterLaunch) runtime_.runMain();
  }

  ce::testing::TempDevice device_;
  RuntimeScope runtime_;
  MessageSink controller_;
  MessageSink launcher_;
  std::unique_ptr<AgentContext> agent_;
};

TEST_F(CompletionTest, ErrorIdentifiersShowTheirMessageAndLogOffAsTheTableSays) {
  struct Case {
    const char* name;
    const char* identifier;
    uint32_t exitAfterLaunch;
    const char* text;  // a part of the message shown; null: none
    bool logoff;
    bool secondAttempt;
  };
  // An identifier leads to a message, or to a second attempt without one. Bad credentials take the
  // second way in a resident process and the first, with a logoff, in a one-launch process. The
  // two texts with %s must be shown as they are: text from a server or a string table isn't to be
  // used as a format.
  constexpr Case kCases[] = {
      {"logs off", "AllServersDown", 0, "All servers are down.", true, false},
      {"letter case", "allserversdown", 0, "All servers are down.", true, false},
      {"locked out", "QuillonErrorAccountLockedOut", 0, "temporarily locked out", true, false},
      {"removed application", "appremoved", 0, "no longer available", false, false},
      {"disabled application", "DisabledApp", 0, "has been disabled", false, false},
      {"resource unavailable", "ResourceUnavailable", 0, "failed to execute", false, false},
      {"365 shown as stored", "SettingUnsettableControlField", 0, "value of the %s session", true,
       false},
      {"bad credentials, resident", "QuillonErrorBadCredentials", 0, nullptr, false, true},
      {"bad credentials, exit after launch", "QuillonErrorBadCredentials", 1,
       "credentials supplied were invalid", true, false},
      {"unknown identifier", "NoSuchError%s", 0,
       "Failed to Launch. The Server returned NoSuchError%s", false, false},
      {"unknown identifier, exit after launch", "Other", 1,
       "Failed to Launch. The Server returned Other", false, false},
      {"no identifier", nullptr, 0, nullptr, false, true},
      {"empty identifier", "", 0, nullptr, false, true},
      {"no identifier, exit after launch", nullptr, 1, nullptr, false, true},
  };
  for (const Case& c : kCases) {
    ResetStopCount();
    SetLauncherWindow(launcher_.window());
    std::vector<std::string> boxes;
    {
      BoxAnswerer answerer;
      complete(500, c.identifier, c.exitAfterLaunch);
      boxes = answerer.boxes();
    }
    // Must stop the test on a mismatch, since boxes[0] is read next.
    ASSERT_EQ(boxes.size(), c.text ? 1u : 0u) << c.name;
    if (c.text) {
      EXPECT_NE(boxes[0].find(c.text), std::string::npos) << c.name << "\n" << boxes[0];
    }
    bool logoff = false;
    bool again = false;
    // take also empties the sink, so the next case doesn't see these messages again.
    for (const auto& m : controller_.take()) {
      if (m.message == WM_AGENT_LOGOFF) logoff = true;
      if (m.message == WM_AGENT_LAUNCH_AFTER_ENUM) {
        again = true;
        EXPECT_EQ(m.wParam, 0u) << c.name;
        EXPECT_STREQ(reinterpret_cast<const char*>(m.lParam),
                     "\\Program Files\\Korvel\\QDAgent\\Notepad.qdagent")
            << c.name;
        // Taking the block proves it was registered and makes this test its owner, hence the free
        // that follows.
        EXPECT_TRUE(TakeOutstandingBlock(reinterpret_cast<void*>(m.lParam)))
            << c.name << ": the block is registered for the controller";
        ce::HeapFree(ce::GetProcessHeap(), 0, reinterpret_cast<void*>(m.lParam));
      }
    }
    EXPECT_EQ(logoff, c.logoff) << c.name;
    EXPECT_EQ(again, c.secondAttempt) << c.name;
    // The launcher hears of every launch that ends with a message.
    const auto notices = launcher_.take();
    EXPECT_EQ(notices.size(), c.text ? 1u : 0u) << c.name;
    for (const auto& n : notices) {
      EXPECT_EQ(n.message, launcherNotice()) << c.name;
      EXPECT_EQ(n.wParam, 2u) << c.name;
    }
    // The window is forgotten once the launcher has been told. With a second attempt under way it
    // is kept, because that attempt may still have to report.
    EXPECT_EQ(GetLauncherWindow() == nullptr, c.text != nullptr) << c.name;
    // One stop per launch, also when a second attempt was posted: the process ends either way.
    EXPECT_EQ(StopCount(), c.exitAfterLaunch ? 1 : 0) << c.name;
  }
}

TEST_F(CompletionTest, ASecondAttemptThatFailsAgainIsNotRepeated) {
  SetLauncherWindow(launcher_.window());
  BoxAnswerer answerer;
  // The same answer without an identifier earns a first attempt another try. Here the context is
  // already marked as the second, so it must end with the general message.
  complete(500, nullptr, 0, 1);
  const auto boxes = answerer.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Unable to launch application."), std::string::npos) << boxes[0];
  // Other messages to the controller are allowed; just the request for one more attempt isn't.
  for (const auto& m : controller_.take()) EXPECT_NE(m.message, WM_AGENT_LAUNCH_AFTER_ENUM);
  EXPECT_EQ(launcher_.take().size(), 1u);
}

TEST_F(CompletionTest, WithoutAControllerWindowTheSecondAttemptCannotBePostedAndTheLauncherHears) {
  // With nobody to take the second attempt, the launch is over at once, and the launcher has to
  // hear of it or it would go on waiting.
  agent_->controllerWindow = nullptr;
  SetLauncherWindow(launcher_.window());
  complete(500, nullptr, 0);
  const auto notices = launcher_.take();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].wParam, 2u);
}

TEST_F(CompletionTest, AnEngineThatCannotStartIsReportedToTheLauncher) {
  BoxAnswerer answerer;
  SetLauncherWindow(launcher_.window());
  const std::string body = kConnectionBody;
  HttpResult result{};
  ResourceRequestContext* context = newContext();
  // Set beforehand to show that a successful answer clears it, even though the engine then fails
  // to start.
  agent_->configuration.onBackupServer = 1;
  std::string bytes = body;
  result.status = 200;
  result.body = reinterpret_cast<uint8_t*>(bytes.data());
  // The size counts the terminating NUL as part of the body. The comparison below shows that it
  // doesn't end up in the file.
  result.size = static_cast<uint32_t>(bytes.size() + 1);
  Applnch_HttpCallback(context, &result);
  EXPECT_EQ(agent_->configuration.onBackupServer, 0u);
  // The connection file is written before the engine is started, so it exists although the start
  // fails.
  const auto files = resourceCacheFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].second, std::string("[Encoding]\r\nInputEncoding=UTF-8\r\n") + body)
      << "no start of request: no timing keys";
  const auto notices = launcher_.take();
  ASSERT_EQ(notices.size(), 1u) << "no engine on this device";
  EXPECT_EQ(notices[0].wParam, 2u);
}

// No engine program can be started (none on this device): the user is told,
// through the launcher or not.
TEST_F(CompletionTest, AnEngineThatCannotStartShowsTheLaunchError) {
  struct Case {
    const char* name;
    bool launcher;
  };
  for (const Case& c : {Case{"through the launcher", true}, Case{"with arguments", false}}) {
    BoxAnswerer answerer;
    if (c.launcher) SetLauncherWindow(launcher_.window());
    ResourceRequestContext* context = newContext();
    if (!c.launcher) {
      void* block = nullptr;
      // 16 bytes hold the 11 characters of the argument text and its NUL. The block comes from the
      // runtime, like the context it is attached to.
      ASSERT_EQ(RuntimeCalloc(16, &block), RT_OK);
      std::strcpy(static_cast<char*>(block), "/startSCD 1");
      context->engineArguments = static_cast<char*>(block);
    }
    std::string bytes = kConnectionBody;
    HttpResult result{};
    result.status = 200;
    result.body = reinterpret_cast<uint8_t*>(bytes.data());
    result.size = static_cast<uint32_t>(bytes.size() + 1);
    Applnch_HttpCallback(context, &result);
    const auto boxes = answerer.boxes();
    ASSERT_EQ(boxes.size(), 1u) << c.name;
    EXPECT_NE(boxes[0].find("Unable to launch application."), std::string::npos) << c.name;
    // The notices aren't checked here; taking them leaves the sink empty for the next round.
    launcher_.take();
  }
}

TEST_F(CompletionTest, TheBodyIsWrittenUpToItsFirstNul) {
  // The length of 14 is needed: built from the bare literal, the string would end at the leading
  // NUL and the extra section would never be added.
  std::string bytes = std::string(kConnectionBody) + std::string("\0[Evil]\r\nx=1\r\n", 14);
  HttpResult result{};
  result.status = 200;
  result.body = reinterpret_cast<uint8_t*>(bytes.data());
  // The size covers the bytes behind the NUL too, so the completion has to find the end of the
  // text itself. Going by the size would put the [Evil] section into the connection file.
  result.size = static_cast<uint32_t>(bytes.size() + 1);
  ResourceRequestContext* context = newContext();
  // The flag selects the extension .LUM; a context without it gets .VEX, as the test with planted
  // names relies on.
  context->streaming = 1;
  Applnch_HttpCallback(context, &result);
  const auto files = resourceCacheFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first.substr(files[0].first.size() - 4), ".LUM");
  EXPECT_EQ(files[0].second.find("[Evil]"), std::string::npos);
}

// The cache folder's names are the tick count: whoever can write there can
// make the names a launch will come to, as files or as links.
class PlantedCacheTest : public CompletionTest {
 protected:
  // Planted names cover 500 ticks, which is half a second at this pace. On the fast clock the
  // ticks would pass them before the launch came to them.
  PlantedCacheTest() : CompletionTest(1.0) {}  // ticks at the pace of the planting
};

TEST_F(PlantedCacheTest, TheConnectionFileNeitherFollowsNorReusesAPlantedName) {
  namespace fs = std::filesystem;
  char folder[kCacheFolderChars] = {};
  GetResourceCacheFolder(folder, sizeof folder);
  fs::path cache;
  // The file functions of the standard library work on the host, so the device's folder name is
  // translated to the host path behind it.
  ASSERT_EQ(ce::device::resolvePath(detail::ansiToWide(folder), cache), ce::ERROR_SUCCESS);
  const fs::path outside = device_.folder() / "outside.txt";
  std::ofstream(outside, std::ios::binary) << "outside";
  // Never created by the test. If it exists at the end, something was written through a dangling
  // link.
  const fs::path missing = device_.folder() / "missing.txt";

  // Every name from now on for a while: a file, a link out of the cache, a
  // link to nothing.
  constexpr uint32_t kPlanted = 500;
  const uint32_t first = ce::GetTickCount();
  enum class Kind { File, Link, Dangling };
  // The kinds alternate with the index, 0 for a file, 1 for a link and 2 for a dangling link, so
  // neighbouring names differ and a launch has to get past each kind in turn.
  auto kindOf = [](uint32_t i) { return static_cast<Kind>(i % 3); };
  auto nameOf = [&](uint32_t i) { return std::to_string(first + i) + ".VEX"; };
  for (uint32_t i = 0; i < kPlanted; ++i) {
    const fs::path path = cache / nameOf(i);
    if (kindOf(i) == Kind::File) std::ofstream(path, std::ios::binary) << "planted";
    if (kindOf(i) == Kind::Link) fs::create_symlink(outside, path);
    if (kindOf(i) == Kind::Dangling) fs::create_symlink(missing, path);
  }

  BoxAnswerer answerer;  // no engine on this device
  SetLauncherWindow(launcher_.window());
  std::string bytes = kConnectionBody;
  HttpResult result{};
  result.status = 200;
  result.body = reinterpret_cast<uint8_t*>(bytes.data());
  result.size = static_cast<uint32_t>(bytes.size() + 1);
  Applnch_HttpCallback(newContext(), &result);
  // Read after the launch. If this tick still lies within the planted range, the tick the launch
  // started from did too, and the stricter check below applies.
  const uint32_t after = ce::GetTickCount();
  launcher_.take();

  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(cache)) {
    const std::string name = entry.path().filename().string();
    const uint32_t number = static_cast<uint32_t>(std::stoul(name));
    // Unsigned subtraction keeps this right when the tick count wraps. It also turns a number
    // below the first into a huge distance, so such a file isn't mistaken for a planted one.
    if (number - first < kPlanted) continue;
    made.push_back(name);
    // is_regular_file follows links and would accept a link to a file, so the second test is what
    // rules links out.
    EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << name;
    EXPECT_EQ(ReadDeviceText((std::string(folder) + "\\" + name).c_str()),
              std::string("[Encoding]\r\nInputEncoding=UTF-8\r\n") + kConnectionBody);
    // A launch made while the planted names lay ahead takes the first name
    // after them.
    if (after - first < kPlanted) {
      // With a first tick of 1000 the planted names run from 1000 to 1499. A launch at 1200 finds
      // all names ahead of it taken and must end at 1500, a distance of exactly 500.
      EXPECT_EQ(number - first, kPlanted) << name;
    }
  }
  EXPECT_EQ(made.size(), 1u);

  for (uint32_t i = 0; i < kPlanted; ++i) {
    const fs::path path = cache / nameOf(i);
    // With an error code, a link that was replaced by a file gives an empty path and a failed
    // comparison instead of an exception that ends the test.
    std::error_code error;
    switch (kindOf(i)) {
      case Kind::File: {
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "planted") << path;
        break;
      }
      case Kind::Link:
        EXPECT_EQ(fs::read_symlink(path, error), outside) << path;
        break;
      case Kind::Dangling:
        EXPECT_EQ(fs::read_symlink(path, error), missing) << path;
        break;
    }
  }
  // Reading the target directly catches a write that went through a link, which checking the links
  // alone wouldn't show.
  std::ifstream in(outside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");
  EXPECT_FALSE(fs::exists(missing)) << "nothing was written through a link";
}

// --- Launch files and the resource request over HTTP --------------------------------

class LaunchTest : public HttpTest {
 protected:
  void SetUp() override {
    // The base class comes first, because the launch address below is built from its portal.
    HttpTest::SetUp();
    ASSERT_EQ(TimersInit(), RT_OK);
    // Folders and profiles are remembered outside the fixture, so what an earlier test left is
    // dropped before this one uses its own device.
    detail::resetFolders();
    detail::resetProfileCache();
    RegisterLaunchStrings();
    ResetStopCount();
    launch::ForgetSecondAttempts();
    agent_ = std::make_unique<AgentContext>();
    agent_->controllerWindow = controller_.window();
    agent_->moduleInstance = ce::GetModuleHandleW(nullptr);
    agent_->configuration.launchUrl =
        DuplicateConfigString(portal.url("/portal/launch.jsp").c_str());
    CopyBoxedValue(&agent_->configuration.logon.logonMethod, &kLogonPrompt);
    std::strcpy(agent_->configuration.userName, "alice");
    std::strcpy(agent_->configuration.domain, "CORP");
    // Must not be zero, or no timing keys would be written. The value also needs more than 32
    // bits, so a shortened number would show in startSCD.
    agent_->timing.startOfRequest = 1700000000000ull;
    portal.addFixture("connection.vex", kConnectionBody);
    portal.addFixture("protocol.json", R"({"resource": "connection.vex"})");
  }
  void TearDown() override {
    for (AppNameNode* node = agent_->applicationNames; node != nullptr;) {
      // The successor is read before its node is freed. The list hangs off the agent by plain
      // pointers, so dropping the unique_ptr wouldn't release it.
      AppNameNode* next = node->next;
      RuntimeFree(node->cookieText);
      RuntimeFree(node);
      node = next;
    }
    ResetAgentConfig(&agent_->configuration);
    ReleaseStopEvents();
    HttpTest::TearDown();
    detail::resetFolders();
  }

  // Runs the main dispatcher until the condition holds (checked every 10 ms
  // on the main thread) or the bound passes.
  void runMainUntil(const std::function<bool()>& done) {
    // The timer takes a plain function pointer, which can't capture anything, so the condition
    // travels through the argument. It lives on this stack frame, and the timer is destroyed
    // before the frame ends.
    struct Check {
      std::function<bool()> done;
    } check{done};
    RuntimeTimer* timer = nullptr;
    ASSERT_EQ(TimersTable()->Tmr_create(
                  kMainThread, 10, &check,
                  [](void* arg, RuntimeTimer*) {
                    if (static_cast<Check*>(arg)->done()) StopMainDispatchLoop();
                  },
                  &timer),
              RT_OK);
    TimersTable()->Tmr_enable(timer, 1);
    // Returns when the check stops the loop or the bound passes, and the two look the same from
    // here. Callers therefore test their condition again afterwards.
    runMain();
    TimersTable()->Tmr_destroy(&timer);
  }

  std::string launchFile(const std::string& name, const std::string& text) {
    const std::string path = "\\" + name;
    WriteDeviceText(path.c_str(), text);
    return path;
  }

  MessageSink controller_;
  std::unique_ptr<AgentContext> agent_;
};

// The first entry has a cookie and a single client type. The second has no cookie and no FName and
// lists three client types, one of which isn't to reach the portal.
constexpr char kTwoApplications[] =
    "<AppData><InName>Farm1:Notepad</InName><FName>Notepad</FName><ClientType>vex30</ClientType>"
    "<Details><Settings><PublisherName>East farm</PublisherName></Settings></Details>"
    "<ClientCookie name=\"ServerPreferenceInfo\"><Farm>east</Farm></ClientCookie></AppData>\r\n"
    "<AppData><InName>Viewer</InName><ClientType>vex30</ClientType><ClientType>scrolite</"
    "ClientType>"
    "<ClientType>lumo</ClientType><Details><Settings><PublisherName>West</PublisherName>"
    "</Settings></Details></AppData>\r\n";

TEST_F(LaunchTest, ALaunchFileWithTwoApplicationsFetchesTwoConnectionFiles) {
  BoxAnswerer answerer;  // this device has no engine: the launch error is shown
  agent_->exitAfterLaunch = 1;
  // The path arrives as on a command line, in quotes with blanks around it, and both have to be
  // removed before the file is opened.
  ASSERT_EQ(
      Applnch_OpenLaunchFile((" \"" + launchFile("two.qdagent", kTwoApplications) + "\" ").c_str(),
                             agent_.get()),
      1);
  runMain();
  // Each launch asks for its own stop, and both may already have been served in one run. Running
  // again without checking would then wait for a stop that never comes.
  if (StopCount() < 2) runMain();
  EXPECT_EQ(StopCount(), 2) << "each launch of a one-launch process ends it";

  const std::vector<::portal::Request> requests = portal.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> documents;
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/portal/launch.jsp");
    ASSERT_TRUE(r.xml.has_value());
    documents.push_back(*r.xml);
  }
  std::sort(documents.begin(), documents.end());  // completion order is the network's
  const std::string& notepad = documents[0];
  const std::string& viewer = documents[1];
  EXPECT_NE(notepad.find("<Resource>Farm1:Notepad</Resource>"), std::string::npos) << notepad;
  EXPECT_NE(notepad.find("<ClientCookie name=\"ServerPreferenceInfo\"><Farm>east</Farm>"
                         "</ClientCookie>"),
            std::string::npos)
      << notepad;
  EXPECT_NE(notepad.find("<LogonMethod>prompt</LogonMethod>"), std::string::npos) << notepad;
  EXPECT_NE(notepad.find("<UserName>alice</UserName>"), std::string::npos) << notepad;
  EXPECT_NE(viewer.find("<Resource>Viewer</Resource>"), std::string::npos) << viewer;
  EXPECT_NE(viewer.find("<ClientType>vex30</ClientType><ClientType>lumo</ClientType>"),
            std::string::npos)
      << viewer;
  // Here scrolite stands behind a supported type and is silently left out. Where it stands first,
  // as in a later test, the launch is refused with a message.
  EXPECT_EQ(viewer.find("scrolite"), std::string::npos) << viewer;

  // A request not answered with its connection file writes none and asks
  // the controller for a second attempt instead.
  for (const auto& m : controller_.take()) {
    if (m.message != WM_AGENT_LAUNCH_AFTER_ENUM) continue;
    ADD_FAILURE() << "a second attempt for " << reinterpret_cast<const char*>(m.lParam)
                  << ": the portal did not answer with the connection file";
    releaseSecondAttemptBlock(m.lParam);
  }
  const auto files = resourceCacheFiles();
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> extensions;
  for (const auto& [name, text] : files) {
    extensions.push_back(name.substr(name.size() - 4));
    EXPECT_EQ(
        text.rfind(std::string("[Encoding]\r\nInputEncoding=UTF-8\r\n[ApplicationServers]"), 0), 0u)
        << text;
    // Compared as a complete list: no duration was measured for these launches, so nothing may
    // follow the three moments. Both files have a [Notepad] section because the portal gives the
    // same answer to both requests.
    EXPECT_EQ(keyNames(sectionLines(text, "Notepad")),
              (std::vector<std::string>{"Address", "InitialProgram", "startSCD", "startVFDCD",
                                        "endVFDCD"}))
        << text;
    EXPECT_NE(text.find("startSCD=1700000000000"), std::string::npos) << text;
  }
  // The names come from the tick count and don't tell which launch was first, so just the set of
  // extensions is compared.
  std::sort(extensions.begin(), extensions.end());
  EXPECT_EQ(extensions, (std::vector<std::string>{".LUM", ".VEX"}));

  // The cookie's node heads the application-name list.
  ASSERT_NE(agent_->applicationNames, nullptr);
  EXPECT_STREQ(agent_->applicationNames->publisherName, "East farm");
  EXPECT_STREQ(agent_->applicationNames->cookieText,
               "<ClientCookie name=\"ServerPreferenceInfo\"><Farm>east</Farm></ClientCookie>");
  // The second entry has no cookie and must not add a node.
  EXPECT_EQ(agent_->applicationNames->next, nullptr);
}

TEST_F(LaunchTest, ThePasswordReachesThePortalEncodedExactlyOnce) {
  BoxAnswerer answerer;  // this device has no engine: the launch error is shown
  // Replaces the fixture's answer with one that checks credentials. The password contains &, < and
  // a quote, which would damage the XML if they were sent raw.
  portal.addFixture("protocol.json", R"({"users": {"alice": {"password": "s3cret&<'"}},
                                         "resource": "connection.vex"})");
  uint32_t size = 64;
  char kvl1[64];
  // 9 is the length of the password without its NUL. The result is the one encoded form that both
  // cases must send.
  ASSERT_EQ(EncodePassword("s3cret&<'", 9, kEncodeModeKvl1, kvl1, &size), kEncodeDone);
  struct Case {
    const char* name;
    const char* password;
    uint32_t encoded;
  };
  // The flag tells whether encoding is still due. Ignoring it would send plain text in the first
  // case or encode a second time in the second.
  const Case kCases[] = {
      {"typed, not encoded yet", "s3cret&<'", 0},
      {"encoded by the logon step", kvl1, 1},
  };
  agent_->exitAfterLaunch = 1;
  for (const Case& c : kCases) {
    std::strcpy(agent_->configuration.password, c.password);
    agent_->configuration.passwordEncoded = c.encoded;
    Applnch_GetVEXFileUsingInName2(agent_.get(), "Notepad", nullptr, 0, 0, nullptr, nullptr, 0);
    runMain();
    // The portal keeps the requests of both rounds, so the latest is looked at.
    const auto requests = portal.requests();
    ASSERT_FALSE(requests.empty()) << c.name;
    ASSERT_TRUE(requests.back().xml.has_value()) << c.name;
    EXPECT_NE(requests.back().xml->find(std::string("<Password encoding=\"kvl1\">") + kvl1 +
                                        "</Password>"),
              std::string::npos)
        << c.name << "\n"
        << *requests.back().xml;
    // Storing the encoded form back without changing the flag would make the next launch encode it
    // again.
    EXPECT_STREQ(agent_->configuration.password, c.password) << c.name << ": the record stays";
  }
  // The portal took both credentials: each answer is the connection file, not
  // its failed-credentials document.
  const auto files = resourceCacheFiles();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& [name, text] : files)
    EXPECT_NE(text.find("Address=10.0.0.5"), std::string::npos) << name << "\n" << text;
}

// Content is opened by its address on the device, so the portal isn't asked. The address is
// recorded without the quotes it has in the launch file, and a one-launch process still ends once.
TEST_F(LaunchTest, ContentIsOpenedWithoutItsQuotesAndRecorded) {
  agent_->exitAfterLaunch = 1;
  const std::string file = launchFile(
      "content.qdagent",
      "<AppData><InName>Handbook</InName><ClientType>content</ClientType><Details>"
      "<ContentSettings><ContentAddress>\"http://intranet/handbook.pdf\"</ContentAddress>"
      "</ContentSettings></Details></AppData>");
  ASSERT_EQ(Applnch_OpenLaunchFile(file.c_str(), agent_.get()), 1);
  runMain();
  EXPECT_EQ(StopCount(), 1);
  EXPECT_STREQ(agent_->timing.lastContentAddress, "http://intranet/handbook.pdf");
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(LaunchTest, UnsupportedClientTypeShowsItsMessageSendsNothingAndEndsAOneLaunchProcess) {
  agent_->exitAfterLaunch = 1;
  const std::string file = launchFile(
      "scrolite.qdagent",
      "<AppData><InName>Old</InName><ClientType>scrolite</ClientType><ClientType>vex30</ClientType>"
      "</AppData>");
  BoxAnswerer answerer;
  // The call returns 1 although nothing is launched: the file was read and dealt with. 0 is kept
  // for files that can't be read.
  ASSERT_EQ(Applnch_OpenLaunchFile(file.c_str(), agent_.get()), 1);
  const auto boxes = answerer.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("unsupported client type"), std::string::npos) << boxes[0];
  EXPECT_TRUE(portal.requests().empty());
  // The stop is carried out by the main loop, so the loop must run even though no request was
  // sent.
  runMain();
  EXPECT_EQ(StopCount(), 1) << "a one-launch process does not stay behind";
}

TEST_F(LaunchTest, ALaunchWithoutAnAddressShowsItsMessageAndEndsAOneLaunchProcess) {
  agent_->exitAfterLaunch = 1;
  // Frees the address and clears its slot, so the clean-up in TearDown doesn't free it a second
  // time.
  FreeAndClearSlot(reinterpret_cast<void**>(&agent_->configuration.launchUrl));
  BoxAnswerer answerer;
  Applnch_GetVEXFileUsingInName2(agent_.get(), "Notepad", nullptr, 0, 0, nullptr, nullptr, 0);
  EXPECT_EQ(answerer.boxes().size(), 1u);
  runMain();
  EXPECT_EQ(StopCount(), 1);
  EXPECT_TRUE(portal.requests().empty());
}

// Runs the same launch again and again and makes a different allocation fail in each round.
TEST_F(LaunchTest, EveryFailedAllocationEndsTheLaunchCleanly) {
  // Out of memory at any one allocation, on either side of the request: a
  // message or a second attempt, never a crash, a leak or a process that
  // stays behind.
  agent_->exitAfterLaunch = 1;
  bool completed = false;
  for (int skip = 0; skip < 60; ++skip) {
    ResetStopCount();
    BoxAnswerer answerer;
    // Armed right before the launch. Skip 0 fails the first allocation and skip 1 the second, so
    // the failure moves through building the request and then handling the answer.
    detail::failPoolAllocationAfter(skip);
    Applnch_GetVEXFileUsingInName2(agent_.get(), "Notepad", nullptr, 0, 0, nullptr, nullptr, 0);
    const bool ended = RunMainWithin(instance, kBound);
    // Disarmed before the checks, so a failure that wasn't used up can't hit them or the next
    // round.
    detail::failPoolAllocationAfter(-1);
    EXPECT_TRUE(ended) << "allocation " << skip;
    for (const auto& m : controller_.take()) {
      if (m.message != WM_AGENT_LAUNCH_AFTER_ENUM) continue;
      auto* block = reinterpret_cast<char*>(m.lParam);
      EXPECT_TRUE(TakeOutstandingBlock(block)) << skip;
      ce::HeapFree(ce::GetProcessHeap(), 0, block);
    }
    // Guards the test itself. If the launch failed for another reason in all rounds, the checks
    // above could still pass without anything having been tested.
    if (!resourceCacheFiles().empty()) completed = true;
  }
  EXPECT_TRUE(completed) << "some launch got through";
}

TEST_F(LaunchTest, LaunchFilePathsThatCannotBeReadAreRefused) {
  // 300 characters exceed the usual path limit of 260, so the path must be refused and not cut to
  // fit: a cut path could name another file.
  const std::string longName(300, 'a');
  struct Case {
    const char* name;
    std::string path;
  };
  const Case kCases[] = {
      {"missing file", "\\missing.qdagent"},
      {"longer than the platform's limit", "\\" + longName + ".qdagent"},
      {"empty", ""},
      {"only a quote", "\""},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(Applnch_OpenLaunchFile(c.path.c_str(), agent_.get()), 0) << c.name;
  // A null agent gives the same answer of 0 as an unreadable file.
  EXPECT_EQ(Applnch_OpenLaunchFile("\\x.qdagent", nullptr), 0);
}

// The path for a second attempt is made from the name before anything is sent, so a name that
// gives none ends the launch with a message while the portal hasn't been asked.
TEST_F(LaunchTest, ANameWhoseSecondAttemptPathCannotBeMadeIsRefusedWithAMessage) {
  struct Case {
    const char* label;
    std::string name;
  };
  const Case kCases[] = {
      {"does not fit", "Farm:" + std::string(250, 'n')},
      {"climbs out of the data folder", "Farm:..\\..\\Windows\\evil"},
  };
  for (const Case& c : kCases) {
    BoxAnswerer answerer;
    Applnch_GetVEXFileUsingInName2(agent_.get(), c.name.c_str(), nullptr, 0, 0, nullptr, nullptr,
                                   0);
    const auto boxes = answerer.boxes();
    ASSERT_EQ(boxes.size(), 1u) << c.label;
    EXPECT_NE(boxes[0].find("Unable to launch application."), std::string::npos) << c.label;
  }
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(LaunchTest, RefusedForwardedParametersSendNothing) {
  // A single quoted path after /param: is accepted, as the reconnect test shows. A further
  // argument behind it, or text that starts with a dash, has the launch refused before any request
  // is made.
  Applnch_LaunchByName(agent_.get(), "Notepad", " /param:\"\\\\Client\\C$\\a\" \"b\"", nullptr,
                       nullptr, 0);
  Applnch_LaunchByName(agent_.get(), "Notepad", " -evil", nullptr, nullptr, 0);
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(LaunchTest, ReconnectRequestCarriesHostAndSessionAndTheAnonymousLogon) {
  BoxAnswerer answerer;  // this device has no engine: the launch error is shown
  // The user name alice stays in the configuration, which is what gives the check for its absence
  // in the document a meaning.
  CopyBoxedValue(&agent_->configuration.logon.logonMethod, &kLogonAnonymous);
  agent_->exitAfterLaunch = 1;
  Applnch_GetVEXFileUsingInName2(agent_.get(), "Word", " /param:\"\\\\Client\\C$\\a.doc\"", 123456,
                                 17, nullptr, nullptr, 0);
  runMain();
  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].xml.has_value());
  const std::string& document = *requests[0].xml;
  EXPECT_NE(document.find("<AnonymousUser"), std::string::npos) << document;
  EXPECT_EQ(document.find("alice"), std::string::npos) << document;
  EXPECT_NE(document.find("123456"), std::string::npos) << document;
  // The angle brackets make this match a whole element value; a bare 17 could also be found inside
  // a longer number.
  EXPECT_NE(document.find(">17<"), std::string::npos) << document;
  EXPECT_NE(document.find("<LogonMethod>anonymous</LogonMethod>"), std::string::npos) << document;
}

TEST_F(LaunchTest, AFailedAnswerWithoutIdentifierIsTriedOnceMore) {
  portal.setRules(R"([{"path": "/portal/launch.jsp", "status": 500}])");
  // Shared because the lambda is copied into a std::function, and the copies must add to the list
  // that the test reads.
  auto posted = std::make_shared<std::vector<MessageSink::Posted>>();
  auto collect = [this, posted] {
    for (const auto& m : controller_.take()) posted->push_back(m);
    return !posted->empty();
  };
  Applnch_GetVEXFileUsingInName2(agent_.get(), "Notepad", nullptr, 0, 0, nullptr, nullptr, 0);
  runMainUntil(collect);
  ASSERT_EQ(posted->size(), 1u);
  ASSERT_EQ((*posted)[0].message, WM_AGENT_LAUNCH_AFTER_ENUM);
  auto* block = reinterpret_cast<char*>((*posted)[0].lParam);
  // Copied before the block is freed, since the checks need the text.
  const std::string path = block;
  EXPECT_NE(path.find("Notepad.qdagent"), std::string::npos) << path;
  ASSERT_TRUE(TakeOutstandingBlock(block));
  ce::HeapFree(ce::GetProcessHeap(), 0, block);

  // The controller's second attempt fails the same way: a message, no third.
  BoxAnswerer answerer;
  // The test plays the controller and launches the same name again. The agent remembers that this
  // name has had its first failure, so nothing in the call has to say it is a second attempt.
  Applnch_GetVEXFileUsingInName2(agent_.get(), "Notepad", nullptr, 0, 0, nullptr, nullptr, 0);
  posted->clear();
  runMainUntil([&] { return !answerer.boxes().empty(); });
  // Collects once more, so that a third attempt posted around the time of the message box would be
  // noticed.
  collect();
  EXPECT_TRUE(posted->empty());
  EXPECT_EQ(portal.requests().size(), 2u);

  // A later launch of the same application is a fresh request again.
  Applnch_GetVEXFileUsingInName2(agent_.get(), "Notepad", nullptr, 0, 0, nullptr, nullptr, 0);
  runMainUntil(collect);
  ASSERT_EQ(posted->size(), 1u);
  block = reinterpret_cast<char*>((*posted)[0].lParam);
  ASSERT_TRUE(TakeOutstandingBlock(block));
  ce::HeapFree(ce::GetProcessHeap(), 0, block);
}

// Launch files are named by the entry's (display) name, which need not be
// the InName: the second attempt opens the launch file the launch came from.
TEST_F(LaunchTest, TheSecondAttemptOpensTheLaunchFileTheLaunchCameFrom) {
  portal.setRules(R"([{"path": "/portal/launch.jsp", "status": 500}])");
  const std::string file =
      launchFile("Sales Report.qdagent",
                 "<AppData><InName>Farm1:rpt01</InName><FName>Sales Report</FName>"
                 "<ClientType>vex30</ClientType></AppData>");
  auto posted = std::make_shared<std::vector<MessageSink::Posted>>();
  // Opened with quotes, while the path that comes back must equal the bare one. A path built from
  // rpt01 would name a file that doesn't exist.
  ASSERT_EQ(Applnch_OpenLaunchFile(("\"" + file + "\"").c_str(), agent_.get()), 1);
  runMainUntil([this, posted] {
    for (const auto& m : controller_.take()) posted->push_back(m);
    return !posted->empty();
  });
  ASSERT_EQ(posted->size(), 1u);
  ASSERT_EQ((*posted)[0].message, WM_AGENT_LAUNCH_AFTER_ENUM);
  auto* block = reinterpret_cast<char*>((*posted)[0].lParam);
  EXPECT_EQ(std::string(block), file);
  ASSERT_TRUE(TakeOutstandingBlock(block));
  ce::HeapFree(ce::GetProcessHeap(), 0, block);
}

TEST_F(LaunchTest, OnATerminalDeviceTheLauncherWindowComesFromTheConnectionKey) {
  ce::HKEY key = nullptr;
  // The last part of the key is the connection's name and matches the InName in the launch file
  // below.
  ASSERT_EQ(ce::RegCreateKeyExW(
                ce::HKEY_LOCAL_MACHINE,
                u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Connections\\Notepad", 0,
                nullptr, 0, 0, nullptr, &key, nullptr),
            ce::ERROR_SUCCESS);
  MessageSink launcher;
  const ce::DWORD window = ce::hwndValue(launcher.window());
  ce::RegSetValueExW(key, u"GVLaunchHwnd", 0, ce::REG_DWORD,
                     reinterpret_cast<const ce::BYTE*>(&window), sizeof window);
  ce::RegCloseKey(key);
  // The probe's answer is remembered, so it has to be dropped for the new key to be noticed.
  detail::resetPlatformProbes();
  ASSERT_EQ(IsWbtMode(), 1);
  portal.setRules(
      R"([{"path": "/portal/launch.jsp", "status": 500, "headers": [["DVErrorId", "AppRemoved"]]}])");
  agent_->exitAfterLaunch = 1;
  const std::string file =
      launchFile("Notepad.qdagent",
                 "<AppData><InName>Notepad</InName><ClientType>vex30</ClientType></AppData>");
  BoxAnswerer answerer;
  ASSERT_EQ(Applnch_OpenLaunchFile(file.c_str(), agent_.get()), 1);
  // The window is taken over while the launch file is opened, before the answer arrives, so a
  // failure from then on can be reported to it.
  EXPECT_EQ(GetLauncherWindow(), launcher.window());
  runMain();
  ASSERT_EQ(answerer.boxes().size(), 1u);
  const auto notices = launcher.take();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, launcherNotice());
  EXPECT_EQ(notices[0].wParam, 2u);
  EXPECT_EQ(GetLauncherWindow(), nullptr) << "the window is used once";
  // The remembered terminal mode mustn't carry over into tests that run later on a device without
  // the key.
  detail::resetPlatformProbes();
}

}  // namespace
}  // namespace kvl::testing
