// Logon through the device screen: the dialog answered as a user does, the
// saved password that skips it, the blank user name asked again, the methods
// that need no dialog, the NDS tree, the logon step's guard and its answers
// to a refusal, and the password reaching the test portal encoded once.
#include "agent/runtime/tests/http_fixture.h"

#include "agent/dialogs/dialogs.h"
#include "agent/portal/credentials.h"
#include "agent/portal/exchanges.h"
#include "agent/portal/registry_store.h"
#include "agent/portal/requests.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/probes.h"
#include "agent/shell/config/config.h"
#include "doubles.h"
#include "support.h"

#include <ce/testing/screen.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace kvl::testing {
namespace {

using ce::screen::act;
using ce::screen::Action;

constexpr ce::UINT kTerminate = 1030;
constexpr uint32_t kSson = kLogonSson;

std::string kvl1(const std::string& password) {
  char out[kPasswordChars] = {};
  uint32_t size = sizeof out;
  EXPECT_EQ(EncodePassword(password.c_str(), static_cast<uint32_t>(password.size()),
                           kEncodeModeKvl1, out, &size),
            kEncodeDone);
  return out;
}

void* appInstance() { return ce::GetModuleHandleW(nullptr); }

void registerResources() {
  const AgentResourcePart* parts[] = {&kConfigResources, &kLogonResources};
  ASSERT_TRUE(RegisterAgentResources(ce::GetModuleHandleW(nullptr), parts, 2));
}

// The logon dialog shown after `previous` (a new window), or null.
ce::HWND nextLogonDialog(ce::UINT templateId = kLogonTemplate, ce::HWND previous = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    ce::HWND dialog = ce::testing::waitForDialogTemplate(static_cast<ce::WORD>(templateId), 1000);
    if (dialog && dialog != previous && ce::IsWindow(dialog)) return dialog;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// Types the answer into the dialog and confirms it.
void answer(ce::HWND dialog, const std::u16string& user, const std::u16string& password,
            const std::u16string& domain, bool save = false) {
  EXPECT_EQ(act(dialog, Action::SetText, kLogonUserEdit, user), ce::ERROR_SUCCESS);
  EXPECT_EQ(act(dialog, Action::SetText, kLogonPasswordEdit, password), ce::ERROR_SUCCESS);
  EXPECT_EQ(act(dialog, Action::SetText, kLogonDomainEdit, domain), ce::ERROR_SUCCESS);
  if (save) act(dialog, Action::Check, kLogonSaveBox, u"on");
  EXPECT_EQ(act(dialog, Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
}

void cancel(ce::HWND dialog) {
  EXPECT_EQ(act(dialog, Action::Press, ce::IDCANCEL), ce::ERROR_SUCCESS);
}

// A logon run on its own thread, as the UI thread runs it, while the test
// answers the screen.
class Logon {
 public:
  explicit Logon(std::function<int()> work) : result_(std::async(std::launch::async, work)) {}
  // The result, or -1 when the logon still waits after the bound (a dialog
  // nobody expected is then cancelled).
  int result() {
    if (result_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      if (ce::HWND stray = ce::testing::waitForDialogTemplate(kLogonTemplate, 100)) cancel(stray);
      result_.wait();
      return -1;
    }
    return result_.get();
  }

 private:
  std::future<int> result_;
};

class LogonTest : public PortalTest {
 protected:
  void SetUp() override {
    registerResources();
    resetNeeds();
    detail::resetConfigCycle();
    CopyBoxedValue(&config_.logon.logonMethod, &kPrompt);
    config_.logon.enableSavePassword = 1;
  }
  void TearDown() override { resetNeeds(); }
  int prepare() { return PrepareCredentials(appInstance(), nullptr, &config_); }
  bool transcriptHolds(const std::string& text) {
    return ce::testing::readTranscript().find(text) != std::string::npos;
  }
  static constexpr uint32_t kPrompt = kLogonPrompt;
};

TEST_F(LogonTest, DialogAnswerIsTrimmedStoredAndSentEncodedOnce) {
  Logon logon([&] { return prepare(); });
  ce::HWND dialog = nextLogonDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(ce::IsWindowVisible(ce::GetDlgItem(dialog, kLogonSaveBox)));
  answer(dialog, u"  alice  ", u" s3cret&< ", u"  CORP ", true);
  EXPECT_EQ(logon.result(), 1);

  EXPECT_STREQ(config_.userName, "alice");
  EXPECT_STREQ(config_.domain, "CORP");
  EXPECT_EQ(std::string(config_.password), kvl1(" s3cret&< ")) << "the password is taken as typed";
  EXPECT_EQ(config_.passwordEncoded, 1u);
  EXPECT_EQ(config_.credentialsEntered, 1u);
  EXPECT_EQ(config_.credentialDomainType, 0u);
  ASSERT_NE(config_.logon.logonMethod, nullptr);
  EXPECT_EQ(*config_.logon.logonMethod, kLogonPrompt);

  char user[kUserNameChars] = {}, domain[kDomainChars] = {}, password[kPasswordChars] = {};
  uint32_t save = 0, type = 0;
  EXPECT_EQ(ReadStoredCredentials(user, domain, password, &save, 1, &type), 1);
  EXPECT_STREQ(user, "alice");
  EXPECT_EQ(save, 1u);
  EXPECT_STREQ(password, " s3cret&< ");
  EXPECT_FALSE(transcriptHolds("s3cret")) << "the password is never shown in the clear";
}

TEST_F(LogonTest, SavedPasswordLogsOnWithoutTheDialog) {
  WriteStoredCredentials("bob", "DOM", "pw1", 1, 2);
  Logon logon([&] { return prepare(); });
  EXPECT_EQ(logon.result(), 1);
  EXPECT_STREQ(config_.userName, "bob");
  EXPECT_STREQ(config_.domain, "DOM");
  EXPECT_EQ(std::string(config_.password), kvl1("pw1"));
  EXPECT_FALSE(transcriptHolds("Logon Details"));
}

struct EarlierPassword {
  const char* name;
  bool stored;           // a saved password exists
  std::string expected;  // the password field afterwards
};

// A password already encoded in this run is never encoded again, and a saved
// password read in its place is encoded, never sent raw.
TEST_F(LogonTest, LaterLogonsEncodeEachPasswordExactlyOnce) {
  const EarlierPassword cases[] = {
      {"saved password replaces the earlier one", true, kvl1("pw1")},
      {"earlier password kept as it is", false, kvl1("old")},
  };
  for (const EarlierPassword& c : cases) {
    ResetAgentConfig(&config_);
    CopyBoxedValue(&config_.logon.logonMethod, &kPrompt);
    config_.logon.enableSavePassword = 1;
    ClearCredentials(nullptr, nullptr, &config_);
    if (c.stored)
      WriteStoredCredentials("bob", "DOM", "pw1", 1, 2);
    else
      WriteStoredCredentials("bob", "DOM", "", 0, 2);
    std::strcpy(config_.password, kvl1("old").c_str());
    config_.passwordEncoded = 1;
    config_.credentialsEntered = 1;
    Logon logon([&] { return prepare(); });
    EXPECT_EQ(logon.result(), 1) << c.name;
    EXPECT_EQ(std::string(config_.password), c.expected) << c.name;
    EXPECT_EQ(config_.passwordEncoded, 1u) << c.name;
  }
  EXPECT_FALSE(transcriptHolds("Logon Details"));
}

TEST_F(LogonTest, BlankUserNameIsRefusedAndAskedAgain) {
  Logon logon([&] { return prepare(); });
  ce::HWND first = nextLogonDialog();
  ASSERT_NE(first, nullptr);
  answer(first, u"    ", u"pw", u"");
  ce::HWND refusal = ce::testing::waitForDialog(u"Program Quadrel Agent Login Error", 30000);
  ASSERT_NE(refusal, nullptr);
  EXPECT_NE(ce::testing::viewOf(refusal).find("The username cannot be blank"), std::string::npos);
  EXPECT_EQ(act(refusal, Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
  ce::HWND second = nextLogonDialog(kLogonTemplate, first);
  ASSERT_NE(second, nullptr);
  answer(second, u"carol", u"pw", u"");
  EXPECT_EQ(logon.result(), 1);
  EXPECT_STREQ(config_.userName, "carol");
  EXPECT_STREQ(config_.domain, "");
}

TEST_F(LogonTest, StoredNamesFillTheDialogAndCancelStillEncodes) {
  WriteStoredCredentials("dave", "D1", "", 0, 2);
  Logon logon([&] { return prepare(); });
  ce::HWND dialog = nextLogonDialog();
  ASSERT_NE(dialog, nullptr);
  const std::string view = ce::testing::viewOf(dialog);
  EXPECT_NE(view.find("dave"), std::string::npos) << view;
  EXPECT_NE(view.find("D1"), std::string::npos) << view;
  cancel(dialog);
  EXPECT_EQ(logon.result(), 0);
  EXPECT_EQ(config_.credentialsEntered, 0u);
  EXPECT_EQ(config_.passwordEncoded, 1u) << "the (empty) password goes through the encoding";
  EXPECT_STREQ(config_.password, "");
}

// A password the encoding cannot take (here one longer than any the dialog
// gives) is not sent: the user is told, and the next logon asks again
// rather than sending an empty password.
TEST_F(LogonTest, APasswordThatCannotBeSentIsToldAndAskedForAgain) {
  std::strcpy(config_.userName, "frank");
  std::memset(config_.password, 'p', kPasswordChars - 1);
  config_.passwordEncoded = 0;
  config_.credentialsEntered = 1;
  Logon refused([&] { return prepare(); });
  ce::HWND box = ce::testing::waitForDialog(u"Program Quadrel Agent Login Error", 30000);
  ASSERT_NE(box, nullptr);
  EXPECT_NE(ce::testing::viewOf(box).find("password cannot be sent"), std::string::npos)
      << ce::testing::viewOf(box);
  EXPECT_EQ(act(box, Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
  EXPECT_EQ(refused.result(), 0);
  EXPECT_EQ(config_.credentialsEntered, 0u);
  EXPECT_STREQ(config_.password, "");

  Logon again([&] { return prepare(); });
  ce::HWND dialog = nextLogonDialog();
  ASSERT_NE(dialog, nullptr) << "the logon asks again";
  answer(dialog, u"frank", u"short", u"");
  EXPECT_EQ(again.result(), 1);
  EXPECT_EQ(std::string(config_.password), kvl1("short"));
}

TEST_F(LogonTest, SaveBoxIsHiddenAndNeverCheckedWhenSavingIsNotAllowed) {
  config_.logon.enableSavePassword = 0;
  Logon logon([&] { return prepare(); });
  ce::HWND dialog = nextLogonDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(ce::IsWindowVisible(ce::GetDlgItem(dialog, kLogonSaveBox)));
  answer(dialog, u"erin", u"pw", u"", true);
  EXPECT_EQ(logon.result(), 1);
  char user[kUserNameChars] = {}, domain[kDomainChars] = {}, password[kPasswordChars] = {};
  uint32_t save = 0, type = 0;
  ReadStoredCredentials(user, domain, password, &save, 1, &type);
  EXPECT_EQ(save, 0u);
  EXPECT_STREQ(password, "");
}

struct MethodCase {
  uint32_t method;
  int ready;
};

TEST_F(LogonTest, MethodsWithoutADialogEmptyTheCredentialsAndStillEncode) {
  const MethodCase cases[] = {
      {kLogonAnonymous, 1}, {kLogonSmartcardPrompt, 1}, {kLogonSmartcardSson, 1}, {9, 0}};
  for (const MethodCase& c : cases) {
    CopyBoxedValue(&config_.logon.logonMethod, &c.method);
    std::strcpy(config_.userName, "x");
    std::strcpy(config_.password, "y");
    config_.passwordEncoded = 0;
    EXPECT_EQ(prepare(), c.ready) << c.method;
    EXPECT_EQ(std::string(config_.password), c.ready ? "" : kvl1("y")) << c.method;
    EXPECT_EQ(config_.passwordEncoded, 1u) << c.method;
    if (c.ready) {
      EXPECT_STREQ(config_.userName, "") << c.method;
    }
  }
  EXPECT_FALSE(transcriptHolds("Logon Details"));
}

TEST_F(LogonTest, SingleSignOnWithoutASessionFallsBackToThePrompt) {
  CopyBoxedValue(&config_.logon.logonMethod, &kSson);
  Logon logon([&] { return prepare(); });
  ce::HWND dialog = nextLogonDialog();
  ASSERT_NE(dialog, nullptr);
  cancel(dialog);
  EXPECT_EQ(logon.result(), 0);
  EXPECT_EQ(*config_.logon.logonMethod, kLogonPrompt);
}

TEST_F(LogonTest, NdsWithoutATreeIsRefusedWithoutADialog) {
  config_.logon.supportNds = 1;
  config_.logon.ndsDefaultTree[0] = 0;
  EXPECT_EQ(PromptForCredentials(appInstance(), nullptr, &config_), 0);

  LogonPrompt prompt{};
  LogonResult* result = nullptr;
  struct Case {
    uint32_t flags;
    LogonResult** out;
    const char* tree;
    uintptr_t further;
  };
  const Case cases[] = {{1, &result, nullptr, 0}, {1, &result, "", 0}, {2, nullptr, "T", 0}};
  for (const Case& c : cases) {
    prompt.flags = c.flags;
    EXPECT_EQ(ShowLogonDialog(&prompt, c.out, c.tree, c.further), 87) << c.flags;
  }
  EXPECT_FALSE(transcriptHolds("Logon Details"));
}

TEST_F(LogonTest, TerminalClientShowsTheDialogWithItsBanner) {
  MakeTerminalDevice();
  Logon logon([&] { return prepare(); });
  ce::HWND dialog = nextLogonDialog(kTerminalLogonTemplate);
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(ce::GetDlgItem(dialog, kLogonBanner), nullptr);
  cancel(dialog);
  EXPECT_EQ(logon.result(), 0);
}

TEST_F(LogonTest, DialogComesBackToTheFrontWhileItIsOpen) {
  Logon logon([&] { return prepare(); });
  ce::HWND dialog = nextLogonDialog();
  ASSERT_NE(dialog, nullptr);
  ce::WNDCLASSW wc{};
  wc.lpfnWndProc = ce::DefWindowProcW;
  wc.lpszClassName = u"InFront";
  ce::RegisterClassW(&wc);
  ce::HWND other =
      ce::CreateWindowExW(0, u"InFront", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ce::SetForegroundWindow(other);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ce::GetForegroundWindow() != dialog && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ce::GetForegroundWindow(), dialog);
  cancel(dialog);
  EXPECT_EQ(logon.result(), 0);
  ce::DestroyWindow(other);
  ce::UnregisterClassW(u"InFront", nullptr);
}

TEST(LogonBannerTest, BitmapFollowsDisplayDepthAndKeyboardLanguage) {
  struct Case {
    int bits;
    ce::WORD language;
    ce::UINT id;
  };
  constexpr Case kCases[] = {{24, 0x409, 174}, {16, 0x409, 174}, {9, 0x407, 174}, {8, 0x409, 178},
                             {1, 0x409, 178},  {16, 0x411, 234}, {8, 0x411, 235}, {32, 0x411, 234}};
  for (const Case& c : kCases)
    EXPECT_EQ(LogonBannerId(c.bits, c.language), c.id) << c.bits << "/" << c.language;
}

TEST(LogonBannerTest, BitmapIsFittedWithItsProportionsAndCentredAcross) {
  struct Case {
    ce::LONG width, height, right, bottom;
    ce::RECT drawn;
  };
  constexpr Case kCases[] = {
      {240, 60, 159, 39, {0, 0, 160, 40}},   // the same shape: fills the area
      {240, 60, 319, 39, {80, 0, 240, 40}},  // a wider area: centred across
      {240, 60, 159, 199, {0, 0, 160, 40}},  // a taller area: at the top
      {3, 7, 9, 9, {3, 0, 7, 10}},           // integer division keeps within the area
      {0, 60, 159, 39, {80, 0, 80, 0}},      // an empty bitmap draws nothing
      {240, 60, -1, -1, {0, 0, 0, 0}},       // an area of no size
  };
  for (const Case& c : kCases) {
    const ce::RECT r = FitLogonBanner(c.width, c.height, c.right, c.bottom);
    EXPECT_EQ(r.left, c.drawn.left) << c.width << "x" << c.height << " in " << c.right;
    EXPECT_EQ(r.top, c.drawn.top);
    EXPECT_EQ(r.right, c.drawn.right) << c.width << "x" << c.height << " in " << c.right;
    EXPECT_EQ(r.bottom, c.drawn.bottom) << c.width << "x" << c.height << " in " << c.right;
    EXPECT_LE(r.right, c.right + 1);
    EXPECT_LE(r.bottom, c.bottom + 1);
  }
}

TEST_F(LogonTest, PocketPcRaisesTheInputPanelForTheEditsAndLowersItAtTheEnd) {
  needs().pocketPc = true;
  Logon logon([&] { return prepare(); });
  ce::HWND dialog = nextLogonDialog();
  ASSERT_NE(dialog, nullptr);
  answer(dialog, u"frank", u"pw", u"");
  EXPECT_EQ(logon.result(), 1);
  const std::vector<unsigned long>& states = needs().sipStates;
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), 0u) << "typing into an edit raises the panel";
  EXPECT_EQ(states.back(), 2u);
}

TEST_F(LogonTest, CredentialErrorsAreTheCredentialIdsOrAMissingUserName) {
  auto state = std::make_unique<AgentState>();
  struct Case {
    uint32_t id;
    const char* user;
    int expected;
  };
  const Case cases[] = {{300, "u", 1}, {302, "u", 1}, {306, "u", 1}, {316, "u", 1}, {326, "u", 1},
                        {330, "u", 1}, {301, "u", 0}, {307, "u", 0}, {331, "u", 0}, {301, "", 1}};
  for (const Case& c : cases) {
    std::strcpy(state->context.configuration.userName, c.user);
    EXPECT_EQ(IsCredentialError(state.get(), c.id), c.expected) << c.id << "/" << c.user;
  }
}

TEST_F(LogonTest, UnsavedPasswordIsClearedAndASavedOneKept) {
  struct Case {
    std::optional<uint32_t> saveFlag;
    const char* expected;
  };
  const Case cases[] = {{std::nullopt, ""}, {0u, ""}, {1u, "sealed"}};
  for (const Case& c : cases) {
    SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastPassword", "sealed");
    if (c.saveFlag) SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastSavePassword", *c.saveFlag);
    ClearUnsavedPassword();
    EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastPassword"), c.expected);
  }
}

// --- The logon step -----------------------------------------------------------------

class LogonStepTest : public LogonTest {
 protected:
  void SetUp() override {
    LogonTest::SetUp();
    state_ = std::make_unique<AgentState>();
    state_->context.moduleInstance = appInstance();
    CopyBoxedValue(&state_->context.configuration.logon.logonMethod, &kPrompt);
  }
  void TearDown() override {
    ResetAgentConfig(&state_->context.configuration);
    ResetAgentConfig(&state_->context.previousConfiguration);
    LogonTest::TearDown();
  }
  std::unique_ptr<AgentState> state_;
};

TEST_F(LogonStepTest, SkipFlagSkipsOneAttemptAndLoggedOnNeedsNoDialog) {
  needs().skipNextLogon = 1;
  EXPECT_EQ(EnsureLoggedOn(state_.get()), 0);
  EXPECT_TRUE(needs().called("SignalAgentEvent QDAgentEnabled"));
  EXPECT_EQ(needs().skipNextLogon, 0);
  state_->loggedOn = 1;
  EXPECT_EQ(EnsureLoggedOn(state_.get()), 1);
  EXPECT_FALSE(transcriptHolds("Logon Details"));
}

ce::LRESULT nestedProc(ce::HWND w, ce::UINT m, ce::WPARAM wp, ce::LPARAM lp) {
  if (m == ce::WM_USER + 5) return EnsureLoggedOn(reinterpret_cast<AgentState*>(lp)) + 10;
  return ce::DefWindowProcW(w, m, wp, lp);
}

TEST_F(LogonStepTest, ConfirmedLogonIsRememberedAndANestedAttemptGetsNothing) {
  ce::WNDCLASSW wc{};
  wc.lpfnWndProc = nestedProc;
  wc.lpszClassName = u"NestedLogon";
  ce::RegisterClassW(&wc);
  std::promise<ce::HWND> made;
  Logon logon([&] {
    ce::HWND w = ce::CreateWindowExW(0, u"NestedLogon", u"", 0, 0, 0, 1, 1, nullptr, nullptr,
                                     nullptr, nullptr);
    made.set_value(w);
    const int r = EnsureLoggedOn(state_.get());
    ce::DestroyWindow(w);
    return r;
  });
  ce::HWND helper = made.get_future().get();
  ce::HWND dialog = nextLogonDialog();
  ASSERT_NE(dialog, nullptr);
  // A message the UI thread handles while the dialog is open tries again.
  EXPECT_EQ(
      ce::SendMessageW(helper, ce::WM_USER + 5, 0, reinterpret_cast<ce::LPARAM>(state_.get())), 10);
  answer(dialog, u"gina", u"pw", u"");
  EXPECT_EQ(logon.result(), 1);
  ce::UnregisterClassW(u"NestedLogon", nullptr);
  EXPECT_EQ(state_->loggedOn, 1u);
  ASSERT_NE(state_->context.previousConfiguration.logon.logonMethod, nullptr);
  EXPECT_EQ(*state_->context.previousConfiguration.logon.logonMethod, kLogonPrompt);
  EXPECT_NE(state_->context.timing.credentialsStart, 0u);
  EXPECT_GE(state_->context.timing.credentialsEnd, state_->context.timing.credentialsStart);
  EXPECT_EQ(EnsureLoggedOn(state_.get()), 1) << "the next step needs no dialog";
}

TEST_F(LogonStepTest, RefusedLogonKeepsTheAgentOffTerminalClientsAndEndsItOnThem) {
  for (bool terminal : {false, true}) {
    resetNeeds();
    if (terminal) MakeTerminalDevice();
    ce::WNDCLASSW wc{};
    wc.lpfnWndProc = ce::DefWindowProcW;
    wc.lpszClassName = u"RefusedLogonController";
    ce::RegisterClassW(&wc);
    ce::HWND controller = ce::CreateWindowExW(0, u"RefusedLogonController", u"", 0, 0, 0, 1, 1,
                                              nullptr, nullptr, nullptr, nullptr);
    state_->context.controllerWindow = controller;
    Logon logon([&] { return EnsureLoggedOn(state_.get()); });
    ce::HWND dialog = nextLogonDialog(terminal ? kTerminalLogonTemplate : kLogonTemplate);
    ASSERT_NE(dialog, nullptr);
    cancel(dialog);
    EXPECT_EQ(logon.result(), 0);
    EXPECT_EQ(state_->loggedOn, 0u);
    ce::MSG msg{};
    const bool terminated =
        ce::PeekMessageW(&msg, controller, kTerminate, kTerminate, ce::PM_REMOVE);
    EXPECT_EQ(terminated, terminal);
    if (terminal) {
      EXPECT_EQ(needs().matching("SignalAgentEvent"),
                (std::vector<std::string>{"SignalAgentEvent QDAgentCloseDown",
                                          "SignalAgentEvent QDAgentDisabled"}));
    } else {
      EXPECT_EQ(needs().matching("SignalAgentEvent"),
                (std::vector<std::string>{"SignalAgentEvent QDAgentEnabled"}));
    }
    ce::DestroyWindow(controller);
    ce::UnregisterClassW(u"RefusedLogonController", nullptr);
  }
}

// --- The portal's view of the password ------------------------------------------------

std::string responseFixture(const std::string& name) {
  std::ifstream file(std::string(PROTOCOL_FIXTURES) + "/responses/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Answered {
  int records = 0;
  int errors = 0;
};

int onRecord(void* context, void* descriptor, PortalError*) {
  auto* seen = static_cast<Answered*>(context);
  if (descriptor == nullptr) {
    ++seen->errors;
    StopMainDispatchLoop();
  } else {
    ++seen->records;
  }
  return 0;
}

void onComplete(void*) { StopMainDispatchLoop(); }

class PortalPasswordTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    ForgetPlatformProbes();
    detail::resetFolders();
    detail::resetConfigCycle();
    resetNeeds();
    registerResources();
    agent_ = std::make_unique<AgentContext>();
    agent_->moduleInstance = appInstance();
    CopyBoxedValue(&cfg().logon.logonMethod, &kPrompt);
    portal.addFixture("remote.xml", responseFixture("remote.xml"));
    portal.addFixture("protocol.json",
                      R"({"users": {"alice": {"password": "s3cret&<", "domain": "CORP"}},
                          "appdata": "remote.xml"})");
  }
  void TearDown() override {
    ResetAgentConfig(&agent_->configuration);
    resetNeeds();
    HttpTest::TearDown();
    detail::resetFolders();
  }
  AgentConfig& cfg() { return agent_->configuration; }

  // An application-set request with the configuration's credentials.
  Answered enumerate() {
    Answered seen;
    const AppDataRequestParams params{
        "all\0",
        "x\0win32\0",
        "vex30\0content\0",
        {0, cfg().userName, cfg().password,
         cfg().passwordEncoded ? kPasswordKvl1 : kPasswordCleartext, cfg().domain, kDomainNt},
        "HANDHELD01",
        nullptr};
    EXPECT_EQ(Appenum_RequestAppData(kMainThread, kPool1, portal.url("/enum").c_str(), &params,
                                     agent_.get(), &seen, onRecord, onComplete, 0, nullptr),
              1);
    runMain();
    return seen;
  }

  static constexpr uint32_t kPrompt = kLogonPrompt;
  std::unique_ptr<AgentContext> agent_;
};

TEST_F(PortalPasswordTest, PortalDecodesExactlyOneEncodingAcrossRepeatedLogons) {
  Logon logon([&] { return PrepareCredentials(appInstance(), nullptr, &cfg()); });
  ce::HWND dialog = nextLogonDialog();
  ASSERT_NE(dialog, nullptr);
  answer(dialog, u"alice", u"s3cret&<", u"CORP");
  ASSERT_EQ(logon.result(), 1);
  Answered first = enumerate();
  EXPECT_EQ(first.errors, 0);
  EXPECT_GT(first.records, 0);

  // The next logon of the run takes the entered credentials as they are.
  EXPECT_EQ(PrepareCredentials(appInstance(), nullptr, &cfg()), 1);
  Answered second = enumerate();
  EXPECT_EQ(second.errors, 0);
  EXPECT_GT(second.records, 0);

  ASSERT_EQ(portal.requests().size(), 2u);
  for (const auto& request : portal.requests()) {
    const std::string document = request.xml.value_or(request.body);
    EXPECT_NE(document.find(">" + kvl1("s3cret&<") + "<"), std::string::npos) << document;
    EXPECT_EQ(document.find("s3cret"), std::string::npos);
  }
}

TEST_F(PortalPasswordTest, PortalRefusesAPasswordEncodedTwiceOrSentRawAsEncoded) {
  std::strcpy(cfg().userName, "alice");
  std::strcpy(cfg().domain, "CORP");
  for (const std::string& sent : {kvl1(kvl1("s3cret&<")), std::string("s3cret&<")}) {
    std::strcpy(cfg().password, sent.c_str());
    cfg().passwordEncoded = 1;
    Answered seen = enumerate();
    EXPECT_EQ(seen.records, 0) << sent;
    EXPECT_EQ(seen.errors, 1) << sent;
  }
}

}  // namespace
}  // namespace kvl::testing
