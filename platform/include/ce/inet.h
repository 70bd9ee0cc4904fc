// The internet library ("wininet.dll"): HTTP and HTTPS sessions, connections
// and requests with their handles, options, header queries and error codes,
// and the error dialog. Text arguments are in the device's ANSI code page.
//
// Sessions, connections and requests are opened and closed as on the device:
// a session (InternetOpenA) holds the proxy settings, the user agent and the
// time-outs; a connection (InternetConnectA) names a host and port; a request
// (HttpOpenRequestA) is sent with HttpSendRequestA and read with
// InternetReadFile and HttpQueryInfoA. Closing a handle cancels what runs on
// it and on the handles opened from it (ERROR_INTERNET_OPERATION_CANCELLED).
//
// HTTPS certificates are checked against the device's root stores ("ROOT" of
// the machine and of the user, see ce/crypt.h); a failure is never waived.
// Redirects are followed unless INTERNET_FLAG_NO_AUTO_REDIRECT is given, but
// never from https to http. Connect and receive time-outs always apply.
#pragma once

#include <ce/base.h>
#include <ce/user.h>

#include <vector>

namespace ce {

using HINTERNET = void*;
using INTERNET_PORT = WORD;
using DWORD_PTR = uintptr_t;

// Access types of InternetOpenA and of INTERNET_PROXY_INFO.
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;

constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
constexpr DWORD INTERNET_SERVICE_HTTP = 3;

// Request flags.
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr DWORD INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;
constexpr DWORD INTERNET_FLAG_NO_UI = 0x00000200;

// Options.
constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
constexpr DWORD INTERNET_OPTION_PROXY = 38;
constexpr DWORD INTERNET_OPTION_USER_AGENT = 41;

// Option 38's value. Queried, the texts are stored in the caller's buffer
// after the structure.
struct INTERNET_PROXY_INFO {
  DWORD dwAccessType;
  LPCSTR lpszProxy;
  LPCSTR lpszProxyBypass;
};

// HttpQueryInfoA levels and modifiers.
constexpr DWORD HTTP_QUERY_CONTENT_TYPE = 1;
constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD HTTP_QUERY_DATE = 9;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_STATUS_TEXT = 20;
constexpr DWORD HTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr DWORD HTTP_QUERY_LOCATION = 33;
constexpr DWORD HTTP_QUERY_CUSTOM = 65535;  // the header's name is passed in the buffer
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

// InternetCanonicalizeUrlA flags.
constexpr DWORD ICU_NO_ENCODE = 0x20000000;
constexpr DWORD ICU_DECODE = 0x10000000;

// InternetErrorDlg flags.
constexpr DWORD FLAGS_ERROR_UI_FILTER_FOR_ERRORS = 0x01;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS = 0x02;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_GENERATE_DATA = 0x04;

// Error codes (GetLastError after a failed call).
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_FORCE_RETRY = 12032;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12041;
constexpr DWORD ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;

HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy,
                        LPCSTR lpszProxyBypass, DWORD dwFlags);
BOOL InternetCloseHandle(HINTERNET hInternet);
// Options 2 and 6 (DWORD milliseconds), 38 (INTERNET_PROXY_INFO) and 41
// (text) on a session; 2 and 6 also on a connection or request.
BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer, DWORD dwBufferLength);
// Too small a buffer: FALSE, ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer,
                          DWORD* lpdwBufferLength);
HINTERNET InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort,
                           LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwService, DWORD dwFlags,
                           DWORD_PTR dwContext);
// A null verb is "GET"; a null object name "/". The version text is sent as
// given ("HTTP/1.0"; null: "HTTP/1.1").
HINTERNET HttpOpenRequestA(HINTERNET hConnect, LPCSTR lpszVerb, LPCSTR lpszObjectName,
                           LPCSTR lpszVersion, LPCSTR lpszReferrer, LPCSTR* lplpszAcceptTypes,
                           DWORD dwFlags, DWORD_PTR dwContext);
// Sends the request and waits for the response's headers. A request may be
// sent again; the earlier response is then dropped. Headers are CRLF-separated
// lines (a length of -1 means up to the NUL).
BOOL HttpSendRequestA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength,
                      void* lpOptional, DWORD dwOptionalLength);
// TRUE with *read == 0 at the end of the body. A body cut short (by the
// connection, or before its Content-Length) fails with
// ERROR_INTERNET_CONNECTION_RESET.
BOOL InternetReadFile(HINTERNET hFile, void* lpBuffer, DWORD dwNumberOfBytesToRead,
                      DWORD* lpdwNumberOfBytesRead);
// Header values of the response. With HTTP_QUERY_FLAG_NUMBER the answer is
// a DWORD. Text: on success *length is the text's length; too small a buffer
// gives ERROR_INSUFFICIENT_BUFFER with *length the size needed (NUL
// included); a missing header gives ERROR_HTTP_HEADER_NOT_FOUND.
BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, void* lpBuffer, DWORD* lpdwBufferLength,
                    DWORD* lpdwIndex);
// The error dialog; see ce::inet below for its answers.
DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags,
                       void** lppvData);
// Canonicalises a URL: lower-case scheme, "/" for an empty path, "." and ".."
// segments resolved, unsafe characters escaped (not with ICU_NO_ENCODE) and
// escapes decoded (ICU_DECODE). The source and target may be the same buffer.
BOOL InternetCanonicalizeUrlA(LPCSTR lpszUrl, LPSTR lpszBuffer, DWORD* lpdwBufferLength,
                              DWORD dwFlags);
// A GET of a whole URL in one call, returning the request handle.
HINTERNET InternetOpenUrlA(HINTERNET hInternet, LPCSTR lpszUrl, LPCSTR lpszHeaders,
                           DWORD dwHeadersLength, DWORD dwFlags, DWORD_PTR dwContext);
// Whether a TCP connection to the URL's host and port can be made.
BOOL InternetCheckConnectionA(LPCSTR lpszUrl, DWORD dwFlags, DWORD dwReserved);

namespace inet {

// The error dialog's answers. Nobody sits at the device during a test, so
// the dialog is a policy: it answers from a script of answers that a test
// (or the device tool) queues, and with no answer queued it cancels
// (ERROR_CANCELLED). A certificate error is never waived by an answer: the
// same request fails the same way when it is sent again.
void scriptErrorDialog(const std::vector<DWORD>& answers);
void clearErrorDialogScript();

// What the dialog was asked, for the tests.
struct ErrorDialogCall {
  HWND parent;
  DWORD error;
  DWORD flags;
  DWORD answer;
};
std::vector<ErrorDialogCall> errorDialogCalls();

// Test support: the next `count` sends fail with `error` before they reach
// the network, as a flaky link would make them fail.
void failSendsForTest(DWORD error, int count);

// Default time-outs in milliseconds (options 2 and 6 change them).
constexpr DWORD kDefaultConnectTimeout = 30000;
constexpr DWORD kDefaultReceiveTimeout = 60000;

}  // namespace inet
}  // namespace ce
