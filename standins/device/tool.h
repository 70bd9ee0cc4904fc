// The device tool's commands. Each takes the words after its name and
// returns the process exit code: 0 done, 1 failed, 2 wrong use.
#pragma once

#include <ce/base.h>

#include <string>
#include <vector>

namespace device_tool {

using Args = std::vector<std::string>;

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kWrongUse = 2;

int runCreate(const Args& args);
int runInstall(const Args& args);
int runList(const Args& args);
int runRegistry(const Args& args);
int runProfile(const Args& args);
int runSensor(const Args& args);
int runTap(const Args& args);
int runRun(const Args& args);
int runScreen(const Args& args);

// Prints "device: <message>" on stderr and returns `code`.
int complain(int code, const std::string& message);

// The platform's text for a status code ("path not found (3)").
std::string describeError(ce::DWORD code);

// Makes every missing folder of a device folder path; false with the error.
bool makeDeviceFolders(const std::u16string& folder, ce::DWORD& error);

}  // namespace device_tool
