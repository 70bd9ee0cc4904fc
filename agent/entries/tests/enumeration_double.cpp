// The enumeration's side of the entries, as tests and the benchmark drive it.
#include "enumeration_double.h"

#include "agent/portal/cache.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/probes.h"
#include "agent/runtime/services.h"

#include <cstring>

namespace kvl::testing {
namespace {

// Turns an application-set answer into entries and swaps them in for the previous ones. The walk
// calls onApplication for the applications, and this struct carries the state and the list builder
// from one call to the next. Cookies are gathered during the same walk into a list on the state,
// keyed by publisher. After the walk, the old and new lists are compared to remove unpublished
// applications, and the new list becomes current.
struct Enumeration {
  AgentState* state;
  bool fileTypes;
  ShortcutListBuilder builder;  // the new entry list, its tail kept
};

int onApplication(void* context, void* descriptor, PortalError* error) {
  auto* enumeration = static_cast<Enumeration*>(context);
  AgentState* state = enumeration->state;
  if (descriptor == nullptr || error != nullptr) return 0;
  auto* d = static_cast<AppDataDescriptor*>(descriptor);
  auto* record = static_cast<AppDataRecord*>(d->record);
  ShortcutListBuilder& builder = enumeration->builder;
  // The desktop icon record is added when the first application arrives, so it precedes the
  // applications, and a walk that finds none does not add it.
  if (builder.head == nullptr) Appcln_AppendDesktopIconRecord(&builder);
  Appcln_RecordAppPaths(&builder, descriptor, nullptr);
  // Stored before the creation calls below, which receive the state, and read again after the
  // walk.
  state->newEntries = builder.head;
  // Outside WBT mode only this block runs. In WBT mode with desktop mode both this block and the
  // WBT entry run; in WBT mode alone, just the WBT entry.
  if (!IsWbtMode() || IsDesktopMode()) {
    CreateMenuEntries(state, record, d);
    if (!IsPocketPcShell()) CreateDesktopEntries(state, record, d);
    if (enumeration->fileTypes) RegisterAppFileTypes(record);
  }
  if (IsWbtMode()) CreateWbtAppEntry(state, record, d);
  return 0;
}

}  // namespace

// Keeps one node per publisher, so a repeated publisher reuses its node and the first cookie
// stays. A missing publisher counts as an empty name. If the node cannot be allocated, the spans
// are left unchanged.
int CollectGroupCookie(uintptr_t context, CookieSpans* spans, int) {
  auto* state = reinterpret_cast<AgentState*>(context);
  const std::string publisher = spans->publisherStart != nullptr
                                    ? std::string(spans->publisherStart, spans->publisherLength)
                                    : std::string();
  AppNameNode* node = state->context.applicationNames;
  while (node != nullptr && publisher != node->publisherName) node = node->next;
  if (node == nullptr) {
    void* block = nullptr;
    if (RuntimeCalloc(sizeof(AppNameNode), &block) != RT_OK) return 0;
    node = static_cast<AppNameNode*>(block);
    std::snprintf(node->publisherName, sizeof node->publisherName, "%s", publisher.c_str());
    // The extra byte is for the terminator, which the copy does not write; it relies on the
    // allocation being zeroed.
    if (RuntimeCalloc(spans->cookieLength + 1, &block) == RT_OK) {
      node->cookieText = static_cast<char*>(block);
      std::memcpy(node->cookieText, spans->cookieStart, spans->cookieLength);
    }
    node->next = state->context.applicationNames;
    state->context.applicationNames = node;
  }
  // The name pointer is replaced by the node's address, so from here on it must be cast back to a
  // node and not read as text.
  spans->publisherStart = reinterpret_cast<const char*>(node);
  return 0;
}

void EnumerateFromAnswer(AgentState& state, std::string answer, bool fileTypes) {
  RemoveAllAppEntries(&state, 0);
  MakeEntriesFromAnswer(state, std::move(answer), fileTypes);
}

void MakeEntriesFromAnswer(AgentState& state, std::string answer, bool fileTypes) {
  const AgentConfig& config = state.context.configuration;
  Enumeration enumeration{&state,
                          fileTypes,
                          {config.desktopIconName.value, config.startMenuRootFolder.value,
                           config.startMenuRootIsPrograms, state.newEntries, nullptr, nullptr}};
  // The walk takes a mutable pointer into answer, which is why the text is held by value and must
  // outlive the walk.
  AppDataWalkContext walk{{answer.data(), kAppDataSetPath, &enumeration, onApplication},
                          reinterpret_cast<uintptr_t>(&state),
                          CollectGroupCookie};
  WalkAppDataResponse(&walk.walk);
  // The comparison needs both lists, so it precedes the handover. Clearing newEntries afterwards
  // leaves the list with one owner; otherwise ReleaseState would pass it to removal twice.
  Appcln_RemoveUnpublishedApps(&state.context, state.currentEntries, state.newEntries, 1);
  state.currentEntries = state.newEntries;
  state.newEntries = nullptr;
}

void ReleaseState(AgentState& state) {
  Appcln_RemoveAllApps(state.currentEntries, 0);
  Appcln_RemoveAllApps(state.newEntries, 0);
  state.currentEntries = state.newEntries = nullptr;
  FreeAppNameList(&state);
  ResetAgentConfig(&state.context.configuration);
  ResetAgentConfig(&state.context.previousConfiguration);
}

std::string StandInStarterSource() {
  std::string bytes = "MZ stand-in starter program";
  // Pads to a fixed size, so the first image header starts at offset 300.
  bytes.resize(300, '\x90');
  auto image = [&](uint32_t side, const auto& pixels) {
    std::string header(40, '\0');
    header[0] = 40;
    header[4] = static_cast<char>(side);
    // The height is doubled because an icon bitmap counts its colour rows and its mask rows
    // together; side 32 gives 64.
    header[8] = static_cast<char>(2 * side);
    header[12] = 1;
    header[14] = 4;
    bytes += header;
    // Sixteen palette entries of 4 bytes take 64 bytes, so the pixels start 104 bytes after the
    // header begins, at offset 404 for the first image.
    for (int i = 0; i < 16; ++i) bytes += std::string{char(i * 16), char(i * 8), char(i * 4), 0};
    bytes.append(pixels.begin(), pixels.end());
  };
  image(32, kLargeIconTemplate);
  // Filler separates the images, and text follows the second, so neither touches the other or the
  // end of the data.
  bytes.resize(bytes.size() + 77, '\xCC');
  image(16, kSmallIconTemplate);
  bytes += "resources end here";
  return bytes;
}

}  // namespace kvl::testing
