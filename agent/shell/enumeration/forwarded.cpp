// "-launch" lines that other instances forward: "-launch <name> parameters".
// A line that repeats the last launch's content within a few seconds keeps
// that launch's timing; any other starts a new one.
#include "agent/shell/enumeration/enumeration.h"

#include "agent/entries/entries.h"
#include "agent/shell/enumeration/needs.h"

#include "common/strings/compare.h"

#include <cstring>
#include <string>
#include <string_view>

namespace kvl {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kBrackets = "<>";
constexpr const char* kLaunchWords[] = {"-launch", "/launch"};

struct ForwardedLaunch {
  std::string name;
  std::string parameters;  // with its leading blank; empty when none
};

bool isLaunchWord(std::string_view word) {
  for (const char* known : kLaunchWords)
    if (word.size() == std::strlen(known) && StrNICmpMb(word.data(), known, word.size()) == 0)
      return true;
  return false;
}

// False when the line is no launch line at all.
bool splitLine(std::string_view line, ForwardedLaunch* launch) {
  const size_t wordStart = line.find_first_not_of(kBlanks);
  if (wordStart == std::string_view::npos) return false;
  const size_t wordEnd = std::min(line.find_first_of(kBlanks, wordStart), line.size());
  if (!isLaunchWord(line.substr(wordStart, wordEnd - wordStart))) return false;
  std::string_view rest = line.substr(wordEnd);
  // The name is the text inside the angle brackets.
  const size_t open = rest.find_first_not_of(kBlanks);
  if (open == std::string_view::npos || rest[open] != '<') return true;
  const size_t close = rest.find_first_of(kBrackets, open + 1);
  if (close == std::string_view::npos || rest[close] != '>') return true;
  launch->name = rest.substr(open + 1, close - open - 1);
  std::string_view parameters = rest.substr(close + 1);
  parameters =
      parameters.substr(0, std::min(parameters.find_first_of(kBrackets), parameters.size()));
  if (parameters.find_first_not_of(kBlanks) != std::string_view::npos)
    launch->parameters = parameters;
  return true;
}

void resetTiming(RequestTimingBlock* timing) {
  const uint64_t pending = timing->pendingTimeStamp;
  *timing = RequestTimingBlock{};
  timing->startOfRequest = pending;
}

}  // namespace

int HandleForwardedCommandLine(void* /*window*/, const char* line, int /*flag*/,
                               AgentState* state) {
  if (state == nullptr || line == nullptr) return 0;
  ForwardedLaunch launch;
  if (!splitLine(line, &launch)) return 0;

  RequestTimingBlock& timing = state->context.timing;
  const char* last = timing.lastContentAddress;
  const uint64_t sinceStart = timing.pendingTimeStamp - timing.startOfRequest;
  if (last[0] != 0 && !launch.parameters.empty() &&
      launch.parameters.find(last) != std::string::npos &&
      timing.pendingTimeStamp >= timing.startOfRequest && sinceStart < kForwardedLaunchWindowMs)
    timing.lastContentAddress[0] = 0;
  else
    resetTiming(&timing);

  if (launch.name.empty() || launch.parameters.empty()) return 0;
  Applnch_LaunchByName(&state->context, launch.name.c_str(), launch.parameters.c_str(),
                       FindAppNameNode(&state->context, launch.name.c_str()), nullptr, 0);
  return 0;
}

}  // namespace kvl
