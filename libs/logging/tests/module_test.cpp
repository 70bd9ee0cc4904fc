// A program that links Logging and also loads it through the module table, by
// its installed device path or by bare name in any case, holds one copy: the
// last error set through one is read through the other.
#include "libs/logging/logging.h"

#include <ce/module.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(LoggingModuleTest, LoadedByAnyNameIsTheLinkedCopy) {
  ce::testing::TempDevice device;
  std::filesystem::create_directories(device.fs() / "Windows");
  std::filesystem::copy_file(LOGGING_LIBRARY_PATH, device.fs() / "Windows" / "Logging.dll");

  for (const char16_t* name : {u"\\Windows\\Logging.dll", u"/windows/LOGGING.DLL", u"Logging.dll",
                               u"logging", u"LOGGING.dll"}) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(name)));
    ce::HMODULE logging = ce::LoadLibraryW(name);
    ASSERT_NE(logging, nullptr);
    auto set = reinterpret_cast<decltype(&VEXClientError_setThreadErrorMessage)>(
        ce::GetProcAddressA(logging, "VEXClientError_setThreadErrorMessage"));
    auto last = reinterpret_cast<decltype(&VEXClientError_getThreadErrorMessage)>(
        ce::GetProcAddressA(logging, "VEXClientError_getThreadErrorMessage"));
    EXPECT_EQ(set, &VEXClientError_setThreadErrorMessage);
    EXPECT_EQ(last, &VEXClientError_getThreadErrorMessage);
    ASSERT_TRUE(set && last);

    // Set through the linked copy, read through the loaded one, and back.
    VEXClientError* error = VEXClientError_create(2314, 0);
    ASSERT_NE(error, nullptr);
    VEXClientError_setThreadErrorMessage(error);
    VEXClientError_destroy(error);
    VEXClientError* seen = last();
    EXPECT_NE(seen, nullptr);
    VEXClientError_destroy(seen);
    set(nullptr);
    EXPECT_EQ(VEXClientError_getThreadErrorMessage(), nullptr);
    EXPECT_TRUE(ce::FreeLibrary(logging));
  }
}

}  // namespace
