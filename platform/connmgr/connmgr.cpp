// Connection-manager stand-in: every URL maps to the internet network, and a
// connection is established at once, or after a delay (and refused, or timed
// out, as a test asks). Calls are recorded for tests.
#include <ce/connmgr.h>
#include <ce/host/object.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ce {
namespace {

class Connection : public Object {
 public:
  ObjectKind kind() const override { return ObjectKind::Other; }
};

struct State {
  std::mutex lock;
  std::condition_variable changed;  // the delay was changed or reset
  std::vector<connmgr::Call> calls;
  connmgr::Answer answer = connmgr::Answer::Connect;
  DWORD delayMs = 0;
  uint64_t resets = 0;  // a reset ends every delay under way
  size_t underWay = 0;
};

State& state() {
  static State* s = new State;  // lives as long as the process
  return *s;
}

void record(connmgr::Call call) {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.calls.push_back(std::move(call));
}

}  // namespace

HRESULT ConnMgrMapURL(LPCWSTR pwszURL, GUID* pguid, DWORD* pdwIndex) {
  connmgr::Call call;
  call.procedure = "ConnMgrMapURL";
  if (pwszURL != nullptr) call.url = pwszURL;
  record(call);
  if (pwszURL == nullptr || pguid == nullptr) return CONNMGR_E_INVALIDARG;
  *pguid = IID_DestNetInternet;
  if (pdwIndex != nullptr) *pdwIndex = 0;
  return CONNMGR_S_OK;
}

HRESULT ConnMgrEstablishConnectionSync(CONNMGR_CONNECTIONINFO* pConnInfo, HANDLE* phConnection,
                                       DWORD dwTimeout, DWORD* pdwStatus) {
  connmgr::Call call;
  call.procedure = "ConnMgrEstablishConnectionSync";
  call.timeout = dwTimeout;
  if (pConnInfo != nullptr) call.info = *pConnInfo;
  connmgr::Answer answer;
  {
    // A manager that takes its time: the connect waits out the delay, or
    // its time-out when that is shorter, or a reset.
    State& s = state();
    std::unique_lock guard(s.lock);
    if (s.delayMs != 0) {
      const DWORD waitMs = s.delayMs < dwTimeout ? s.delayMs : dwTimeout;
      const bool timedOut = s.delayMs > dwTimeout;
      const uint64_t resets = s.resets;
      ++s.underWay;
      const bool reset = s.changed.wait_for(guard, std::chrono::milliseconds(waitMs),
                                            [&] { return s.resets != resets; });
      --s.underWay;
      answer = timedOut && !reset ? connmgr::Answer::TimeOut : s.answer;
    } else {
      answer = s.answer;
    }
  }
  HRESULT result = CONNMGR_E_INVALIDARG;
  if (pConnInfo != nullptr && phConnection != nullptr && pdwStatus != nullptr) {
    *phConnection = nullptr;
    switch (answer) {
      case connmgr::Answer::Connect:
        *phConnection = registerHandle(std::make_shared<Connection>());
        *pdwStatus = CONNMGR_STATUS_CONNECTED;
        result = *phConnection ? CONNMGR_S_OK : CONNMGR_E_FAIL;
        break;
      case connmgr::Answer::Refuse:
        *pdwStatus = CONNMGR_STATUS_CONNECTIONFAILED;
        result = CONNMGR_E_FAIL;
        break;
      case connmgr::Answer::TimeOut:
        *pdwStatus = CONNMGR_STATUS_WAITINGCONNECTION;
        result = CONNMGR_E_FAIL;
        break;
    }
    call.connection = *phConnection;
  }
  record(call);
  return result;
}

HRESULT ConnMgrReleaseConnection(HANDLE hConnection, LONG lCache) {
  connmgr::Call call;
  call.procedure = "ConnMgrReleaseConnection";
  call.connection = hConnection;
  call.cache = lCache;
  record(call);
  if (std::dynamic_pointer_cast<Connection>(lookupHandle(hConnection, ObjectKind::Other)) ==
      nullptr)
    return CONNMGR_E_INVALIDARG;
  CloseHandle(hConnection);
  return CONNMGR_S_OK;
}

namespace connmgr {

std::vector<Call> callsForTest() {
  State& s = state();
  std::lock_guard guard(s.lock);
  return s.calls;
}

void setAnswerForTest(Answer answer) {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.answer = answer;
}

void setConnectDelayForTest(DWORD milliseconds) {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.delayMs = milliseconds;
}

size_t connectsUnderWayForTest() {
  State& s = state();
  std::lock_guard guard(s.lock);
  return s.underWay;
}

void resetForTest() {
  State& s = state();
  {
    std::lock_guard guard(s.lock);
    s.calls.clear();
    s.answer = Answer::Connect;
    s.delayMs = 0;
    ++s.resets;
  }
  s.changed.notify_all();
}

}  // namespace connmgr
}  // namespace ce
