// The agent's modal dialogs that are open, so that the agent's end can close
// them as cancelled instead of waiting for the user to.
#pragma once

#include <ce/user.h>

namespace kvl::dialogs {

// Ends the dialog as its "Cancel" does.
using CancelDialog = void (*)(ce::HWND dialog);

// A dialog enters when it starts (again: no second entry) and leaves when it
// goes.
void EnterOpenDialog(ce::HWND dialog, CancelDialog cancel);
void LeaveOpenDialog(ce::HWND dialog);

}  // namespace kvl::dialogs
