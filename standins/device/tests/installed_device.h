// A device made by the device tool with the built programs installed
// (BUILD_TREE), for tests that run the programs as processes of their own.
// Every process still running a program of its file system is ended when it
// goes, engines started a moment ago included.
#pragma once

#include "tool_run.h"

#include <ce/kernel.h>
#include <ce/process.h>
#include <ce/testing/device.h>
#include <ce/testing/helper_process.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace device_tool_testing {

struct Started {
  ce::HANDLE process = nullptr;
  ce::DWORD pid = 0;
};

class InstalledDevice {
 public:
  explicit InstalledDevice(const std::function<void(ce::device::Profile&)>& adjust = {})
      : device_(adjust) {
    ToolRun created = runTool({"create"});
    EXPECT_EQ(created.exitCode, 0) << created.output;
    ToolRun installed = runTool({"install", BUILD_TREE});
    EXPECT_EQ(installed.exitCode, 0) << installed.output;
  }

  // Passes repeat until no program is left, since a program may start another.
  ~InstalledDevice() {
    for (ce::HANDLE process : started_) ce::CloseHandle(process);
    for (int pass = 0; pass < 50; ++pass) {
      std::vector<pid_t> found = running();
      if (found.empty()) return;
      for (pid_t pid : found) ::kill(pid, SIGKILL);
      for (pid_t pid : found) ce::kernel::testing::waitForExit(pid, kEndBoundMs);
    }
  }

  InstalledDevice(const InstalledDevice&) = delete;
  InstalledDevice& operator=(const InstalledDevice&) = delete;

  std::filesystem::path folder() const { return device_.folder(); }
  std::filesystem::path fs() const { return device_.fs(); }

  // The processes running a program of this device's file system whose file
  // name ends with `program` (any program when empty).
  std::vector<pid_t> running(const std::string& program = "") const {
    const std::string prefix = std::filesystem::weakly_canonical(device_.fs()).string() + "/";
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", ec).string();
      if (ec || exe.rfind(prefix, 0) != 0) continue;
      if (exe.size() >= program.size() &&
          exe.compare(exe.size() - program.size(), program.size(), program) == 0)
        found.push_back(std::stoi(name));
    }
    return found;
  }

  // Starts the program with the line; its process handle is closed with the
  // device unless `keep` is false (the caller's then).
  Started start(const char16_t* program, const std::u16string& line, bool keep = true) {
    std::u16string copy = line;
    ce::STARTUPINFOW startup{};
    ce::PROCESS_INFORMATION info{};
    Started s;
    if (!ce::CreateProcessW(program, copy.data(), nullptr, nullptr, ce::FALSE, 0, nullptr, nullptr,
                            &startup, &info)) {
      ADD_FAILURE() << "cannot start " << ce::wideToUtf8(program);
      return s;
    }
    ce::CloseHandle(info.hThread);
    s.process = info.hProcess;
    s.pid = info.dwProcessId;
    if (keep) started_.push_back(info.hProcess);
    return s;
  }

 private:
  static constexpr int kEndBoundMs = 60000;

  ce::testing::TempDevice device_;
  std::vector<ce::HANDLE> started_;
};

}  // namespace device_tool_testing
