// tiltaid's exports and its attach and detach: the sensor library and the
// shell's procedures are looked up at attach, then the observer thread starts.
#include "tiltaid.h"

#include "internal.h"

#include <ce/kernel.h>

namespace tiltaid {

using namespace ce;

State& state() {
  static State instance;
  return instance;
}

namespace {

// How long an unload waits for the observer thread to end, and an export for
// the observer to have set up its window, in device milliseconds: either
// takes a few calls, so this bounds a thread that is stuck, not a slow one.
constexpr DWORD kStopWaitMs = 60000;
constexpr DWORD kObserverSetupWaitMs = 60000;

template <typename Procedure>
Procedure procedure(HMODULE module, LPCSTR name) {
  return module ? reinterpret_cast<Procedure>(GetProcAddressA(module, name)) : nullptr;
}

LPCSTR byOrdinal(WORD ordinal) { return reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(ordinal)); }

void attach(HMODULE module) {
  State& s = state();
  s.module = module;
  s.sensorLibrary = LoadLibraryW(u"HTCSensorSDK.dll");
  s.sensorOpen = procedure<SensorOpenProc>(s.sensorLibrary, "HTCSensorOpen");
  s.sensorClose = procedure<SensorCloseProc>(s.sensorLibrary, "HTCSensorClose");
  s.sensorData = procedure<SensorDataProc>(s.sensorLibrary, "HTCSensorGetDataOutput");
  s.sensorAvailable = s.sensorOpen && s.sensorClose && s.sensorData;

  s.shellLibrary = LoadLibraryW(u"aygshell.dll");
  s.shellInitialize =
      procedure<ShellInitializeProc>(s.shellLibrary, byOrdinal(kShellInitializeOrdinal));
  s.registryNotifyWindow =
      procedure<RegistryNotifyWindowProc>(s.shellLibrary, byOrdinal(kRegistryNotifyWindowOrdinal));
  s.registryCloseNotification = procedure<RegistryCloseNotificationProc>(
      s.shellLibrary, byOrdinal(kRegistryCloseNotificationOrdinal));

  s.observerReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s.thread = CreateThread(nullptr, 0, observe, nullptr, 0, &s.threadId);
  if (!s.thread && s.observerReady) SetEvent(s.observerReady);
}

// The library's code goes away with the unload, so the observer thread is
// ended and waited for first (on the device it lives as long as the process).
void detach() {
  State& s = state();
  s.stopping = true;
  if (s.thread) {
    // The quit message is posted again until it is taken: the thread may not
    // have its message queue yet.
    constexpr DWORD kRetryMs = 10;
    for (DWORD waited = 0; waited < kStopWaitMs; waited += kRetryMs) {
      if (WaitForSingleObject(s.thread, 0) != WAIT_TIMEOUT) break;
      PostThreadMessageW(s.threadId, WM_QUIT, 0, 0);
      if (WaitForSingleObject(s.thread, kRetryMs) != WAIT_TIMEOUT) break;
    }
    CloseHandle(s.thread);
  }
  if (s.observerReady) CloseHandle(s.observerReady);
  if (s.sensorLibrary) FreeLibrary(s.sensorLibrary);
  if (s.shellLibrary) FreeLibrary(s.shellLibrary);
}

// Right after the load the observer may not have its window yet: a request
// made then waits (bounded) until the observer is set up or has given up,
// instead of going nowhere.
void waitForObserver() {
  if (HANDLE ready = state().observerReady) WaitForSingleObject(ready, kObserverSetupWaitMs);
}

void sendToObserver(UINT message, WPARAM wParam) {
  waitForObserver();
  if (HWND window = state().window.load()) SendMessageW(window, message, wParam, 0);
}

}  // namespace
}  // namespace tiltaid

using namespace tiltaid;

extern "C" {

__attribute__((visibility("default"))) ce::BOOL DllMain(ce::HANDLE module, ce::DWORD reason,
                                                        void*) {
  if (reason == ce::DLL_PROCESS_ATTACH) attach(module);
  if (reason == ce::DLL_PROCESS_DETACH) detach();
  return ce::TRUE;
}

int ChangeViewMode(unsigned int mode) {
  sendToObserver(kChangeViewModeMessage, mode & 0xFFFF);
  return 1;
}

int ResetViewMode(int keep) {
  State& s = state();
  // The sensor and the notifications that it ends are those the observer
  // sets up: it must have done so first.
  waitForObserver();
  if (!s.slideKeyboardPresent.load() || slideKey().value_or(1) != 1)
    sendToObserver(kChangeViewModeMessage,
                   ce::MAKEWPARAM(kUpright, keep ? kStopFollowingSensor : 0));
  s.skipTimer = 0;
  s.previousMode = s.requestedMode.load();
  s.requestedMode = kUnknownMode;
  if (!keep) stopSensorService(true);
  return 1;
}

int RestoreViewMode(void) {
  sendToObserver(kRestoreViewModeMessage, 0);
  return 1;
}

int GetCurrentSelection(void) { return currentViewMode(); }

int GetSkipTimer(void) { return state().skipTimer.load(); }

int SetSkipTimer(int value) {
  state().skipTimer = value;
  return value;
}

int IsSensorFunctionalityAvailable(void) { return state().sensorAvailable.load() ? 1 : 0; }

int IsSlideKeyboardPresent(void) { return slideKey() ? 1 : 0; }

}  // extern "C"
