// The observer thread and its window: follows the sensor, the sensor
// service's change value and the requests of the exports, and turns the
// display.
#include "internal.h"

#include <ce/kernel.h>

namespace tiltaid {
namespace {

using namespace ce;

// Turns the display to match the tilt sensor, the sensor service's registry value or a request
// message. The observer thread creates a window, signals the service and pumps messages; the
// window procedure gets a mode number from each source and hands it to applyViewMode, which
// refuses it or changes the display. A change starts a settle timer that blocks further changes,
// and sets a skip flag that keeps poll readings from being applied. The window handle must be in
// the shared state before a mode can be applied, and while followSensor is false the window itself
// acts on nothing but a restore request.
struct ModeRow {
  int mode;
  DWORD orientation;  // the display-settings call's DMDO value
};

constexpr ModeRow kModes[] = {
    {0, DMDO_90},
    {1, DMDO_270},
    {2, DMDO_0},
    {3, DMDO_180},
};

// The sensor's reading: Y decides first, then Z (lying flat), then X.
struct TiltRule {
  int axis;  // 0 X, 1 Y, 2 Z
  int sign;  // -1: at or below -threshold, +1: at or above +threshold
  int mode;
};

// The first matching row wins, so the order matters: X 600 with Y 600 gives 2, not 0. Modes 4 and
// 5 still have to be listed, because returning them makes applyViewMode refuse and a device lying
// flat keeps its display as it is.
constexpr TiltRule kTiltRules[] = {
    {1, -1, 3}, {1, +1, 2}, {2, -1, 4}, {2, +1, 5}, {0, -1, 1}, {0, +1, 0},
};

std::optional<int> readSensorViewMode() {
  State& s = state();
  HANDLE sensor = s.sensor.load();
  if (!s.sensorData || !sensor) return std::nullopt;
  unsigned char record[kSensorRecordSize] = {};
  if (s.sensorData(sensor, record) != ERROR_SUCCESS) return std::nullopt;
  int tilt[3];
  // Each axis is a little-endian 16-bit pair. The cast to int16_t restores the sign: bytes A8 FD
  // give 0xFDA8, which is -600, and times sign -1 that is 600, past the threshold of 500.
  for (int axis = 0; axis < 3; ++axis)
    tilt[axis] =
        static_cast<int16_t>(static_cast<uint16_t>(record[axis * 2] | (record[axis * 2 + 1] << 8)));
  for (const TiltRule& rule : kTiltRules) {
    if (tilt[rule.axis] * rule.sign >= kTiltThreshold) return rule.mode;
  }
  return kUpright;
}

// Reads the registry value afresh for each request, so a keyboard slid out later counts at once.
// If the value was there at setup but cannot be read now, the display is held as if the keyboard
// were out.
bool slideKeyboardHolds(int mode) {
  if (!state().slideKeyboardPresent.load() || mode == kSlideKeyboardMode) return false;
  std::optional<DWORD> value = slideKey();
  return !value || *value == 1;
}

void applyViewMode(int mode) {
  State& s = state();
  HWND window = s.window.load();
  if (!window || s.settleTimerRunning.load() || mode < 0 || mode > kLastDisplayMode ||
      slideKeyboardHolds(mode))
    return;
  int current = currentViewMode();
  if (current == kUnknownMode || current == mode) {
    s.previousMode = current;
    return;
  }
  s.previousMode = current;
  // Set before the display call, so a request handled during the settle time is refused. If
  // SetTimer fails the flag stays false; otherwise no tick would come to clear it and changes
  // would be blocked for good.
  s.settleTimerRunning = SetTimer(window, kSettleTimer, kSettleMs, nullptr) != 0;
  s.skipTimer = 1;
  DEVMODEW devMode{};
  devMode.dmSize = sizeof devMode;
  devMode.dmFields = DM_DISPLAYORIENTATION;
  for (const ModeRow& row : kModes)
    if (row.mode == mode) devMode.dmDisplayOrientation = row.orientation;
  if (ChangeDisplaySettingsEx(nullptr, &devMode, nullptr, CDS_RESET, nullptr) ==
      DISP_CHANGE_SUCCESSFUL)
    s.requestedMode = mode;
}

void applySensorReading() {
  if (std::optional<int> mode = readSensorViewMode()) applyViewMode(*mode);
}

LRESULT observerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  State& s = state();
  if (msg == kRestoreViewModeMessage) {
    // The flag is set after the reading is applied. If a settle time is still marked as running,
    // applyViewMode refuses here, and the next settle tick, now handled again, applies the reading
    // instead.
    if (!s.followSensor.load()) {
      applySensorReading();
      s.followSensor = true;
    }
    return 0;
  }
  if (!s.followSensor.load()) return DefWindowProcW(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_TIMER:
      if (wParam == kSensorPollTimer) {
        if (s.settleTimerRunning.load()) return 0;
        std::optional<int> mode = readSensorViewMode();
        if (mode && s.skipTimer.load() == 0) applyViewMode(*mode);
        return 0;
      }
      if (wParam == kSettleTimer) {
        // Window timers repeat until killed. The flag must be cleared before the reading is
        // applied, or applyViewMode would refuse it. Unlike the poll, this reading ignores
        // skipTimer.
        KillTimer(hwnd, kSettleTimer);
        s.settleTimerRunning = false;
        applySensorReading();
        return 0;
      }
      break;
    case kSensorChangedMessage:
      // The low four bits are the mode: 0x21 gives 1. A value of 0xF5 gives 5, which applyViewMode
      // refuses.
      if (wParam == kSensorNotificationId) applyViewMode(static_cast<int>(lParam & 0xF));
      return 0;
    case kChangeViewModeMessage:
      applyViewMode(LOWORD(wParam));
      // Comes after the change, so wParam 0x30002 first applies mode 2 and then stops following.
      // Later change requests are ignored too, until a restore.
      if (HIWORD(wParam) == kStopFollowingSensor) s.followSensor = false;
      return 0;
    case kSlideKeyChangedMessage:
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Opens the sensor and starts the service. False when the service is
// missing: its start event does not exist.
bool startSensorService() {
  State& s = state();
  if (!s.sensor.load()) s.sensor = s.sensorOpen(SENSOR_TILT);
  HANDLE start = CreateEventW(nullptr, FALSE, FALSE, kServiceStartEvent);
  // CreateEventW also succeeds when it has to make the event, so the last error tells whether the
  // service had already created it. It must be read before another call can overwrite it.
  bool running = start && GetLastError() == ERROR_ALREADY_EXISTS;
  if (running) {
    SetEvent(start);
    Notification notification = nullptr;
    if (s.registryNotifyWindow &&
        s.registryNotifyWindow(HKEY_LOCAL_MACHINE, kSensorKey, kEventChangedValue, s.window.load(),
                               kSensorChangedMessage, kSensorNotificationId, nullptr,
                               &notification) == S_OK)
      s.serviceNotification = notification;
  }
  if (start) CloseHandle(start);
  return running;
}

// Undoes what the thread set up, on its way out.
void endObserver(HWND window) {
  State& s = state();
  // Cleared first, so that applyViewMode refuses from here on. The window is destroyed before its
  // class is unregistered, since a class with a live window cannot be unregistered.
  s.window = nullptr;
  KillTimer(window, kSensorPollTimer);
  KillTimer(window, kSettleTimer);
  s.pollTimerRunning = false;
  s.settleTimerRunning = false;
  // The service keeps running for the device's other programs.
  stopSensorService(false);
  DestroyWindow(window);
  UnregisterClassW(kObserverClass, s.sensorAvailable.load() ? s.module : nullptr);
}

}  // namespace

int currentViewMode() {
  DEVMODEW devMode{};
  devMode.dmSize = sizeof devMode;
  devMode.dmFields = DM_DISPLAYORIENTATION;
  // CDS_TEST leaves the display unchanged; the call fills in the current orientation, which the
  // table then maps back to a mode.
  if (ChangeDisplaySettingsEx(nullptr, &devMode, nullptr, CDS_TEST, nullptr) !=
      DISP_CHANGE_SUCCESSFUL)
    return kUnknownMode;
  for (const ModeRow& row : kModes)
    if (row.orientation == devMode.dmDisplayOrientation) return row.mode;
  return kUnknownMode;
}

std::optional<DWORD> slideKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRotationKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof value;
  LONG rc =
      RegQueryValueExW(key, kSlideKeyValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return std::nullopt;
  return value;
}

void stopSensorService(bool signalServiceStop) {
  State& s = state();
  // The exchange takes the handle out of the shared state in one step, so a second call finds null
  // and does not close it again. The notifications below work the same way.
  if (HANDLE sensor = s.sensor.exchange(nullptr); sensor && s.sensorClose) s.sensorClose(sensor);
  if (signalServiceStop && s.sensorAvailable.load()) {
    HANDLE stop = CreateEventW(nullptr, FALSE, FALSE, kServiceStopEvent);
    if (stop && GetLastError() == ERROR_ALREADY_EXISTS) SetEvent(stop);
    if (stop) CloseHandle(stop);
  }
  // The notifications are closed whether or not the service is there: they
  // were asked for by this library.
  if (Notification n = s.serviceNotification.exchange(nullptr); n && s.registryCloseNotification)
    s.registryCloseNotification(n);
  if (Notification n = s.slideKeyNotification.exchange(nullptr); n && s.registryCloseNotification)
    s.registryCloseNotification(n);
}

DWORD observe(void*) {
  State& s = state();
  // However the setup ends, the exports stop waiting for it.
  struct ReadyOnExit {
    // Covers the early returns below. After a normal setup the event has already been set before
    // the loop, and setting it again does no harm.
    ~ReadyOnExit() {
      if (HANDLE ready = state().observerReady) SetEvent(ready);
    }
  } readyOnExit;
  if (s.shellInitialize) s.shellInitialize();
  HINSTANCE instance = s.sensorAvailable.load() ? s.module : nullptr;
  WNDCLASSW windowClass{};
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = observerProc;
  windowClass.hInstance = instance;
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  windowClass.lpszClassName = kObserverClass;
  if (!RegisterClassW(&windowClass)) return 0;
  HWND window =
      CreateWindowW(kObserverClass, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (!window) {
    UnregisterClassW(kObserverClass, instance);
    return 0;
  }
  // Must precede startSensorService, which passes this handle to the registry notification.
  s.window = window;

  if (s.sensorAvailable.load()) {
    if (!startSensorService()) {
      endObserver(window);
      return 0;
    }
    s.pollTimerRunning = SetTimer(window, kSensorPollTimer, kSensorPollMs, nullptr) != 0;
  }
  // The value's presence as a DWORD is what counts here; 0 also means the device has a keyboard.
  if (slideKey()) {
    s.slideKeyboardPresent = true;
    Notification notification = nullptr;
    if (s.registryNotifyWindow &&
        s.registryNotifyWindow(HKEY_LOCAL_MACHINE, kRotationKey, kSlideKeyValue, window,
                               kSlideKeyChangedMessage, 0, nullptr, &notification) == S_OK)
      s.slideKeyNotification = notification;
  }

  // The window and the sensor are set up: a request sent now is handled
  // after them, by the loop below.
  if (s.observerReady) SetEvent(s.observerReady);
  MSG msg;
  // GetMessageW blocks, so a change of stopping is noticed after the next message has been
  // dispatched; WM_QUIT ends the loop as well.
  while (!s.stopping.load() && GetMessageW(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  endObserver(window);
  return 0;
}

}  // namespace tiltaid
