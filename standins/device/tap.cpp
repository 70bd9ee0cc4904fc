// device tap: opens a device file as the device shell does when it is
// tapped (ShellExecuteEx, no verb): a program starts, a file starts the
// program its extension is registered for in HKCR, a shortcut its target.
#include "tool.h"

#include <ce/process.h>
#include <ce/shell.h>
#include <ce/utf16.h>

#include <cstdio>

namespace device_tool {

int runTap(const Args& args) {
  if (args.size() != 1) return complain(kWrongUse, "tap takes one device file");
  std::u16string file = ce::utf8ToWide(args[0]);
  ce::SHELLEXECUTEINFO info{};
  info.cbSize = sizeof info;
  info.fMask = ce::SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = file.c_str();
  info.nShow = ce::SW_SHOW;
  if (!ce::ShellExecuteEx(&info))
    return complain(kFailed, "cannot open " + args[0] + ": " + describeError(ce::GetLastError()));
  std::printf("started process %u\n", ce::GetProcessId(info.hProcess));
  ce::CloseHandle(info.hProcess);
  return kDone;
}

}  // namespace device_tool
