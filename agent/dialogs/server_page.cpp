// The server page: the configuration address (changed only through the
// server-address dialog), the logon mode and the stored save-password choice.
#include "agent/dialogs/pages.h"

namespace kvl {
namespace {

using namespace dialogs;

constexpr ce::UINT kPromptUserString = 127;
constexpr ce::UINT kAnonymousLogonString = 126;

AgentContext* gServerPageContext = nullptr;

// Each entry of the logon list carries the method it was listed for, so the
// apply step stores exactly what the user saw, whatever the list holds.
int methodOfEntry(ce::HWND page, int entry) {
  // The list has no selection when the entry is negative, so there is no item data to ask for and
  // the answer is -1, meaning no method.
  if (entry < 0) return -1;
  const ce::LRESULT data = ce::SendDlgItemMessageW(page, kLogonList, ce::CB_GETITEMDATA,
                                                   static_cast<ce::WPARAM>(entry), 0);
  // The range check turns both a failed lookup, which answers CB_ERR (-1), and item data that is
  // no known method into -1. Callers can therefore store or compare a result of 0 or more without
  // checking it again.
  return data >= 0 && data < static_cast<ce::LRESULT>(kLogonMethodCount) ? static_cast<int>(data)
                                                                         : -1;
}

bool promptSelected(ce::HWND page) {
  return methodOfEntry(page, GetComboSel(page, kLogonList)) == static_cast<int>(kLogonPrompt);
}

// Adds one entry, tags it with its method and returns its position. The position is the count less
// one: after the second entry the count is 2 and the result 1. This relies on the list appending
// entries; in a sorting list the tag could land on another entry.
int addLogonEntry(AgentContext* context, ce::HWND page, ce::UINT stringId, uint32_t method) {
  AddComboStringId(InstanceOf(context), page, kLogonList, stringId);
  const int entry =
      static_cast<int>(ce::SendDlgItemMessageW(page, kLogonList, ce::CB_GETCOUNT, 0, 0)) - 1;
  ce::SendDlgItemMessageW(page, kLogonList, ce::CB_SETITEMDATA, static_cast<ce::WPARAM>(entry),
                          method);
  return entry;
}

// Gives false and a value of 0 when the choice cannot be read, so callers test the result before
// they trust the number.
bool storedSavePassword(uint32_t* value) {
  *value = 0;
  return ReadSavePasswordChoice(value) == ce::ERROR_SUCCESS;
}

// Fills the controls from editCopy, whereas applyServerPage writes to configuration.
void initServerPage(ce::HWND page, AgentContext* context) {
  AgentConfig& edit = context->editCopy;
  SetItemTextEnabled(page, edit.configUrl, kUrlEdit, 0);
  ce::HWND change = ce::GetDlgItem(page, kChangeButton);
  ce::ShowWindow(change, ce::SW_SHOW);
  ce::EnableWindow(change, edit.configUrlModifiable ? 1 : 0);

  ce::SendDlgItemMessageW(page, kLogonList, ce::CB_RESETCONTENT, 0, 0);
  int positions[kLogonMethodCount];
  // A position of -1 marks a method that has no entry in the list.
  for (int& position : positions) position = -1;
  if (edit.logon.allowPrompt)
    positions[kLogonPrompt] = addLogonEntry(context, page, kPromptUserString, kLogonPrompt);
  if (edit.logon.allowAnonymous)
    positions[kLogonAnonymous] =
        addLogonEntry(context, page, kAnonymousLogonString, kLogonAnonymous);
  const uint32_t* method = edit.logon.logonMethod;
  // The tests must stay in this order: null before the read, then the range before the value
  // indexes positions. With only anonymous logon allowed and prompt stored, anonymous sits at 0,
  // positions[kLogonPrompt] is still -1, and prompt is added and selected at 1.
  if (method == nullptr || *method >= kLogonMethodCount || positions[*method] < 0) {
    SetBoxedValue(&edit.logon.logonMethod, kLogonPrompt);
    positions[kLogonPrompt] = addLogonEntry(context, page, kPromptUserString, kLogonPrompt);
  }
  const int count =
      static_cast<int>(ce::SendDlgItemMessageW(page, kLogonList, ce::CB_GETCOUNT, 0, 0));
  ce::EnableWindow(ce::GetDlgItem(page, kLogonList), edit.logon.modifiable && count > 1 ? 1 : 0);
  SetComboSel(page, kLogonList, positions[BoxedValue(edit.logon.logonMethod) % kLogonMethodCount]);

  ce::HWND save = ce::GetDlgItem(page, kSavePasswordBox);
  if (!edit.logon.enableSavePassword) {
    ce::ShowWindow(save, ce::SW_HIDE);
    return;
  }
  ce::ShowWindow(save, ce::SW_SHOW);
  // This reads the selection back from the list, so it has to come after SetComboSel above.
  if (!promptSelected(page)) {
    ce::EnableWindow(save, 0);
    return;
  }
  ce::EnableWindow(save, 1);
  uint32_t stored = 0;
  SetCheck(page, storedSavePassword(&stored) && stored == 1 ? 1 : 0, kSavePasswordBox);
}

void serverPageCommand(ce::HWND page, AgentContext* context, ce::WPARAM wParam) {
  switch (ce::LOWORD(wParam)) {
    case kChangeButton:
      // The result is not needed here: a configuration received while propertiesSheetHold is set
      // reaches the registered windows as WM_PAGE_REINIT.
      RunServerAddressDialog(context, page);
      break;
    case kLogonList: {
      const LogonSettings& logon = context->configuration.logon;
      if (!logon.enableSavePassword || !logon.allowPrompt) break;
      const bool prompt = promptSelected(page);
      ce::EnableWindow(ce::GetDlgItem(page, kSavePasswordBox), prompt ? 1 : 0);
      uint32_t stored = 0;
      if (prompt && storedSavePassword(&stored) && stored != 0) SetCheck(page, 1, kSavePasswordBox);
      break;
    }
    default:
      break;
  }
}

void applyServerPage(ce::HWND page, AgentContext* context) {
  LogonSettings& logon = context->configuration.logon;
  // Gives the method a value before the list is read, so it is set even when no entry is selected.
  // A method of -1 below then leaves it as it is.
  if (logon.logonMethod == nullptr) SetBoxedValue(&logon.logonMethod, kLogonPrompt);
  const int method = methodOfEntry(page, GetComboSel(page, kLogonList));
  if (method >= 0) SetBoxedValue(&logon.logonMethod, static_cast<uint32_t>(method));
  // With another logon method selected the stored choice is left untouched, not reset to 0.
  if (method == static_cast<int>(kLogonPrompt) && logon.enableSavePassword)
    WriteSavePasswordChoice(IsChecked(page, kSavePasswordBox) ? 1 : 0);
}

constexpr PageKind kServerPage{&gServerPageContext, initServerPage, serverPageCommand,
                               applyServerPage,     nullptr,        true};

}  // namespace

ce::BOOL ServerPageProc(ce::HWND page, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam) {
  return RunPage(kServerPage, page, message, wParam, lParam);
}

}  // namespace kvl
