// One module table per process: a system library linked to the core library
// asks it about its own module while it attaches, and sees what the program
// that loaded it sees.
#include <ce/module.h>
#include <ce/utf16.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace ce {
namespace {
namespace fs = std::filesystem;

// Both tests load modules through LoadLibraryW on a temporary device and check what comes back.
// The first puts a probe library in the device's Windows folder and compares the handle the caller
// gets with the one the library logged from its DllMain. The second walks a table of modules and
// procedure names, loads each module by the name given and requires every listed procedure to
// resolve. Each test creates its TempDevice before the first load.
TEST(ModulePlatformTest, LibrarySeesItsOwnModuleWhileAttaching) {
  testing::TempDevice device;
  fs::create_directories(device.fs() / "Windows");
  fs::copy_file(CE_TEST_PLATFORM_LIBRARY, device.fs() / "Windows" / "PlatformProbe.dll");

  // The request has no folder, no extension and other letter case than the file PlatformProbe.dll,
  // so the load succeeds only if the loader makes up for all three.
  HMODULE module = LoadLibraryW(u"platformprobe");
  ASSERT_NE(module, nullptr) << GetLastError();
  char handle[32];
  // The probe prints its handle with "%p" too, so formatting this one the same way lets the two be
  // compared as text.
  std::snprintf(handle, sizeof handle, "%p", static_cast<void*>(module));
  std::ifstream in(device.fs() / "dllmain.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Read before FreeLibrary, because a detach would append a further line. The first line is the
  // handle DllMain received; the second is the path found from that handle, followed by the handle
  // GetModuleHandleW gives for the name. An exact match also rules out a second attach.
  EXPECT_EQ(log,
            std::string("attach ") + handle + "\n\\Windows\\PlatformProbe.dll " + handle + "\n");
  EXPECT_TRUE(FreeLibrary(module));
}

// Every procedure the system's programs and libraries resolve at run time,
// with the module name as they give it: the core library holds them all.
TEST(ModulePlatformTest, EveryProcedureTheSystemResolvesIsThere) {
  testing::TempDevice device;
  struct Case {
    const char16_t* module;
    const char* procedures;  // blank-separated
  };
  // Adjacent literals join without a separator, so a list that continues on the next line needs a
  // blank at the end of each piece; otherwise two names would fuse into one that does not resolve.
  constexpr Case kCases[] = {
      {u"coredll.dll", "TryEnterCriticalSection"},
      {u"\\Windows\\coredll.dll", "GetKeyboardLayout GetKeyboardLayoutNameW RegFlushKey"},
      {u"\\windows\\coredll.dll", "SHGetSpecialFolderPath"},
      {u"\\windows\\ceshell.dll", "SHGetSpecialFolderLocation SHGetPathFromIDList"},
      {u"\\windows\\aygshell.dll", "SHSipPreference SHCreateMenuBar SHDoneButton SHSipInfo"},
      {u"\\windows\\cellcore.dll",
       "ConnMgrMapURL ConnMgrEstablishConnectionSync ConnMgrReleaseConnection"},
      {u"wininet.dll",
       "InternetOpenUrlA InternetCheckConnectionA InternetOpenA InternetCloseHandle "
       "InternetSetOptionA "
       "InternetQueryOptionA InternetConnectA HttpSendRequestA InternetReadFile HttpQueryInfoA "
       "HttpOpenRequestA InternetErrorDlg InternetCanonicalizeUrlA"},
      {u"crypt32.dll",
       "CertOpenStore CertCloseStore CertFindCertificateInStore CertFindRDNAttr "
       "CertFreeCertificateContext "
       "CertOpenSystemStoreA CertVerifySubjectCertificateContext CertVerifyTimeValidity "
       "CertAddCertificateContextToStore CertEnumCertificatesInStore CertGetNameStringA "
       "CertDuplicateCertificateContext CertGetEnhancedKeyUsage CryptAcquireCertificatePrivateKey "
       "CryptReleaseContext CertGetIntendedKeyUsage CertFindExtension CertGetPublicKeyLength "
       "CertCompareCertificateName CertVerifyRevocation CertEnumCRLsInStore CryptDecodeObjectEx "
       "CertRDNValueToStrW"},
      {u"security.dll", "InitSecurityInterfaceW"},
      {u"schannel.dll", "InitSecurityInterfaceW"},
  };
  for (const Case& c : kCases) {
    std::string module = wideToUtf8(c.module);
    HMODULE handle = LoadLibraryW(c.module);
    // A module that fails to load ends the test, since the look-ups need its handle. A missing
    // procedure below is only recorded, so one run reports every missing name of the module.
    ASSERT_NE(handle, nullptr) << module << ": error " << GetLastError();
    std::istringstream names(c.procedures);
    for (std::string name; names >> name;) {
      EXPECT_NE(GetProcAddressA(handle, name.c_str()), nullptr) << module << " " << name;
    }
    EXPECT_TRUE(FreeLibrary(handle)) << module;
  }
}

}  // namespace
}  // namespace ce
