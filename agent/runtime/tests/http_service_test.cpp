// KVLHTTP's handles: registration through the module table, the request
// queue on each worker, destruction with requests pending, proxy settings.
#include "http_fixture.h"

#include "agent/runtime/probes.h"

#include <ce/connmgr.h>
#include <ce/module.h>
#include <ce/registry.h>

#include <cstring>
#include <future>
#include <thread>

namespace kvl::testing {
namespace {

TEST_F(HttpTest, RegisteredUnderItsNameWithTheLibraryResolved) {
  void* table = nullptr;
  uint32_t version = 99;
  ASSERT_EQ(GetServiceRegistry()->Svc_lookup(kServiceHttp, &version, &table), RT_OK);
  EXPECT_EQ(table, HttpTable());
  EXPECT_EQ(version, 0u);
  GetServiceRegistry()->Svc_release(table);
  EXPECT_EQ(Http_register(), HTTP_OK) << "a second call returns at once";
  // Every procedure the service uses resolves through the module table.
  ce::HMODULE wininet = ce::LoadLibraryW(u"wininet.dll");
  ASSERT_NE(wininet, nullptr);
  for (const char* name :
       {"InternetOpenUrlA", "InternetCheckConnectionA", "InternetOpenA", "InternetCloseHandle",
        "InternetSetOptionA", "InternetQueryOptionA", "InternetConnectA", "HttpSendRequestA",
        "InternetReadFile", "HttpQueryInfoA", "HttpOpenRequestA", "InternetErrorDlg",
        "InternetCanonicalizeUrlA"}) {
    EXPECT_NE(ce::GetProcAddressA(wininet, name), nullptr) << name;
  }
}

TEST_F(HttpTest, ThreeRequestsOnOneHandleAllRun) {
  portal.setRules(R"([{"prefix": "/", "echo_body": true}])");
  Capture capture;
  capture.stopAfter = 3;
  capture.destroyHandle = false;
  HttpHandle* handle = create();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(
      http()->Http_post(handle, portal.url("/1").c_str(), "one", &capture, captureResult, nullptr),
      HTTP_OK);
  ASSERT_EQ(
      http()->Http_post(handle, portal.url("/2").c_str(), "two", &capture, captureResult, nullptr),
      HTTP_OK);
  ASSERT_EQ(http()->Http_post(handle, portal.url("/3").c_str(), "three", &capture, captureResult,
                              nullptr),
            HTTP_OK);
  runMain();
  ASSERT_EQ(capture.results.size(), 3u);
  std::vector<std::string> bodies;
  for (const auto& r : capture.results) {
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.threadId, mainThreadId);
    bodies.push_back(r.body);
  }
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_EQ(http()->Http_destroy(handle), HTTP_OK);
}

TEST_F(HttpTest, DestroyDropsPendingRequestsWithoutCallbacks) {
  // Every answer is slow: whichever request the worker takes first (it may
  // take the newest) is still running when the handle is destroyed.
  portal.setRules(R"([{"prefix": "/", "body": "late", "delay_ms": 3000}])");
  Capture capture;
  HttpHandle* handle = create();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(http()->Http_get(handle, portal.url("/slow").c_str(), &capture, captureResult, nullptr),
            HTTP_OK);
  ASSERT_EQ(http()->Http_get(handle, portal.url("/b").c_str(), &capture, captureResult, nullptr),
            HTTP_OK);
  ASSERT_EQ(http()->Http_get(handle, portal.url("/c").c_str(), &capture, captureResult, nullptr),
            HTTP_OK);
  EXPECT_EQ(http()->Http_destroy(handle), HTTP_OK);
  // The worker ends (TearDown waits for it) without a callback: the main
  // loop never runs here, so a callback would hold the worker for good.
  EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(kBound));
  EXPECT_TRUE(capture.results.empty());
  EXPECT_LE(portal.requests().size(), 1u);
}

// Set once the worker has queued a delivery on the main thread.
std::promise<void>* deliveryQueued = nullptr;
void noteDeliveryQueued(DispatchThread* target) {
  if (target == detail::resolveThread(kMainThread) && deliveryQueued != nullptr) {
    deliveryQueued->set_value();
    deliveryQueued = nullptr;
  }
}

TEST_F(HttpTest, NoCallbackRunsAfterDestroyEvenWhenItsDeliveryIsQueued) {
  portal.setRules(R"([{"path": "/a", "body": "answer"}])");
  Capture capture;
  capture.destroyHandle = false;
  HttpHandle* handle = create();
  ASSERT_NE(handle, nullptr);
  std::promise<void> queued;
  std::future<void> seen = queued.get_future();
  deliveryQueued = &queued;
  detail::setCallQueuedHookForTest(noteDeliveryQueued);
  ASSERT_EQ(http()->Http_get(handle, portal.url("/a").c_str(), &capture, captureResult, nullptr),
            HTTP_OK);
  // The worker has passed its own check and waits for the main thread to
  // run the delivery; the main thread now destroys the handle first.
  ASSERT_EQ(seen.wait_for(std::chrono::milliseconds(kBound)), std::future_status::ready);
  detail::setCallQueuedHookForTest(nullptr);
  EXPECT_EQ(http()->Http_destroy(handle), HTTP_OK);
  // The worker can only end once the main loop has taken the delivery.
  std::thread stopper([] {
    detail::waitForDispatchThreadsToEnd(kBound);
    StopMainDispatchLoop();
    ThreadsTable()->Thrd_wake(kMainThread);
  });
  RunMainDispatchLoop(instance);
  stopper.join();
  EXPECT_TRUE(capture.results.empty());
}

TEST_F(HttpTest, DestroyedInsideItsOwnCallbackWithAnotherRequestPending) {
  // The first answer is slow, so the second request is still queued when the
  // first callback destroys the handle.
  portal.setRules(
      R"([{"path": "/first", "body": "1", "delay_ms": 300}, {"prefix": "/", "body": "2"}])");
  Capture capture;
  HttpHandle* handle = create();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(
      http()->Http_get(handle, portal.url("/first").c_str(), &capture, captureResult, nullptr),
      HTTP_OK);
  ASSERT_EQ(
      http()->Http_get(handle, portal.url("/second").c_str(), &capture, captureResult, nullptr),
      HTTP_OK);
  runMain();
  ASSERT_EQ(capture.results.size(), 1u);
  EXPECT_EQ(capture.results[0].handle, handle);
  // The handle's worker ends without running the second request (a callback
  // would wait for the main loop, which no longer runs).
  EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(kBound));
  EXPECT_EQ(capture.results.size(), 1u);
}

TEST_F(HttpTest, AGetThatCannotBeQueuedDestroysTheHandle) {
  HttpHandle* handle = create();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(http()->Http_get(handle, nullptr, nullptr, captureResult, nullptr), HTTP_FAILED);
  // The handle is gone: its worker ends.
  EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(kBound));
  EXPECT_EQ(http()->Http_get(nullptr, "http://localhost/", nullptr, captureResult, nullptr),
            HTTP_FAILED);
  EXPECT_EQ(http()->Http_destroy(nullptr), HTTP_OK);
}

// The connection manager switched on, its stand-in back to its defaults.
void enableConnectionManager() {
  ce::HKEY key = nullptr;
  ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_CURRENT_USER, u"Software\\Korvel\\VEXShell\\UISettings", 0,
                                nullptr, 0, 0, nullptr, &key, nullptr),
            ce::ERROR_SUCCESS);
  const char16_t on[] = u"On";
  ce::RegSetValueExW(key, u"EnableConnMgr", 0, ce::REG_SZ, reinterpret_cast<const ce::BYTE*>(on),
                     sizeof on);
  ce::RegCloseKey(key);
  detail::resetPlatformProbes();
  ce::connmgr::resetForTest();
}

void expectOneConnectionEstablishedAndReleased() {
  int established = 0;
  int released = 0;
  for (const auto& call : ce::connmgr::callsForTest()) {
    established += call.procedure == "ConnMgrEstablishConnectionSync";
    released += call.procedure == "ConnMgrReleaseConnection";
  }
  EXPECT_EQ(established, 1);
  EXPECT_EQ(released, 1);
}

TEST_F(HttpTest, ConnectionManagerIsAskedOncePerHandle) {
  ASSERT_NO_FATAL_FAILURE(enableConnectionManager());

  portal.setRules(R"([{"prefix": "/", "body": "x"}])");
  Capture capture;
  capture.stopAfter = 2;
  capture.destroyHandle = false;
  HttpHandle* handle = create();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(http()->Http_get(handle, portal.url("/1").c_str(), &capture, captureResult, nullptr),
            HTTP_OK);
  ASSERT_EQ(http()->Http_get(handle, portal.url("/2").c_str(), &capture, captureResult, nullptr),
            HTTP_OK);
  runMain();
  EXPECT_EQ(capture.results.size(), 2u);
  http()->Http_destroy(handle);
  // The worker releases the connection as it frees the handle.
  ASSERT_TRUE(detail::waitForDispatchThreadsToEnd(kBound));

  expectOneConnectionEstablishedAndReleased();
}

// A connection manager that takes its time holds up the handle's worker,
// never the requester: Http_get returns while the connect is under way. A
// handle destroyed meanwhile drops its request without a callback once the
// connect is over, and its connection is released once.
TEST_F(HttpTest, ASlowConnectWaitsOnTheWorkerAndADestroyMeanwhileDropsTheRequest) {
  ASSERT_NO_FATAL_FAILURE(enableConnectionManager());
  ce::connmgr::setConnectDelayForTest(600000);

  portal.setRules(R"([{"prefix": "/", "body": "x"}])");
  Capture capture;
  HttpHandle* handle = create();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(http()->Http_get(handle, portal.url("/1").c_str(), &capture, captureResult, nullptr),
            HTTP_OK);
  // Http_get has returned: the connect is (or is about to be) under way.
  bool underWay = false;
  for (int i = 0; i < 2000 && !(underWay = ce::connmgr::connectsUnderWayForTest() == 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(underWay) << "Http_get waited for the connect";
  http()->Http_destroy(handle);
  ce::connmgr::resetForTest();  // the connect returns
  ASSERT_TRUE(detail::waitForDispatchThreadsToEnd(kBound));
  EXPECT_TRUE(capture.results.empty());
  expectOneConnectionEstablishedAndReleased();
}

TEST_F(HttpTest, ProxyInformation) {
  TestProxyRecord named{"localhost:3128", {7, 7}};
  HttpHandle* handle = create(asProxyRecord(&named));
  ASSERT_NE(handle, nullptr);

  TestProxyRecord read{nullptr, {9, 9}};
  HttpInformation query{&read, sizeof read};
  ASSERT_EQ(http()->Http_getInformation(handle, HTTP_PROXY_TYPE, &query), HTTP_OK);
  ASSERT_NE(read.proxyServer, nullptr);
  EXPECT_STREQ(read.proxyServer, "localhost:3128");
  EXPECT_EQ(read.reserved[0], 0u) << "the record is zero-filled";

  // Direct, then preconfigured (a record without text).
  HttpInformation direct{nullptr, kProxyRecordSize};
  EXPECT_EQ(http()->Http_setInformation(handle, HTTP_PROXY_TYPE, &direct), HTTP_OK);
  ASSERT_EQ(http()->Http_getInformation(handle, HTTP_PROXY_TYPE, &query), HTTP_OK);
  EXPECT_EQ(read.proxyServer, nullptr);

  // Too short a length changes nothing.
  HttpInformation shortRecord{&named, kProxyRecordSize - 1};
  EXPECT_EQ(http()->Http_setInformation(handle, HTTP_PROXY_TYPE, &shortRecord), HTTP_OK);
  ASSERT_EQ(http()->Http_getInformation(handle, HTTP_PROXY_TYPE, &query), HTTP_OK);
  EXPECT_EQ(read.proxyServer, nullptr);

  char agent[] = "Korvel Agent";
  HttpInformation userAgent{agent, static_cast<uint32_t>(std::strlen(agent))};
  EXPECT_EQ(http()->Http_setInformation(handle, HTTP_USER_AGENT_TYPE, &userAgent), HTTP_OK);
  EXPECT_EQ(http()->Http_setInformation(handle, 2, &userAgent), HTTP_UNSUPPORTED);
  EXPECT_EQ(http()->Http_getInformation(handle, HTTP_USER_AGENT_TYPE, &query), HTTP_UNSUPPORTED);
  http()->Http_destroy(handle);
}

}  // namespace
}  // namespace kvl::testing
