// QDIcon's command line is a marker file's path that the shell hands over:
// any UTF-16 line gives either nothing to start or a command whose name part
// came from the line and cannot leave the launcher's quotes.
#include "launchers/qdicon/qdicon.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string line(size / 2, u'\0');
  if (!line.empty()) std::memcpy(line.data(), data, line.size() * 2);
  line = line.c_str();  // a command line ends at its first NUL
  for (bool terminal : {false, true}) {
    qdicon::StarterCommand command;
    if (!qdicon::BuildStarterCommand(line, terminal, u"\\K\\", 42, command)) continue;
    std::u16string prefix = u"/T=42 ";
    if (command.commandLine.compare(0, prefix.size(), prefix) != 0) std::abort();
    if (terminal) {
      // "<stamp> "<name>"": exactly two quotes, the name between them.
      size_t quotes = 0;
      for (char16_t c : command.commandLine) quotes += c == u'"';
      if (quotes != 2 || command.commandLine.back() != u'"') std::abort();
    }
  }
  return 0;
}
