// Test support for the entries.
#include "entries_support.h"

#include "agent/runtime/folders.h"

#include <ce/file.h>
#include <ce/registry.h>
#include <ce/host/device.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvl::testing {
namespace {

// Builds inputs for the entry tests and captures the device state they leave behind. Device paths
// are widened one byte per unit and resolved to host paths, so file bytes pass through standard
// streams while folder creation and attribute checks use the device calls. The two snapshots
// flatten the registry and the file system into string maps that can be compared whole. A TestApp
// can be turned either into a record handed to a callback or into answer text.
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Fatal assertions need a void function, so a failed resolve is only recorded here and the path is
// still returned; WriteDeviceFile then checks its stream itself.
std::filesystem::path hostPath(const std::string& path) {
  std::filesystem::path host;
  EXPECT_EQ(ce::device::resolvePath(wide(path), host), ce::ERROR_SUCCESS) << path;
  return host;
}

// Works on the input one character at a time, so the ampersand of an entity just added is not
// escaped again. Quotes pass through, which suits element text but not attribute values.
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string narrow(const char16_t* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) out += static_cast<char>(text[i]);
  return out;
}

// Walks depth first, with path used to open the key and label used to name it in the tree. A key
// that cannot be opened adds nothing, and its subkeys are skipped with it.
void snapshotKey(ce::HKEY root, const std::u16string& path, const std::string& label,
                 RegistryTree& tree) {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(root, path.c_str(), 0, 0, &key) != ce::ERROR_SUCCESS) return;
  tree[label] = "<key>";
  for (ce::DWORD i = 0;; ++i) {
    char16_t name[1024];
    ce::DWORD nameLength = 1024;
    ce::DWORD type = 0;
    ce::DWORD size = 0;
    // With no data buffer this call yields only the type and byte count, which size the string for
    // the second call.
    if (ce::RegEnumValueW(key, i, name, &nameLength, nullptr, &type, nullptr, &size) !=
        ce::ERROR_SUCCESS)
      break;
    std::string data(size, '\0');
    // The first call replaced the capacity with the name's length. For a name of 4 characters,
    // passing 4 again would leave no room for the terminator.
    nameLength = 1024;
    ce::RegEnumValueW(key, i, name, &nameLength, nullptr, &type,
                      reinterpret_cast<ce::BYTE*>(data.data()), &size);
    // A DWORD value has type 4, so it is stored as "4:" followed by its four raw bytes.
    tree[label + "|" + narrow(name, nameLength)] = std::to_string(type) + ":" + data;
  }
  // Child names are gathered first so that the key can be closed before recursing, which keeps one
  // handle open at a time however deep the tree is.
  std::vector<std::u16string> children;
  for (ce::DWORD i = 0;; ++i) {
    char16_t name[1024];
    ce::DWORD nameLength = 1024;
    if (ce::RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
        ce::ERROR_SUCCESS)
      break;
    children.emplace_back(name, nameLength);
  }
  ce::RegCloseKey(key);
  for (const std::u16string& child : children)
    snapshotKey(root, path.empty() ? child : path + u"\\" + child,
                label + "\\" + narrow(child.data(), child.size()), tree);
}

}  // namespace

RegistryTree SnapshotRegistry() {
  RegistryTree tree;
  snapshotKey(ce::HKEY_LOCAL_MACHINE, u"", "HKLM", tree);
  snapshotKey(ce::HKEY_CURRENT_USER, u"", "HKCU", tree);
  return tree;
}

void MakeDeviceFolder(const std::string& path) {
  std::string partial;
  size_t at = 0;
  while (at != std::string::npos) {
    // Searching from at + 1 skips the leading separator. For "\Windows\Desktop" the first hit is
    // 8, giving "\Windows"; the next search finds nothing, so the whole path is created and the
    // loop ends. Results are ignored because parents often exist already.
    at = path.find('\\', at + 1);
    partial = path.substr(0, at);
    if (!partial.empty()) ce::CreateDirectoryW(wide(partial).c_str(), nullptr);
  }
}

void WriteDeviceFile(const std::string& path, const std::string& bytes) {
  // The stream does not create folders, so the parent comes first. The path must contain a
  // separator; for "\x.txt" the parent is empty and no folder is made.
  MakeDeviceFolder(path.substr(0, path.rfind('\\')));
  std::ofstream file(hostPath(path), std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(file) << path;
  file << bytes;
}

std::optional<std::string> ReadDeviceFile(const std::string& path) {
  std::filesystem::path host;
  if (ce::device::resolvePath(wide(path), host) != ce::ERROR_SUCCESS) return {};
  std::ifstream file(host, std::ios::binary);
  // Some hosts let a folder be opened as a stream, hence the separate check. An existing empty
  // file gives an empty string, which stays distinct from no value.
  if (!file || std::filesystem::is_directory(host)) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool DeviceFileExists(const std::string& path) {
  const ce::DWORD attributes = ce::GetFileAttributesW(wide(path).c_str());
  return attributes != ce::INVALID_FILE_ATTRIBUTES &&
         (attributes & ce::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DeviceFolderExists(const std::string& path) {
  const ce::DWORD attributes = ce::GetFileAttributesW(wide(path).c_str());
  // The invalid value has all bits set, so it would pass the folder test if it were not ruled out
  // first.
  return attributes != ce::INVALID_FILE_ATTRIBUTES &&
         (attributes & ce::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileTree SnapshotFiles() {
  FileTree tree;
  const std::filesystem::path root = ce::device::fsRoot();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // The relative path gains a leading separator and is then switched to device separators, so
    // "Windows/a.txt" becomes "\Windows\a.txt".
    const std::string name = "\\" + std::filesystem::relative(entry.path(), root).string();
    std::string device = name;
    for (char& c : device)
      if (c == '/') c = '\\';
    if (entry.is_directory()) {
      tree[device] = "/";
    } else {
      std::ifstream file(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      tree[device] = text.str();
    }
  }
  return tree;
}

std::string LaunchFileText(const std::string& inName, const std::string& fName,
                           const std::string& cookie) {
  // The cookie follows the closing element and is not escaped, since it is already markup.
  return "<AppData><InName>" + xmlEscape(inName) + "</InName><FName>" + xmlEscape(fName) +
         "</FName><ClientType>vex30</ClientType></AppData>" + cookie;
}

std::string DeviceFolder(const char* name) {
  char buffer[1041] = "";
  GetFolderByName(name, buffer, sizeof buffer);
  // The loop below stops at one character, so the root "\" is kept.
  std::string folder = buffer;
  while (folder.size() > 1 && folder.back() == '\\') folder.pop_back();
  return folder;
}

void RecordApp(ShortcutListBuilder& builder, const TestApp& app,
               int (*callback)(void*, void*, PortalError*)) {
  AppDataRecord record{};
  // An empty circular list points to itself; the zeroed record alone would leave null links.
  record.fileTypes.next = record.fileTypes.previous = &record.fileTypes;
  std::snprintf(record.inName, sizeof record.inName, "%s", app.inName.c_str());
  std::snprintf(record.fName, sizeof record.fName, "%s", app.fName.c_str());
  std::snprintf(record.folder, sizeof record.folder, "%s", app.folder.c_str());
  std::snprintf(record.startMenuFolder, sizeof record.startMenuFolder, "%s",
                app.startMenuFolder.c_str());
  record.startMenuRootIsPrograms = app.rootIsPrograms ? 1 : 0;
  const std::string element = "<AppData/>";
  // The descriptor points at locals of this function, so the callback must copy whatever it keeps
  // beyond the call.
  AppDataDescriptor descriptor{element.c_str(), element.size(), &record, kAppDataRecordSize};
  EXPECT_EQ(callback(&builder, &descriptor, nullptr), 0);
}

// Carries the same fields as RecordApp, but as text. The root attribute appears only when
// rootIsPrograms is set, and no apps gives an empty set.
std::string AppSetText(const std::vector<TestApp>& apps) {
  std::string text =
      "<?xml version=\"1.0\"?><TarnelProtocol version=\"4.1\"><ResponseAppData><AppDataSet>";
  for (const TestApp& app : apps) {
    text +=
        "<AppData><InName>" + xmlEscape(app.inName) + "</InName><FName>" + xmlEscape(app.fName) +
        "</FName><ClientType>vex30</ClientType><Details><Settings>" + "<Folder>" +
        xmlEscape(app.folder) + "</Folder><AppInStartmenu value=\"true\"" +
        (app.rootIsPrograms ? " root=\"programs\"" : "") + ">" + xmlEscape(app.startMenuFolder) +
        "</AppInStartmenu><PublisherName>Farm</PublisherName>" + "</Settings></Details></AppData>";
  }
  return text + "</AppDataSet></ResponseAppData></TarnelProtocol>";
}

// This state lives outside the fixture, so it is reset before and after each test to keep tests
// independent of their order.
EntriesTest::EntriesTest() {
  detail::resetFolders();
  detail::forgetPendingRestoreList();
}
EntriesTest::~EntriesTest() {
  detail::resetFolders();
  detail::forgetPendingRestoreList();
}

}  // namespace kvl::testing
