// Dispatcher threads (KVLTHRD) and their wait objects. Every runtime thread
// runs one loop: wait on its handles and its message queue, run the callbacks
// of pending or due wait objects, pump window messages. Events, timers, HTTP
// request queues and cross-thread calls are all wait objects.
#pragma once

#include "agent/runtime/services.h"

#include <ce/base.h>

#include <atomic>
#include <cstdint>

namespace kvl {

struct DispatchThread;
struct WaitObject;

// Wherever an operation takes a dispatcher thread, this value means the main
// dispatcher thread.
inline DispatchThread* const kMainThread = reinterpret_cast<DispatchThread*>(1);

constexpr uint32_t kNever = 0xFFFFFFFFu;  // a wait object's remaining time: never due

using WaitCallback = void (*)(void* arg, WaitObject* object);

// Owned by whoever creates it; a thread only links it. Fields other threads
// may change while the loop reads them (signal, remaining) are atomic.
struct WaitObject {
  DispatchThread* owner;
  WaitObject* previous;
  WaitObject* next;
  WaitCallback callback;
  void* arg;
  ce::HANDLE handle;                // 0: none
  std::atomic<uint32_t> remaining;  // milliseconds until due, kNever
  std::atomic<uint32_t> idle;       // 1 idle, 0 pending
};

// The wait object's plain setters.
void WaitObjectInit(WaitObject* object, DispatchThread* owner);
void WaitObjectSetCallback(WaitObject* object, WaitCallback callback, void* arg);
void WaitObjectSetHandle(WaitObject* object, ce::HANDLE handle);
void WaitObjectSetRemaining(WaitObject* object, uint32_t milliseconds);
void WaitObjectSignal(WaitObject* object);
void WaitObjectReset(WaitObject* object);

constexpr int kThreadAdopt = 1;  // Thrd_create: make the calling thread the main one
constexpr int kThreadNew = 2;    // Thrd_create: start a new platform thread

using ThreadCall = void (*)(void* arg1, void* arg2);

struct ThreadService {
  int (*Thrd_create)(int kind, DispatchThread** thread);
  int (*Thrd_stop)(DispatchThread* thread);
  int (*Thrd_runMain)();
  int (*Thrd_stopMain)();
  int (*Thrd_wake)(DispatchThread* thread);
  // RT_INVALID when 63 handles (the wake event included) are in use.
  int (*Thrd_addWaitObject)(DispatchThread* thread, WaitObject* object);
  int (*Thrd_removeWaitObject)(DispatchThread* thread, WaitObject* object);
  // Runs fn(arg1, arg2) on the thread and waits until it has run.
  int (*Thrd_call)(DispatchThread* thread, ThreadCall fn, void* arg1, void* arg2);
};

// Makes the calling thread the main dispatcher thread, registers "KVLTHRD"
// and reads "DetectRunawayThread".
int ThreadsInit();
// Ends the main thread's record and unregisters "KVLTHRD" (after its loop),
// once every other dispatcher thread has been told to end and has ended:
// RT_OK; RT_NOT_FOUND (busy) when one still runs after a bound of 10 s, and
// then nothing is ended, so the caller leaves the runtime up too.
int ThreadsTerm();
int RunMainDispatchLoop(RuntimeInstance* instance);
int StopMainDispatchLoop();

ThreadService* ThreadsTable();

// Sets the window a thread's loop routes dialog messages through.
void SetDispatchDialogWindow(DispatchThread* thread, void* window);

// --- The message-queue seam ---------------------------------------------------
//
// The dispatcher's contact with the thread's window-message queue. Message
// queues and MsgWaitForMultipleObjectsEx belong to the windows area; until it
// installs its pump, the loop waits on its handles alone and finds no
// messages.

struct PumpMessage {
  void* window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

constexpr uint32_t WM_QUIT = 0x0012;
constexpr ce::DWORD kQueueWakeMask = 0x7F;  // keys, mouse, posted, timers, paint, sent

struct MessagePump {
  // MsgWaitForMultipleObjectsEx(count, handles, timeout, kQueueWakeMask, 0).
  ce::DWORD (*wait)(ce::DWORD count, const ce::HANDLE* handles, ce::DWORD timeout);
  // PeekMessageWithPaint with remove: 1 when a message was taken.
  int (*peek)(PumpMessage* message);
  // The platform's dialog-message check of a dialog window; 1 when consumed.
  int (*isDialogMessage)(void* dialog, PumpMessage* message);
  void (*postQuit)(int exitCode);
  void (*translateAndDispatch)(const PumpMessage* message);
};

// Installs the process's pump (null: handles only). Call before threads run.
void SetMessagePump(const MessagePump* pump);

// The pump over the platform's window-message queues
// (MsgWaitForMultipleObjectsEx, PeekMessage, IsDialogMessage, PostQuitMessage,
// TranslateMessage, DispatchMessage); the agent installs it at start-up.
const MessagePump* PlatformMessagePump();

}  // namespace kvl
