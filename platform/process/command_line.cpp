// The command line: how it travels to a started program, how a program
// started from a host shell gets one, and GetCommandLineW.
#include "process_internal.h"

#include <ce/utf16.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace ce {
namespace process::detail {

std::string encodeCommandLine(std::u16string_view commandLine) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(commandLine.size() * 4);
  for (char16_t unit : commandLine) {
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(unit >> shift) & 0xF]);
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::u16string> decodeCommandLine(std::string_view encoded) {
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::u16string out;
  out.reserve(encoded.size() / 4);
  for (size_t i = 0; i < encoded.size(); i += 4) {
    unsigned unit = 0;
    for (size_t j = 0; j < 4; ++j) {
      int digit = hexValue(encoded[i + j]);
      if (digit < 0) return std::nullopt;
      unit = (unit << 4) | static_cast<unsigned>(digit);
    }
    out.push_back(static_cast<char16_t>(unit));
  }
  return out;
}

std::u16string joinArguments(const std::vector<std::string>& arguments) {
  std::u16string out;
  bool first = true;
  for (const std::string& argument : arguments) {
    if (!first) out.push_back(u' ');
    first = false;
    bool quote = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
    if (quote) out.push_back(u'"');
    out.append(utf8ToWide(argument));
    if (quote) out.push_back(u'"');
  }
  return out;
}

namespace {

// The arguments this process was started with, from the host.
std::vector<std::string> hostArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct CommandLine {
  std::u16string text;

  CommandLine() {
    const char* encoded = std::getenv(kCommandLineVariable);
    std::optional<std::u16string> given;
    if (encoded) given = decodeCommandLine(encoded);
    if (given) {
      text = std::move(*given);
    } else {
      std::vector<std::string> arguments = hostArguments();
      if (!arguments.empty()) arguments.erase(arguments.begin());  // the program itself
      text = joinArguments(arguments);
    }
    // Meant for this program only: what it starts by other means must not
    // take it for its own.
    ::unsetenv(kCommandLineVariable);
  }
};

CommandLine& commandLine() {
  static CommandLine* instance = new CommandLine;  // lives until exit, on purpose
  return *instance;
}

// Takes the command line as the program loads, before anything else can
// start a process that would inherit the variable.
[[maybe_unused]] const bool kCommandLineTaken = (commandLine(), true);

}  // namespace
}  // namespace process::detail

LPCWSTR GetCommandLineW() { return process::detail::commandLine().text.c_str(); }

}  // namespace ce
