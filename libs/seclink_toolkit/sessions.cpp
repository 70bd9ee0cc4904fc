// The toolkit's resumable sessions, kept for the process by the key the
// connection hands the toolkit (its peer id and what judges the server's
// certificate: trusted certificates and name check, see connection.cpp).
// The toolkit stores, fetches and deletes them through these callbacks; the
// last slot 1 frees them all.
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace seclink::toolkit {

namespace {

struct Session {
  std::vector<uint8_t> key;
  std::vector<uint8_t> bytes;
};

std::vector<Session>& sessions() {
  static std::vector<Session> stored;
  return stored;
}

Session* find(uint32_t keyLength, const uint8_t* key) {
  for (Session& session : sessions()) {
    if (session.key.size() == keyLength && std::memcmp(session.key.data(), key, keyLength) == 0)
      return &session;
  }
  return nullptr;
}

}  // namespace

int storeSession(void*, uint32_t keyLength, const uint8_t* key, uint32_t sessionLength,
                 const uint8_t* session) {
  try {
    std::vector<uint8_t> bytes(session, session + sessionLength);
    if (Session* same = find(keyLength, key)) {
      same->bytes = std::move(bytes);
    } else {
      sessions().push_back({std::vector<uint8_t>(key, key + keyLength), std::move(bytes)});
    }
  } catch (const std::bad_alloc&) {
    return ce::TK_ERR_NO_MEMORY;
  }
  return ce::TK_OK;
}

int fetchSession(void*, uint32_t keyLength, const uint8_t* key, uint8_t* session,
                 uint32_t* length) {
  Session* stored = find(keyLength, key);
  if (stored == nullptr || stored->bytes.size() > *length) return ce::TK_ERR_NOT_FOUND;
  std::memcpy(session, stored->bytes.data(), stored->bytes.size());
  *length = static_cast<uint32_t>(stored->bytes.size());
  return ce::TK_OK;
}

int deleteSession(void*, uint32_t keyLength, const uint8_t* key) {
  Session* stored = find(keyLength, key);
  if (stored == nullptr) return ce::TK_ERR_NOT_FOUND;
  sessions().erase(sessions().begin() + (stored - sessions().data()));
  return ce::TK_OK;
}

void freeSessions() { std::vector<Session>().swap(sessions()); }

size_t sessionCount() { return sessions().size(); }

}  // namespace seclink::toolkit
