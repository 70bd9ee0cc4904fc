// The application refresh page: refresh at start, at a launch and on an
// hourly interval, with the hours typed as digits only.
#include "agent/dialogs/pages.h"

namespace kvl {
namespace {

using namespace dialogs;

// Binds two plain check boxes and an hourly interval to the edit copy, then copies the refresh
// settings to the configuration on apply. Box clicks are stored at once, whereas the hours are
// read when the page applies. RunPage sets this pointer before it calls any step.
AgentContext* gRefreshPageContext = nullptr;

// A check box bound to a setting of the edit copy.
struct RefreshBox {
  int id;
  BoxedSetting AgentConfig::*setting;
};
// The interval box is not listed, as it also controls the hours field.
constexpr RefreshBox kPlainBoxes[] = {
    {kRefreshOnStartBox, &AgentConfig::refreshOnApplicationStart},
    {kRefreshOnLaunchBox, &AgentConfig::refreshOnResourceRequest},
};

void initRefreshPage(ce::HWND page, AgentContext* context) {
  AgentConfig& edit = context->editCopy;
  for (const RefreshBox& box : kPlainBoxes) {
    const BoxedSetting& setting = edit.*box.setting;
    SetCheck(page, BoxedValue(setting.value), box.id);
    ce::EnableWindow(ce::GetDlgItem(page, box.id), setting.modifiable ? 1 : 0);
  }
  SetCheckAndEnable(page, BoxedValue(edit.refreshPoll.value), kRefreshPollBox, kRefreshHoursEdit,
                    edit.refreshPoll.modifiable ? 1 : 0);
  // A locked interval disables both controls, even when its box is ticked.
  if (!edit.refreshPoll.modifiable) {
    ce::EnableWindow(ce::GetDlgItem(page, kRefreshPollBox), 0);
    ce::EnableWindow(ce::GetDlgItem(page, kRefreshHoursEdit), 0);
  }
  // An absent period shows as 0. Setting the text makes the edit control notify its parent, so
  // refreshPageCommand can run during this call.
  ce::SetDlgItemInt(page, kRefreshHoursEdit, BoxedValue(edit.refreshPollPeriod), 0);
}

void refreshPageCommand(ce::HWND page, AgentContext* context, ce::WPARAM wParam) {
  AgentConfig& edit = context->editCopy;
  const int id = ce::LOWORD(wParam);
  for (const RefreshBox& box : kPlainBoxes) {
    // The box has already toggled itself when the click arrives, so this reads the new state.
    if (id == box.id)
      SetBoxedValue(&(edit.*box.setting).value, static_cast<uint32_t>(IsChecked(page, id)));
  }
  if (id == kRefreshPollBox)
    SetBoxedValue(&edit.refreshPoll.value,
                  static_cast<uint32_t>(EnableIfChecked(page, kRefreshPollBox, kRefreshHoursEdit,
                                                        edit.refreshPoll.modifiable)));
  if (id == kRefreshHoursEdit) KeepDigitsOnly(page, kRefreshHoursEdit);
}

void applyRefreshPage(ce::HWND page, AgentContext* context) {
  AgentConfig& edit = context->editCopy;
  // Must precede the copy, which takes the period from the edit copy. An empty or too large number
  // reads as 0, just like a typed 0.
  SetBoxedValue(&edit.refreshPollPeriod, ce::GetDlgItemInt(page, kRefreshHoursEdit, nullptr, 0));
  CopyRefreshSettings(&context->configuration, &edit);
}

constexpr PageKind kRefreshPage{&gRefreshPageContext, initRefreshPage, refreshPageCommand,
                                applyRefreshPage,     nullptr,         false};

}  // namespace

ce::BOOL AppRefreshPageProc(ce::HWND page, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam) {
  return RunPage(kRefreshPage, page, message, wParam, lParam);
}

}  // namespace kvl
