// The narrow wrappers over files, registry, modules, processes and events.
#include "common/narrow/narrow.h"
#include "common/narrow/wide.h"

#include <ce/heap.h>
#include <ce/text.h>
#include <ce/time.h>

#include <atomic>
#include <cstring>

namespace {

// One shared conversion buffer: 512 UTF-16 units, claimed by an atomic flag.
constexpr size_t kSharedBytes = 1024;
// The buffer has one owner at a time. ToWideTemp claims it by setting sharedBusy and hands out its
// address; ReleaseWideTemp recognizes that address and clears the flag. Between the two calls,
// other conversions take heap blocks.
alignas(8) char16_t sharedBuffer[kSharedBytes / 2];
std::atomic_flag sharedBusy = ATOMIC_FLAG_INIT;
// How many coming ToWideTemp calls are to fail; failConversionsForTest sets it and injectedFailure
// counts it down.
std::atomic<int> failingConversions{0};

bool injectedFailure() {
  int left = failingConversions.load();
  while (left > 0) {
    // A failed exchange reloads `left`, so the loop decides again on the current count. Two
    // threads cannot use up the same failure, and the count does not drop below zero: set to 2,
    // three calls give true, true, false.
    if (failingConversions.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// Converts a narrow text into `wide` (capacity in units, the NUL included).
bool toWide(const char* text, char16_t* wide, size_t units) {
  // A length of -1 converts up to and including the NUL, so even an empty text returns 1, and 0
  // can only mean failure.
  return ce::MultiByteToWideChar(ce::CP_ACP, 0, text, -1, wide, static_cast<int>(units)) > 0;
}

// Converts UTF-16 (NUL-terminated) into the caller's 8-bit buffer of
// `capacity` bytes; the 8-bit length, or -1 when it does not fit.
int toNarrow(const char16_t* wide, char* out, ce::DWORD capacity) {
  // A capacity of 0 would make the call report the size needed instead of converting, and there
  // would be no byte for the NUL written on failure.
  if (capacity == 0) return -1;
  int bytes = ce::WideCharToMultiByte(ce::CP_ACP, 0, wide, -1, out, static_cast<int>(capacity),
                                      nullptr, nullptr);
  // A failed conversion may have left part of the text behind, so the buffer is reset to an empty
  // string.
  if (bytes <= 0) {
    out[0] = '\0';
    return -1;
  }
  // The count includes the NUL: "abc" converts to 4 bytes and gives 3.
  return bytes - 1;
}

// Converts the UTF-16 text without its NUL into at most `capacity` bytes;
// the bytes written (no NUL added), or -1 when it does not fit.
int toNarrowCounted(const char16_t* wide, char* out, ce::DWORD capacity) {
  int units = static_cast<int>(std::char_traits<char16_t>::length(wide));
  // The conversion call rejects a length of 0, so an empty text is answered here; 0 then means
  // empty and -1 means failure.
  if (units == 0) return 0;
  if (capacity == 0) return -1;
  int bytes = ce::WideCharToMultiByte(ce::CP_ACP, 0, wide, units, out, static_cast<int>(capacity),
                                      nullptr, nullptr);
  return bytes > 0 ? bytes : -1;
}

using korvel::narrow::detail::Wide;

// A local-heap block of UTF-16 units, freed on scope exit.
class WideBlock {
 public:
  // One unit more than asked for, zero-filled by LPTR: even a text that fills all `units` is
  // terminated, and a request for 0 units still gives a valid empty string. get() is null when the
  // allocation failed, so callers test it before use.
  explicit WideBlock(size_t units)
      : units_(units), block_(static_cast<char16_t*>(ce::LocalAlloc(ce::LPTR, (units + 1) * 2))) {}
  ~WideBlock() {
    if (block_) ce::LocalFree(block_);
  }
  // The destructor frees the block, so a copy would free it twice.
  WideBlock(const WideBlock&) = delete;
  WideBlock& operator=(const WideBlock&) = delete;
  char16_t* get() { return block_; }
  size_t units() const { return units_; }

 private:
  size_t units_;
  char16_t* block_;
};

// Copies the attributes, times and sizes as they are and converts the name. A name that does not
// fit becomes empty, and then the short name is empty too.
void fillFindData(const ce::WIN32_FIND_DATAW& wide, AnsiFindData* data) {
  data->dwFileAttributes = wide.dwFileAttributes;
  data->ftCreationTime = wide.ftCreationTime;
  data->ftLastAccessTime = wide.ftLastAccessTime;
  data->ftLastWriteTime = wide.ftLastWriteTime;
  data->nFileSizeHigh = wide.nFileSizeHigh;
  data->nFileSizeLow = wide.nFileSizeLow;
  toNarrow(wide.cFileName, data->cFileName, sizeof data->cFileName);
  // The short name: the first 12 characters of a name of 13 or more.
  size_t length = std::strlen(data->cFileName);
  // "longfilename.txt" gives "longfilename"; a name of 12 bytes or fewer leaves the short name
  // empty. The length is that of the converted 8-bit name.
  if (length >= 13) {
    std::memcpy(data->cAlternateFileName, data->cFileName, 12);
    data->cAlternateFileName[12] = '\0';
  } else {
    data->cAlternateFileName[0] = '\0';
  }
}

}  // namespace

// Null in gives null out, and so does a failed conversion. Any other result must be handed to
// ReleaseWideTemp once, whether it is the shared buffer or a heap block.
char16_t* ToWideTemp(const char* text) {
  if (text == nullptr) return nullptr;
  if (injectedFailure()) return nullptr;
  // Two bytes for each input byte and the NUL, since a byte yields at most one UTF-16 unit. 511
  // characters need 1024 bytes and still fit the shared buffer; 512 need 1026 and go to the heap.
  size_t bytes = (std::strlen(text) + 1) * 2;
  // The size is tested first, so a long text does not claim the flag. When the flag is already
  // set, the text goes to the heap instead of waiting.
  if (bytes <= kSharedBytes && !sharedBusy.test_and_set()) {
    if (toWide(text, sharedBuffer, kSharedBytes / 2)) return sharedBuffer;
    // The claim has to be given back here: the caller gets null and has nothing to release, so the
    // buffer would stay busy for good.
    sharedBusy.clear();
    return nullptr;
  }
  auto* block = static_cast<char16_t*>(ce::LocalAlloc(ce::LMEM_FIXED, bytes));
  if (!block) return nullptr;
  if (!toWide(text, block, bytes / 2)) {
    ce::LocalFree(block);
    return nullptr;
  }
  return block;
}

void ReleaseWideTemp(char16_t* wide) {
  if (wide == nullptr) return;
  // The address alone tells the two kinds apart. Once the flag is cleared the next conversion may
  // overwrite the buffer, so the text must not be used after release.
  if (wide == sharedBuffer) {
    sharedBusy.clear();
  } else {
    ce::LocalFree(wide);
  }
}

// --- Registry ------------------------------------------------------------------------

ce::LONG AnsiRegQueryValueEx(ce::HKEY key, const char* name, ce::DWORD* reserved, ce::DWORD* type,
                             ce::BYTE* data, ce::DWORD* size) {
  Wide wideName(name);
  if (!wideName.ok()) return ce::ERROR_OUTOFMEMORY;
  // The type is fetched into a local because the conversion below depends on it even when the
  // caller passes no `type`.
  ce::DWORD valueType = 0;
  ce::LONG status = ce::RegQueryValueExW(key, wideName.get(), reserved, &valueType, data, size);
  if (type) *type = valueType;
  // Failures, size queries without a buffer, empty values and types other than REG_SZ go back as
  // the wide call left them. For a size query on a string, *size therefore counts UTF-16 bytes.
  if (status != ce::ERROR_SUCCESS || !data || valueType != ce::REG_SZ || !size || *size == 0) {
    return status;
  }
  // The buffer holds UTF-16: a terminated copy goes back as 8-bit text.
  ce::DWORD bytes = *size;
  // The text is converted back into the buffer it came from, so the source must be a separate
  // copy. The block's extra zero unit also ends a string that was stored without its NUL.
  WideBlock copy(bytes / 2);
  if (!copy.get()) return ce::ERROR_OUTOFMEMORY;
  // Copies whole units only: 7 bytes become 6.
  std::memcpy(copy.get(), data, bytes / 2 * 2);
  // The returned byte count serves as the capacity, since the caller's buffer has just held that
  // much. "abc" arrives as 8 bytes and goes back as 4 with its NUL; a failed conversion sets *size
  // to 0.
  int length = toNarrow(copy.get(), reinterpret_cast<char*>(data), bytes);
  *size = length < 0 ? 0 : static_cast<ce::DWORD>(length) + 1;
  return status;
}

ce::LONG AnsiRegSetValueEx(ce::HKEY key, const char* name, ce::DWORD reserved, ce::DWORD type,
                           const ce::BYTE* data, ce::DWORD size) {
  Wide wideName(name);
  if (!wideName.ok()) return ce::ERROR_OUTOFMEMORY;
  // Only strings are converted; other types, and a null `data`, pass through with the caller's
  // size.
  if (type != ce::REG_SZ || !data)
    return ce::RegSetValueExW(key, wideName.get(), reserved, type, data, size);
  // A string is read up to its NUL, so it must be terminated; `size` plays no part for REG_SZ.
  Wide text(reinterpret_cast<const char*>(data));
  if (!text.ok()) return ce::ERROR_OUTOFMEMORY;
  // The registry wants the size in bytes with the NUL, counted after conversion: "abc" gives (3 +
  // 1) * 2 = 8.
  auto bytes = static_cast<ce::DWORD>((std::char_traits<char16_t>::length(text.get()) + 1) * 2);
  return ce::RegSetValueExW(key, wideName.get(), reserved, type,
                            reinterpret_cast<const ce::BYTE*>(text.get()), bytes);
}

ce::LONG AnsiRegCreateKeyEx(ce::HKEY key, const char* subKey, ce::DWORD reserved,
                            const char* className, ce::DWORD, ce::REGSAM, ce::SECURITY_ATTRIBUTES*,
                            ce::HKEY* result, ce::DWORD* disposition) {
  Wide wideKey(subKey);
  if (!wideKey.ok()) return ce::ERROR_OUTOFMEMORY;
  // A missing class name becomes an empty one. The wide call takes the class as non-const text,
  // hence mutableText() below.
  Wide wideClass(className ? className : "");
  // Receives the created-or-opened result when the caller does not ask for it. The caller's
  // options, access rights and security attributes are not used; zeros and null are passed.
  ce::DWORD localDisposition = 0;
  return ce::RegCreateKeyExW(key, wideKey.get(), reserved, wideClass.mutableText(), 0, 0, nullptr,
                             result, disposition ? disposition : &localDisposition);
}

ce::LONG AnsiRegOpenKeyEx(ce::HKEY key, const char* subKey, ce::DWORD options, ce::REGSAM access,
                          ce::HKEY* result) {
  Wide wideKey(subKey);
  // A failed conversion returns before the registry is asked, so *result is left untouched.
  if (!wideKey.ok()) return ce::ERROR_OUTOFMEMORY;
  return ce::RegOpenKeyExW(key, wideKey.get(), options, access, result);
}

ce::LONG AnsiRegDeleteKey(ce::HKEY key, const char* subKey) {
  Wide wideKey(subKey);
  if (!wideKey.ok()) return ce::ERROR_OUTOFMEMORY;
  return ce::RegDeleteKeyW(key, wideKey.get());
}

ce::LONG AnsiRegDeleteValue(ce::HKEY key, const char* name) {
  Wide wideName(name);
  if (!wideName.ok()) return ce::ERROR_OUTOFMEMORY;
  return ce::RegDeleteValueW(key, wideName.get());
}

ce::LONG AnsiRegQueryInfoKey(ce::HKEY key, char* className, ce::DWORD* classLength,
                             ce::DWORD* reserved, ce::DWORD* subKeys, ce::DWORD* maxSubKeyLength,
                             ce::DWORD* maxClassLength, ce::DWORD* values,
                             ce::DWORD* maxValueNameLength, ce::DWORD* maxValueLength,
                             ce::DWORD* securityDescriptor, ce::FILETIME* lastWrite) {
  // Saved before the query, which overwrites *classLength with the length of the class; the
  // conversion afterwards still needs the size of the caller's buffer.
  ce::DWORD capacity = classLength ? *classLength : 0;
  WideBlock wideClass(className ? capacity : 0);
  if (className && !wideClass.get()) return ce::ERROR_OUTOFMEMORY;
  ce::LONG status = ce::RegQueryInfoKeyW(
      key, className ? wideClass.get() : nullptr, classLength, reserved, subKeys, maxSubKeyLength,
      maxClassLength, values, maxValueNameLength, maxValueLength, securityDescriptor, lastWrite);
  // A class too long for the caller's buffer becomes an empty string. *classLength keeps the count
  // set by the wide call.
  if (status == ce::ERROR_SUCCESS && className) toNarrow(wideClass.get(), className, capacity);
  return status;
}

ce::LONG AnsiRegEnumKeyEx(ce::HKEY key, ce::DWORD index, char* name, ce::DWORD* nameLength,
                          ce::DWORD* reserved, char* className, ce::DWORD* classLength,
                          ce::FILETIME* lastWrite) {
  // Both capacities are read before the call replaces them with the lengths it found.
  ce::DWORD nameCapacity = nameLength ? *nameLength : 0;
  ce::DWORD classCapacity = classLength ? *classLength : 0;
  // The name block is made even when the caller wants no name, because the wide call is always
  // given one.
  WideBlock wideName(nameCapacity);
  WideBlock wideClass(className ? classCapacity : 0);
  if (!wideName.get() || (className && !wideClass.get())) return ce::ERROR_OUTOFMEMORY;
  ce::LONG status =
      ce::RegEnumKeyExW(key, index, wideName.get(), nameLength, reserved,
                        className ? wideClass.get() : nullptr, classLength, lastWrite);
  if (status != ce::ERROR_SUCCESS) return status;
  if (name) toNarrow(wideName.get(), name, nameCapacity);
  if (className) toNarrow(wideClass.get(), className, classCapacity);
  return status;
}

ce::LONG AnsiRegEnumValue(ce::HKEY key, ce::DWORD index, char* name, ce::DWORD* nameLength,
                          ce::DWORD* reserved, ce::DWORD* type, ce::BYTE* data, ce::DWORD* size) {
  // Both pointers are used below without a further test: *type chooses between text and raw bytes,
  // and *nameLength gives the capacity.
  if (!type || !nameLength) return ce::ERROR_INVALID_PARAMETER;
  ce::DWORD nameCapacity = *nameLength;
  ce::DWORD dataCapacity = size ? *size : 0;
  WideBlock wideName(nameCapacity);
  // Twice the caller's data size plus one unit: room for the text as UTF-16.
  ce::DWORD wideBytes = dataCapacity * 2 + 2;
  // For 10 data bytes `wideBytes` is 22, or 11 units, and WideBlock adds one more.
  WideBlock wideData(data ? wideBytes / 2 : 0);
  if (!wideName.get() || (data && !wideData.get())) return ce::ERROR_OUTOFMEMORY;
  // Goes in as the capacity of the wide buffer and comes back as the bytes stored. Without a data
  // buffer the caller's own `size` is passed instead, so a size query is answered directly.
  ce::DWORD returned = wideBytes;
  ce::LONG status = ce::RegEnumValueW(key, index, wideName.get(), nameLength, reserved, type,
                                      data ? reinterpret_cast<ce::BYTE*>(wideData.get()) : nullptr,
                                      data ? &returned : size);
  if (status != ce::ERROR_SUCCESS) {
    // The size reported is the wide call's byte count, so for a string it is measured in UTF-16.
    if (data && size && status == ce::ERROR_MORE_DATA) *size = returned;
    return status;
  }
  if (name && nameCapacity > 0) {
    // Converted into all but the last byte, which takes the NUL.
    int length = toNarrowCounted(wideName.get(), name, nameCapacity - 1);
    // `length` is at most nameCapacity - 1, so the NUL stays inside the buffer. A name that did
    // not fit becomes empty, and the reported length is then 0.
    name[length < 0 ? 0 : length] = '\0';
    name[nameCapacity - 1] = '\0';
    *nameLength = static_cast<ce::DWORD>(std::strlen(name));
  }
  if (!data || !size) return status;
  if (*type == ce::REG_SZ) {
    // `returned` is at most 22 in the example above, so the index is at most 11, the extra unit of
    // the block.
    wideData.get()[returned / 2] = u'\0';  // terminated at the returned size
    char* text = reinterpret_cast<char*>(data);
    int length = toNarrowCounted(wideData.get(), text, dataCapacity);
    if (length < 0) length = 0;
    // A text that exactly fills the buffer is kept whole and gets no NUL: 10 characters in 10
    // bytes. The caller has to go by *size, not by a terminator.
    if (static_cast<ce::DWORD>(length) < dataCapacity) text[length] = '\0';
    *size = static_cast<ce::DWORD>(length);  // without the NUL
  } else {
    // The wide buffer is larger than the caller's, so more bytes may have arrived than fit. Taking
    // the smaller count keeps the copy inside `data`: with room for 4 and 8 returned, 4 are
    // copied.
    ce::DWORD count = dataCapacity < returned ? dataCapacity : returned;
    std::memcpy(data, wideData.get(), count);
    *size = count;
  }
  return status;
}

// --- Files, modules, processes, events -------------------------------------------------

ce::HANDLE AnsiCreateFile(const char* path, ce::DWORD access, ce::DWORD share,
                          ce::SECURITY_ATTRIBUTES* security, ce::DWORD creation, ce::DWORD flags,
                          ce::HANDLE templateFile) {
  Wide widePath(path);
  // Without a wide path no open is attempted and the result is null.
  if (!widePath.get()) return nullptr;
  return ce::CreateFileW(widePath.get(), access, share, security, creation, flags, templateFile);
}

namespace {

// One row of the tables below: a value of the OF_ mode bits and the CreateFile flags that stand
// for it.
struct OpenMode {
  ce::UINT bits;
  ce::DWORD value;
};

constexpr OpenMode kAccess[] = {
    {OF_READ, ce::GENERIC_READ},
    {OF_WRITE, ce::GENERIC_WRITE},
    {OF_READWRITE, ce::GENERIC_READ | ce::GENERIC_WRITE},
};

// The OF_ modes name what others are denied, while CreateFile takes what they are allowed, so
// denying writes turns into sharing reads. Exclusive shares nothing.
constexpr OpenMode kSharing[] = {
    {OF_SHARE_COMPAT, ce::FILE_SHARE_READ | ce::FILE_SHARE_WRITE},
    {OF_SHARE_EXCLUSIVE, 0},
    {OF_SHARE_DENY_WRITE, ce::FILE_SHARE_READ},
    {OF_SHARE_DENY_READ, ce::FILE_SHARE_WRITE},
    {OF_SHARE_DENY_NONE, ce::FILE_SHARE_READ | ce::FILE_SHARE_WRITE},
};

// The table length is deduced from the argument, so a row can be added to a table without changing
// anything here.
template <size_t N>
ce::DWORD lookUp(const OpenMode (&table)[N], ce::UINT bits, ce::DWORD otherwise) {
  for (const OpenMode& row : table) {
    if (row.bits == bits) return row.value;
  }
  return otherwise;
}

}  // namespace

ce::HANDLE AnsiOpenFile(const char* path, ce::UINT mode) {
  // The low two bits select the access and bits 4 to 6 the sharing. Mode 0x22 gives 2, read and
  // write, and 0x20, deny write, hence FILE_SHARE_READ. An access value of 3 matches no row and
  // falls back to reading.
  ce::DWORD access = lookUp(kAccess, mode & 0x3, ce::GENERIC_READ);
  ce::DWORD share = lookUp(kSharing, mode & 0x70, ce::FILE_SHARE_READ | ce::FILE_SHARE_WRITE);
  // Mode bits outside the two masks have no effect, and OPEN_EXISTING means a missing file is not
  // created.
  return AnsiCreateFile(path, access, share, nullptr, ce::OPEN_EXISTING, 0, nullptr);
}

// Turns the Win32 result, nonzero for success, into the C convention of 0 for success and -1 for
// failure.
int AnsiCloseHandle(ce::HANDLE handle) { return ce::CloseHandle(handle) ? 0 : -1; }

ce::DWORD AnsiSetFilePointer(ce::HANDLE file, ce::LONG distance, ce::DWORD method) {
  return ce::SetFilePointer(file, distance, nullptr, method);
}

ce::HANDLE AnsiFindFirstFile(const char* pattern, AnsiFindData* data) {
  Wide widePattern(pattern);
  if (!widePattern.get()) return ce::INVALID_HANDLE_VALUE;
  ce::WIN32_FIND_DATAW wide{};
  ce::HANDLE search = ce::FindFirstFileW(widePattern.get(), &wide);
  // `data` is written only when a file was found; otherwise the caller's structure keeps its old
  // contents.
  if (search != ce::INVALID_HANDLE_VALUE) fillFindData(wide, data);
  return search;
}

ce::BOOL AnsiFindNextFile(ce::HANDLE search, AnsiFindData* data) {
  ce::WIN32_FIND_DATAW wide{};
  ce::BOOL found = ce::FindNextFileW(search, &wide);
  // At the end of the search `data` still holds the previous file, so callers must go by the
  // return value.
  if (found) fillFindData(wide, data);
  return found;
}

ce::BOOL AnsiDeleteFile(const char* path) {
  Wide widePath(path);
  return widePath.get() ? ce::DeleteFileW(widePath.get()) : ce::FALSE;
}

ce::BOOL AnsiRemoveDirectory(const char* path) {
  Wide widePath(path);
  return widePath.get() ? ce::RemoveDirectoryW(widePath.get()) : ce::FALSE;
}

ce::BOOL AnsiMoveFile(const char* from, const char* to) {
  Wide wideFrom(from);
  Wide wideTo(to);
  // Both paths must convert before anything is moved.
  if (!wideFrom.get() || !wideTo.get()) return ce::FALSE;
  return ce::MoveFileW(wideFrom.get(), wideTo.get());
}

ce::HMODULE AnsiLoadLibrary(const char* name) {
  Wide wideName(name);
  return wideName.get() ? ce::LoadLibraryW(wideName.get()) : nullptr;
}

ce::FARPROC AnsiGetProcAddress(ce::HMODULE module, const char* name) {
  Wide wideName(name);
  return wideName.get() ? ce::GetProcAddressW(module, wideName.get()) : nullptr;
}

ce::DWORD AnsiGetModuleFileName(ce::HMODULE module, char* path, ce::DWORD capacity) {
  if (!path || capacity == 0) return 0;
  WideBlock wide(capacity);
  if (!wide.get()) return 0;
  ce::DWORD units = ce::GetModuleFileNameW(module, wide.get(), capacity);
  // When the path fills the buffer, units equals the capacity and the last unit is given up for
  // the NUL: with 260, a return of 20 ends the text at unit 20 and a return of 260 at unit 259. A
  // failed call returns 0 and leaves an empty path.
  wide.get()[units < capacity ? units : capacity - 1] = u'\0';
  toNarrow(wide.get(), path, capacity);
  // This is the count of UTF-16 units from the wide call, not the length of the converted path.
  return units;
}

ce::HANDLE AnsiCreateEvent(ce::SECURITY_ATTRIBUTES* security, ce::BOOL manualReset,
                           ce::BOOL initialState, const char* name) {
  Wide wideName(name);
  // Null is a valid name here: CreateEventW then makes an unnamed event.
  return ce::CreateEventW(security, manualReset, initialState, wideName.get());
}

ce::BOOL AnsiCreateProcess(const char* program, const char* commandLine,
                           ce::SECURITY_ATTRIBUTES* processSecurity,
                           ce::SECURITY_ATTRIBUTES* threadSecurity, ce::BOOL inheritHandles,
                           ce::DWORD flags, void* environment, ce::STARTUPINFOW* startup,
                           ce::PROCESS_INFORMATION* information) {
  if (!program || !commandLine) return ce::FALSE;
  Wide wideProgram(program);
  Wide wideLine(commandLine);
  if (!wideProgram.get() || !wideLine.get()) return ce::FALSE;
  // CreateProcessW may write into the command line, so it gets mutable converted text. The startup
  // structure is already the wide form and passes straight through.
  return ce::CreateProcessW(wideProgram.get(), wideLine.mutableText(), processSecurity,
                            threadSecurity, inheritHandles, flags, environment, nullptr, startup,
                            information);
}

ce::BOOL AnsiGetVersionEx(AnsiVersionInfo* info) {
  if (!info) return ce::FALSE;
  ce::OSVERSIONINFOW wide{};
  // GetVersionExW checks this size and fails unless it is set before the call.
  wide.dwOSVersionInfoSize = sizeof wide;
  if (!ce::GetVersionExW(&wide)) return ce::FALSE;
  // The caller states how much room it has in dwOSVersionInfoSize, which must be set beforehand. A
  // size of 20 receives the first five DWORDs and nothing beyond them.
  ce::DWORD count = info->dwOSVersionInfoSize < sizeof wide ? info->dwOSVersionInfoSize
                                                            : static_cast<ce::DWORD>(sizeof wide);
  std::memcpy(info, &wide, count);
  // The copy has overwritten the size field with that of the wide structure, so it is set again to
  // the bytes really filled.
  info->dwOSVersionInfoSize = count;
  return ce::TRUE;
}

// --- Small routines ----------------------------------------------------------------------

void DebugTrace(const char*) {}

void ZeroFill(void* block, size_t length) { std::memset(block, 0, length); }

int FileTimeToDosTime(const ce::FILETIME* time, void* dosDate, void* dosTime) {
  ce::SYSTEMTIME s{};
  // On failure 0 is returned and neither output is written.
  if (!time || !ce::FileTimeToSystemTime(time, &s)) return 0;
  // Year since 1980 from bit 9, month from bit 5, day from bit 0: 5 March 2024 is 44 << 9 | 3 << 5
  // | 5 = 0x5865.
  auto date = static_cast<uint16_t>(((s.wYear - 1980) << 9) | (s.wMonth << 5) | s.wDay);
  // Seconds are halved to fit five bits, so an odd second is lost: 13:45:30 is 13 << 11 | 45 << 5
  // | 15 = 0x6DAF.
  auto clock = static_cast<uint16_t>((s.wHour << 11) | (s.wMinute << 5) | (s.wSecond / 2));
  // Stored low byte first through memcpy, so the result does not depend on the processor's byte
  // order and the destinations need no alignment.
  unsigned char bytes[2] = {static_cast<unsigned char>(date & 0xFF),
                            static_cast<unsigned char>(date >> 8)};
  std::memcpy(dosDate, bytes, 2);
  bytes[0] = static_cast<unsigned char>(clock & 0xFF);
  bytes[1] = static_cast<unsigned char>(clock >> 8);
  std::memcpy(dosTime, bytes, 2);
  return 1;
}

uintptr_t AnsiCharLower(uintptr_t value) {
  auto lower = [](unsigned char c) -> unsigned char { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  // As with CharLower, a value below 0x10000 is a single character and anything larger is a
  // pointer to text that is changed in place. Only A to Z are lowered: 0x41 gives 0x61, while
  // accented letters stay as they are.
  if (value < 0x10000) return lower(static_cast<unsigned char>(value & 0xFF));
  auto* text = reinterpret_cast<unsigned char*>(value);
  for (; *text; ++text) *text = lower(*text);
  return reinterpret_cast<uintptr_t>(text);
}

namespace korvel::narrow {

// Each later ToWideTemp call with a non-null text uses up one failure; a null text returns before
// the count is looked at.
void failConversionsForTest(int count) { failingConversions = count; }
bool sharedBufferBusyForTest() {
  // The flag is read by trying to set it. If it was free the probe has just claimed it and must
  // clear it again; a conversion running at that moment would simply use the heap.
  bool wasBusy = sharedBusy.test_and_set();
  if (!wasBusy) sharedBusy.clear();
  return wasBusy;
}

}  // namespace korvel::narrow
