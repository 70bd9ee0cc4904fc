// The client's identity as the portal requests carry it: the device's host
// name and its first IPv4 address.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvl {

constexpr int kHostOk = 0;
constexpr int kHostNotResolved = 1;
constexpr int kHostBufferTooSmall = 4;

// The host name into buffer (*size: capacity in bytes; on return the length
// + 1). "CLIENT" when the platform has no name. 1 when written; 0 for a null
// argument, or when the name (or "CLIENT") does not fit, with *size the bytes
// it needs and the buffer left empty.
int GetClientHostName(char* buffer, size_t* size);

// The dotted text of an IPv4 address given as it lies in memory (network
// order). *size becomes the text length + 1 either way; kHostOk when written,
// kHostBufferTooSmall for a null or short buffer.
int FormatIpv4(char* buffer, size_t* size, uint32_t address);

// The first IPv4 address of the host name as dotted text, as FormatIpv4;
// kHostNotResolved (buffer untouched) when the name does not resolve.
int GetLocalIpv4(char* buffer, size_t* size);

}  // namespace kvl
