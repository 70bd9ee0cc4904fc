// Runs the built device tool as people and scripts do, for the tests, and
// reads what it left in host files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace device_tool_testing {

struct ToolRun {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// Runs the tool with the arguments, as they are (no shell in between).
ToolRun runTool(const std::vector<std::string>& args);

std::string readHost(const std::filesystem::path& path);

// The lines of a record a program wrote, and whether one starts with `prefix`.
std::vector<std::string> readLines(const std::filesystem::path& path);
bool hasLine(const std::vector<std::string>& lines, const std::string& prefix);

// Waits on what the programs write (records, windows, files) until it shows
// what the test waits for, looking again every 10 ms; false after the bound.
bool eventually(const std::function<bool()>& condition, int boundMs = 30000);

}  // namespace device_tool_testing
