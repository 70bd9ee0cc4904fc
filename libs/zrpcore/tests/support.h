// Test support for ZrpCore: a fixture that gives each test its own device
// and checks, at its end, that every buffer went back exactly once; the
// golden vectors written by golden.py; and a small builder for hand-made
// (also malformed) messages.
#pragma once

#include "libs/zrpcore/core.h"
#include "libs/zrpcore/zrpcore.h"
#include "standins/engine/engine.h"

#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zrptest {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline Bytes unhex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The vectors of golden.txt, by name.
inline const std::map<std::string, Bytes>& golden() {
  static const std::map<std::string, Bytes> vectors = [] {
    std::map<std::string, Bytes> loaded;
    std::ifstream file(ZRP_GOLDEN_FILE);
    std::string name, bytes;
    while (file >> name >> bytes) loaded[name] = unhex(bytes);
    return loaded;
  }();
  return vectors;
}

inline Bytes goldenVector(const std::string& name) {
  auto found = golden().find(name);
  if (found == golden().end()) {
    ADD_FAILURE() << "no golden vector " << name;
    return {};
  }
  return found->second;
}

// Test-side writer for hand-made messages.
struct Builder {
  Bytes out;
  Builder& u8(uint8_t v) {
    out.push_back(v);
    return *this;
  }
  Builder& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
  Builder& u32(uint32_t v) {
    return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16));
  }
  Builder& varint(uint16_t v) {
    return v < 128 ? u8(static_cast<uint8_t>(v))
                   : u8(static_cast<uint8_t>((v & 0x7F) | 0x80)).u8(static_cast<uint8_t>(v >> 7));
  }
  Builder& bytes(const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Builder& text(const std::string& s) { return bytes(Bytes(s.begin(), s.end())); }
};

inline const Bytes kSignature = {0x1A, 'Z', 'R', 'P', '/', '0', '1'};

// The session's state, read from its record (tests only).
inline uint32_t stateOf(const standin::EngineSession& session) { return session.handle->state; }

// A capability block: length, service id, capability id, two zero bytes, data.
inline Bytes block(uint16_t serviceId, uint16_t capabilityId, const Bytes& data) {
  Builder rest;
  rest.u16(serviceId).u16(capabilityId).u8(0).u8(0).bytes(data);
  return Builder().varint(static_cast<uint16_t>(rest.out.size())).bytes(rest.out).out;
}

// A message: length, command, then the rest as given (extension included).
inline Bytes message(uint8_t command, const Bytes& rest) {
  Builder inner;
  inner.u8(command).bytes(rest);
  return Builder().varint(static_cast<uint16_t>(inner.out.size())).bytes(inner.out).out;
}

// A BIND body after its extension byte: reserved bytes, a count and blocks.
inline Bytes bind(uint8_t command, uint16_t count, const std::vector<Bytes>& blocks,
                  bool withSignature = true) {
  Builder rest;
  rest.u8(0).u8(0).u8(0).varint(count);
  for (const Bytes& b : blocks) rest.bytes(b);
  Bytes out = withSignature ? kSignature : Bytes{};
  Bytes m = message(command, rest.out);
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

inline Bytes bindingBlock(const std::vector<std::pair<uint16_t, std::string>>& entries) {
  Builder data;
  data.varint(static_cast<uint16_t>(entries.size()));
  for (const auto& [id, name] : entries) {
    Builder entry;
    entry.u16(id).u8(1).u8(0).u8(0).varint(static_cast<uint16_t>(name.size())).text(name);
    data.varint(static_cast<uint16_t>(entry.out.size())).bytes(entry.out);
  }
  return block(0, 1, data.out);
}

inline Bytes reliabilityData(uint16_t first, uint16_t second, uint8_t reconnect, uint8_t version,
                             const Bytes& ticket) {
  Builder data;
  data.u8(1).u8(1).u8(1).varint(2).u16(first).u8(1).varint(2).u16(second).u32(0).u8(reconnect).u8(
      version);
  data.varint(static_cast<uint16_t>(ticket.size())).bytes(ticket).varint(0);
  return data.out;
}

// A buffer of the engine holding a payload, with `headroom` spare bytes in
// front of it, as a service fills one before ZrpWriteToChannel.
inline ZrpBuffer* payloadBuffer(standin::Engine& engine, const Bytes& payload, size_t headroom) {
  ZrpBuffer* buffer = nullptr;
  engine.table().UPAllocateBuffer(nullptr, ZRP_BUFFER_KIND_STORAGE,
                                  static_cast<uint32_t>(headroom + payload.size()), &buffer);
  buffer->dataStart = buffer->storageStart + headroom;
  if (!payload.empty()) std::memcpy(buffer->dataStart, payload.data(), payload.size());
  buffer->dataEnd = buffer->dataStart + payload.size();
  return buffer;
}

inline Bytes randomBytes(size_t count, uint32_t seed) {
  Bytes out(count);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& b : out) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return out;
}

// The fixture: its own device, the process's engine, and the buffer and
// nesting checks at the end of every test.
class ZrpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine.outstandingBuffers(), 0u) << "buffers left over from an earlier test";
    badFreesBefore_ = engine.badFrees();
    engine.clearTraces();
  }

  void TearDown() override {
    const size_t refusedBefore = engine.refusedDestroys();
    engine.destroyAll();
    EXPECT_EQ(engine.refusedDestroys(), refusedBefore) << "a session refused to be destroyed";
    engine.allocationsLeft = SIZE_MAX;
    engine.freesBeforeRefusal = SIZE_MAX;
    // Buffers the engine refused to take back are still its own.
    for (ZrpBuffer* refused : engine.refusedFrees) engine.table().UPFreeBuffer(nullptr, refused);
    engine.refusedFrees.clear();
    engine.shortenBuffersBy = 0;
    EXPECT_EQ(engine.outstandingBuffers(), 0u) << "buffers not given back";
    EXPECT_EQ(engine.badFrees(), badFreesBefore_)
        << "a buffer was given back twice or was not the engine's";
    EXPECT_EQ(engine.descriptorStorageFrees(), 0u)
        << "a descriptor came back with borrowed storage";
    EXPECT_EQ(engine.nestedCalls(), 0u)
        << "the engine was asked to call into a session from inside one";
  }

  const ZrpSessionTable& core() { return engine.core(); }
  ZrpLoadedService* alpha() { return engine.serviceHandle(0); }
  ZrpLoadedService* beta() { return engine.serviceHandle(1); }

  // A server that accepts from inside UPSessionOpenRequest with every
  // offered service, the reliability record it was given (with ticket) and
  // keep-alive values.
  struct AcceptPlan {
    bool reliability = false;
    ZrpReliabilityParameters record = {};
    bool keepAlive = false;
    ZrpKeepAliveParameters keepAliveValues = {};
    bool ticket = false;
  };
  void acceptInside(standin::EngineSession& server, AcceptPlan plan) {
    server.onOpenRequest = [this, plan](standin::EngineSession& s) mutable {
      std::vector<ZrpLoadedService*> services = s.openInfo.services;
      static const uint8_t kTicket[] = {'T', 'I', 'C', 'K', 'E', 'T'};
      ZrpSecurityTicket ticket = {0, sizeof kTicket, kTicket};
      acceptStatus = core().ZrpAcceptSession(
          s.handle, plan.ticket ? &ticket : nullptr, plan.reliability ? &plan.record : nullptr,
          plan.keepAlive ? &plan.keepAliveValues : nullptr, static_cast<uint16_t>(services.size()),
          services.data());
    };
  }

  // How openPair opens its pair. A reliable pair's server issues kPairTicket.
  struct PairOptions {
    bool reliable = false;
    ZrpLoadedService* service = nullptr;  // bound; Test.Alpha when null
    bool keepAlive = false;               // the server's Keep Alive values
    ZrpKeepAliveParameters keepAliveValues = {};
    std::function<void(standin::EngineSession&)> onOpenResponse;  // the client's
  };
  static constexpr uint8_t kPairTicket[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  // A client and a server over one pipe, opened with Test.Alpha bound.
  std::pair<standin::EngineSession*, standin::EngineSession*> openPair(bool reliable = false) {
    PairOptions options;
    options.reliable = reliable;
    return openPair(options);
  }
  std::pair<standin::EngineSession*, standin::EngineSession*> openPair(const PairOptions& options) {
    auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
    auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
    engine.connect(client, server);
    AcceptPlan plan;
    if (options.reliable) {
      plan.reliability = true;
      plan.record.ticketVersion = 1;
      plan.record.ticketLength = 8;
      std::memcpy(plan.record.ticket, kPairTicket, sizeof kPairTicket);
    }
    plan.keepAlive = options.keepAlive;
    plan.keepAliveValues = options.keepAliveValues;
    acceptInside(server, plan);
    client.onOpenResponse = options.onOpenResponse;
    ZrpLoadedService* services[] = {options.service != nullptr ? options.service : alpha()};
    ZrpReliabilityParameters request = {};
    EXPECT_EQ(core().ZrpOpenSession(client.handle, nullptr, options.reliable ? &request : nullptr,
                                    nullptr, nullptr, 1, services),
              ZRP_STATUS_SUCCESS);
    engine.pump();
    EXPECT_EQ(acceptStatus, ZRP_STATUS_SUCCESS);
    return {&client, &server};
  }

  // Channels, through the table a service receives.
  const ZrpChannelTable& channels() { return *engine.service(0).channels; }
  ZrpChannel* open(standin::EngineSession& s, uint32_t priority = 2, uint32_t framing = 0,
                   const Bytes& parameters = {}, ZrpStatus expected = ZRP_STATUS_SUCCESS) {
    ZrpChannel* channel = nullptr;
    uint16_t id = 0;
    EXPECT_EQ(channels().ZrpOpenChannel(
                  s.handle, alpha(), priority, framing, static_cast<uint16_t>(parameters.size()),
                  parameters.empty() ? nullptr : parameters.data(), &channel, &id),
              expected);
    return channel;
  }
  ZrpStatus write(standin::EngineSession& s, ZrpChannel* channel, const Bytes& payload,
                  uint8_t flag = 0, size_t headroom = 16) {
    ZrpBuffer* buffer = payloadBuffer(engine, payload, headroom);
    ZrpStatus status = channels().ZrpWriteToChannel(s.handle, channel, flag, buffer);
    if (ZrpFailed(status)) engine.table().UPFreeBuffer(nullptr, buffer);
    return status;
  }
  Bytes received(standin::EngineSession& s, uint16_t channelId) {
    return engine.service(0).received[s.handle][channelId];
  }

  ce::testing::TempDevice device;
  standin::Engine& engine = standin::Engine::get();
  ZrpStatus acceptStatus = 0;

 private:
  size_t badFreesBefore_ = 0;
};

}  // namespace zrptest
