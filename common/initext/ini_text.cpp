// IniText_parse, IniText_free and IniText_readFile.
#include "common/initext/ini_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kOk = 0;

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

struct Line {
  char16_t* begin;
  char16_t* end;   // the CR, LF or NUL that ends it
  char16_t* next;  // where the next line begins
};

Line readLine(char16_t* at) {
  Line line{at, at, at};
  while (*line.end != 0 && *line.end != u'\r' && *line.end != u'\n') ++line.end;
  line.next = line.end;
  if (*line.next == u'\r') {
    ++line.next;
    if (*line.next == u'\n') ++line.next;  // CRLF
  } else if (*line.next == u'\n') {
    ++line.next;
  }
  return line;
}

char16_t* skipBlanks(char16_t* at, const char16_t* end) {
  while (at < end && isBlank(*at)) ++at;
  return at;
}

char16_t* trimEnd(char16_t* begin, char16_t* end) {
  while (end > begin && isBlank(end[-1])) --end;
  return end;
}

// An argument holding a piece of the text, given on as UTF-16 or narrowed.
IniTextArgument textArgument(IniTextArgumentKind kind, const char16_t* begin, const char16_t* end) {
  IniTextArgument argument{kind, 0, {}};
  size_t length = std::min(static_cast<size_t>(end - begin), kIniTextArgumentUnits);
  std::memcpy(argument.text, begin, length * sizeof(char16_t));
  argument.text[length] = 0;
  return argument;
}

IniTextArgument wideArgument(const char16_t* begin, const char16_t* end) {
  return textArgument(IniTextArgumentKind::Wide, begin, end);
}

IniTextArgument wideArgument(const char16_t* text) {
  return wideArgument(text, text + std::char_traits<char16_t>::length(text));
}

IniTextArgument narrowArgument(const char16_t* begin, const char16_t* end) {
  return textArgument(IniTextArgumentKind::Narrow, begin, end);
}

IniTextArgument numberArgument(int32_t number) {
  return IniTextArgument{IniTextArgumentKind::Number, number, {}};
}

// Describes a failure in *fault (when given) and returns its code.
template <typename... Arguments>
int fail(IniTextFault* fault, int code, const Arguments&... arguments) {
  static_assert(sizeof...(arguments) <= 2);
  if (fault != nullptr) {
    fault->code = code;
    fault->count = static_cast<int>(sizeof...(arguments));
    int index = 0;
    ((fault->arguments[index++] = arguments), ...);
  }
  return code;
}

// Reads the key lines of one section, from `at` up to the next header or the
// end of the text. Returns 0 or an error code; *rest is where reading stopped.
int readKeys(KeyedTable* keys, char16_t* at, char16_t** rest, IniTextFault* fault) {
  while (*at != 0) {
    char16_t* first = at;
    while (isBlank(*first)) ++first;
    if (*first == u'[') break;
    // One pass over the line finds its end and its first '='.
    char16_t* equals = nullptr;
    char16_t* end = first;
    for (; *end != 0 && *end != u'\r' && *end != u'\n'; ++end) {
      if (*end == u'=' && equals == nullptr) equals = end;
    }
    at = end;
    if (*at == u'\r') ++at;
    if (*at == u'\n' && (at == end || at[-1] == u'\r')) ++at;
    if (first == end || *first == u';') continue;
    if (equals == nullptr)
      return fail(fault, kIniTextKeyWithoutValue, wideArgument(first, trimEnd(first, end)));
    char16_t* keyEnd = trimEnd(first, equals);
    char16_t* value = skipBlanks(equals + 1, end);
    char16_t* valueEnd = trimEnd(value, end);
    *keyEnd = 0;
    *valueEnd = 0;
    KeyedTableEntry entry{KeyedTable_hash(first), first, value};
    if (!KeyedTable_add(keys, &entry)) return fail(fault, kIniTextOutOfMemory);
  }
  *rest = at;
  return kOk;
}

// Parses from `at` to the end of the text into `sections`.
int parseSections(KeyedTable* sections, char16_t* at, IniTextFault* fault) {
  while (*at != 0) {
    Line line = readLine(at);
    char16_t* first = skipBlanks(line.begin, line.end);
    if (first == line.end || *first == u';') {
      at = line.next;
      continue;
    }
    if (*first != u'[')
      return fail(fault, kIniTextBadSectionName, narrowArgument(line.begin, line.end));

    char16_t* close = std::find(first, line.end, u']');
    if (close == line.end)
      return fail(fault, kIniTextSectionNotTerminated, wideArgument(first, line.end));
    char16_t* name = skipBlanks(first + 1, close);
    char16_t* nameEnd = trimEnd(name, close);
    if (name == nameEnd) {
      const char16_t empty[] = u"[]";
      return fail(fault, kIniTextBadSectionName, narrowArgument(empty, empty + 2));
    }
    char16_t* after = skipBlanks(close + 1, line.end);
    if (after != line.end && *after != u';') {
      return fail(fault, kIniTextDataAfterSection, narrowArgument(name, nameEnd));
    }
    *nameEnd = 0;

    KeyedTable* keys = KeyedTable_create();
    if (keys == nullptr) return fail(fault, kIniTextOutOfMemory);
    KeyedTableEntry entry{KeyedTable_hash(name), name, keys};
    if (!KeyedTable_add(sections, &entry)) {
      KeyedTable_free(keys);
      return fail(fault, kIniTextOutOfMemory);
    }
    if (int code = readKeys(keys, line.next, &at, fault); code != kOk) return code;
    KeyedTable_sort(keys);
    if (const char16_t* key = KeyedTable_findDuplicate(keys)) {
      return fail(fault, kIniTextDuplicateKey, wideArgument(name), wideArgument(key));
    }
  }
  return kOk;
}

}  // namespace

int IniText_parse(KeyedTable** sections, char16_t* text, IniTextFault* fault) {
  *sections = KeyedTable_create();
  if (*sections == nullptr) return fail(fault, kIniTextOutOfMemory);
  int code = parseSections(*sections, text, fault);
  if (code == kIniTextOutOfMemory) return code;
  // Sections are sorted once the text ends or a section fails; a duplicate
  // section replaces an earlier error.
  KeyedTable_sort(*sections);
  if (const char16_t* name = KeyedTable_findDuplicate(*sections)) {
    return fail(fault, kIniTextDuplicateSection, wideArgument(name));
  }
  return code;
}

void IniText_free(KeyedTable** sections) {
  if (sections == nullptr || *sections == nullptr) return;
  for (int32_t i = 0; i < (*sections)->count; ++i) {
    KeyedTable_free(static_cast<KeyedTable*>((*sections)->entries[i].value));
  }
  KeyedTable_free(*sections);
  *sections = nullptr;
}

int IniText_readFile(std::FILE* file, char** buffer, uint32_t* length, IniTextFault* fault) {
  // The file is read in steps of 4096 bytes until a read comes back short;
  // the buffer itself grows geometrically so a large file is not copied over
  // and over.
  constexpr size_t kStep = 4096;
  constexpr size_t kSpare = 4;
  *buffer = nullptr;
  *length = 0;
  char* data = nullptr;
  size_t capacity = 0;
  size_t used = 0;
  for (;;) {
    if (used + kStep > kIniTextFileLimit) {
      std::free(data);
      return fail(fault, kIniTextFileTooLarge,
                  numberArgument(static_cast<int32_t>(kIniTextFileLimit / 1000)));
    }
    if (used + kStep + kSpare > capacity) {
      size_t grown = std::max(capacity * 2, used + kStep + kSpare);
      auto* bigger = static_cast<char*>(std::realloc(data, grown));
      if (bigger == nullptr) {
        std::free(data);
        return fail(fault, kIniTextOutOfMemory);
      }
      data = bigger;
      capacity = grown;
    }
    size_t got = std::fread(data + used, 1, kStep, file);
    used += got;
    if (got < kStep) {
      if (std::ferror(file)) {
        std::free(data);
        return fail(fault, kIniTextFileSystemError, wideArgument(u""));
      }
      break;
    }
  }
  std::memset(data + used, 0, kSpare);
  *buffer = data;
  *length = static_cast<uint32_t>(used + kSpare);
  return kOk;
}
