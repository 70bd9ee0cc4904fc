// Fuzz target for the "-launch" lines other processes forward: a launch only
// comes from a launch line, with a non-empty name and parameters that hold no
// angle bracket; the timing is either kept (the last content cleared) or
// started again from the pending stamp. The input is the line, then after a
// NUL byte the last content address, then 16 bytes of stamps.
#include "agent/shell/enumeration/enumeration.h"
#include "agent/shell/enumeration/needs.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Seen {
  bool launched = false;
  std::string name;
  std::string parameters;
} seen;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

namespace kvl {
void Applnch_LaunchByName(AgentContext*, const char* name, const char* parameters,
                          const AppNameNode*, const uint32_t*, uint32_t) {
  seen.launched = true;
  seen.name = name;
  seen.parameters = parameters;
}
}  // namespace kvl

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string line = input.substr(0, split);
  std::string rest = split == std::string::npos ? "" : input.substr(split + 1);
  uint64_t stamps[2] = {};
  if (rest.size() >= sizeof stamps) {
    std::memcpy(stamps, rest.data() + rest.size() - sizeof stamps, sizeof stamps);
    rest.resize(rest.size() - sizeof stamps);
  }
  const std::string last = rest.substr(0, std::min(rest.find('\0'), size_t{259}));

  auto state = std::make_unique<kvl::AgentState>();
  kvl::RequestTimingBlock& timing = state->context.timing;
  std::memcpy(timing.lastContentAddress, last.data(), last.size());
  timing.startOfRequest = stamps[0];
  timing.pendingTimeStamp = stamps[1];
  timing.enumResponse = 7;
  seen = Seen{};
  check(kvl::HandleForwardedCommandLine(nullptr, line.c_str(), 1, state.get()) == 0);

  const size_t word = line.find_first_not_of(" \t");
  const size_t wordEnd = word == std::string::npos ? word : line.find_first_of(" \t", word);
  const std::string first =
      word == std::string::npos
          ? ""
          : line.substr(word, wordEnd == std::string::npos ? std::string::npos : wordEnd - word);
  const bool launchLine = first.size() == 7 && (strncasecmp(first.c_str(), "-launch", 7) == 0 ||
                                                strncasecmp(first.c_str(), "/launch", 7) == 0);
  if (!launchLine) {
    // Not a launch line: nothing launched, the timing untouched.
    check(!seen.launched);
    check(timing.enumResponse == 7 && timing.startOfRequest == stamps[0]);
    check(last == timing.lastContentAddress);
    return 0;
  }
  if (seen.launched) {
    check(!seen.name.empty());
    check(seen.name.find_first_of("<>") == std::string::npos);
    check(seen.parameters.find_first_not_of(" \t") != std::string::npos);
    check(seen.parameters.find_first_of("<>") == std::string::npos);
    check(line.find("<" + seen.name + ">" + seen.parameters) != std::string::npos);
  }
  const bool kept = timing.enumResponse == 7;
  if (kept) {
    check(timing.lastContentAddress[0] == 0);
    check(timing.startOfRequest == stamps[0]);
    check(!last.empty() && stamps[1] >= stamps[0] && stamps[1] - stamps[0] < 5000);
  } else {
    check(timing.startOfRequest == stamps[1]);
    check(timing.pendingTimeStamp == 0);
  }
  return 0;
}
