// Fuzz target for the portal address check and the form encoder, which take
// addresses typed by the user or sent by the portal.
#include "agent/runtime/encoding.h"

#include "fuzz/fuzz_device.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useFuzzDevice();  // the ANSI code page comes from a device profile
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::string ansi = text.c_str();  // up to a NUL
  kvl::ValidateUrl(ansi.c_str());
  std::u16string wide;
  for (size_t i = 0; i + 1 < size; i += 2)
    wide.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  const uint32_t result = kvl::IsValidUrl(0, wide.c_str());
  if (result != kvl::kUrlValid && result != kvl::kUrlNotValid) __builtin_trap();

  const int needed = kvl::FormEncode(text.data(), static_cast<int>(size), nullptr, 0);
  std::vector<char> out(static_cast<size_t>(needed) + 1, '#');
  if (needed > 0 &&
      kvl::FormEncode(text.data(), static_cast<int>(size), out.data(), needed) != needed)
    __builtin_trap();
  if (out[static_cast<size_t>(needed)] != '#') __builtin_trap();
  if (needed > 0 && kvl::FormEncode(text.data(), static_cast<int>(size), out.data(), needed - 1) !=
                        kvl::kUrlEncodeTooSmall)
    __builtin_trap();
  if (char* body = kvl::EncodeRequestBody(ansi.c_str(), "http://portal/x.jsp"))
    kvl::FreeBuffer(body);
  if (char* back = kvl::Utf8ToAnsiAlloc(ansi.c_str())) kvl::FreeBuffer(back);
  return 0;
}
