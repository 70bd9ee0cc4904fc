// HTTP requests on libcurl: sending, the response's headers and body, and the
// mapping of transfer failures to the platform's error codes.
#include "internal.h"

#include <ce/crypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

namespace ce {
namespace inet::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A slow reader holds at most this much of a response in memory; the
// transfer waits for it beyond that.
constexpr size_t kMaxBuffered = 1 << 20;
constexpr long kMaxRedirects = 10;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithNoCase(a, b);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// A host name or address as a connection may name it: letters, digits,
// '-', '.' and '_', or a bracketed IPv6 address. Anything else (a '/', '@',
// ':' or '?') would let the text say more than a host, so it is refused.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

int sslIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// What a libcurl failure means on the platform.
struct ErrorMapping {
  CURLcode code;
  DWORD error;
};
constexpr ErrorMapping kErrors[] = {
    {CURLE_URL_MALFORMAT, ERROR_INTERNET_INVALID_URL},
    {CURLE_COULDNT_RESOLVE_PROXY, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_RESOLVE_HOST, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_CONNECT, ERROR_INTERNET_CANNOT_CONNECT},
    {CURLE_WEIRD_SERVER_REPLY, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_PARTIAL_FILE, ERROR_INTERNET_CONNECTION_RESET},
    {CURLE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {CURLE_OPERATION_TIMEDOUT, ERROR_INTERNET_TIMEOUT},
    {CURLE_ABORTED_BY_CALLBACK, ERROR_INTERNET_OPERATION_CANCELLED},
    {CURLE_TOO_MANY_REDIRECTS, ERROR_HTTP_REDIRECT_FAILED},
    {CURLE_GOT_NOTHING, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_SEND_ERROR, ERROR_INTERNET_CONNECTION_RESET},
    {CURLE_RECV_ERROR, ERROR_INTERNET_CONNECTION_RESET},
    {CURLE_SSL_CONNECT_ERROR, ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {CURLE_SSL_CACERT_BADFILE, ERROR_INTERNET_INVALID_CA},
    {CURLE_UNSUPPORTED_PROTOCOL, ERROR_HTTP_INVALID_SERVER_RESPONSE},
};

// What a refused server certificate means, by OpenSSL's verification result.
// libcurl checks the host name itself after a verified chain and reports a
// mismatch as "unspecified" (1).
struct CertificateMapping {
  long result;
  DWORD error;
};
constexpr CertificateMapping kCertificateErrors[] = {
    {X509_V_OK, ERROR_INTERNET_SEC_CERT_CN_INVALID},
    {X509_V_ERR_UNSPECIFIED, ERROR_INTERNET_SEC_CERT_CN_INVALID},
    {X509_V_ERR_HOSTNAME_MISMATCH, ERROR_INTERNET_SEC_CERT_CN_INVALID},
    {X509_V_ERR_CERT_NOT_YET_VALID, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
    {X509_V_ERR_CERT_HAS_EXPIRED, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
};

// Header levels answered from a response header of that name.
struct HeaderLevel {
  DWORD level;
  const char* name;
};
constexpr HeaderLevel kHeaderLevels[] = {
    {HTTP_QUERY_CONTENT_TYPE, "Content-Type"},
    {HTTP_QUERY_CONTENT_LENGTH, "Content-Length"},
    {HTTP_QUERY_DATE, "Date"},
    {HTTP_QUERY_LOCATION, "Location"},
};

}  // namespace

struct Request::Transfer {
  ~Transfer() {
    if (easy != nullptr) {
      // The TLS context may outlive the transfer in the session's connection
      // cache: it must not point here any more.
      curl_tlssessioninfo* tls = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
          tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr) {
        SSL_CTX_set_ex_data(SSL_get_SSL_CTX(static_cast<SSL*>(tls->internals)), sslIndex(),
                            nullptr);
      }
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (url != nullptr) curl_url_cleanup(url);
    curl_slist_free_all(headerList);
  }

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  CURLU* url = nullptr;
  curl_slist* headerList = nullptr;
  std::string body;
  ResponseHeaders response;

  std::string pending;  // body bytes not yet read
  size_t offset = 0;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  DWORD error = 0;      // why the transfer was stopped (cancelled, timed out)
  DWORD readError = 0;  // a failure the reader has met; it stays
  bool wasSecure = false;
  bool downgrade = false;  // a redirect from https to http was refused
  std::atomic<bool> clientCertificateRequested{false};
  Clock::time_point lastActivity = Clock::now();

  // libcurl refused a line of the header block after the final status line
  // had come. The server did answer: the send succeeds with the status and
  // the headers before the fault, and only the body cannot be read. A failed
  // send would say that nothing was answered, and a caller that resends then
  // would hand the server the same request twice.
  bool answeredBeforeAHeaderFault() const {
    return done && error == 0 && result == CURLE_WEIRD_SERVER_REPLY && response.status >= 200;
  }

  DWORD failure(CURLcode code) const {
    if (error != 0) return error;
    if (downgrade) return ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
    if (clientCertificateRequested &&
        (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
         code == CURLE_GOT_NOTHING)) {
      return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
      long verify = X509_V_OK;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      for (const auto& row : kCertificateErrors) {
        if (row.result == verify) return row.error;
      }
      return ERROR_INTERNET_INVALID_CA;
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL && wasSecure)
      return ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
    for (const auto& row : kErrors) {
      if (row.code == code) return row.error;
    }
    return ERROR_INTERNET_CONNECTION_ABORTED;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    t.lastActivity = Clock::now();
    const bool ended = t.response.take(std::string_view(data, size * count));
    if (t.response.follow && t.response.status >= 300 && t.response.status < 400 &&
        !t.response.redirects()) {
      // libcurl would go on to any Location of a 3xx and drop this answer's
      // body; here only the redirect statuses are followed, and any other
      // 3xx is the answer, its own body with it. Its status line comes
      // before its fields, so libcurl never takes the Location for a hop.
      t.response.follow = false;
      curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (ended && t.response.bodyLength().kind == ResponseHeaders::BodyLength::Kind::Malformed) {
      // An answer came, but where its body ends cannot be known: no part of
      // it is taken as the whole. That holds for a redirect as for the last
      // answer: past a body of unknown end, the bytes that follow could be
      // an answer forged into it, so the redirect is not followed and this
      // is the answer the request gets. Ending the transfer here also closes
      // the connection, and nothing more is asked on it.
      t.response.complete = true;
      t.readError = ERROR_HTTP_INVALID_SERVER_RESPONSE;
      return 0;
    }
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    size_t length = size * count;
    t.lastActivity = Clock::now();
    if (t.pending.size() - t.offset >= kMaxBuffered) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.pending.append(data, length);
    return length;
  }

  // Before each request of the transfer (redirects included): a request that
  // was on https never goes on over http.
  static int onPrerequest(void* self, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(self);
    if (t.response.open) {
      // A redirect whose header block never ended (its connection closed
      // half-way): its Location came from an answer never whole, and its
      // length was never checked. It is not followed: no answer came.
      t.error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
      return CURL_PREREQFUNC_ABORT;
    }
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    bool secure = effective != nullptr && startsWithNoCase(effective, "https:");
    if (t.wasSecure && !secure) {
      t.downgrade = true;
      return CURL_PREREQFUNC_ABORT;
    }
    t.wasSecure = t.wasSecure || secure;
    return CURL_PREREQFUNC_OK;
  }

  // Trust only the device's root stores, and notice when the server asks for
  // a client certificate (none is sent).
  static CURLcode onSslContext(CURL*, void* context, void* self) {
    auto* ctx = static_cast<SSL_CTX*>(context);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    for (DWORD location : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
      HCERTSTORE roots = CertOpenStore(
          CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
          location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, u"ROOT");
      if (roots == nullptr) continue;
      for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
           c = CertEnumCertificatesInStore(roots, c)) {
        X509_STORE_add_cert(store, crypt::certificateX509(c));
      }
      CertCloseStore(roots, 0);
    }
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_ex_data(ctx, sslIndex(), self);
    SSL_CTX_set_client_cert_cb(ctx, [](SSL* ssl, X509**, EVP_PKEY**) -> int {
      auto* t = static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslIndex()));
      if (t != nullptr) t->clientCertificateRequested = true;
      return 0;
    });
    return CURLE_OK;
  }
};

Request::Request(std::shared_ptr<InternetObject> connection, std::string verb, std::string object,
                 std::string version, DWORD flags)
    : InternetObject(Type::Request, std::move(connection)),
      verb(std::move(verb)),
      object(std::move(object)),
      version(std::move(version)),
      flags(flags) {}

Request::~Request() = default;

void Request::endTransfer() { transfer_.reset(); }

template <typename Ready>
bool Request::pump(Ready ready) {
  Transfer& t = *transfer_;
  const auto receiveTimeout = std::chrono::milliseconds(effectiveReceiveTimeout());
  while (true) {
    int running = 0;
    CURLMcode code = curl_multi_perform(t.multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(t.multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        t.done = true;
        t.result = message->data.result;
      }
    }
    if (code != CURLM_OK && !t.done) {
      t.done = true;
      t.result = CURLE_OUT_OF_MEMORY;
    }
    if (ready() || t.done) return true;
    if (cancelled()) {
      t.error = ERROR_INTERNET_OPERATION_CANCELLED;
      return false;
    }
    auto idle = Clock::now() - t.lastActivity;
    if (idle >= receiveTimeout) {
      t.error = ERROR_INTERNET_TIMEOUT;
      return false;
    }
    // Closing the handle from another thread is noticed within one round.
    auto wait = std::min<Clock::duration>(std::chrono::milliseconds(50), receiveTimeout - idle);
    curl_multi_poll(
        t.multi, nullptr, 0,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1,
        nullptr);
  }
}

namespace {

// The proxy of a WinINet proxy list ("host:port", or "http=host:port
// https=host:port" entries) for a request of that scheme.
std::string proxyFor(const std::string& list, bool secure) {
  std::string generic;
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t end = rest.find_first_of("; ");
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.empty()) continue;
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (generic.empty()) generic = entry;
      continue;
    }
    if (equalsNoCase(entry.substr(0, equals), secure ? "https" : "http"))
      return std::string(entry.substr(equals + 1));
  }
  return generic;
}

std::string bypassList(const std::string& list) {
  std::string out;
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t end = rest.find_first_of("; ,");
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.empty()) continue;
    if (entry == "<local>") entry = "localhost";
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

}  // namespace

BOOL Request::send(const std::string& headers, const void* body, size_t bodyLength) {
  std::lock_guard guard(lock_);
  endTransfer();
  if (cancelled()) {
    SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
    return FALSE;
  }
  if (DWORD injected = takeInjectedSendError()) {
    SetLastError(injected);
    return FALSE;
  }
  Connection& connection = this->connection();
  Session& session = connection.session();
  if (!isHostName(connection.host)) {
    SetLastError(ERROR_INTERNET_NAME_NOT_RESOLVED);
    return FALSE;
  }

  auto t = std::make_unique<Transfer>();
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  t->url = curl_url();
  if (t->easy == nullptr || t->multi == nullptr || t->url == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  CURL* easy = t->easy;
  const bool secure = (flags & INTERNET_FLAG_SECURE) != 0;
  INTERNET_PORT port = connection.port != 0
                           ? connection.port
                           : (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  // The target is given to libcurl part by part: the host stays a host.
  // A blank would split the request line: it is sent percent-encoded.
  // (Control characters were refused when the request was opened.)
  std::string target;
  for (char c : std::string_view(object).substr(0, object.find('#'))) {
    if (c == ' ') {
      target += "%20";
    } else {
      target += c;
    }
  }
  size_t question = target.find('?');
  std::string path = target.substr(0, question);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  if (curl_url_set(t->url, CURLUPART_SCHEME, secure ? "https" : "http", 0) != CURLUE_OK ||
      curl_url_set(t->url, CURLUPART_HOST, connection.host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(t->url, CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK ||
      curl_url_set(t->url, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      (question != std::string::npos &&
       curl_url_set(t->url, CURLUPART_QUERY, target.c_str() + question + 1, 0) != CURLUE_OK)) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return FALSE;
  }
  curl_easy_setopt(easy, CURLOPT_CURLU, t->url);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, session.share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  t->response.follow = (flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, t->response.follow ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   version == "HTTP/1.0" ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);

  t->body.assign(static_cast<const char*>(body), body != nullptr ? bodyLength : 0);
  if (!t->body.empty() || verb == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
    if (verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else if (verb == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (verb == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  std::string_view lines = headers;
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string line(trim(lines.substr(0, end)));
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    if (!line.empty()) t->headerList = curl_slist_append(t->headerList, line.c_str());
  }
  t->headerList = curl_slist_append(t->headerList, "Expect:");
  if ((flags & INTERNET_FLAG_KEEP_CONNECTION) != 0 && version == "HTTP/1.0") {
    t->headerList = curl_slist_append(t->headerList, "Connection: Keep-Alive");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headerList);
  {
    std::lock_guard sessionGuard(session.lock);
    if (!session.agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, session.agent.c_str());
  }

  // Never the host's own proxy settings: only the session's.
  ProxySettings proxy = effectiveProxy(session);
  if (proxy.accessType == INTERNET_OPEN_TYPE_PROXY) {
    std::string address = proxyFor(proxy.proxy, secure);
    if (address.find("://") == std::string::npos) address.insert(0, "http://");
    curl_easy_setopt(easy, CURLOPT_PROXY, address.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, bypassList(proxy.bypass).c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }

  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(effectiveConnectTimeout()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, t.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::onPrerequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get());
  if (curl_multi_add_handle(t->multi, easy) != CURLM_OK) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  transfer_ = std::move(t);
  Transfer& transfer = *transfer_;
  if ((!pump([&] { return transfer.response.complete; }) || !transfer.response.complete) &&
      !transfer.answeredBeforeAHeaderFault()) {
    DWORD error =
        transfer.failure(transfer.result == CURLE_OK ? CURLE_GOT_NOTHING : transfer.result);
    endTransfer();
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL Request::read(void* buffer, DWORD size, DWORD* read) {
  std::lock_guard guard(lock_);
  *read = 0;
  if (transfer_ == nullptr) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return FALSE;
  }
  Transfer& t = *transfer_;
  if (t.readError != 0) {
    SetLastError(t.readError);
    return FALSE;
  }
  if (t.offset == t.pending.size() && !t.done) {
    t.pending.clear();
    t.offset = 0;
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    if (!pump([&] { return t.offset < t.pending.size(); })) {
      t.readError = t.failure(CURLE_OK);
      SetLastError(t.readError);
      return FALSE;
    }
  }
  if (t.offset < t.pending.size()) {
    size_t count = std::min<size_t>(size, t.pending.size() - t.offset);
    std::memcpy(buffer, t.pending.data() + t.offset, count);
    t.offset += count;
    *read = static_cast<DWORD>(count);
    return TRUE;
  }
  if (t.result != CURLE_OK) {
    t.readError = t.failure(t.result);
    SetLastError(t.readError);
    return FALSE;
  }
  return TRUE;  // the end of the body
}

BOOL Request::queryInfo(DWORD level, void* buffer, DWORD* length, DWORD* index) {
  std::lock_guard guard(lock_);
  if (length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (transfer_ == nullptr) {
    SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  const Transfer& t = *transfer_;
  const DWORD what = level & 0xFFFF;
  const bool number = (level & HTTP_QUERY_FLAG_NUMBER) != 0;
  const DWORD occurrence = index != nullptr ? *index : 0;
  bool byHeader = false;
  std::optional<std::string> value;
  if (what == HTTP_QUERY_STATUS_CODE) {
    value = std::to_string(t.response.status);
  } else if (what == HTTP_QUERY_STATUS_TEXT) {
    value = t.response.statusText;
  } else if (what == HTTP_QUERY_RAW_HEADERS_CRLF) {
    value = t.response.raw;
  } else if (what == HTTP_QUERY_CUSTOM) {
    // The header's name comes in the buffer.
    if (buffer == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::string name(static_cast<const char*>(buffer),
                     strnlen(static_cast<const char*>(buffer), *length));
    value = t.response.find(name, occurrence);
    byHeader = true;
  } else {
    const HeaderLevel* row = std::find_if(std::begin(kHeaderLevels), std::end(kHeaderLevels),
                                          [&](const HeaderLevel& r) { return r.level == what; });
    if (row == std::end(kHeaderLevels)) {
      SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
      return FALSE;
    }
    value = t.response.find(row->name, occurrence);
    byHeader = true;
  }
  if (!value.has_value()) {
    SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  if (number && what == HTTP_QUERY_CONTENT_LENGTH) {
    // The length the body is read by, never one of two that disagree.
    const ResponseHeaders::BodyLength stated = t.response.bodyLength();
    if (stated.kind != ResponseHeaders::BodyLength::Kind::Stated) {
      SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
      return FALSE;
    }
    value = std::to_string(stated.bytes);
  }
  if (number) {
    if (buffer == nullptr || *length < sizeof(DWORD)) {
      *length = sizeof(DWORD);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::string_view digits = trim(*value);
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        std::stoull(std::string(digits)) > 0xFFFFFFFFull) {
      SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
      return FALSE;
    }
    DWORD parsed = static_cast<DWORD>(std::stoull(std::string(digits)));
    std::memcpy(buffer, &parsed, sizeof parsed);
    *length = sizeof parsed;
  } else {
    if (buffer == nullptr || *length < value->size() + 1) {
      *length = static_cast<DWORD>(value->size() + 1);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, value->c_str(), value->size() + 1);
    *length = static_cast<DWORD>(value->size());
  }
  if (byHeader && index != nullptr) ++*index;
  return TRUE;
}

namespace {

std::shared_ptr<Request> requestOf(HINTERNET handle) {
  auto object = lookup(handle);
  if (object == nullptr) return nullptr;
  if (object->type() != InternetObject::Type::Request) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return std::static_pointer_cast<Request>(object);
}

}  // namespace
}  // namespace inet::detail

using namespace inet::detail;

BOOL HttpSendRequestA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength,
                      void* lpOptional, DWORD dwOptionalLength) {
  auto request = requestOf(hRequest);
  if (request == nullptr) return FALSE;
  std::string headers;
  if (lpszHeaders != nullptr) {
    headers = dwHeadersLength == 0xFFFFFFFFu
                  ? std::string(lpszHeaders)
                  : std::string(lpszHeaders, strnlen(lpszHeaders, dwHeadersLength));
  }
  return request->send(headers, lpOptional, lpOptional != nullptr ? dwOptionalLength : 0);
}

BOOL InternetReadFile(HINTERNET hFile, void* lpBuffer, DWORD dwNumberOfBytesToRead,
                      DWORD* lpdwNumberOfBytesRead) {
  if (lpdwNumberOfBytesRead == nullptr || (lpBuffer == nullptr && dwNumberOfBytesToRead != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpdwNumberOfBytesRead = 0;
  auto request = requestOf(hFile);
  if (request == nullptr) return FALSE;
  return request->read(lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
}

BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, void* lpBuffer, DWORD* lpdwBufferLength,
                    DWORD* lpdwIndex) {
  auto request = requestOf(hRequest);
  if (request == nullptr) return FALSE;
  return request->queryInfo(dwInfoLevel, lpBuffer, lpdwBufferLength, lpdwIndex);
}

}  // namespace ce
