// The connection manager ("\windows\cellcore.dll"): maps a URL to the network
// that reaches it and establishes a data connection to that network. Here it
// is a stand-in that answers as a device with a working connection would, and
// records every call so tests can see what a program asked for. It can be
// made to take its time, as a device does while it dials.
#pragma once

#include <ce/base.h>

#include <string>
#include <vector>

namespace ce {

using HRESULT = int32_t;
constexpr HRESULT CONNMGR_S_OK = 0;
constexpr HRESULT CONNMGR_E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT CONNMGR_E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};

// The network that reaches the internet.
constexpr GUID IID_DestNetInternet = {
    0x436ef144, 0xb4fb, 0x4863, {0xa0, 0x41, 0x8f, 0x90, 0x5a, 0x62, 0xc5, 0x72}};

constexpr DWORD CONNMGR_PARAM_GUIDDESTNET = 0x1;
constexpr DWORD CONNMGR_PRIORITY_USERINTERACTIVE = 0x08000;

constexpr DWORD CONNMGR_STATUS_UNKNOWN = 0x00;
constexpr DWORD CONNMGR_STATUS_CONNECTED = 0x10;
constexpr DWORD CONNMGR_STATUS_WAITINGCONNECTION = 0x40;
constexpr DWORD CONNMGR_STATUS_CONNECTIONFAILED = 0x21;

// What a program asks the manager for. cbSize is this build's size of the
// record.
struct CONNMGR_CONNECTIONINFO {
  DWORD cbSize;
  DWORD dwParams;
  DWORD dwFlags;
  DWORD dwPriority;
  BOOL bExclusive;
  BOOL bDisabled;
  GUID guidDestNet;
  void* hWnd;
  UINT uMsg;
  LPARAM lParam;
  ULONG ulMaxCost;
  ULONG ulMinRcvBw;
  ULONG ulMaxConnLatency;
};

// The network for a URL (*pdwIndex may be null). CONNMGR_E_INVALIDARG for a
// null URL or GUID.
HRESULT ConnMgrMapURL(LPCWSTR pwszURL, GUID* pguid, DWORD* pdwIndex);

// Establishes a connection, waiting at most dwTimeout milliseconds. On
// success *phConnection names it and *pdwStatus is CONNMGR_STATUS_CONNECTED.
HRESULT ConnMgrEstablishConnectionSync(CONNMGR_CONNECTIONINFO* pConnInfo, HANDLE* phConnection,
                                       DWORD dwTimeout, DWORD* pdwStatus);

// Releases a connection; lCache non-zero lets the manager keep it for later.
HRESULT ConnMgrReleaseConnection(HANDLE hConnection, LONG lCache);

namespace connmgr {

// One recorded call.
struct Call {
  std::string procedure;          // "ConnMgrMapURL" ...
  std::u16string url;             // ConnMgrMapURL
  CONNMGR_CONNECTIONINFO info{};  // ConnMgrEstablishConnectionSync
  DWORD timeout = 0;
  HANDLE connection = nullptr;  // established or released
  LONG cache = 0;
};

// How the stand-in answers: connected (the default), refused, or never
// connected within the time-out (it answers at once as the manager would once
// the time-out has passed).
enum class Answer { Connect, Refuse, TimeOut };

std::vector<Call> callsForTest();
void setAnswerForTest(Answer answer);
// How long each connect takes before it answers (host milliseconds; 0, the
// default: at once). A connect whose time-out is shorter answers as timed out
// once its time-out has passed.
void setConnectDelayForTest(DWORD milliseconds);
// How many connects are taking their time now.
size_t connectsUnderWayForTest();
// Back to the defaults; connects that are taking their time answer at once.
void resetForTest();

}  // namespace connmgr

}  // namespace ce
