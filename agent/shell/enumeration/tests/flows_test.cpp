// The flows driven directly, with doubles for the other areas: the portal
// error handler as a table, the credential error of an enumeration, the
// reconnect queue and its messages, forwarded "-launch" lines, the
// application-name list and the client name.
#include "agent/entries/entries.h"
#include "agent/portal/agent_key.h"
#include "agent/portal/download.h"
#include "agent/runtime/services.h"
#include "agent/runtime/host.h"
#include "agent/runtime/internal.h"
#include "common/timebase/timebase.h"
#include "agent/shell/enumeration/enumeration.h"
#include "flows_support.h"

#include <ce/kernel.h>

#include <cstring>
#include <optional>

namespace kvl::testing {
namespace {

constexpr ce::UINT kEnumerate = 1026;
constexpr ce::UINT kReconnect = 1034;

// Members are destroyed in reverse order, so the agent state goes first, while the test window and
// the temporary device it may refer to still exist. Keep the state declared last.
class FlowsTest : public ::testing::Test {
 protected:
  // The doubles and the flows' own static state outlive a single test, so both are reset here
  // before the state is wired up. The window handle is stored twice, in the state and in its
  // context, and both must name the test window, because the tests read the posted messages from
  // there.
  void SetUp() override {
    resetDoubles();
    detail::resetEnumerationFlows();
    RegisterFlowStrings();
    state->controllerWindow = window.hwnd();
    state->context.controllerWindow = window.hwnd();
  }

  ce::testing::TempDevice device;
  TestWindow window;
  StateHolder state;
};

// The error starts zeroed and the copy leaves out the last byte of the identifier field, so the
// identifier stays terminated and a longer one is cut.
PortalError portalError(const char* id, uint32_t code = kPortalErrorOther) {
  PortalError error{};
  error.code = code;
  std::strncpy(error.errorId, id, sizeof error.errorId - 1);
  return error;
}

// --- The portal error handler ---------------------------------------------------------

struct ErrorCase {
  const char* name;
  // The kind selects the fallback text and the request that is repeated on a backup: an
  // enumeration posts 1026 again, a reconnect posts 1034.
  int kind;
  const char* errorId;
  int backups;        // backup servers configured
  // With two backups and no identifier, the rows trace one whole failover. Flag 0 with index 0
  // goes to flag 1 with index 1, then index 2, then index 0 with the flag still 1, which is the
  // primary's second turn. An error in that last state ends the failover: the message is shown and
  // both values return to 0.
  uint32_t onBackup;  // the cursor before
  int32_t backupIndex;
  // Matters for a credential error of a reconnect. With 0 both 1026 and 1034 are expected; with 1
  // a reconnect already follows the enumeration, so 1026 alone is expected.
  uint32_t reconnectAfterEnumeration;
  // Expected:
  bool popup;             // "Connecting..." shown and the request repeated on a backup
  // Searched for as a part of the box's description, not compared as a whole. In this table it is
  // null exactly in the rows that show the popup.
  const char* boxText;    // null: no message box
  // Matched as one contiguous piece, so the order of the words counts. A row that says just "icon
  // exclamation" does not rule out further traits such as "topmost".
  const char* boxTraits;  // e.g. "icon exclamation topmost"
  // Compared as a whole list, so the order and the number of messages count, and an empty list
  // demands that nothing was posted.
  std::vector<ce::UINT> posts;
  bool loggedOnAfter;
  // Stands for three checks together: the double's clear call was made, credentialsEntered fell to
  // 0 and the agent became idle. It is not the opposite of popup, since the row that moves the
  // cursor after "no-server" expects neither of them and the agent stays busy.
  bool freshLogon;  // unsaved password cleared and credentials asked again
  uint32_t onBackupAfter;
  int32_t backupIndexAfter;
};

// The rows share one state, so a new field that the handler reads or changes must also be set
// again at the top of the loop in the test below. Otherwise a row would depend on the row before
// it.
const ErrorCase kErrorCases[] = {
    {"credential error: no failover, message, asked again",
     kPortalErrorKindEnumeration,
     "failed-credentials",
     2,
     0,
     0,
     0,
     false,
     "The credentials supplied were invalid.",
     "icon exclamation topmost foreground",
     {kEnumerate},
     false,
     true,
     0,
     0},
    {"credential error of a reconnect: enumeration and reconnect asked for",
     kPortalErrorKindReconnect,
     "failed-credentials",
     0,
     0,
     0,
     0,
     false,
     "The credentials supplied were invalid.",
     "icon exclamation",
     {kEnumerate, kReconnect},
     false,
     true,
     0,
     0},
    {"credential error of a reconnect after an enumeration: one enumeration",
     kPortalErrorKindReconnect,
     "failed-credentials",
     0,
     0,
     0,
     1,
     false,
     "The credentials supplied were invalid.",
     "icon exclamation",
     {kEnumerate},
     false,
     true,
     0,
     0},
    {"no backups: the portal's message, a fresh logon, nothing repeated",
     kPortalErrorKindEnumeration,
     "no-server",
     0,
     0,
     0,
     0,
     false,
     "No server is available.",
     "icon exclamation",
     {},
     false,
     true,
     0,
     0},
    {"no backups, reconnect: the portal's message and an enumeration",
     kPortalErrorKindReconnect,
     "no-server",
     0,
     0,
     0,
     0,
     false,
     "No server is available.",
     "icon exclamation",
     {kEnumerate},
     false,
     true,
     0,
     0},
    {"no identifier, no backups: the fallback text",
     kPortalErrorKindEnumeration,
     "",
     0,
     0,
     0,
     0,
     false,
     "Unable to enumerate applications.",
     "icon exclamation",
     {},
     false,
     true,
     0,
     0},
    {"no identifier of a reconnect, no backups: its fallback text",
     kPortalErrorKindReconnect,
     "",
     0,
     0,
     0,
     0,
     false,
     "Unable to enumerate your disconnected or active sessions.",
     "icon exclamation",
     {kEnumerate},
     false,
     true,
     0,
     0},
    {"no identifier on the primary with backups: the first backup is tried",
     kPortalErrorKindEnumeration,
     "",
     2,
     0,
     0,
     0,
     true,
     nullptr,
     nullptr,
     {kEnumerate},
     true,
     false,
     1,
     1},
    {"no identifier on the primary, reconnect: the reconnect is repeated",
     kPortalErrorKindReconnect,
     "",
     2,
     0,
     0,
     0,
     true,
     nullptr,
     nullptr,
     {kReconnect},
     true,
     false,
     1,
     1},
    {"message 335 on the primary: the first backup is tried",
     kPortalErrorKindEnumeration,
     "QuillonErrorOther",
     2,
     0,
     0,
     0,
     true,
     nullptr,
     nullptr,
     {kEnumerate},
     true,
     false,
     1,
     1},
    {"message 336 on a backup: the next backup is tried",
     kPortalErrorKindEnumeration,
     "ResourceUnavailable",
     2,
     1,
     1,
     0,
     true,
     nullptr,
     nullptr,
     {kEnumerate},
     true,
     false,
     1,
     2},
    {"another message on the primary with backups: told, the cursor moved, no fresh logon",
     kPortalErrorKindEnumeration,
     "no-server",
     2,
     0,
     0,
     0,
     false,
     "No server is available.",
     "icon exclamation",
     {},
     false,
     false,
     1,
     1},
    {"no identifier on the last backup: back to the primary while still failing over",
     kPortalErrorKindEnumeration,
     "",
     2,
     1,
     2,
     0,
     true,
     nullptr,
     nullptr,
     {kEnumerate},
     true,
     false,
     1,
     0},
    {"every server tried: the fallback text and a fresh enumeration",
     kPortalErrorKindEnumeration,
     "",
     2,
     1,
     0,
     0,
     false,
     "Unable to enumerate applications.",
     "icon exclamation",
     {kEnumerate},
     false,
     true,
     0,
     0},
    {"every server tried, reconnect: one enumeration",
     kPortalErrorKindReconnect,
     "",
     2,
     1,
     0,
     0,
     false,
     "Unable to enumerate your disconnected or active sessions.",
     "icon exclamation",
     {kEnumerate},
     false,
     true,
     0,
     0},
    {"a backup in use without failover: back to the primary and tried again",
     kPortalErrorKindEnumeration,
     "",
     2,
     0,
     2,
     0,
     true,
     nullptr,
     nullptr,
     {kEnumerate},
     true,
     false,
     0,
     0},
    {"an identifier of no table: its own text under the controller",
     kPortalErrorKindEnumeration,
     "brand-new-error",
     0,
     0,
     0,
     0,
     false,
     "brand-new-error",
     "icon exclamation owned",
     {},
     false,
     true,
     0,
     0},
};

// Each row prepares the whole starting state, calls the handler once and then compares the box,
// the popup, the posted messages and the state that is left.
TEST_F(FlowsTest, PortalErrorsAreToldFailedOverOrAskedAgainByTheTable) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    resetDoubles();
    AgentConfig& config = state->context.configuration;
    // The list of the previous row is released before the pointer is overwritten below, as the
    // configuration is carried over from row to row.
    FreeBackupLocations(&config.backupLocations);
    std::vector<std::string> addresses;
    for (int i = 0; i < c.backups; ++i)
      addresses.push_back("http://backup" + std::to_string(i + 1) + ".test");
    config.backupLocations = Backups(addresses);
    config.onBackupServer = c.onBackup;
    config.backupIndex = c.backupIndex;
    // The row starts with credentials entered, logged on and busy, the reverse of what a fresh
    // logon leaves, so that a handler that changes nothing cannot pass for one that resets these
    // fields.
    config.credentialsEntered = 1;
    state->loggedOn = 1;
    state->context.idle = 0;
    state->reconnectAfterEnumeration = c.reconnectAfterEnumeration;
    // The result is dropped on purpose: messages from an earlier row must not be counted among the
    // posts of this one.
    window.posted();

    const PortalError error = portalError(c.errorId);
    std::vector<std::string> boxes;
    {
      // The answerer has to exist before the handler runs, because a message box returns only when
      // it is answered. Its views are copied out since it ends with this block.
      BoxAnswerer answerer;
      HandlePortalError(state.state.get(), &error, c.kind);
      boxes = answerer.views();
    }

    if (c.boxText == nullptr) {
      EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0]);
    } else {
      // A fatal check, because the lines after it read the first element and would go out of range
      // on an empty list.
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_NE(boxes[0].find(c.boxText), std::string::npos) << boxes[0];
      EXPECT_NE(boxes[0].find("Korvel Talvane Error"), std::string::npos) << boxes[0];
      EXPECT_NE(boxes[0].find(c.boxTraits), std::string::npos) << boxes[0];
    }
    EXPECT_EQ(doubles().matching("popup 228/229").size(), c.popup ? 1u : 0u);
    EXPECT_EQ(window.posted(), c.posts);
    EXPECT_EQ(state->loggedOn, c.loggedOnAfter ? 1u : 0u);
    EXPECT_EQ(doubles().clearUnsavedPassword > 0, c.freshLogon);
    EXPECT_EQ(config.credentialsEntered, c.freshLogon ? 0u : 1u);
    // Both a repeated request and a fresh logon need an idle agent to go on. In the remaining row
    // the value must still be the 0 set above.
    EXPECT_EQ(uint32_t{state->context.idle}, c.popup || c.freshLogon ? 1u : 0u);
    EXPECT_EQ(config.onBackupServer, c.onBackupAfter);
    EXPECT_EQ(config.backupIndex, c.backupIndexAfter);
  }
}

// The error carries the credentials code as well as the identifier. Together with the next test
// this shows that the stored password is emptied for this error and survives "no-server" with the
// default code.
TEST_F(FlowsTest, EnumerationCredentialErrorClearsTheStoredPasswordAndAsksAgain) {
  {
    // The key lives in its own block, so it is gone before the flow runs. The check afterwards
    // opens the key anew and sees what the flow left in the registry.
    portal::RegKey key;
    ASSERT_EQ(portal::OpenAgentKey(true, key), ce::ERROR_SUCCESS);
    portal::WriteStringValue(key.get(), "lastPassword", "ABCDEFGH");
  }
  state->context.configuration.credentialsEntered = 1;
  state->loggedOn = 1;
  // Set so that the reset can be seen: a pending reconnect must be forgotten too, and the single
  // message expected at the end is the enumeration.
  state->reconnectAfterEnumeration = 1;
  PortalError error = portalError("failed-credentials", kPortalErrorCredentials);
  {
    BoxAnswerer answerer;
    OnEnumeratedApp(state.state.get(), nullptr, &error);
    ASSERT_EQ(answerer.views().size(), 1u);
  }
  portal::RegKey key;
  ASSERT_EQ(portal::OpenAgentKey(false, key), ce::ERROR_SUCCESS);
  EXPECT_EQ(portal::ReadStringValue(key.get(), "lastPassword"), "");
  EXPECT_EQ(state->loggedOn, 0u);
  EXPECT_EQ(state->context.configuration.credentialsEntered, 0u);
  EXPECT_EQ(state->reconnectAfterEnumeration, 0u);
  EXPECT_EQ(window.posted(), std::vector<ce::UINT>{kEnumerate});
}

// The counterpart of the test above, with the same stored value, so the difference comes from the
// error alone.
TEST_F(FlowsTest, OtherEnumerationErrorsKeepTheStoredPassword) {
  {
    portal::RegKey key;
    ASSERT_EQ(portal::OpenAgentKey(true, key), ce::ERROR_SUCCESS);
    portal::WriteStringValue(key.get(), "lastPassword", "ABCDEFGH");
  }
  PortalError error = portalError("no-server");
  {
    BoxAnswerer answerer;
    OnEnumeratedApp(state.state.get(), nullptr, &error);
  }
  portal::RegKey key;
  ASSERT_EQ(portal::OpenAgentKey(false, key), ce::ERROR_SUCCESS);
  EXPECT_EQ(portal::ReadStringValue(key.get(), "lastPassword"), "ABCDEFGH");
}

// --- Reconnect -------------------------------------------------------------------------

ReconnectSession session(const char* name, uint32_t clientType, uint32_t host, uint32_t id) {
  ReconnectSession s{};
  // The record is zeroed first and the last byte is never written, so a name too long for the
  // field is cut and still terminated.
  std::strncpy(s.inName, name, sizeof s.inName - 1);
  s.clientType = clientType;
  s.hostId = host;
  s.sessionId = id;
  return s;
}

// The session is taken by value and the descriptor points at that local copy, which ends on
// return. Sessions launched later by the tests must therefore come from a copy made by the queue.
// The null last argument means that no error is reported.
int feedSession(AgentState* state, ReconnectSession s) {
  AppDataDescriptor descriptor{};
  descriptor.record = &s;
  descriptor.recordSize = kReconnectSessionSize;
  return OnReconnectResult(state, &descriptor, nullptr);
}

TEST_F(FlowsTest, QueuedSessionsRunLastInFirstOutAndOtherClientTypesAreSkipped) {
  // The node links the application "Mail" to "Farm1", while "Desk" is given no node. That lets the
  // expected lines show both outcomes in their last field, the publisher's name or "-".
  AppNameNode* node = New<AppNameNode>();
  std::strcpy(node->publisherName, "Farm1");
  ASSERT_EQ(AddNameToAppNode(node, "Mail"), 1);
  state->context.applicationNames = node;

  feedSession(state.state.get(), session("Mail", kClientTypeVex30, 1, 11));
  // This session lies between two that are launched, so skipping it must not break the chain
  // around it.
  feedSession(state.state.get(), session("Streamed", kClientTypeLumo, 2, 22));
  feedSession(state.state.get(), session("Desk", kClientTypeVex30, 3, 33));
  state->reconnectRequested = 1;
  OnReconnectComplete(state.state.get());

  // Fed as Mail, Streamed, Desk, the sessions run as Desk, then Mail. The fields of a line are
  // name, host and session id, as in "Desk:3:33".
  EXPECT_EQ(doubles().matching("session"),
            (std::vector<std::string>{"session Desk:3:33::-", "session Mail:1:11::Farm1"}));
  EXPECT_EQ(state->reconnectQueue, nullptr);
  EXPECT_EQ(state->reconnectRequested, 0u);
  EXPECT_EQ(uint32_t{state->context.idle}, 1u);
  EXPECT_FALSE(doubles().matching("event QDAgentEnabled").empty());
}

// Both rows end an answer that brought no sessions. Whether the user asked decides just the
// message; the logon flag is cleared and the enabled event is signalled once in either case, so
// whoever waits for the event is released without a box too.
TEST_F(FlowsTest, NoSessionsIsToldOnlyWhenTheUserAskedForAReconnect) {
  struct Case {
    const char* name;
    uint32_t requested;
    bool told;
  };
  constexpr Case kCases[] = {{"asked by the user", 1, true}, {"at logon", 0, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    resetDoubles();
    // Set again for each row, since completing a reconnect clears both flags.
    state->reconnectRequested = c.requested;
    state->reconnectAtLogon = 1;
    std::vector<std::string> boxes;
    {
      BoxAnswerer answerer;
      OnReconnectComplete(state.state.get());
      boxes = answerer.views();
    }
    ASSERT_EQ(boxes.size(), c.told ? 1u : 0u);
    if (c.told) {
      EXPECT_NE(boxes[0].find("\"Korvel Talvane\""), std::string::npos) << boxes[0];
      EXPECT_NE(boxes[0].find("You do not currently have any active or disconnected sessions."),
                std::string::npos)
          << boxes[0];
      EXPECT_NE(boxes[0].find("icon information"), std::string::npos) << boxes[0];
    }
    EXPECT_EQ(state->reconnectAtLogon, 0u);
    EXPECT_EQ(doubles().matching("event QDAgentEnabled").size(), 1u);
  }
}

// The identifier is given in two spellings, so the comparison must ignore case. It is treated as
// information rather than as a server failure: the user stays logged on and no request is posted.
TEST_F(FlowsTest, IncompleteWorkspaceReconnectIsToldWithoutFailover) {
  AgentConfig& config = state->context.configuration;
  // A backup is configured because without one the unchanged cursor would prove nothing.
  config.backupLocations = Backups({"http://backup1.test"});
  state->loggedOn = 1;
  for (const char* id : {"workspace-reconnect-incomplete", "Workspace-Reconnect-INCOMPLETE"}) {
    SCOPED_TRACE(id);
    resetDoubles();
    PortalError error = portalError(id);
    std::vector<std::string> boxes;
    {
      BoxAnswerer answerer;
      OnReconnectResult(state.state.get(), nullptr, &error);
      boxes = answerer.views();
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("icon information"), std::string::npos) << boxes[0];
    EXPECT_EQ(config.backupIndex, 0);
    EXPECT_EQ(config.onBackupServer, 0u);
    EXPECT_EQ(state->loggedOn, 1u);
    EXPECT_EQ(state->reconnectQueue, nullptr);
    EXPECT_EQ(doubles().matching("event QDAgentEnabled").size(), 1u);
    EXPECT_TRUE(window.posted().empty());
  }
}

// An error in the middle of an answer has to cancel what was queued before it, refuse what comes
// after it and keep the completion from launching anything.
TEST_F(FlowsTest, AReportedReconnectErrorDropsTheQueueAndLaunchesNothing) {
  feedSession(state.state.get(), session("Mail", kClientTypeVex30, 1, 11));
  PortalError error = portalError("no-server");
  {
    BoxAnswerer answerer;
    OnReconnectResult(state.state.get(), nullptr, &error);
  }
  // After the error the queue pointer holds a marker value instead of the address of a node. It is
  // compared as an integer and must never be followed, so code that walks the queue has to test
  // for it first.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(state->reconnectQueue), kReconnectQueueErrorMarker);
  // A session the answer still holds after the error is not queued behind
  // the marker.
  feedSession(state.state.get(), session("Desk", kClientTypeVex30, 3, 33));
  // With this flag set, an ordinary empty queue would bring up the "no sessions" message. The
  // missing box below shows that completion tells an error already reported from an empty result.
  state->reconnectRequested = 1;
  {
    BoxAnswerer answerer;
    OnReconnectComplete(state.state.get());
    EXPECT_TRUE(answerer.views().empty());
  }
  EXPECT_TRUE(doubles().matching("session").empty());
  // Completion also replaces the marker with null, so the next reconnect can queue sessions again.
  EXPECT_EQ(state->reconnectQueue, nullptr);
  EXPECT_EQ(state->reconnectRequested, 0u);
}

// Four reasons to do nothing, one per row. The event must be signalled even then, since a waiter
// would otherwise not learn that the reconnect step is over.
TEST_F(FlowsTest, ReconnectWithoutWorkSignalsEnabledAtOnce) {
  struct Case {
    const char* name;
    // An empty optional becomes a null pointer below, so the setting is absent altogether, which
    // is a different case from a present 0.
    std::optional<uint32_t> disconnected;
    uint32_t logonMethod;
    uint32_t idle;
  };
  const Case kCases[] = {{"no disconnected box", std::nullopt, kLogonPrompt, 1},
                         {"disconnected 0", 0u, kLogonPrompt, 1},
                         {"anonymous logon", 1u, kLogonAnonymous, 1},
                         {"busy", 1u, kLogonPrompt, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    resetDoubles();
    AgentConfig& config = state->context.configuration;
    CopyBoxedValue(&config.reconnectFromButton.disconnected,
                   c.disconnected ? &*c.disconnected : nullptr);
    CopyBoxedValue(&config.logon.logonMethod, &c.logonMethod);
    state->context.idle = c.idle;
    state->reconnectAtLogon = 0;
    ReconnectApps(state.state.get());
    // The whole list of recorded calls is compared, not a filtered part, so an extra call to a
    // double fails the row as well.
    EXPECT_EQ(doubles().take(), std::vector<std::string>{"event QDAgentEnabled"});
    // The busy row expects 0 here: returning early must not mark as idle an agent that is occupied
    // with other work.
    EXPECT_EQ(uint32_t{state->context.idle}, c.idle);
  }
}

TEST_F(FlowsTest, QueueTakesTenThousandSessionsAndFreesThemAll) {
  // Odd numbers get the launchable client type and even ones the content type, so 5000 of the
  // 10000 sessions are launched. Each record is a temporary heap block released at the end of its
  // statement, so the queue cannot lean on the caller's memory.
  for (uint32_t i = 0; i < 10000; ++i)
    QueueReconnect(state.state.get(), &*std::make_unique<ReconnectSession>(session(
                                          ("App" + std::to_string(i)).c_str(),
                                          i % 2 ? kClientTypeVex30 : kClientTypeContent, i, i)));
  RunQueuedReconnects(state.state.get());
  const auto launched = doubles().matching("session");
  ASSERT_EQ(launched.size(), 5000u);
  // The last queued session runs first: App9999 leads and App1 ends the list, because App0 has the
  // skipped type.
  EXPECT_EQ(launched.front(), "session App9999:9999:9999::-");
  EXPECT_EQ(launched.back(), "session App1:1:1::-");
}

// --- Forwarded "-launch" lines ---------------------------------------------------------

struct ForwardCase {
  const char* name;
  const char* line;
  // The expected line holds the name, the parameters and the publisher, or "-" without a node. The
  // parameters begin directly after the closing bracket, so the leading blank is kept, and they
  // end before the next opening bracket: "a<b>" gives " a".
  const char* launched;  // null: nothing launched
};

const ForwardCase kForwardCases[] = {
    {"name and parameters", "-launch <Mail> /file report.txt", "launch Mail| /file report.txt|-"},
    {"slash form", "/launch <Mail> x", "launch Mail| x|-"},
    {"parameters end at the next bracket", "-launch <Mail> a<b>", "launch Mail| a|-"},
    {"name not in brackets", "-launch Mail /file", nullptr},
    {"name never closed", "-launch <Mail /file", nullptr},
    {"no parameters", "-launch <Mail>", nullptr},
    {"only blanks after the name", "-launch <Mail>   ", nullptr},
    {"empty name", "-launch <> x", nullptr},
    {"another first word", "-enumerate <Mail> x", nullptr},
    {"empty line", "", nullptr},
    {"blank line", "   ", nullptr},
};

TEST_F(FlowsTest, ForwardedLaunchLinesLaunchOnlyANamedApplicationWithParameters) {
  for (const ForwardCase& c : kForwardCases) {
    SCOPED_TRACE(c.name);
    resetDoubles();
    // The handler returns 0 whether or not it launches, so the recorded calls are the evidence
    // here and not the result.
    EXPECT_EQ(HandleForwardedCommandLine(window.hwnd(), c.line, 1, state.state.get()), 0);
    const auto launched = doubles().matching("launch");
    if (c.launched == nullptr)
      EXPECT_TRUE(launched.empty()) << launched[0];
    else
      EXPECT_EQ(launched, std::vector<std::string>{c.launched});
  }
}

// The closing bracket is at index 13, so the parameters start at 14. A cut at 15 leaves one blank
// and launches nothing, while a cut at 16 leaves " /" and launches with exactly that. A cut line
// therefore does launch once a visible parameter character is there.
TEST_F(FlowsTest, ForwardedLaunchLineCutAtEveryByteLaunchesOnlyWhenWhole) {
  const std::string line = "-launch <Mail> /file report.txt";
  const size_t parametersStart = line.find('>') + 1;
  // The bound is inclusive, so both the empty line and the uncut line are tried.
  for (size_t cut = 0; cut <= line.size(); ++cut) {
    SCOPED_TRACE(cut);
    resetDoubles();
    HandleForwardedCommandLine(window.hwnd(), line.substr(0, cut).c_str(), 1, state.state.get());
    const auto launched = doubles().matching("launch");
    // Parameters need a character other than a blank.
    if (cut > parametersStart + 1)
      EXPECT_EQ(launched,
                std::vector<std::string>{
                    "launch Mail|" + line.substr(parametersStart, cut - parametersStart) + "|-"});
    else
      EXPECT_TRUE(launched.empty());
  }
}

// A failed allocation must leave the lists as they were and must not disturb later entries: the
// Mail session is lost, and the Desk session queued afterwards still runs.
TEST_F(FlowsTest, EntriesThatCannotBeAllocatedAreDroppedSilently) {
  AppNameNode* node = New<AppNameNode>();
  state->context.applicationNames = node;
  // Armed after the node has been made, so that the failure meets the name entry and not the node
  // itself.
  detail::failPoolAllocationAfter(0);
  EXPECT_EQ(AddNameToAppNode(node, "Mail"), 0);
  EXPECT_EQ(node->names, nullptr);
  detail::failPoolAllocationAfter(0);
  feedSession(state.state.get(), session("Mail", kClientTypeVex30, 1, 11));
  EXPECT_EQ(state->reconnectQueue, nullptr);
  // A negative count switches the failure off again. Without this the Desk session could be
  // dropped too.
  detail::failPoolAllocationAfter(-1);
  feedSession(state.state.get(), session("Desk", kClientTypeVex30, 3, 33));
  OnReconnectComplete(state.state.get());
  EXPECT_EQ(doubles().matching("session"), std::vector<std::string>{"session Desk:3:33::-"});
}

TEST_F(FlowsTest, ForwardedLaunchFindsTheApplicationsNode) {
  AppNameNode* node = New<AppNameNode>();
  std::strcpy(node->publisherName, "Farm2");
  AddNameToAppNode(node, "Mail");
  state->context.applicationNames = node;
  HandleForwardedCommandLine(window.hwnd(), "-launch <Mail> x", 1, state.state.get());
  // Here the last field is the publisher of the node that lists "Mail", where the earlier launch
  // tests, which have no node, expect "-".
  EXPECT_EQ(doubles().matching("launch"), std::vector<std::string>{"launch Mail| x|Farm2"});
}

struct TimingCase {
  const char* name;
  const char* lastContent;
  const char* line;
  // Signed and 64 bits wide, so a row can place the stamp before the start or beyond the 32-bit
  // range. The distance of 2^32 + 10 would shrink to 10 if it were cut to 32 bits and would
  // wrongly count as inside the window.
  int64_t pendingAfterStart;  // ms on the device clock
  // True needs both the last content address in the forwarded line and a distance below 5000 ms:
  // 4999 is kept and 5000 is not.
  bool kept;
};

const TimingCase kTimingCases[] = {
    {"same content within the window", "http://portal/app", "-launch <A> x http://portal/app y",
     4999, true},
    {"same content at the window's end", "http://portal/app", "-launch <A> http://portal/app", 5000,
     false},
    {"other content", "http://portal/app", "-launch <A> http://portal/other", 10, false},
    {"no last content", "", "-launch <A> x", 10, false},
    {"stamp before the start", "http://portal/app", "-launch <A> http://portal/app", -1, false},
    {"far past 32 bits", "http://portal/app", "-launch <A> http://portal/app",
     (int64_t{1} << 32) + 10, false},
    {"no parameters still resets", "http://portal/app", "-launch <A>", 10, false},
};

// When the timing is kept, the start, the sent time and the pending stamp stay. Otherwise the
// pending stamp becomes the new start and the other two are zeroed. The last address is cleared in
// both cases, and a line without parameters resets the timing although it launches nothing.
TEST_F(FlowsTest, ForwardedLaunchKeepsTheTimingOnlyForTheSameContentWithinFiveSeconds) {
  for (const TimingCase& c : kTimingCases) {
    SCOPED_TRACE(c.name);
    RequestTimingBlock& timing = state->context.timing;
    timing = RequestTimingBlock{};
    const uint64_t start = GetNowMs();
    timing.startOfRequest = start;
    // Not zero, so that clearing it can be told from leaving it alone.
    timing.resourceRequestSent = start + 1;
    std::strcpy(timing.lastContentAddress, c.lastContent);
    timing.pendingTimeStamp = start + c.pendingAfterStart;
    HandleForwardedCommandLine(window.hwnd(), c.line, 1, state.state.get());
    EXPECT_STREQ(timing.lastContentAddress, "");
    if (c.kept) {
      EXPECT_EQ(timing.startOfRequest, start);
      EXPECT_EQ(timing.resourceRequestSent, start + 1);
    } else {
      EXPECT_EQ(timing.startOfRequest, start + c.pendingAfterStart);
      EXPECT_EQ(timing.resourceRequestSent, 0u);
    }
    EXPECT_EQ(timing.pendingTimeStamp, c.kept ? start + c.pendingAfterStart : 0u);
  }
}

// --- Names ----------------------------------------------------------------------------

TEST_F(FlowsTest, NamesAreAddedOnceAndLongOnesCut) {
  // A null node or a null name is refused with 0, the same answer a failed allocation gives.
  EXPECT_EQ(AddNameToAppNode(nullptr, "A"), 0);
  AppNameNode* node = New<AppNameNode>();
  state->context.applicationNames = node;
  EXPECT_EQ(AddNameToAppNode(node, nullptr), 0);
  EXPECT_EQ(AddNameToAppNode(node, "Mail"), 1);
  // A name already present also returns 1, so the result means that the name is in the list, not
  // that an entry was added. The comparison respects case: "mail" becomes an entry of its own.
  EXPECT_EQ(AddNameToAppNode(node, "Mail"), 1);
  EXPECT_EQ(AddNameToAppNode(node, "mail"), 1);
  const std::string longName(1000, 'n');
  EXPECT_EQ(AddNameToAppNode(node, longName.c_str()), 1);
  std::vector<std::string> names;
  for (const AppNameEntry* e = node->names; e; e = e->next) names.push_back(e->name);
  // New names go to the front, so the list reads in reverse order of adding. The 1000-character
  // name is stored as its first 299 characters.
  EXPECT_EQ(names, (std::vector<std::string>{std::string(299, 'n'), "mail", "Mail"}));
  EXPECT_EQ(FindAppNameNode(&state->context, "Mail"), node);
}

TEST_F(FlowsTest, ClientNameComesFromTheSettingAndIsCutToTwentyCharacters) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    // The size includes the terminator: 5 leaves room for "HAND". A larger buffer does not
    // lengthen the name, as the limit of 20 characters holds even for 256 bytes.
    size_t capacity;
    std::string expected;  // "<host>" for the host name
  };
  const Case kCases[] = {
      {"setting", "HANDHELD01", 21, "HANDHELD01"},
      {"long setting cut", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 21, "ABCDEFGHIJKLMNOPQRST"},
      {"long setting, large buffer", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 256, "ABCDEFGHIJKLMNOPQRST"},
      {"small buffer", "HANDHELD01", 5, "HAND"},
      {"no setting: the host name", std::nullopt, 21, "<host>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The registry value outlives a row, so a row without a setting deletes the key; otherwise it
    // would read the name written by the row before.
    if (c.setting)
      SetString(ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel\\VEX Client", "ClientName", *c.setting);
    else
      ce::RegDeleteKeyW(ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel\\VEX Client");
    // Filled with a visible character instead of zeros, so the terminator has to come from the
    // function itself.
    std::vector<char> buffer(c.capacity, 'x');
    GetClientName(buffer.data(), buffer.size());
    std::string expected = c.expected;
    if (expected == "<host>") {
      char host[256] = "";
      size_t size = sizeof host;
      ASSERT_EQ(GetClientHostName(host, &size), 1);
      // The host name is subject to the same limit of 20 characters as the setting.
      expected = std::string(host).substr(0, 20);
      EXPECT_FALSE(expected.empty());
    }
    EXPECT_EQ(std::string(buffer.data()), expected);
  }
}

}  // namespace
}  // namespace kvl::testing
