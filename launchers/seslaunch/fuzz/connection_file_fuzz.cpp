// Connection files come from the portal: any text fills a record whose texts
// all end within their fields.
#include "launchers/seslaunch/seslaunch.h"

#include "fuzz/fuzz_device.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// strnlen returns N only when the array holds no NUL, so a text that fills its field unterminated
// aborts the run.
template <size_t N>
void mustEnd(const char (&text)[N]) {
  if (strnlen(text, N) == N) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  useFuzzDevice();
  std::string text(reinterpret_cast<const char*>(data), size);
  seslaunch::SessionSettingsRecord record;
  // With every byte at 0xFF, a text field the fill skips has no NUL and fails mustEnd; a zeroed
  // record would hide the omission.
  std::memset(&record, 0xFF, sizeof record);
  seslaunch::fillSessionSettings(text.c_str(), record, seslaunch::LaunchOptions{1, 2, 3, 4});
  mustEnd(record.userName);
  mustEnd(record.domain);
  mustEnd(record.password);
  mustEnd(record.sslProxyHost);
  mustEnd(record.encryptionLevel);
  mustEnd(record.sharingKey);
  mustEnd(record.browserProtocol);
  mustEnd(record.initialProgram);
  mustEnd(record.longCommandLine);
  for (size_t slot = 1; slot < seslaunch::kBrowserSlots; ++slot)
    mustEnd(record.browserAddresses[slot]);
  if (record.colourDepth != 4 && record.colourDepth != 8 && record.colourDepth != 16 &&
      record.colourDepth != 24 && record.colourDepth != 32)
    std::abort();
  if (record.seamless > 1 || record.deleteFile > 1 || record.sharingForbidden > 1) std::abort();
  // Two equal records are compared, and the check is only that the answer stays 0 or 1, not which
  // of the two it is.
  seslaunch::SessionSettingsRecord other = record;
  if (seslaunch::canShareSession(&record, &other) > 1) std::abort();
  return 0;
}
