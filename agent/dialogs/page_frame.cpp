// The frame every property page runs in, and the agent context's list of
// windows that hear WM_PAGE_REINIT.
#include "agent/dialogs/pages.h"

#include "agent/dialogs/open_dialogs.h"
#include "agent/portal/outstanding_blocks.h"

#include <algorithm>

namespace kvl::dialogs {

void RegisterWindow(AgentContext* context, ce::HWND window) {
  if (context->registeredWindowCount >= static_cast<uint32_t>(kRegisteredWindowSlots)) return;
  context->registeredWindows[context->registeredWindowCount++] = window;
}

void UnregisterWindow(AgentContext* context, ce::HWND window) {
  void** begin = context->registeredWindows;
  void** end = begin + std::min<uint32_t>(context->registeredWindowCount, kRegisteredWindowSlots);
  void** kept = std::remove(begin, end, static_cast<void*>(window));
  std::fill(kept, end, nullptr);
  context->registeredWindowCount = static_cast<uint32_t>(kept - begin);
}

bool ShowWaitCursorWhenBusy(const AgentContext* context) {
  if (context == nullptr || !context->busy) return false;
  ce::SetCursor(ce::LoadCursorW(nullptr, ce::IDC_WAIT));
  return true;
}

namespace {

// The sheet ends as its "Cancel" button ends it: no page applies.
void cancelSheet(ce::HWND sheet) {
  ce::SendMessageW(sheet, ce::PSM_PRESSBUTTON, ce::PSBTN_CANCEL, 0);
}

void placeAndFill(const PageKind& kind, ce::HWND page, AgentContext* context) {
  ce::SetWindowPos(page, nullptr, kPageX, kPageY, 0, 0, ce::SWP_NOSIZE);
  if (kind.init) kind.init(page, context);
}

// The sheet leaves a page (another tab or OK) only when the page's answer
// to WM_PAGE_MARK is 1. The answer is registered while it is asked for: the
// page writes only into an answer handed out this way.
ce::BOOL refuseLeavingUnlessMarked(ce::HWND page) {
  uint32_t answer = 1;
  RegisterOutstandingBlock(&answer);
  ce::SendMessageW(page, WM_PAGE_MARK, 0, reinterpret_cast<ce::LPARAM>(&answer));
  TakeOutstandingBlock(&answer);
  ce::SetWindowLongW(page, ce::DWL_MSGRESULT, answer == 1 ? 0 : 1);
  return 1;
}

}  // namespace

ce::BOOL RunPage(const PageKind& kind, ce::HWND page, ce::UINT message, ce::WPARAM wParam,
                 ce::LPARAM lParam) {
  // The sheet a page sits in is open while the page is: entered by the page
  // that starts first, and left by the first to go when the sheet closes.
  if (message == ce::WM_INITDIALOG) EnterOpenDialog(ce::GetParent(page), cancelSheet);
  if (message == ce::WM_DESTROY) LeaveOpenDialog(ce::GetParent(page));
  if (message == ce::WM_INITDIALOG) {
    const auto* description = reinterpret_cast<const ce::PROPSHEETPAGEW*>(lParam);
    AgentContext* context =
        description ? reinterpret_cast<AgentContext*>(description->lParam) : nullptr;
    *kind.context = context;
    if (context == nullptr) return 1;
    RegisterWindow(context, page);
    placeAndFill(kind, page, context);
    return 1;
  }
  AgentContext* context = *kind.context;
  if (context == nullptr) return 0;
  // The pages' private messages come only from the agent itself.
  if ((message == WM_PAGE_MARK || message == WM_PAGE_REINIT) && !MessageFromOwnProcess()) return 0;
  switch (message) {
    case ce::WM_SETCURSOR:
      return ShowWaitCursorWhenBusy(context) ? 1 : 0;
    case WM_PAGE_MARK: {
      auto* answer = reinterpret_cast<uint32_t*>(lParam);
      if (!TakeOutstandingBlock(answer)) return 0;
      *answer = 1;
      return kind.mark ? kind.mark(page, context, answer) : 1;
    }
    case WM_PAGE_REINIT:
      if (kind.initAgainOnReinit) placeAndFill(kind, page, context);
      return 1;
    case ce::WM_NOTIFY: {
      const auto* header = reinterpret_cast<const ce::NMHDR*>(lParam);
      if (header == nullptr || kind.apply == nullptr) return 0;
      if (header->code == ce::PSN_APPLY) {
        kind.apply(page, context);
        return 1;
      }
      if (header->code == ce::PSN_KILLACTIVE) return refuseLeavingUnlessMarked(page);
      return 0;
    }
    case ce::WM_COMMAND:
      if (kind.command == nullptr) return 0;
      kind.command(page, context, wParam);
      return 1;
    default:
      return 0;
  }
}

}  // namespace kvl::dialogs
