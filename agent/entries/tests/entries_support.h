// Test support for the entries: device files made and read directly (not
// through the code under test), a snapshot of the whole device file system,
// application records built by hand, and the folders of the device.
#pragma once

#include "agent/entries/entries.h"
#include "support.h"

#include <map>
#include <optional>
#include <string>

namespace kvl::testing {

// Device paths ("\Windows\Desktop\x.qdagent"), created with every folder.
void WriteDeviceFile(const std::string& path, const std::string& bytes);
std::optional<std::string> ReadDeviceFile(const std::string& path);
bool DeviceFileExists(const std::string& path);
bool DeviceFolderExists(const std::string& path);
void MakeDeviceFolder(const std::string& path);

// Every file and folder of the device with its bytes (folders map to "/").
using FileTree = std::map<std::string, std::string>;
FileTree SnapshotFiles();

// Every key (mapped to "<key>") and value (mapped to its type and bytes) of
// HKLM and HKCU, named "HKLM\\path" and "HKLM\\path|value".
using RegistryTree = std::map<std::string, std::string>;
RegistryTree SnapshotRegistry();

// A launch file's text for a display name and a cookie element.
std::string LaunchFileText(const std::string& inName, const std::string& fName,
                           const std::string& cookie);

// The device folder by GetFolderByName's name, without a trailing separator.
std::string DeviceFolder(const char* name);

// An application record as the portal's walk hands it over.
struct TestApp {
  std::string inName;
  std::string fName;
  std::string folder;
  std::string startMenuFolder;
  bool rootIsPrograms = false;
};
// Appends the application's record through the given AppDataCallback.
void RecordApp(ShortcutListBuilder& builder, const TestApp& app,
               int (*callback)(void*, void*, PortalError*) = Appcln_RecordAppPaths);

// The application-set answer for the apps, as the cache keeps it.
std::string AppSetText(const std::vector<TestApp>& apps);

class EntriesTest : public PortalTest {
 protected:
  EntriesTest();
  ~EntriesTest() override;
};

}  // namespace kvl::testing
