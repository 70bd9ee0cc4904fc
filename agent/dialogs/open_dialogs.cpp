// The list of the agent's open modal dialogs and their cancel steps.
#include "agent/dialogs/open_dialogs.h"

#include "agent/dialogs/dialogs.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kvl {
namespace {

struct OpenDialog {
  ce::HWND window;
  dialogs::CancelDialog cancel;
};

std::mutex gLock;
std::vector<OpenDialog> gOpen;

}  // namespace

namespace dialogs {

void EnterOpenDialog(ce::HWND dialog, CancelDialog cancel) {
  if (dialog == nullptr || cancel == nullptr) return;
  std::lock_guard guard(gLock);
  for (const OpenDialog& open : gOpen)
    if (open.window == dialog) return;
  gOpen.push_back({dialog, cancel});
}

void LeaveOpenDialog(ce::HWND dialog) {
  std::lock_guard guard(gLock);
  std::erase_if(gOpen, [dialog](const OpenDialog& open) { return open.window == dialog; });
}

}  // namespace dialogs

bool CancelOpenDialogs() {
  std::vector<OpenDialog> open;
  {
    std::lock_guard guard(gLock);
    open = gOpen;
  }
  // The innermost first: a dialog opened over another ends before it. The
  // steps run without the lock, as ending a dialog makes it leave.
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    if (ce::IsWindow(it->window)) it->cancel(it->window);
  return !open.empty();
}

}  // namespace kvl
