// The status words of the gateway protocol, returned by ZrpCore's calls and
// callbacks, the TCP relay service and the gateway list routines.
#pragma once

#include <cstdint>

extern "C" {

typedef uint32_t ZrpStatus;

// Status words: a failure has the top bit set; a fatal failure both top bits.
constexpr ZrpStatus ZRP_STATUS_SUCCESS = 0x00000002u;
constexpr ZrpStatus ZRP_STATUS_MORE_DATA = 0x00000003u;
constexpr ZrpStatus ZRP_STATUS_INVALID_PARAMETER = 0x80000001u;
constexpr ZrpStatus ZRP_STATUS_SIZE_MISMATCH = 0x80000002u;
constexpr ZrpStatus ZRP_STATUS_INVALID_STATE = 0x80000003u;
constexpr ZrpStatus ZRP_STATUS_SERVICE_ALREADY_LOADED = 0x80000004u;
constexpr ZrpStatus ZRP_STATUS_BAD_SERVICE_DESCRIPTOR = 0x80000005u;
constexpr ZrpStatus ZRP_STATUS_BAD_SIGNATURE = 0x80000008u;
constexpr ZrpStatus ZRP_STATUS_ALREADY_LOADED = 0x80000009u;
constexpr ZrpStatus ZRP_STATUS_INVALID_SERVICE_ID = 0x8000000Au;
constexpr ZrpStatus ZRP_STATUS_REENTERED = 0x8000000Bu;
constexpr ZrpStatus ZRP_STATUS_BAD_CAPABILITY_LIST = 0x8000000Du;
constexpr ZrpStatus ZRP_STATUS_NO_FREE_CHANNEL_ID = 0x8000000Fu;
// Data refused before it was sent: the peer has not acknowledged enough of
// what was sent. The buffer stays the caller's; the session is not harmed.
constexpr ZrpStatus ZRP_STATUS_QUEUE_FULL = 0x80000010u;
constexpr ZrpStatus ZRP_STATUS_FATAL = 0xC0000000u;
constexpr ZrpStatus ZRP_STATUS_FATAL_NO_LIST = 0xC0000001u;
constexpr ZrpStatus ZRP_STATUS_FATAL_STATE = 0xC0000003u;
constexpr ZrpStatus ZRP_STATUS_BAD_DATA_FLAGS = 0xC0000008u;
constexpr ZrpStatus ZRP_STATUS_SERVICE_REENTERED = 0xC000000Bu;
constexpr ZrpStatus ZRP_STATUS_OUT_OF_MEMORY = 0xC000000Cu;
constexpr ZrpStatus ZRP_STATUS_PROTOCOL_VIOLATION = 0xC000000Du;
// OR-ed into a failure passed on from a callee, which makes it fatal.
constexpr ZrpStatus ZRP_STATUS_CALLEE_FAILED = 0x40000000u;

inline bool ZrpFailed(ZrpStatus status) { return (status & 0x80000000u) != 0; }
inline bool ZrpFatal(ZrpStatus status) { return (status & 0xC0000000u) == 0xC0000000u; }

}  // extern "C"
