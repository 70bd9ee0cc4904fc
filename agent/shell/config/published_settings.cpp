// The published settings: which settings the settings user interface may show
// and change, the choices it offers as option lists, the display size chosen
// there, the logon method chosen there, and the agent's on/off switch.
#include "agent/shell/config/config.h"

#include "agent/portal/agent_key.h"
#include "agent/portal/registry_store.h"
#include "agent/runtime/probes.h"
#include "common/narrow/windows.h"

#include <ce/user.h>

#include <cstring>
#include <string>

namespace kvl {
namespace {

using portal::RegKey;

// Only exactly 1 counts as on; a 2 becomes 0. Table entries that do not use this helper or a test
// of their own write the configuration's value unchanged.
uint32_t isOne(uint32_t value) { return value == 1 ? 1 : 0; }
uint32_t boxIsOne(const uint32_t* box) { return box && *box == 1 ? 1 : 0; }
// Either box holding 1 is enough; a null box counts as off.
uint32_t reconnectOn(const ReconnectSettings& r) {
  return boxIsOne(r.disconnected) || boxIsOne(r.active) ? 1 : 0;
}
const SessionOptions* optionsOf(const AgentConfig& c) { return c.sessionOptions; }

// The value is a plain function pointer, so the table's lambdas cannot capture and must take
// everything from the configuration passed in.
struct Switch {
  const char* name;
  uint32_t (*value)(const AgentConfig& c);
};

// Written in this order; "QDAgentUIEnabled" follows from five of them.
constexpr Switch kSwitches[] = {
    {"ServerSettings", [](const AgentConfig& c) { return isOne(c.showServerSettings); }},
    {"FolderSettings", [](const AgentConfig& c) { return isOne(c.showFolderDisplaySettings); }},
    {"RefreshSettings", [](const AgentConfig& c) { return isOne(c.showRefreshSettings); }},
    {"VEXOptions", [](const AgentConfig& c) { return optionsOf(c) ? 1u : 0u; }},
    {"EnableSavePassword", [](const AgentConfig& c) { return c.logon.enableSavePassword; }},
    {"ServerLocationModifiable", [](const AgentConfig& c) { return c.configUrlModifiable; }},
    {"RefreshOnAppStartupModifiable",
     [](const AgentConfig& c) { return c.refreshOnApplicationStart.modifiable; }},
    {"RefreshOnResourceRequestModifiable",
     [](const AgentConfig& c) { return c.refreshOnResourceRequest.modifiable; }},
    {"RefreshPollModifiable", [](const AgentConfig& c) { return c.refreshPoll.modifiable; }},
    {"StartMenuDisplayModifiable",
     [](const AgentConfig& c) { return c.startMenuEnabled.modifiable; }},
    {"StartMenuDisplayRootFolderModifiable",
     [](const AgentConfig& c) { return c.startMenuRootFolder.modifiable; }},
    {"DesktopDisplayEnabledModifiable",
     [](const AgentConfig& c) { return c.desktopEnabled.modifiable; }},
    {"DesktopDisplayIconNameModifiable",
     [](const AgentConfig& c) { return c.desktopIconName.modifiable; }},
    {"ColorDepthModifiable",
     [](const AgentConfig& c) { return optionsOf(c) && optionsOf(c)->colour ? 1u : 0u; }},
    {"AudioQualityModifiable",
     [](const AgentConfig& c) { return optionsOf(c) && optionsOf(c)->audio ? 1u : 0u; }},
    {"WindowSizeModifiable",
     [](const AgentConfig& c) { return optionsOf(c) && optionsOf(c)->display ? 1u : 0u; }},
    {"TransparentKeyPassthroughModifiable",
     [](const AgentConfig& c) { return optionsOf(c) && optionsOf(c)->keyPassthrough ? 1u : 0u; }},
    {"ReconnectAtLogonModifiable",
     [](const AgentConfig& c) { return c.reconnectFromLogon.modifiable; }},
    {"ReconnectButtonModifiable",
     [](const AgentConfig& c) { return c.reconnectFromButton.modifiable; }},
    {"ReconnectAtLogon", [](const AgentConfig& c) { return reconnectOn(c.reconnectFromLogon); }},
    {"ReconnectButtonEnable",
     [](const AgentConfig& c) { return reconnectOn(c.reconnectFromButton); }},
    {"ReconnectSettings", [](const AgentConfig& c) { return isOne(c.showReconnectSettings); }},
    {"QDAgentUIEnabled",
     [](const AgentConfig& c) {
       // The session options count by their presence alone, while the four show flags must be
       // exactly 1.
       return isOne(c.showServerSettings) || isOne(c.showFolderDisplaySettings) ||
                      isOne(c.showRefreshSettings) || optionsOf(c) || isOne(c.showReconnectSettings)
                  ? 1u
                  : 0u;
     }},
};

// String ids of the option texts, by code.
constexpr ce::UINT kDefaultText = 158;
constexpr ce::UINT kPromptText = 127;
constexpr ce::UINT kAnonymousText = 126;
constexpr ce::UINT kPercentText = 169;
constexpr ce::UINT kKeyDefaultText = 406;

// An entry's position in the table is its colour code, and bitsNeeded is the least screen depth at
// which it is offered: code 3 has text 165 and needs 16 bits. Reordering the entries would change
// the meaning of the codes.
struct CodeText {
  ce::UINT text;
  int bitsNeeded;
};
constexpr CodeText kColourCodes[] = {{158, 0}, {163, 4}, {164, 8}, {165, 16}, {166, 24}};
// Here and in the two tables below, the code is the index: audio code 2 shows text 160. New texts
// go at the end.
constexpr ce::UINT kAudioCodes[] = {158, 159, 160, 161, 162};
constexpr ce::UINT kKeyCodes[] = {406, 407, 408, 409};
constexpr ce::UINT kModeCodes[] = {158, 167, 168};

constexpr size_t kStringChars = 1040;

// One option list: items of a text line and a value line, each ended by a
// line feed; an item that would take the list past its cap is dropped.
class OptionListText {
 public:
  explicit OptionListText(void* instance) : instance_(static_cast<ce::HINSTANCE>(instance)) {}
  // The text "Low" with value 2 becomes "Low", a line feed, "2" and a line feed. The size check
  // covers the whole item, so a text never stands without its value; a shorter item may still fit
  // after a longer one was dropped.
  void add(const std::string& text, uint32_t value) {
    const std::string item = text + "\n" + std::to_string(value) + "\n";
    if (text_.size() + item.size() <= kOptionListChars) text_ += item;
  }
  void addString(ce::UINT id, uint32_t value) { add(load(id), value); }
  std::string load(ce::UINT id) const {
    char buffer[kStringChars + 1] = {};
    AnsiLoadString(instance_, id, buffer, sizeof buffer);
    return buffer;
  }
  void write(const char* name) const { SetAgentString(name, text_.c_str()); }

 private:
  ce::HINSTANCE instance_;
  std::string text_;
};

// Offers the prompt and anonymous logon as far as they are allowed, and brings the configured
// method in line with the list. It changes the configuration as well as the registry.
void publishLogonModes(AgentContext* context) {
  AgentConfig& c = context->configuration;
  LogonSettings& logon = c.logon;
  uint32_t prompt = logon.allowPrompt;
  uint32_t anonymous = logon.allowAnonymous;
  const bool hadMethod = logon.logonMethod != nullptr;
  uint32_t selected = hadMethod ? *logon.logonMethod : kLogonPrompt;
  // The first listed method replaces the current one, and the other choice is withdrawn. The
  // forced method must still be allowed itself: anonymous forced but not allowed ends in the
  // fallback below.
  if (logon.forceDefault) {
    selected = logon.firstListedMethod;
    if (selected != kLogonPrompt) prompt = 0;
    if (selected != kLogonAnonymous) anonymous = 0;
  }
  OptionListText list(context->moduleInstance);
  const bool listed =
      (prompt && selected == kLogonPrompt) || (anonymous && selected == kLogonAnonymous);
  if (listed) {
    if (prompt) list.addString(kPromptText, kLogonPrompt);
    if (anonymous) list.addString(kAnonymousText, kLogonAnonymous);
  } else {
    // Reached when the selected method is not on offer, which includes any method other than
    // prompt and anonymous. The prompt is then both the only item and the selection, even if
    // allowPrompt is 0.
    selected = kLogonPrompt;
    list.addString(kPromptText, kLogonPrompt);
  }
  // With no method set, nothing forced and the prompt selected, logonMethod stays null.
  // ReadLogonMode leaves a null method alone, so this decides whether a stored choice can take
  // effect.
  if (hadMethod || selected != kLogonPrompt || logon.forceDefault)
    CopyBoxedValue(&logon.logonMethod, &selected);
  list.write("LogonModeControl");
}

// Items are numbered from 1 through percents, dimensions and modes in one run, with 0 for the
// default. SelectWindowSizeOption finds the choice by the same count, so the order and the
// counting must change in both together.
void publishWindowSizes(AgentContext* context) {
  OptionListText list(context->moduleInstance);
  list.addString(kDefaultText, 0);
  const SessionOptions* options = context->configuration.sessionOptions;
  if (options && options->display) {
    uint32_t n = 0;
    const std::string percent = list.load(kPercentText);
    for (const OptionNode* p = options->display->percents; p; p = p->next)
      if (++n, p->code == 100) list.add("100 " + percent, n);
    for (const DimensionNode* d = options->display->dimensions; d; d = d->next)
      ++n, list.add(std::to_string(d->width) + " X " + std::to_string(d->height), n);
    for (const OptionNode* m = options->display->modes; m; m = m->next)
      if (++n, m->code != kModeSeamless && m->code < std::size(kModeCodes))
        list.addString(kModeCodes[m->code], n);
  }
  list.write("WindowSizeControl");
}

void publishColourDepths(AgentContext* context) {
  OptionListText list(context->moduleInstance);
  list.addString(kDefaultText, 0);
  const SessionOptions* options = context->configuration.sessionOptions;
  if (options && options->colour) {
    auto window = static_cast<ce::HWND>(context->controllerWindow);
    ce::HDC dc = ce::GetDC(window);
    const int bits = ce::GetDeviceCaps(dc, ce::BITSPIXEL);
    // Each GetDC needs its ReleaseDC with the same window; the depth is read first, while the
    // context is valid.
    ce::ReleaseDC(window, dc);
    for (const OptionNode* node = options->colour->nodes; node; node = node->next)
      if (node->code < std::size(kColourCodes) && kColourCodes[node->code].bitsNeeded <= bits)
        list.addString(kColourCodes[node->code].text, node->code);
  }
  list.write("ColorDepthControl");
}

template <size_t N>
void publishCodes(AgentContext* context, const OptionList* codes, const ce::UINT (&texts)[N],
                  ce::UINT first, const char* name) {
  // Writes nothing without a list, so an earlier registry text stays; the window size and colour
  // lists are instead rewritten with at least the default.
  if (codes == nullptr) return;
  OptionListText list(context->moduleInstance);
  list.addString(first, 0);
  for (const OptionNode* node = codes->nodes; node; node = node->next)
    if (node->code < N) list.addString(texts[node->code], node->code);
  list.write(name);
}

std::optional<uint32_t> readAgentDword(const char* name) {
  RegKey key;
  if (portal::OpenAgentKey(false, key) != ce::ERROR_SUCCESS) return {};
  return portal::ReadDwordValue(key.get(), name);
}

}  // namespace

void PublishLockdownSettings(AgentState* state) {
  AgentConfig& c = state->context.configuration;
  // Set before the mode check, so it is up to date even when nothing is published. Any nonzero
  // flag counts here, unlike the switches, which want exactly 1.
  c.propertiesAvailable =
      c.showServerSettings || c.showFolderDisplaySettings || c.showRefreshSettings ? 1 : 0;
  if (IsWbtMode() && !IsDesktopMode()) return;
  for (const Switch& entry : kSwitches) {
    RegKey key;
    // The key is opened anew for each entry, so a failure loses that one switch and the rest are
    // still tried.
    if (portal::OpenAgentKey(false, key) != ce::ERROR_SUCCESS) continue;
    portal::WriteDwordValue(key.get(), entry.name, entry.value(c));
  }
  PublishOptionLists(&state->context);
  SelectWindowSizeOption(&state->context);
}

void PublishOptionLists(AgentContext* context) {
  publishLogonModes(context);
  publishWindowSizes(context);
  publishColourDepths(context);
  const SessionOptions* options = context->configuration.sessionOptions;
  // The lists above cope with missing session options; the two below read through the pointer and
  // need them.
  if (options == nullptr) return;
  publishCodes(context, options->audio, kAudioCodes, kDefaultText, "AudioQualityControl");
  publishCodes(context, options->keyPassthrough, kKeyCodes, kKeyDefaultText,
               "TransparentKeyPassthroughControl");
}

// Turns the number stored for the window size list back into a display selection. Without a stored
// number the present selection is kept.
void SelectWindowSizeOption(AgentContext* context) {
  const SessionOptions* options = context->configuration.sessionOptions;
  if (options == nullptr || options->display == nullptr) return;
  DisplayOptions* display = options->display;
  const std::optional<uint32_t> chosen = readAgentDword("WindowSizeControlValue");
  if (!chosen) return;
  // Outside WBT mode the old selection is dropped before the number is looked up, so 0 or a number
  // past the last entry leaves none. In WBT mode an existing selection wins and the stored number
  // is ignored.
  if (!IsWbtMode()) FreeAndClearSlot(reinterpret_cast<void**>(&display->selection));
  if (display->selection) return;
  DisplaySelection picked{};
  // One count runs through all three loops, and picked.kind ends them once set. With two percents
  // and one dimension, 3 passes the percents at 1 and 2 and picks the dimension.
  uint32_t n = 0;
  for (const OptionNode* p = display->percents; p && !picked.kind; p = p->next)
    if (++n == *chosen) picked = {kDisplayPercent, p->code, 0};
  for (const DimensionNode* d = display->dimensions; d && !picked.kind; d = d->next)
    if (++n == *chosen) picked = {kDisplayDimension, d->width, d->height};
  for (const OptionNode* m = display->modes; m && !picked.kind; m = m->next)
    if (++n == *chosen) picked = {kDisplayMode, m->code, 0};
  if (picked.kind)
    CopySelection(reinterpret_cast<void**>(&display->selection), &picked, sizeof picked);
}

void WriteSettingsDefaults() {
  if (IsWbtMode()) return;
  RegKey key;
  if (portal::OpenAgentKey(false, key) != ce::ERROR_SUCCESS) return;
  for (const char* name :
       {"QDAgentUIEnabled", "ServerSettings", "ServerLocationModifiable", "Program Folder"})
    if (!portal::ReadWordValue(key.get(), name)) portal::WriteDwordValue(key.get(), name, 1);
}

// Returns 1 only when the stored choice differs from the configured method and has replaced it; an
// unopened key, a null method or an equal value gives 0.
int ReadLogonMode(AgentConfig* config) {
  const bool wbt = IsWbtMode() != 0;
  if (wbt && !IsDesktopMode()) return 0;
  RegKey key;
  if (portal::OpenAgentKey(false, key) != ce::ERROR_SUCCESS) return 0;
  const std::optional<uint32_t> read =
      portal::ReadDwordValue(key.get(), wbt ? "Login Option" : "LogonMode");
  // Outside WBT mode the choice is copied to "Login Option", the name that WBT mode reads.
  if (read && !wbt) portal::WriteDwordValue(key.get(), "Login Option", *read);
  key.close();
  // A missing value is taken as method 0 and can replace the configured method just like a stored
  // one.
  const uint32_t chosen = read.value_or(0);
  if (config->logon.logonMethod == nullptr || *config->logon.logonMethod == chosen) return 0;
  *config->logon.logonMethod = chosen;
  return 1;
}

uint32_t GetAgentEnabled() { return readAgentDword("QDAgent Enabled").value_or(0); }

// Returns the error from opening the key, or else the result of the write; OptionListText ignores
// it, so a list that could not be written goes unreported.
ce::LONG SetAgentString(const char* name, const char* text) {
  RegKey key;
  const ce::LONG opened = portal::OpenAgentKey(false, key);
  if (opened != ce::ERROR_SUCCESS) return opened;
  return portal::WriteStringValue(key.get(), name, text);
}

}  // namespace kvl
