// Shared by the SOCKS fuzz targets: a transport that hands out the fuzzer's
// bytes a few at a time and swallows what the layer writes.
#pragma once

#include "socks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace socksfuzz {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t chunk;  // the most bytes one read hands out
  size_t written = 0;

  static TlsStatus read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
    auto* input = static_cast<Input*>(reference);
    if (input->size == 0) return TLS_PEER_CLOSED_TRANSPORT;
    size_t n = capacity < input->chunk ? capacity : input->chunk;
    if (n > input->size) n = input->size;
    std::memcpy(buffer, input->data, n);
    input->data += n;
    input->size -= n;
    *got = static_cast<uint32_t>(n);
    return TLS_OK;
  }
  static TlsStatus write(const void*, uint32_t length, void* reference) {
    static_cast<Input*>(reference)->written += length;
    return TLS_OK;
  }
};

}  // namespace socksfuzz
