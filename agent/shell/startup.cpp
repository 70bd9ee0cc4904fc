// The life of the hubagent process: the runtime brought up on the first
// thread, the UI thread running the agent's main routine, the single
// instance with the hand-over to a running controller, the start of a
// resident agent for a launch file, and the tear-down.
#include "agent/shell/shell.h"

#include "agent/dialogs/logon_needs.h"
#include "agent/entries/entries.h"
#include "agent/portal/registry_store.h"
#include "agent/runtime/events.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/http.h"
#include "agent/shell/internal.h"
#include "agent/shell/config/config.h"
#include "common/narrow/narrow.h"
#include "common/timebase/timebase.h"

#include <ce/kernel.h>
#include <ce/module.h>
#include <ce/process.h>
#include <ce/sysinfo.h>
#include <ce/text.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace kvl {
namespace {

// Process-wide bindings, looked up once at start-up.
ThreadService* threadTable = nullptr;
EventService* eventTable = nullptr;
MemoryService* memoryTable = nullptr;
TimerService* timerTable = nullptr;

std::atomic<ce::HINSTANCE> moduleInstance{nullptr};
PocketPcShell pocketPcShell{};

// The command line as 8-bit text; lives until the process entry returns.
char commandLineBuffer[kCommandLineBytes];
char emptyLine[1];

// The single-instance mutex: waited for with a bound, so a holder that hangs
// cannot keep a later instance from ever starting (it then relies on the
// window search alone).
constexpr ce::DWORD kStartMutexBoundMs = 60000;
ce::HANDLE startMutex = nullptr;
bool startMutexHeld = false;
bool blockHandedToWindow = false;

void acquireStartMutex() {
  if (!startMutex) startMutex = ce::CreateMutexW(nullptr, ce::FALSE, kAgentStartMutex);
  if (!startMutex || startMutexHeld) return;
  ce::DWORD result = ce::WaitForSingleObject(startMutex, kStartMutexBoundMs);
  startMutexHeld = result == ce::WAIT_OBJECT_0 || result == ce::WAIT_ABANDONED;
}

void lookUpBindings() {
  ServiceRegistry* registry = GetServiceRegistry();
  if (!registry) return;
  void* table = nullptr;
  registry->Svc_lookup(kServiceThreads, nullptr, &table);
  threadTable = static_cast<ThreadService*>(table);
  registry->Svc_lookup(kServiceEvents, nullptr, &table);
  eventTable = static_cast<EventService*>(table);
  registry->Svc_lookup(kServiceMemory, nullptr, &table);
  memoryTable = static_cast<MemoryService*>(table);
  registry->Svc_lookup(kServiceTimers, nullptr, &table);
  timerTable = static_cast<TimerService*>(table);
}

void StopMainDispatcher(void*, WaitObject*) {
  StopMainDispatchLoop();
  if (threadTable) threadTable->Thrd_wake(kMainThread);
}

bool lineNamesQdagentFile(const char* line) {
  char lowered[kCommandLineBytes] = {};
  std::strncpy(lowered, line, kCommandLineBytes - 1);
  AnsiCharLower(reinterpret_cast<uintptr_t>(lowered));
  return std::strstr(lowered, ".qdagent") != nullptr;
}

// Starts the agent's own program as the resident agent and waits until it
// reports its state, or ends before it did (it was told to end, or another
// agent was up first); the controller window that runs then, or null, in
// which case the user is told that the application was not launched.
ce::HWND startResidentAgent() {
  SetAgentEnabled(1);
  std::vector<ce::HANDLE> events = shell_detail::OpenAgentStateWaiters();
  char16_t program[261] = {};
  ce::GetModuleFileNameW(nullptr, program, 260);
  ce::STARTUPINFOW startup{};
  ce::PROCESS_INFORMATION info{};
  ce::HWND running = nullptr;
  if (ce::CreateProcessW(program, nullptr, nullptr, nullptr, ce::FALSE, 0, nullptr, nullptr,
                         &startup, &info)) {
    ce::CloseHandle(info.hThread);
    if (!events.empty()) {
      std::vector<ce::HANDLE> awaited = events;
      awaited.push_back(info.hProcess);
      ce::WaitForMultipleObjects(static_cast<ce::DWORD>(awaited.size()), awaited.data(), ce::FALSE,
                                 kResidentAgentBoundMs);
    }
    ce::CloseHandle(info.hProcess);
    running = ce::FindWindowW(kAgentWindowClass, nullptr);
  }
  for (ce::HANDLE event : events) ce::CloseHandle(event);
  if (!running) {
    SetAgentEnabled(0);
    shell_detail::TellLaunchFailed(AgentModuleInstance());
  }
  return running;
}

// Creates the controller unless another instance made one meanwhile: the
// search and the creation happen under the single-instance mutex.
int createController(ce::HINSTANCE instance, UiStartBlock* block) {
  acquireStartMutex();
  if (ce::HWND running = ce::FindWindowW(kAgentWindowClass, nullptr)) {
    shell_detail::ReleaseStartMutex();
    ce::SetForegroundWindow(running);
    return 0;
  }
  ce::WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = AgentWindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kAgentWindowClass;
  if (!ce::RegisterClassW(&windowClass)) {
    shell_detail::ReleaseStartMutex();
    return 0;
  }
  blockHandedToWindow = true;
  ce::HWND window = CreateAgentWindow(instance, block);
  shell_detail::ReleaseStartMutex();
  if (!window) return 0;
  ce::ShowWindow(window, ce::SW_HIDE);
  return kLineStartNormally;
}

void AgentUiThreadJob(void* arg, WaitObject*) {
  auto* block = static_cast<UiStartBlock*>(arg);
  int r = AgentUiMain(block);
  if (!blockHandedToWindow) RuntimeFree(block);
  if (r == 0) EndUiThread();
}

}  // namespace

namespace shell_detail {
void ReleaseStartMutex() {
  if (!startMutexHeld) return;
  ce::ReleaseMutex(startMutex);
  startMutexHeld = false;
}
}  // namespace shell_detail

ce::HINSTANCE AgentModuleInstance() { return moduleInstance.load(); }
void SetAgentModuleInstance(ce::HINSTANCE instance) { moduleInstance = instance; }
const PocketPcShell& GetPocketPcShell() { return pocketPcShell; }

int RunAgentProcess(ce::HINSTANCE instance, ce::HINSTANCE previous, const char16_t* commandLine,
                    int showCommand) {
  InitTimeBase();
  RuntimeInstance* runtime = nullptr;
  RuntimeInit(&runtime);
  SetMessagePump(PlatformMessagePump());
  ThreadsInit();
  EventsInit();
  TimersInit();
  Http_register();
  lookUpBindings();
  SetAgentModuleInstance(instance);
  if (runtime) {
    InstanceService* vp = runtime->instanceTable;
    void* pair[2] = {instance, previous};
    vp->Vp_setInfo(runtime, kInfoInstances, pair, sizeof pair);
    ce::WideCharToMultiByte(ce::CP_ACP, 0, commandLine ? commandLine : u"", -1, commandLineBuffer,
                            kCommandLineBytes, nullptr, nullptr);
    commandLineBuffer[kCommandLineBytes - 1] = '\0';
    vp->Vp_setInfo(runtime, kInfoCommandLine, commandLineBuffer, sizeof(char*));
    uint32_t show = static_cast<uint32_t>(showCommand);
    vp->Vp_setInfo(runtime, kInfoShowCommand, &show, sizeof show);
  }
  StartAgentUiThread(runtime);
  RunMainDispatchLoop(runtime);
  // The controller window is gone; a message about taps it could not carry
  // out may still be up.
  WaitForTapNotice();
  uint32_t code = 0;
  if (runtime) runtime->instanceTable->Vp_getExitCode(runtime, &code);
  // The services go only when no thread can use them any more.
  if (ThreadsTerm() == RT_OK) RuntimeTerm(&runtime);
  return static_cast<int>(code);
}

void StartAgentUiThread(RuntimeInstance* instance) {
  if (!instance || !threadTable || !eventTable) return;
  void* pair[2] = {};
  instance->instanceTable->Vp_getInfo(instance, kInfoInstances, pair, sizeof pair);
  SetAgentModuleInstance(static_cast<ce::HINSTANCE>(pair[0]));
  DispatchThread* uiThread = nullptr;
  if (threadTable->Thrd_create(kThreadNew, &uiThread) != RT_OK) return;
  void* block = nullptr;
  if (RuntimeCalloc(sizeof(UiStartBlock), &block) != RT_OK) return;
  auto* start = static_cast<UiStartBlock*>(block);
  start->instance = instance;
  start->uiThread = uiThread;
  RuntimeEvent* job = nullptr;
  if (eventTable->Evt_create(uiThread, AgentUiThreadJob, start, &job) == RT_OK)
    eventTable->Evt_signal(job);
}

int AgentUiMain(UiStartBlock* block) {
  InstanceService* vp = block->instance->instanceTable;
  void* pair[2] = {};
  vp->Vp_getInfo(block->instance, kInfoInstances, pair, sizeof pair);
  char* line = nullptr;
  vp->Vp_getInfo(block->instance, kInfoCommandLine, &line, sizeof line);
  if (!line) line = emptyLine;
  auto instance = static_cast<ce::HINSTANCE>(pair[0]);

  acquireStartMutex();
  ce::HWND running = ce::FindWindowW(kAgentWindowClass, nullptr);
  if (!running) {
    RemoveStarterCopies();
    DeleteOrphanFiles();
    if (line[0] && lineNamesQdagentFile(line)) {
      // The resident agent takes the mutex itself as it starts.
      shell_detail::ReleaseStartMutex();
      running = startResidentAgent();
      if (!running) return 0;
    }
  }
  // Options may send to the running agent or start one and wait: never
  // under the mutex. The creation below takes it again.
  shell_detail::ReleaseStartMutex();
  SetAgentModuleInstance(instance);
  int r = ParseAgentCommandLine(instance, block->uiThread, running, line);
  if (r & kLineStartNormally) {
    if (running) {
      ce::SetForegroundWindow(running);
      r = 0;
    } else {
      r = createController(instance, block);
    }
  }
  PumpPendingMessages();
  return r;
}

void PostStopMainDispatcher() {
  if (!eventTable) return;
  RuntimeEvent* stop = nullptr;
  if (eventTable->Evt_create(kMainThread, StopMainDispatcher, reinterpret_cast<void*>(1), &stop) ==
      RT_OK)
    eventTable->Evt_signal(stop);
}

void EndUiThread() {
  PostStopMainDispatcher();
  ce::PostQuitMessage(0);
}

ce::HWND CreateAgentWindow(ce::HINSTANCE instance, UiStartBlock* block) {
  LoadShellFunctions();
  RegisterQdagentFileType();
  WriteSettingsDefaults();
  return ce::CreateWindowExW(0, kAgentWindowClass, kAgentWindowTitle, 0, ce::CW_USEDEFAULT,
                             ce::CW_USEDEFAULT, ce::CW_USEDEFAULT, ce::CW_USEDEFAULT, nullptr,
                             nullptr, instance, block);
}

void LoadShellFunctions() {
  ce::HMODULE library = ce::LoadLibraryW(u"\\windows\\aygshell.dll");
  char16_t type[128] = {};
  ce::SystemParametersInfoW(ce::SPI_GETPLATFORMTYPE, sizeof type, type, 0);
  char narrowType[128] = {};
  ce::WideCharToMultiByte(ce::CP_ACP, 0, type, -1, narrowType, sizeof narrowType, nullptr, nullptr);
  AnsiCharLower(reinterpret_cast<uintptr_t>(narrowType));
  pocketPcShell = {};
  if (library && std::string_view(narrowType) == "pocketpc") {
    pocketPcShell.pocketPc = 1;
    pocketPcShell.shCreateMenuBar = ce::GetProcAddressW(library, u"SHCreateMenuBar");
    pocketPcShell.shDoneButton = ce::GetProcAddressW(library, u"SHDoneButton");
    pocketPcShell.shSipPreference = ce::GetProcAddressW(library, u"SHSipPreference");
    pocketPcShell.shSipInfo = ce::GetProcAddressW(library, u"SHSipInfo");
  }
  SetPocketPcShell(pocketPcShell.pocketPc);
}

// A WM_QUIT taken here is put back, so the thread's loop still ends.
int PumpPendingMessages() {
  ce::MSG message{};
  while (ce::PeekMessageW(&message, nullptr, 0, 0, ce::PM_REMOVE)) {
    if (message.message == ce::WM_QUIT) {
      ce::PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    ce::TranslateMessage(&message);
    ce::DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace kvl

int LogonIsPocketPc() { return kvl::GetPocketPcShell().pocketPc; }

void LogonSipPreference(ce::HWND window, ce::DWORD state) {
  const kvl::PocketPcShell& shell = kvl::GetPocketPcShell();
  if (!shell.pocketPc || !shell.shSipPreference) return;
  using SipPreference = ce::BOOL (*)(ce::HWND, ce::DWORD);
  reinterpret_cast<SipPreference>(shell.shSipPreference)(window, state);
}
