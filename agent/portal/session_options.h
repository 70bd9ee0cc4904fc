// The session option lists that the portal publishes (display sizes, colour
// depths, audio qualities, template file, key passthrough) with the user's
// selection in each. Every block comes from pool 1 of the memory service and
// belongs to the SessionOptions that holds it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvl {

struct AgentConfig;
struct XmlWalkContext;

struct OptionNode {
  uint32_t code;
  OptionNode* next;
};

// Exists only with at least one node.
struct OptionList {
  uint32_t* selection;  // null: nothing selected
  OptionNode* nodes;    // document order
};

struct DimensionNode {
  uint32_t width;
  uint32_t height;
  DimensionNode* next;
};

constexpr uint32_t kDisplayPercent = 1;
constexpr uint32_t kDisplayDimension = 2;
constexpr uint32_t kDisplayMode = 3;

struct DisplaySelection {
  uint32_t kind;    // kDisplayPercent, kDisplayDimension or kDisplayMode
  uint32_t value;   // the percentage, the width or the mode code
  uint32_t height;  // kDisplayDimension only
};
static_assert(sizeof(DisplaySelection) == 12);

// Exists only when one of its three lists has a node.
struct DisplayOptions {
  DisplaySelection* selection;
  OptionNode* percents;
  DimensionNode* dimensions;
  OptionNode* modes;
};

struct SessionOptions {
  DisplayOptions* display;
  OptionList* colour;
  OptionList* audio;
  char* templateFile;
  OptionList* keyPassthrough;
};

// Option codes.
constexpr uint32_t kModeSeamless = 1;
constexpr uint32_t kModeFullscreen = 2;

// The document texts of each option kind and their codes; a text not in its
// table reads as 0 and ends its list. Compared in any letter case.
struct OptionText {
  const char* text;
  uint32_t code;
};
inline constexpr OptionText kModeTexts[] = {{"seamless", 1}, {"fullscreen", 2}};
inline constexpr OptionText kColourTexts[] = {{"1", 1}, {"2", 2}, {"4", 3}, {"8", 4}};
inline constexpr OptionText kAudioTexts[] = {{"off", 1}, {"low", 2}, {"medium", 3}, {"high", 4}};
inline constexpr OptionText kKeyPassthroughTexts[] = {
    {"local", 1}, {"remote", 2}, {"fullscreenonly", 3}};

// Results of ReadSessionOptions.
constexpr int kOptionsRead = 0;
constexpr int kOptionsMissing = 2;
constexpr int kOptionsNoMemory = 3;

// The record handed to the reader's callback.
struct SessionOptionsDescriptor {
  const char* elementStart;
  size_t elementLength;
  SessionOptions* options;
  uint32_t size;  // 20, the record's size on the device
};

// Reads the element at `path` of the walk's document into a new
// SessionOptions and hands it to the walk's callback (which takes it over).
int ReadSessionOptions(XmlWalkContext* walk, const char* path);

// Makes *slot equal to source (a null source releases *slot).
void CopySessionOptions(SessionOptions** slot, const SessionOptions* source);
void FreeSessionOptions(SessionOptions** slot);

// Carries a selection over: with a source, *selection (of `size` bytes) is
// created when missing and receives a copy; without one it is released. When
// the block cannot be allocated the slot stays null.
void CopySelection(void** selection, const void* source, size_t size);

// Releases selections that the lists no longer offer (the key-passthrough
// selection is left alone).
void DropStaleSessionSelections(AgentConfig* config);

// Releases the old text and stores a copy of a non-empty text.
void SetTemplateString(char** slot, const char* text);

// Releases the pool-1 block held in *slot and clears the slot.
void FreeAndClearSlot(void** slot);

}  // namespace kvl
