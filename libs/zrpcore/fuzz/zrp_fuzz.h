// Shared harness of the gateway protocol's fuzz targets: the stand-in engine
// drives ZrpCore sessions; the input's first byte picks the size of the
// buffers the rest arrives in (0: one buffer). After every input every session
// is destroyed and the engine's books must balance: no buffer outstanding,
// none given back twice, no descriptor with borrowed storage, no nested call,
// and no data delivered to a service after its session died.
#pragma once

#include "libs/zrpcore/core.h"
#include "standins/engine/engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zrpfuzz {

inline standin::Engine& engine() {
  static standin::Engine& instance = []() -> standin::Engine& {
    standin::Engine::setTraceLevel(0);
    return standin::Engine::get();
  }();
  return instance;
}

inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "zrp fuzz: %s\n", what);
    std::abort();
  }
}

// The session whose ZrpDataArrived last failed (it is dead from then on).
inline ZrpSession*& lastFailed() {
  static ZrpSession* session = nullptr;
  return session;
}
inline bool failedSession(ZrpSession* s) { return s == lastFailed(); }

// Every service refuses to see data of a dead session.
inline void watchDeliveries(standin::EngineSession& session) {
  standin::Engine& e = engine();
  for (int i = 0; i < standin::kTestServiceCount; ++i) {
    e.service(i).scripts[session.handle].onData = [](ZrpSession* s, ZrpChannel*, ZrpBuffer* data) {
      check(s->state != ZRP_STATE_DEAD && !failedSession(s),
            "data delivered to a service of a dead session");
      for (ZrpBuffer* part = data; part != nullptr; part = part->next) {
        check(part->dataStart != nullptr && part->dataEnd >= part->dataStart,
              "bad delivery window");
      }
    };
  }
}

// Feeds the stream in buffers of the chosen size; stops at the first failure
// (the session is dead then, as the engine would drop the transport).
inline void feed(standin::EngineSession& session, const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t chunk = data[0] == 0 ? size : data[0];
  for (size_t at = 1; at < size;) {
    const size_t count = at + chunk <= size ? chunk : size - at;
    if (ZrpFailed(engine().feed(session, data + at, count))) {
      lastFailed() = session.handle;
      break;
    }
    at += count;
    engine().runDeferred();
  }
}

inline void finish(size_t badFreesBefore) {
  standin::Engine& e = engine();
  e.destroyAll();
  lastFailed() = nullptr;
  check(e.outstandingBuffers() == 0, "buffers outstanding after destroy");
  check(e.badFrees() == badFreesBefore, "a buffer was given back twice or was not the engine's");
  check(e.descriptorStorageFrees() == 0, "a descriptor came back with borrowed storage");
  check(e.nestedCalls() == 0, "the engine was asked to call into a session from inside one");
}

}  // namespace zrpfuzz
