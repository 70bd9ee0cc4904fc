// The controller's copy-data records come from any process of the device:
// a record of any kind, byte count and bytes is taken or dropped without
// reading past its bytes. The first input byte picks the kind, the rest are
// the record's bytes (held in a block of exactly that size).
#include "agent/shell/shell.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static kvl::AgentState state{};
  // Not idle: a launch file is dropped after its timing is reset, so no
  // logon or launch runs.
  state.context.idle = 0;
  constexpr ce::ULONG_PTR kKinds[] = {kvl::AGENT_COPYDATA_LAUNCH_FILE,
                                      kvl::AGENT_COPYDATA_TIME_STAMP, 9};
  ce::ULONG_PTR kind = kKinds[data[0] % 3];
  size_t length = size - 1;
  std::unique_ptr<uint8_t[]> bytes(length ? new uint8_t[length] : nullptr);
  if (length) std::memcpy(bytes.get(), data + 1, length);
  ce::COPYDATASTRUCT record{kind, static_cast<ce::DWORD>(length), bytes.get()};
  kvl::OnAgentCopyData(&state, &record, nullptr);
  return 0;
}
