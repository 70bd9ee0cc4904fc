// A shared library for the module tests. Its DllMain appends "attach <handle>"
// or "detach <handle>" to fs/dllmain.log of the device, so a test sees each
// notification and the module handle it carried. Built four ways: counting
// (the default), refusing its attach (PROBE_REFUSE_ATTACH), without a
// DllMain (PROBE_NO_DLLMAIN), and linked to the core library, asking it about
// its own module while attaching (PROBE_USES_PLATFORM), as the system's
// libraries do.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef PROBE_USES_PLATFORM
#include <ce/module.h>
#include <ce/utf16.h>
#endif

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef PROBE_NO_DLLMAIN
namespace {

void log(const char* what, void* module) {
  const char* root = std::getenv("KORVEL_DEVICE_ROOT");
  if (!root) return;
  std::string path = std::string(root) + "/fs/dllmain.log";
  if (FILE* out = std::fopen(path.c_str(), "a")) {
    std::fprintf(out, "%s %p\n", what, module);
    std::fclose(out);
  }
}

}  // namespace

PROBE_EXPORT int32_t DllMain(void* module, uint32_t reason, void*) {
  log(reason == 1 ? "attach" : reason == 0 ? "detach" : "other", module);
#ifdef PROBE_USES_PLATFORM
  if (reason == 1) {
    char16_t path[ce::MAX_PATH] = {};
    ce::GetModuleFileNameW(static_cast<ce::HMODULE>(module), path, ce::MAX_PATH);
    log(ce::wideToUtf8(path).c_str(), ce::GetModuleHandleW(u"PlatformProbe.dll"));
  }
#endif
#ifdef PROBE_REFUSE_ATTACH
  return reason == 1 ? 0 : 1;
#else
  return 1;
#endif
}
#endif

PROBE_EXPORT int probeValue() { return 42; }
