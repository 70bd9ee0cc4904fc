// The device folder: where it is, and making a new one.
#include "state.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace ce::device {
namespace fs = std::filesystem;

namespace detail {
State& state() {
  static State* instance = new State;  // lives until exit, on purpose
  return *instance;
}
}  // namespace detail

// A copy: another thread may read the variable again at any time (a test's
// next device), so a reference to the cached path would not stay valid.
fs::path root() {
  auto& s = detail::state();
  std::lock_guard guard(s.lock);
  if (!s.rootRead) {
    const char* env = std::getenv("KORVEL_DEVICE_ROOT");
    s.root = env && *env ? fs::path(env) : fs::path();
    s.rootRead = true;
  }
  return s.root;
}

fs::path fsRoot() {
  fs::path folder = root();
  return folder.empty() ? folder : folder / "fs";
}
fs::path runDir() {
  fs::path folder = root();
  return folder.empty() ? folder : folder / "run";
}

void resetCache() {
  auto& s = detail::state();
  std::lock_guard guard(s.lock);
  s.rootRead = false;
  s.profileRead = false;
  s.epochRead = false;
  s.currentDirectory = u"\\";
}

namespace {

bool makePrivateFolder(const fs::path& folder, std::string* error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    if (error) *error = "cannot create " + folder.string() + ": " + ec.message();
    return false;
  }
  if (::chmod(folder.c_str(), 0700) != 0) {
    if (error) *error = "cannot make " + folder.string() + " private";
    return false;
  }
  return true;
}

}  // namespace

bool create(const fs::path& folder, std::string* error) {
  if (folder.empty()) {
    if (error) *error = "no device folder given";
    return false;
  }
  if (!makePrivateFolder(folder, error) || !makePrivateFolder(folder / "fs", error) ||
      !makePrivateFolder(folder / "run", error))
    return false;
  if (!fs::exists(folder / "profile") && !writeProfile(folder, Profile{}, error)) return false;
  detail::readOrCreateEpoch(folder);
  return true;
}

}  // namespace ce::device
