// VEXFile and Logging loaded as the engine loads them, through the platform's
// module table and by exported name: a failure that VEXFile reports is the
// last error that Logging hands out, one slot for the process.
#include "libs/logging/logging.h"
#include "libs/vexfile/vexfile.h"

#include <ce/module.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <string>

namespace {

template <typename Procedure>
Procedure procedure(ce::HMODULE module, const char* name) {
  return reinterpret_cast<Procedure>(ce::GetProcAddressA(module, name));
}

TEST(VEXFileModuleTest, OneLastErrorAcrossTheLibraries) {
  ce::testing::TempDevice device;
  ce::module::registerLibraryFile(u"VEXFile.dll", VEXFILE_LIBRARY_PATH);
  ce::module::registerLibraryFile(u"Logging.dll", LOGGING_LIBRARY_PATH);
  ce::HMODULE vexfile = ce::LoadLibraryW(u"VEXFile.dll");
  ce::HMODULE logging = ce::LoadLibraryW(u"Logging.dll");
  ASSERT_NE(vexfile, nullptr);
  ASSERT_NE(logging, nullptr);

  auto create = procedure<decltype(&VEXFile_create)>(vexfile, "VEXFile_create");
  auto destroy = procedure<decltype(&VEXFile_destroy)>(vexfile, "VEXFile_destroy");
  auto last = procedure<decltype(&VEXClientError_getThreadErrorMessage)>(
      logging, "VEXClientError_getThreadErrorMessage");
  auto format = procedure<decltype(&VEXClientError_format)>(logging, "VEXClientError_format");
  auto release = procedure<decltype(&VEXClientError_destroy)>(logging, "VEXClientError_destroy");
  ASSERT_TRUE(create && destroy && last && format && release);
  // Hidden names stay hidden.
  EXPECT_EQ(ce::GetProcAddressA(vexfile, "IniText_parse"), nullptr);
  EXPECT_EQ(ce::GetProcAddressA(vexfile, "KeyedTable_hash"), nullptr);

  const std::string text = "[ApplicationServers]\r\nA=\r\n[A]\r\nk=1\r\nK=2\r\n";
  VEXFile* file = nullptr;
  EXPECT_EQ(create(&file, text.data(), static_cast<uint32_t>(text.size())), 2314);
  EXPECT_EQ(file, nullptr);
  VEXClientError* error = last();
  ASSERT_NE(error, nullptr);
  char message[512];
  uint32_t size = sizeof message;
  ASSERT_EQ(format(error, 0, message, &size), 0);
  EXPECT_STREQ(message,
               "The VEX Client received a corrupt VEX File.  VEX File section A contains duplicate "
               "keys named (k)");
  release(error);
  destroy(file);

  EXPECT_TRUE(ce::FreeLibrary(vexfile));
  EXPECT_TRUE(ce::FreeLibrary(logging));
}

}  // namespace
