// Compiled-in resources per module: string tables by language, dialog
// templates, bitmaps and icons, found by module, type, id and language.
#include "internal.h"

#include <ce/host/device.h>

#include <algorithm>
#include <tuple>

namespace ce {
namespace user::detail {
namespace {

// Maps each module to its table. Tables are not copied, and pointers into them are handed out as
// resource handles, so a table has to outlive both its registration and those handles.
struct Registry {
  std::mutex lock;
  std::map<HMODULE, const ResourceTable*> tables;
};

Registry& registry() {
  static Registry* instance = new Registry;  // lives until exit, on purpose
  return *instance;
}

// Null means the program's own module. Registration and lookup both go through here, so a table
// registered under null is also found by the module's real handle.
HMODULE normalModule(HMODULE module) { return module ? module : GetModuleHandleW(nullptr); }

const ResourceTable* tableOf(HMODULE module) {
  // The lock covers the map alone; the caller reads the table after it is released.
  std::lock_guard guard(registry().lock);
  auto it = registry().tables.find(normalModule(module));
  return it == registry().tables.end() ? nullptr : it->second;
}

// Reads the number that a resource name carries in place of a pointer. It has a meaning only after
// IS_INTRESOURCE accepted the name; RT_STRING gives 6.
UINT numberOf(LPCWSTR name) { return static_cast<UINT>(reinterpret_cast<uintptr_t>(name)); }

// The entry of a type and id: in `language` when given (exactly), else in
// the user's default language, then 1033, then neutral, then any.
const ResourceEntry* findEntry(const ResourceTable& table, UINT type, UINT id, int language) {
  const ResourceEntry* any = nullptr;
  auto matches = [&](WORD lang) -> const ResourceEntry* {
    for (size_t i = 0; i < table.resourceCount; ++i) {
      const ResourceEntry& e = table.resources[i];
      if (e.type == type && e.id == id && e.language == lang) return &e;
    }
    return nullptr;
  };
  // A negative language means none was given. 0 cannot serve for that, as it is the neutral
  // language and may be asked for exactly.
  if (language >= 0) return matches(static_cast<WORD>(language));
  // With a user language of 1031 and entries in 1033 and neutral, the 1033 entry is returned. The
  // loop after this one takes the first entry in table order, whatever its language.
  for (WORD lang : {device::profile().userLanguage, LANG_ENGLISH_US, LANG_NEUTRAL})
    if (const ResourceEntry* e = matches(lang)) return e;
  for (size_t i = 0; i < table.resourceCount && !any; ++i) {
    const ResourceEntry& e = table.resources[i];
    if (e.type == type && e.id == id) any = &e;
  }
  return any;
}

// Follows the same language order as findEntry, over the table's strings.
const StringEntry* findString(const ResourceTable& table, UINT id, int language) {
  auto matches = [&](WORD lang) -> const StringEntry* {
    for (size_t i = 0; i < table.stringCount; ++i)
      if (table.strings[i].id == id && table.strings[i].language == lang) return &table.strings[i];
    return nullptr;
  };
  if (language >= 0) return matches(static_cast<WORD>(language));
  for (WORD lang : {device::profile().userLanguage, LANG_ENGLISH_US, LANG_NEUTRAL})
    if (const StringEntry* e = matches(lang)) return e;
  for (size_t i = 0; i < table.stringCount; ++i)
    if (table.strings[i].id == id) return &table.strings[i];
  return nullptr;
}

// A missing entry or null text is passed on as an empty string. Without a buffer or room in it
// nothing is written and the result is 0.
int copyString(const StringEntry* entry, LPWSTR buffer, int capacity) {
  if (!buffer || capacity <= 0) return 0;
  return copyText(entry && entry->text ? textOf(entry->text) : std::u16string(), buffer, capacity);
}

// String tables as the device stores them: blocks of 16 strings, block n
// holding ids (n - 1) * 16 to (n - 1) * 16 + 15, each string a 16-bit count
// and its characters (no terminator). Blocks are built on first use and kept.
struct StringBlock {
  // entry.data points into units, so units must not change once entry is filled in.
  std::vector<char16_t> units;
  ResourceEntry entry{};
};

const ResourceEntry* stringBlock(const ResourceTable& table, UINT block, int language) {
  // 4096 blocks of 16 cover the ids 0 to 65535. Block 3 holds 32 to 47, so string 37 is its sixth.
  if (block == 0 || block > 4096) return nullptr;
  static std::mutex lock;
  static auto* blocks =
      new std::map<std::tuple<const ResourceTable*, UINT, int>, std::unique_ptr<StringBlock>>;
  std::lock_guard guard(lock);
  // The key holds the language asked for, not the one found, so -1 has blocks of its own. As
  // blocks are kept, changes to a table's strings after first use do not show.
  auto key = std::make_tuple(&table, block, language);
  if (auto it = blocks->find(key); it != blocks->end()) return &it->second->entry;
  auto made = std::make_unique<StringBlock>();
  bool any = false;
  WORD lang = 0;
  for (UINT i = 0; i < 16; ++i) {
    // Each string falls back on its own, so one block can mix languages; the entry records the
    // language of the last string found.
    const StringEntry* entry = findString(table, (block - 1) * 16 + i, language);
    std::u16string text = entry && entry->text ? textOf(entry->text) : std::u16string();
    if (entry) {
      any = true;
      lang = entry->language;
    }
    // Cut to what the 16-bit count can express. A missing string still writes a count of 0,
    // because readers find a string by counting past those before it.
    text.resize(std::min<size_t>(text.size(), 0xFFFF));
    made->units.push_back(static_cast<char16_t>(text.size()));
    made->units.insert(made->units.end(), text.begin(), text.end());
  }
  if (!any) return nullptr;
  // Filled in after the last insert, since a growing vector moves its data. The size is in bytes:
  // a block holding just "OK" has 16 counts and 2 characters, so 18 units or 36 bytes.
  made->entry = {6, block, lang, made->units.data(), static_cast<DWORD>(made->units.size() * 2)};
  const ResourceEntry* entry = &made->entry;
  // Moving the unique_ptr leaves the StringBlock where it is, so the entry pointer taken above
  // stays good.
  blocks->emplace(key, std::move(made));
  return entry;
}

HRSRC find(HMODULE module, LPCWSTR type, LPCWSTR name, int language) {
  if (!IS_INTRESOURCE(type) || !IS_INTRESOURCE(name)) {
    // Resources here are numbered; named ones do not exist.
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  const ResourceTable* table = tableOf(module);
  if (!table) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  // For RT_STRING the name is a block number, not a string id. The HRSRC returned is the entry's
  // address, which LoadResource and SizeofResource cast back.
  const ResourceEntry* entry = numberOf(type) == numberOf(RT_STRING)
                                   ? stringBlock(*table, numberOf(name), language)
                                   : findEntry(*table, numberOf(type), numberOf(name), language);
  if (!entry) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HRSRC>(const_cast<ResourceEntry*>(entry));
}

}  // namespace

const DialogTemplate* findDialogTemplate(HINSTANCE instance, LPCWSTR name) {
  HRSRC found = FindResourceW(instance, name, RT_DIALOG);
  if (!found) return nullptr;
  auto* entry = reinterpret_cast<const ResourceEntry*>(found);
  // Data shorter than the fixed header is refused before it is read as a DialogTemplate.
  if (entry->size < sizeof(DialogTemplate)) return nullptr;
  return static_cast<const DialogTemplate*>(entry->data);
}

// Returns the resource's own bytes, not a copy. On failure size is left as it was, so the caller
// has to test the pointer first.
const void* resourceBytes(HINSTANCE instance, LPCWSTR name, LPCWSTR type, DWORD& size) {
  HRSRC found = FindResourceW(instance, name, type);
  if (!found) return nullptr;
  auto* entry = reinterpret_cast<const ResourceEntry*>(found);
  size = entry->size;
  return entry->data;
}

}  // namespace user::detail

using namespace user::detail;

// A second call for a module replaces its table, and a null table removes it.
void RegisterModuleResources(HMODULE module, const ResourceTable* table) {
  std::lock_guard guard(registry().lock);
  if (table) {
    registry().tables[normalModule(module)] = table;
  } else {
    registry().tables.erase(normalModule(module));
  }
}

// A missing string sets the last error and still goes through copyString, as empty text.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  const ResourceTable* table = tableOf(hInstance);
  const StringEntry* entry = table ? findString(*table, uID, -1) : nullptr;
  if (!entry) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return copyString(entry, lpBuffer, cchBufferMax);
}

// Looks in the given language alone, with no fallback to others.
int LoadStringExW(HINSTANCE hInstance, UINT uID, WORD language, LPWSTR lpBuffer, int cchBufferMax) {
  const ResourceTable* table = tableOf(hInstance);
  const StringEntry* entry = table ? findString(*table, uID, language) : nullptr;
  if (!entry) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return copyString(entry, lpBuffer, cchBufferMax);
}

// Takes the name before the type, while FindResourceExW and find take the type first; mind the
// order when changing either call.
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  return find(hModule, lpType, lpName, -1);
}

HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
  return find(hModule, lpType, lpName, wLanguage);
}

// Nothing is loaded, as the data is already in memory: the handle is the data's address, which is
// why LockResource can return it unchanged.
HGLOBAL LoadResource(HMODULE, HRSRC hResInfo) {
  if (!hResInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* entry = reinterpret_cast<const ResourceEntry*>(hResInfo);
  return reinterpret_cast<HGLOBAL>(const_cast<void*>(entry->data));
}

void* LockResource(HGLOBAL hResData) { return hResData; }

DWORD SizeofResource(HMODULE, HRSRC hResInfo) {
  if (!hResInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return reinterpret_cast<const ResourceEntry*>(hResInfo)->size;
}

}  // namespace ce
