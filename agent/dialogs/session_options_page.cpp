// The session options page: window size, colour depth, sound quality and
// key combinations, chosen from the lists the portal published. It works on
// the current configuration's selections directly. Every list starts with
// "Default" (no selection); init and apply number the entries after it from
// one list of what each entry stands for, so a position always means the
// same entry in both.
#include "agent/dialogs/pages.h"

#include "agent/runtime/probes.h"
#include "common/narrow/windows.h"

#include <string>
#include <vector>

namespace kvl {
namespace {

using namespace dialogs;

constexpr ce::UINT kDefaultString = 158;
constexpr ce::UINT kKeyDefaultString = 406;
constexpr ce::UINT kFullScreenString = 168;
constexpr ce::UINT kPercentString = 169;
constexpr int kTextBytes = 1041;

AgentContext* gSessionOptionsPageContext = nullptr;

// A row of a lookup table. In kColourBits the second member holds bits per pixel instead of a
// string id, so that lookup serves both uses.
struct ValueText {
  uint32_t value;
  ce::UINT stringId;
};

constexpr ValueText kModeTexts[] = {{0, 158}, {1, 167}, {2, 168}};
constexpr ValueText kColourTexts[] = {{0, 158}, {1, 163}, {2, 164}, {3, 165}, {4, 166}};
constexpr ValueText kSoundTexts[] = {{0, 158}, {1, 159}, {2, 160}, {3, 161}, {4, 162}};
// There is no row for 0 here, so textOf answers a key value of 0 with the list's own default text,
// 406.
constexpr ValueText kKeyTexts[] = {{1, 407}, {2, 408}, {3, 409}};

// Bits per pixel that a colour depth needs; other values need none.
constexpr ValueText kColourBits[] = {{1, 4}, {2, 8}, {3, 16}, {4, 24}};

// Finds the first row with this value, or gives otherwise when there is none. The array reference
// supplies the row count, so this works on the tables themselves; textOf does the same search for
// a table held as pointer and count.
template <size_t N>
ce::UINT lookup(const ValueText (&table)[N], uint32_t value, ce::UINT otherwise) {
  for (const ValueText& row : table)
    if (row.value == value) return row.stringId;
  return otherwise;
}

// The three lists of plain values.
struct ValueList {
  int control;
  // Points to the member of SessionOptions that holds this list, so one init and one apply
  // function serve the three lists through options->*list.
  OptionList* SessionOptions::*list;
  const ValueText* texts;
  size_t textCount;
  ce::UINT defaultText;
  bool limitedByDisplayDepth;
};

constexpr ValueList kValueLists[] = {
    {kColourList, &SessionOptions::colour, kColourTexts, std::size(kColourTexts), kDefaultString,
     true},
    {kSoundList, &SessionOptions::audio, kSoundTexts, std::size(kSoundTexts), kDefaultString,
     false},
    {kKeyList, &SessionOptions::keyPassthrough, kKeyTexts, std::size(kKeyTexts), kKeyDefaultString,
     false},
};

ce::UINT textOf(const ValueList& list, uint32_t value) {
  for (size_t i = 0; i < list.textCount; ++i)
    if (list.texts[i].value == value) return list.texts[i].stringId;
  return list.defaultText;
}

int displayDepth(ce::HWND page) {
  ce::HDC dc = ce::GetDC(page);
  const int bits = ce::GetDeviceCaps(dc, ce::BITSPIXEL);
  // A DC obtained with GetDC has to be given back with the same window, or it leaks.
  ce::ReleaseDC(page, dc);
  return bits;
}

// The values a list offers after "Default", in list order.
std::vector<uint32_t> offeredValues(const ValueList& list, const OptionList* options, int depth) {
  std::vector<uint32_t> values;
  if (options == nullptr) return values;
  for (const OptionNode* node = options->nodes; node; node = node->next) {
    // A code without a row in kColourBits needs 0 bits and is therefore kept at any depth. On a
    // 16-bit display codes 1 to 3 (4, 8 and 16 bits) stay and code 4 (24 bits) is dropped. For the
    // sound and key lists the flag is false and the number has no effect.
    const int needed = static_cast<int>(lookup(kColourBits, node->code, 0));
    if (list.limitedByDisplayDepth && needed > depth) continue;
    // Skipped codes leave no gap. Codes 1, 4, 2 at 16 bits give the values 1, 2, so list position
    // 2 stands for code 2. Init and apply must therefore both filter through this function.
    values.push_back(node->code);
  }
  return values;
}

enum class SizeLayout {
  kDefaultOnly,     // no display options
  kEverySize,       // off terminal clients: percents, dimensions, modes
  kModes,           // terminal client with seamless windows
  kFullScreenOnly,  // terminal client without them: one fixed entry
};

// Decides which entries the window-size list holds. Init and apply both call it, so the two agree
// as long as the probes and the display options stay the same.
SizeLayout sizeLayout(const DisplayOptions* display) {
  if (display == nullptr) return SizeLayout::kDefaultOnly;
  if (!IsWbtMode()) return SizeLayout::kEverySize;
  return IsSeamlessAvailable() ? SizeLayout::kModes : SizeLayout::kFullScreenOnly;
}

// What the window-size entries after "Default" stand for.
std::vector<DisplaySelection> sizeEntries(const DisplayOptions* display, SizeLayout layout) {
  std::vector<DisplaySelection> entries;
  // Also keeps a null display from being read below, since sizeLayout gives kDefaultOnly for it.
  if (layout != SizeLayout::kEverySize && layout != SizeLayout::kModes) return entries;
  if (layout == SizeLayout::kEverySize) {
    for (const OptionNode* p = display->percents; p; p = p->next)
      entries.push_back({kDisplayPercent, p->code, 0});
    for (const DimensionNode* d = display->dimensions; d; d = d->next)
      entries.push_back({kDisplayDimension, d->width, d->height});
  }
  bool fullScreenListed = false;
  for (const OptionNode* m = display->modes; m; m = m->next) {
    entries.push_back({kDisplayMode, m->code, 0});
    fullScreenListed = fullScreenListed || m->code == kModeFullscreen;
  }
  // A terminal client offers full screen for the sizes it cannot show.
  if (layout == SizeLayout::kModes && !fullScreenListed &&
      (display->percents != nullptr || display->dimensions != nullptr))
    entries.push_back({kDisplayMode, kModeFullscreen, 0});
  return entries;
}

bool sameEntry(const DisplaySelection& a, const DisplaySelection& b) {
  if (a.kind != b.kind || a.value != b.value) return false;
  // Height has a meaning for dimensions alone: 640 x 480 and 640 x 400 differ, while two percents
  // or modes with the same value are equal whatever their height holds.
  return a.kind != kDisplayDimension || a.height == b.height;
}

void addSizeEntry(ce::HWND page, AgentContext* context, const DisplaySelection& entry) {
  auto number = [](uint32_t value) { return std::to_string(static_cast<int>(value)); };
  // A mode without a row in kModeTexts is shown with the default text, but still keeps its own
  // place and code in the entries.
  if (entry.kind == kDisplayMode) {
    AddComboStringId(InstanceOf(context), page, kWindowSizeList,
                     lookup(kModeTexts, entry.value, kDefaultString));
    return;
  }
  std::string text;
  if (entry.kind == kDisplayPercent) {
    char percent[kTextBytes] = {};
    AnsiLoadString(InstanceOf(context), kPercentString, percent, kTextBytes);
    // The number comes first and the loaded text follows after a space; a dimension of 640 by 480
    // reads "640 X 480".
    text = number(entry.value) + " " + percent;
  } else {
    text = number(entry.value) + " X " + number(entry.height);
  }
  AddComboText(page, kWindowSizeList, text.c_str());
}

// Takes the address of a selection pointer, not the pointer itself. The void* parameter accepts
// slots of different types, so the compiler will not catch a missing ampersand.
void releaseSlot(void* slot) { FreeAndClearSlot(static_cast<void**>(slot)); }

// Rebuilds the list and selects the entry equal to the stored selection. In the full-screen-only
// layout the single entry takes the place of "Default" at position 0 and the list is disabled.
void initWindowSize(ce::HWND page, AgentContext* context, DisplayOptions* display) {
  ce::SendDlgItemMessageW(page, kWindowSizeList, ce::CB_RESETCONTENT, 0, 0);
  const SizeLayout layout = sizeLayout(display);
  const bool fixed = layout == SizeLayout::kFullScreenOnly;
  AddComboStringId(InstanceOf(context), page, kWindowSizeList,
                   fixed ? kFullScreenString : kDefaultString);
  ce::EnableWindow(ce::GetDlgItem(page, kWindowSizeList), fixed ? 0 : 1);
  int position = 0;
  const std::vector<DisplaySelection> entries = sizeEntries(display, layout);
  for (size_t i = 0; i < entries.size(); ++i) {
    addSizeEntry(page, context, entries[i]);
    // Position 0 doubles as "nothing matched yet", so the first of several equal entries wins.
    // Reading display is sound here because a null one yields no entries and the loop does not
    // run.
    if (position == 0 && display->selection != nullptr &&
        sameEntry(entries[i], *display->selection))
      position = static_cast<int>(i) + 1;
  }
  SetComboSel(page, kWindowSizeList, position);
  // A stored selection that matches no entry is dropped, so the configuration agrees with the
  // first entry now shown. This happens on showing the page, before anything is applied.
  if (position == 0 && display != nullptr) releaseSlot(&display->selection);
}

void initValueList(ce::HWND page, AgentContext* context, const ValueList& list, OptionList* options,
                   int depth) {
  ce::SendDlgItemMessageW(page, list.control, ce::CB_RESETCONTENT, 0, 0);
  AddComboStringId(InstanceOf(context), page, list.control, list.defaultText);
  int position = 0;
  const std::vector<uint32_t> values = offeredValues(list, options, depth);
  for (size_t i = 0; i < values.size(); ++i) {
    AddComboStringId(InstanceOf(context), page, list.control, textOf(list, values[i]));
    if (position == 0 && options->selection != nullptr && *options->selection == values[i])
      position = static_cast<int>(i) + 1;
  }
  SetComboSel(page, list.control, position);
  // If code 4 is selected but the display has 16 bits, that colour has no entry: the list shows
  // "Default" and the selection is released.
  if (position == 0 && options != nullptr) releaseSlot(&options->selection);
}

// Without session options the lists are still filled, each with its first entry alone.
void initSessionOptionsPage(ce::HWND page, AgentContext* context) {
  SessionOptions* options = context->configuration.sessionOptions;
  initWindowSize(page, context, options ? options->display : nullptr);
  const int depth = displayDepth(page);
  for (const ValueList& list : kValueLists)
    initValueList(page, context, list, options ? options->*list.list : nullptr, depth);
}

void applyWindowSize(ce::HWND page, DisplayOptions* display) {
  if (display == nullptr) return;
  // Released before the early return below, so "Default", no selection (-1) and the
  // full-screen-only layout all end with an empty slot.
  releaseSlot(&display->selection);
  const int position = GetComboSel(page, kWindowSizeList);
  const SizeLayout layout = sizeLayout(display);
  if (position <= 0 || layout == SizeLayout::kFullScreenOnly) return;
  const std::vector<DisplaySelection> entries = sizeEntries(display, layout);
  // Entry n of the list is element n - 1, because position 0 is "Default". A position beyond the
  // rebuilt entries becomes full screen instead of an index out of range.
  const DisplaySelection chosen = static_cast<size_t>(position) <= entries.size()
                                      ? entries[static_cast<size_t>(position) - 1]
                                      : DisplaySelection{kDisplayMode, kModeFullscreen, 0};
  CopySelection(reinterpret_cast<void**>(&display->selection), &chosen, sizeof chosen);
}

void applyValueList(ce::HWND page, const ValueList& list, OptionList* options, int depth) {
  if (options == nullptr) return;
  releaseSlot(&options->selection);
  const int position = GetComboSel(page, list.control);
  const std::vector<uint32_t> values = offeredValues(list, options, depth);
  // Unlike the window size, a position beyond the offered values has no substitute and leaves the
  // selection empty, which stands for "Default".
  if (position <= 0 || static_cast<size_t>(position) > values.size()) return;
  const uint32_t chosen = values[static_cast<size_t>(position) - 1];
  CopySelection(reinterpret_cast<void**>(&options->selection), &chosen, sizeof chosen);
}

void applySessionOptionsPage(ce::HWND page, AgentContext* context) {
  SessionOptions* options = context->configuration.sessionOptions;
  if (options == nullptr) return;
  applyWindowSize(page, options->display);
  // The depth is part of the colour list's numbering, so it is read from the same page as in init.
  const int depth = displayDepth(page);
  for (const ValueList& list : kValueLists) applyValueList(page, list, options->*list.list, depth);
}

// The third member, where the server page has its command handler, is null: choices are read from
// the lists at apply, not as they change.
constexpr PageKind kSessionOptionsPage{&gSessionOptionsPageContext,
                                       initSessionOptionsPage,
                                       nullptr,
                                       applySessionOptionsPage,
                                       nullptr,
                                       true};

}  // namespace

ce::BOOL SessionOptionsPageProc(ce::HWND page, ce::UINT message, ce::WPARAM wParam,
                                ce::LPARAM lParam) {
  return RunPage(kSessionOptionsPage, page, message, wParam, lParam);
}

}  // namespace kvl
