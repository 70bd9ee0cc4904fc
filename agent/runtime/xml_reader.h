// The agent's XML reader: values fetched straight from the document text by
// element paths, and walks of a response through tables of handler rows. No
// tree is built; the text is read in place.
//
// Path syntax: components separated by an apostrophe, the first naming the
// top-level element; a component ending in "[" takes the caller's occurrence
// index (0 for the first), every other component the first element of its
// name; a trailing "#name" names an attribute. Names compare exactly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvl {

constexpr size_t kXmlMaxPath = 255;      // characters of a path or a name
constexpr size_t kXmlStringWork = 2048;  // work buffer of XmlGetString

// The walk's error block: zero at the start of a walk; a handler that sets
// `code` ends the walk.
struct PortalError {
  const char* source;
  uint32_t code;
  char errorId[256];
};

struct XmlWalkContext;

using XmlStartHandler = int (*)(XmlWalkContext* walk, const char* fullPath, PortalError* error);
using XmlEndHandler = int (*)(XmlWalkContext* walk, const char* fullPath);
using XmlWalkCallback = int (*)(void* context, void* descriptor, PortalError* error);

// One row of a handler table.
struct ElementHandler {
  const char* name;
  XmlStartHandler onStart;  // the walk passes through this element
  XmlEndHandler onEnd;      // the walk ends on this element
  const ElementHandler* children;
  size_t childCount;
  const char* fullPath;  // this row's element path from the document's top
};

// The shared empty handlers.
int XmlNoStart(XmlWalkContext* walk, const char* fullPath, PortalError* error);
int XmlNoEnd(XmlWalkContext* walk, const char* fullPath);

// Built by a requester for one walk; requesters may embed it at the start of
// a larger record of their own.
struct XmlWalkContext {
  char* document;
  const char* path;
  void* context;
  XmlWalkCallback callback;  // a null descriptor reports an error
};

// The element's inner text, or with "#name" the attribute's value, copied with
// at most size - 1 characters and entity-decoded; empty when not found.
// Returns buffer, or null for a null document.
char* XmlGetValue(const char* document, const char* path, int index, char* buffer, size_t size);

// The value trimmed of bytes up to 0x20 at both ends. When the untrimmed
// value's length is not below *size, stores it in *size and returns 0.
// Otherwise sets *found (when given) and returns 1 for a non-empty value.
int XmlGetString(const char* document, const char* path, int index, char* buffer, size_t* size,
                 int* found);

// For a non-empty value: *value = 1 for "true" in any case, else 0; returns 1.
// An empty or missing value returns 0 and leaves *value.
int XmlGetBool(const char* document, const char* path, int index, int* value);

// For a non-empty value: *value = its leading decimal number; returns 1.
int XmlGetInt(const char* document, const char* path, int index, int* value, int* found);

// The found element's name in the text, or null.
const char* XmlFind(const char* document, const char* path, int index);

// The index-th element named name among the element at or after position and
// its following siblings; null when absent.
const char* XmlFindChild(const char* position, const char* name, int index);

// The raw text between the element's start tag and its closing tag, at most
// size - 1 characters; empty for an empty element. Returns the position of the
// element's end (see XmlEndOfElement), or null when it has none.
const char* XmlGetInnerText(const char* element, char* buffer, size_t size);

// Removes the found element, from its "<" to the ">" of its end, from every
// later look-up. The text keeps its length: the element is overwritten with a
// marker that later scans step over at once, merged with the marker of an
// element removed just before it, so removing the elements of a list one by
// one costs time linear in the document. Returns the characters removed, 0
// when not found.
size_t XmlRemoveElement(char* document, const char* path, int index);

// The same for an element the caller has found and measured: its whole text
// [start, start + length), from its "<" to the ">" of its end, inside
// document. A walk that removes each element it handled and then looks for
// the next one among the following siblings (XmlFindChild from start +
// length, which the removal leaves as it was) never reads again what it has
// passed. Returns length.
size_t XmlRemoveElementAt(char* document, char* start, size_t length);

// Decodes the five named entities and numeric character references in place
// (numeric ones to the character in the ANSI code page); returns the new
// length.
size_t XmlDecodeEntities(char* text, size_t length);

// The position of the element's closing tag (at its "/"), or of the "/" of
// an empty tag; null when the text ends first. element is its name or "<".
const char* XmlEndOfElement(const char* element);

// Walks the context's path through the table; 0.
int XmlDispatch(XmlWalkContext* walk, const ElementHandler* table, size_t count);

}  // namespace kvl
