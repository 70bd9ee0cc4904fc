// Test support for the HTTP client service: a runtime with the main
// dispatcher thread on the test's thread, the service registered, a test
// portal, and requests whose results are captured on the callback thread.
#pragma once

#include "agent/runtime/events.h"
#include "agent/runtime/http.h"
#include "agent/runtime/internal.h"
#include "agent/runtime/probes.h"
#include "agent/runtime/threads.h"

#include <ce/inet.h>
#include <ce/kernel.h>
#include <ce/testing/device.h>

#include "portal_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvl::testing {

// What one callback saw.
struct Captured {
  uint32_t status = 0;
  std::string body;
  uint32_t size = 0;
  bool bodyNull = true;
  std::optional<std::string> errorId;
  std::string headerName;
  std::string headerValue;
  HttpHandle* handle = nullptr;
  bool requestNull = true;
  ce::DWORD threadId = 0;
};

struct Capture {
  std::vector<Captured> results;
  size_t stopAfter = 1;  // callbacks after which the main loop stops
  bool destroyHandle = true;
};

inline void captureResult(void* context, HttpResult* result) {
  auto* capture = static_cast<Capture*>(context);
  Captured c;
  c.status = result->status;
  c.size = result->size;
  c.bodyNull = result->body == nullptr;
  if (result->body != nullptr)
    c.body.assign(reinterpret_cast<const char*>(result->body), result->size - 1);
  if (result->errorId != nullptr) c.errorId = result->errorId;
  c.headerName = result->headerName;
  c.headerValue = result->headerValue;
  c.handle = result->handle;
  c.requestNull = result->request == nullptr;
  c.threadId = ce::GetCurrentThreadId();
  capture->results.push_back(std::move(c));
  // The requesters destroy the handle in its own callback.
  if (capture->destroyHandle) HttpTable()->Http_destroy(result->handle);
  if (capture->results.size() >= capture->stopAfter) StopMainDispatchLoop();
}

class HttpTest : public ::testing::Test {
 protected:
  static constexpr ce::DWORD kBound = 20000;

  void SetUp() override {
    // The platform's answers are kept for the process: this test's device
    // is asked afresh, whatever device an earlier test made.
    detail::resetPlatformProbes();
    ASSERT_EQ(RuntimeInit(&instance), RT_OK);
    ASSERT_EQ(ThreadsInit(), RT_OK);
    EventsInit();
    ASSERT_EQ(Http_register(), HTTP_OK);
    ce::inet::clearErrorDialogScript();
    ce::inet::failSendsForTest(0, 0);
    HttpSetMaxBodySize(kDefaultMaxBodySize);
    HttpSetExchangeDeadline(kHttpExchangeDeadlineMs);
    ASSERT_TRUE(portal.started());
  }

  void TearDown() override {
    EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(kBound)) << "a handle's worker did not end";
    ThreadsTerm();
    RuntimeTerm(&instance);
  }

  HttpService* http() { return HttpTable(); }

  HttpHandle* create(ProxyRecord* proxy = nullptr) {
    HttpHandle* handle = nullptr;
    EXPECT_EQ(http()->Http_create(kMainThread, proxy, kPool1, &handle), HTTP_OK);
    return handle;
  }

  // Runs the main dispatcher loop until the capture has its callbacks (or
  // the bound passes).
  void runMain() {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::milliseconds(kBound), [&] { return finished; })) {
        StopMainDispatchLoop();
        ThreadsTable()->Thrd_wake(kMainThread);
      }
    });
    RunMainDispatchLoop(instance);
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    changed.notify_all();
    watchdog.join();
  }

  // One GET on a fresh handle, destroyed in its callback.
  Captured get(const std::string& url, const char* headerName = nullptr) {
    Capture capture;
    HttpHandle* handle = create();
    if (handle == nullptr) return {};
    EXPECT_EQ(http()->Http_get(handle, url.c_str(), &capture, captureResult, headerName), HTTP_OK);
    runMain();
    EXPECT_EQ(capture.results.size(), 1u) << url;
    return capture.results.empty() ? Captured{} : capture.results[0];
  }

  Captured post(const std::string& url, const char* body) {
    Capture capture;
    HttpHandle* handle = create();
    if (handle == nullptr) return {};
    EXPECT_EQ(http()->Http_post(handle, url.c_str(), body, &capture, captureResult, nullptr),
              HTTP_OK);
    runMain();
    EXPECT_EQ(capture.results.size(), 1u) << url;
    return capture.results.empty() ? Captured{} : capture.results[0];
  }

  ce::testing::TempDevice device;
  RuntimeInstance* instance = nullptr;
  portal::Portal portal;
  const ce::DWORD mainThreadId = ce::GetCurrentThreadId();
};

// The configuration store's record, as the service reads it.
struct TestProxyRecord {
  const char* proxyServer;
  uint32_t reserved[2];
};
inline ProxyRecord* asProxyRecord(TestProxyRecord* record) {
  return reinterpret_cast<ProxyRecord*>(record);
}

}  // namespace kvl::testing
