// The stand-in session engine: what the real engine does around ZrpCore, as
// far as tests need it. It binds ZrpCore once per process, owns the
// transports (in-memory pipes between sessions that can be cut at byte N),
// hands out and takes back every buffer and counts them, runs timers on a
// clock that only moves when told, captures trace lines and records every
// callback. It drives any number of client, server and gateway sessions,
// and never calls into a session from inside a call into that session.
#pragma once

#include "libs/zrpcore/zrpcore.h"

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin {

class Engine;

// What the engine was told when a session opened (copied out of the
// callback, whose records live only for the call).
struct OpenInfo {
  bool received = false;
  bool hasTicket = false;
  std::vector<uint8_t> ticket;
  bool hasReliability = false;
  ZrpReliabilityParameters reliability = {};
  bool hasKeepAlive = false;
  ZrpKeepAliveParameters keepAlive = {};
  std::vector<ZrpLoadedService*> services;
};

// Bytes waiting to be written to a socket: appended at the end, taken from
// the front without moving the rest each time.
class ByteQueue {
 public:
  void append(const uint8_t* data, size_t count) {
    if (head_ != 0 && head_ * 2 >= bytes_.size()) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
    bytes_.insert(bytes_.end(), data, data + count);
  }
  const uint8_t* data() const { return bytes_.data() + head_; }
  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  void consume(size_t count) {
    head_ += count;
    if (head_ == bytes_.size()) clear();
  }
  void clear() {
    bytes_.clear();
    head_ = 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;
};

// One session as the engine drives it, with its end of a transport.
class EngineSession {
 public:
  ZrpSession* handle = nullptr;
  uint32_t kind = 0;

  // Transport: bytes this session sent, in order, and bytes waiting to be
  // delivered to it.
  std::vector<uint8_t> sent;
  std::vector<uint8_t> inbox;
  EngineSession* peer = nullptr;
  // The pipe into this session carries at most this many bytes; later ones
  // are lost as on a broken connection.
  size_t cutAfter = SIZE_MAX;
  size_t carried = 0;
  // Bytes per delivered buffer (0: all waiting bytes in one buffer).
  size_t chunk = 0;

  // Results of the engine's own calls into the session.
  std::vector<ZrpStatus> arrivalStatuses;
  std::vector<ZrpStatus> timerStatuses;
  ZrpStatus lastArrival() const {
    return arrivalStatuses.empty() ? ZRP_STATUS_SUCCESS : arrivalStatuses.back();
  }

  // Engine callbacks in order ("UPSessionOpenRequest", "UPSessionClosed 1" ...).
  std::vector<std::string> events;
  std::vector<std::string> traces;
  OpenInfo openInfo;
  std::vector<uint32_t> closedTypes;
  std::vector<uint32_t> closingAsked;
  size_t sends = 0;
  size_t keepAliveSends = 0;

  // Real TCP transport (loopback), when fd is not -1: bytes sent are
  // copied into outQueue and written as the socket takes them.
  int fd = -1;
  ByteQueue outQueue;
  size_t written = 0;
  // The socket is closed once this many bytes were written (a transport
  // that breaks at byte N of what this side sends).
  size_t writeLimit = SIZE_MAX;
  bool transportClosed = false;
  size_t pendingOut() const { return outQueue.size(); }
  // While set the engine does not read the socket (a side slow to read
  // what its peer sends, acknowledgements included).
  bool readPaused = false;

  // ACK parameters a client asks for when it resumes (0: the default).
  uint16_t resumeAcks[2] = {0, 0};

  // Gateway: after the forwarded BIND exchange the engine passes every
  // byte between the two transports without looking at it.
  EngineSession* rawRelay = nullptr;

  // Scripted answers.
  uint32_t closingAnswer = 0;
  std::function<void(EngineSession&)> onOpenRequest;   // runs inside UPSessionOpenRequest
  std::function<void(EngineSession&)> onOpenResponse;  // runs inside UPSessionOpenResponse
  std::function<void(EngineSession&)> onClosing;       // runs inside UPSessionClosing
  std::function<void(EngineSession&)> onSend;          // runs inside UPSend
  ZrpStatus sendStatus = ZRP_STATUS_SUCCESS;           // what UPSend answers
  ZrpStatus stopTimerStatus = ZRP_STATUS_SUCCESS;      // what UPStopTimer answers
  ZrpStatus startTimerStatus = ZRP_STATUS_SUCCESS;     // what UPStartTimer answers
  ZrpStatus openRequestStatus = ZRP_STATUS_SUCCESS;    // what UPSessionOpenRequest answers

  bool hasTrace(const std::string& text) const;
  bool hasEvent(const std::string& text) const;
};

// A scripted service: its behaviour per session is set by tests.
struct ServiceScript {
  // Answer to a peer's open request (default: accept).
  uint32_t openResponseStatus = 0;
  uint16_t openServiceStatus = 0;
  std::vector<uint8_t> openResponseData;
  bool openResponseWithoutPointer = false;  // announce data without a pointer
  // Answer to a peer's close: close at once (1) or keep the channel (0).
  uint8_t closeNow = 1;
  uint16_t closeAnswerStatus = 0;
  // Run inside the slot, after the defaults were applied.
  std::function<void(ZrpSession*, ZrpChannel*)> onChannelOpenRequest;
  std::function<void(ZrpSession*, ZrpChannel*)> onChannelClosed;
  std::function<void(ZrpSession*, ZrpChannel*, ZrpBuffer*)> onData;
  // Records ({u16 id, u16 length, data}...) given by ServiceGetCapabilities.
  std::vector<uint8_t> capabilities;
  // Status each slot (1..13) answers; 0 means success.
  ZrpStatus slotStatus[14] = {};
  // Runs at the start of every slot with the slot's number.
  std::function<void(ZrpSession*, int)> hook;
};

struct TestService {
  const char* name = nullptr;
  ZrpLoadedService* handle = nullptr;
  ZrpChannelTable* channels = nullptr;
  ZrpServiceSupportTable* support = nullptr;
  ServiceScript defaults;  // for sessions without a script
  std::map<ZrpSession*, ServiceScript> scripts;
  std::map<ZrpSession*, std::vector<uint8_t>> receivedCapabilities;
  // Channel data by session and channel id, and the number of windows of
  // each delivery call.
  std::map<ZrpSession*, std::map<uint16_t, std::vector<uint8_t>>> received;
  std::map<ZrpSession*, std::vector<size_t>> deliveries;
  // Channels the peer opened and this service accepted.
  std::map<ZrpSession*, std::vector<ZrpChannel*>> accepted;
  // Open requests (channel id, parameters) and responses ("status service-status length").
  std::map<ZrpSession*, std::vector<std::pair<uint16_t, std::vector<uint8_t>>>> openRequests;
  std::map<ZrpSession*, std::vector<std::string>> openResponses;
  // Peer closes: "<channel id> <peer status> <both closed>".
  std::map<ZrpSession*, std::vector<std::string>> closes;

  ServiceScript& script(ZrpSession* session);
};

// Service slot numbers, as in the service's table.
enum ServiceSlot : int {
  kChannelClosed = 1,
  kChannelDataArrived,
  kChannelOpenRequest,
  kChannelOpenResponse,
  kGetCapabilities,
  kSessionClosed,
  kSessionClosing,
  kSessionCreated,
  kSessionDestroyed,
  kSessionOpened,
  kSessionResumed,
  kSessionSuspended,
  kSetCapabilities,
};
const char* slotName(int slot);

constexpr int kTestServiceCount = 3;

// Something besides the sessions' sockets that the engine's loop watches
// (the relay's TCP connections).
struct Poller {
  virtual ~Poller() = default;
  virtual void collect(std::vector<pollfd>& fds) = 0;
  virtual void handle(const pollfd& fd) = 0;
};

// What a gateway's incoming session was asked to forward (copied).
struct ForwardRequest {
  bool hasTicket = false;
  std::vector<uint8_t> ticket;
  bool hasEndpoint = false;
  uint32_t addressType = 0;
  std::vector<uint8_t> address;
};

// Loopback TCP helpers.
int listenLoopback(uint16_t* port);
int connectLoopback(uint16_t port);
int acceptWithin(int listenFd, int timeoutMs);

class Engine {
 public:
  // The engine of this process; the first call binds ZrpCore with the
  // trace level set before it (3 unless told otherwise) and loads the test
  // services.
  static Engine& get();
  static void setTraceLevel(uint16_t level);
  // The ZrpCore entry point the first get() binds with (before it): a
  // program that loads ZrpCore by its device name hands in what it found.
  static void setCoreLoad(decltype(&ZrpCoreLoad) load);
  // A complete engine table, as the engine hands it to ZrpCore.
  static ZrpUserProgramTable makeTable();

  const ZrpSessionTable& core() const { return *core_; }
  // The table ZrpCore keeps; a test may change its size word.
  ZrpUserProgramTable& table() { return table_; }
  TestService& service(int index) { return services_[index]; }
  ZrpLoadedService* serviceHandle(int index) { return services_[index].handle; }

  // Sessions. create fails the test's expectations through its result.
  ZrpStatus create(uint32_t kind, ZrpCreateSessionParameters* parameters, EngineSession** session);
  EngineSession& create(uint32_t kind, ZrpCreateSessionParameters* parameters = nullptr);
  void connect(EngineSession& a, EngineSession& b);
  ZrpStatus destroy(EngineSession& session);
  // Destroys every session still alive (end of a test).
  void destroyAll();
  EngineSession* find(ZrpSession* handle);

  // Delivers waiting bytes until none are left (or every receiver is dead).
  void pump();
  // Hands bytes to a session in one engine buffer, as a transport would.
  ZrpStatus feed(EngineSession& session, const uint8_t* bytes, size_t length);

  // Reliability: the tickets this engine's servers issued, each with its
  // session; a reconnect BIND is matched against them in constant time.
  void issueTicket(EngineSession& server, const uint8_t* ticket, size_t length);
  // Suspends a session (ZrpSuspendSession) and drops its transport.
  ZrpStatus suspend(EngineSession& session);
  // A new transport for a suspended client: a fresh server session on the
  // other end, and ZrpResumeSession. The server engine matches the ticket
  // and resumes its suspended session on the new transport.
  // With two sockets the new transport is a loopback TCP connection.
  EngineSession& reconnect(EngineSession& client, ZrpStatus* status = nullptr, int clientFd = -1,
                           int serverFd = -1);
  size_t ticketMisses = 0;

  // Gateway: runs (outside any call into a session) for a server session
  // that received a BIND to forward. With autoConnectForwarded the engine
  // relays the destination's answer with ZrpConnectForwardedSession and
  // then passes bytes on between the two transports.
  std::function<void(EngineSession& incoming, const ForwardRequest& request)> forwardHandler;
  bool autoConnectForwarded = true;
  ZrpStatus lastConnectForwarded = 0;

  // Real TCP: gives a session a connected loopback socket (made
  // non-blocking), runs the loop until done() or the time runs out.
  void attach(EngineSession& session, int fd);
  void closeTransport(EngineSession& session);
  bool runUntil(const std::function<bool()>& done, int timeoutMs = 20000);
  void addPoller(Poller* poller) { pollers_.push_back(poller); }
  void removePoller(Poller* poller);
  // Engine work that must wait until no call into a session runs.
  void defer(std::function<void()> action) { deferred_.push_back(std::move(action)); }
  void runDeferred();
  bool inCall() const { return depth_ != 0; }

  // Services loaded besides the test services (before the first get()).
  static void addServiceLoad(ZrpServiceLoadEntry load);
  static std::vector<std::pair<ZrpLoadedService*, void*>>& extraServices();

  // Clock.
  uint64_t now() const { return now_; }
  void advance(uint64_t milliseconds);
  size_t armedTimers(const EngineSession& session) const;
  std::vector<uint32_t> timerDurations(const EngineSession& session) const;

  // Keep a copy of every byte each session sends (off for bulk transfers).
  bool recordSent = true;

  // Buffer accounting.
  size_t outstandingBuffers() const { return buffers_.size(); }
  size_t badFrees() const { return badFrees_; }
  // Sessions that destroyAll dropped because ZrpDestroySession refused them.
  size_t refusedDestroys() const { return refusedDestroys_; }
  size_t descriptorStorageFrees() const { return descriptorStorageFrees_; }
  size_t nestedCalls() const { return nestedCalls_; }
  size_t allocations() const { return allocations_; }
  // Allocation fails after this many more successes (SIZE_MAX: never).
  size_t allocationsLeft = SIZE_MAX;
  // UPFreeBuffer refuses one buffer (keeping it, listed in refusedFrees)
  // after this many more successes (SIZE_MAX: never), then takes them again.
  size_t freesBeforeRefusal = SIZE_MAX;
  std::vector<ZrpBuffer*> refusedFrees;
  // Kind-0 buffers are given this many spare bytes (0: exactly the size).
  size_t shortenBuffersBy = 0;

  // Every service call: the session and "<service> <slot>".
  std::vector<std::pair<ZrpSession*, std::string>> serviceLog;
  std::vector<std::string> serviceCalls(ZrpSession* session) const;

  // Trace lines of every session and of none, in order.
  std::vector<std::string> traces;
  bool hasTrace(const std::string& text) const;
  void clearTraces() { traces.clear(); }

  // Engine callbacks (public so that the C table can reach them).
  struct Callbacks;

 private:
  Engine();
  ZrpBuffer* allocate(uint32_t kind, size_t size);
  ZrpStatus release(ZrpBuffer* buffer);
  struct Timer {
    uint64_t id;
    ZrpSession* session;
    uint64_t deadline;
    uint32_t milliseconds;
    ZrpTimerCallback callback;
    void* context;
  };

  ZrpUserProgramTable table_ = {};
  ZrpSessionTable* core_ = nullptr;
  TestService services_[kTestServiceCount];
  std::vector<std::unique_ptr<EngineSession>> sessions_;
  std::map<ZrpBuffer*, std::unique_ptr<uint8_t[]>> buffers_;
  std::vector<Timer> timers_;
  uint64_t nextTimerId_ = 1;
  std::vector<std::pair<std::vector<uint8_t>, EngineSession*>> tickets_;
  std::vector<std::function<void()>> deferred_;
  std::vector<Poller*> pollers_;
  void flushOut(EngineSession& session);
  void readTransport(EngineSession& session);
  uint64_t now_ = 0;
  size_t badFrees_ = 0;
  size_t refusedDestroys_ = 0;
  size_t descriptorStorageFrees_ = 0;
  size_t nestedCalls_ = 0;
  size_t allocations_ = 0;
  int depth_ = 0;  // engine-initiated calls into ZrpCore in progress

  friend struct Callbacks;
  friend struct ServiceCallbacks;
};

}  // namespace standin
