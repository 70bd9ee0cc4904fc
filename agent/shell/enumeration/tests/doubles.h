// Test doubles for what the flows call in the agent's other areas, each
// recording its calls as text lines, and a helper that answers the message
// boxes the flows show.
#pragma once

#include "agent/portal/agent_state.h"

#include <ce/user.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kvl::testing {

struct Doubles {
  std::mutex mutex;
  std::vector<std::string> calls;  // "event QDAgentEnabled", "popup 228/229", "menu App1", ...
  int ensureLoggedOnResult = 1;
  std::set<uint32_t> credentialMessages{300, 302, 303};
  int clearUnsavedPassword = 0;
  // Called by the menu-entry double (main thread), e.g. to call back in.
  std::function<void(AgentState*)> onMenuEntry;

  void record(std::string line);
  std::vector<std::string> take();  // the calls so far, forgotten after
  std::vector<std::string> matching(const std::string& prefix);
};

Doubles& doubles();
void resetDoubles();

// Answers every message box of this process with its first button while it
// lives; the views of the boxes answered, in order.
class BoxAnswerer {
 public:
  BoxAnswerer();
  ~BoxAnswerer();
  std::vector<std::string> views();
  // Waits until `count` boxes were answered (generous bound); false when not.
  bool waitForBoxes(size_t count);

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> views_;
  std::thread thread_;
};

// A hidden window that keeps the messages posted to it, read by peeking.
class TestWindow {
 public:
  TestWindow();
  ~TestWindow();
  ce::HWND hwnd() const { return window_; }
  // The message numbers posted since the last call, in order.
  std::vector<ce::UINT> posted();

 private:
  ce::HWND window_ = nullptr;
};

}  // namespace kvl::testing
