// The agent's command line: a launch file handed on, a "-launch" line
// forwarded, options carried out against the running instance or locally,
// or a normal start.
#include "agent/shell/shell.h"

#include "agent/entries/entries.h"
#include "agent/portal/agent_key.h"
#include "agent/portal/registry_store.h"
#include "agent/runtime/probes.h"
#include "agent/shell/config/config.h"
#include "common/strings/compare.h"
#include "common/timebase/timebase.h"

#include <ce/kernel.h>
#include <ce/process.h>
#include <ce/time.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace kvl {
namespace {

std::atomic<int> skipNextLogon{0};
std::atomic<int> noStartDelay{0};

enum class OptionAction { Install, SendToRunning, SkipNextLogon, NoStartDelay };

// The options read word by word once no launch file was found. A word is an
// option with "-" or "/" before its name, in any letter case.
struct OptionRow {
  const char* name;
  OptionAction action;
  ce::UINT message;  // SendToRunning: sent to the running controller
};

constexpr OptionRow kOptions[] = {
    {"install", OptionAction::Install, 0},
    {"readconfig", OptionAction::SendToRunning, WM_AGENT_READCONFIG},
    {"nologon", OptionAction::SkipNextLogon, 0},
    {"nodelay", OptionAction::NoStartDelay, 0},
    {"reconnect", OptionAction::SendToRunning, WM_AGENT_RECONNECT_REQUEST},
    {"disconnect", OptionAction::SendToRunning, WM_AGENT_DISCONNECT},
    {"logoff", OptionAction::SendToRunning, WM_AGENT_LOGOFF},
};

bool isOption(const char* word, const char* name) {
  return (word[0] == '-' || word[0] == '/') && StrICmpMb(word + 1, name) == 0;
}

// Carries out one option of the table; the result bits afterwards.
int applyOption(const OptionRow& row, ce::HWND running, int r) {
  switch (row.action) {
    case OptionAction::Install:
      RegisterQdagentFileType();
      return 0;
    case OptionAction::SendToRunning:
      if (!running) return r;
      ce::SendMessageW(running, row.message, 0, 0);
      return 0;
    case OptionAction::SkipNextLogon:
      SetSkipNextLogon(1);
      return r;
    case OptionAction::NoStartDelay:
      SetNoStartDelay(1);
      return r;
  }
  return r;
}

// Splits the line in place into words separated by blanks.
std::vector<char*> splitWords(char* line) {
  std::vector<char*> words;
  char* p = line;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    words.push_back(p);
    while (*p && *p != ' ') ++p;
    if (*p) *p++ = '\0';
  }
  return words;
}

}  // namespace

int SkipNextLogonFlag() { return skipNextLogon.load(); }
void SetSkipNextLogon(int value) { skipNextLogon = value; }
void ClearSkipNextLogonFlag() { skipNextLogon = 0; }
int NoStartDelay() { return noStartDelay.load(); }
void SetNoStartDelay(int value) { noStartDelay = value; }

int HandleLaunchFileArgument(ce::HINSTANCE instance, DispatchThread* uiThread, ce::HWND running,
                             char* line, const char* extension) {
  size_t length = std::strlen(line);
  size_t extensionLength = std::strlen(extension);
  if (length <= extensionLength || StrICmpMb(line + length - extensionLength, extension) != 0)
    return kLineNotHandled | kLineStartNormally;
  if (running) {
    SendTimeStampToAgent(running);
    SendAgentRecord(running, AGENT_COPYDATA_LAUNCH_FILE, line, static_cast<ce::DWORD>(length + 1));
    return 0;
  }
  return StartFreeStandingLaunch(instance, uiThread, line);
}

int HandleEnumerateOption(DispatchThread*, ce::HWND running, const char* word, int r) {
  if (!(r & kLineNotHandled) || !isOption(word, "enumerate")) return r;
  if (!running) {
    StartAgentAndWait(nullptr);
    return 0;
  }
  if (!(IsWbtMode() && !IsDesktopMode())) ce::SendMessageW(running, WM_AGENT_ENUMERATE, 0, 0);
  return 0;
}

int HandleTerminateOption(DispatchThread*, ce::HWND running, const char* word, int r) {
  if (!(r & kLineNotHandled) || !isOption(word, "terminate")) return r;
  if (!running) return 0;
  ce::DWORD processId = 0;
  ce::GetWindowThreadProcessId(running, &processId);
  ce::HANDLE process = ce::OpenProcess(0, ce::FALSE, processId);
  // One bound for the send and the agent's end: an agent that does not
  // answer, or does not end, is left to itself.
  const ce::DWORD start = ce::GetTickCount();
  ce::ULONG_PTR answer = 0;
  ce::SendMessageTimeoutW(running, WM_AGENT_TERMINATE, 0, 0, ce::SMTO_NORMAL, kTerminateWaitMs,
                          &answer);
  if (process) {
    const ce::DWORD spent = ce::GetTickCount() - start;
    ce::WaitForSingleObject(process, spent < kTerminateWaitMs ? kTerminateWaitMs - spent : 0);
    ce::CloseHandle(process);
  }
  return 0;
}

// Without a running agent the configuration address is set aside, so the
// normal start that follows asks the user for one. A missing address is left
// missing: an empty backup would only hide an earlier one.
int HandleConfigOption(DispatchThread*, ce::HWND running, const char* word, int r) {
  if (!(r & kLineNotHandled) || !isOption(word, "config")) return r;
  if (running) {
    ce::SendMessageW(running, WM_AGENT_CONFIG, 0, 0);
    return 0;
  }
  portal::RegKey key;
  if (portal::OpenAgentKey(false, key) != ce::ERROR_SUCCESS) return r;
  std::optional<std::string> url = portal::ReadStringValue(key.get(), "Config URL", 261);
  if (!url) return r;
  portal::WriteStringValue(key.get(), "Config URL Backup", url->c_str());
  portal::DeleteValue(key.get(), "Config URL");
  return r;
}

int ParseAgentCommandLine(ce::HINSTANCE instance, DispatchThread* uiThread, ce::HWND running,
                          char* line) {
  size_t length = std::strlen(line);
  if (length >= 2 && line[0] == '"' && line[length - 1] == '"') {
    std::memmove(line, line + 1, length - 2);
    line[length - 2] = '\0';
  }
  // The line as received, quotes removed and the time stamp still in it:
  // what a "-launch" line hands on.
  char received[kCommandLineBytes] = {};
  std::strncpy(received, line, kCommandLineBytes - 1);
  TakeRequestTimeStamp(line);

  int r = HandleLaunchFileArgument(instance, uiThread, running, line, ".qdagent");
  if (r & kLineNotHandled) r = HandleLaunchFileArgument(instance, uiThread, running, line, ".qda");
  if (!(r & kLineNotHandled)) return r;

  std::vector<char*> words = splitWords(line);
  if (words.empty()) return r;
  if (isOption(words[0], "launch")) {
    if (running) {
      SendTimeStampToAgent(running);
      SendAgentRecord(running, AGENT_COPYDATA_COMMAND_LINE, received,
                      static_cast<ce::DWORD>(std::strlen(received) + 1));
    }
    return 0;
  }
  for (const char* word : words) {
    if (!(r & kLineNotHandled)) break;
    if (isOption(word, "clean")) {
      SetAgentEnabled(0);
      RemoveStarterCopies();
      UninstallCleanup();
    }
    r = HandleEnumerateOption(uiThread, running, word, r);
    r = HandleTerminateOption(uiThread, running, word, r);
    r = HandleConfigOption(uiThread, running, word, r);
    if (!(r & kLineNotHandled)) break;
    for (const OptionRow& row : kOptions) {
      if (!isOption(word, row.name)) continue;
      r = applyOption(row, running, r);
      break;
    }
  }
  return r;
}

}  // namespace kvl
