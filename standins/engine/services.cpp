// The stand-in engine's scripted test services: three services whose every
// slot is logged and whose answers tests choose per session.
#include "standins/engine/engine.h"

#include "libs/zrpcore/core.h"

#include <cstring>

namespace standin {

namespace {

// Indexed by the template argument N of ScriptedService, so the order here decides which service
// is 0, 1 and 2. The name also starts each log entry, as in "Test.Beta ServiceSessionOpened".
constexpr const char* kServiceNames[kTestServiceCount] = {"Test.Alpha", "Test.Beta", "Test.Gamma"};

// Indexed by slot number. Slots count from 1, so entry 0 only fills the gap, and the rest follow
// the order of the callbacks in ScriptedService's table.
constexpr const char* kSlotNames[] = {
    "",
    "ServiceChannelClosed",
    "ServiceChannelDataArrived",
    "ServiceChannelOpenRequest",
    "ServiceChannelOpenResponse",
    "ServiceGetCapabilities",
    "ServiceSessionClosed",
    "ServiceSessionClosing",
    "ServiceSessionCreated",
    "ServiceSessionDestroyed",
    "ServiceSessionOpened",
    "ServiceSessionResumed",
    "ServiceSessionSuspended",
    "ServiceSetCapabilities",
};

// Only its address is used here: all three descriptors point to it, and the value is never read.
int gEngineEntry = 0;  // the engine-facing entry point the services hand out

}  // namespace

const char* slotName(int slot) { return slot >= 1 && slot <= 13 ? kSlotNames[slot] : "?"; }

// A session without a script of its own gets a reference to the shared defaults, not a copy, so
// writing through the result changes the answers for every such session.
ServiceScript& TestService::script(ZrpSession* session) {
  auto found = scripts.find(session);
  return found != scripts.end() ? found->second : defaults;
}

// The callbacks get no argument that says which service they serve. One instantiation per N gives
// each service its own static functions, table and descriptor, and me() leads back to its record.
template <int N>
struct ScriptedService {
  static TestService& me() { return Engine::get().service(N); }

  // Common start of each slot. The call is logged before the hook runs, so calls nested in the
  // hook appear after it in the log. A slotStatus of 0 means no scripted status and gives success.
  static ZrpStatus begin(ZrpSession* session, int slot) {
    Engine& engine = Engine::get();
    engine.serviceLog.emplace_back(session, std::string(kServiceNames[N]) + " " + slotName(slot));
    ServiceScript& script = me().script(session);
    if (script.hook) script.hook(session, slot);
    ServiceScript& after = me().script(session);  // the hook may have set a script
    return after.slotStatus[slot] != 0 ? after.slotStatus[slot] : ZRP_STATUS_SUCCESS;
  }

  static ZrpStatus channelClosed(ZrpSession* s, ZrpChannel* channel, uint32_t, uint16_t peerStatus,
                                 uint8_t* closeNow, uint16_t* answerStatus) {
    ZrpStatus status = begin(s, kChannelClosed);
    ServiceScript& script = me().script(s);
    // For example, channel 7 closed with peer status 0 and a null closeNow is recorded as "7 0 1";
    // with closeNow given, it is "7 0 0".
    me().closes[s].push_back(std::to_string(channel->channelId) + " " + std::to_string(peerStatus) +
                             " " + (closeNow == nullptr ? "1" : "0"));
    if (closeNow != nullptr) *closeNow = script.closeNow;
    if (answerStatus != nullptr) *answerStatus = script.closeAnswerStatus;
    if (script.onChannelClosed) script.onChannelClosed(s, channel);
    return status;
  }
  // Bytes of successive deliveries run together in received, per channel, while deliveries keeps
  // the number of buffers in each chain: a chain of three adds one entry of 3.
  static ZrpStatus channelDataArrived(ZrpSession* s, ZrpChannel* channel, ZrpBuffer* data) {
    ZrpStatus status = begin(s, kChannelDataArrived);
    std::vector<uint8_t>& into = me().received[s][channel->channelId];
    size_t windows = 0;
    for (ZrpBuffer* part = data; part != nullptr; part = part->next, ++windows) {
      into.insert(into.end(), part->dataStart, part->dataEnd);
    }
    me().deliveries[s].push_back(windows);
    ServiceScript& script = me().script(s);
    // Runs after the bytes are recorded, so the callback already finds them in received.
    if (script.onData) script.onData(s, channel, data);
    return status;
  }
  static ZrpStatus channelOpenRequest(ZrpSession* s, ZrpChannel* channel, uint16_t id,
                                      uint16_t length, const uint8_t* parameters,
                                      uint32_t* responseStatus, uint16_t* serviceStatus,
                                      uint16_t* responseLength, uint8_t** responseData) {
    ZrpStatus status = begin(s, kChannelOpenRequest);
    // Looked up after begin, so a script set by the hook counts. The response pointer below leads
    // into this script's own vector, which must stay unchanged until the caller has read it.
    ServiceScript& script = me().script(s);
    me().openRequests[s].emplace_back(id, std::vector<uint8_t>(parameters, parameters + length));
    *responseStatus = script.openResponseStatus;
    *serviceStatus = script.openServiceStatus;
    *responseLength = static_cast<uint16_t>(script.openResponseData.size());
    *responseData = script.openResponseWithoutPointer || script.openResponseData.empty()
                        ? nullptr
                        : script.openResponseData.data();
    // Gives a length with a null pointer even when the script has no data: an empty response is
    // announced as 3 bytes, while one of 5 bytes keeps its 5.
    if (script.openResponseWithoutPointer && *responseLength == 0) *responseLength = 3;
    if (script.onChannelOpenRequest) script.onChannelOpenRequest(s, channel);
    // Read after the callback, which can still act on the channel first. A channel counts as
    // accepted only if the slot succeeded and the response status is 0.
    if (!ZrpFailed(status) && *responseStatus == 0) me().accepted[s].push_back(channel);
    return status;
  }
  static ZrpStatus channelOpenResponse(ZrpSession* s, ZrpChannel*, uint32_t responseStatus,
                                       uint16_t serviceStatus, uint16_t length, const uint8_t*) {
    // Recorded before begin, so the hook can already see this response.
    me().openResponses[s].push_back(std::to_string(responseStatus) + " " +
                                    std::to_string(serviceStatus) + " " + std::to_string(length));
    return begin(s, kChannelOpenResponse);
  }
  // Answers in two steps: a null buffer gets the needed size and ZRP_STATUS_MORE_DATA, a real one
  // gets the bytes. A scripted failure returns before size is touched.
  static ZrpStatus getCapabilities(ZrpSession* s, uint16_t* size, uint8_t* buffer) {
    ZrpStatus status = begin(s, kGetCapabilities);
    if (ZrpFailed(status)) return status;
    const std::vector<uint8_t>& records = me().script(s).capabilities;
    if (records.empty()) {
      *size = 0;
      return ZRP_STATUS_SUCCESS;
    }
    if (buffer == nullptr) {
      *size = static_cast<uint16_t>(records.size());
      return ZRP_STATUS_MORE_DATA;
    }
    // On entry size limits the copy, so it must be read before the next line replaces it with the
    // full record length.
    std::memcpy(buffer, records.data(), records.size() < *size ? records.size() : *size);
    *size = static_cast<uint16_t>(records.size());
    return ZRP_STATUS_SUCCESS;
  }
  static ZrpStatus sessionClosed(ZrpSession* s) { return begin(s, kSessionClosed); }
  static ZrpStatus sessionClosing(ZrpSession* s) { return begin(s, kSessionClosing); }
  static ZrpStatus sessionCreated(ZrpSession* s) { return begin(s, kSessionCreated); }
  static ZrpStatus sessionDestroyed(ZrpSession* s) { return begin(s, kSessionDestroyed); }
  static ZrpStatus sessionOpened(ZrpSession* s) { return begin(s, kSessionOpened); }
  static ZrpStatus sessionResumed(ZrpSession* s) { return begin(s, kSessionResumed); }
  static ZrpStatus sessionSuspended(ZrpSession* s) { return begin(s, kSessionSuspended); }
  static ZrpStatus setCapabilities(ZrpSession* s, uint16_t size, const uint8_t* records) {
    // Replaces what an earlier call stored, so only the latest records are kept per session.
    me().receivedCapabilities[s].assign(records, records + size);
    return begin(s, kSetCapabilities);
  }

  // Filled by position, so the order must stay that of the table type.
  static inline ZrpServiceCallbackTable table = {
      ZRP_SERVICE_CALLBACK_TABLE_SIZE,
      channelClosed,
      channelDataArrived,
      channelOpenRequest,
      channelOpenResponse,
      getCapabilities,
      sessionClosed,
      sessionClosing,
      sessionCreated,
      sessionDestroyed,
      sessionOpened,
      sessionResumed,
      sessionSuspended,
      setCapabilities,
  };
  static inline ZrpServiceDescriptor descriptor = {kServiceNames[N], &table, &gEngineEntry};

  // Keeps the handle and both tables in the service's record, for calls made outside a callback.
  // The descriptor is static and outlives the load.
  static ZrpStatus load(ZrpLoadedService* handle, ZrpServiceLoadBlock* block,
                        ZrpServiceDescriptor** out) {
    me().name = kServiceNames[N];
    me().handle = handle;
    me().channels = block->channelTable;
    me().support = block->supportTable;
    *out = &descriptor;
    return ZRP_STATUS_SUCCESS;
  }
};

// Loads in index order and stops at the first failure; services loaded before it are not unloaded
// here.
ZrpStatus loadTestServices(Engine& engine) {
  constexpr ZrpServiceLoadEntry kLoads[kTestServiceCount] = {
      ScriptedService<0>::load, ScriptedService<1>::load, ScriptedService<2>::load};
  for (ZrpServiceLoadEntry load : kLoads) {
    ZrpLoadedService* handle = nullptr;
    void* engineEntry = nullptr;
    ZrpStatus status = engine.core().ZrpLoadService(load, &handle, &engineEntry);
    if (ZrpFailed(status)) return status;
  }
  return ZRP_STATUS_SUCCESS;
}

}  // namespace standin
