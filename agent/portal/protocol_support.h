// Small helpers shared by the portal exchanges: blocks of a caller's pool
// through the memory service, the moment now on the request time scale, and
// the named event the download sets.
#pragma once

#include "agent/runtime/services.h"

#include <cstddef>
#include <cstdint>

namespace kvl::portal {

// A zero-filled block of the pool (null when it cannot be had) and its release.
void* PoolCalloc(PoolId pool, size_t size);
void PoolFree(PoolId pool, void* block);
uint64_t NowMs();
// Sets the auto-reset named event (created when missing; closed at once).
void SignalNamedEvent(const char* name);

}  // namespace kvl::portal
