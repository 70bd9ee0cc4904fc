// The agent's named events with their numbered copies, the start of another
// agent with a wait for its close-down, and the copy-data records handed to a
// running controller.
#include "agent/shell/shell.h"

#include "agent/shell/internal.h"

#include "agent/portal/agent_key.h"
#include "common/timebase/timebase.h"

#include <ce/kernel.h>
#include <ce/module.h>
#include <ce/process.h>

#include <cstring>
#include <string>

namespace kvl {
namespace {

constexpr ce::DWORD kSignalPauseMs = 100;
constexpr size_t kMaxCopies = 5;

// A base event and the copies set with it, in the order they are set.
struct EventFanOut {
  const char16_t* base;
  const char16_t* copies[kMaxCopies];
};

constexpr EventFanOut kFanOut[] = {
    {u"QDAgentEnabled",
     {u"QDAgentEnabled1", u"QDAgentEnabled2", u"QDAgentEnabled3", u"QDAgentEnabled5",
      u"QDAgentEnabled4"}},
    {u"QDAgentDisabled",
     {u"QDAgentDisabled1", u"QDAgentDisabled2", u"QDAgentDisabled3", u"QDAgentDisabled4"}},
    {u"QDAgentNoConfig",
     {u"QDAgentNoConfig1", u"QDAgentNoConfig2", u"QDAgentNoConfig3", u"QDAgentNoConfig4"}},
};

const EventFanOut* fanOutOf(const char16_t* name) {
  for (const EventFanOut& row : kFanOut)
    if (std::u16string_view(row.base) == name) return &row;
  return nullptr;
}

}  // namespace

void SignalAgentEvent(const char16_t* name) {
  ce::HANDLE event = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, name);
  if (event) {
    ce::SetEvent(event);
    ce::CloseHandle(event);
  }
  if (const EventFanOut* row = fanOutOf(name)) {
    for (const char16_t* copy : row->copies)
      if (copy) SignalAgentEvent(copy);
  }
  ce::Sleep(kSignalPauseMs);
}

ce::DWORD AgentLaunchTimeout() {
  portal::RegKey key;
  if (portal::OpenAgentKey(false, key) != ce::ERROR_SUCCESS) return kDefaultLaunchTimeoutMs;
  std::optional<uint32_t> value = portal::ReadDwordValue(key.get(), "QDAgentLaunchTimeout");
  return value && *value != 0 ? *value : kDefaultLaunchTimeoutMs;
}

std::vector<ce::HANDLE> shell_detail::OpenAgentStateWaiters() {
  std::vector<ce::HANDLE> events;
  for (const EventFanOut& row : kFanOut)
    if (ce::HANDLE event = ce::CreateEventW(nullptr, ce::TRUE, ce::FALSE, row.copies[0]))
      events.push_back(event);
  return events;
}

// The events are opened before the agent starts: a signal set while no
// handle is open is lost, so a fast agent could otherwise be missed. Besides
// "QDAgentCloseDown" (set on terminal clients only) the wait ends with the
// started agent's first state report, which follows its enumeration (or its
// failure).
void StartAgentAndWait(const char16_t* commandLine) {
  std::vector<ce::HANDLE> events = shell_detail::OpenAgentStateWaiters();
  ce::HANDLE closeDown = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, u"QDAgentCloseDown");
  char16_t program[262] = {};
  ce::GetModuleFileNameW(nullptr, program, 261);
  std::u16string line = commandLine ? commandLine : u"";
  ce::STARTUPINFOW startup{};
  ce::PROCESS_INFORMATION info{};
  if (ce::CreateProcessW(program, commandLine ? line.data() : nullptr, nullptr, nullptr, ce::FALSE,
                         0, nullptr, nullptr, &startup, &info)) {
    ce::CloseHandle(info.hThread);
    ce::CloseHandle(info.hProcess);
  }
  if (closeDown) {
    events.push_back(closeDown);
    ce::WaitForMultipleObjects(static_cast<ce::DWORD>(events.size()), events.data(), ce::FALSE,
                               AgentLaunchTimeout());
  }
  for (ce::HANDLE event : events) ce::CloseHandle(event);
}

ce::LRESULT SendAgentRecord(ce::HWND window, ce::ULONG_PTR kind, const void* data, ce::DWORD size) {
  ce::COPYDATASTRUCT record{kind, size, const_cast<void*>(data)};
  return ce::SendMessageW(window, ce::WM_COPYDATA, 0, reinterpret_cast<ce::LPARAM>(&record));
}

ce::LRESULT SendTimeStampToAgent(ce::HWND window) {
  uint64_t stamp = GetRequestTimeStamp();
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(stamp >> (8 * i));
  return SendAgentRecord(window, AGENT_COPYDATA_TIME_STAMP, bytes, sizeof bytes);
}

}  // namespace kvl
