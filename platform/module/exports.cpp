// The platform's libraries and their exports: what LoadLibraryW finds inside
// the layer and what GetProcAddressW resolves in each. Each area adds the rows
// of the procedures it provides that programs resolve at run time (by name,
// or by ordinal where programs import by ordinal), and links its library to
// ce_module in platform/module/CMakeLists.txt.
#include "exports.h"

#include <ce/connmgr.h>
#include <ce/crypt.h>
#include <ce/inet.h>
#include <ce/kernel.h>
#include <ce/registry.h>
#include <ce/security.h>
#include <ce/sensor.h>
#include <ce/shell.h>
#include <ce/sysinfo.h>

namespace ce::module::detail {
namespace {

constexpr PlatformModule kPlatformModules[] = {
    {"coredll.dll"},       // the core library
    {"ceshell.dll"},       // the shell's folder functions
    {"aygshell.dll"},      // the Pocket PC shell
    {"cellcore.dll"},      // the connection manager
    {"wininet.dll"},       // the internet library
    {"commctrl.dll"},      // common controls
    {"crypt32.dll"},       // the certificate library
    {"security.dll"},      // the security provider
    {"schannel.dll"},      // its secure-channel package
    {"HTCSensorSDK.dll"},  // the orientation sensor
};

constexpr Export kExports[] = {
    // coredll.dll
    {"coredll.dll", "TryEnterCriticalSection", 0, &procedureAddress<&TryEnterCriticalSection>},
    {"coredll.dll", "GetKeyboardLayout", 0, &procedureAddress<&GetKeyboardLayout>},
    // Only the wide name, as on the device: callers that ask for the plain
    // name first fall back to it.
    {"coredll.dll", "GetKeyboardLayoutNameW", 0, &procedureAddress<&GetKeyboardLayoutNameW>},
    {"coredll.dll", "RegFlushKey", 0, &procedureAddress<&RegFlushKey>},
    {"coredll.dll", "SHGetSpecialFolderPath", 0, &procedureAddress<&SHGetSpecialFolderPath>},

    // ceshell.dll
    {"ceshell.dll", "SHGetSpecialFolderLocation", 0,
     &procedureAddress<&SHGetSpecialFolderLocation>},
    {"ceshell.dll", "SHGetPathFromIDList", 0, &procedureAddress<&SHGetPathFromIDList>},

    // aygshell.dll
    {"aygshell.dll", "SHCreateMenuBar", 0, &procedureAddress<&SHCreateMenuBar>},
    {"aygshell.dll", "SHDoneButton", 0, &procedureAddress<&SHDoneButton>},
    {"aygshell.dll", "SHSipPreference", 0, &procedureAddress<&SHSipPreference>},
    {"aygshell.dll", "SHSipInfo", 0, &procedureAddress<&SHSipInfo>},
    // Imported by ordinal only, as the device's shell exports them.
    {"aygshell.dll", "", kShellInitializeOrdinal, &procedureAddress<&ShellInitialize>},
    {"aygshell.dll", "", kRegistryNotifyWindowOrdinal, &procedureAddress<&RegistryNotifyWindow>},
    {"aygshell.dll", "", kRegistryCloseNotificationOrdinal,
     &procedureAddress<&RegistryCloseNotification>},

    // HTCSensorSDK.dll
    {"HTCSensorSDK.dll", "HTCSensorOpen", 0, &procedureAddress<&HTCSensorOpen>},
    {"HTCSensorSDK.dll", "HTCSensorGetDataOutput", 0, &procedureAddress<&HTCSensorGetDataOutput>},
    {"HTCSensorSDK.dll", "HTCSensorClose", 0, &procedureAddress<&HTCSensorClose>},

    // commctrl.dll
    {"commctrl.dll", "PropertySheetW", 18, &procedureAddress<&PropertySheetW>},
    {"commctrl.dll", "InitCommonControls", 0, &procedureAddress<&InitCommonControls>},
    {"commctrl.dll", "InitCommonControlsEx", 0, &procedureAddress<&InitCommonControlsEx>},

    // cellcore.dll
    {"cellcore.dll", "ConnMgrMapURL", 0, &procedureAddress<&ConnMgrMapURL>},
    {"cellcore.dll", "ConnMgrEstablishConnectionSync", 0,
     &procedureAddress<&ConnMgrEstablishConnectionSync>},
    {"cellcore.dll", "ConnMgrReleaseConnection", 0, &procedureAddress<&ConnMgrReleaseConnection>},

    // crypt32.dll
    {"crypt32.dll", "CertOpenStore", 0, &procedureAddress<&CertOpenStore>},
    {"crypt32.dll", "CertCloseStore", 0, &procedureAddress<&CertCloseStore>},
    {"crypt32.dll", "CertFindCertificateInStore", 0,
     &procedureAddress<&CertFindCertificateInStore>},
    {"crypt32.dll", "CertFindRDNAttr", 0, &procedureAddress<&CertFindRDNAttr>},
    {"crypt32.dll", "CertFreeCertificateContext", 0,
     &procedureAddress<&CertFreeCertificateContext>},
    {"crypt32.dll", "CertOpenSystemStoreA", 0, &procedureAddress<&CertOpenSystemStoreA>},
    {"crypt32.dll", "CertVerifySubjectCertificateContext", 0,
     &procedureAddress<&CertVerifySubjectCertificateContext>},
    {"crypt32.dll", "CertVerifyTimeValidity", 0, &procedureAddress<&CertVerifyTimeValidity>},
    {"crypt32.dll", "CertAddCertificateContextToStore", 0,
     &procedureAddress<&CertAddCertificateContextToStore>},
    {"crypt32.dll", "CertEnumCertificatesInStore", 0,
     &procedureAddress<&CertEnumCertificatesInStore>},
    {"crypt32.dll", "CertGetNameStringA", 0, &procedureAddress<&CertGetNameStringA>},
    {"crypt32.dll", "CertDuplicateCertificateContext", 0,
     &procedureAddress<&CertDuplicateCertificateContext>},
    {"crypt32.dll", "CertGetEnhancedKeyUsage", 0, &procedureAddress<&CertGetEnhancedKeyUsage>},
    {"crypt32.dll", "CryptAcquireCertificatePrivateKey", 0,
     &procedureAddress<&CryptAcquireCertificatePrivateKey>},
    {"crypt32.dll", "CryptReleaseContext", 0, &procedureAddress<&CryptReleaseContext>},
    {"crypt32.dll", "CertGetIntendedKeyUsage", 0, &procedureAddress<&CertGetIntendedKeyUsage>},
    {"crypt32.dll", "CertFindExtension", 0, &procedureAddress<&CertFindExtension>},
    {"crypt32.dll", "CertGetPublicKeyLength", 0, &procedureAddress<&CertGetPublicKeyLength>},
    {"crypt32.dll", "CertCompareCertificateName", 0,
     &procedureAddress<&CertCompareCertificateName>},
    {"crypt32.dll", "CertVerifyRevocation", 0, &procedureAddress<&CertVerifyRevocation>},
    {"crypt32.dll", "CertEnumCRLsInStore", 0, &procedureAddress<&CertEnumCRLsInStore>},
    {"crypt32.dll", "CryptDecodeObjectEx", 0, &procedureAddress<&CryptDecodeObjectEx>},
    {"crypt32.dll", "CertRDNValueToStrW", 0, &procedureAddress<&CertRDNValueToStrW>},

    // security.dll, and schannel.dll for devices that name the package
    {"security.dll", "InitSecurityInterfaceW", 0, &procedureAddress<&InitSecurityInterfaceW>},
    {"schannel.dll", "InitSecurityInterfaceW", 0, &procedureAddress<&InitSecurityInterfaceW>},

    // wininet.dll
    {"wininet.dll", "InternetOpenUrlA", 0, &procedureAddress<&InternetOpenUrlA>},
    {"wininet.dll", "InternetCheckConnectionA", 0, &procedureAddress<&InternetCheckConnectionA>},
    {"wininet.dll", "InternetOpenA", 0, &procedureAddress<&InternetOpenA>},
    {"wininet.dll", "InternetCloseHandle", 0, &procedureAddress<&InternetCloseHandle>},
    {"wininet.dll", "InternetSetOptionA", 0, &procedureAddress<&InternetSetOptionA>},
    {"wininet.dll", "InternetQueryOptionA", 0, &procedureAddress<&InternetQueryOptionA>},
    {"wininet.dll", "InternetConnectA", 0, &procedureAddress<&InternetConnectA>},
    {"wininet.dll", "HttpSendRequestA", 0, &procedureAddress<&HttpSendRequestA>},
    {"wininet.dll", "InternetReadFile", 0, &procedureAddress<&InternetReadFile>},
    {"wininet.dll", "HttpQueryInfoA", 0, &procedureAddress<&HttpQueryInfoA>},
    {"wininet.dll", "HttpOpenRequestA", 0, &procedureAddress<&HttpOpenRequestA>},
    {"wininet.dll", "InternetErrorDlg", 0, &procedureAddress<&InternetErrorDlg>},
    {"wininet.dll", "InternetCanonicalizeUrlA", 0, &procedureAddress<&InternetCanonicalizeUrlA>},
};

}  // namespace

std::span<const PlatformModule> platformModules() { return kPlatformModules; }
std::span<const Export> exports() { return kExports; }

}  // namespace ce::module::detail
