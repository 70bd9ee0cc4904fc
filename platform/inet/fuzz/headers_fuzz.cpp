// Fuzz target for the response header lines a server sends: status lines,
// fields, interim answers and redirects, then the queries the library
// answers from them. Aborts when a result breaks its contract.
#include "../internal.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  ce::inet::detail::ResponseHeaders headers;
  headers.follow = !input.empty() && (input[0] & 1) != 0;
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    size_t stop = end == std::string::npos ? input.size() : end + 1;
    // An answer's end is told only for one that is not interim.
    if (headers.take(std::string_view(input).substr(start, stop - start)))
      check(headers.status < 100 || headers.status >= 200);
    start = stop;
  }
  check(headers.status >= 0 && headers.status <= 999);
  check(headers.raw.empty() || headers.raw.size() >= 2);
  for (const auto& [name, value] : headers.fields) {
    auto found = headers.find(name, 0);
    check(found.has_value());
    check(value.find('\n') == std::string::npos);
  }
  check(!headers.find("", 100000).has_value() || headers.fields.size() > 100000);
  // A stated length is one that a field gives, and it fits a transfer.
  const auto length = headers.bodyLength();
  using Kind = ce::inet::detail::ResponseHeaders::BodyLength::Kind;
  check(length.kind == Kind::Stated || length.bytes == 0);
  check(length.kind != Kind::Stated ||
        (headers.find("Content-Length", 0).has_value() && length.bytes <= INT64_MAX));
  return 0;
}
