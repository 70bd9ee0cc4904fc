// ZRPCFG: the engine's process-wide gateway configuration record. The engine
// loads this library and keeps its gateway port in the record through the two
// functions below; nothing else reads or writes it.
#pragma once

#include <cstdint>

#define ZRPCFG_EXPORT __attribute__((visibility("default")))

extern "C" {

// The record as exported; every byte is zero when the library is loaded.
struct ZrpConfigRecord {
  uint32_t reserved;
  int16_t BrPort;
};

ZRPCFG_EXPORT extern ZrpConfigRecord g_ZRPconfig;

// Keeps the low 16 bits of port in BrPort; always returns 0.
ZRPCFG_EXPORT int32_t ZRPSetBrPort(int32_t port);

// BrPort widened with its sign.
ZRPCFG_EXPORT int32_t ZRPGetBrPort();

}  // extern "C"
