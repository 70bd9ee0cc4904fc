// Platform probes, answered once per process: terminal (WBT) mode, desktop
// mode, seamless windows, the keyboard layout; the registry flush that WBT
// devices need; and the connection manager, which opens a data connection for
// a URL before an HTTP handle's first request.
#pragma once

#include <ce/base.h>
#include <ce/registry.h>

#include <cstdint>

namespace kvl {

int IsWbtMode();
int IsDesktopMode();
int IsSeamlessAvailable();

struct KeyboardRecord {
  uint16_t languageId;
  uint32_t layoutId;
};

// The keyboard record of the device's layout (detected on first use).
KeyboardRecord DetectKeyboardLayout();
uint32_t GetKeyboardLayoutId();

// In WBT mode the platform's "RegFlushKey" for the key (0 when it does not
// exist); elsewhere 0 without any action.
ce::LONG FlushRegKey(ce::HKEY key);

// How long ConnMgrConnect waits for the platform to establish a connection.
constexpr ce::DWORD kConnMgrTimeoutMs = 60000;

// A connection for the URL when "EnableConnMgr" is "On" (check non-zero), or
// null. Blocks at most kConnMgrTimeoutMs.
ce::HANDLE ConnMgrConnect(const char* url, int check);
// Releases a non-null connection, letting the platform keep it for later.
void ConnMgrRelease(ce::HANDLE connection);

namespace detail {
// Forgets the cached answers (tests switch devices within one process).
void resetPlatformProbes();
}  // namespace detail

}  // namespace kvl
