// Configuration download with redirect, merge and backup-server failover;
// the desktop folder's icon.
#include "agent/portal/download.h"

#include "agent/portal/cache.h"
#include "agent/portal/config_document.h"
#include "agent/portal/exchanges_under_way.h"
#include "agent/portal/protocol_support.h"
#include "agent/portal/registry_store.h"
#include "agent/portal/session_options.h"
#include "agent/runtime/ansi_text.h"
#include "agent/runtime/encoding.h"
#include "agent/runtime/folders.h"
#include "common/narrow/narrow.h"
#include "common/strings/compare.h"
#include "common/timebase/timebase.h"

#include <ce/file.h>
#include <ce/kernel.h>

#include <cstring>
#include <string>

namespace kvl {

// --- Shared helpers -----------------------------------------------------------------

namespace portal {

namespace {
// Fetches the agent's configuration document over HTTP, follows its redirects, steps through
// backup servers and keeps the desktop folder's icon in the cache. A download picks an address and
// queues a GET with a pool-allocated request; the completion parses the answer into a separate
// record, merges a valid one into the agent's configuration, and then either queues another GET
// with the same request or reports the outcome and releases it. Both halves share the agent
// context, above all its configuration, backup cursor and idle flag. The pool-memory and
// HTTP-table helpers also serve the enumeration and reconnect exchanges.
MemoryService* memory() {
  static MemoryService* table = [] {
    void* found = nullptr;
    uint32_t version = 0;
    ServiceRegistry* registry = GetServiceRegistry();
    if (registry == nullptr || registry->Svc_lookup(kServiceMemory, &version, &found) != RT_OK)
      return (MemoryService*)nullptr;
    registry->Svc_release(found);
    return static_cast<MemoryService*>(found);
  }();
  return table;
}
}  // namespace

// Pool 1 comes from the runtime allocator, and so does every other pool while the memory service's
// table is null. The result is null on failure.
void* PoolCalloc(PoolId pool, size_t size) {
  void* block = nullptr;
  if (pool == kPool1 || memory() == nullptr)
    return RuntimeCalloc(size, &block) == RT_OK ? block : nullptr;
  return memory()->Mem_calloc(pool, size, &block) == RT_OK ? block : nullptr;
}

// Repeats the choice made in PoolCalloc, so pool must be the one the block was allocated with. The
// table is looked up once and kept, even when null, so both functions choose the same allocator
// for a given pool. A null block is ignored, which lets callers clean up after a partly failed
// allocation without testing each pointer.
void PoolFree(PoolId pool, void* block) {
  if (block == nullptr) return;
  if (pool == kPool1 || memory() == nullptr) {
    RuntimeFree(block);
    return;
  }
  memory()->Mem_free(pool, block);
}

uint64_t NowMs() { return GetNowMs(); }

// The event is created or opened by name, set, and closed at once. A named event lasts only while
// some handle to it is open, so the signal reaches only a waiter that already holds the event.
void SignalNamedEvent(const char* name) {
  ce::HANDLE event = AnsiCreateEvent(nullptr, 0, 0, name);
  if (event == nullptr) return;
  ce::SetEvent(event);
  ce::CloseHandle(event);
}

}  // namespace portal

// Looks the table up anew on each call instead of keeping it, so a caller must be ready for null
// each time, also in a completion.
HttpService* PortalHttpService() {
  ServiceRegistry* registry = GetServiceRegistry();
  if (registry == nullptr) return nullptr;
  void* table = nullptr;
  uint32_t version = 0;
  if (registry->Svc_lookup(kServiceHttp, &version, &table) != RT_OK) return nullptr;
  registry->Svc_release(table);
  return static_cast<HttpService*>(table);
}

namespace {

ServerAddressDialog gServerDialog = nullptr;

void freeString(char** slot) { FreeAndClearSlot(reinterpret_cast<void**>(slot)); }

std::string trimmed(const char* text) { return TrimBlanks(text); }
size_t schemeLength(const std::string& text) { return ConfigUrlSchemeLength(text); }

struct UrlParts {
  std::string scheme, server, path;
};

// Cuts the trimmed address at the first slash after the scheme. The server part keeps a port if
// there is one, and the path keeps its leading slash; without such a slash the rest is all server
// and the path is empty. The three parts joined give the trimmed text again.
UrlParts splitUrl(const char* address) {
  const std::string text = trimmed(address);
  const size_t start = schemeLength(text);
  const size_t slash = text.find('/', start);
  const size_t end = slash == std::string::npos ? text.size() : slash;
  return {text.substr(0, start), text.substr(start, end - start), text.substr(end)};
}

// The addresses that may take the configuration server's host, in order.
struct ServerLocation {
  uint32_t AgentConfig::*flag;
  char* AgentConfig::*address;
};

// Each row pairs a flag with the address it governs, through member pointers, so one loop can
// treat them all. The configuration address is itself in the table, which matters for the source
// address passed to Cfgenum_ReplaceServerLocation.
constexpr ServerLocation kServerLocations[] = {
    {&AgentConfig::desktopIconLocationReplaceServer, &AgentConfig::desktopIconLocation},
    {&AgentConfig::configUrlReplaceServer, &AgentConfig::configUrl},
    {&AgentConfig::launchUrlReplaceServer, &AgentConfig::launchUrl},
    {&AgentConfig::enumUrlReplaceServer, &AgentConfig::enumUrl},
    {&AgentConfig::reconnectUrlReplaceServer, &AgentConfig::reconnectUrl},
    {&AgentConfig::launchSmartcardUrlReplaceServer, &AgentConfig::launchSmartcardUrl},
    {&AgentConfig::enumSmartcardUrlReplaceServer, &AgentConfig::enumSmartcardUrl},
    {&AgentConfig::reconnectSmartcardUrlReplaceServer, &AgentConfig::reconnectSmartcardUrl},
    {&AgentConfig::launchIntegratedUrlReplaceServer, &AgentConfig::launchIntegratedUrl},
    {&AgentConfig::enumIntegratedUrlReplaceServer, &AgentConfig::enumIntegratedUrl},
    {&AgentConfig::reconnectIntegratedUrlReplaceServer, &AgentConfig::reconnectIntegratedUrl},
};

int backupCount(const AgentConfig* config) {
  int count = 0;
  for (const BackupLocation* node = config->backupLocations; node; node = node->next) ++count;
  return count;
}

// The request records its own pool, so it can be released from the completion or a cancellation
// with nothing else at hand.
void releaseRequest(ConfigDownloadRequest* request) { portal::PoolFree(request->pool, request); }

// While the properties sheet holds the agent, the idle flag is left alone; both the clearing
// before a download and the setting after it go through this check.
void restoreIdle(AgentContext* agent, uint32_t idle) {
  if (!agent->propertiesSheetHold) agent->idle = idle;
}

// Copies what the user had selected from the options before the merge to those after it. A list
// takes part only when it is present on both sides. The display list is handled apart because its
// selection is a DisplaySelection, while the other three hold a uint32_t.
void carrySelections(SessionOptions* merged, const SessionOptions* old) {
  if (merged->display && old->display)
    CopySelection(reinterpret_cast<void**>(&merged->display->selection), old->display->selection,
                  sizeof(DisplaySelection));
  OptionList* SessionOptions::*const kLists[] = {&SessionOptions::colour, &SessionOptions::audio,
                                                 &SessionOptions::keyPassthrough};
  for (auto list : kLists)
    if (merged->*list && old->*list)
      CopySelection(reinterpret_cast<void**>(&(merged->*list)->selection), (old->*list)->selection,
                    sizeof(uint32_t));
}

// A cancelled download: its completion never runs, so nothing is told.
void cancelDownload(void* request) { releaseRequest(static_cast<ConfigDownloadRequest*>(request)); }

// Starts the GET of the configuration address on a new handle: true when queued.
bool startGet(ConfigDownloadRequest* request, const char* address) {
  // On true the request belongs to the exchange, and its completion or cancelDownload releases it,
  // possibly before this function has returned. On false the caller still owns it.
  HttpService* http = PortalHttpService();
  if (http == nullptr) return false;
  HttpHandle* handle = nullptr;
  if (http->Http_create(request->callbackThread, PortalProxyRecord(), request->pool, &handle) !=
      HTTP_OK)
    return false;
  return SendListedExchange(handle, request, cancelDownload, [&] {
    return http->Http_get(handle, address, request, ClaimedCompletion<Cfgenum_HttpCallback>,
                          nullptr) == HTTP_OK;
  });
}

}  // namespace

void SetServerAddressDialog(ServerAddressDialog dialog) { gServerDialog = dialog; }

// --- Download ---------------------------------------------------------------------

int Cfgenum_DownloadConfiguration(void*, void*, DispatchThread* callbackThread, PoolId pool,
                                  const char* address, AgentContext* agent, void* completionContext,
                                  ConfigCompletion completion, int forceDialog,
                                  int replaceServerLocation) {
  // The request must outlive this call, since the completion receives it as its context.
  auto* request =
      static_cast<ConfigDownloadRequest*>(portal::PoolCalloc(pool, sizeof(ConfigDownloadRequest)));
  if (request == nullptr) return 0;
  *request = {
      agent, replaceServerLocation ? 1u : 0u, completionContext, completion, pool, callbackThread,
      0};
  if (agent == nullptr) {
    releaseRequest(request);
    return 0;
  }
  AgentConfig* config = &agent->configuration;

  std::string chosen;
  // A given address wins even when forceDialog is set. An empty one falls through to the dialog
  // below, just as a missing stored address does.
  if (address != nullptr) {
    chosen = address;
  } else if (!forceDialog) {
    char stored[kConfigUrlBuffer];
    if (ReadConfigUrlFromRegistry(stored, sizeof stored)) {
      Cfgenum_NormalizeConfigUrl(stored, sizeof stored);
      chosen = stored;
      // The cursor may still stand on a backup after an earlier failure; the GET then goes to that
      // server with the stored address's last path part. If no backup address can be built, the
      // stored address is used.
      if (config->backupIndex > 0) {
        if (char* backup = Cfgenum_GetBackupServerUrl(config, stored)) {
          // Cut to 4095 characters, the most the stored-address buffer can hold with its NUL.
          chosen.assign(backup, std::min(std::strlen(backup), kConfigUrlBuffer - 1));
          freeString(&backup);
        }
      }
    }
  }
  if (chosen.empty()) {
    agent->serverDialogOpen = 1;
    const intptr_t answer = gServerDialog ? gServerDialog(agent) : 0;
    agent->serverDialogOpen = 0;
    // The dialog's answer alone is not enough: the configuration must also have an address and be
    // marked valid. Otherwise the caller gets 0 and the completion is not called.
    const bool produced = answer != 0 && config->configUrl != nullptr && config->valid;
    if (produced && completion) completion(completionContext, 1);
    releaseRequest(request);
    return produced ? 1 : 0;
  }

  // The old value is kept so that a GET that cannot be queued leaves the idle flag as it was.
  const uint32_t idle = agent->idle;
  restoreIdle(agent, 0);
  // Only a missing address is filled in, so a backup's address does not displace the one already
  // configured.
  if (config->configUrl == nullptr) SetConfigString(&config->configUrl, chosen.c_str());
  agent->timing.configDownloadStart = portal::NowMs();
  if (startGet(request, chosen.c_str())) return 1;
  restoreIdle(agent, idle);
  // Nothing was queued, so the request is still ours; the caller learns of the failure from the 0
  // alone, without a completion call.
  releaseRequest(request);
  return 0;
}

// Ends one GET. Exactly one of three things happens to the request: it is handed on to a
// redirect's GET, released after a redirect that could not be followed, or released after the
// normal report. The two flags keep the common ending from touching it in the first two cases.
void Cfgenum_HttpCallback(void* context, HttpResult* result) {
  auto* request = static_cast<ConfigDownloadRequest*>(context);
  AgentContext* agent = request->agent;
  AgentConfig* config = &agent->configuration;
  bool handedOn = false;
  bool finished = false;
  int outcome = 0;
  const bool ok = result->status == 200;

  if (ok) {
    agent->timing.configDownloadEnd = portal::NowMs();
    char* text = Utf8ToAnsiAlloc(reinterpret_cast<const char*>(result->body));
    // The document is read into its own record with a copy of the backup list
    // and cursor: an invalid document then leaves the current list as it was.
    // The cursor goes along only with a list: without one, a cursor left over
    // would keep the document's "Failover" section from being read.
    AgentConfig downloaded{};
    if (config->backupLocations != nullptr) {
      CopyBackupLocations(&downloaded.backupLocations, config->backupLocations, 0);
      downloaded.onBackupServer = config->onBackupServer;
      downloaded.backupIndex = config->backupIndex;
    }
    if (text != nullptr) {
      XmlWalkContext walk{text, "QDAgent_Configuration", &downloaded, nullptr};
      WalkConfigDocument(&walk);
      FreeBuffer(text);
      outcome = downloaded.valid ? 1 : 0;
    }
    if (outcome == 1) {
      // Taken before the merge, which may replace the address it is compared with below.
      char* kept = downloaded.redirectNow ? DuplicateConfigString(config->configUrl) : nullptr;
      ApplyDownloadedConfig(config, &downloaded, static_cast<int>(request->replaceServerLocation));
      config->onBackupServer = 0;
      // A redirect to the address already in use, compared without regard to letter case, counts
      // as arrived and ends normally. Without a kept copy there is nothing to compare, so the
      // redirect is followed.
      if (config->redirectNow && config->configUrl != nullptr &&
          (kept == nullptr || StrICmpMb(config->configUrl, kept) != 0)) {
        // The count goes up before the GET is sent. With the limit of 4, one download sends at
        // most five GETs: the first and four redirects; a fifth redirect fails here without being
        // sent.
        if (request->redirects < kMaxConfigRedirects &&
            (++request->redirects, startGet(request, config->configUrl))) {
          handedOn = true;
        } else {
          restoreIdle(agent, 1);
          // A redirect the ending agent did not send is no failure to tell.
          if (request->completion && !PortalExchangesCancelled())
            request->completion(request->completionContext, 0);
          releaseRequest(request);
          finished = true;
        }
      }
      freeString(&kept);
    }
    ResetAgentConfig(&downloaded);
  } else {
    // The cursor only moves on; no new GET is sent from here. The completion gets 0, and a later
    // download from the stored address uses the new cursor.
    Cfgenum_NextBackupServer(config, nullptr, &agent->timing.backupServerSwitches);
  }

  if (!handedOn && !finished) {
    if (request->completion) request->completion(request->completionContext, outcome);
    // Reached only at the end of a redirect chain, so the registry does not receive the
    // configuration of a document that merely pointed elsewhere.
    if (outcome == 1) Cfgenum_RegWriteConfiguration(config);
    releaseRequest(request);
  }
  // The handle goes last, after the body has been read. This also holds after a redirect, whose
  // GET runs on a handle of its own.
  if (HttpService* http = PortalHttpService()) http->Http_destroy(result->handle);
  // Set for each answer with status 200, so also for an invalid document or one that redirects.
  // The status was saved in ok, so the result is not read after its handle is destroyed.
  if (ok) portal::SignalNamedEvent("QDAgentConfigRead");
}

void ApplyDownloadedConfig(AgentConfig* current, const AgentConfig* downloaded,
                           int replaceServerLocation) {
  // The old address and options are copied first because the merge works on current in place;
  // afterwards neither could be relied on to hold the earlier values.
  char* oldAddress = nullptr;
  if (replaceServerLocation && current->configUrl != nullptr)
    oldAddress = DuplicateConfigString(trimmed(current->configUrl).c_str());
  SessionOptions* oldOptions = nullptr;
  CopySessionOptions(&oldOptions, current->sessionOptions);
  MergeAgentConfig(current, downloaded);
  if (oldAddress != nullptr) {
    Cfgenum_ReplaceServerLocation(current, oldAddress);
    freeString(&oldAddress);
  }
  if (current->sessionOptions != nullptr && oldOptions != nullptr)
    carrySelections(current->sessionOptions, oldOptions);
  FreeSessionOptions(&oldOptions);
}

// The address must stay valid through the whole loop, although the loop may rewrite config's own
// configUrl. Pass a copy, as ApplyDownloadedConfig does, not that field itself.
void Cfgenum_ReplaceServerLocation(AgentConfig* config, const char* address) {
  for (const ServerLocation& location : kServerLocations)
    if (config->*location.flag) ReplaceUrlServer(&(config->*location.address), address);
}

// An absent slot or source leaves everything unchanged. Both texts are split into copies before
// the slot is replaced.
void ReplaceUrlServer(char** slot, const char* source) {
  if (slot == nullptr || *slot == nullptr || source == nullptr) return;
  const UrlParts target = splitUrl(*slot);
  const UrlParts from = splitUrl(source);
  ReplaceHeapString(slot, (target.scheme + from.server + target.path).c_str());
}

// --- Backup servers ------------------------------------------------------------------

int Cfgenum_NextBackupServer(AgentConfig* config, int* wrapped, int32_t* counter) {
  // The counter goes up on each call, even when there is no configuration or no backup to move to.
  if (counter) ++*counter;
  if (wrapped) *wrapped = 0;
  if (config == nullptr) return 1;
  // The state is the pair (onBackupServer, backupIndex), where index 0 is the primary and 1 the
  // first backup. With two backups, failures from (0,0) lead to (1,1), (1,2), (1,0) and then (0,0)
  // with result 0: both backups, then the primary once more, then the end.
  const int length = backupCount(config);
  const int32_t k = config->backupIndex;
  auto set = [config](uint32_t on, int32_t index) {
    config->onBackupServer = on;
    config->backupIndex = index;
  };
  // An empty list still gives 1, so a caller that loops on the result must test the list itself.
  if (length == 0) return set(0, 0), 1;
  // A successful download clears onBackupServer but keeps the index, so (0,2) means that the
  // second backup was working until now.
  if (!config->onBackupServer) {
    if (k == 0) return set(1, 1), 1;
    if (wrapped) *wrapped = 1;  // the server in use was a backup: back to the primary
    return set(0, 0), 1;
  }
  if (k == 0) return set(0, 0), 0;  // every server has been tried
  if (k < length) return set(1, k + 1), 1;
  return set(1, 0), 1;
}

char* Cfgenum_GetBackupServerUrl(const AgentConfig* config, const char* requestAddress) {
  if (config == nullptr || requestAddress == nullptr || config->backupLocations == nullptr)
    return nullptr;
  // The index counts from 1, so index 1 is the list's head and index 3 takes two steps. An index
  // beyond the list, as after the list became shorter, gives null.
  if (config->backupIndex < 1 || config->backupIndex > backupCount(config)) return nullptr;
  const BackupLocation* node = config->backupLocations;
  for (int32_t i = 1; i < config->backupIndex; ++i) node = node->next;
  if (node->address == nullptr) return nullptr;
  std::string url = node->address;
  const bool slashEnd = !url.empty() && url.back() == '/';
  // Exactly one slash joins the two parts: the tail brings its own, which is skipped when the
  // backup address already ends in one. The caller frees the returned string.
  if (const char* tail = std::strrchr(requestAddress, '/'))
    url += slashEnd ? tail + 1 : tail;
  else
    url += (slashEnd ? "" : "//") + std::string(requestAddress);
  return DuplicateConfigString(url.c_str());
}

// --- Desktop folder icon ------------------------------------------------------------

int Cfgenum_DownloadDesktopIcon(DispatchThread*, PoolId pool, const char* address) {
  // The exchange carries no context, so there is nothing for a cancellation to release. When the
  // GET cannot be queued, the icon setting is cleared at once.
  HttpService* http = PortalHttpService();
  HttpHandle* handle = nullptr;
  if (http != nullptr && address != nullptr &&
      http->Http_create(kMainThread, PortalProxyRecord(), pool, &handle) == HTTP_OK &&
      SendListedExchange(handle, nullptr, nullptr, [&] {
        return http->Http_get(handle, address, nullptr, ClaimedCompletion<Cfgenum_IconHttpCallback>,
                              nullptr) == HTTP_OK;
      }))
    return 1;
  Cfgenum_SetDesktopIcon("", nullptr);
  return 0;
}

void Cfgenum_IconHttpCallback(void*, HttpResult* result) {
  bool stored = false;
  if (result->status == 200 && result->body != nullptr) {
    char path[kCacheFolderChars];
    ce::HANDLE file = CreateCacheFile(path, "ico", sizeof path);
    if (file != ce::INVALID_HANDLE_VALUE) {
      // The size counts the NUL the service appends; it is written too.
      ce::DWORD written = 0;
      ce::WriteFile(file, result->body, result->size, &written, nullptr);
      ce::CloseHandle(file);
      Cfgenum_SetDesktopIcon(path, nullptr);
      char folder[kCacheFolderChars];
      GetApplicationCacheFolder(folder, sizeof folder);
      stored = true;
    }
  }
  // A failed answer, an empty one or a cache file that could not be created clears the old icon
  // instead of keeping it.
  if (!stored) Cfgenum_SetDesktopIcon("", nullptr);
  if (HttpService* http = PortalHttpService()) http->Http_destroy(result->handle);
}

// Deletes the previously cached file before looking at the new path, so iconPath must name a
// different file; the same one would be gone by the test below and an empty value would be stored.
void Cfgenum_SetDesktopIcon(const char* iconPath, const char*) {
  char previous[kCacheFolderChars] = "";
  if (ReadAgentValue("Cached Icon Location", previous, sizeof previous) && previous[0] != 0) {
    previous[sizeof previous - 1] = 0;
    AnsiDeleteFile(previous);
  }
  const ce::DWORD attributes = iconPath && iconPath[0]
                                   ? ce::GetFileAttributesW(detail::ansiToWide(iconPath).c_str())
                                   : ce::INVALID_FILE_ATTRIBUTES;
  // A directory does not count as an icon; like a missing file, it stores the empty value.
  const bool exists =
      attributes != ce::INVALID_FILE_ATTRIBUTES && (attributes & ce::FILE_ATTRIBUTE_DIRECTORY) == 0;
  const char* value = exists ? iconPath : "";
  WriteAgentString("Cached Icon Location", value, static_cast<uint32_t>(std::strlen(value) + 1));
}

}  // namespace kvl
