// The configuration download: the address (given, stored, a backup server or
// one typed into the server-address dialog), the GET, and in its completion
// the document read, merged, the user's session-option selections carried
// over, flagged addresses moved to the configuration server's host, a
// redirect followed, the result stored and "QDAgentConfigRead" set. Also the
// backup-server cursor, the completion of a typed configuration address, and
// the desktop folder's icon.
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/portal/config_url.h"
#include "agent/runtime/http.h"

#include <cstddef>
#include <cstdint>

namespace kvl {

// Called on the callback thread with 1 when a valid configuration was merged
// into the context's configuration (before it is written to the registry),
// else 0.
using ConfigCompletion = void (*)(void* completionContext, int result);

struct ConfigDownloadRequest {
  AgentContext* agent;
  uint32_t replaceServerLocation;
  void* completionContext;
  ConfigCompletion completion;
  PoolId pool;
  DispatchThread* callbackThread;
  uint32_t redirects;  // configuration addresses followed so far
};

// Redirects of the configuration address followed at most by one download;
// documents that point at each other end in a failure, not a loop.
constexpr uint32_t kMaxConfigRedirects = 4;
constexpr size_t kConfigUrlBuffer = 4096;
// The dialog that stands in for a missing address (dialog 120): it runs
// modally with the agent context and returns non-zero when the user gave an
// address whose configuration was read. Installed by the agent shell; none
// installed means no dialog (0).
using ServerAddressDialog = intptr_t (*)(AgentContext* agent);
void SetServerAddressDialog(ServerAddressDialog dialog);

int Cfgenum_DownloadConfiguration(void* moduleInstance, void* window,
                                  DispatchThread* callbackThread, PoolId pool, const char* address,
                                  AgentContext* agent, void* completionContext,
                                  ConfigCompletion completion, int forceDialog,
                                  int replaceServerLocation);
void Cfgenum_HttpCallback(void* request, HttpResult* result);
void ApplyDownloadedConfig(AgentConfig* current, const AgentConfig* downloaded,
                           int replaceServerLocation);

// Each flagged address of the record takes the host (and port) of address.
void Cfgenum_ReplaceServerLocation(AgentConfig* config, const char* address);
// The slot's server part becomes the source's; its scheme and path stay.
void ReplaceUrlServer(char** slot, const char* source);

// One failover step; 1 when another server should be tried.
int Cfgenum_NextBackupServer(AgentConfig* config, int* wrapped, int32_t* counter);
// The current backup address with the request address's last path part, as
// a pool-1 string; null when the cursor is not on a backup.
char* Cfgenum_GetBackupServerUrl(const AgentConfig* config, const char* requestAddress);

int Cfgenum_DownloadDesktopIcon(DispatchThread* thread, PoolId pool, const char* address);
void Cfgenum_IconHttpCallback(void* context, HttpResult* result);
void Cfgenum_SetDesktopIcon(const char* iconPath, const char* folderName);

// The process's HTTP service table ("KVLHTTP"), or null when not registered.
HttpService* PortalHttpService();

}  // namespace kvl
