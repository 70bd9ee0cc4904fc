// Moving a registry key with its whole subtree, creating a key while
// learning whether it existed, and single values of any type and size. A move copies every value
// whole and deletes the source only after the whole tree was copied: a failure or a crash half-way
// leaves the source as it was.
#include "agent/entries/entries.h"
#include "agent/entries/internal.h"
#include "agent/runtime/ansi_text.h"

#include <ce/registry.h>

#include <optional>
#include <string>
#include <vector>

namespace kvl {
namespace {

// Copies, moves, reads, writes and probes registry keys through the wide registry calls,
// converting the callers' ANSI paths first. A move runs from CopyRegKeyTree through
// DuplicateRegKeyTree into copyTree, which copies one key's values with copyValues, lists its
// children with subkeysOf and calls itself for each child. Key holds one open handle and closes it
// at the end of its scope, so early returns need no cleanup. Failures are reported through the
// result; what was already written to the destination is not undone.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_) ce::RegCloseKey(key_);
  }
  // Not copyable: two objects holding one handle would both close it.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ce::HKEY get() const { return key_; }
  // Passed to the open and create calls to be filled. It does not close a handle already held, so
  // a Key is filled once.
  ce::HKEY* out() { return &key_; }

 private:
  ce::HKEY key_ = nullptr;
};

// Copies by index with type and bytes unchanged, so binary and multi-string data need no special
// case. The first failure ends it with false, and the values set so far stay in the destination.
bool copyValues(ce::HKEY source, ce::HKEY destination) {
  ce::DWORD values = 0, nameLength = 0, dataLength = 0;
  if (ce::RegQueryInfoKeyW(source, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                           &nameLength, &dataLength, nullptr, nullptr) != ce::ERROR_SUCCESS)
    return false;
  // The queried lengths are those of the longest name and data, so one pair of buffers serves the
  // whole loop. The name length excludes the terminator, which the extra elements make room for;
  // they also keep both buffers non-empty when the lengths are 0.
  std::vector<char16_t> name(nameLength + 2);
  std::vector<ce::BYTE> data(dataLength + 2);
  for (ce::DWORD i = 0; i < values; ++i) {
    // Set again for every value, since the enumeration replaces both sizes with the lengths it
    // returned; a short value would otherwise shrink the room for the next.
    ce::DWORD nameSize = static_cast<ce::DWORD>(name.size());
    ce::DWORD dataSize = static_cast<ce::DWORD>(data.size());
    ce::DWORD type = 0;
    if (ce::RegEnumValueW(source, i, name.data(), &nameSize, nullptr, &type, data.data(),
                          &dataSize) != ce::ERROR_SUCCESS)
      return false;
    if (ce::RegSetValueExW(destination, name.data(), 0, type, data.data(), dataSize) !=
        ce::ERROR_SUCCESS)
      return false;
  }
  return true;
}

// ok tells a key without subkeys (true, empty list) from a failed query or enumeration (false,
// with the names read so far).
std::vector<std::u16string> subkeysOf(ce::HKEY key, bool& ok) {
  std::vector<std::u16string> names;
  ce::DWORD count = 0, longest = 0;
  ok = ce::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr) == ce::ERROR_SUCCESS;
  if (!ok) return names;
  std::vector<char16_t> name(longest + 2);
  // The test comes before the decrement, so the body sees no wrapped unsigned index: a count of 3
  // visits 2, 1, 0 and a count of 0 visits nothing.
  for (ce::DWORD i = count; i-- > 0;) {
    ce::DWORD size = static_cast<ce::DWORD>(name.size());
    if (ce::RegEnumKeyExW(key, i, name.data(), &size, nullptr, nullptr, nullptr, nullptr) !=
        ce::ERROR_SUCCESS) {
      ok = false;
      return names;
    }
    names.emplace_back(name.data(), size);
  }
  return names;
}

// Copies the tree at source to destination (created); with an empty
// destination path only the subkeys are copied, each directly under the
// destination root.
bool copyTree(ce::HKEY sourceRoot, const std::u16string& sourcePath, ce::HKEY destinationRoot,
              const std::u16string& destinationPath) {
  Key source;
  if (ce::RegOpenKeyExW(sourceRoot, sourcePath.c_str(), 0, ce::KEY_READ, source.out()) !=
      ce::ERROR_SUCCESS)
    return false;
  // The inner scope closes the destination before the recursion, so each level keeps just its
  // source handle open.
  if (!destinationPath.empty()) {
    Key destination;
    if (ce::RegCreateKeyExW(destinationRoot, destinationPath.c_str(), 0, nullptr, 0,
                            ce::KEY_ALL_ACCESS, nullptr, destination.out(),
                            nullptr) != ce::ERROR_SUCCESS ||
        !copyValues(source.get(), destination.get()))
      return false;
  }
  bool ok = false;
  // subkeysOf sets ok before the first pass. After a failed listing the names it did return are
  // still copied, but the result is false, which keeps CopyRegKeyTree from deleting the source.
  for (const std::u16string& name : subkeysOf(source.get(), ok)) {
    // Child B goes to B under an empty destination path, and to X\B when that path is X.
    const std::u16string target = destinationPath.empty() ? name : destinationPath + u"\\" + name;
    if (!copyTree(sourceRoot, sourcePath + u"\\" + name, destinationRoot, target)) return false;
  }
  return ok;
}

}  // namespace

bool DuplicateRegKeyTree(ce::HKEY sourceRoot, ce::HKEY destinationRoot, const char* sourcePath,
                         const char* destinationPath) {
  if (sourceRoot == nullptr || destinationRoot == nullptr || sourcePath == nullptr ||
      *sourcePath == 0)
    return false;
  const std::u16string source = detail::ansiToWide(sourcePath);
  const std::u16string destination =
      destinationPath ? detail::ansiToWide(destinationPath) : std::u16string();
  // A destination that was given but converts to nothing is refused, because copyTree would take
  // the empty path for the destination root.
  if (source.empty() || (destinationPath && *destinationPath && destination.empty())) return false;
  return copyTree(sourceRoot, source, destinationRoot, destination);
}

// Returns 1 when copy and delete both succeeded. A 0 can also mean that the copy is complete but
// the delete failed, with both trees present.
int CopyRegKeyTree(ce::HKEY sourceRoot, ce::HKEY destinationRoot, const char* sourcePath,
                   const char* destinationPath) {
  if (!DuplicateRegKeyTree(sourceRoot, destinationRoot, sourcePath, destinationPath)) return 0;
  return ce::RegDeleteKeyW(sourceRoot, detail::ansiToWide(sourcePath).c_str()) == ce::ERROR_SUCCESS
             ? 1
             : 0;
}

std::optional<RegValue> ReadRegValue(ce::HKEY root, const std::string& path, const char* name) {
  Key key;
  if (ce::RegOpenKeyExW(root, detail::ansiToWide(path.c_str()).c_str(), 0, ce::KEY_READ,
                        key.out()) != ce::ERROR_SUCCESS)
    return std::nullopt;
  const std::u16string valueName = detail::ansiToWide(name);
  RegValue value;
  ce::DWORD size = 0;
  // The size asked first, then read whole: a value may grow between the two.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (ce::RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &value.type, nullptr, &size) !=
        ce::ERROR_SUCCESS)
      return std::nullopt;
    value.data.resize(size);
    const ce::LONG status = ce::RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &value.type,
                                                 value.data.data(), &size);
    if (status == ce::ERROR_SUCCESS) {
      // The value may have shrunk since its size was asked: 10 bytes expected and 6 read leave 6.
      value.data.resize(size);
      return value;
    }
    // A value that outgrew the buffer gets another attempt, with its size asked anew; other errors
    // end the read at once.
    if (status != ce::ERROR_MORE_DATA) return std::nullopt;
  }
  return std::nullopt;
}

// Creates the key when it is missing; a key made here stays even if setting the value fails.
bool WriteRegValue(ce::HKEY root, const std::string& path, const char* name,
                   const RegValue& value) {
  Key key;
  if (ce::RegCreateKeyExW(root, detail::ansiToWide(path.c_str()).c_str(), 0, nullptr, 0,
                          ce::KEY_ALL_ACCESS, nullptr, key.out(), nullptr) != ce::ERROR_SUCCESS)
    return false;
  return ce::RegSetValueExW(key.get(), detail::ansiToWide(name).c_str(), 0, value.type,
                            value.data.data(),
                            static_cast<ce::DWORD>(value.data.size())) == ce::ERROR_SUCCESS;
}

// A key that is missing or cannot be queried counts as not empty, so true means it exists and
// holds neither subkeys nor values.
bool KeyIsEmpty(ce::HKEY root, const std::string& path) {
  Key key;
  if (ce::RegOpenKeyExW(root, detail::ansiToWide(path.c_str()).c_str(), 0, ce::KEY_READ,
                        key.out()) != ce::ERROR_SUCCESS)
    return false;
  ce::DWORD subkeys = 0, values = 0;
  return ce::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                              &values, nullptr, nullptr, nullptr, nullptr) == ce::ERROR_SUCCESS &&
         subkeys == 0 && values == 0;
}

int CreateKeyState(ce::HKEY root, const char* path) {
  const std::u16string wide = detail::ansiToWide(path);
  // Also catches a path that converts to nothing, before any key is touched.
  if (wide.empty()) return kCreateKeyFailed;
  Key key;
  ce::DWORD disposition = 0;
  if (ce::RegCreateKeyExW(root, wide.c_str(), 0, nullptr, 0, ce::KEY_ALL_ACCESS, nullptr, key.out(),
                          &disposition) != ce::ERROR_SUCCESS)
    return kCreateKeyFailed;
  return disposition == ce::REG_CREATED_NEW_KEY ? kCreateKeyCreated : kCreateKeyExisted;
}

}  // namespace kvl
