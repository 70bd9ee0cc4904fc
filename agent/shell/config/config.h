// The configuration cycle: download on start, on request and on the refresh
// timer with failover to backup servers and the user told what happens; the
// free-standing launch of a launch file; the once-per-run logon step and the
// credentials it prepares; and the published settings that the settings
// user interface reads from the agent key.
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/runtime/resource_parts.h"

#include <ce/user.h>

#include <cstdint>

namespace kvl {

// --- Configuration cycle ------------------------------------------------------------

// Starts a download completed by ConfigDownloadDone; nothing unless idle.
// With force set the server-address dialog is asked for an address.
void RunConfigCycle(AgentState* state, int force);
void ConfigDownloadDone(AgentState* state, int success);
// Completion of the refresh timer's download (main thread).
void RefreshConfigDone(AgentState* state, int success);
// WM_AGENT_READCONFIG asked for this cycle: the completion then arms no
// reconnect.
void SetConfigRereadRequested();
// Runs the properties sheet and applies its result. On a dormant agent (no
// configuration address yet) it asks for the address instead.
void ShowAgentProperties(AgentState* state);
// 1 while the agent waits, without an address, for the user to give one.
int IsAgentDormant();

// The free-standing launch of a launch file given to a first instance when no
// agent runs: its own context, download, logon and launch; the process ends
// after it. 4 while the download runs, 0 when nothing could be started (the
// user was told).
int StartFreeStandingLaunch(void* moduleInstance, DispatchThread* uiThread, const char* line);
void LaunchFileConfigDone(void* context, int success);

// The completion thunks handed to the configuration download.
void ConfigDownloadCompletion(void* state, int success);
void RefreshConfigCompletion(void* state, int success);

// --- Logon -------------------------------------------------------------------------

// 1 when logged on (before or now), 0 otherwise.
int EnsureLoggedOn(AgentState* state);
// 1 for a credential failure's message id, or when the configuration has no
// user name.
int IsCredentialError(AgentState* state, uint32_t messageId);
// Empties the stored password unless the user chose to save it.
void ClearUnsavedPassword();
ce::LONG SetAgentDword(const char* name, uint32_t value);

// Fills the configuration's credentials by its logon method, then leaves the
// password "kvl1"-encoded (once: passwordEncoded says it is). Non-zero when
// the credentials are ready, 0 when the user cancelled.
int PrepareCredentials(void* moduleInstance, ce::HWND window, AgentConfig* config);
int PromptForCredentials(void* moduleInstance, ce::HWND window, AgentConfig* config);
int SingleSignOnCredentials(void* moduleInstance, ce::HWND window, AgentConfig* config);
int ClearCredentials(void* moduleInstance, ce::HWND window, AgentConfig* config);

// --- Published settings --------------------------------------------------------------

// Most characters of one published option list.
constexpr size_t kOptionListChars = 1043;

void PublishLockdownSettings(AgentState* state);
void PublishOptionLists(AgentContext* context);
void SelectWindowSizeOption(AgentContext* context);
void WriteSettingsDefaults();
// 1 when the configuration's logon method was changed to the one chosen in
// the settings user interface.
int ReadLogonMode(AgentConfig* config);
uint32_t GetAgentEnabled();
ce::LONG SetAgentString(const char* name, const char* text);

// The configuration cycle's strings.
extern const AgentResourcePart kConfigResources;

namespace detail {
// Test support: forget the process-wide flags between tests.
void resetConfigCycle();
}  // namespace detail

}  // namespace kvl
