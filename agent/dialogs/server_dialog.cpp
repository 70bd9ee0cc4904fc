// The server-address dialog (template 120): the configuration address typed
// or prefilled, the download run while the dialog stands in for the
// controller window, the completion handed over from the main thread, and
// the received configuration applied.
#include "agent/dialogs/open_dialogs.h"
#include "agent/dialogs/pages.h"

#include "agent/portal/agent_key.h"
#include "agent/portal/config_url.h"
#include "agent/portal/download.h"
#include "agent/portal/outstanding_blocks.h"
#include "agent/portal/session_options.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/threads.h"
#include "common/narrow/narrow.h"
#include "common/narrow/windows.h"

#include <ce/shell.h>

#include <atomic>
#include <cstring>

namespace kvl {
namespace {

using namespace dialogs;

constexpr ce::UINT kWarningString = 226;
// "Config URL Backup" is read into the edit with at most this many bytes.
constexpr uint32_t kBackupUrlBytes = 1041;
constexpr ce::DWORD kSipUp = 0;
constexpr ce::DWORD kSipForceDown = 2;

// The context of the open dialog, for messages that carry none.
AgentContext* gServerDialogContext = nullptr;
// The dialog whose download is running: the completion reaches only it. A
// dialog that goes away while its download runs clears it, so a late
// completion is not sent to whatever window the context names by then.
std::atomic<ce::HWND> gDownloadingDialog{nullptr};

using SipPreference = ce::BOOL (*)(ce::HWND, ce::DWORD);

// On a Pocket PC the input panel follows the address edit.
void setInputPanel(ce::HWND dialog, ce::DWORD state) {
  if (!IsPocketPcShell()) return;
  static const SipPreference sip = [] {
    ce::HMODULE shell = AnsiLoadLibrary("\\windows\\aygshell.dll");
    return shell ? reinterpret_cast<SipPreference>(AnsiGetProcAddress(shell, "SHSipPreference"))
                 : nullptr;
  }();
  if (sip) sip(dialog, state);
}

void enableInput(ce::HWND dialog, bool enable) {
  for (int id : {ce::IDOK, ce::IDCANCEL, kUrlEdit})
    ce::EnableWindow(ce::GetDlgItem(dialog, id), enable ? 1 : 0);
}

void showUpdateFailed(AgentContext* context) {
  MessageBoxIds(InstanceOf(context), nullptr, kErrorCaption, kUpdateFailedText,
                ce::MB_ICONEXCLAMATION);
}

void prefill(ce::HWND dialog, AgentContext* context) {
  SetItemTextEnabled(dialog, context->editCopy.configUrl, kUrlEdit, 1);
  portal::RegKey key;
  if (portal::OpenAgentKey(false, key) != ce::ERROR_SUCCESS) return;
  const auto stored = portal::ReadStringValue(key.get(), "Config URL");
  if (stored && !stored->empty()) return;
  if (const auto backup = portal::ReadStringValue(key.get(), "Config URL Backup", kBackupUrlBytes))
    AnsiSetDlgItemText(dialog, kUrlEdit, backup->c_str());
}

// The edit's text, trimmed, as a pool-1 string (null when it cannot be read).
char* typedAddress(ce::HWND dialog) {
  char* text = nullptr;
  GetItemTextAlloc(dialog, &text, kUrlEdit);
  if (text == nullptr) return nullptr;
  TrimSpaces(text);
  return text;
}

void startDownload(ce::HWND dialog, AgentContext* context) {
  enableInput(dialog, false);
  context->savedWindow = context->controllerWindow;
  context->busy = 1;
  context->controllerWindow = dialog;
  gDownloadingDialog.store(dialog);

  char* address = typedAddress(dialog);
  if (address != nullptr) Cfgenum_NormalizeConfigUrlSlot(&address);
  const int started =
      address != nullptr &&
      Cfgenum_DownloadConfiguration(context->moduleInstance, dialog, kMainThread, kPool1, address,
                                    context, context, ServerUrlDownloadDone, 0, 0);
  FreeAndClearSlot(reinterpret_cast<void**>(&address));
  if (started) return;
  gDownloadingDialog.store(nullptr);
  enableInput(dialog, true);
  context->controllerWindow = context->savedWindow;
  context->busy = 0;
  showUpdateFailed(context);
}

void applyReceived(AgentContext* context) {
  AgentConfig& current = context->configuration;
  if (current.desktopIconLocation != nullptr)
    Cfgenum_DownloadDesktopIcon(kMainThread, kPool1, current.desktopIconLocation);
  else
    Cfgenum_SetDesktopIcon("", nullptr);
  if (!context->propertiesSheetHold) {
    DropStaleSessionSelections(&current);
    return;
  }
  CopyAgentConfig(&context->editCopy, &current);
  const uint32_t count =
      context->registeredWindowCount < static_cast<uint32_t>(kRegisteredWindowSlots)
          ? context->registeredWindowCount
          : static_cast<uint32_t>(kRegisteredWindowSlots);
  for (uint32_t i = 0; i < count; ++i)
    ce::SendMessageW(static_cast<ce::HWND>(context->registeredWindows[i]), WM_PAGE_REINIT, 0, 0);
  context->busy = 0;
}

void downloadDone(ce::HWND dialog, AgentContext* context, int result) {
  gDownloadingDialog.store(nullptr);
  context->controllerWindow = context->savedWindow;
  if (result == 0) {
    showUpdateFailed(context);
    enableInput(dialog, true);
    context->busy = 0;
    return;
  }
  AgentConfig& current = context->configuration;
  char* text = typedAddress(dialog);
  if (text != nullptr) {
    Cfgenum_ReplaceServerLocation(&current, text);
    if (current.configUrlForceDefault == 0 && current.configUrlModifiable == 1) {
      SetConfigString(&current.configUrl, text);
      Cfgenum_NormalizeConfigUrlSlot(&current.configUrl);
    }
  }
  applyReceived(context);
  ce::EndDialog(dialog, 1);
  FreeAndClearSlot(reinterpret_cast<void**>(&text));
  context->busy = 0;
}

// Ends the dialog with 0, the address typed not taken. At the agent's end
// this happens during a download too: the dialog's end gives the context its
// window back, and the download's completion then finds no dialog.
void cancel(ce::HWND dialog) {
  setInputPanel(dialog, kSipForceDown);
  ce::EndDialog(dialog, 0);
}

void onCommand(ce::HWND dialog, AgentContext* context, ce::WPARAM wParam) {
  const int id = ce::LOWORD(wParam);
  if (id == kUrlEdit && ce::HIWORD(wParam) == ce::EN_SETFOCUS) {
    setInputPanel(dialog, kSipUp);
    return;
  }
  if (id != ce::IDOK && id != ce::IDCANCEL) return;
  setInputPanel(dialog, kSipForceDown);
  if (context->busy) return;
  if (id == ce::IDOK)
    startDownload(dialog, context);
  else
    cancel(dialog);
}

// A dialog torn down while its download runs (its thread told to quit) gives
// the context its window back; the download's completion then finds no dialog.
void onDestroy(ce::HWND dialog, AgentContext* context) {
  ce::HWND expected = dialog;
  if (gDownloadingDialog.compare_exchange_strong(expected, nullptr)) {
    context->controllerWindow = context->savedWindow;
    context->busy = 0;
  }
  UnregisterWindow(context, dialog);
  if (gServerDialogContext == context) gServerDialogContext = nullptr;
}

}  // namespace

ce::BOOL ServerUrlDlgProc(ce::HWND dialog, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam) {
  if (message == ce::WM_INITDIALOG) {
    auto* context = reinterpret_cast<AgentContext*>(lParam);
    gServerDialogContext = context;
    if (context == nullptr) return 1;
    EnterOpenDialog(dialog, cancel);
    RegisterWindow(context, dialog);
    context->busy = 0;
    char warning[kBackupUrlBytes] = {};
    AnsiLoadString(InstanceOf(context), kWarningString, warning, sizeof warning);
    AnsiSetDlgItemText(dialog, kUrlWarning, warning);
    prefill(dialog, context);
    return 1;
  }
  if (message == ce::WM_DESTROY) LeaveOpenDialog(dialog);
  AgentContext* context = gServerDialogContext;
  if (context == nullptr) return 0;
  switch (message) {
    case ce::WM_COMMAND:
      onCommand(dialog, context, wParam);
      return 1;
    case WM_CONFIG_DOWNLOAD_DONE:
      // Only the completion of this dialog's own download, handed over by
      // the agent with the dialog's own context: another program can send
      // this number with any address in it.
      if (!MessageFromOwnProcess() || gDownloadingDialog.load() != dialog ||
          reinterpret_cast<AgentContext*>(wParam) != context)
        return 1;
      downloadDone(dialog, context, static_cast<int>(lParam));
      return 1;
    case ce::WM_SETCURSOR:
      return ShowWaitCursorWhenBusy(context) ? 1 : 0;
    case ce::WM_DESTROY:
      onDestroy(dialog, context);
      return 0;
    default:
      return 0;
  }
}

void ServerUrlDownloadDone(void* context, int result) {
  ce::HWND dialog = gDownloadingDialog.load();
  auto* agent = static_cast<AgentContext*>(context);
  if (dialog == nullptr || agent == nullptr || agent->controllerWindow != dialog) return;
  ce::SendMessageW(dialog, WM_CONFIG_DOWNLOAD_DONE, reinterpret_cast<ce::WPARAM>(agent), result);
}

namespace dialogs {

ce::INT_PTR RunServerAddressDialog(AgentContext* context, ce::HWND owner) {
  ce::HINSTANCE instance = InstanceOf(context);
  ce::HRSRC found =
      ce::FindResourceW(instance, ce::MAKEINTRESOURCEW(kServerAddressTemplate), ce::RT_DIALOG);
  const auto* dialogTemplate = found ? static_cast<const ce::DialogTemplate*>(
                                           ce::LockResource(ce::LoadResource(instance, found)))
                                     : nullptr;
  if (dialogTemplate == nullptr) return -1;
  return ce::DialogBoxIndirectParamW(instance, dialogTemplate, owner, ServerUrlDlgProc,
                                     reinterpret_cast<ce::LPARAM>(context));
}

}  // namespace dialogs

intptr_t ShowServerAddressDialog(AgentContext* context) {
  if (context == nullptr) return 0;
  const uint32_t idle = context->idle;
  const ce::INT_PTR result = dialogs::RunServerAddressDialog(context, nullptr);
  context->idle = idle;
  return result == 1 ? 1 : 0;
}

void ConnectServerAddressDialog() { SetServerAddressDialog(ShowServerAddressDialog); }

}  // namespace kvl
