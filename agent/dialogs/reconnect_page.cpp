// The reconnect options page: reconnection at logon and from the Reconnect
// button, each on or off and to active and disconnected sessions or to
// disconnected ones only.
#include "agent/dialogs/pages.h"

namespace kvl {
namespace {

using namespace dialogs;

// Shows two reconnect groups from the edit copy, records clicks there and copies the result to the
// configuration on apply. Each group is a pair of boxed values: (disconnected 0, active 0) is off,
// (1, 0) is disconnected sessions only and (1, 1) adds active ones. RunPage sets this pointer at
// WM_INITDIALOG and hands it to the three steps below.
AgentContext* gReconnectPageContext = nullptr;

// One reconnect group: its settings, its check box and its two radio buttons.
struct ReconnectGroup {
  // A member pointer, so one row reaches the same group in both the edit copy and the
  // configuration.
  ReconnectSettings AgentConfig::*settings;
  int box;
  int disconnectedOnly;  // the lower id of the pair
  int activeAndDisconnected;
};

constexpr ReconnectGroup kGroups[] = {
    {&AgentConfig::reconnectFromLogon, kLogonReconnectBox, kLogonDisconnectedOnly,
     kLogonActiveAndDisconnected},
    {&AgentConfig::reconnectFromButton, kButtonReconnectBox, kButtonDisconnectedOnly,
     kButtonActiveAndDisconnected},
};

void setValues(ReconnectSettings& settings, uint32_t disconnected, uint32_t active) {
  SetBoxedValue(&settings.disconnected, disconnected);
  SetBoxedValue(&settings.active, active);
}

// An absent value counts as 0, so a group never configured is off.
bool bothOff(const ReconnectSettings& settings) {
  return BoxedValue(settings.disconnected) == 0 && BoxedValue(settings.active) == 0;
}

void enableRadios(ce::HWND page, const ReconnectGroup& group, bool enable) {
  ce::EnableWindow(ce::GetDlgItem(page, group.disconnectedOnly), enable ? 1 : 0);
  ce::EnableWindow(ce::GetDlgItem(page, group.activeAndDisconnected), enable ? 1 : 0);
}

// CheckRadioButton clears the whole id range before checking one, so the lower id must come first.
// The ranges 199-200 and 201-202 do not touch each other.
void select(ce::HWND page, const ReconnectGroup& group, int id) {
  ce::CheckRadioButton(page, group.disconnectedOnly, group.activeAndDisconnected, id);
}

void initReconnectPage(ce::HWND page, AgentContext* context) {
  for (const ReconnectGroup& group : kGroups) {
    const ReconnectSettings& settings = context->editCopy.*group.settings;
    ce::EnableWindow(ce::GetDlgItem(page, group.box), settings.modifiable ? 1 : 0);
    enableRadios(page, group, settings.modifiable != 0);
    if (bothOff(settings)) {
      // Even a modifiable group has its radio buttons disabled while it is off; ticking its box
      // enables them.
      enableRadios(page, group, false);
      continue;
    }
    SetCheck(page, 1, group.box);
    select(page, group,
           BoxedValue(settings.active) ? group.activeAndDisconnected : group.disconnectedOnly);
  }
}

void reconnectPageCommand(ce::HWND page, AgentContext* context, ce::WPARAM wParam) {
  const int id = ce::LOWORD(wParam);
  for (const ReconnectGroup& group : kGroups) {
    ReconnectSettings& settings = context->editCopy.*group.settings;
    if (id == group.box) {
      const bool on = IsChecked(page, group.box) != 0;
      enableRadios(page, group, on);
      // Ticking an off group picks (1, 1). Unticking merely disables the radio buttons, so a group
      // at (1, 0) that is unticked and ticked again keeps its choice.
      if (on && bothOff(settings)) {
        setValues(settings, 1, 1);
        select(page, group, group.activeAndDisconnected);
      }
    } else if (id == group.disconnectedOnly) {
      setValues(settings, 1, 0);
    } else if (id == group.activeAndDisconnected) {
      setValues(settings, 1, 1);
    }
  }
}

void applyReconnectPage(ce::HWND page, AgentContext* context) {
  for (const ReconnectGroup& group : kGroups) {
    ReconnectSettings& settings = context->editCopy.*group.settings;
    // The off state is stored only now, before the copy, so that unticking can be undone until the
    // page applies.
    if (!IsChecked(page, group.box)) setValues(settings, 0, 0);
    CopyReconnectSettings(&(context->configuration.*group.settings), &settings);
  }
}

constexpr PageKind kReconnectPage{&gReconnectPageContext, initReconnectPage, reconnectPageCommand,
                                  applyReconnectPage,     nullptr,           false};

}  // namespace

ce::BOOL ReconnectPageProc(ce::HWND page, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam) {
  return RunPage(kReconnectPage, page, message, wParam, lParam);
}

}  // namespace kvl
