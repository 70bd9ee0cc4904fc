// Another agent process for the file-type round trip: "register" registers
// the round trip's applications one by one, saying "registered N" after
// each, then holds until its input closes (the test kills it there);
// "restore" restores the device's file types and says "restored R".
// "marker make K" and "marker remove K" make the menu entry marker of "App"
// in the Programs folder's "Apps", or remove it as the entry removal does,
// ending at once (a crash) right after the K-th change of the registry
// from then on; "done" when they were not ended. "hold" takes the
// pending-restore journal's lock, says "holding" and hangs with it until its
// input closes. "contend [H]" takes that lock again and again, holding it
// H device ms (2 by default) each time, as a busy peer's short steps do,
// saying "contending" once it first had it; when its input closes it says
// "longest wait W" (device ms) and ends.
#include "../file_type_fixture.h"

#include "agent/entries/internal.h"

#include <ce/registry.h>

#include <ce/kernel.h>
#include <ce/time.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char16_t kJournalLock[] = u"KorvelPendingRestoreJournal";

int hold() {
  ce::HANDLE lock = ce::CreateMutexW(nullptr, ce::FALSE, kJournalLock);
  if (lock == nullptr || ce::WaitForSingleObject(lock, ce::INFINITE) != ce::WAIT_OBJECT_0) return 1;
  std::printf("holding\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {}
  ce::ReleaseMutex(lock);
  return 0;
}

// A peer whose short steps follow each other closely: each waits for the
// lock (reporting the longest wait, which is about the longest hold of any
// other holder) and holds it for a moment.
int contend(ce::DWORD holdMs) {
  ce::HANDLE lock = ce::CreateMutexW(nullptr, ce::FALSE, kJournalLock);
  if (lock == nullptr) return 1;
  ce::DWORD longest = 0;
  bool said = false;
  for (;;) {
    const ce::DWORD start = ce::GetTickCount();
    const ce::DWORD result = ce::WaitForSingleObject(lock, ce::INFINITE);
    if (result != ce::WAIT_OBJECT_0 && result != ce::WAIT_ABANDONED) return 1;
    longest = std::max(longest, ce::GetTickCount() - start);
    if (!said) {
      std::printf("contending\n");
      std::fflush(stdout);
      said = true;
    }
    // A step of the peer's own, a moment long.
    const ce::DWORD held = ce::GetTickCount();
    while (ce::GetTickCount() - held < holdMs) {}
    ce::ReleaseMutex(lock);
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 0) > 0) break;
  }
  std::printf("longest wait %u\n", static_cast<unsigned>(longest));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kvl::testing::file_types;
  if (argc == 4 && std::strcmp(argv[1], "marker") == 0) {
    const std::string folder = kvl::Folder("Programs") + "\\Apps";
    ce::faults::setRegistryWriteFault(static_cast<unsigned>(std::atoi(argv[3])),
                                      ce::faults::RegistryFault::Kill);
    if (std::strcmp(argv[2], "make") == 0) {
      kvl::MakeEntryFolder(folder);
      kvl::MakeMarkerExtension(folder.c_str(), "\\Windows\\App.exe,0", "App");
    } else {
      kvl::Appcln_RemoveLaunchFile(folder.c_str(), "App");
    }
    ce::faults::setRegistryWriteFault(0, ce::faults::RegistryFault::Kill);
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "contend") == 0)
    return contend(static_cast<ce::DWORD>(std::atoi(argv[2])));
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "hold") == 0) return hold();
  if (std::strcmp(argv[1], "contend") == 0) return contend(2);
  if (std::strcmp(argv[1], "register") == 0) {
    int n = 0;
    for (auto& app : RoundTripApps()) {
      kvl::RegisterAppFileTypes(app.get());
      std::printf("registered %d\n", ++n);
      std::fflush(stdout);
    }
    while (std::getchar() != EOF) {}
    return 0;
  }
  if (std::strcmp(argv[1], "restore") == 0) {
    std::printf("restored %d\n", kvl::RestoreFileTypes());
    std::fflush(stdout);
    return 0;
  }
  return 2;
}
