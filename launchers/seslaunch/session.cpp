// The running program: one instance per device under a mutex, its hidden
// window, the jobs that handle one command line each on a worker thread, the
// offer of a connection to the running engine sessions and the start of a new
// engine.
#include "launchers/seslaunch/seslaunch.h"

#include "common/timebase/timebase.h"

#include <ce/file.h>
#include <ce/kernel.h>
#include <ce/module.h>
#include <ce/process.h>
#include <ce/time.h>
#include <ce/user.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

namespace seslaunch {
namespace {

// How long a job start is waited for, and each answer of an engine window.
constexpr ce::DWORD kJobStartWaitMs = 200;
// Covers sending a message and waiting for its answer together. An engine is asked twice, for
// settings and then for the share, and each request has its own limit.
constexpr ce::DWORD kEngineAnswerMs = 20000;
// The engine's command line, with its NUL, fits this many characters.
constexpr size_t kEngineCommandLimit = 260;
constexpr int kClassNameLimit = 260;

struct EventCloser {
  void operator()(ce::HANDLE event) const { ce::CloseHandle(event); }
};
using Event = std::unique_ptr<std::remove_pointer_t<ce::HANDLE>, EventCloser>;

// Auto-reset, initially unset and unnamed, so one event serves one wait within this process.
Event newEvent() { return Event(ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, nullptr)); }

// What the main thread needs to hand an engine's answer to the worker that
// waits for it. An answer counts only while it is awaited and only from the
// process of the engine window that was asked.
struct Awaited {
  // Set by the worker and cleared by the main thread when an answer is taken. querySettings reads
  // a cleared flag as "answered".
  bool waiting = false;
  ce::DWORD enginePid = 0;
  ce::HANDLE event = nullptr;
};

struct SettingsAwaited : Awaited {
  uint32_t identity = 0;  // echoed in the answer's first word; a counter, never an address
  SessionSettingsRecord* record = nullptr;
};

struct ShareAwaited : Awaited {
  bool answered = false;
  ce::LPARAM result = 0;
};

struct ProcessState {
  ce::HWND window = nullptr;
  // A worker holds this for its whole job, so jobs run one at a time. It must be initialised
  // before the window is created, because WM_CREATE already starts a job.
  ce::CRITICAL_SECTION jobLock;
  bool jobLockHeldForClose = false;  // main thread only
  std::mutex answers;                // guards the two below and the counter
  SettingsAwaited settings;
  ShareAwaited share;
  uint32_t lastIdentity = 0;
};

ProcessState& state() {
  static ProcessState* s = new ProcessState;  // lives as long as the process
  return *s;
}

// Shared by the starter and the worker, since the starter may stop waiting while the worker still
// uses the line and the event.
struct Job {
  std::u16string line;
  Event started;
};

// --- Answers from engine windows (main thread) ---------------------------------

void onSettings(const ce::COPYDATASTRUCT& data, ce::DWORD sender) {
  // The exact size is required because the copy below reads a whole record from the sender's data.
  if (data.cbData != sizeof(SessionSettingsRecord) || !data.lpData) return;
  uint32_t identity = 0;
  std::memcpy(&identity, data.lpData, sizeof identity);
  ProcessState& s = state();
  std::lock_guard guard(s.answers);
  SettingsAwaited& awaited = s.settings;
  if (!awaited.waiting || identity != awaited.identity || sender != awaited.enginePid) return;
  // Copied under the lock. The worker empties the slot under the same lock before its record goes
  // away, so a late answer finds `waiting` false and writes nowhere.
  std::memcpy(awaited.record, data.lpData, sizeof(SessionSettingsRecord));
  awaited.waiting = false;
  ce::SetEvent(awaited.event);
}

void onShareReply(ce::WPARAM wParam, ce::LPARAM lParam, ce::DWORD sender) {
  ce::LPARAM result = 0;
  // A refusal is stored as 0, so an acceptance whose lParam is 0 counts as a refusal too. Any
  // other pair of values is ignored and the wait goes on.
  if (wParam == kShareAccepted) {
    result = lParam;
  } else if (wParam != kShareRefused || lParam != kShareRefusedCode) {
    return;
  }
  ProcessState& s = state();
  std::lock_guard guard(s.answers);
  ShareAwaited& awaited = s.share;
  if (!awaited.waiting || sender != awaited.enginePid) return;
  awaited.result = result;
  awaited.answered = true;
  awaited.waiting = false;
  ce::SetEvent(awaited.event);
}

// --- Talking to engine windows (worker) ------------------------------------------

// Waits for `event` until `deadline` (a tick count).
bool waitUntil(ce::HANDLE event, ce::DWORD deadline) {
  // The signed difference stays right when the tick count wraps: deadline 0x10 at tick 0xFFFFFFF0
  // leaves 32 ms. Past the deadline the wait is 0 ms, which still picks up an event already set.
  auto left = static_cast<int32_t>(deadline - ce::GetTickCount());
  return ce::WaitForSingleObject(event, left > 0 ? static_cast<ce::DWORD>(left) : 0) ==
         ce::WAIT_OBJECT_0;
}

// Sends to an engine window, bounded so that a hung engine cannot hold the job.
void sendToEngine(ce::HWND engine, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam,
                  ce::DWORD deadline) {
  auto left = static_cast<int32_t>(deadline - ce::GetTickCount());
  ce::ULONG_PTR ignored = 0;
  // The call's own result is dropped, because the engine answers with a separate message that the
  // main thread receives. After the deadline the timeout is 1 ms.
  ce::SendMessageTimeoutW(engine, message, wParam, lParam, ce::SMTO_NORMAL,
                          left > 0 ? static_cast<ce::UINT>(left) : 1, &ignored);
}

// The engine's settings record, or false when it did not answer in time.
bool querySettings(ce::HWND engine, ce::DWORD enginePid, SessionSettingsRecord& record) {
  Event event = newEvent();
  if (!event) return false;
  ProcessState& s = state();
  uint32_t identity = 0;
  {
    std::lock_guard guard(s.answers);
    // Zero is skipped when the counter wraps, so an answer whose first word is zero never matches
    // a query.
    if (++s.lastIdentity == 0) ++s.lastIdentity;
    identity = s.lastIdentity;
    // The slot is filled before the message goes out, because the main thread may receive the
    // answer while the send is still running.
    s.settings.waiting = true;
    s.settings.enginePid = enginePid;
    s.settings.event = event.get();
    s.settings.identity = identity;
    s.settings.record = &record;
  }
  ce::DWORD deadline = ce::GetTickCount() + kEngineAnswerMs;
  sendToEngine(engine, QuerySessionMessage, ce::hwndValue(s.window), identity, deadline);
  waitUntil(event.get(), deadline);
  std::lock_guard guard(s.answers);
  // The flag decides, not the result of the wait, so an answer that arrives just after the timeout
  // but before this lock still counts. Resetting the slot then drops its pointers to the local
  // event and the caller's record.
  bool answered = !s.settings.waiting;
  s.settings = SettingsAwaited{};
  return answered;
}

// The engine's share result (0: refused or no answer).
ce::LPARAM requestShare(ce::HWND engine, ce::DWORD enginePid, const SessionSettingsRecord& wanted) {
  Event event = newEvent();
  if (!event) return 0;
  ProcessState& s = state();
  {
    std::lock_guard guard(s.answers);
    s.share = ShareAwaited{};
    s.share.waiting = true;
    s.share.enginePid = enginePid;
    s.share.event = event.get();
  }
  SessionShareRequest request{};
  std::memcpy(request.initialProgram, wanted.initialProgram, sizeof request.initialProgram);
  std::memcpy(request.longCommandLine, wanted.longCommandLine, sizeof request.longCommandLine);
  ce::COPYDATASTRUCT data{SESLAU_COPYDATA_SHARE_REQUEST, sizeof request, &request};
  ce::DWORD deadline = ce::GetTickCount() + kEngineAnswerMs;
  sendToEngine(engine, ce::WM_COPYDATA, ce::hwndValue(s.window),
               reinterpret_cast<ce::LPARAM>(&data), deadline);
  waitUntil(event.get(), deadline);
  std::lock_guard guard(s.answers);
  ce::LPARAM result = s.share.answered ? s.share.result : 0;
  s.share = ShareAwaited{};
  return result;
}

void postToLauncher(uint32_t launcher, ce::WPARAM wParam, ce::LPARAM lParam) {
  // Registering the same string gives the same message number in each process, so this is done
  // once. The result is 0 on failure.
  static const ce::UINT message = ce::RegisterWindowMessageW(kLauncherMessage);
  if (launcher == 0 || message == 0) return;
  // Posted, not sent, so a launcher that does not respond cannot hold up the job.
  ce::PostMessageW(ce::hwndFromValue(launcher), message, wParam, lParam);
}

struct SharingContext {
  const SessionSettingsRecord* wanted;
  const LaunchOptions* options;
  ce::HWND acceptedBy = nullptr;
  ce::LPARAM acceptedValue = 0;
};

// The records hold a password; they are wiped when the job is done with them.
struct WipedRecord {
  SessionSettingsRecord record{};
  // explicit_bzero is not optimised away, as a plain memset on a dying object may be.
  ~WipedRecord() { explicit_bzero(&record, sizeof record); }
};

// Called by EnumWindows for each top-level window: TRUE goes on to the next one, FALSE ends the
// search. An engine that does not answer, does not match or refuses is simply passed over.
ce::BOOL offerSessionToEngine(ce::HWND window, ce::LPARAM parameter) {
  auto& context = *reinterpret_cast<SharingContext*>(parameter);
  char16_t className[kClassNameLimit + 1] = {};
  int length = ce::GetClassNameW(window, className, kClassNameLimit);
  if (length <= 0 || std::u16string_view(className, static_cast<size_t>(length)) !=
                         std::u16string_view(kEngineWindowClass))
    return ce::TRUE;
  ce::DWORD enginePid = 0;
  ce::GetWindowThreadProcessId(window, &enginePid);
  if (enginePid == 0) return ce::TRUE;

  // The wrapper wipes the engine's record on each of the return paths below.
  auto engine = std::make_unique<WipedRecord>();
  if (!querySettings(window, enginePid, engine->record)) return ce::TRUE;
  if (!canShareSession(context.wanted, &engine->record)) return ce::TRUE;
  ce::LPARAM result = requestShare(window, enginePid, *context.wanted);
  if (result == 0) return ce::TRUE;

  context.acceptedBy = window;
  context.acceptedValue = result;
  // The launcher gets two messages, wParam 0 with the engine's value and wParam 1 with its window.
  // Neither is posted when the launcher window or that value is zero.
  if (context.options->launcherWindow != 0 && engine->record.engineValue != 0) {
    postToLauncher(context.options->launcherWindow, 0, engine->record.engineValue);
    postToLauncher(context.options->launcherWindow, 1, ce::hwndValue(window));
  }
  return ce::FALSE;
}

ce::LPARAM tryShareSession(const std::u16string& line, const LaunchOptions& options) {
  std::u16string path;
  extractConnectionFilePath(line.c_str(), path);
  auto wanted = std::make_unique<WipedRecord>();
  // An unreadable file also returns 0, so launchWorker starts a new engine with the line.
  if (readConnectionFile(path.c_str(), &wanted->record, options) != kReadDone) return 0;

  SharingContext context{&wanted->record, &options};
  uint64_t before = GetNowMs();
  // EnumWindows calls back on this thread before it returns, so the pointers to locals in
  // `context` stay valid. Its own result can't tell a stopped search from a failure, hence the
  // test of acceptedBy below.
  ce::EnumWindows(offerSessionToEngine, reinterpret_cast<ce::LPARAM>(&context));
  uint64_t after = GetNowMs();
  LaunchTimingBlock& timing = wanted->record.timing;
  timing.shareAttempted = 1;
  // The added 1 keeps a measured 0 ms apart from an unset field: 1000 to 1250 gives 251. Unsigned
  // subtraction of the low halves stays right when they wrap.
  timing.shareMsPlusOne = static_cast<uint32_t>(after) - static_cast<uint32_t>(before) + 1;
  timing.beforeShare = before;
  timing.afterShare = after;

  if (!context.acceptedBy) return 0;
  ce::COPYDATASTRUCT data{SESLAU_COPYDATA_TIMING, sizeof timing, &timing};
  sendToEngine(context.acceptedBy, ce::WM_COPYDATA, ce::hwndValue(state().window),
               reinterpret_cast<ce::LPARAM>(&data), ce::GetTickCount() + kEngineAnswerMs);
  // Deleted only after an engine has taken the connection. Otherwise the line with this path goes
  // on to a new engine.
  if (wanted->record.deleteFile) ce::DeleteFileW(path.c_str());
  return context.acceptedValue;
}

void startEngine(const std::u16string& line, const LaunchOptions* options) {
  std::u16string command = kFromSesLau;
  command += line;
  // Leaves room for the NUL in 260 characters. The prefix takes 12, so at most 247 characters of
  // the line are passed on and the rest is cut.
  if (command.size() > kEngineCommandLimit - 1) command.resize(kEngineCommandLimit - 1);

  char16_t own[kEngineCommandLimit] = {};
  ce::DWORD length = ce::GetModuleFileNameW(nullptr, own, kEngineCommandLimit);
  std::u16string program(own, length);
  size_t slash = program.rfind(u'\\');
  // Keeps the folder with its backslash, so "\Apps\seslaunch.exe" leads to "\Apps\gvvexce.exe". If
  // the own path can't be read, the bare program name is used.
  program.resize(slash == program.npos ? 0 : slash + 1);
  program += kEngineProgram;

  ce::STARTUPINFOW startup{};
  ce::PROCESS_INFORMATION started{};
  ce::DWORD pid = 0;
  if (ce::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, ce::FALSE, 0, nullptr,
                         nullptr, &startup, &started)) {
    pid = started.dwProcessId;
    ce::CloseHandle(started.hThread);
    ce::CloseHandle(started.hProcess);
  }
  // A pid of 0 tells the launcher that the engine did not start. `options` is null when startJob
  // comes here directly, and then nothing is posted.
  if (options) postToLauncher(options->launcherWindow, 0, static_cast<ce::LPARAM>(pid));
}

// --- Jobs ------------------------------------------------------------------------

void launchWorker(Job& job) {
  ProcessState& s = state();
  ce::EnterCriticalSection(&s.jobLock);
  LaunchOptions options{};
  parseLaunchOptions(job.line.c_str(), options);
  // Signalled only once the lock is held and the options are parsed, so a job queued behind
  // another lets its starter time out.
  ce::SetEvent(job.started.get());
  if (tryShareSession(job.line, options) == 0) startEngine(job.line, &options);
  ce::LeaveCriticalSection(&s.jobLock);
}

ce::DWORD launchWorkerThread(void* parameter) {
  // Takes over the heap-allocated shared_ptr from startJob, which keeps the job alive until this
  // thread ends.
  std::unique_ptr<std::shared_ptr<Job>> job(static_cast<std::shared_ptr<Job>*>(parameter));
  launchWorker(**job);
  return 0;
}

void startJob(std::u16string_view line) {
  try {
    auto job = std::make_shared<Job>();
    // The line is copied because a sender's WM_COPYDATA buffer is valid only while that message is
    // handled.
    job->line.assign(line);
    job->started = newEvent();
    if (job->started) {
      auto handoff = std::make_unique<std::shared_ptr<Job>>(job);
      ce::HANDLE thread =
          ce::CreateThread(nullptr, 0, launchWorkerThread, handoff.get(), 0, nullptr);
      if (thread) {
        // Ownership passes to the thread only once it exists; on failure the unique_ptr frees the
        // handoff. The thread may have freed it by now, but release() does not touch the object.
        handoff.release();
        ce::CloseHandle(thread);
        // The wait must stay short: this is the main thread, and the running job depends on it to
        // receive the engines' answers.
        ce::WaitForSingleObject(job->started.get(), kJobStartWaitMs);
        return;
      }
    }
  } catch (const std::bad_alloc&) {}
  // Reached when memory, the event or the thread could not be had. The engine is started directly,
  // with no attempt to share.
  startEngine(std::u16string(line), nullptr);
}

// A command line sent by a later instance: UTF-16 up to its NUL, never beyond
// the bytes that came.
std::u16string_view receivedLine(const ce::COPYDATASTRUCT& data) {
  if (!data.lpData) return {};
  // The count is in whole UTF-16 units, so an odd last byte is dropped: 7 bytes give 3 units.
  std::u16string_view units(static_cast<const char16_t*>(data.lpData), data.cbData / 2);
  size_t end = units.find(u'\0');
  return end == units.npos ? units : units.substr(0, end);
}

// Makes WM_CLOSE and WM_DESTROY wait for the running job, once.
void holdJobLockForClose() {
  ProcessState& s = state();
  // DestroyWindow in WM_CLOSE sends WM_DESTROY, so one close comes here twice. A second entry
  // would succeed on the same thread but need a second leave, and sesLauMain leaves only once.
  if (s.jobLockHeldForClose) return;
  ce::EnterCriticalSection(&s.jobLock);
  s.jobLockHeldForClose = true;
}

ce::LRESULT sesLauWindowProc(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                             ce::LPARAM lParam) {
  switch (message) {
    case ce::WM_CREATE: {
      const auto* create = reinterpret_cast<const ce::CREATESTRUCTW*>(lParam);
      // Stored before the job starts, because the worker gives this window to engines as the
      // address for answers and CreateWindowW has not returned yet.
      state().window = window;
      startJob(static_cast<const char16_t*>(create->lpCreateParams));
      return 0;
    }
    case ce::WM_COPYDATA: {
      const auto* data = reinterpret_cast<const ce::COPYDATASTRUCT*>(lParam);
      if (!data) return 0;
      if (data->dwData == SESLAU_COPYDATA_COMMAND_LINE) {
        startJob(receivedLine(*data));
        return 1;
      }
      if (data->dwData == SESLAU_COPYDATA_SETTINGS)
        onSettings(*data, ce::GetMessageSenderProcessId());
      return 0;
    }
    case ShareSessionReply:
      onShareReply(wParam, lParam, ce::GetMessageSenderProcessId());
      return 0;
    case ce::WM_CLOSE:
      holdJobLockForClose();
      ce::PostQuitMessage(0);
      ce::DestroyWindow(window);
      return 0;
    case ce::WM_DESTROY:
      holdJobLockForClose();
      ce::PostQuitMessage(0);
      return 0;
    default:
      return ce::DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

int sesLauMain(ce::HINSTANCE instance, const char16_t* commandLine) {
  InitTimeBase();
  std::u16string line = commandLine ? commandLine : u"";
  takeStartTimeToken(line);

  ce::HANDLE mutex = ce::CreateMutexW(nullptr, ce::FALSE, kSesLauMutex);
  if (!mutex) return 1;
  // Held from the window search until the window exists, so two instances starting together can't
  // both find none and each become the first.
  ce::WaitForSingleObject(mutex, ce::INFINITE);

  if (ce::HWND first = ce::FindWindowW(kSesLauClass, kSesLauWindow)) {
    // Released before the send, which lasts until the first instance has handled the message, so
    // other starts are not held up meanwhile.
    ce::ReleaseMutex(mutex);
    ce::CloseHandle(mutex);
    // Starting the program with an empty line asks the running instance to close.
    if (line.empty()) {
      ce::SendMessageW(first, ce::WM_CLOSE, 0, 0);
    } else {
      ce::COPYDATASTRUCT data{SESLAU_COPYDATA_COMMAND_LINE,
                              static_cast<ce::DWORD>((line.size() + 1) * sizeof(char16_t)),
                              line.data()};
      ce::SendMessageW(first, ce::WM_COPYDATA, 0, reinterpret_cast<ce::LPARAM>(&data));
    }
    return 0;
  }
  if (line.empty()) {
    ce::ReleaseMutex(mutex);
    ce::CloseHandle(mutex);
    return 0;
  }

  ProcessState& s = state();
  ce::InitializeCriticalSection(&s.jobLock);
  ce::WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = sesLauWindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kSesLauClass;
  ce::RegisterClassW(&windowClass);
  // WM_CREATE arrives inside this call with the line as its parameter, so the first job is started
  // before the call returns.
  ce::HWND window = ce::CreateWindowW(kSesLauClass, kSesLauWindow, 0, 0, 0, 0, 0, nullptr, nullptr,
                                      instance, line.data());
  ce::ReleaseMutex(mutex);
  ce::CloseHandle(mutex);
  if (!window) return 1;

  ce::MSG message{};
  // GetMessageW gives 0 for WM_QUIT and -1 on error; both end the loop.
  while (ce::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ce::TranslateMessage(&message);
    ce::DispatchMessageW(&message);
  }
  // A critical section must be left by the thread that entered it, and the window procedure ran on
  // this one.
  if (s.jobLockHeldForClose) ce::LeaveCriticalSection(&s.jobLock);
  return static_cast<int>(message.wParam);
}

}  // namespace seslaunch
