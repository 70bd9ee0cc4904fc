// The agent program's shell: the process entry and the UI thread, the single
// instance and the hand-over to a running instance, the command line, the
// hidden controller window with its private messages, watcher lists and
// refresh timers, the agent's named events, the status popup and the shell's
// string table.
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/portal/controller_messages.h"
#include "agent/runtime/resource_parts.h"
#include "agent/runtime/services.h"
#include "agent/runtime/threads.h"

#include <ce/user.h>

#include <cstdint>

namespace kvl {

// --- Names the agent shares with other processes ---------------------------------

inline constexpr char16_t kAgentWindowClass[] = u"KorvelDockvaneSystemTray";
inline constexpr char16_t kAgentWindowTitle[] = u"Korvel Talvane";
inline constexpr char16_t kStatusPopupClass[] = u"KorvelSystemTrayMessage";
// Held by an instance while it looks for the controller window and creates
// its own, so two instances started together never both become controllers.
inline constexpr char16_t kAgentStartMutex[] = u"KorvelDockvaneStartSync";

// Private messages of the controller window: agent/portal/controller_messages.h.

// WM_COPYDATA kinds handed to the controller.
constexpr ce::ULONG_PTR AGENT_COPYDATA_LAUNCH_FILE = 1;   // path, NUL included
constexpr ce::ULONG_PTR AGENT_COPYDATA_COMMAND_LINE = 2;  // "-launch ..." line, NUL included
constexpr ce::ULONG_PTR AGENT_COPYDATA_TIME_STAMP = 3;    // RequestTimeStamp, 8 bytes

// Result bits of the command line.
constexpr int kLineNotHandled = 1;     // keep reading options
constexpr int kLineStartNormally = 2;  // show or create the controller window
constexpr int kLineFreeStandingLaunch = 4;

// Limits, each with its reason.
constexpr int kCommandLineBytes = 260;  // the process entry's buffer; 259 characters stay
// The first instance's wait for a resident agent it started for a launch
// file. The resident's configuration cycle may show the server-address and
// logon dialogs first, so the bound is the agent's launch time-out default.
constexpr ce::DWORD kResidentAgentBoundMs = 300000;
constexpr ce::DWORD kDefaultLaunchTimeoutMs = 300000;  // "QDAgentLaunchTimeout" missing
constexpr ce::DWORD kStartDelayMs = 10000;             // before the first configuration cycle
constexpr ce::DWORD kTerminateWaitMs = 2000;           // "-terminate" waits for the agent to end
// A logoff watcher is sent its message bounded by what the wait for its
// window allows (18000 passes of 50 ms).
constexpr ce::UINT kWatcherSendBoundMs = 900000;
constexpr ce::DWORD kWatcherPollMs = 50;
constexpr int kWatcherPolls = 18000;
constexpr int kMaxWatchers = 64;  // per list: outside programs cannot grow it without end
// Hours × 3600000 must fit the platform's 32-bit interval.
constexpr uint32_t kMaxRefreshHours = 0xFFFFFFFFu / 3600000u;
constexpr ce::UINT kStatusPopupTimer = 23;
constexpr ce::UINT kStatusPopupMs = 5000;
constexpr int kMessageChars = 1040;

// --- Start-up ----------------------------------------------------------------------

// The argument of the UI thread's start job, then the window's creation
// parameter (freed there).
struct UiStartBlock {
  RuntimeInstance* instance;
  DispatchThread* uiThread;
};

struct PocketPcShell {
  int pocketPc;
  ce::FARPROC shCreateMenuBar;
  ce::FARPROC shDoneButton;
  ce::FARPROC shSipPreference;
  ce::FARPROC shSipInfo;
};

// The process entry: brings the runtime up, runs the agent and tears down.
int RunAgentProcess(ce::HINSTANCE instance, ce::HINSTANCE previous, const char16_t* commandLine,
                    int showCommand);
void StartAgentUiThread(RuntimeInstance* instance);
// Nonzero while the process has work left (a controller window, a
// free-standing launch); 0 when it is to end.
int AgentUiMain(UiStartBlock* block);
// Posts the stop request to the main thread and quits the calling thread.
void EndUiThread();
// The stop request alone (StopMainDispatcher on the main thread): the main
// dispatcher loop returns.
void PostStopMainDispatcher();
ce::HWND CreateAgentWindow(ce::HINSTANCE instance, UiStartBlock* block);
void LoadShellFunctions();
const PocketPcShell& GetPocketPcShell();
int PumpPendingMessages();
// The module instance every resource load uses.
ce::HINSTANCE AgentModuleInstance();
void SetAgentModuleInstance(ce::HINSTANCE instance);

// --- Named events and starting another agent --------------------------------------------

// Sets the event and its numbered copies, pausing 100 ms after each.
void SignalAgentEvent(const char16_t* name);
// Starts the agent program with the line (null: none) and waits for
// "QDAgentCloseDown", bounded by "QDAgentLaunchTimeout".
void StartAgentAndWait(const char16_t* commandLine);
ce::DWORD AgentLaunchTimeout();
ce::LRESULT SendTimeStampToAgent(ce::HWND window);
// Sends a WM_COPYDATA record of the kind to the window.
ce::LRESULT SendAgentRecord(ce::HWND window, ce::ULONG_PTR kind, const void* data, ce::DWORD size);

// --- Command line -------------------------------------------------------------------------

int ParseAgentCommandLine(ce::HINSTANCE instance, DispatchThread* uiThread, ce::HWND running,
                          char* line);
int HandleLaunchFileArgument(ce::HINSTANCE instance, DispatchThread* uiThread, ce::HWND running,
                             char* line, const char* extension);
int HandleEnumerateOption(DispatchThread* uiThread, ce::HWND running, const char* word, int r);
int HandleTerminateOption(DispatchThread* uiThread, ce::HWND running, const char* word, int r);
int HandleConfigOption(DispatchThread* uiThread, ce::HWND running, const char* word, int r);

// Start flags the command line sets: "-nologon" (read and cleared by the
// logon step) and "-nodelay".
int SkipNextLogonFlag();
void SetSkipNextLogon(int value);
void ClearSkipNextLogonFlag();
int NoStartDelay();
void SetNoStartDelay(int value);

// --- Controller ----------------------------------------------------------------------------

// The process-wide controller record.
AgentState* GetAgentState();
ce::LRESULT AgentWindowProc(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                            ce::LPARAM lParam);
void StartAgentWindow(AgentState* state);
void OnAgentCopyData(AgentState* state, const ce::COPYDATASTRUCT* record, ce::HWND window);
void AgentShutdown(AgentState* state);
void AgentLogoff(AgentState* state);
void AgentDisconnect(AgentState* state);
void TerminateNoConfig(AgentState* state);
// Waits for the handle, at most boundMs, while the controller answers the
// messages other threads and processes send: terminate and logoff, taps,
// options and forwarded lines are answered at once and carried out once the
// wait is over. The platform's wait result.
uint32_t WaitWhileAnswering(void* handle, uint32_t boundMs);
// Whether "-terminate", "-logoff" or a close came and waits for the running
// work to return: waits of that work end early.
bool AgentEndRequested();
// Returns once the message about taps that were not carried out (if one is
// up) is answered; the process's end waits for it.
void WaitForTapNotice();
namespace detail {
// Tests: a controller that has not been asked to end.
void forgetAgentEnd();
}  // namespace detail

// Refuses (RT_INVALID) the controller and the other windows of its thread.
int AddLogoffWatcher(AgentState* state, ce::HWND window, ce::UINT message);
int AddDisconnectWatcher(AgentState* state, ce::HWND window, ce::UINT message);
void NotifyWatchersAndWait(AgentState* state, int notify);
void NotifyDisconnectWatchers(AgentState* state, int notify);

void SetRefreshTimers(AgentState* state, int enable);
void KillRefreshTimers(AgentState* state);
void ConfigRefreshTimerProc(ce::HWND window, ce::UINT message, ce::UINT_PTR id, ce::DWORD time);
void AppRefreshTimerProc(ce::HWND window, ce::UINT message, ce::UINT_PTR id, ce::DWORD time);
void OnAgentTimer(AgentState* state, ce::WPARAM id);
// The running refresh timers' periods in hours (0: not running).
uint32_t AppRefreshPeriodHours();
uint32_t ConfigRefreshPeriodHours();

// --- Status popup ----------------------------------------------------------------------------

void ShowStatusPopup(AgentState* state, ce::UINT titleId, ce::UINT bodyId);

// --- Resources ---------------------------------------------------------------------------------

extern const AgentResourcePart kShellResources;
// Registers every area's part on the module; false on a clash.
bool RegisterAllAgentResources(ce::HMODULE module);

}  // namespace kvl
