// The seeded classes of the file-type round trip and the two applications
// that register over them, shared by the test and the peer process that is
// killed half-way. Registry access here goes straight to the platform.
#pragma once

#include "agent/entries/entries.h"
#include "agent/runtime/services.h"

#include <ce/registry.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvl::testing::file_types {

inline std::u16string wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

inline void setValue(ce::HKEY root, const std::string& path, const std::string& name,
                     ce::DWORD type, const std::vector<uint8_t>& data) {
  ce::HKEY key = nullptr;
  ce::RegCreateKeyExW(root, wide(path).c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr);
  ce::RegSetValueExW(key, wide(name).c_str(), 0, type, data.data(),
                     static_cast<ce::DWORD>(data.size()));
  ce::RegCloseKey(key);
}

inline void setText(ce::HKEY root, const std::string& path, const std::string& name,
                    const std::string& text) {
  std::vector<uint8_t> data;
  for (unsigned char c : text) data.insert(data.end(), {c, 0});
  data.insert(data.end(), {0, 0});
  setValue(root, path, name, ce::REG_SZ, data);
}

// Whether the class key is there in HKCR.
inline bool classKeyExists(const std::string& path) {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_CLASSES_ROOT, wide(path).c_str(), 0, 0, &key) != ce::ERROR_SUCCESS)
    return false;
  ce::RegCloseKey(key);
  return true;
}

inline constexpr const char* kPdfClassId = "CLSID\\{B801CA65-A1FC-11D0-85AD-444553540000}";
inline constexpr const char* kPdfMime = "MIME\\Database\\Content Type\\application/pdf";

// The device's own associations before the agent runs.
inline void SeedClasses() {
  const ce::HKEY classes = ce::HKEY_CLASSES_ROOT;
  setText(classes, "Word.Document\\shell\\open\\command", "", "\\Windows\\pword.exe %1");
  setText(classes, "Word.Document\\shell\\print\\command", "", "\\Windows\\pword.exe /p %1");
  setText(classes, "Word.Document\\DefaultIcon", "", "\\Windows\\pword.exe,-1");
  setText(classes, "Word.Document", "", "Document");
  setText(classes, ".doc", "", "Word.Document");
  setText(classes, "txtfile\\shell\\open\\command", "", "notepad.exe %1");
  setText(classes, ".txt", "", "txtfile");
  setText(classes, ".txt", "Content Type", "text/plain");
  setText(classes, "AcroExch.Document\\shell\\open\\command", "",
          "\\Program Files\\Viewer\\v.exe %1");
  setText(classes, ".pdf", "", "AcroExch.Document");
  setText(classes, kPdfClassId, "", "PDF viewer");
  setText(classes, std::string(kPdfClassId) + "\\InprocServer32", "", "pdfview.dll");
  // A value longer than any fixed copy buffer: it must come back whole.
  std::vector<uint8_t> large(700);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
  setValue(classes, kPdfClassId, "Settings", ce::REG_BINARY, large);
  setText(classes, kPdfMime, "Extension", ".pdf");
}

struct TypeSpec {
  const char* typeName;
  const char* extensions;
};

// A record as the portal's walk makes it (file types from pool 1).
inline std::unique_ptr<AppDataRecord, void (*)(AppDataRecord*)> MakeApp(
    const char* inName, const char* icon, const std::vector<TypeSpec>& types) {
  auto* record = new AppDataRecord{};
  std::snprintf(record->inName, sizeof record->inName, "%s", inName);
  std::snprintf(record->icon, sizeof record->icon, "%s", icon);
  record->fileTypes.next = record->fileTypes.previous = &record->fileTypes;
  for (const TypeSpec& spec : types) {
    void* block = nullptr;
    RuntimeCalloc(sizeof(FileTypeEntry), &block);
    auto* entry = static_cast<FileTypeEntry*>(block);
    std::snprintf(entry->typeName, sizeof entry->typeName, "%s", spec.typeName);
    std::snprintf(entry->extensions, sizeof entry->extensions, "%s", spec.extensions);
    entry->link.previous = record->fileTypes.previous;
    entry->link.next = &record->fileTypes;
    record->fileTypes.previous->next = &entry->link;
    record->fileTypes.previous = &entry->link;
  }
  return {record, [](AppDataRecord* r) {
            FreeFileTypes(r);
            delete r;
          }};
}

inline std::string IconText(char fill) { return std::string(1280, fill); }

// The two applications of the round trip, in registration order.
inline std::vector<std::unique_ptr<AppDataRecord, void (*)(AppDataRecord*)>> RoundTripApps() {
  std::vector<std::unique_ptr<AppDataRecord, void (*)(AppDataRecord*)>> apps;
  apps.push_back(MakeApp("reader", IconText('B').c_str(),
                         {{"Word.Document", ".doc"}, {"Korvel.Text", ".txt.kvx"}}));
  apps.push_back(MakeApp("pdfview", IconText('C').c_str(), {{"AcroExch.Document", ".pdf"}}));
  return apps;
}

}  // namespace kvl::testing::file_types
