// The stand-in session engine ("\Program Files\Korvel\gvvexce.exe").
//
// Started with a connection file, it records its command line, keeps a copy
// of the file, parses it with VEXFile and has confstore authorise the
// connection (connection.cpp), and shows one session window of class
// "GVVexClient" that answers seslaunch's session-sharing messages. Everything it sees goes to its
// record <device>/standins/gvvexce-<pid>.log, one line each, for tests to read.
// "/silentsetup" registers the ".vex" file type with seslaunch, from the
// engine's own folder, as its program, and ends.
//
// How the session answers is scripted by keys of its own connection file:
//   StandInQuery=answer|silent|foreign   the settings query (default answer);
//     foreign: another process sends a sharable settings record first, then
//     the session sends its own, which forbids sharing
//   StandInShare=accept|refuse|silent|foreign   the share request (default
//     accept); foreign: another process accepts first, then the session refuses
//   StandInValue=<n>        the value an acceptance carries (default 1)
//   StandInEngineValue=<n>  bytes 8 to 11 of its settings (default its process id)
// and, once the connection is authorised, a session through a gateway
// (gateway.cpp) when StandInGatewayPort names one:
//   StandInGatewayPort=<n>  the gateway's loopback port
//   StandInGatewayName=<n>  the name its certificate carries
//   StandInEchoPort=<n>     the loopback port of the echo service behind it
//   StandInEchoText=<text>  what is sent to the echo service
// The endpoint the gateway is asked for is the server's Address.
// The other process is this program again, started as
//   gvvexce /standin-forge settings|share <window> <value> <connection file>
#include "launchers/seslaunch/seslaunch.h"
#include "standins/gvvexce/connection.h"
#include "standins/gvvexce/gateway.h"
#include "standins/gvvexce/record.h"

#include <ce/host/device.h>
#include <ce/file.h>
#include <ce/kernel.h>
#include <ce/module.h>
#include <ce/process.h>
#include <ce/registry.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace gvvexce;
using seslaunch::SessionSettingsRecord;

constexpr char16_t kForge[] = u"/standin-forge ";

// --- The session's script and settings ----------------------------------------

struct Session {
  std::u16string connectionFile;
  std::string text;  // the connection file, NUL-terminated
  std::string query = "answer";
  std::string share = "accept";
  long value = 1;
  SessionSettingsRecord settings{};
};
Session session;

std::string key(const char* name, const char* fallback) {
  char value[256];
  seslaunch::findConnectionKey(session.text.c_str(), name, value, sizeof value, fallback);
  return value;
}

void loadSession(const std::u16string& path) {
  session.connectionFile = path;
  std::vector<char> bytes = readDeviceFile(path);
  session.text.assign(bytes.begin(), bytes.end());
  session.text = session.text.c_str();
  session.query = key("StandInQuery", "answer");
  session.share = key("StandInShare", "accept");
  session.value = std::strtol(key("StandInValue", "1").c_str(), nullptr, 0);
  seslaunch::fillSessionSettings(session.text.c_str(), session.settings,
                                 seslaunch::LaunchOptions{});
  session.settings.engineValue = static_cast<uint32_t>(std::strtoul(
      key("StandInEngineValue", std::to_string(ce::GetCurrentProcessId()).c_str()).c_str(), nullptr,
      0));
}

void sendSettings(ce::HWND asker, uint32_t identity, const SessionSettingsRecord& settings) {
  SessionSettingsRecord reply = settings;
  reply.askerValue = identity;
  ce::COPYDATASTRUCT data{seslaunch::SESLAU_COPYDATA_SETTINGS, sizeof reply, &reply};
  ce::SendMessageW(asker, ce::WM_COPYDATA, 0, reinterpret_cast<ce::LPARAM>(&data));
}

// Runs this program as another process that answers in the session's place,
// and waits until it has.
void forge(const char* what, ce::HWND asker, long value) {
  char16_t program[ce::MAX_PATH] = {};
  ce::GetModuleFileNameW(nullptr, program, ce::MAX_PATH);
  std::string words = std::string(what) + " " + std::to_string(ce::hwndValue(asker)) + " " +
                      std::to_string(value) + " ";
  std::u16string line = kForge + ce::utf8ToWide(words) + session.connectionFile;
  ce::STARTUPINFOW startup{};
  ce::PROCESS_INFORMATION started{};
  if (!ce::CreateProcessW(program, line.data(), nullptr, nullptr, ce::FALSE, 0, nullptr, nullptr,
                          &startup, &started)) {
    record("forge failed");
    return;
  }
  ce::WaitForSingleObject(started.hProcess, ce::INFINITE);
  ce::CloseHandle(started.hThread);
  ce::CloseHandle(started.hProcess);
  record(std::string("forged ") + what + " from " + std::to_string(started.dwProcessId));
}

void answerQuery(ce::HWND asker, uint32_t identity) {
  record("query " + std::to_string(identity));
  if (session.query == "silent") return;
  if (session.query == "foreign") {
    forge("settings", asker, identity);
    SessionSettingsRecord own = session.settings;
    own.sharingForbidden = 1;
    sendSettings(asker, identity, own);
    return;
  }
  sendSettings(asker, identity, session.settings);
}

void answerShare(ce::HWND asker, const seslaunch::SessionShareRequest& request) {
  std::string program(request.initialProgram,
                      strnlen(request.initialProgram, sizeof request.initialProgram));
  std::string command(request.longCommandLine,
                      strnlen(request.longCommandLine, sizeof request.longCommandLine));
  record("share " + program + "|" + command);
  if (session.share == "silent") return;
  if (session.share == "foreign") forge("share", asker, session.value);
  if (session.share == "accept") {
    ce::SendMessageW(asker, seslaunch::ShareSessionReply, seslaunch::kShareAccepted, session.value);
  } else {
    ce::SendMessageW(asker, seslaunch::ShareSessionReply, seslaunch::kShareRefused,
                     seslaunch::kShareRefusedCode);
  }
}

ce::LRESULT sessionWindowProc(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                              ce::LPARAM lParam) {
  ce::HWND asker = ce::hwndFromValue(static_cast<uint32_t>(wParam));
  if (message == seslaunch::QuerySessionMessage) {
    answerQuery(asker, static_cast<uint32_t>(lParam));
    return 0;
  }
  if (message == ce::WM_COPYDATA) {
    const auto* data = reinterpret_cast<const ce::COPYDATASTRUCT*>(lParam);
    if (data->dwData == seslaunch::SESLAU_COPYDATA_SHARE_REQUEST &&
        data->cbData == sizeof(seslaunch::SessionShareRequest)) {
      seslaunch::SessionShareRequest request;
      std::memcpy(&request, data->lpData, sizeof request);
      answerShare(asker, request);
    } else if (data->dwData == seslaunch::SESLAU_COPYDATA_TIMING) {
      record("timing " + hex(data->lpData, data->cbData));
    } else {
      record("copydata " + std::to_string(data->dwData) + " " + std::to_string(data->cbData));
    }
    return 1;
  }
  if (message == ce::WM_DESTROY) {
    ce::PostQuitMessage(0);
    return 0;
  }
  return ce::DefWindowProcW(window, message, wParam, lParam);
}

// --- Start-up ------------------------------------------------------------------

void setDefault(ce::HKEY root, const std::u16string& subKey, const std::u16string& value) {
  ce::HKEY key = nullptr;
  if (ce::RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr) != 0)
    return;
  ce::RegSetValueExW(key, nullptr, 0, ce::REG_SZ, reinterpret_cast<const ce::BYTE*>(value.c_str()),
                     static_cast<ce::DWORD>((value.size() + 1) * sizeof(char16_t)));
  ce::RegCloseKey(key);
}

// The ".vex" type opens with seslaunch from the engine's own folder.
void silentSetup() {
  char16_t own[ce::MAX_PATH] = {};
  ce::GetModuleFileNameW(nullptr, own, ce::MAX_PATH);
  std::u16string folder(own);
  folder.resize(folder.rfind(u'\\') + 1);
  setDefault(ce::HKEY_CLASSES_ROOT, u".vex", u"Korvel.Connection");
  setDefault(ce::HKEY_CLASSES_ROOT, u"Korvel.Connection\\Shell\\Open\\Command",
             u"\"" + folder + u"seslaunch.exe\" \"%1\"");
  record("setup");
}

// gvvexce /standin-forge settings|share <window> <value> <connection file>
int forgedAnswer(const std::u16string& rest) {
  std::string words = ce::wideToUtf8(rest);
  char what[16] = {};
  unsigned long window = 0;
  long value = 0;
  int used = 0;
  if (std::sscanf(words.c_str(), "%15s %lu %ld %n", what, &window, &value, &used) < 3) return 2;
  ce::HWND asker = ce::hwndFromValue(static_cast<uint32_t>(window));
  if (std::strcmp(what, "settings") == 0) {
    loadSession(ce::utf8ToWide(words.substr(static_cast<size_t>(used))));
    sendSettings(asker, static_cast<uint32_t>(value), session.settings);
  } else {
    ce::SendMessageW(asker, seslaunch::ShareSessionReply, seslaunch::kShareAccepted, value);
  }
  return 0;
}

}  // namespace

int main() {
  std::u16string line = ce::GetCommandLineW();
  if (line.rfind(kForge, 0) == 0) return forgedAnswer(line.substr(std::size(kForge) - 1));
  record("command " + ce::wideToUtf8(line));
  if (line.find(u"/silentsetup") != std::u16string::npos) {
    silentSetup();
    return 0;
  }

  std::u16string path;
  seslaunch::extractConnectionFilePath(line.c_str(), path);
  loadSession(path);
  std::vector<char> bytes = readDeviceFile(path);
  {
    std::ofstream copy(recordFolder() / (recordName() + ".vex"), std::ios::binary);
    copy.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  record("file " + ce::wideToUtf8(path) + " " + std::to_string(bytes.size()));
  if (openConnection(bytes) && !key("StandInGatewayPort", "").empty()) {
    GatewayPlan plan;
    plan.gatewayPort =
        static_cast<uint16_t>(std::strtoul(key("StandInGatewayPort", "").c_str(), nullptr, 10));
    plan.certificateName = key("StandInGatewayName", "");
    plan.destination = key("Address", "");
    plan.echoPort =
        static_cast<uint16_t>(std::strtoul(key("StandInEchoPort", "").c_str(), nullptr, 10));
    plan.text = key("StandInEchoText", "");
    runGatewaySession(plan);
  }

  ce::WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = sessionWindowProc;
  windowClass.lpszClassName = seslaunch::kEngineWindowClass;
  ce::RegisterClassW(&windowClass);
  ce::HWND window = ce::CreateWindowW(seslaunch::kEngineWindowClass, u"Session", 0, 0, 0, 0, 0,
                                      nullptr, nullptr, nullptr, nullptr);
  if (!window) return 1;
  record("window " + std::to_string(ce::hwndValue(window)));
  ce::MSG message{};
  while (ce::GetMessageW(&message, nullptr, 0, 0) > 0) ce::DispatchMessageW(&message);
  record("closed");
  return 0;
}
