// Connection-manager stand-in: reached through the module table as programs
// reach it, answers as a connected device, records the calls, and can refuse
// or time out, and can take its time.
#include <ce/connmgr.h>
#include <ce/module.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using MapUrl = ce::HRESULT (*)(ce::LPCWSTR, ce::GUID*, ce::DWORD*);
using Establish = ce::HRESULT (*)(ce::CONNMGR_CONNECTIONINFO*, ce::HANDLE*, ce::DWORD, ce::DWORD*);
using Release = ce::HRESULT (*)(ce::HANDLE, ce::LONG);

class ConnMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { ce::connmgr::resetForTest(); }
  void TearDown() override { ce::connmgr::resetForTest(); }
  ce::testing::TempDevice device_;
};

// guidDestNet is left zeroed for the caller to fill: the first test has the map call write it, the
// others connect without it.
ce::CONNMGR_CONNECTIONINFO internetRequest() {
  ce::CONNMGR_CONNECTIONINFO info{};
  info.cbSize = sizeof info;
  info.dwParams = ce::CONNMGR_PARAM_GUIDDESTNET;
  info.dwPriority = ce::CONNMGR_PRIORITY_USERINTERACTIVE;
  return info;
}

// Calls go through pointers looked up by name, so this also checks that the library exports the
// three procedures.
TEST_F(ConnMgrTest, ConnectsThroughTheLibraryAndRecordsTheCalls) {
  ce::HMODULE cellcore = ce::LoadLibraryW(u"\\windows\\cellcore.dll");
  ASSERT_NE(cellcore, nullptr);
  auto map = reinterpret_cast<MapUrl>(ce::GetProcAddressA(cellcore, "ConnMgrMapURL"));
  auto establish =
      reinterpret_cast<Establish>(ce::GetProcAddressA(cellcore, "ConnMgrEstablishConnectionSync"));
  auto release =
      reinterpret_cast<Release>(ce::GetProcAddressA(cellcore, "ConnMgrReleaseConnection"));
  // A missing export has to stop the test here, before a null pointer is called.
  ASSERT_TRUE(map && establish && release);

  ce::CONNMGR_CONNECTIONINFO info = internetRequest();
  // Starts at 7 so that the 0 expected below can only have been written by the call.
  ce::DWORD index = 7;
  ASSERT_EQ(map(u"http://portal/kvl", &info.guidDestNet, &index), ce::CONNMGR_S_OK);
  EXPECT_EQ(index, 0u);
  ce::HANDLE connection = nullptr;
  ce::DWORD status = 0;
  ASSERT_EQ(establish(&info, &connection, 30000, &status), ce::CONNMGR_S_OK);
  EXPECT_NE(connection, nullptr);
  EXPECT_EQ(status, ce::CONNMGR_STATUS_CONNECTED);
  EXPECT_EQ(release(connection, 1), ce::CONNMGR_S_OK);
  EXPECT_EQ(release(connection, 1), ce::CONNMGR_E_INVALIDARG);  // already released
  ce::FreeLibrary(cellcore);

  // Two of the four calls are releases: the refused one is recorded as well. The handle is
  // compared only as a value, since it has been released by now.
  const auto calls = ce::connmgr::callsForTest();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].procedure, "ConnMgrMapURL");
  EXPECT_EQ(calls[0].url, u"http://portal/kvl");
  EXPECT_EQ(calls[1].procedure, "ConnMgrEstablishConnectionSync");
  EXPECT_EQ(calls[1].timeout, 30000u);
  EXPECT_EQ(calls[1].info.dwPriority, ce::CONNMGR_PRIORITY_USERINTERACTIVE);
  EXPECT_EQ(calls[1].connection, connection);
  EXPECT_EQ(calls[2].procedure, "ConnMgrReleaseConnection");
  EXPECT_EQ(calls[2].cache, 1);
}

struct AnswerCase {
  const char* name;
  ce::connmgr::Answer answer;
  ce::DWORD status;
};

// Both answers return the same CONNMGR_E_FAIL; only the status word tells a refusal from a
// time-out.
constexpr AnswerCase kAnswers[] = {
    {"refused", ce::connmgr::Answer::Refuse, ce::CONNMGR_STATUS_CONNECTIONFAILED},
    {"timed-out", ce::connmgr::Answer::TimeOut, ce::CONNMGR_STATUS_WAITINGCONNECTION},
};

TEST_F(ConnMgrTest, FailedConnectionsGiveNoHandle) {
  for (const AnswerCase& c : kAnswers) {
    ce::connmgr::setAnswerForTest(c.answer);
    ce::CONNMGR_CONNECTIONINFO info = internetRequest();
    // A non-null start value shows that a failed connect clears the handle rather than leaving it
    // as it was.
    ce::HANDLE connection = reinterpret_cast<ce::HANDLE>(1);
    ce::DWORD status = 0;
    EXPECT_EQ(ce::ConnMgrEstablishConnectionSync(&info, &connection, 1000, &status),
              ce::CONNMGR_E_FAIL)
        << c.name;
    EXPECT_EQ(connection, nullptr) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

// A manager that takes its time: the connect waits, counted as under way,
// until the stand-in is reset; one whose time-out is shorter than the delay
// answers as timed out once its time-out has passed.
TEST_F(ConnMgrTest, ASlowManagerTakesItsTimeOrTimesOut) {
  // The delay is far longer than the 60 seconds of polling below, so the connect can't finish by
  // itself while it is being observed.
  ce::connmgr::setConnectDelayForTest(600000);
  ce::HRESULT result = ce::CONNMGR_E_INVALIDARG;
  ce::HANDLE connection = nullptr;
  ce::DWORD status = 0;
  // The thread writes result, connection and status through references, so they may be read only
  // after the join.
  std::thread connecting([&] {
    ce::CONNMGR_CONNECTIONINFO info = internetRequest();
    result = ce::ConnMgrEstablishConnectionSync(&info, &connection, 0xFFFFFFFF, &status);
  });
  // The limit keeps a connect that never gets under way from polling forever; it then shows as a
  // failed count below.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ce::connmgr::connectsUnderWayForTest() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ce::connmgr::connectsUnderWayForTest(), 1u);
  // Must come before the join, which would otherwise wait out the whole delay. It also drops the
  // delay, which is why it is set again below.
  ce::connmgr::resetForTest();
  connecting.join();
  EXPECT_EQ(result, ce::CONNMGR_S_OK);
  EXPECT_EQ(status, ce::CONNMGR_STATUS_CONNECTED);
  EXPECT_EQ(ce::ConnMgrReleaseConnection(connection, 1), ce::CONNMGR_S_OK);
  EXPECT_EQ(ce::connmgr::connectsUnderWayForTest(), 0u);

  ce::connmgr::setConnectDelayForTest(600000);
  ce::CONNMGR_CONNECTIONINFO info = internetRequest();
  connection = reinterpret_cast<ce::HANDLE>(1);
  // A time-out of 20 against a delay of 600000: the time-out passes first, and the status is the
  // same as for a set TimeOut answer.
  EXPECT_EQ(ce::ConnMgrEstablishConnectionSync(&info, &connection, 20, &status),
            ce::CONNMGR_E_FAIL);
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(status, ce::CONNMGR_STATUS_WAITINGCONNECTION);
}

// Each call lacks something it needs, and the answer is an error code rather than a crash.
TEST_F(ConnMgrTest, MissingArgumentsAreRefused) {
  ce::GUID guid{};
  EXPECT_EQ(ce::ConnMgrMapURL(nullptr, &guid, nullptr), ce::CONNMGR_E_INVALIDARG);
  EXPECT_EQ(ce::ConnMgrMapURL(u"http://x/", nullptr, nullptr), ce::CONNMGR_E_INVALIDARG);
  EXPECT_EQ(ce::ConnMgrEstablishConnectionSync(nullptr, nullptr, 0, nullptr),
            ce::CONNMGR_E_INVALIDARG);
  EXPECT_EQ(ce::ConnMgrReleaseConnection(nullptr, 0), ce::CONNMGR_E_INVALIDARG);
}

}  // namespace
