// ReadSessionOptions: the "VEX_Options" element of the configuration
// document into a new SessionOptions.
#include "agent/portal/config.h"
#include "agent/portal/document_values.h"
#include "agent/portal/option_nodes.h"
#include "agent/portal/session_options.h"
#include "agent/runtime/services.h"

#include <cstring>
#include <span>

namespace kvl {
namespace {

using portal::allocate;
using portal::freeNodes;

// Zero stands for "not in the table", so no table row may use 0 as its code.
uint32_t codeOf(std::span<const OptionText> table, const std::string& text) {
  for (const OptionText& row : table) {
    if (StrICmpMb(row.text, text.c_str()) == 0) return row.code;
  }
  return 0;
}

// Appends nodes for the coded values at path[0], path[1], ... up to the first
// absent or unrecognised one.
OptionNode* readCodes(const char* document, const std::string& path,
                      std::span<const OptionText> table) {
  OptionNode* head = nullptr;
  // tail addresses the link that receives the next node, which keeps document order without
  // walking the list again.
  OptionNode** tail = &head;
  for (int index = 0;; ++index) {
    const std::optional<std::string> text = portal::ReadDocumentValue(document, path, index);
    // An absent value and an unknown text both become 0 and end the list. The colour texts "8",
    // "4", "x", "2" give the codes 4, 3, and "2" is not reached.
    const uint32_t code = text ? codeOf(table, *text) : 0;
    if (code == 0) break;
    // When a node cannot be allocated, that value is left out; tail has not moved, so the next
    // node takes its place.
    if (OptionNode* node = allocate<OptionNode>()) {
      node->code = code;
      *tail = node;
      tail = &node->next;
    }
  }
  return head;
}

OptionList* readList(const char* document, const std::string& path,
                     std::span<const OptionText> table) {
  OptionNode* nodes = readCodes(document, path + "'Options[", table);
  // Returning null for no nodes keeps the rule that an OptionList exists only with at least one
  // node.
  if (nodes == nullptr) return nullptr;
  OptionList* list = allocate<OptionList>();
  if (list == nullptr) {
    freeNodes(&nodes);
    return nullptr;
  }
  list->nodes = nodes;
  return list;
}

DisplayOptions* readDisplay(const char* document, const std::string& path) {
  // The three lists are collected in a local record first, so a block is requested only once at
  // least one of them has a node.
  DisplayOptions display{};
  OptionNode** percentTail = &display.percents;
  for (int index = 0;; ++index) {
    const std::optional<std::string> percent =
        portal::ReadDocumentValue(document, path + "'Options'Percent[", index);
    if (!percent) break;
    if (OptionNode* node = allocate<OptionNode>()) {
      // A percentage is stored as its own number without a table lookup, so unlike a mode it ends
      // the list only by being absent.
      node->code = portal::NumberOf(*percent);
      *percentTail = node;
      percentTail = &node->next;
    }
  }
  DimensionNode** dimensionTail = &display.dimensions;
  for (int index = 0;; ++index) {
    const std::optional<std::string> width =
        portal::ReadDocumentValue(document, path + "'Options'Dimension['Width", index);
    // Width and height are read as a pair at the same index. A dimension lacking either one ends
    // the list, and complete dimensions after it are not read.
    const std::optional<std::string> height =
        width ? portal::ReadDocumentValue(document, path + "'Options'Dimension['Height", index)
              : std::nullopt;
    if (!height) break;
    if (DimensionNode* node = allocate<DimensionNode>()) {
      node->width = portal::NumberOf(*width);
      node->height = portal::NumberOf(*height);
      *dimensionTail = node;
      dimensionTail = &node->next;
    }
  }
  display.modes = readCodes(document, path + "'Options'Mode[", kModeTexts);
  if (!display.percents && !display.dimensions && !display.modes) return nullptr;
  DisplayOptions* record = allocate<DisplayOptions>();
  // Until the record exists the lists belong to the local variable, so they have to be released
  // here.
  if (record == nullptr) {
    freeNodes(&display.percents);
    freeNodes(&display.dimensions);
    freeNodes(&display.modes);
    return nullptr;
  }
  *record = display;
  return record;
}

}  // namespace

int ReadSessionOptions(XmlWalkContext* walk, const char* path) {
  const char* document = walk->document;
  const char* element = XmlFind(document, path, 0);
  if (element == nullptr) return kOptionsMissing;
  SessionOptions* options = allocate<SessionOptions>();
  if (options == nullptr) return kOptionsNoMemory;
  // Steps back over the '<' so that the reported span starts with the tag. The first comparison
  // keeps element[-1] from reading in front of the document.
  const char* start = element > document && element[-1] == '<' ? element - 1 : element;
  const char* end = XmlEndOfElement(element);
  // The span runs through the closing '>': for "<Opt/>" it is 6 characters long.
  const char* close = end ? std::strchr(end, '>') : nullptr;
  if (close == nullptr) {
    FreeSessionOptions(&options);
    return kOptionsMissing;
  }
  const std::string base(path);
  options->display = readDisplay(document, base + "'DisplaySize");
  options->colour = readList(document, base + "'ColorDepth", kColourTexts);
  options->audio = readList(document, base + "'Audio", kAudioTexts);
  options->keyPassthrough =
      readList(document, base + "'TransparentKeyPassthrough", kKeyPassthroughTexts);
  const std::optional<std::string> templateFile =
      portal::ReadDocumentValue(document, base + "'VEX_TemplateFile");
  SetTemplateString(&options->templateFile, templateFile ? templateFile->c_str() : nullptr);

  // The descriptor lives on this stack frame and elementStart points into the walk's document, so
  // a callback that needs the span later has to copy it.
  SessionOptionsDescriptor descriptor{start, static_cast<size_t>(close + 1 - start), options, 20};
  if (walk->callback) {
    walk->callback(walk->context, &descriptor, nullptr);
  } else {
    FreeSessionOptions(&options);
  }
  return kOptionsRead;
}

}  // namespace kvl
