// The display's orientation: read and turned through ChangeDisplaySettingsEx,
// kept in the device profile.
#include <ce/host/device.h>
#include <ce/user.h>

#include <optional>

namespace ce {
namespace {

// Turns the display and reports how it is turned. A caller's orientation code is checked against
// one small table, which translates both ways between DMDO codes and the degrees the device
// profile holds; a value outside the table stops the call with an error.
struct OrientationRow {
  DWORD dmdo;
  DWORD degrees;
};

constexpr OrientationRow kOrientations[] = {
    {DMDO_0, 0},
    {DMDO_90, 90},
    {DMDO_180, 180},
    {DMDO_270, 270},
};

std::optional<DWORD> degreesOf(DWORD dmdo) {
  for (const auto& row : kOrientations)
    if (row.dmdo == dmdo) return row.degrees;
  return std::nullopt;
}

std::optional<DWORD> dmdoOf(DWORD degrees) {
  for (const auto& row : kOrientations)
    if (row.degrees == degrees) return row.dmdo;
  return std::nullopt;
}

}  // namespace

LONG ChangeDisplaySettingsEx(LPCWSTR lpszDeviceName, DEVMODEW* lpDevMode, HWND, DWORD dwflags,
                             void*) {
  if (lpszDeviceName || !lpDevMode || (lpDevMode->dmFields & ~DM_DISPLAYORIENTATION) != 0)
    return DISP_CHANGE_BADPARAM;
  if (dwflags != CDS_TEST && dwflags != CDS_RESET) return DISP_CHANGE_BADFLAGS;
  // CDS_TEST reads the current orientation into the caller's structure and turns nothing; only
  // CDS_RESET reaches the device. With the profile at 90 degrees, a test with
  // DM_DISPLAYORIENTATION set stores DMDO_90.
  if (dwflags == CDS_TEST) {
    std::optional<DWORD> dmdo = dmdoOf(device::currentProfile().orientation);
    if (!dmdo) return DISP_CHANGE_FAILED;
    if (lpDevMode->dmFields & DM_DISPLAYORIENTATION) lpDevMode->dmDisplayOrientation = *dmdo;
    return DISP_CHANGE_SUCCESSFUL;
  }
  if (!(lpDevMode->dmFields & DM_DISPLAYORIENTATION)) return DISP_CHANGE_SUCCESSFUL;
  std::optional<DWORD> degrees = degreesOf(lpDevMode->dmDisplayOrientation);
  if (!degrees) return DISP_CHANGE_BADMODE;
  return device::setDisplayOrientation(*degrees) ? DISP_CHANGE_SUCCESSFUL : DISP_CHANGE_FAILED;
}

}  // namespace ce
