// Another process of the device for the kernel's tests and benchmark. It
// performs the operations on its command line in order and reports on its
// standard output, one line each where there is something to say:
//   event NAME auto|manual   create or open a named event ("created"/"existed")
//   mutex NAME own|free      create or open a named mutex, owning it if new
//   open NAME                open an existing named event
//   set NAME | reset NAME | release NAME | close NAME
//   wait NAME MS             wait for one object: "wait <result>"
//   say TEXT                 print TEXT
//   hold                     block until standard input closes
//   kernel-pid               "pid <kernel's pid>"
//   pong PING PONG COUNT     COUNT times: wait for PING, then set PONG
#include <ce/kernel.h>
#include "../protocol/client.h"
#include <ce/utf16.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

namespace {

std::map<std::string, ce::HANDLE> gHandles;

std::u16string wide(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  return out;
}

ce::HANDLE handleOf(const std::string& name) {
  auto it = gHandles.find(name);
  if (it == gHandles.end()) {
    std::fprintf(stderr, "no handle %s\n", name.c_str());
    std::exit(1);
  }
  return it->second;
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::printf("failed %s %u\n", what, ce::GetLastError());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  for (int i = 1; i < argc;) {
    std::string op = argv[i++];
    auto next = [&]() -> const char* {
      if (i >= argc) {
        std::fprintf(stderr, "%s needs more arguments\n", op.c_str());
        std::exit(2);
      }
      return argv[i++];
    };
    if (op == "event") {
      std::string name = next();
      bool manual = std::strcmp(next(), "manual") == 0;
      ce::HANDLE h = ce::CreateEventW(nullptr, manual, ce::FALSE, wide(name.c_str()).c_str());
      check(h != nullptr, "event");
      std::printf("%s\n", ce::GetLastError() == ce::ERROR_ALREADY_EXISTS ? "existed" : "created");
      gHandles[name] = h;
    } else if (op == "mutex") {
      std::string name = next();
      bool own = std::strcmp(next(), "own") == 0;
      ce::HANDLE h = ce::CreateMutexW(nullptr, own, wide(name.c_str()).c_str());
      check(h != nullptr, "mutex");
      std::printf("%s\n", ce::GetLastError() == ce::ERROR_ALREADY_EXISTS ? "existed" : "created");
      gHandles[name] = h;
    } else if (op == "open") {
      std::string name = next();
      ce::HANDLE h = ce::OpenEventW(ce::EVENT_ALL_ACCESS, ce::FALSE, wide(name.c_str()).c_str());
      check(h != nullptr, "open");
      gHandles[name] = h;
    } else if (op == "set") {
      check(ce::SetEvent(handleOf(next())), "set");
    } else if (op == "reset") {
      check(ce::ResetEvent(handleOf(next())), "reset");
    } else if (op == "release") {
      check(ce::ReleaseMutex(handleOf(next())), "release");
    } else if (op == "close") {
      std::string name = next();
      check(ce::CloseHandle(handleOf(name)), "close");
      gHandles.erase(name);
    } else if (op == "wait") {
      ce::HANDLE h = handleOf(next());
      ce::DWORD ms = static_cast<ce::DWORD>(std::strtoul(next(), nullptr, 10));
      std::printf("wait %u\n", ce::WaitForSingleObject(h, ms));
    } else if (op == "say") {
      std::printf("%s\n", next());
    } else if (op == "hold") {
      char byte;
      while (::read(0, &byte, 1) > 0) {}
    } else if (op == "kernel-pid") {
      std::printf("pid %d\n", ce::kernel::kernelPid());
    } else if (op == "pong") {
      ce::HANDLE ping = handleOf(next());
      ce::HANDLE pong = handleOf(next());
      long count = std::strtol(next(), nullptr, 10);
      for (long k = 0; k < count; ++k) {
        check(ce::WaitForSingleObject(ping, ce::INFINITE) == ce::WAIT_OBJECT_0, "pong wait");
        check(ce::SetEvent(pong), "pong set");
      }
    } else {
      std::fprintf(stderr, "unknown operation %s\n", op.c_str());
      return 2;
    }
  }
  return 0;
}
