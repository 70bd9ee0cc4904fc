// Platform probes and the connection-manager binding, each against a device of
// its own with the registry and profile it needs.
#include "agent/runtime/probes.h"

#include <ce/connmgr.h>
#include <ce/module.h>
#include <ce/registry.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace kvl {
namespace {

// A value of any type, written as the bytes given.
void setRaw(ce::HKEY root, const char16_t* path, const char16_t* name, ce::DWORD type,
            const void* data, ce::DWORD size) {
  // A failed ASSERT_EQ leaves only this helper, not the test that called it, so a setup failure is
  // reported while the test body goes on.
  ce::HKEY key = nullptr;
  ASSERT_EQ(ce::RegCreateKeyExW(root, path, 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ce::ERROR_SUCCESS);
  ASSERT_EQ(ce::RegSetValueExW(key, name, 0, type, static_cast<const ce::BYTE*>(data), size),
            ce::ERROR_SUCCESS);
  ce::RegCloseKey(key);
}

// The stored size counts the terminating NUL and is in bytes, not characters: u"On" is written as
// (2 + 1) * 2 = 6 bytes.
void setString(ce::HKEY root, const char16_t* path, const char16_t* name,
               const std::u16string& value) {
  setRaw(root, path, name, ce::REG_SZ, value.c_str(),
         static_cast<ce::DWORD>((value.size() + 1) * sizeof(char16_t)));
}

void setDword(ce::HKEY root, const char16_t* path, const char16_t* name, ce::DWORD value) {
  setRaw(root, path, name, ce::REG_DWORD, &value, sizeof value);
}

void createKey(ce::HKEY root, const char16_t* path) {
  ce::HKEY key = nullptr;
  ASSERT_EQ(ce::RegCreateKeyExW(root, path, 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ce::ERROR_SUCCESS);
  ce::RegCloseKey(key);
}

// One relative path with two uses. Under HKEY_LOCAL_MACHINE the mere presence of the key turns WBT
// mode on; under HKEY_CURRENT_USER the same path holds the "EnableConnMgr" value that is read in
// that mode.
constexpr const char16_t* kWbt = u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX";
constexpr const char16_t* kSettings = u"Software\\Korvel\\VEXShell\\UISettings";

// A device of its own, with the probes' answers forgotten before and after.
class ProbeDevice {
 public:
  // device_ is built before the constructor body runs and destroyed after the destructor body, so
  // both rounds of resets happen while this device exists. Profile changes must come in through
  // adjust, since the tests have no other way to reach the profile.
  explicit ProbeDevice(const std::function<void(ce::device::Profile&)>& adjust = {})
      : device_(adjust) {
    ce::module::clearMissingForTest();
    detail::resetPlatformProbes();
    ce::connmgr::resetForTest();
  }
  ~ProbeDevice() {
    detail::resetPlatformProbes();
    ce::module::clearMissingForTest();
    ce::connmgr::resetForTest();
  }

 private:
  ce::testing::TempDevice device_;
};

// Each block has a device of its own, because a mode once probed is remembered until the resets
// run; creating the keys on the first device could leave the old answers standing.
TEST(ProbesTest, ModesFollowTheirKeys) {
  {
    ProbeDevice device;
    EXPECT_EQ(IsWbtMode(), 0);
    EXPECT_EQ(IsDesktopMode(), 0);
    EXPECT_EQ(IsSeamlessAvailable(), 0);
  }
  {
    ProbeDevice device;
    // Both keys are left empty: their presence alone selects the mode, no value in them is needed.
    createKey(ce::HKEY_LOCAL_MACHINE, kWbt);
    createKey(ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel\\Program Quadrel Agent\\Desktop");
    EXPECT_EQ(IsWbtMode(), 1);
    EXPECT_EQ(IsDesktopMode(), 1);
  }
}

// wbt creates the mode key, while inWbtKey chooses the registry root and path of the value, so a
// row can put the value where the current mode does not look. A row with inWbtKey but without wbt
// would make no sense: creating the deeper key also creates its parents, which turns the mode on.
struct SeamlessCase {
  const char* name;
  bool wbt;
  bool inWbtKey;  // where the value is written
  int value;      // -1: not written
  int expected;
};

// The answer is reduced to 0 or 1, as the row with 7 shows. An absent value counts as 0. In the
// last row a 1 under the user's key is ignored, because WBT mode takes only the machine key.
constexpr SeamlessCase kSeamless[] = {
    {"pocketpc-zero", false, false, 0, 0},
    {"pocketpc-one", false, false, 1, 1},
    {"pocketpc-other", false, false, 7, 1},
    {"pocketpc-absent", false, false, -1, 0},
    {"wbt-one", true, true, 1, 1},
    {"wbt-zero", true, true, 0, 0},
    {"wbt-reads-machine-key-only", true, false, 1, 0},
};

TEST(ProbesTest, SeamlessAvailable) {
  for (const SeamlessCase& c : kSeamless) {
    ProbeDevice device;
    if (c.wbt) createKey(ce::HKEY_LOCAL_MACHINE, kWbt);
    if (c.value >= 0) {
      if (c.inWbtKey)
        setDword(ce::HKEY_LOCAL_MACHINE,
                 u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Global\\Drovan3.0",
                 u"SeamlessAvailable", static_cast<ce::DWORD>(c.value));
      else
        setDword(ce::HKEY_CURRENT_USER,
                 u"SOFTWARE\\Korvel\\VEXShell\\UISettings\\Global\\Drovan3.0", u"SeamlessAvailable",
                 static_cast<ce::DWORD>(c.value));
    }
    EXPECT_EQ(IsSeamlessAvailable(), c.expected) << c.name;
  }
}

// The values are read by their bytes, whatever registry type they carry.
TEST(ProbesTest, SeamlessAvailableOfAnyType) {
  struct Case {
    const char* name;
    ce::DWORD type;
    uint32_t value;
    int expected;
  };
  constexpr Case kCases[] = {
      {"binary one", ce::REG_BINARY, 1, 1},
      {"binary zero", ce::REG_BINARY, 0, 0},
      {"untyped one", ce::REG_NONE, 1, 1},
      {"text \"1\"", ce::REG_SZ, 0x31, 1},
  };
  for (const Case& c : kCases) {
    ProbeDevice device;
    setRaw(ce::HKEY_CURRENT_USER, u"SOFTWARE\\Korvel\\VEXShell\\UISettings\\Global\\Drovan3.0",
           u"SeamlessAvailable", c.type, &c.value, sizeof c.value);
    EXPECT_EQ(IsSeamlessAvailable(), c.expected) << c.name;
  }
}

// The first three inputs are tried in order: the platform's layout, then the layout name, then the
// user language. A layout of 0 passes on to the name, and nameMissing takes the name function away
// so that the language decides.
struct KeyboardCase {
  const char* name;
  ce::DWORD platformLayout;
  const char* layoutName;
  bool nameMissing;
  ce::WORD userLanguage;
  uint16_t language;
  uint32_t layout;
};

// With a layout or a name, the language is the low word: 0xE0010411 gives 0x0411, and the name
// "00000412" is read as hexadecimal. From the user language, some values are mapped: 0x0C0A
// becomes 0x040A, 0x1809 becomes 0x0809, and 0x0412 keeps its language but gets the layout
// 0xE0010412. Others, such as 0x0407, serve unchanged as both.
constexpr KeyboardCase kKeyboards[] = {
    {"japanese-layout", 0xE0010411, "E0010411", false, 0x0409, 0x0411, 0xE0010411},
    {"us-layout", 0x04090409, "00000409", false, 0x0409, 0x0409, 0x04090409},
    {"from-layout-name", 0, "00000412", false, 0x0409, 0x0412, 0x00000412},
    {"spanish-user-language", 0, "", true, 0x0C0A, 0x040A, 0x040A},
    {"korean-user-language", 0, "", true, 0x0412, 0x0412, 0xE0010412},
    {"unmapped-user-language", 0, "", true, 0x0407, 0x0407, 0x0407},
    {"irish-english", 0, "", true, 0x1809, 0x0809, 0x0809},
};

TEST(ProbesTest, KeyboardLayout) {
  for (const KeyboardCase& c : kKeyboards) {
    ProbeDevice device([&](ce::device::Profile& p) {
      p.keyboardLayout = c.platformLayout;
      p.keyboardLayoutName = c.layoutName;
      p.userLanguage = c.userLanguage;
      if (c.nameMissing) p.missing.push_back("coredll.dll!GetKeyboardLayoutNameW");
    });
    const KeyboardRecord record = DetectKeyboardLayout();
    EXPECT_EQ(record.languageId, c.language) << c.name;
    EXPECT_EQ(record.layoutId, c.layout) << c.name;
    EXPECT_EQ(GetKeyboardLayoutId(), c.layout) << c.name;
  }
}

TEST(ProbesTest, FlushReachesThePlatformOnlyInWbtMode) {
  // A handle that no registry call returned. It shows whether the call got through: 0 for it means
  // the platform was not asked, an error means it was.
  const ce::HKEY bogus = reinterpret_cast<ce::HKEY>(static_cast<uintptr_t>(0x1234));
  {
    ProbeDevice device;
    EXPECT_EQ(FlushRegKey(bogus), 0);
  }
  {
    ProbeDevice device;
    createKey(ce::HKEY_LOCAL_MACHINE, kWbt);
    EXPECT_EQ(FlushRegKey(ce::HKEY_LOCAL_MACHINE), ce::ERROR_SUCCESS);
    EXPECT_NE(FlushRegKey(bogus), 0);  // the platform's answer for a bad key
  }
  {
    // WBT mode is on here, so the 0 for the bad handle comes from the missing function, not from
    // the mode.
    ProbeDevice device(
        [](ce::device::Profile& p) { p.missing.push_back("coredll.dll!RegFlushKey"); });
    createKey(ce::HKEY_LOCAL_MACHINE, kWbt);
    EXPECT_EQ(FlushRegKey(bogus), 0);
  }
}

struct SwitchCase {
  const char* name;
  bool wbt;
  const char16_t* key;  // where "EnableConnMgr" is written, or null
  const char16_t* value;
  bool connects;
};

// The text must be exactly "On": other case, a longer word or a trailing blank all leave the
// switch off. The last two rows write a valid "On" to the other mode's key, where it must have no
// effect.
constexpr SwitchCase kSwitches[] = {
    {"absent", false, nullptr, nullptr, false},
    {"on", false, kSettings, u"On", true},
    {"lower-case", false, kSettings, u"on", false},
    {"off", false, kSettings, u"Off", false},
    {"longer", false, kSettings, u"Onward", false},
    {"on-with-blank", false, kSettings, u"On ", false},
    {"wbt-on", true, kWbt, u"On", true},
    {"wbt-reads-its-own-key", true, kSettings, u"On", false},
    {"pocketpc-reads-its-own-key", false, u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX",
     u"On", false},
};

TEST(ProbesTest, ConnectionManagerSwitch) {
  for (const SwitchCase& c : kSwitches) {
    ProbeDevice device;
    // The mode key goes under the machine root and the switch under the user root, so writing the
    // switch to kWbt does not itself turn WBT mode on. The row "pocketpc-reads-its-own-key"
    // depends on this.
    if (c.wbt) createKey(ce::HKEY_LOCAL_MACHINE, kWbt);
    if (c.key) setString(ce::HKEY_CURRENT_USER, c.key, u"EnableConnMgr", c.value);
    ce::HANDLE connection = ConnMgrConnect("http://portal/kvl/x.jsp", 1);
    EXPECT_EQ(connection != nullptr, c.connects) << c.name;
    if (!c.connects) {
      // A null handle could also come from a failed connection; the empty call log shows that the
      // switch stopped the request before the connection manager was reached.
      EXPECT_TRUE(ce::connmgr::callsForTest().empty()) << c.name;
    }
    ConnMgrRelease(connection);
  }
}

TEST(ProbesTest, ConnectionManagerSwitchOfAnyType) {
  constexpr char16_t kOn[] = u"On";
  // The same six bytes, NUL included, are stored under each type, so only the type differs from
  // the "on" row above.
  for (ce::DWORD type : {ce::REG_EXPAND_SZ, ce::REG_BINARY, ce::REG_MULTI_SZ}) {
    ProbeDevice device;
    setRaw(ce::HKEY_CURRENT_USER, kSettings, u"EnableConnMgr", type, kOn, sizeof kOn);
    ce::HANDLE connection = ConnMgrConnect("http://portal/kvl/x.jsp", 1);
    EXPECT_NE(connection, nullptr) << "type " << type;
    ConnMgrRelease(connection);
  }
}

TEST(ProbesTest, ConnectionRequestAndRelease) {
  ProbeDevice device;
  setString(ce::HKEY_CURRENT_USER, kSettings, u"EnableConnMgr", u"On");
  // The second argument 1 asks for the switch to be checked, which is why it is set first. The
  // byte 0xE9 tests the conversion of the narrow URL and must arrive as U+00E9.
  ce::HANDLE connection = ConnMgrConnect("http://portal/caf\xE9", 1);
  ASSERT_NE(connection, nullptr);
  ConnMgrRelease(connection);
  ConnMgrRelease(nullptr);

  const auto calls = ce::connmgr::callsForTest();
  // Three entries, in order: mapping the URL, the connection request, the release. The release of
  // null adds none. This is an ASSERT because the indexing below relies on the size.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].url, u"http://portal/caf\u00E9");
  const ce::CONNMGR_CONNECTIONINFO& info = calls[1].info;
  EXPECT_EQ(info.cbSize, sizeof(ce::CONNMGR_CONNECTIONINFO));
  EXPECT_EQ(info.dwParams, ce::CONNMGR_PARAM_GUIDDESTNET);
  EXPECT_EQ(info.dwFlags, 0u);
  EXPECT_EQ(info.dwPriority, ce::CONNMGR_PRIORITY_USERINTERACTIVE);
  EXPECT_EQ(info.bExclusive, 0);
  EXPECT_EQ(info.bDisabled, 0);
  EXPECT_EQ(info.guidDestNet.Data1, ce::IID_DestNetInternet.Data1);
  // The wait is bounded.
  EXPECT_EQ(calls[1].timeout, kConnMgrTimeoutMs);
  // Compared separately because the line above would still pass if the constant itself were set to
  // INFINITE.
  EXPECT_NE(calls[1].timeout, ce::INFINITE);
  EXPECT_EQ(calls[2].procedure, "ConnMgrReleaseConnection");
  EXPECT_EQ(calls[2].connection, connection);
  EXPECT_EQ(calls[2].cache, 1);
}

TEST(ProbesTest, ConnectionManagerFailures) {
  {
    ProbeDevice device;  // without the check the switch is not read
    EXPECT_NE(ConnMgrConnect("http://portal/", 0), nullptr);
  }
  {
    ProbeDevice device(
        [](ce::device::Profile& p) { p.missing.push_back("cellcore.dll!ConnMgrMapURL"); });
    // The check is off in this and the following cases, so null can only come from the failure
    // being tested. With one function missing, no other connection manager function is called
    // either.
    EXPECT_EQ(ConnMgrConnect("http://portal/", 0), nullptr);
    EXPECT_TRUE(ce::connmgr::callsForTest().empty());
  }
  {
    ProbeDevice device([](ce::device::Profile& p) { p.missing.push_back("cellcore.dll"); });
    EXPECT_EQ(ConnMgrConnect("http://portal/", 0), nullptr);
  }
  for (ce::connmgr::Answer answer : {ce::connmgr::Answer::Refuse, ce::connmgr::Answer::TimeOut}) {
    ProbeDevice device;
    ce::connmgr::setAnswerForTest(answer);
    EXPECT_EQ(ConnMgrConnect("http://portal/", 0), nullptr);
  }
}

}  // namespace
}  // namespace kvl
