// Runs the built device tool as people and scripts do, for the tests, and
// reads what it left in host files.
#pragma once

#include <filesystem>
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

}  // namespace device_tool_testing
