// This process's connection to its device's kernel: one request at a time,
// each with its reply.
#pragma once

#include "wire.h"

namespace ce::kernel {

// This process's connection to its device's kernel, shared by all threads
// (one request at a time; each call waits for its reply). The first call
// connects, starting the kernel when none runs. The connection belongs to
// the device named when it was made: after a switch of device (tests) or a
// lost kernel, the next call connects afresh with a new generation number,
// and objects of the old generation are no longer valid.
struct CallResult {
  DWORD status = ERROR_SUCCESS;  // the kernel's status, or a local failure
  std::vector<uint8_t> payload;
  uint64_t generation = 0;  // the connection that answered
};

// Sends one request and waits for its answer. With `generation` not 0 the
// call fails with ERROR_INVALID_HANDLE unless that connection is still the
// current one (it never reconnects then). `passFd` (or -1) is a descriptor
// handed to the kernel along with the request. A kernel that cannot be
// reached or started gives ERROR_NOT_SUPPORTED with no generation.
CallResult call(Request type, const MessageWriter& payload, uint64_t generation = 0,
                int passFd = -1);

// The host pid of the device kernel this process is connected to (it
// connects first when needed), or 0.
int kernelPid();

}  // namespace ce::kernel
