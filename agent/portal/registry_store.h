// The configuration's registry store: the agent key holds the AgentConfig
// between runs, the user's session-option overrides and the backup portal
// list; the machine agent key holds the clean-up values. The proxy decision
// for portal requests is made once per process at the first read.
#pragma once

#include "agent/portal/config.h"

#include <ce/registry.h>

#include <cstdint>

namespace kvl {

// Proxy settings handed to the HTTP service: a null record means direct
// connections; a record whose text is null means the platform's configured
// proxy settings.
struct ProxyRecord {
  const char* proxyServer;
  uint32_t reserved[2];
};

// Resets the record and reads it from the agent key (the failover position
// survives while onBackupServer is set). The first call in the process also
// makes the proxy decision.
void Cfgenum_RegReadConfiguration(AgentConfig* config);
// Writes the record to the agent key: 0, or the registry error of creating
// the key.
ce::LONG Cfgenum_RegWriteConfiguration(AgentConfig* config);
// Applies the user's stored session-option selections, then drops those the
// lists no longer offer.
void Cfgenum_RegReadSessionOverrides(AgentConfig* config);
// Appends the valid addresses of a REG_BINARY list of NUL-separated
// addresses (at most five) to *head.
void Cfgenum_RegReadBackupLocations(ce::HKEY key, const char* valueName, BackupLocation** head);

// "Config URL" (REG_SZ) from the agent key, else the machine agent key; 1 when
// read. The buffer is always NUL-terminated at its last byte.
int ReadConfigUrlFromRegistry(char* buffer, uint32_t size);
// A value of the agent key of any type into size bytes (a REG_SZ comes back
// as NUL-terminated ANSI text); 1 when read.
int ReadAgentValue(const char* name, void* buffer, uint32_t size);
// A REG_SZ of `length` bytes of text; 1 when written.
int WriteAgentString(const char* name, const char* text, uint32_t length);
void SetAgentEnabled(uint32_t value);

// Clean-up values of the machine agent key; a missing one is written with
// its default (255, 0, 0) and the default returned.
uint32_t GetDirectoryDepth();
uint32_t GetPersistentDesktopIcons();
uint32_t GetDeleteBasedOnFilenamesOnly();

// The process's proxy record for portal requests (null: direct); decided by
// the first Cfgenum_RegReadConfiguration.
ProxyRecord* PortalProxyRecord();
// 1 once the decision has been made.
int ProxyDecisionMade();

namespace detail {
// Test support: forget the proxy decision so one test process can decide again.
void ForgetProxyDecision();
}  // namespace detail

}  // namespace kvl
