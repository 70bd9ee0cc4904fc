// XML request writer: escaping, element and attribute steps, the header, and
// their sizing counterparts.
#include "agent/runtime/xml_writer.h"

#include <cstdio>
#include <cstring>

namespace kvl {
namespace {

// Builds XML request text by appending at a moving position, and measures beforehand the room each
// step needs. The put helpers copy text, end it with a NUL and return that NUL's address, so one
// step's result is the next step's position. Steps are given no buffer size: the caller must first
// add up the sizing functions for the same arguments. Both sides share the escape table and the
// list walk, but the fixed markup is counted by hand, so changing it means changing both.
struct Escape {
  char character;
  const char* replacement;
  size_t length;
};

// Each length must equal its replacement's characters without the NUL, since writing copies that
// many and sizing adds that many.
constexpr Escape kEscapes[] = {
    {'&', "&amp;", 5}, {'<', "&lt;", 4}, {'>', "&gt;", 4}, {'"', "&quot;", 6}, {'\'', "&apos;", 6},
};

// Compares single bytes. In UTF-8 the bytes of a multi-byte character are all 0x80 or above, so
// such a character matches nothing and passes unchanged.
const Escape* escapeOf(char c) {
  for (const Escape& e : kEscapes)
    if (e.character == c) return &e;
  return nullptr;
}

constexpr const char* kEncodingNames[] = {"UTF-7", "UTF-8"};

const char* encodingName(int index) { return kEncodingNames[index == 0 ? 0 : 1]; }

size_t lengthOf(const char* text) { return text ? std::strlen(text) : 0; }

char* put(char* position, const char* text, size_t length) {
  std::memcpy(position, text, length);
  position[length] = 0;
  return position + length;
}

char* put(char* position, const char* text) { return put(position, text, lengthOf(text)); }

// Must count as XmlWriteEscaped writes: "a<b" gives 1 + 4 + 1 = 6, the length of "a&lt;b".
size_t escapedLength(const char* text, size_t length) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    const Escape* e = escapeOf(text[i]);
    n += e ? e->length : 1;
  }
  return n;
}

// The attribute text without its closing character(s), from `at`.
char* writeAttributeAt(char* at, const char* name, const char* value) {
  at = put(at, " ");
  at = put(at, name);
  at = put(at, "=\"");
  if (value != nullptr) at = XmlWriteEscaped(at, value, 0);
  return put(at, "\"");
}

// Moves the last kept characters, at most the 2 that saved can hold, behind a new attribute. They
// are copied out first because the attribute is written over them: with kept 1, "<a>" becomes "<a
// b="c">".
char* insertBefore(char* position, size_t kept, const char* name, const char* value) {
  char saved[2];
  std::memcpy(saved, position - kept, kept);
  char* at = writeAttributeAt(position - kept, name, value);
  return put(at, saved, kept);
}

// The string after item in a list ended by an empty string; null at the end.
// An empty first string is the whole list.
const char* nextListItem(const char* item) {
  const size_t length = std::strlen(item);
  // Only a list's first string can arrive here empty, as the return below turns later empty ones
  // into null. Stopping here avoids stepping past a list that is a single NUL.
  if (length == 0) return nullptr;
  item += length + 1;
  return *item == 0 ? nullptr : item;
}

// With a null buffer of size 0, snprintf only returns the length needed, sign included: 3 for -12.
size_t intLength(int value) { return static_cast<size_t>(std::snprintf(nullptr, 0, "%d", value)); }

}  // namespace

char* XmlWriteStartTag(char* position, const char* name, size_t length) {
  position = put(position, "<");
  position = put(position, name, length ? length : lengthOf(name));
  return put(position, ">");
}

char* XmlWriteEmptyTag(char* position, const char* name, size_t length) {
  position = put(position, "<");
  position = put(position, name, length ? length : lengthOf(name));
  return put(position, "/>");
}

char* XmlWriteEndTag(char* position, const char* name, size_t length) {
  position = put(position, "</");
  position = put(position, name, length ? length : lengthOf(name));
  return put(position, ">");
}

char* XmlWriteEscaped(char* position, const char* text, size_t length) {
  if (text == nullptr) return position;
  if (length == 0) length = std::strlen(text);
  for (size_t i = 0; i < length; ++i) {
    if (const Escape* e = escapeOf(text[i])) {
      std::memcpy(position, e->replacement, e->length);
      position += e->length;
    } else {
      *position++ = text[i];
    }
  }
  *position = 0;
  return position;
}

char* XmlWriteElement(char* position, const char* text, const char* name) {
  position = XmlWriteStartTag(position, name, 0);
  position = XmlWriteEscaped(position, text, 0);
  return XmlWriteEndTag(position, name, 0);
}

char* XmlWriteElementList(char* position, const char* list, const char* name) {
  // A null list writes nothing, while a list that starts with an empty string writes one empty
  // element.
  for (const char* item = list; item != nullptr; item = nextListItem(item))
    position = XmlWriteElement(position, item, name);
  return position;
}

char* XmlWriteElementAttr(char* position, const char* attribute, const char* value,
                          const char* text, const char* name) {
  position = put(position, "<");
  position = put(position, name);
  position = writeAttributeAt(position, attribute, value);
  position = put(position, ">");
  position = XmlWriteEscaped(position, text, 0);
  return XmlWriteEndTag(position, name, 0);
}

char* XmlWriteNested(char* position, const char* text, const char* inner, const char* outer) {
  position = XmlWriteStartTag(position, outer, 0);
  position = XmlWriteElement(position, text, inner);
  return XmlWriteEndTag(position, outer, 0);
}

char* XmlWriteIntElement(char* position, int value, const char* name) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", value);
  return XmlWriteElement(position, digits, name);
}

char* XmlWriteAttribute(char* position, const char* name, const char* value) {
  return writeAttributeAt(position, name, value);
}

char* XmlInsertAttribute(char* position, const char* name, const char* value) {
  return insertBefore(position, 1, name, value);
}

// Two characters are moved, the "?>" of a declaration; moving one would put the attribute between
// "?" and ">".
char* XmlInsertDeclAttribute(char* position, const char* name, const char* value) {
  return insertBefore(position, 2, name, value);
}

char* XmlWriteHeader(char* position, const XmlDocHeader& header) {
  // The declaration is written closed and each attribute is then inserted before its "?>". Version
  // goes first because XML requires it ahead of encoding.
  position = put(position, "<?xml?>");
  position = XmlInsertDeclAttribute(position, "version", "1.0");
  position = XmlInsertDeclAttribute(position, "encoding", encodingName(header.encoding));
  if (header.documentType != nullptr) {
    position = put(position, "<!DOCTYPE ");
    position = put(position, header.documentType);
    position = put(position, ">");
  }
  return position;
}

char* XmlWriteRaw(char* position, const char* markup, size_t length) {
  if (markup == nullptr) return position;
  return put(position, markup, length ? length : std::strlen(markup));
}

size_t XmlSizeEscaped(const char* text) {
  return text ? escapedLength(text, std::strlen(text)) : 0;
}

size_t XmlSizeElement(const char* text, const char* name) {
  // The 5 counts "<", ">", "</" and ">": text "x" in element "ab" gives 1 + 4 + 5 = 10, as in
  // "<ab>x</ab>".
  return XmlSizeEscaped(text) + 2 * lengthOf(name) + 5;
}

size_t XmlSizeElementList(const char* list, const char* name) {
  size_t total = 0;
  for (const char* item = list; item != nullptr; item = nextListItem(item))
    total += XmlSizeElement(item, name);
  return total;
}

size_t XmlSizeElementAttr(const char* attribute, const char* value, const char* text,
                          const char* name) {
  // The 9 is the 5 characters of tag markup plus the attribute's space, equals sign and two
  // quotes.
  return XmlSizeEscaped(text) + 2 * lengthOf(name) + lengthOf(attribute) + XmlSizeEscaped(value) +
         9;
}

size_t XmlSizeNested(const char* text, const char* inner, const char* outer) {
  return XmlSizeEscaped(text) + 2 * (lengthOf(inner) + lengthOf(outer) + 5);
}

size_t XmlSizeIntElement(int value, const char* name) {
  return intLength(value) + 2 * lengthOf(name) + 5;
}

size_t XmlSizeAttribute(const char* name, const char* value) {
  return lengthOf(name) + XmlSizeEscaped(value) + 4;
}

size_t XmlSizeHeader(const XmlDocHeader& header) {
  // The 33 is 7 for "<?xml?>", 14 for the version attribute and 12 for the encoding attribute
  // without its value, so a UTF-8 header takes 38. The 11 below is "<!DOCTYPE " and ">".
  size_t total = 33 + std::strlen(encodingName(header.encoding));
  if (header.documentType != nullptr) total += std::strlen(header.documentType) + 11;
  return total;
}

size_t XmlSizeRaw(const char* markup, size_t length) {
  if (markup == nullptr) return 0;
  return length ? length : std::strlen(markup);
}

}  // namespace kvl
