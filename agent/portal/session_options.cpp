// SessionOptions: copy, release, selection carry-over and the removal of
// selections that the published lists no longer offer.
#include "agent/portal/session_options.h"

#include "agent/portal/config.h"
#include "agent/portal/option_nodes.h"
#include "agent/runtime/probes.h"
#include "agent/runtime/services.h"

#include <cstring>

namespace kvl {
namespace {

using portal::allocate;
using portal::freeNodes;

void release(void* block) {
  if (block) RuntimeFree(block);
}

void copyNode(OptionNode& destination, const OptionNode& source) { destination.code = source.code; }
void copyNode(DimensionNode& destination, const DimensionNode& source) {
  destination.width = source.width;
  destination.height = source.height;
}

// Makes the destination list equal to the source node by node: existing
// nodes are reused in order, missing ones appended, surplus ones released.
template <typename Node>
void copyNodes(Node** destination, const Node* source) {
  // slot points at the link to fill, not at a node, so the list head and the later links are
  // handled alike. With 1, 2, 3 in the destination and 7, 8 in the source, the first two nodes are
  // overwritten in place and slot ends on the second node's next.
  Node** slot = destination;
  for (; source; source = source->next) {
    if (*slot == nullptr) {
      *slot = allocate<Node>();
      if (*slot == nullptr) continue;  // skipped; the list goes on
    }
    copyNode(**slot, *source);
    slot = &(*slot)->next;
  }
  // Releases whatever hangs from the last link reached: node 3 in the example above, nothing when
  // the lists are equally long, and the whole destination when the source is empty, since slot
  // then still addresses the head.
  freeNodes(slot);
}

void freeOptionList(OptionList** list) {
  if (*list == nullptr) return;
  // The selection and the nodes are reached through the record, so the record itself has to go
  // last.
  FreeAndClearSlot(reinterpret_cast<void**>(&(*list)->selection));
  freeNodes(&(*list)->nodes);
  FreeAndClearSlot(reinterpret_cast<void**>(list));
}

void freeDisplay(DisplayOptions** display) {
  if (*display == nullptr) return;
  FreeAndClearSlot(reinterpret_cast<void**>(&(*display)->selection));
  freeNodes(&(*display)->percents);
  freeNodes(&(*display)->dimensions);
  freeNodes(&(*display)->modes);
  FreeAndClearSlot(reinterpret_cast<void**>(display));
}

void copyOptionList(OptionList** destination, const OptionList* source) {
  if (source == nullptr) {
    freeOptionList(destination);
    return;
  }
  if (*destination == nullptr && (*destination = allocate<OptionList>()) == nullptr) return;
  CopySelection(reinterpret_cast<void**>(&(*destination)->selection), source->selection,
                sizeof(uint32_t));
  copyNodes(&(*destination)->nodes, source->nodes);
}

void copyDisplay(DisplayOptions** destination, const DisplayOptions* source) {
  if (source == nullptr) {
    freeDisplay(destination);
    return;
  }
  if (*destination == nullptr && (*destination = allocate<DisplayOptions>()) == nullptr) return;
  CopySelection(reinterpret_cast<void**>(&(*destination)->selection), source->selection,
                sizeof(DisplaySelection));
  copyNodes(&(*destination)->percents, source->percents);
  copyNodes(&(*destination)->dimensions, source->dimensions);
  copyNodes(&(*destination)->modes, source->modes);
}

bool listOffers(const OptionNode* nodes, uint32_t code) {
  for (; nodes; nodes = nodes->next) {
    if (nodes->code == code) return true;
  }
  return false;
}

// Height takes part in the match for dimensions alone; percentages and modes compare just the
// value. A kind outside the three constants counts as not offered.
bool displayOffers(const DisplayOptions& display, const DisplaySelection& selection) {
  switch (selection.kind) {
    case kDisplayPercent:
      return listOffers(display.percents, selection.value);
    case kDisplayDimension:
      for (const DimensionNode* node = display.dimensions; node; node = node->next) {
        if (node->width == selection.value && node->height == selection.height) return true;
      }
      return false;
    case kDisplayMode:
      return listOffers(display.modes, selection.value);
    default:
      return false;
  }
}

void dropStaleListSelection(OptionList* list) {
  // A missing list or an unset selection needs no work. When the code is gone from the nodes, the
  // selection block is released and the list itself stays.
  if (list && list->selection && !listOffers(list->nodes, *list->selection)) {
    FreeAndClearSlot(reinterpret_cast<void**>(&list->selection));
  }
}

}  // namespace

void FreeAndClearSlot(void** slot) {
  release(*slot);
  *slot = nullptr;
}

void SetTemplateString(char** slot, const char* text) {
  // The old text is released before the new one is read, so text must not point into the string
  // held by *slot. Null or empty text simply leaves the slot null.
  FreeAndClearSlot(reinterpret_cast<void**>(slot));
  if (text != nullptr && *text != 0) *slot = DuplicateConfigString(text);
}

void CopySelection(void** selection, const void* source, size_t size) {
  if (source == nullptr) {
    FreeAndClearSlot(selection);
    return;
  }
  // An existing block is reused and overwritten in place, so a slot has to be used with the same
  // size each time; a block is requested just when the slot is null.
  if (*selection == nullptr && RuntimeCalloc(size, selection) != RT_OK) {
    *selection = nullptr;
    return;
  }
  std::memcpy(*selection, source, size);
}

void FreeSessionOptions(SessionOptions** slot) {
  // The parts are released through this local pointer; the caller's slot is passed on last, which
  // frees the record and nulls the caller's pointer together.
  SessionOptions* options = *slot;
  if (options == nullptr) return;
  freeDisplay(&options->display);
  freeOptionList(&options->colour);
  freeOptionList(&options->audio);
  freeOptionList(&options->keyPassthrough);
  FreeAndClearSlot(reinterpret_cast<void**>(&options->templateFile));
  FreeAndClearSlot(reinterpret_cast<void**>(slot));
}

void CopySessionOptions(SessionOptions** slot, const SessionOptions* source) {
  if (source == nullptr) {
    FreeSessionOptions(slot);
    return;
  }
  // Copying a record onto itself would make CopySelection call memcpy with identical source and
  // destination, which memcpy does not allow.
  if (*slot == source) return;
  if (*slot == nullptr && (*slot = allocate<SessionOptions>()) == nullptr) return;
  SessionOptions* options = *slot;
  copyDisplay(&options->display, source->display);
  copyOptionList(&options->colour, source->colour);
  copyOptionList(&options->audio, source->audio);
  copyOptionList(&options->keyPassthrough, source->keyPassthrough);
  SetConfigString(&options->templateFile, source->templateFile);
}

void DropStaleSessionSelections(AgentConfig* config) {
  SessionOptions* options = config->sessionOptions;
  if (options == nullptr) return;
  if (DisplayOptions* display = options->display; display && display->selection) {
    // This refers into the selection block, so it must not be read after the release below.
    const DisplaySelection& selection = *display->selection;
    // Take a stored mode selection of 2 and lists that hold just the percentage 50: displayOffers
    // returns false, then keep is true in terminal mode and the selection survives, while
    // elsewhere it is released.
    if (!displayOffers(*display, selection)) {
      // A terminal client keeps a full-screen choice while the portal offers
      // sizes but no full-screen mode.
      const bool keep = (display->percents || display->dimensions) &&
                        !listOffers(display->modes, kModeFullscreen) &&
                        selection.value == kModeFullscreen && IsWbtMode() != 0;
      if (!keep) FreeAndClearSlot(reinterpret_cast<void**>(&display->selection));
    }
  }
  dropStaleListSelection(options->colour);
  dropStaleListSelection(options->audio);
}

}  // namespace kvl
