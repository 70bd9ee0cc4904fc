// One module table per process: a system library linked to the core library
// asks it about its own module while it attaches, and sees what the program
// that loaded it sees.
#include <ce/module.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace ce {
namespace {
namespace fs = std::filesystem;

TEST(ModulePlatformTest, LibrarySeesItsOwnModuleWhileAttaching) {
  testing::TempDevice device;
  fs::create_directories(device.fs() / "Windows");
  fs::copy_file(CE_TEST_PLATFORM_LIBRARY, device.fs() / "Windows" / "PlatformProbe.dll");

  HMODULE module = LoadLibraryW(u"platformprobe");
  ASSERT_NE(module, nullptr) << GetLastError();
  char handle[32];
  std::snprintf(handle, sizeof handle, "%p", static_cast<void*>(module));
  std::ifstream in(device.fs() / "dllmain.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log, std::string("attach ") + handle + "\n\\Windows\\PlatformProbe.dll " + handle + "\n");
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
}  // namespace ce
