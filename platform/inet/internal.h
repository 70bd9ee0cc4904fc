// The internet library's objects: sessions, connections and requests behind
// HINTERNET handles, and the transfer that runs a request on libcurl.
#pragma once

#include <ce/inet.h>
#include <ce/host/object.h>

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ce::inet::detail {

// A response's header lines as the server sends them. After interim answers
// and followed redirects, what remains is the final response's.
struct ResponseHeaders {
  bool follow = false;  // redirects are followed: their headers are not the answer
  int status = 0;
  std::string statusText;
  std::string raw;  // the final response's lines, CRLF after each
  std::vector<std::pair<std::string, std::string>> fields;
  bool complete = false;  // the final response's headers are all in
  bool open = false;      // a response's header block is being received

  // One line as received (its CRLF may be included). True when it ended the
  // header block of an answer that is not an interim one: a redirect's as
  // much as the final answer's, since each is followed by a body framed by
  // its own fields. A line that starts with a blank or tab continues the
  // field before it (the value goes on after one blank).
  bool take(std::string_view line);
  // The value of the n-th header of that name (without regard to case).
  std::optional<std::string> find(std::string_view name, DWORD occurrence) const;
  // The answer under way has a status that is followed when it names a
  // Location (301, 302, 303, 307, 308). Any other status is an answer.
  bool redirects() const;

  // Where the body ends, as the fields state it: not stated (chunked, or
  // until the connection closes), stated once (every Content-Length value
  // the same decimal number), or malformed (a value that is not a number of
  // 64 bits, lengths that disagree, a length beside a transfer coding, or
  // chunked other than once and last among the codings).
  // A malformed answer has no readable body: its end cannot be known.
  struct BodyLength {
    enum class Kind { Unstated, Stated, Malformed } kind = Kind::Unstated;
    uint64_t bytes = 0;
  };
  BodyLength bodyLength() const;
};

class InternetObject : public Object {
 public:
  enum class Type { Session, Connection, Request };
  InternetObject(Type type, std::shared_ptr<InternetObject> parent)
      : type_(type), parent_(std::move(parent)) {}
  ObjectKind kind() const override { return ObjectKind::Other; }
  Type type() const { return type_; }
  InternetObject* parent() const { return parent_.get(); }

  // Closing a handle cancels what runs on it and on its children.
  void close() { closed_ = true; }
  bool cancelled() const {
    for (const InternetObject* o = this; o != nullptr; o = o->parent_.get()) {
      if (o->closed_) return true;
    }
    return false;
  }

  // Time-outs set on this handle (0: as the parent has them).
  std::atomic<DWORD> connectTimeout{0};
  std::atomic<DWORD> receiveTimeout{0};
  DWORD effectiveConnectTimeout() const;
  DWORD effectiveReceiveTimeout() const;

 private:
  Type type_;
  std::shared_ptr<InternetObject> parent_;
  std::atomic<bool> closed_{false};
};

struct ProxySettings {
  DWORD accessType = INTERNET_OPEN_TYPE_DIRECT;
  std::string proxy;
  std::string bypass;
};

class Session : public InternetObject {
 public:
  Session();
  ~Session() override;
  std::mutex lock;  // guards the settings below
  std::string agent;
  ProxySettings proxy;
  // Connections, DNS answers and TLS sessions are shared by the session's
  // requests, so a kept connection is used again.
  CURLSH* share = nullptr;

 private:
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlockShare(CURL*, curl_lock_data data, void* self);
};

class Connection : public InternetObject {
 public:
  Connection(std::shared_ptr<InternetObject> session, std::string host, INTERNET_PORT port)
      : InternetObject(Type::Connection, std::move(session)), host(std::move(host)), port(port) {}
  Session& session() const { return *static_cast<Session*>(parent()); }
  std::string host;
  INTERNET_PORT port;
};

class Request : public InternetObject {
 public:
  Request(std::shared_ptr<InternetObject> connection, std::string verb, std::string object,
          std::string version, DWORD flags);
  ~Request() override;
  Connection& connection() const { return *static_cast<Connection*>(parent()); }

  // Sends the request and runs the transfer until the final response's
  // headers are in. FALSE with the last error set on failure.
  BOOL send(const std::string& headers, const void* body, size_t bodyLength);
  BOOL read(void* buffer, DWORD size, DWORD* read);
  BOOL queryInfo(DWORD level, void* buffer, DWORD* length, DWORD* index);

  const std::string verb;
  const std::string object;
  const std::string version;
  const DWORD flags;

  // Transfer state, used by the libcurl callbacks.
  struct Transfer;

 private:
  void endTransfer();
  // Runs the transfer until `ready` holds or it ends. False when it was
  // stopped (cancelled or timed out), with error_ set.
  template <typename Ready>
  bool pump(Ready ready);

  std::mutex lock_;  // one call on a request at a time
  std::unique_ptr<Transfer> transfer_;
};

// The object behind a handle, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<InternetObject> lookup(HINTERNET handle);
HINTERNET registerObject(std::shared_ptr<InternetObject> object);

// The session's proxy settings as libcurl options, for a request.
ProxySettings effectiveProxy(Session& session);

// True when the text holds a byte below the blank or DEL: in a request
// target such a byte would end the request line and start a header.
bool hasControlCharacter(std::string_view text);

// Failures injected by the tests ahead of the network; 0 when none is due.
DWORD takeInjectedSendError();

}  // namespace ce::inet::detail
