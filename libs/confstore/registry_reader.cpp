// The registry readers: the REG_SZ values of a key, a key's subkeys with
// their values, walks over subkeys and values, and single DWORD and string
// values. Texts are copied into the caller's StringArena, so the tables hold
// no registry handle.
#include "libs/confstore/internal.h"

#include "common/initext/ini_text.h"

using namespace ce;
using confstore::OpenKey;

namespace {

// Value data as the readers receive it: kReaderDataBytes and room for a
// terminator behind them, so data that fills the buffer is still read whole.
struct DataBuffer {
  char16_t units[kReaderDataBytes / sizeof(char16_t) + 1];

  // The data as text: terminated after its last whole unit.
  const char16_t* text(DWORD size) {
    units[size / sizeof(char16_t)] = 0;
    return units;
  }
};

}  // namespace

void RegistryReader_freeTables(KeyedTable* table) { IniText_free(&table); }

namespace {

// What a read of a key's values or subkeys adds its entries to.
struct TableBuilder {
  KeyedTable* table;
  StringArena* arena;
};

// Adds a REG_SZ value (name to text); skips every other type.
int32_t addTextValue(HKEY, uint32_t type, const char16_t* name, const void* data, uint32_t,
                     void* context) {
  if (type != REG_SZ) return ERROR_SUCCESS;
  auto* builder = static_cast<TableBuilder*>(context);
  char16_t* nameCopy = StringArena_copy(builder->arena, name);
  char16_t* textCopy =
      nameCopy ? StringArena_copy(builder->arena, static_cast<const char16_t*>(data)) : nullptr;
  KeyedTableEntry entry{KeyedTable_hash(name), nameCopy, textCopy};
  if (textCopy == nullptr || !KeyedTable_add(builder->table, &entry))
    return kRegistryNotEnoughMemory;
  return ERROR_SUCCESS;
}

// Adds a subkey with the table of its REG_SZ values.
int32_t addSubkeyValues(HKEY subkey, const char16_t* name, void* context) {
  auto* builder = static_cast<TableBuilder*>(context);
  KeyedTable* values = nullptr;
  if (int32_t status = RegistryReader_readValues(subkey, nullptr, &values, builder->arena);
      status != ERROR_SUCCESS)
    return status;
  char16_t* nameCopy = StringArena_copy(builder->arena, name);
  KeyedTableEntry entry{KeyedTable_hash(name), nameCopy, values};
  if (nameCopy == nullptr || !KeyedTable_add(builder->table, &entry)) {
    KeyedTable_free(values);
    return kRegistryNotEnoughMemory;
  }
  return ERROR_SUCCESS;
}

}  // namespace

int32_t RegistryReader_readValues(HKEY key, const char16_t* subkey, KeyedTable** out,
                                  StringArena* arena) {
  *out = nullptr;
  TableBuilder builder{KeyedTable_create(), arena};
  if (builder.table == nullptr) return kRegistryNotEnoughMemory;
  OpenKey opened;
  LONG status = RegOpenKeyExW(key, subkey, 0, KEY_READ, opened.out());
  if (status == ERROR_SUCCESS)
    status = RegistryReader_walkValues(opened.get(), addTextValue, &builder);
  if (status != ERROR_SUCCESS) {
    KeyedTable_free(builder.table);
    return status;
  }
  KeyedTable_sort(builder.table);
  *out = builder.table;
  return ERROR_SUCCESS;
}

int32_t RegistryReader_readSubkeys(HKEY key, const char16_t* path, KeyedTable** out,
                                   StringArena* arena) {
  *out = nullptr;
  OpenKey opened;
  if (LONG status = RegOpenKeyExW(key, path, 0, KEY_READ | KEY_ENUMERATE_SUB_KEYS, opened.out());
      status != ERROR_SUCCESS)
    return status;
  TableBuilder builder{KeyedTable_create(), arena};
  if (builder.table == nullptr) return kRegistryNotEnoughMemory;
  if (int32_t status = RegistryReader_walkSubkeys(opened.get(), addSubkeyValues, &builder);
      status != ERROR_SUCCESS) {
    RegistryReader_freeTables(builder.table);
    return status;
  }
  KeyedTable_sort(builder.table);
  *out = builder.table;
  return ERROR_SUCCESS;
}

int32_t RegistryReader_walkSubkeys(HKEY key, RegistrySubkeyCallback callback, void* context) {
  char16_t name[kReaderNameCharacters];
  for (DWORD index = 0;; ++index) {
    DWORD nameLength = kReaderNameCharacters;
    LONG status = RegEnumKeyExW(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (status == kRegistryNoMoreItems) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    name[kReaderNameCharacters - 1] = 0;
    OpenKey subkey;
    if (status = RegOpenKeyExW(key, name, 0, KEY_READ, subkey.out()); status != ERROR_SUCCESS)
      return status;
    if (int32_t result = callback(subkey.get(), name, context); result != 0) return result;
  }
}

int32_t RegistryReader_walkValues(HKEY key, RegistryValueCallback callback, void* context) {
  char16_t name[kReaderNameCharacters];
  DataBuffer data;
  for (DWORD index = 0;; ++index) {
    DWORD nameLength = kReaderNameCharacters;
    DWORD size = kReaderDataBytes;
    DWORD type = REG_NONE;
    LONG status = RegEnumValueW(key, index, name, &nameLength, nullptr, &type,
                                reinterpret_cast<BYTE*>(data.units), &size);
    if (status == kRegistryNoMoreItems) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    name[kReaderNameCharacters - 1] = 0;
    data.text(size);
    if (int32_t result = callback(key, type, name, data.units, size, context); result != 0)
      return result;
  }
}

int32_t RegistryReader_readDword(HKEY key, const char16_t* name, uint32_t* value) {
  // The type and size first: data of another type may be longer than a DWORD.
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (LONG status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
      status != ERROR_SUCCESS)
    return status;
  if (type != REG_DWORD || size != sizeof(DWORD)) return kRegistryWrongType;
  DWORD read = 0;
  if (LONG status =
          RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
      status != ERROR_SUCCESS)
    return status;
  if (type != REG_DWORD || size != sizeof(DWORD)) return kRegistryWrongType;
  *value = read;
  return ERROR_SUCCESS;
}

int32_t RegistryReader_readString(HKEY key, const char16_t* name, StringArena* arena,
                                  const char16_t** text, int* isText, uint32_t* type) {
  *text = nullptr;
  *isText = 0;
  DataBuffer data;
  DWORD size = kReaderDataBytes;
  DWORD valueType = REG_NONE;
  if (LONG status = RegQueryValueExW(key, name, nullptr, &valueType,
                                     reinterpret_cast<BYTE*>(data.units), &size);
      status != ERROR_SUCCESS)
    return status;
  *type = valueType;
  const char16_t* value = data.text(size);
  bool loneNul = size == sizeof(char16_t) && value[0] == 0;
  if (size == 0 || ((valueType == REG_SZ || valueType == REG_MULTI_SZ) && loneNul))
    return ERROR_SUCCESS;
  if (valueType != REG_SZ) return kRegistryWrongType;
  char16_t* copy = StringArena_copy(arena, value);
  if (copy == nullptr) return kRegistryNotEnoughMemory;
  *text = copy;
  *isText = 1;
  return ERROR_SUCCESS;
}
