// The gateway configuration record and its two accessors.
#include "zrpcfg.h"

extern "C" {

ZrpConfigRecord g_ZRPconfig = {};

int32_t ZRPSetBrPort(int32_t port) {
  // Only 16 bits are kept: 70000 reads back as 4464, 40000 as -25536.
  g_ZRPconfig.BrPort =
      static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(port) & 0xFFFFu));
  return 0;
}

int32_t ZRPGetBrPort() { return g_ZRPconfig.BrPort; }

}  // extern "C"
