// hubagent.exe: the entry of the agent program. The process ends through
// ExitProcess once the runtime is down, so no thread still running (a status
// popup, an HTTP worker) outlives the order of the shut-down.
#include "agent/dialogs/dialogs.h"
#include "agent/shell/shell.h"

#include <ce/module.h>
#include <ce/process.h>

int main() {
  ce::HMODULE module = ce::GetModuleHandleW(nullptr);
  kvl::RegisterAllAgentResources(module);
  // The configuration download asks dialog 120 for an address it lacks.
  kvl::ConnectServerAddressDialog();
  int code = kvl::RunAgentProcess(module, nullptr, ce::GetCommandLineW(), ce::SW_SHOWNORMAL);
  ce::ExitProcess(static_cast<ce::UINT>(code));
}
