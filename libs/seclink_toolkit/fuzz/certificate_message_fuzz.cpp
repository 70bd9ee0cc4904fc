// Fuzz target: the server's Certificate message as the layer judges it (the
// certificates parsed, the root moved, the path built and checked, the
// name decided). The input is a list of certificates, each a 16-bit length
// (most significant byte first) and its bytes; the last one is also trusted,
// so that paths reach the date and suitability checks.
#include "internal.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace seclink::toolkit;
  std::vector<ce::TkDerCertificate> list;
  for (size_t at = 0; at + 2 <= size && list.size() < 16;) {
    size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (length > size - at) length = size - at;
    list.push_back({data + at, static_cast<uint32_t>(length)});
    at += length;
  }
  if (list.empty()) return 0;
  static std::vector<uint8_t> memory(ce::TkContextSize(kRecordBufferSize));
  ce::TkContext* context = nullptr;
  if (ce::TkContextInit(memory.data(), kRecordBufferSize, &context) != ce::TK_OK) return 0;
  TlsConnection connection;
  connection.context = context;
  connection.expectedName = "server.test";
  connection.haveExpectedName = true;
  ce::TkCertificate* anchor = nullptr;
  if (ce::TkCertificateParse(list.back().der, list.back().length, &anchor) == ce::TK_OK)
    connection.trusted.push_back(anchor);
  ce::TkCallbacks callbacks{};
  callbacks.certificateDecision = certificateDecision;
  ce::TkSetCallbacks(context, &callbacks, &connection);
  certificateMessage(&connection, context, list.data(), static_cast<uint32_t>(list.size()));
  for (ce::TkCertificate* certificate : connection.trusted) ce::TkCertificateDestroy(certificate);
  connection.trusted.clear();
  connection.context = nullptr;
  ce::TkContextRelease(context);
  return 0;
}
