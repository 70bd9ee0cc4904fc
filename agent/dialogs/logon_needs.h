// What the logon dialog takes from the agent program (provided there, from
// its record of the Pocket PC shell's functions; tests give doubles).
#pragma once

#include <ce/user.h>

// 1 on a Pocket PC, where the dialog raises and lowers the input panel.
int LogonIsPocketPc();
// Calls the shell's "SHSipPreference" with the state (0 up, 2 down).
void LogonSipPreference(ce::HWND window, ce::DWORD state);
