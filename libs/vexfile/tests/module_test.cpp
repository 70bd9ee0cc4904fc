// VEXFile and Logging loaded as the engine loads them, through the platform's
// module table and by exported name: a failure that VEXFile reports is the
// last error that Logging hands out, one slot for the process.
#include "libs/logging/logging.h"
#include "libs/vexfile/vexfile.h"

#include <ce/module.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <link.h>
#include <string>
#include <strings.h>

namespace {

// The cast is unchecked, so callers pass decltype(&Function) to keep the signature tied to the
// header. A name that is not exported gives null.
template <typename Procedure>
Procedure procedure(ce::HMODULE module, const char* name) {
  return reinterpret_cast<Procedure>(ce::GetProcAddressA(module, name));
}

TEST(VEXFileModuleTest, OneLastErrorAcrossTheLibraries) {
  ce::testing::TempDevice device;
  // Maps the module names to the built library files, so that the bare names in the LoadLibraryW
  // calls below resolve to them.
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
  // Checked before any call, since a missing export would otherwise be called through a null
  // pointer.
  ASSERT_TRUE(create && destroy && last && format && release);
  // Hidden names stay hidden.
  EXPECT_EQ(ce::GetProcAddressA(vexfile, "IniText_parse"), nullptr);
  EXPECT_EQ(ce::GetProcAddressA(vexfile, "KeyedTable_hash"), nullptr);

  // Section A lists "k" and "K", which are one key because names ignore case. Parsing therefore
  // stops with 2314, and the message names the key as "k".
  const std::string text = "[ApplicationServers]\r\nA=\r\n[A]\r\nk=1\r\nK=2\r\n";
  VEXFile* file = nullptr;
  EXPECT_EQ(create(&file, text.data(), static_cast<uint32_t>(text.size())), 2314);
  EXPECT_EQ(file, nullptr);
  // The error was stored by code inside VEXFile but is fetched through a function of Logging. It
  // is non-null only if both use the same slot.
  VEXClientError* error = last();
  ASSERT_NE(error, nullptr);
  char message[512];
  uint32_t size = sizeof message;
  ASSERT_EQ(format(error, 0, message, &size), 0);
  EXPECT_STREQ(message,
               "The VEX Client received a corrupt VEX File.  VEX File section A contains duplicate "
               "keys named (k)");
  release(error);
  // The failed create left `file` null, so this also covers destroying a null handle.
  destroy(file);

  EXPECT_TRUE(ce::FreeLibrary(vexfile));
  EXPECT_TRUE(ce::FreeLibrary(logging));
}

// How many images in the process hold Logging, whatever their file is called.
int loadedLoggingCopies() {
  // Counts by base name, ignoring case, because the same library may be mapped under its build
  // name or its installed name. An image without a slash in its name is compared whole. The
  // callback returns 0 because any other value would end dl_iterate_phdr's walk early.
  int copies = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* count) {
        const char* slash = std::strrchr(info->dlpi_name, '/');
        const char* name = slash ? slash + 1 : info->dlpi_name;
        if (strcasecmp(name, "libLogging.so") == 0 || strcasecmp(name, "Logging.dll") == 0)
          ++*static_cast<int*>(count);
        return 0;
      },
      &copies);
  return copies;
}

// The ways a program reaches Logging while VEXFile, installed on the device,
// brings it in through its link dependency: before or after VEXFile, by the
// device path the device tool installs it under or by bare name in any case.
struct ReachCase {
  const char* name;
  const char16_t* logging;
  bool loggingFirst;
};

// GoogleTest finds this by argument-dependent look-up and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const ReachCase& c, std::ostream* out) { *out << c.name; }

class OneLoggingCopyTest : public ::testing::TestWithParam<ReachCase> {};

TEST_P(OneLoggingCopyTest, LastErrorSetThroughVEXFileIsReadThroughLoggingDll) {
  const ReachCase& c = GetParam();
  ce::testing::TempDevice device;
  // Logging is installed twice, beside VEXFile and in \Windows, as two separate files. Loading
  // both would give two images with two last-error slots, which is what the count below must rule
  // out.
  std::filesystem::path folder = device.fs() / "Program Files" / "Korvel";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(LOGGING_LIBRARY_PATH, folder / "Logging.dll");
  std::filesystem::copy_file(VEXFILE_LIBRARY_PATH, folder / "VEXFile.dll");
  std::filesystem::create_directories(device.fs() / "Windows");
  std::filesystem::copy_file(LOGGING_LIBRARY_PATH, device.fs() / "Windows" / "Logging.dll");

  ce::HMODULE logging = nullptr;
  // Exactly one of the two conditional loads runs, so Logging is requested either before VEXFile's
  // link dependency brings it in or after.
  if (c.loggingFirst) logging = ce::LoadLibraryW(c.logging);
  ce::HMODULE vexfile = ce::LoadLibraryW(u"\\Program Files\\Korvel\\VEXFile.dll");
  if (!c.loggingFirst) logging = ce::LoadLibraryW(c.logging);
  ASSERT_NE(vexfile, nullptr) << c.name;
  ASSERT_NE(logging, nullptr) << c.name;
  EXPECT_EQ(loadedLoggingCopies(), 1) << c.name;
  // Every other way of naming it gives the same module.
  for (const char16_t* other : {u"\\Program Files\\Korvel\\Logging.dll",
                                u"\\program files\\korvel\\LOGGING.DLL", u"logging"}) {
    ce::HMODULE again = ce::LoadLibraryW(other);
    EXPECT_EQ(again, logging) << c.name;
    // Each successful load is paired with a free, so that the two FreeLibrary calls at the end
    // drop only the references taken at the top.
    ce::FreeLibrary(again);
  }
  // GetModuleHandleW takes no reference, so there is nothing to free here.
  EXPECT_EQ(ce::GetModuleHandleW(u"Logging.dll"), logging) << c.name;

  auto create = procedure<decltype(&VEXFile_create)>(vexfile, "VEXFile_create");
  // Used below to empty the slot before the failing create, so a non-null error afterwards can
  // only come from that call.
  auto set = procedure<decltype(&VEXClientError_setThreadErrorMessage)>(
      logging, "VEXClientError_setThreadErrorMessage");
  auto last = procedure<decltype(&VEXClientError_getThreadErrorMessage)>(
      logging, "VEXClientError_getThreadErrorMessage");
  auto release = procedure<decltype(&VEXClientError_destroy)>(logging, "VEXClientError_destroy");
  ASSERT_TRUE(create && set && last && release) << c.name;
  set(nullptr);
  const std::string text = "[ApplicationServers]\r\nA=\r\n[A]\r\nk=1\r\nK=2\r\n";
  VEXFile* file = nullptr;
  EXPECT_EQ(create(&file, text.data(), static_cast<uint32_t>(text.size())), 2314) << c.name;
  VEXClientError* error = last();
  EXPECT_NE(error, nullptr) << c.name << ": VEXFile reported into another copy of Logging";
  release(error);

  EXPECT_TRUE(ce::FreeLibrary(vexfile));
  EXPECT_TRUE(ce::FreeLibrary(logging));
}

// Tests are named by index because GoogleTest allows only letters, digits and underscores in these
// names, while the case names hold spaces, commas and a backslash. The readable name appears in
// the failure messages instead.
INSTANTIATE_TEST_SUITE_P(
    Reach, OneLoggingCopyTest,
    ::testing::Values(
        ReachCase{"device path, after VEXFile", u"\\Program Files\\Korvel\\Logging.dll", false},
        ReachCase{"device path, before VEXFile", u"\\Program Files\\Korvel\\Logging.dll", true},
        ReachCase{"other case, after VEXFile", u"\\PROGRAM FILES\\korvel\\logging.dll", false},
        ReachCase{"\\Windows copy, after VEXFile", u"\\Windows\\Logging.dll", false},
        ReachCase{"\\Windows copy, before VEXFile", u"\\Windows\\Logging.dll", true}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
