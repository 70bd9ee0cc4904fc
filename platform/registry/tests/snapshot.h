// The whole content of a registry subtree as text: every key's path, and each
// value's name, type and bytes, in enumeration order. Two snapshots are equal
// exactly when nothing under the key changed.
#pragma once

#include <ce/registry.h>
#include <ce/utf16.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ce::registry::testing {

inline void appendSnapshot(HKEY key, const std::string& path, std::string& out) {
  out += path + "\n";
  for (DWORD i = 0;; ++i) {
    std::u16string name(REG_MAX_VALUE_NAME + 1, u'\0');
    DWORD length = REG_MAX_VALUE_NAME + 1;
    DWORD type = 0;
    DWORD size = 0;
    LONG rc = RegEnumValueW(key, i, name.data(), &length, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) {
      if (rc != ERROR_NO_MORE_ITEMS) out += "  <value enumeration failed>\n";
      break;
    }
    name.resize(length);
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key, name.c_str(), nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS)
      out += "  <value unreadable>";
    out += "  " + wideToUtf8(name) + " " + std::to_string(type) + ":";
    for (BYTE b : data) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", b);
      out += hex;
    }
    out += "\n";
  }
  for (DWORD i = 0;; ++i) {
    char16_t name[REG_MAX_KEY_NAME + 1];
    DWORD length = REG_MAX_KEY_NAME + 1;
    LONG rc = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
      if (rc != ERROR_NO_MORE_ITEMS) out += "<key enumeration failed>\n";
      break;
    }
    std::u16string child(name, length);
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, child.c_str(), 0, 0, &sub) != ERROR_SUCCESS) {
      out += path + "\\" + wideToUtf8(child) + " <cannot open>\n";
      continue;
    }
    appendSnapshot(sub, path + "\\" + wideToUtf8(child), out);
    RegCloseKey(sub);
  }
}

// The subtrees of both stored roots.
inline std::string snapshot() {
  std::string out;
  appendSnapshot(HKEY_LOCAL_MACHINE, "HKLM", out);
  appendSnapshot(HKEY_CURRENT_USER, "HKCU", out);
  return out;
}

}  // namespace ce::registry::testing
