// seslaunch.exe: the entry of the program. The process ends through
// ExitProcess, so a worker still waiting for the job lock stops where it is.
#include "launchers/seslaunch/seslaunch.h"

#include <ce/module.h>
#include <ce/process.h>

int main() {
  int code = seslaunch::sesLauMain(ce::GetModuleHandleW(nullptr), ce::GetCommandLineW());
  ce::ExitProcess(static_cast<ce::UINT>(code));
}
