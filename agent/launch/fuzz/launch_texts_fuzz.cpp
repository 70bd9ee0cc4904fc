// Fuzz target for the texts the launch takes from outside: a forwarded
// parameter text (another process's command line), an association command
// (the registry, written by any program), a request document with the
// portal's cookie in it, and the engine command line built from them. The
// first byte picks the text; the rest is the text.
#include "agent/launch/launch.h"
#include "agent/launch/needs.h"

#include "agent/runtime/services.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

// The agent shell's stop of the main dispatcher; no text here ends a launch.
void kvl::PostStopMainDispatcher() {}

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string unescaped(std::string text) {
  for (size_t at = text.find("&apos;"); at != std::string::npos; at = text.find("&apos;", at))
    text.replace(at, 6, "'");
  return text;
}

void forwarded(const std::string& text) {
  if (!kvl::IsForwardedParameterAccepted(text.c_str())) return;
  check(text.rfind(" /param:\"", 0) == 0);
  const auto quotes = std::count(text.begin(), text.end(), '"');
  check(quotes == 2 || quotes == 4);
  // What is accepted goes onto the engine's line whole.
  char line[1024];
  const size_t length =
      kvl::BuildEngineCommandLine(line, sizeof line, nullptr, text.c_str(), 1, "\\c\\1.VEX");
  check(length == 0 || (length == std::strlen(line) && length < sizeof line));
}

void association(const std::string& text) {
  char program[kvl::kEngineCommandBytes];
  if (!kvl::ParseAssociationProgram(text.c_str(), program, sizeof program)) return;
  const size_t length = std::strlen(program);
  check(length > 0 && length < sizeof program);
  check(std::strchr(program, '"') == nullptr);
  check(text.find(program) != std::string::npos);
}

void document(const std::string& text) {
  static kvl::RuntimeInstance* instance = [] {
    kvl::RuntimeInstance* made = nullptr;
    kvl::RuntimeInit(&made);
    return made;
  }();
  check(instance != nullptr);
  void* block = nullptr;
  if (kvl::RuntimeCalloc(text.size() + 1, &block) != kvl::RT_OK) return;
  std::memcpy(block, text.c_str(), text.size() + 1);
  auto* escaped = static_cast<char*>(block);
  kvl::EscapeApostrophes(&escaped);
  const std::string result = escaped;
  kvl::RuntimeFree(escaped);
  // Only apostrophes changed, each into "&apos;".
  check(unescaped(result) == unescaped(text));
  check(result.size() >= std::strlen(text.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string terminated = text.c_str();  // the texts arrive NUL-terminated
  switch (data[0] % 3) {
    case 0:
      forwarded(terminated);
      break;
    case 1:
      association(terminated);
      break;
    default:
      document(terminated);
      break;
  }
  return 0;
}
