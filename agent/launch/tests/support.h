// Test support for the launch: the launch's strings registered for the test
// program, a runtime for tests without HTTP, pool-1 texts, windows that
// collect what is posted to them, a helper that answers message boxes and
// records them, and the main dispatcher's stop as the agent shell gives it.
#pragma once

#include "agent/launch/launch.h"
#include "agent/runtime/services.h"

#include <ce/user.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvl::testing {

// The launch's part and the enumeration's caption (145), as hubagent
// registers them.
void RegisterLaunchStrings();
int AnsiLoadStringForTest(uint32_t id, char* buffer, int size);

// The names of a NUL-separated list ended by an empty string.
std::vector<std::string> StringList(const char* list);
// The default value of an HKCR key.
void SetClassDefault(const std::u16string& key, const std::u16string& value);
// xmllint reads it without complaint.
bool IsWellFormedXml(const std::string& document);

// The runtime with the calling thread as its main dispatcher thread, and
// the event service, for tests that need no HTTP service.
class RuntimeScope {
 public:
  RuntimeScope();
  ~RuntimeScope();
  RuntimeInstance* instance() const { return instance_; }
  // Runs the main dispatcher until it is stopped (or a generous bound).
  void runMain();

 private:
  RuntimeInstance* instance_ = nullptr;
};

// Runs the main dispatcher loop until it is stopped; false when the bound
// passed first (the loop is then stopped by this).
bool RunMainWithin(RuntimeInstance* instance, uint32_t boundMs);

char* PoolText(const char* text);

// How often the main dispatcher was stopped by the launch.
int StopCount();
void ResetStopCount();
// Releases the stop events the launch made (on the main thread, after its run).
void ReleaseStopEvents();

// A window of the calling thread that keeps what is posted to it.
class MessageSink {
 public:
  MessageSink();
  ~MessageSink();
  ce::HWND window() const { return window_; }
  struct Posted {
    ce::UINT message;
    ce::WPARAM wParam;
    ce::LPARAM lParam;
  };
  // The messages posted so far, taken off the queue.
  std::vector<Posted> take();

 private:
  ce::HWND window_ = nullptr;
};

// Answers every message box with the given caption while it lives and
// records each box's text view.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(std::u16string caption = u"Korvel Talvane Error");
  ~BoxAnswerer();
  std::vector<std::string> boxes();

 private:
  std::u16string caption_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> boxes_;
  std::thread thread_;
};

// The text of a device file ("" when missing).
std::string ReadDeviceText(const char* path);
void WriteDeviceText(const char* path, const std::string& text);

}  // namespace kvl::testing
