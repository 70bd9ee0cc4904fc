// Outside windows that asked to learn of logoff and disconnect: one list each,
// one node per window, at most kMaxWatchers nodes. The agent's own windows
// (the controller and the dialogs on its thread) are no watchers: the
// controller stays up through a logoff, whose wait would last the whole
// bound, and would take the message as its own command.
#include "agent/shell/shell.h"

#include <ce/kernel.h>
#include <ce/process.h>

namespace kvl {
namespace {

void freeList(WatcherNode** head) {
  WatcherNode* node = *head;
  while (node) {
    WatcherNode* next = node->next;
    RuntimeFree(node);
    node = next;
  }
  *head = nullptr;
}

ce::HWND windowOf(const WatcherNode* node) { return static_cast<ce::HWND>(node->window); }

// Drops the nodes whose windows are gone.
void prune(WatcherNode** head) {
  WatcherNode** link = head;
  while (*link) {
    WatcherNode* node = *link;
    if (ce::IsWindow(windowOf(node))) {
      link = &node->next;
      continue;
    }
    *link = node->next;
    RuntimeFree(node);
  }
}

bool agentWindow(const AgentState* state, ce::HWND window) {
  const auto controller = static_cast<ce::HWND>(state->controllerWindow);
  if (controller == nullptr) return false;
  ce::DWORD owner = 0;
  const ce::DWORD thread = ce::GetWindowThreadProcessId(window, &owner);
  return window == controller || (owner == ce::GetCurrentProcessId() && thread != 0 &&
                                  thread == ce::GetWindowThreadProcessId(controller, nullptr));
}

int addWatcher(const AgentState* state, WatcherNode** head, ce::HWND window, ce::UINT message) {
  prune(head);
  if (agentWindow(state, window)) return RT_INVALID;
  int count = 0;
  WatcherNode** tail = head;
  for (; *tail; tail = &(*tail)->next) {
    if (windowOf(*tail) == window) return RT_OK;  // the first registration stays
    ++count;
  }
  if (count >= kMaxWatchers) return RT_NO_MEMORY;
  void* block = nullptr;
  int status = RuntimeCalloc(sizeof(WatcherNode), &block);
  if (status != RT_OK) return status;
  auto* node = static_cast<WatcherNode*>(block);
  node->window = window;
  node->message = message;
  *tail = node;
  return RT_OK;
}

}  // namespace

int AddLogoffWatcher(AgentState* state, ce::HWND window, ce::UINT message) {
  return addWatcher(state, &state->logoffWatchers, window, message);
}

int AddDisconnectWatcher(AgentState* state, ce::HWND window, ce::UINT message) {
  return addWatcher(state, &state->disconnectWatchers, window, message);
}

// Each watcher is told and given time to close its window; the send itself is
// bounded too, so a watcher that never answers cannot hold the agent forever.
void NotifyWatchersAndWait(AgentState* state, int notify) {
  for (WatcherNode* node = state->logoffWatchers; node; node = node->next) {
    ce::HWND window = windowOf(node);
    if (!notify || !ce::IsWindow(window)) continue;
    ce::ULONG_PTR result = 0;
    ce::SendMessageTimeoutW(window, node->message, 0, 0, ce::SMTO_NORMAL, kWatcherSendBoundMs,
                            &result);
    for (int pass = 0; pass < kWatcherPolls && ce::IsWindow(window); ++pass)
      ce::Sleep(kWatcherPollMs);
  }
  freeList(&state->logoffWatchers);
  ce::Sleep(500);
}

void NotifyDisconnectWatchers(AgentState* state, int notify) {
  for (WatcherNode* node = state->disconnectWatchers; node; node = node->next) {
    ce::HWND window = windowOf(node);
    if (notify && ce::IsWindow(window)) ce::PostMessageW(window, node->message, 0, 0);
  }
  freeList(&state->disconnectWatchers);
}

}  // namespace kvl
