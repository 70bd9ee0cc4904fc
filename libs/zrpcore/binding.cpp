// Binding of the engine (ZrpCoreLoad) and of services (ZrpLoadService), the
// tables handed out, the live-session table, tracing, the callback wrappers
// and the stream signature test.
#include "libs/zrpcore/core.h"

#include "common/strings/compare.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace zrp {

namespace {

// ZrpCoreLoad fills this once, and the rest of the library reads the engine table, trace level and
// service list from it. It starts zeroed, so loaded is false and trace stays silent until the
// engine has been bound.
Binding gBinding = {};

// The entries are matched to the table's fields by position, so their order must follow the struct
// declaration. Callers get the address of this one object, not a copy.
ZrpSessionTable gSessionTable = {
    ZRP_SESSION_TABLE_SIZE, ZrpAcceptResumedSession, ZrpAcceptSession, ZrpConnectForwardedSession,
    ZrpCreateSession,       ZrpCloseSession,         ZrpDataArrived,   ZrpDestroySession,
    ZrpForwardSession,      ZrpLoadService,          ZrpOpenSession,   ZrpResumeSession,
    ZrpSuspendSession,
};

ZrpChannelTable gChannelTable = {
    ZRP_CHANNEL_TABLE_SIZE,     ZrpCloseChannel, ZrpAbandonChannel,
    ZrpGetServiceSessionHandle, ZrpOpenChannel,  ZrpSetServiceSessionHandle,
    ZrpWriteToChannel,
};

// The three engine callbacks stay null until the first loadService call copies them from the bound
// engine table.
ZrpServiceSupportTable gSupportTable = {ZRP_SERVICE_SUPPORT_TABLE_SIZE, nullptr, nullptr, nullptr};

// Sessions may be driven from several engine threads (each session by one at
// a time), so the live table has its own lock.
std::mutex& liveLock() {
  // A function-local static is built on first use, and C++ makes that construction thread-safe, so
  // no start-up order between source files matters.
  static std::mutex lock;
  return lock;
}
std::unordered_set<const ZrpSession*>& liveSessions() {
  static std::unordered_set<const ZrpSession*> sessions;
  return sessions;
}

}  // namespace

Binding& binding() { return gBinding; }
ZrpSessionTable* sessionTable() { return &gSessionTable; }
ZrpChannelTable* channelTable() { return &gChannelTable; }
ZrpServiceSupportTable* supportTable() { return &gSupportTable; }

bool registerSession(ZrpSession* session) {
  std::lock_guard<std::mutex> hold(liveLock());
  // No exception may leave the library: a table that cannot grow fails
  // the creation instead.
  try {
    liveSessions().insert(session);
  } catch (...) {
    return false;
  }
  return true;
}

// Erasing a pointer that is not in the set does nothing, so a repeated call is harmless to the
// table.
void unregisterSession(ZrpSession* session) {
  std::lock_guard<std::mutex> hold(liveLock());
  liveSessions().erase(session);
}

// Looks up the pointer value only and never reads through it, so it can be asked about a handle
// whose session is already gone. The answer holds only while the lock is held; it does not keep
// the session alive afterwards.
bool isLiveSession(const ZrpSession* session) {
  std::lock_guard<std::mutex> hold(liveLock());
  return liveSessions().count(session) != 0;
}

// Formats one line into a fixed stack buffer and passes it to the engine's UPTrace. The session
// may be null, and callers pass null when they have no handle they can dereference.
void trace(ZrpSession* session, unsigned level, const char* format, ...) {
  if (!gBinding.loaded || gBinding.table == nullptr || gBinding.table->UPTrace == nullptr) return;
  // Higher levels carry more detail: with traceLevel 2, levels 0 to 2 pass and level 3 is dropped
  // before any formatting is done.
  if (level > gBinding.traceLevel) return;
  char line[512];
  static constexpr char kPrefix[] = "ZRPCore: ";
  std::memcpy(line, kPrefix, sizeof kPrefix);
  va_list arguments;
  va_start(arguments, format);
  // The prefix is 9 characters plus its terminator, so the text starts at offset 9, over that
  // terminator, with 503 bytes left. Longer output is cut and still terminated.
  std::vsnprintf(line + sizeof kPrefix - 1, sizeof line - (sizeof kPrefix - 1), format, arguments);
  va_end(arguments);
  // The bit marks this session as being inside UPTrace for the length of the call and is cleared
  // straight after it.
  if (session != nullptr) session->engineMask |= kUPTrace;
  // Trace output never fails a call.
  (void)gBinding.table->UPTrace(session, line);
  if (session != nullptr) session->engineMask &= ~kUPTrace;
}

ZrpStatus engineAllocate(ZrpSession* session, uint32_t kind, uint32_t size, ZrpBuffer** buffer) {
  *buffer = nullptr;
  return callEngine(session, &ZrpUserProgramTable::UPAllocateBuffer, kUPAllocateBuffer, kind, size,
                    buffer);
}

// The buffer must not be null, because its kind is read before the engine is called.
ZrpStatus engineFree(ZrpSession* session, ZrpBuffer* buffer) {
  if (buffer->kind == ZRP_BUFFER_KIND_DESCRIPTOR) {
    // A descriptor borrows its storage: the engine must never free it.
    buffer->storageStart = buffer->storageEnd = nullptr;
    buffer->dataStart = buffer->dataEnd = nullptr;
  }
  return callEngine(session, &ZrpUserProgramTable::UPFreeBuffer, kUPFreeBuffer, buffer);
}

// Frees every buffer of a linked chain, even after one of them fails, and reports the first
// failure. If the second and third frees both fail, the second's status is returned. A null chain
// is a success.
ZrpStatus engineFreeChain(ZrpSession* session, ZrpBuffer* buffer) {
  ZrpStatus result = ZRP_STATUS_SUCCESS;
  while (buffer != nullptr) {
    // The link has to be read before the free, since the buffer may no longer exist afterwards.
    // Clearing it hands the engine a single buffer rather than the rest of the chain.
    ZrpBuffer* next = buffer->next;
    buffer->next = nullptr;
    ZrpStatus status = engineFree(session, buffer);
    if (ZrpFailed(status) && !ZrpFailed(result)) result = status;
    buffer = next;
  }
  return result;
}

// Calls one callback slot on the session's services in list order and stops at the first failure,
// so later services are then not told. With onlyBound set, services whose binding did not complete
// are passed over.
ZrpStatus forEachService(ZrpSession* session, SessionSlot slot, uint32_t bit, bool onlyBound) {
  if (session->services == nullptr) return ZRP_STATUS_SUCCESS;
  // The next link is read after the callback returns, so the current node must still be in the
  // list at that point.
  for (ListNode* node = session->services->head; node != nullptr; node = node->next) {
    auto* entry = static_cast<SessionService*>(node->item);
    if (onlyBound && entry->bindingState != kBound) continue;
    ZrpStatus status = callService(session, entry->service, slot, bit);
    if (ZrpFailed(status)) return status;
  }
  return ZRP_STATUS_SUCCESS;
}

SessionService* findSessionService(ZrpSession* session, const ZrpLoadedService* service) {
  for (ListNode* node = session->services->head; node != nullptr; node = node->next) {
    auto* entry = static_cast<SessionService*>(node->item);
    if (entry->service == service) return entry;
  }
  return nullptr;
}

SessionService* findSessionServiceById(ZrpSession* session, uint16_t serviceId) {
  for (ListNode* node = session->services->head; node != nullptr; node = node->next) {
    auto* entry = static_cast<SessionService*>(node->item);
    // An entry that takes no part in the binding is skipped, so whatever id it holds cannot match
    // one from the wire.
    if (entry->bindingState != kNotInvolved && entry->serviceId == serviceId) return entry;
  }
  return nullptr;
}

SessionService* findSessionServiceByName(ZrpSession* session, const char* name) {
  for (ListNode* node = session->services->head; node != nullptr; node = node->next) {
    auto* entry = static_cast<SessionService*>(node->item);
    // This is the same comparison loadService uses to reject duplicates, so names that count as
    // equal there also find the same entry here.
    if (StrICmpMb(entry->service->name, name) == 0) return entry;
  }
  return nullptr;
}

namespace {

// Every slot of a service's table except 11 and 12 must be present.
bool requiredSlotsPresent(const ZrpServiceCallbackTable* table) {
  return table->ServiceChannelClosed && table->ServiceChannelDataArrived &&
         table->ServiceChannelOpenRequest && table->ServiceChannelOpenResponse &&
         table->ServiceGetCapabilities && table->ServiceSessionClosed &&
         table->ServiceSessionClosing && table->ServiceSessionCreated &&
         table->ServiceSessionDestroyed && table->ServiceSessionOpened &&
         table->ServiceSetCapabilities;
}

// Runs the service's entry point, checks the descriptor it returns, then adds a record to the
// global service list. The handle is written only when all of that succeeded.
ZrpStatus loadService(ZrpServiceLoadEntry load, ZrpLoadedService** handle, void** engineEntry) {
  if (load == nullptr || handle == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
  auto* block = static_cast<ZrpServiceLoadBlock*>(std::calloc(1, sizeof(ZrpServiceLoadBlock)));
  if (block == nullptr) return ZRP_STATUS_OUT_OF_MEMORY;
  // The support table is shared by all services, so it is filled once, on the first load, from the
  // engine table bound by then.
  if (!gBinding.supportFilled) {
    gSupportTable.UPTrace = gBinding.table->UPTrace;
    gSupportTable.UPServiceSupport = gBinding.table->UPServiceSupport;
    gSupportTable.UPFreeBuffer = gBinding.table->UPFreeBuffer;
    gBinding.supportFilled = true;
  }
  block->traceLevel = gBinding.traceLevel;
  block->channelTable = &gChannelTable;
  block->supportTable = &gSupportTable;

  auto* record = static_cast<ZrpLoadedService*>(std::calloc(1, sizeof(ZrpLoadedService)));
  if (record == nullptr) {
    std::free(block);
    return ZRP_STATUS_OUT_OF_MEMORY;
  }
  ZrpStatus status = ZRP_STATUS_SUCCESS;
  ZrpServiceDescriptor* descriptor = nullptr;
  // The service receives its record as a handle before the descriptor is checked. If a later check
  // fails the record is freed, so the service may not use that handle after a failed load.
  ZrpStatus loaded = load(record, block, &descriptor);
  if (ZrpFailed(loaded)) {
    trace(nullptr, kTraceFault, "The entry point for the loaded service returned an error.\n");
    status = loaded;
  } else if (descriptor == nullptr || descriptor->callbacks == nullptr ||
             descriptor->name == nullptr) {
    trace(nullptr, kTraceFault,
          "The entry point for the loaded service returned an invalid parameter.\n");
    status = ZRP_STATUS_BAD_SERVICE_DESCRIPTOR;
  } else if (static_cast<uint16_t>(descriptor->callbacks->size) !=
             ZRP_SERVICE_CALLBACK_TABLE_SIZE) {
    // Only the low 16 bits of the size field take part in this comparison.
    status = ZRP_STATUS_SIZE_MISMATCH;
  } else if (!requiredSlotsPresent(descriptor->callbacks)) {
    status = ZRP_STATUS_BAD_SERVICE_DESCRIPTOR;
  } else if (descriptor->engineEntry == nullptr || engineEntry == nullptr) {
    trace(nullptr, kTraceDetail,
          "The entry point for the loaded service returned an invalid parameter.\n");
    status = ZRP_STATUS_INVALID_PARAMETER;
  } else {
    *engineEntry = descriptor->engineEntry;
    // The list is created by the first service that gets this far, and later loads reuse it.
    if (gBinding.services == nullptr) status = listCreate(&gBinding.services);
    if (!ZrpFailed(status)) {
      for (ListNode* node = gBinding.services->head; node != nullptr; node = node->next) {
        auto* other = static_cast<ZrpLoadedService*>(node->item);
        if (StrICmpMb(other->name, descriptor->name) == 0) {
          trace(nullptr, kTraceFault, "The service %s has already been loaded.\n",
                descriptor->name);
          status = ZRP_STATUS_SERVICE_ALREADY_LOADED;
          break;
        }
      }
    }
    if (!ZrpFailed(status)) {
      record->link = nullptr;
      // Name and callback table are kept as pointers, not copied, so the service must keep both
      // alive for as long as it is loaded.
      record->name = descriptor->name;
      record->callbacks = descriptor->callbacks;
      status = listAppend(gBinding.services, record);
    }
    if (!ZrpFailed(status)) {
      *handle = record;
      trace(nullptr, kTraceEvent, "Loaded service: %s.\n", record->name);
    }
  }
  // The load block lives only for the duration of this call, so a service must copy the table
  // pointers it wants to keep. The record is freed only on failure, because on success the list
  // and the caller's handle refer to it.
  std::free(block);
  if (ZrpFailed(status)) std::free(record);
  return status;
}

}  // namespace

ZrpStatus ZrpLoadService(ZrpServiceLoadEntry load, ZrpLoadedService** handle, void** engineEntry) {
  trace(nullptr, kTraceDetail, "ZrpLoadService entered.\n");
  ZrpStatus status = loadService(load, handle, engineEntry);
  trace(nullptr, kTraceDetail, "ZrpLoadService exiting with status: 0x%x.\n", status);
  return status;
}

namespace {

// The service-handle accessors: not refused inside callbacks.
ZrpStatus findServiceForAccessor(ZrpSession* session, const char* name, const char* accessor,
                                 ZrpStatus deadStatus, SessionService** found) {
  // Liveness is checked before any field is read, and the trace gets a null session because
  // writing the mask of an unknown pointer could corrupt memory.
  if (session == nullptr || !isLiveSession(session)) {
    trace(nullptr, kTraceFault, "%s called with an invalid session handle.\n", accessor);
    return ZRP_STATUS_INVALID_PARAMETER;
  }
  // While a dead session's services hear of its destruction they still
  // reach their contexts: that is their one chance to release them.
  if (session->state == ZRP_STATE_DEAD && (session->serviceMask & kServiceSessionDestroyed) == 0) {
    trace(session, kTraceFault, "%s called while session was in an invalid state.\n", accessor);
    return deadStatus;
  }
  if (name == nullptr) {
    trace(session, kTraceFault,
          "ZrpGetServiceSessionHandle called with an invalid Service name.\n");
    return ZRP_STATUS_INVALID_PARAMETER;
  }
  *found = findSessionServiceByName(session, name);
  if (*found == nullptr) {
    trace(session, kTraceFault,
          "ZrpGetServiceSessionHandle called with an invalid Service name.\n");
    return ZRP_STATUS_BAD_SERVICE_DESCRIPTOR;
  }
  return ZRP_STATUS_SUCCESS;
}

}  // namespace

ZrpStatus ZrpGetServiceSessionHandle(ZrpSession* session, const char* name, void** context) {
  // The handle has not been checked yet, so the entry and exit traces do not pass it on.
  trace(nullptr, kTraceDetail, "ZrpGetServiceSessionHandle entered.\n");
  // Clearing the output first means that the caller sees null after every failure.
  if (context != nullptr) *context = nullptr;
  SessionService* found = nullptr;
  ZrpStatus status = findServiceForAccessor(session, name, "ZrpGetServiceSessionHandle",
                                            ZRP_STATUS_FATAL_STATE, &found);
  if (!ZrpFailed(status)) {
    // A null output is reported only after the session and name were accepted, so errors in those
    // take precedence.
    if (context == nullptr) {
      status = ZRP_STATUS_INVALID_PARAMETER;
    } else {
      *context = found->context;
    }
  }
  trace(nullptr, kTraceDetail, "ZrpGetServiceSessionHandle exiting with status: 0x%x.\n", status);
  return status;
}

ZrpStatus ZrpSetServiceSessionHandle(ZrpSession* session, const char* name, void* context) {
  trace(nullptr, kTraceDetail, "ZrpSetServiceSessionHandle entered.\n");
  SessionService* found = nullptr;
  ZrpStatus status = findServiceForAccessor(session, name, "ZrpSetServiceSessionHandle",
                                            ZRP_STATUS_INVALID_STATE, &found);
  // The pointer is stored as given, and null is accepted as a way to clear the context. A dead
  // session gives ZRP_STATUS_INVALID_STATE here, while the getter returns ZRP_STATUS_FATAL_STATE.
  if (!ZrpFailed(status)) found->context = context;
  trace(nullptr, kTraceDetail, "ZrpSetServiceSessionHandle exiting with status: 0x%x.\n", status);
  return status;
}

}  // namespace zrp

using namespace zrp;

// Binds the engine once per process. A refused call changes nothing, so the engine may try again
// with corrected arguments, but after a success every further call returns
// ZRP_STATUS_INVALID_STATE.
extern "C" ZRPCORE_EXPORT ZrpStatus ZrpCoreLoad(ZrpCoreLoadBlock* block, ZrpSessionTable** table) {
  if (gBinding.loaded) return ZRP_STATUS_INVALID_STATE;
  if (block == nullptr || block->table == nullptr || block->traceLevel > 3 || table == nullptr) {
    return ZRP_STATUS_INVALID_PARAMETER;
  }
  const ZrpUserProgramTable* engine = block->table;
  // All thirteen callbacks must be present.
  const bool required =
      engine->UPStopTimer && engine->UPForwardedOpenResponse && engine->UPForwardedOpenRequest &&
      engine->UPAllocateBuffer && engine->UPServiceSupport && engine->UPFreeBuffer &&
      engine->UPSessionClosed && engine->UPSessionClosing && engine->UPSessionOpenResponse &&
      engine->UPSessionOpenRequest && engine->UPStartTimer && engine->UPTrace && engine->UPSend;
  if (!required) return ZRP_STATUS_INVALID_PARAMETER;
  // Only the pointer is kept, so the engine's table must outlive the library's use of it. The
  // table and level are set before loaded, because trace relies on both once that flag is true.
  gBinding.table = block->table;
  gBinding.traceLevel = block->traceLevel;
  gBinding.loaded = true;
  trace(nullptr, kTraceEvent, "Tracing Initialized.\n");
  *table = &gSessionTable;
  return ZRP_STATUS_SUCCESS;
}

// Tests whether the start of a stream can be this protocol: up to five signature bytes, then two
// decimal digits. ZRP_STATUS_MORE_DATA with isZrp set means that everything so far matches but
// fewer than seven bytes were given.
extern "C" ZRPCORE_EXPORT ZrpStatus ZrpIsProtocolZrp(uint32_t count, const uint8_t* bytes,
                                                     uint8_t* isZrp) {
  if (isZrp == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
  *isZrp = 0;
  if (count == 0 || bytes == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
  // A short input is compared only as far as it goes. Three matching bytes give isZrp 1 and ask
  // for more, while one wrong byte gives isZrp 0 with success, which is a final answer.
  const uint32_t prefix = count < 5 ? count : 5;
  if (std::memcmp(bytes, kSignature, prefix) != 0) return ZRP_STATUS_SUCCESS;
  auto isDigit = [](uint8_t byte) { return byte >= '0' && byte <= '9'; };
  if (count < 6) {
    *isZrp = 1;
    return ZRP_STATUS_MORE_DATA;
  }
  if (!isDigit(bytes[5])) return ZRP_STATUS_SUCCESS;
  if (count == 6) {
    *isZrp = 1;
    return ZRP_STATUS_MORE_DATA;
  }
  // Any two digits are accepted, and bytes after the seventh are not looked at.
  if (!isDigit(bytes[6])) return ZRP_STATUS_SUCCESS;
  *isZrp = 1;
  return ZRP_STATUS_SUCCESS;
}
