// TlsTicketCache: the tickets proxies hand out, kept for the whole process
// by a 17-byte key (the proxy's peer id), newest first; and the counted
// buffers the private proxy forms are made of.
#include "socks.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

namespace seclink {

// --- counted buffers ------------------------------------------------------------

namespace {
// The most units a counted buffer may hold, so that its byte size never wraps.
constexpr uint32_t kMaxUnits = 1u << 24;
}  // namespace

char16_t* allocCountedBuffer(uint32_t units) {
  if (units > kMaxUnits) return nullptr;
  size_t bytes = sizeof(uint32_t) + size_t{units} * sizeof(char16_t);
  auto* block = static_cast<uint8_t*>(std::calloc(1, bytes));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &units, sizeof units);
  return reinterpret_cast<char16_t*>(block + sizeof(uint32_t));
}

uint32_t countedUnits(const char16_t* buffer) {
  uint32_t units = 0;
  std::memcpy(&units, reinterpret_cast<const uint8_t*>(buffer) - sizeof(uint32_t), sizeof units);
  return units;
}

void freeCountedBuffer(char16_t* buffer) {
  if (buffer == nullptr) return;
  uint8_t* block = reinterpret_cast<uint8_t*>(buffer) - sizeof(uint32_t);
  wipe(block, sizeof(uint32_t) + size_t{countedUnits(buffer)} * sizeof(char16_t));
  std::free(block);
}

char16_t* allocBlob(const uint8_t* bytes, uint32_t length) {
  if (length > kMaxUnits) return nullptr;
  char16_t* blob = allocCountedBuffer((sizeof(uint32_t) + length + 1) / sizeof(char16_t));
  if (blob == nullptr) return nullptr;
  std::memcpy(blob, &length, sizeof length);
  if (length > 0) std::memcpy(reinterpret_cast<uint8_t*>(blob) + sizeof length, bytes, length);
  return blob;
}

bool blobBytes(const char16_t* blob, const uint8_t*& bytes, uint32_t& length) {
  size_t room = size_t{countedUnits(blob)} * sizeof(char16_t);
  if (room < sizeof(uint32_t)) return false;
  std::memcpy(&length, blob, sizeof length);
  if (length > room - sizeof(uint32_t)) return false;
  bytes = reinterpret_cast<const uint8_t*>(blob) + sizeof(uint32_t);
  return true;
}

// --- the cache ------------------------------------------------------------------

namespace {

struct TicketEntry {
  TicketKey key;
  std::vector<uint8_t> ticket;
  ~TicketEntry() { wipe(ticket.data(), ticket.size()); }
};

// Negotiations normally run on one thread at a time; the lock keeps two
// that do not from tearing the list.
struct TicketCache {
  std::mutex lock;
  std::list<TicketEntry> entries;  // newest first
};

TicketCache& cache() {
  static TicketCache* shared = new TicketCache();  // lives for the whole process
  return *shared;
}

bool sameKey(const TicketKey& a, const TicketKey& b) {
  return a.length != 0 && a.length == b.length && a.length <= sizeof a.bytes &&
         std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

TicketEntry* findTicket(TicketCache& shared, const TicketKey& key) {
  for (TicketEntry& entry : shared.entries) {
    if (sameKey(entry.key, key)) return &entry;
  }
  return nullptr;
}

}  // namespace

TicketKey ticketKeyForAddress(const uint8_t address[4], uint16_t port) {
  // The address as a number whose most significant byte is the dotted
  // address's first, and the port, each stored least significant byte first:
  // the peer id a connection gets for the same address and port.
  TicketKey key{};
  for (int i = 0; i < 4; ++i) key.bytes[i] = address[3 - i];
  key.bytes[4] = static_cast<uint8_t>(port);
  key.bytes[5] = static_cast<uint8_t>(port >> 8);
  key.length = 6;
  return key;
}

TicketKey ticketKeyForPeer(const ConnectionFront* connection) {
  TicketKey key{};
  if (connection->peerIdLength > sizeof key.bytes) return key;  // no key: nothing matches
  std::memcpy(key.bytes, connection->peerId, connection->peerIdLength);
  key.length = connection->peerIdLength;
  return key;
}

bool haveTicket(const TicketKey& key) {
  TicketCache& shared = cache();
  std::lock_guard guard(shared.lock);
  return findTicket(shared, key) != nullptr;
}

TlsStatus storeTicket(const TicketKey& key, const uint8_t* ticket, uint32_t length) {
  if (key.length == 0 || key.length > sizeof key.bytes) return TLS_OK;  // a key that never matches
  TicketCache& shared = cache();
  std::lock_guard guard(shared.lock);
  try {
    std::vector<uint8_t> copy(ticket, ticket + length);
    if (TicketEntry* entry = findTicket(shared, key)) {
      wipe(entry->ticket.data(), entry->ticket.size());
      entry->ticket.swap(copy);
      return TLS_OK;
    }
    shared.entries.emplace_front();
    shared.entries.front().key = key;
    shared.entries.front().ticket.swap(copy);
    if (shared.entries.size() > kMaxTickets) shared.entries.pop_back();
  } catch (const std::bad_alloc&) {
    return TLS_OUT_OF_MEMORY;
  }
  return TLS_OK;
}

TlsStatus storeTicketForAddress(const uint8_t address[4], uint16_t port, const uint8_t* ticket,
                                uint32_t length) {
  return storeTicket(ticketKeyForAddress(address, port), ticket, length);
}

TlsStatus storeTicketForPeer(const ConnectionFront* connection, const uint8_t* ticket,
                             uint32_t length) {
  return storeTicket(ticketKeyForPeer(connection), ticket, length);
}

char16_t* copyTicketForPeer(const ConnectionFront* connection) {
  TicketCache& shared = cache();
  std::lock_guard guard(shared.lock);
  TicketEntry* entry = findTicket(shared, ticketKeyForPeer(connection));
  if (entry == nullptr) return allocBlob(nullptr, 0);
  return allocBlob(entry->ticket.data(), static_cast<uint32_t>(entry->ticket.size()));
}

size_t ticketCount() {
  TicketCache& shared = cache();
  std::lock_guard guard(shared.lock);
  return shared.entries.size();
}

void clearTickets() {
  TicketCache& shared = cache();
  std::lock_guard guard(shared.lock);
  shared.entries.clear();
}

}  // namespace seclink
