// The display orientation: turned and read through ChangeDisplaySettingsEx,
// kept in the device profile with a log of its changes on the device clock.
#include <ce/host/device.h>
#include <ce/testing/device.h>
#include <ce/user.h>

#include <gtest/gtest.h>

namespace ce {
namespace {

// CDS_TEST serves here to read the orientation, not to set it. The 0x77 is no DMDO value, so a
// call that reported success without filling the field would show up in the caller's comparison.
DWORD readOrientation() {
  DEVMODEW mode{sizeof(DEVMODEW), DM_DISPLAYORIENTATION, 0x77};
  EXPECT_EQ(ChangeDisplaySettingsEx(nullptr, &mode, nullptr, CDS_TEST, nullptr),
            DISP_CHANGE_SUCCESSFUL);
  return mode.dmDisplayOrientation;
}

TEST(DisplayTest, TurnsAndReadsEveryOrientation) {
  testing::TempDevice device;
  EXPECT_EQ(readOrientation(), DMDO_0);
  // The call speaks in DMDO values while the profile and the change log hold degrees, so each row
  // pairs the two.
  struct Case {
    DWORD dmdo;
    DWORD degrees;
  };
  // The device starts at DMDO_0, so putting that last makes all four rows real turns, including
  // the one back to the start.
  constexpr Case kCases[] = {{DMDO_90, 90}, {DMDO_180, 180}, {DMDO_270, 270}, {DMDO_0, 0}};
  for (const Case& c : kCases) {
    DEVMODEW mode{sizeof(DEVMODEW), DM_DISPLAYORIENTATION, c.dmdo};
    ASSERT_EQ(ChangeDisplaySettingsEx(nullptr, &mode, nullptr, CDS_RESET, nullptr),
              DISP_CHANGE_SUCCESSFUL);
    EXPECT_EQ(readOrientation(), c.dmdo) << c.degrees;
    // Kept in the profile, where other processes and the device tool see it.
    EXPECT_EQ(device::currentProfile().orientation, c.degrees);
  }
  std::vector<device::OrientationChange> changes = device::orientationChanges();
  // The orientation was also read after every turn, so exactly four entries show that reading logs
  // nothing.
  ASSERT_EQ(changes.size(), 4u);
  for (size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].degrees, kCases[i].degrees);
    if (i > 0) {
      // Equal times are allowed, because two turns can fall within the same millisecond.
      EXPECT_GE(changes[i].elapsedMs, changes[i - 1].elapsedMs);
    }
  }
}

TEST(DisplayTest, RefusesWhatItCannotDoAndKeepsTheDisplay) {
  testing::TempDevice device;
  // withMode false passes a null record, and named true passes a device name where the other rows
  // pass null.
  struct Case {
    const char* name;
    bool named;
    DEVMODEW mode;
    bool withMode;
    DWORD flags;
    LONG result;
  };
  // The DMDO values are 0, 1, 2 and 4, so 3 lies within their range and still names no
  // orientation. The rows after the first two keep DMDO_90 or leave the record out, so that the
  // fault lies elsewhere.
  const Case kCases[] = {
      {"a DMDO value that is none",
       false,
       {sizeof(DEVMODEW), DM_DISPLAYORIENTATION, 3},
       true,
       CDS_RESET,
       DISP_CHANGE_BADMODE},
      {"degrees instead of DMDO",
       false,
       {sizeof(DEVMODEW), DM_DISPLAYORIENTATION, 90},
       true,
       CDS_RESET,
       DISP_CHANGE_BADMODE},
      {"another field",
       false,
       {sizeof(DEVMODEW), DM_DISPLAYORIENTATION | 0x1, DMDO_90},
       true,
       CDS_RESET,
       DISP_CHANGE_BADPARAM},
      {"no record", false, {}, false, CDS_RESET, DISP_CHANGE_BADPARAM},
      {"a device name",
       true,
       {sizeof(DEVMODEW), DM_DISPLAYORIENTATION, DMDO_90},
       true,
       CDS_RESET,
       DISP_CHANGE_BADPARAM},
      {"no flag",
       false,
       {sizeof(DEVMODEW), DM_DISPLAYORIENTATION, DMDO_90},
       true,
       0,
       DISP_CHANGE_BADFLAGS},
      {"both flags",
       false,
       {sizeof(DEVMODEW), DM_DISPLAYORIENTATION, DMDO_90},
       true,
       CDS_TEST | CDS_RESET,
       DISP_CHANGE_BADFLAGS},
  };
  for (const Case& c : kCases) {
    // The call takes a record it may write to, so it gets a copy and the table stays as it is.
    DEVMODEW mode = c.mode;
    EXPECT_EQ(ChangeDisplaySettingsEx(c.named ? u"DISPLAY" : nullptr, c.withMode ? &mode : nullptr,
                                      nullptr, c.flags, nullptr),
              c.result)
        << c.name;
    // Checked after every row, so a refusal that turned the display anyway is reported under its
    // own name.
    EXPECT_EQ(readOrientation(), DMDO_0) << c.name;
  }
  EXPECT_TRUE(device::orientationChanges().empty());
}

TEST(DisplayTest, AProfileChangeFromElsewhereIsSeenAtOnce) {
  testing::TempDevice device;
  EXPECT_EQ(readOrientation(), DMDO_0);
  // This goes round ChangeDisplaySettingsEx and writes degrees straight into the profile. The next
  // read must give DMDO_180, so the orientation may not come from an older cached value.
  ASSERT_TRUE(device::updateProfile([](device::Profile& p) { p.orientation = 180; }));
  EXPECT_EQ(readOrientation(), DMDO_180);
  // A profile line the device cannot take leaves the orientation as it was.
  EXPECT_FALSE(device::setDisplayOrientation(45));
  EXPECT_EQ(readOrientation(), DMDO_180);
}

}  // namespace
}  // namespace ce
