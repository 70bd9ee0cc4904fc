// tiltaid's shared state and the observer's operations. Internal.
#pragma once

#include <ce/base.h>
#include <ce/module.h>
#include <ce/registry.h>
#include <ce/sensor.h>
#include <ce/shell.h>
#include <ce/user.h>

#include <atomic>
#include <optional>

namespace tiltaid {

using ce::DWORD;
using ce::HANDLE;
using ce::HWND;
using ce::UINT;

// Messages of the observer window.
constexpr UINT kSensorChangedMessage = 0x464;
constexpr UINT kChangeViewModeMessage = 0x465;
constexpr UINT kSlideKeyChangedMessage = 0x466;
constexpr UINT kRestoreViewModeMessage = 0x467;
// ChangeViewModeMessage's high word that stops following the sensor.
constexpr UINT kStopFollowingSensor = 3;
// The notification id of "EventChangedEx".
constexpr DWORD kSensorNotificationId = 1;

constexpr ce::UINT_PTR kSensorPollTimer = 1;
constexpr UINT kSensorPollMs = 200;
constexpr ce::UINT_PTR kSettleTimer = 2;
constexpr UINT kSettleMs = 1000;

// A tilt of at least this much along an axis decides the mode.
constexpr int kTiltThreshold = 500;

constexpr int kUnknownMode = -1;
constexpr int kUpright = 2;
constexpr int kLastDisplayMode = 3;  // 4 and 5 (lying face up or down) are never applied
constexpr int kSlideKeyboardMode = 1;

constexpr char16_t kRotationKey[] = u"System\\GDI\\Rotation";
constexpr char16_t kSlideKeyValue[] = u"SlideKey";
constexpr char16_t kSensorKey[] = u"Software\\HTC\\HTCSensor\\GSensor";
constexpr char16_t kEventChangedValue[] = u"EventChangedEx";
constexpr char16_t kServiceStartEvent[] = u"HTC_GSENSOR_SERVICESTART";
constexpr char16_t kServiceStopEvent[] = u"HTC_GSENSOR_SERVICESTOP";
constexpr char16_t kObserverClass[] = u"GSensorObserver";

// The sensor library's procedures, resolved by name.
using SensorOpenProc = decltype(&ce::HTCSensorOpen);
using SensorDataProc = decltype(&ce::HTCSensorGetDataOutput);
using SensorCloseProc = decltype(&ce::HTCSensorClose);
// The shell's procedures, imported by ordinal.
using Notification = ce::HREGNOTIFY;
using RegistryNotifyWindowProc = decltype(&ce::RegistryNotifyWindow);
using RegistryCloseNotificationProc = decltype(&ce::RegistryCloseNotification);
using ShellInitializeProc = decltype(&ce::ShellInitialize);

// The sensor library's data record.
constexpr size_t kSensorRecordSize = 20;

// One record for the library. The engine's threads and the observer thread
// read and write it without a lock, so every field that changes is atomic;
// the procedures and modules are set at attach, before the thread starts.
struct State {
  std::atomic<int> requestedMode{kUnknownMode};
  std::atomic<int> previousMode{kUnknownMode};
  std::atomic<bool> followSensor{true};
  std::atomic<int> skipTimer{0};

  SensorOpenProc sensorOpen = nullptr;
  SensorDataProc sensorData = nullptr;
  SensorCloseProc sensorClose = nullptr;
  std::atomic<HANDLE> sensor{nullptr};
  std::atomic<Notification> serviceNotification{nullptr};
  std::atomic<bool> sensorAvailable{false};

  std::atomic<HWND> window{nullptr};
  std::atomic<bool> pollTimerRunning{false};
  std::atomic<bool> settleTimerRunning{false};
  std::atomic<bool> slideKeyboardPresent{false};
  std::atomic<Notification> slideKeyNotification{nullptr};

  RegistryNotifyWindowProc registryNotifyWindow = nullptr;
  RegistryCloseNotificationProc registryCloseNotification = nullptr;
  ShellInitializeProc shellInitialize = nullptr;

  ce::HMODULE module = nullptr;
  ce::HMODULE sensorLibrary = nullptr;
  ce::HMODULE shellLibrary = nullptr;
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  // Set (for good) once the observer has made its window and started the
  // sensor service, or has given up: the exports wait for it.
  HANDLE observerReady = nullptr;
  std::atomic<bool> stopping{false};
};

State& state();

// The observer thread's body.
DWORD observe(void* unused);

// The display's current mode, or -1.
int currentViewMode();
// "SlideKey" as a REG_DWORD, or nothing when it is absent or of another type.
std::optional<DWORD> slideKey();
// Closes the sensor, and the service's and the slide key's notifications;
// with `signalServiceStop`, also tells the sensor service to stop.
void stopSensorService(bool signalServiceStop);

}  // namespace tiltaid
