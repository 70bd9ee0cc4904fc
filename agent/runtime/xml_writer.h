// The XML request writer: the same sequence of steps is run twice, first
// adding up sizes, then writing into one buffer of that size plus one. Every
// writing step writes its characters and a NUL and returns the position of
// that NUL, where the next step continues.
//
// Element text and attribute values are escaped ('&', '<', '>', '"', '\''),
// so no text a user typed can add markup. Element and attribute names and the
// document type text are the builders' own and are written as given. Markup
// that must go in as markup is written by the explicit raw step.
#pragma once

#include <cstddef>

namespace kvl {

struct XmlDocHeader {
  int encoding;              // 0 "UTF-7", 1 "UTF-8"
  const char* documentType;  // optional
};

// Writing steps; each returns the new position. A length of 0 takes the
// whole text.
char* XmlWriteStartTag(char* position, const char* name, size_t length);
char* XmlWriteEmptyTag(char* position, const char* name, size_t length);
char* XmlWriteEndTag(char* position, const char* name, size_t length);
// A null text writes nothing (not even the NUL).
char* XmlWriteEscaped(char* position, const char* text, size_t length);
char* XmlWriteElement(char* position, const char* text, const char* name);
// One element per string of a list of NUL-terminated strings ended by an
// empty string; the first string is always written.
char* XmlWriteElementList(char* position, const char* list, const char* name);
char* XmlWriteElementAttr(char* position, const char* attribute, const char* value,
                          const char* text, const char* name);
char* XmlWriteNested(char* position, const char* text, const char* inner, const char* outer);
char* XmlWriteIntElement(char* position, int value, const char* name);
// ' name="value"' (a null value gives an empty value).
char* XmlWriteAttribute(char* position, const char* name, const char* value);
// Adds an attribute inside the start tag (or declaration) that ends right
// before position.
char* XmlInsertAttribute(char* position, const char* name, const char* value);
char* XmlInsertDeclAttribute(char* position, const char* name, const char* value);
char* XmlWriteHeader(char* position, const XmlDocHeader& header);
// Markup handed over as markup, written unchanged (length 0: the whole text).
char* XmlWriteRaw(char* position, const char* markup, size_t length);

// Sizing steps: the characters the matching writing step writes (its NUL not
// counted).
size_t XmlSizeEscaped(const char* text);
size_t XmlSizeElement(const char* text, const char* name);
size_t XmlSizeElementList(const char* list, const char* name);
size_t XmlSizeElementAttr(const char* attribute, const char* value, const char* text,
                          const char* name);
size_t XmlSizeNested(const char* text, const char* inner, const char* outer);
size_t XmlSizeIntElement(int value, const char* name);
size_t XmlSizeAttribute(const char* name, const char* value);  // also for the insert steps
size_t XmlSizeHeader(const XmlDocHeader& header);
size_t XmlSizeRaw(const char* markup, size_t length);

}  // namespace kvl
