// The logon dialog's templates (101 off terminal clients, 102 with the banner
// area on them) and its banner bitmaps.
#include "agent/dialogs/dialogs.h"
#include "agent/runtime/resource_parts.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

using namespace ce;

// Without ES_AUTOHSCROLL an edit would take only as much text as fits its visible width.
constexpr DWORD kEdit = WS_TABSTOP | ES_AUTOHSCROLL;

// The order is the tab order, and each label stands directly before its edit so that its access
// key moves the focus there. The labels share 0xFFFF because the dialog's code never looks them
// up.
constexpr DialogItemTemplate kLogonItems[] = {
    {u"STATIC", u"&Username:", 0xFFFF, SS_LEFT, 4, 6, 50, 10},
    {u"EDIT", u"", kLogonUserEdit, kEdit, 56, 4, 100, 12},
    {u"STATIC", u"&Password:", 0xFFFF, SS_LEFT, 4, 22, 50, 10},
    {u"EDIT", u"", kLogonPasswordEdit, kEdit | ES_PASSWORD, 56, 20, 100, 12},
    {u"STATIC", u"&Domain:", 0xFFFF, SS_LEFT, 4, 38, 50, 10},
    {u"EDIT", u"", kLogonDomainEdit, kEdit, 56, 36, 100, 12},
    {u"BUTTON", u"&Save Password", kLogonSaveBox, BS_AUTOCHECKBOX | WS_TABSTOP, 56, 52, 100, 10},
    {u"BUTTON", u"Log On", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 40, 68, 50, 14},
    {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 96, 68, 50, 14},
};

// The same fields with the same ids, so LogonDlgProc serves both templates. Everything sits 40
// units lower to clear the banner: the user name edit moves from 4 to 44, the buttons from 68 to
// 108.
constexpr DialogItemTemplate kTerminalItems[] = {
    {u"STATIC", u"KVL_LOGON", kLogonBanner, SS_LEFT, 0, 0, 160, 40},
    {u"STATIC", u"&Username:", 0xFFFF, SS_LEFT, 4, 46, 50, 10},
    {u"EDIT", u"", kLogonUserEdit, kEdit, 56, 44, 100, 12},
    {u"STATIC", u"&Password:", 0xFFFF, SS_LEFT, 4, 62, 50, 10},
    {u"EDIT", u"", kLogonPasswordEdit, kEdit | ES_PASSWORD, 56, 60, 100, 12},
    {u"STATIC", u"&Domain:", 0xFFFF, SS_LEFT, 4, 78, 50, 10},
    {u"EDIT", u"", kLogonDomainEdit, kEdit, 56, 76, 100, 12},
    {u"BUTTON", u"&Save Password", kLogonSaveBox, BS_AUTOCHECKBOX | WS_TABSTOP, 56, 92, 100, 10},
    {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 40, 108, 50, 14},
    {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 96, 108, 50, 14},
};

// DS_CENTER places the dialog, so the templates' position of 0, 0 has no effect.
constexpr DWORD kFrame = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFOREGROUND | DS_CENTER;
constexpr DialogTemplate kLogon{kFrame,
                                u"Logon Details",
                                0,
                                0,
                                160,
                                88,
                                kLogonItems,
                                static_cast<WORD>(std::size(kLogonItems)),
                                kLogonTemplate};
// The height is the other template's 88 plus the banner's 40.
constexpr DialogTemplate kTerminalLogon{kFrame,
                                        u"Logon Details",
                                        0,
                                        0,
                                        160,
                                        128,
                                        kTerminalItems,
                                        static_cast<WORD>(std::size(kTerminalItems)),
                                        kTerminalLogonTemplate};

// A plain white banner: a device-independent bitmap of one bit per pixel
// (information header, two-colour table, rows padded to four bytes).
template <int Width, int Height>
constexpr auto banner() {
  // Pixels are rounded up to whole 32-bit groups: 240 pixels need 30 bytes and take 32, 160 pixels
  // take exactly 20.
  constexpr int kRow = ((Width + 31) / 32) * 4;
  // For 240 by 60 this is 40 + 8 + 32 * 60 = 1968 bytes.
  constexpr int kSize = 40 + 8 + kRow * Height;
  std::array<uint8_t, kSize> bytes{};
  // Writes the low byte first, as the bitmap format requires: 0x00FFFFFF becomes FF FF FF 00.
  auto put = [&](int at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  // Header fields not set here stay zero, which for the compression field means uncompressed. No
  // file header precedes this one, since bitmap resources are stored without it.
  put(0, 40, 4);
  put(4, Width, 4);
  put(8, Height, 4);
  put(12, 1, 2);  // planes
  put(14, 1, 2);  // bits per pixel
  put(20, kRow * Height, 4);
  put(32, 2, 4);           // colours used
  put(44, 0x00FFFFFF, 4);  // colour 1: white
  // The pixels start after the header and the two colours. Every bit set selects colour 1, white;
  // colour 0 stays black and unused.
  for (int i = 48; i < kSize; ++i) bytes[i] = 0xFF;
  return bytes;
}

constexpr auto kDeep = banner<240, 60>();
constexpr auto kShallow = banner<160, 40>();
constexpr auto kDeepJapanese = banner<240, 64>();
constexpr auto kShallowJapanese = banner<160, 44>();

// The bitmap ids repeat the values LogonBannerId returns, so a change must be made in both places
// or LoadBitmapW finds no banner.
constexpr ResourceEntry kResources[] = {
    {5, kLogonTemplate, LANG_NEUTRAL, &kLogon, sizeof kLogon},
    {5, kTerminalLogonTemplate, LANG_NEUTRAL, &kTerminalLogon, sizeof kTerminalLogon},
    {2, 174, LANG_NEUTRAL, kDeep.data(), kDeep.size()},
    {2, 178, LANG_NEUTRAL, kShallow.data(), kShallow.size()},
    {2, 234, LANG_NEUTRAL, kDeepJapanese.data(), kDeepJapanese.size()},
    {2, 235, LANG_NEUTRAL, kShallowJapanese.data(), kShallowJapanese.size()},
};

}  // namespace

namespace kvl {
// The extern declaration in dialogs.h gives this constant external linkage; a namespace-scope
// const would otherwise be private to its source file.
const AgentResourcePart kLogonResources{kResources, std::size(kResources), nullptr, 0};
}  // namespace kvl
