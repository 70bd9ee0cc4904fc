// The module table: platform libraries matched by name, their exports, the
// missing marks that reach callers' fall-backs, and real shared libraries
// with their attach and detach notifications.
#include <ce/crypt.h>
#include <ce/kernel.h>
#include <ce/module.h>
#include <ce/process.h>
#include <ce/registry.h>
#include <ce/security.h>
#include <ce/sysinfo.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ce {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a log that was never written compares
// equal to "".
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Formats a handle with %p so that it can be compared with the handles written in the DllMain log.
// The longest 64-bit form, "0x" and 16 digits, fits easily in 32 bytes.
std::string handleText(HMODULE module) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<void*>(module));
  return text;
}

// Gives each test its own temporary device. The missing marks are set through free functions and
// not through the fixture, so TearDown clears them for the next test, even when an ASSERT has
// ended the body early. It runs before device_ is destroyed.
class ModuleTest : public ::testing::Test {
 protected:
  void TearDown() override { module::clearMissingForTest(); }

  // Reads the log afresh on each call, so a test can compare it before and after a load or a free.
  std::string dllMainLog() { return readFile(device_.fs() / "dllmain.log"); }

  testing::TempDevice device_;
};

TEST_F(ModuleTest, PlatformLibrariesMatchByBaseNameWithoutCase) {
  struct Case {
    const char* name;
    // The spelling handed to LoadLibraryW. The canonical name beside it must reach the same handle
    // and is also the spelling the module reports for itself.
    const char16_t* loaded;
    const char16_t* canonical;
  };
  const Case kCases[] = {
      {"plain", u"coredll.dll", u"coredll.dll"},
      {"upper case", u"COREDLL.DLL", u"coredll.dll"},
      {"with folder", u"\\Windows\\coredll.dll", u"coredll.dll"},
      {"folder in other case", u"\\windows\\CoreDll.dll", u"coredll.dll"},
      {"forward slashes", u"/Windows/coredll.dll", u"coredll.dll"},
      {"no extension", u"coredll", u"coredll.dll"},
      {"shell folders", u"\\windows\\ceshell.dll", u"ceshell.dll"},
      {"pocket pc shell", u"\\windows\\aygshell.dll", u"aygshell.dll"},
      {"connection manager", u"\\windows\\cellcore.dll", u"cellcore.dll"},
      {"internet library", u"wininet.dll", u"wininet.dll"},
      {"certificate library", u"crypt32.dll", u"crypt32.dll"},
      {"security provider", u"security.dll", u"security.dll"},
      {"secure channel", u"schannel.dll", u"schannel.dll"},
      {"common controls", u"commctrl.dll", u"commctrl.dll"},
      {"sensor library", u"htcsensorsdk.dll", u"HTCSensorSDK.dll"},
  };
  for (const Case& c : kCases) {
    HMODULE module = LoadLibraryW(c.loaded);
    ASSERT_NE(module, nullptr) << c.name << " " << GetLastError();
    EXPECT_EQ(module, GetModuleHandleW(c.canonical)) << c.name;
    char16_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u) << c.name;
    // The reported path comes from the table's spelling and not from the request: loading
    // "\windows\CoreDll.dll" must report "\Windows\coredll.dll", while "htcsensorsdk.dll" comes
    // back with the capitals of its canonical name.
    EXPECT_EQ(std::u16string(path), u"\\Windows\\" + std::u16string(c.canonical)) << c.name;
    EXPECT_TRUE(FreeLibrary(module)) << c.name;
  }
}

TEST_F(ModuleTest, UnknownModulesAreNotFound) {
  // Near misses and malformed names: a wrong extension, a mere prefix of a real name, names far
  // beyond MAX_PATH, and a character that Windows file names forbid. They must end in the same
  // plain not-found error and not in a path or length error.
  const std::u16string kNames[] = {u"nosuch.dll",
                                   u"coredll.exe",
                                   u"\\Windows\\nosuch",
                                   u"core",
                                   std::u16string(5000, u'x'),
                                   u"\\" + std::u16string(300, u'x') + u".dll",
                                   u"\\Windows\\a<b.dll"};
  for (const std::u16string& name : kNames) {
    // Cleared for each row, so an error left by the previous name cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(name.c_str()), nullptr) << wideToUtf8(name);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << wideToUtf8(name);
    EXPECT_EQ(GetModuleHandleW(name.c_str()), nullptr) << wideToUtf8(name);
  }
  // A null name is a caller's mistake and not an absent module, hence the different error.
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ModuleTest, ProceduresResolveByExactNameInTheirModule) {
  HMODULE core = LoadLibraryW(u"coredll.dll");
  HMODULE certificates = LoadLibraryW(u"crypt32.dll");
  HMODULE provider = LoadLibraryW(u"security.dll");
  HMODULE channel = LoadLibraryW(u"schannel.dll");
  ASSERT_NE(core, nullptr);
  ASSERT_NE(certificates, nullptr);
  ASSERT_NE(provider, nullptr);
  ASSERT_NE(channel, nullptr);
  struct Case {
    const char* name;
    HMODULE module;
    const char16_t* procedure;
    // Found rows are compared with the address of the function linked into this test, so a lookup
    // that returned some other non-null pointer would still fail.
    FARPROC expected;  // null: not found
  };
  const Case kCases[] = {
      {"registry flush", core, u"RegFlushKey", reinterpret_cast<FARPROC>(&RegFlushKey)},
      {"try-enter", core, u"TryEnterCriticalSection",
       reinterpret_cast<FARPROC>(&TryEnterCriticalSection)},
      {"keyboard layout", core, u"GetKeyboardLayout",
       reinterpret_cast<FARPROC>(&GetKeyboardLayout)},
      {"layout name, wide", core, u"GetKeyboardLayoutNameW",
       reinterpret_cast<FARPROC>(&GetKeyboardLayoutNameW)},
      {"layout name, plain name absent", core, u"GetKeyboardLayoutName", nullptr},
      {"security provider", provider, u"InitSecurityInterfaceW",
       reinterpret_cast<FARPROC>(&InitSecurityInterfaceW)},
      {"secure channel", channel, u"InitSecurityInterfaceW",
       reinterpret_cast<FARPROC>(&InitSecurityInterfaceW)},
      {"certificate store", certificates, u"CertOpenStore",
       reinterpret_cast<FARPROC>(&CertOpenStore)},
      {"last certificate call", certificates, u"CertRDNValueToStrW",
       reinterpret_cast<FARPROC>(&CertRDNValueToStrW)},
      {"names keep their case", core, u"regflushkey", nullptr},
      {"only in its own module", certificates, u"RegFlushKey", nullptr},
      {"unknown", core, u"NoSuchProcedure", nullptr},
      {"empty", core, u"", nullptr},
      {"non-ASCII", core, u"RegFlushKey\u00e9", nullptr},
  };
  for (const Case& c : kCases) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddressW(c.module, c.procedure), c.expected) << c.name;
    // The error is compared just for rows that must fail, as a successful lookup has no error to
    // report.
    if (!c.expected) {
      EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << c.name;
    }
    // The narrow lookup must agree with the wide one on every row, including the non-ASCII name,
    // which becomes a two-byte UTF-8 sequence for its last letter.
    std::string narrow = wideToUtf8(c.procedure);
    EXPECT_EQ(GetProcAddressA(c.module, narrow.c_str()), c.expected) << c.name;
  }
  // Ordinals: none of these rows is imported by ordinal.
  EXPECT_EQ(GetProcAddressW(core, reinterpret_cast<LPCWSTR>(uintptr_t{1})), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // In the Windows convention a name pointer with a zero high part stands for an ordinal, so null
  // falls in that range too. It is expected to be an unknown procedure and must not be read as a
  // string.
  EXPECT_EQ(GetProcAddressW(core, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  FreeLibrary(core);
  FreeLibrary(certificates);
  FreeLibrary(provider);
  FreeLibrary(channel);
}

// Uses its own device in place of the fixture because the marks must be in the profile when the
// device is made. An entry with a bare module name hides the whole module, and "module!procedure"
// hides one export and leaves its neighbours in place.
TEST(ModuleProfileTest, ProfileMarksModulesAndProceduresMissing) {
  testing::TempDevice device([](device::Profile& profile) {
    profile.missing = {"cellcore.dll", "coredll.dll!TryEnterCriticalSection"};
  });
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"\\windows\\cellcore.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // The mark was written as "cellcore.dll", yet the name without extension and in upper case must
  // be hidden as well.
  EXPECT_EQ(GetModuleHandleW(u"CELLCORE"), nullptr);

  HMODULE core = LoadLibraryW(u"\\Windows\\coredll.dll");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(GetProcAddressW(core, u"TryEnterCriticalSection"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Guards against a procedure mark that would hide the rest of its module.
  EXPECT_NE(GetProcAddressW(core, u"RegFlushKey"), nullptr);
  HMODULE certificates = LoadLibraryW(u"crypt32.dll");
  EXPECT_NE(GetProcAddressW(certificates, u"CertOpenStore"), nullptr);
  FreeLibrary(core);
  FreeLibrary(certificates);
}

TEST_F(ModuleTest, TestMarksReachTheFallBacks) {
  HMODULE certificates = LoadLibraryW(u"crypt32.dll");
  ASSERT_NE(certificates, nullptr);
  // The mark is given with a folder and in upper case, while the handle came from "crypt32.dll".
  // Both must come down to the same module for the lookup below to fail.
  module::markMissingForTest("\\Windows\\CRYPT32.DLL", "CertOpenStore");
  EXPECT_EQ(GetProcAddressW(certificates, u"CertOpenStore"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_NE(GetProcAddressW(certificates, u"CertCloseStore"), nullptr);

  // Without a procedure name the mark covers the whole module, which blocks new loads as well as
  // lookups through handles already held.
  module::markMissingForTest("crypt32");
  EXPECT_EQ(LoadLibraryW(u"crypt32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // A handle taken before the mark finds nothing in it any more.
  EXPECT_EQ(GetProcAddressW(certificates, u"CertCloseStore"), nullptr);

  // The old handle works again once the marks are gone. Marks therefore act at lookup time and do
  // not release or spoil a module that is already loaded.
  module::clearMissingForTest();
  EXPECT_EQ(GetProcAddressW(certificates, u"CertOpenStore"),
            reinterpret_cast<FARPROC>(&CertOpenStore));
  FreeLibrary(certificates);
}

TEST_F(ModuleTest, SharedLibraryIsAttachedOnceAndDetachedOnTheLastFree) {
  // Ties a module name to a real shared library on the host, so the loads below need no copy of it
  // on the device.
  module::registerLibraryFile(u"AttachProbe.dll", CE_TEST_PROBE_LIBRARY);
  HMODULE first = LoadLibraryW(u"AttachProbe.dll");
  ASSERT_NE(first, nullptr) << GetLastError();
  // A different spelling of the same module must add a reference and not a second attach, so the
  // log still holds a single line after both loads.
  HMODULE second = LoadLibraryW(u"\\Windows\\attachprobe");
  EXPECT_EQ(second, first);
  EXPECT_EQ(GetModuleHandleW(u"ATTACHPROBE.DLL"), first);
  EXPECT_EQ(dllMainLog(), "attach " + handleText(first) + "\n");

  // The export comes back as a generic FARPROC and must be cast to its real signature before the
  // call. The call has to come before the last free.
  auto probeValue = reinterpret_cast<int (*)()>(GetProcAddressW(first, u"probeValue"));
  ASSERT_NE(probeValue, nullptr);
  EXPECT_EQ(probeValue(), 42);
  EXPECT_EQ(GetProcAddressW(first, u"absent"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddressW(first, reinterpret_cast<LPCWSTR>(uintptr_t{1})), nullptr);

  // Two loads need two frees. The first leaves the log as it was, and the second brings the count
  // to zero and adds the detach line.
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(dllMainLog(), "attach " + handleText(first) + "\n");
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(dllMainLog(), "attach " + handleText(first) + "\ndetach " + handleText(first) + "\n");
  EXPECT_EQ(GetModuleHandleW(u"AttachProbe.dll"), nullptr);
  // After the last free the handle is stale, and one more free must be refused instead of
  // detaching twice.
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ModuleTest, RefusedAttachFailsTheLoad) {
  module::registerLibraryFile(u"RefuseProbe.dll", CE_TEST_REFUSE_LIBRARY);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"RefuseProbe.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  std::string log = dllMainLog();
  EXPECT_TRUE(log.starts_with("attach ")) << log;
  // The leading newline proves that the detach comes after the attach line: a library that refuses
  // to attach is still told to detach before the load fails.
  EXPECT_NE(log.find("\ndetach "), std::string::npos) << log;
  // A failed load must leave no entry behind that a later lookup could find.
  EXPECT_EQ(GetModuleHandleW(u"RefuseProbe.dll"), nullptr);
}

TEST_F(ModuleTest, SharedLibrariesAreFoundOnTheDevice) {
  fs::create_directories(device_.fs() / "Windows");
  fs::create_directories(device_.fs() / "Program Files" / "Korvel");
  fs::copy_file(CE_TEST_PLAIN_LIBRARY, device_.fs() / "Windows" / "Logging.dll");
  fs::copy_file(CE_TEST_PLAIN_LIBRARY, device_.fs() / "Program Files" / "Korvel" / "VEXFile.dll");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // load is tried.
  std::ofstream(device_.fs() / "Windows" / "notes.dll") << "not a library";
  struct Case {
    const char* name;
    const char16_t* loaded;
    // When set, the spelling as it stands on disk. The requests are in lower case, so a match
    // shows both that the search ignores case and that the module reports the real file name.
    std::u16string path;  // empty: not loadable
    DWORD error;
  };
  const Case kCases[] = {
      {"bare name in \\Windows", u"logging", u"\\Windows\\Logging.dll", 0},
      {"device path", u"\\program files\\korvel\\vexfile.dll",
       u"\\Program Files\\Korvel\\VEXFile.dll", 0},
      {"bare name elsewhere", u"VEXFile.dll", u"", ERROR_MOD_NOT_FOUND},
      {"not a library", u"notes.dll", u"", ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : kCases) {
    SetLastError(0);
    HMODULE module = LoadLibraryW(c.loaded);
    // The rows that fail separate two cases: a bare name is not looked for in other folders, and a
    // file that is found but is no library gives a format error instead of not found.
    if (c.path.empty()) {
      EXPECT_EQ(module, nullptr) << c.name;
      EXPECT_EQ(GetLastError(), c.error) << c.name;
      continue;
    }
    ASSERT_NE(module, nullptr) << c.name << " " << GetLastError();
    char16_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u) << c.name;
    EXPECT_EQ(std::u16string(path), c.path) << c.name;
    EXPECT_NE(GetProcAddressW(module, u"probeValue"), nullptr) << c.name;
    // No DllMain: loading and freeing need none.
    EXPECT_TRUE(FreeLibrary(module)) << c.name;
  }
  // The plain library logs nothing, and a log file that does not exist also reads as empty.
  EXPECT_EQ(dllMainLog(), "");
}

TEST_F(ModuleTest, TestFoldersHoldBuiltLibraries) {
  // The request "CE_MODULE_TEST_PLAIN.DLL" has to reach this file with the "lib" prefix added, the
  // extension exchanged and case ignored. The nonexistent folder put first in the search path must
  // be passed over without ending the search.
  fs::path built = CE_TEST_PLAIN_LIBRARY;  // "libce_module_test_plain.so"
  ::setenv("KORVEL_LIBRARY_PATH", ("/nonexistent:" + built.parent_path().string()).c_str(), 1);
  HMODULE module = LoadLibraryW(u"CE_MODULE_TEST_PLAIN.DLL");
  ::unsetenv("KORVEL_LIBRARY_PATH");
  // The variable is already unset here, so a failing ASSERT cannot leave it set for later tests.
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_NE(GetProcAddressW(module, u"probeValue"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));

  // Built without the "lib" prefix, and found without regard to case.
  fs::path folder = device_.folder() / "built";
  fs::create_directories(folder);
  fs::copy_file(built, folder / "Seclink_B.so");
  ::setenv("KORVEL_LIBRARY_PATH", folder.c_str(), 1);
  module = LoadLibraryW(u"seclink_b.dll");
  ::unsetenv("KORVEL_LIBRARY_PATH");
  ASSERT_NE(module, nullptr) << GetLastError();
  char16_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u);
  // The path is built from the requested name under \Windows. Neither the host folder nor the
  // capitals of "Seclink_B.so" show through.
  EXPECT_EQ(std::u16string(path), u"\\Windows\\seclink_b.dll");
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ModuleTest, ModuleFileNameOfTheProgram) {
  char16_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(std::u16string(path, length), process::programDevicePath());
  // The program's own handle and a null handle must name the same file.
  EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), path, MAX_PATH), length);

  // Cut to the buffer, terminated, and reported as cut.
  char16_t small[5];
  SetLastError(0);
  // A buffer of five holds four characters and the terminator, yet the return value is the full
  // buffer size. Together with the error code this tells a caller that the path was cut.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), std::u16string(path, 4));
  // Null stands for the program, but an unknown non-null handle must be refused.
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(uintptr_t{0x1234}), path, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ModuleTest, BadModuleHandles) {
  // An invented value that no load returned. It must be rejected by looking it up, since following
  // it as a pointer would crash.
  HMODULE bogus = reinterpret_cast<HMODULE>(uintptr_t{0x1234});
  EXPECT_FALSE(FreeLibrary(bogus));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Null means the program to GetModuleFileNameW, but it is not a reference that can be freed.
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_EQ(GetProcAddressW(bogus, u"RegFlushKey"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace ce
