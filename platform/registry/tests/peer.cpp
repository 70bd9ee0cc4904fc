// A second process on the test's device (KORVEL_DEVICE_ROOT is inherited).
//   peer set KEY NAME TEXT      writes TEXT as a REG_SZ under HKCU\KEY
//   peer get KEY NAME           prints the REG_SZ HKCU\KEY NAME to stdout
//   peer delete PATH            deletes HKCU\PATH with its subtree
//   peer unset KEY NAME         deletes the value HKCU\KEY NAME
//   peer burst KEY FIRST COUNT  writes burst items FIRST.. FIRST+COUNT-1, each
//                               reported on descriptor 3 once committed
//   peer kill-at N create PATH  creates HKCU\PATH, killed right after the
//                               call's N-th change of the store
//   peer kill-at N delete PATH  deletes HKCU\PATH with its subtree, likewise
// Exit codes: 0 done, 2 not found, 3 a registry call failed, 64 bad usage.
#include "burst.h"

#include <ce/registry.h>
#include <ce/utf16.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace ce;

namespace {

int openKey(const char* path, HKEY* key) {
  std::u16string wide = utf8ToWide(path);
  return RegCreateKeyExW(HKEY_CURRENT_USER, wide.c_str(), 0, nullptr, 0, 0, nullptr, key, nullptr);
}

int set(const char* path, const char* name, const char* text) {
  HKEY key;
  if (openKey(path, &key) != ERROR_SUCCESS) return 3;
  std::u16string wideName = utf8ToWide(name);
  std::u16string value = utf8ToWide(text);
  LONG rc =
      RegSetValueExW(key, wideName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 0 : 3;
}

// Opens HKCU\PATH if it is there; gives an exit code.
int openExisting(const char* path, HKEY* key) {
  std::u16string widePath = utf8ToWide(path);
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, widePath.c_str(), 0, 0, key);
  if (rc == ERROR_FILE_NOT_FOUND) return 2;
  return rc == ERROR_SUCCESS ? 0 : 3;
}

int get(const char* path, const char* name) {
  HKEY key;
  if (int code = openExisting(path, &key)) return code;
  std::u16string wideName = utf8ToWide(name);
  char16_t buffer[512] = {};
  DWORD size = sizeof(buffer) - sizeof(char16_t);
  DWORD type = 0;
  LONG rc = RegQueryValueExW(key, wideName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                             &size);
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return 2;
  if (rc != ERROR_SUCCESS || type != REG_SZ) return 3;
  std::string text = wideToUtf8(buffer);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int removeKey(const char* path) {
  std::u16string wide = utf8ToWide(path);
  LONG rc = RegDeleteKeyW(HKEY_CURRENT_USER, wide.c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return 2;
  return rc == ERROR_SUCCESS ? 0 : 3;
}

int unset(const char* path, const char* name) {
  HKEY key;
  if (int code = openExisting(path, &key)) return code;
  std::u16string wideName = utf8ToWide(name);
  LONG rc = RegDeleteValueW(key, wideName.c_str());
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return 2;
  return rc == ERROR_SUCCESS ? 0 : 3;
}

int burst(const char* path, long first, long count) {
  HKEY key;
  if (openKey(path, &key) != ERROR_SUCCESS) return 3;
  for (long i = first; i < first + count; ++i) {
    const auto index = static_cast<uint32_t>(i);
    if (ce::registry::testing::writeBurstItem(key, index) != ERROR_SUCCESS) return 3;
    // Reported only once both writes have returned, so committed.
    if (::write(3, &index, sizeof(index)) != sizeof(index)) return 3;
  }
  RegCloseKey(key);
  return 0;
}

// Runs one write that is killed after its `at`-th change; 0 when it was not.
int killedWrite(long at, const char* op, const char* path) {
  std::u16string wide = utf8ToWide(path);
  faults::setRegistryWriteFault(static_cast<unsigned>(at), faults::RegistryFault::Kill);
  if (std::strcmp(op, "create") == 0) {
    HKEY key;
    return RegCreateKeyExW(HKEY_CURRENT_USER, wide.c_str(), 0, nullptr, 0, 0, nullptr, &key,
                           nullptr) == ERROR_SUCCESS
               ? 0
               : 3;
  }
  if (std::strcmp(op, "delete") == 0)
    return RegDeleteKeyW(HKEY_CURRENT_USER, wide.c_str()) == ERROR_SUCCESS ? 0 : 3;
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "set") == 0) return set(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "get") == 0) return get(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "delete") == 0) return removeKey(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "unset") == 0) return unset(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "burst") == 0)
    return burst(argv[2], std::strtol(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10));
  if (argc == 5 && std::strcmp(argv[1], "kill-at") == 0)
    return killedWrite(std::strtol(argv[2], nullptr, 10), argv[3], argv[4]);
  std::fprintf(stderr, "usage: peer set|get|delete|unset|burst|kill-at ...\n");
  return 64;
}
