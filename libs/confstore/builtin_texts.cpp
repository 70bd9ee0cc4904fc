// The built-in configuration files: the lockdown profiles, the region
// definitions and the canonical-name map that serve when the registry holds
// none, kept as the INI text a file on disk would hold.
#include "libs/confstore/internal.h"

namespace {

// Served under two names in kBuiltinTexts, so an edit here changes both. Being listed matters as
// well as the value: a connection file's value for a key that no built-in profile lists is marked
// invalid by the store, and AllowUnrecognisedVEXParameters is false here. CompressionEnable,
// EncryptionLevel and TWIMode are absent, and manager_bench.cpp relies on that in kUnlisted;
// adding one of them would change what its benchmarks measure. The literal is raw, so the
// backslash in a section name such as [Login\Kerberos] stands as it is, and a C++ comment placed
// inside would become part of the text.
constexpr char16_t kAllRegions[] =
    uR"ini(; All_Regions.ini: the All Regions lockdown profile, the parent of every
; region's profile.

[Top Level]
Version Minimum=10000
Version Maximum=10000
EnableLockdown=true
AllowConnection=true
OverrideInvalidVEXParameters=true
AllowUnrecognisedVEXParameters=false

[Application Browsing]
BrowserRetry=*
BrowserTimeout=*
PartialConnection=*
BrowserProtocol=
VEXHTTPBrowserAddress=
HttpBrowserAddress=
IPXBrowserAddress=
NETBIOSBrowserAddress=
TCPBrowserAddress=
LocHttpBrowserAddress=
LocHttpBrowserAddress2=
LocHttpBrowserAddress3=
LocHttpBrowserAddress4=
LocHttpBrowserAddress5=
LocHttpBrowserAddress6=
LocHttpBrowserAddress7=
LocHttpBrowserAddress8=
LocHttpBrowserAddress9=
LocHttpBrowserAddress10=
LocHttpBrowserAddress11=
LocHttpBrowserAddress12=
LocHttpBrowserAddress13=
LocHttpBrowserAddress14=
LocHttpBrowserAddress15=
LocIPXBrowserAddress=
LocNETBIOSBrowserAddress=
LocTCPBrowserAddress=
LocTCPBrowserAddress2=
LocTCPBrowserAddress3=
LocTCPBrowserAddress4=
LocTCPBrowserAddress5=
LocTCPBrowserAddress6=
LocTCPBrowserAddress7=
LocTCPBrowserAddress8=
LocTCPBrowserAddress9=
LocTCPBrowserAddress10=
LocTCPBrowserAddress11=
LocTCPBrowserAddress12=
LocTCPBrowserAddress13=
LocTCPBrowserAddress14=
LocTCPBrowserAddress15=
QDName=
QuadrelName=

[Client Engine]
Version=*
PanningPosition=*
ScaleFactor=*
PanCustomX=*
PanCustomY=*
ClientName=
WinStationDriver=
ConnectionFriendlyName=
Title=

[Client Engine\Application Launching]
InitialProgram=
LongCommandLine=

[Client Engine\VEX File]
RemoveVEXFile=*
Launcher=

[Client Engine\Session Sharing]
EnableSessionSharingHost=*
EnableIPCSessionControl=*
SessionSharingKey=

[Client Engine\Hot Keys]
Hotkey1Shift=
Hotkey2Shift=
Hotkey3Shift=
Hotkey4Shift=
Hotkey5Shift=
Hotkey6Shift=
Hotkey7Shift=
Hotkey8Shift=
Hotkey9Shift=
Hotkey10Shift=
Hotkey11Shift=
Hotkey12Shift=
Hotkey13Shift=
Hotkey14Shift=
Hotkey15Shift=
Hotkey1Char=
Hotkey2Char=
Hotkey3Char=
Hotkey4Char=
Hotkey5Char=
Hotkey6Char=
Hotkey7Char=
Hotkey8Char=
Hotkey9Char=
Hotkey10Char=
Hotkey11Char=
Hotkey12Char=
Hotkey13Char=
Hotkey14Char=
Hotkey15Char=

[Login]
AutoLogonAllowed=*
EnableSingleSignOnThruVexFile=*
SSOnUserSetting=*
SSOnDetected=*

[Login\Kerberos]
SSPIEnabled=*
UseSSPIOnly=*
SingleSignonDetected=
SSPIRealm=
SSPIKeyDistributionCenter=

[Login\Local Credentials]
UseLocalUserAndPassword=*
SSOnCredentialType=*

[Login\Saved Credentials]
SaveQdPassword=*
NoSavePwordOption=*
UIDomain=*
Username=
Domain=
Password=
ClearPassword=

[Network]

[Network\ZRP]
ZRPSecurityTicket=*
SessionReliabilityTTL=*
ZRPAddress=

[Network\Protocols]
UseAlternateAddress=*
UseAreaAndCountry=*
Address=
TransportDriver=
VEXPortNumber=
PhoneNumber=

[Network\Proxy]
ProxyPort=*
ProxyTimeout=*
AltProxyPort=*
AltProxyTimeout=*
VEXSOCKSProxyPortNumber=*
VEXSOCKSTimeout=*
ProxyUseFQDN=*
ProxyUseDefault=*
ProxyFallback=*
ProxyFavorIEConnectionSetting=*
DoNotUseDefaultCSL=*
ProxyType=
ProxyAutoConfigURL=
ProxyBypassList=
ProxyHost=
ProxyUsername=
ProxyPassword=
AltProxyType=
AltProxyAutoConfigURL=
AltProxyBypassList=
AltProxyHost=
AltProxyUsername=
AltProxyPassword=
VEXSOCKSProtocolVersion=
VEXSOCKSProxyHost=
VEXSOCKSrfc1929Username=
VEXSOCKSrfc1929Password=

[Network\Reconnection]
TransportReconnectEnabled=*
TransportReconnectRetries=*
TransportReconnectDelay=*

[Network\SSL]
SSLEnable=*
SSLNoCACerts=*
SSLProxyHost=
SSLCommoname=
SSLCACert1=
SSLCACert2=
SSLCACert3=
SSLCACert4=
SSLCACert5=
SecureChannelProtocol=
SSLCiphers=
SSLCertificateRevocationCheckPolicy=

[Network\ClientSelectiveTrust]
EnableClientSelectiveTrust=*

[Network\Encryption]
EncryptionLevelSession=
EncryptionDLL=

[Network\Compression]
Compress=*

[Virtual Channels]

[Virtual Channels\Audio]
ClientAudio=*
AudioBandwidthLimit=
EnableAudioInputMode=

[Virtual Channels\Keyboard]
TransparentKeyPassthrough=

[Virtual Channels\Mouse]

[Virtual Channels\Client Update]
UpdatesAllowed=*

[Virtual Channels\Clipboard]

[Virtual Channels\Image Capture]
TwainAllowed=*

[Virtual Channels\Drives]
CDMAllowed=*
CDMReadOnly=*
DisableDrives=

[Virtual Channels\Multimedia]
SwiftpaneMMA=*

[Virtual Channels\Printing]
CPMAllowed=*
VSLAllowed=*

[Virtual Channels\Serial Port]
COMAllowed=*

[Virtual Channels\Seamless Windows]
SLXMode=*

[Virtual Channels\Smartcard]
SmartCardAllowed=*

[Virtual Channels\Drovan Graphics]
DesiredColor=*
DesiredHRES=*
DesiredVRES=*
ScreenPercent=*
SLXFullScreenMode=*
PersistentCacheEnabled=*
SLXDesiredIconColor=*
PersistentCachePath=

[Virtual Channels\Zero Latency]
ZLKeyboardMode=*
ZLMouseMode=*

[Virtual Channels\End User Experience]
startSCD=
qdStartSCD=
startVFDCD=
endVFDCD=
CFDCD=
COCD=
AECD=
RECD=
REWD=
NRWD=
TRWD=
LPWD=
BUCC=

[Preferences]
)ini";

// Close to kAllRegions but not a copy, so a key added to one has to be considered for the other.
// Here AllowUnrecognisedVEXParameters is true and PersistentCacheEnabled is false instead of "*".
// Left out are the panning and scaling keys, Title, EnableIPCSessionControl, EnableAudioInputMode,
// TransparentKeyPassthrough and PersistentCachePath, and the whole sections [Network\Compression]
// and [Virtual Channels\End User Experience]. The sections [Virtual Channels\Keyboard] and
// [Preferences] are present but empty.
constexpr char16_t kUserAllRegions[] =
    uR"ini(; usertemplate\All_Regions.ini: template of a user's All Regions lockdown
; profile.

[Top Level]
Version Minimum=10000
Version Maximum=10000
EnableLockdown=true
AllowConnection=true
OverrideInvalidVEXParameters=true
AllowUnrecognisedVEXParameters=true

[Application Browsing]
BrowserRetry=*
BrowserTimeout=*
PartialConnection=*
BrowserProtocol=
VEXHTTPBrowserAddress=
HttpBrowserAddress=
IPXBrowserAddress=
NETBIOSBrowserAddress=
TCPBrowserAddress=
LocHttpBrowserAddress=
LocHttpBrowserAddress2=
LocHttpBrowserAddress3=
LocHttpBrowserAddress4=
LocHttpBrowserAddress5=
LocHttpBrowserAddress6=
LocHttpBrowserAddress7=
LocHttpBrowserAddress8=
LocHttpBrowserAddress9=
LocHttpBrowserAddress10=
LocHttpBrowserAddress11=
LocHttpBrowserAddress12=
LocHttpBrowserAddress13=
LocHttpBrowserAddress14=
LocHttpBrowserAddress15=
LocIPXBrowserAddress=
LocNETBIOSBrowserAddress=
LocTCPBrowserAddress=
LocTCPBrowserAddress2=
LocTCPBrowserAddress3=
LocTCPBrowserAddress4=
LocTCPBrowserAddress5=
LocTCPBrowserAddress6=
LocTCPBrowserAddress7=
LocTCPBrowserAddress8=
LocTCPBrowserAddress9=
LocTCPBrowserAddress10=
LocTCPBrowserAddress11=
LocTCPBrowserAddress12=
LocTCPBrowserAddress13=
LocTCPBrowserAddress14=
LocTCPBrowserAddress15=
QDName=
QuadrelName=

[Client Engine]
Version=*
ClientName=
WinStationDriver=
ConnectionFriendlyName=

[Client Engine\Application Launching]
InitialProgram=
LongCommandLine=

[Client Engine\VEX File]
RemoveVEXFile=*
Launcher=

[Client Engine\Session Sharing]
EnableSessionSharingHost=*
SessionSharingKey=

[Client Engine\Hot Keys]
Hotkey1Shift=
Hotkey2Shift=
Hotkey3Shift=
Hotkey4Shift=
Hotkey5Shift=
Hotkey6Shift=
Hotkey7Shift=
Hotkey8Shift=
Hotkey9Shift=
Hotkey10Shift=
Hotkey11Shift=
Hotkey12Shift=
Hotkey13Shift=
Hotkey14Shift=
Hotkey15Shift=
Hotkey1Char=
Hotkey2Char=
Hotkey3Char=
Hotkey4Char=
Hotkey5Char=
Hotkey6Char=
Hotkey7Char=
Hotkey8Char=
Hotkey9Char=
Hotkey10Char=
Hotkey11Char=
Hotkey12Char=
Hotkey13Char=
Hotkey14Char=
Hotkey15Char=

[Login]
AutoLogonAllowed=*
EnableSingleSignOnThruVexFile=*
SSOnUserSetting=*
SSOnDetected=*

[Login\Kerberos]
SSPIEnabled=*
UseSSPIOnly=*
SingleSignonDetected=
SSPIRealm=
SSPIKeyDistributionCenter=

[Login\Local Credentials]
UseLocalUserAndPassword=*
SSOnCredentialType=*

[Login\Saved Credentials]
SaveQdPassword=*
NoSavePwordOption=*
UIDomain=*
Username=
Domain=
Password=
ClearPassword=

[Network]

[Network\ZRP]
ZRPSecurityTicket=*
SessionReliabilityTTL=*
ZRPAddress=

[Network\Protocols]
UseAlternateAddress=*
UseAreaAndCountry=*
Address=
TransportDriver=
VEXPortNumber=
PhoneNumber=

[Network\Proxy]
ProxyPort=*
ProxyTimeout=*
AltProxyPort=*
AltProxyTimeout=*
VEXSOCKSProxyPortNumber=*
VEXSOCKSTimeout=*
ProxyUseFQDN=*
ProxyUseDefault=*
ProxyFallback=*
ProxyFavorIEConnectionSetting=*
DoNotUseDefaultCSL=*
ProxyType=
ProxyAutoConfigURL=
ProxyBypassList=
ProxyHost=
ProxyUsername=
ProxyPassword=
AltProxyType=
AltProxyAutoConfigURL=
AltProxyBypassList=
AltProxyHost=
AltProxyUsername=
AltProxyPassword=
VEXSOCKSProtocolVersion=
VEXSOCKSProxyHost=
VEXSOCKSrfc1929Username=
VEXSOCKSrfc1929Password=

[Network\Reconnection]
TransportReconnectEnabled=*
TransportReconnectRetries=*
TransportReconnectDelay=*

[Network\SSL]
SSLEnable=*
SSLNoCACerts=*
SSLProxyHost=
SSLCommoname=
SSLCACert1=
SSLCACert2=
SSLCACert3=
SSLCACert4=
SSLCACert5=
SecureChannelProtocol=
SSLCiphers=
SSLCertificateRevocationCheckPolicy=

[Network\ClientSelectiveTrust]
EnableClientSelectiveTrust=*

[Network\Encryption]
EncryptionLevelSession=
EncryptionDLL=

[Virtual Channels]

[Virtual Channels\Audio]
ClientAudio=*
AudioBandwidthLimit=

[Virtual Channels\Keyboard]

[Virtual Channels\Mouse]

[Virtual Channels\Client Update]
UpdatesAllowed=*

[Virtual Channels\Clipboard]

[Virtual Channels\Image Capture]
TwainAllowed=*

[Virtual Channels\Drives]
CDMAllowed=*
CDMReadOnly=*
DisableDrives=

[Virtual Channels\Multimedia]
SwiftpaneMMA=*

[Virtual Channels\Printing]
CPMAllowed=*
VSLAllowed=*

[Virtual Channels\Serial Port]
COMAllowed=*

[Virtual Channels\Seamless Windows]
SLXMode=*

[Virtual Channels\Smartcard]
SmartCardAllowed=*

[Virtual Channels\Drovan Graphics]
DesiredColor=*
DesiredHRES=*
DesiredVRES=*
ScreenPercent=*
SLXFullScreenMode=*
PersistentCacheEnabled=false
SLXDesiredIconColor=*

[Virtual Channels\Zero Latency]
ZLKeyboardMode=*
ZLMouseMode=*

[Preferences]
)ini";

// Lists only what this region sets for itself; the long key list is in the parent profile,
// kAllRegions. The four fixed values all stand in [Network\Proxy], whereas the parent lists
// TransportDriver in [Network\Protocols] and WinStationDriver in [Client Engine], so a search by
// section finds those two in different places in the two texts. Unlike the parent, this profile
// has AllowUnrecognisedVEXParameters set to true.
constexpr char16_t kTrustedRegion[] =
    uR"ini(; Trusted_Region.ini: the Trusted Region lockdown profile.

[Top Level]
Version Minimum=10000
Version Maximum=10000
EnableLockdown=true
AllowConnection=true
OverrideInvalidVEXParameters=true
AllowUnrecognisedVEXParameters=true

[Network\Proxy]
TransportDriver=TCP/IP
WinStationDriver=VEX 3.0
ProxyType=Auto
AltProxyType=Auto

[Preferences]
)ini";

// Differs from kTrustedRegion in one setting only, AllowConnection, which is false here. The
// [Network\Proxy] values are the same in both, so a change to a driver or proxy value meant for
// both regions has to be made twice.
constexpr char16_t kUntrustedRegion[] =
    uR"ini(; Untrusted_Region.ini: the Untrusted Region lockdown profile.

[Top Level]
Version Minimum=10000
Version Maximum=10000
EnableLockdown=true
AllowConnection=false
OverrideInvalidVEXParameters=true
AllowUnrecognisedVEXParameters=true

[Network\Proxy]
TransportDriver=TCP/IP
WinStationDriver=VEX 3.0
ProxyType=Auto
AltProxyType=Auto

[Preferences]
)ini";

// The strictest of the three region profiles: AllowConnection and AllowUnrecognisedVEXParameters
// are both false, while kUntrustedRegion refuses only the first. It has no [Network\Proxy]
// section, so it fixes no driver or proxy type of its own. Its file name in kBuiltinTexts has a
// small r in "region", unlike the user template's; the search there ignores case, so either
// spelling finds it.
constexpr char16_t kUnknownRegion[] =
    uR"ini(; Unknown_region.ini: the Unknown Region lockdown profile.

[Top Level]
Version Minimum=10000
Version Maximum=10000
EnableLockdown=true
AllowConnection=false
OverrideInvalidVEXParameters=true
AllowUnrecognisedVEXParameters=false

[Preferences]
)ini";

// The user template turns lockdown off with EnableLockdown=false, where kTrustedRegion has true,
// and it carries none of that profile's [Network\Proxy] values. The two are separate texts under
// separate names, and neither is derived from the other.
constexpr char16_t kUserTrustedRegion[] =
    uR"ini(; usertemplate\Trusted_Region.ini: template of a user's Trusted Region
; lockdown profile.

[Top Level]
Version Minimum=10000
Version Maximum=10000
EnableLockdown=false
AllowConnection=true
OverrideInvalidVEXParameters=true
AllowUnrecognisedVEXParameters=true

[Preferences]
)ini";

// Its settings are the same as those of kUserTrustedRegion, down to AllowConnection=true. The
// refusal to connect for this region therefore stands only in kUntrustedRegion, and editing this
// template does not alter that profile.
constexpr char16_t kUserUntrustedRegion[] =
    uR"ini(; usertemplate\Untrusted_Region.ini: template of a user's Untrusted Region
; lockdown profile.

[Top Level]
Version Minimum=10000
Version Maximum=10000
EnableLockdown=false
AllowConnection=true
OverrideInvalidVEXParameters=true
AllowUnrecognisedVEXParameters=true

[Preferences]
)ini";

// Unlike the other two region templates, this one keeps EnableLockdown=true and
// AllowConnection=false, as kUnknownRegion does. It departs from that profile in one setting:
// AllowUnrecognisedVEXParameters is true here and false there.
constexpr char16_t kUserUnknownRegion[] =
    uR"ini(; usertemplate\Unknown_Region.ini: template of a user's Unknown Region
; lockdown profile.

[Top Level]
Version Minimum=10000
Version Maximum=10000
EnableLockdown=true
AllowConnection=false
OverrideInvalidVEXParameters=true
AllowUnrecognisedVEXParameters=true

[Preferences]
)ini";

// Region names tie this text together: each name in TransitionTo must match a section here, letter
// for letter, or it points at nothing. Trusted and Untrusted list each other and themselves, while
// Unknown lists only itself, so no transition leads out of it or into it. All Regions is disabled
// with EnableRegion=0. LockdownProfile gives a profile's name with a space, such as "Trusted
// Region", whereas the matching entry of kBuiltinTexts is spelled Trusted_Region.ini. Evidence
// stands in a subsection named after its region; the one for Untrusted is empty, and Unknown has
// none.
constexpr char16_t kRegions[] =
    uR"ini(; regions.ini: the region definitions: what identifies each region, the
; regions that may follow it and its lockdown profile.

[All Regions]
EnableRegion=0
Description=This is the parent of all Regions.
TransitionTo=Trusted Region,Untrusted Region
LockdownProfile=All Regions
Sandbox=
Priority=0

[Trusted Region]
EnableRegion=1
Description=This region maps the Internet Explorer "Trusted Zone"
TransitionTo=Trusted Region,Untrusted Region
LockdownProfile=Trusted Region
Sandbox=
Priority=3

[Trusted Region\Evidence]
InternetExplorerZone=Trusted,Unsupported

[Untrusted Region]
EnableRegion=1
Description=This region contains all untrusted Korvel Servers
TransitionTo=Untrusted Region,Trusted Region
LockdownProfile=Untrusted Region
Sandbox=
Priority=2

[Untrusted Region\Evidence]

[Unknown Region]
EnableRegion=1
Description=This region is used for any Korvel Orvane Server that cannot be classified into any of the other regions.
TransitionTo=Unknown Region
LockdownProfile=Unknown Region
Sandbox=
Priority=0
)ini";

// Read by Canonicalizer_lookup. In a section with "*=*", a key not listed by itself is its own
// name: ("Server", "Foo") gives "Foo". The other sections name only the keys they list: ("TCP/IP",
// "Address") gives "Address", but ("TCP/IP", "HttpBrowserAddress6") gives an empty string, which
// Canonicalizer_name turns into "Unknown/TCP/IP/HttpBrowserAddress6". A newly supported key in
// such a section therefore needs its own line here. Both sides of "*=*" must be a lone asterisk,
// since the lookup compares the value exactly.
constexpr char16_t kCanonicalization[] =
    uR"ini(; canonicalization.ini: the canonical parameter name of each (section, key)
; pair of a connection file; pairs not listed have none.

[Server]
*=*

[GVClient]
*=*

[TCP/IP]
VEXPortNumber=VEXPortNumber
Address=Address
HttpBrowserAddress=HttpBrowserAddress
HttpBrowserAddress2=HttpBrowserAddress2
HttpBrowserAddress3=HttpBrowserAddress3
HttpBrowserAddress4=HttpBrowserAddress4
HttpBrowserAddress5=HttpBrowserAddress5
TCPBrowserAddress=TCPBrowserAddress
TCPBrowserAddress2=TCPBrowserAddress2
TCPBrowserAddress3=TCPBrowserAddress3
TCPBrowserAddress4=TCPBrowserAddress4
TCPBrowserAddress5=TCPBrowserAddress5

[Drovan3.0]
DesiredHRES=DesiredHRES
DesiredVRES=DesiredVRES
DesiredColor=DesiredColor
SLXFullScreenMode=SLXFullScreenMode
SLXDesiredIconColor=SLXDesiredIconColor
ScreenPercent=ScreenPercent

[ClientDrive]
DisableDrives=DisableDrives
CDMReadOnly=CDMReadOnly
)ini";

}  // namespace

// Searched from the top by BuiltinDefaults_get, which ignores case and takes the first match, so
// two names differing only in case would hide the later one. The whole name has to match,
// including the "usertemplate\" part: "Trusted_Region.ini" and "usertemplate\Trusted_Region.ini"
// are different entries with different texts. These names are what callers pass to ConfigFile_load
// with a null directory, as Canonicalizer_loadBuiltin does with "canonicalization.ini", so
// renaming an entry breaks its callers; an unmatched name yields -2. Each request parses a fresh
// heap copy, so the constants here stay unchanged and the caller frees its own copy.
const BuiltinText kBuiltinTexts[] = {
    {u"HARDCODEDALLREGIONS", kAllRegions},
    {u"All_Regions.ini", kAllRegions},
    {u"regions.ini", kRegions},
    {u"canonicalization.ini", kCanonicalization},
    {u"Trusted_Region.ini", kTrustedRegion},
    {u"Untrusted_Region.ini", kUntrustedRegion},
    {u"Unknown_region.ini", kUnknownRegion},
    {u"usertemplate\\All_Regions.ini", kUserAllRegions},
    {u"usertemplate\\Trusted_Region.ini", kUserTrustedRegion},
    {u"usertemplate\\Untrusted_Region.ini", kUserUntrustedRegion},
    {u"usertemplate\\Unknown_Region.ini", kUserUnknownRegion},
};
// Computed from the array, so a new entry is counted without further edits; at present it is 11.
// It has to stand in this file, where the array's size is known, and it is the bound of the loop
// in BuiltinDefaults_get.
const size_t kBuiltinTextCount = sizeof kBuiltinTexts / sizeof kBuiltinTexts[0];
