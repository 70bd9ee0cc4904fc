// Throw-away folders of the tests: what a test program makes goes when the
// program ends normally, also when the object that made it never goes, and
// a forked child never takes its parent's folders with it.
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ce::testing::ScopedTempDir;
using ce::testing::TempDevice;

// Runs `body` in a forked child, which then ends normally (std::exit with
// code 0); returns what the child wrote to the pipe, or "<failed>".
template <typename Body>
std::string inAChild(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "<failed>";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string said = body();
    if (::write(fds[1], said.data(), said.size()) < 0) std::_Exit(2);
    std::exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
  ::close(fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return "<failed>";
  return said;
}

TEST(TestFoldersTest, ADeviceNeverDestroyedGoesWhenItsProcessEnds) {
  const std::string folder = inAChild([] {
    // A fixture kept for a whole run: made, never destroyed (and still
    // reachable, as such a fixture is, so a leak check has nothing to say).
    static TempDevice* kept = new TempDevice;
    return kept->folder().string();
  });
  ASSERT_NE(folder, "<failed>");
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(fs::exists(folder)) << folder << " was left";
}

TEST(TestFoldersTest, AForkedChildLeavesItsParentsFoldersAlone) {
  TempDevice device;
  ScopedTempDir temporary;
  ASSERT_NE(inAChild([] { return std::string("ended"); }), "<failed>");
  EXPECT_TRUE(fs::exists(device.folder() / "fs"));
  EXPECT_TRUE(fs::exists(temporary.folder()));
}

// A program that keeps its folders in statics and forks: the child's exit()
// runs the statics' destructors too, yet the folders stay the parent's until
// the parent itself ends.
TEST(TestFoldersTest, StaticFoldersStayWithTheProcessThatMadeThem) {
  const std::string said = inAChild([] {
    static TempDevice device;
    static ScopedTempDir temporary;
    const std::string child = inAChild([] { return std::string("ended"); });
    std::string state =
        child + " " + device.folder().string() + " " + temporary.folder().string() + " ";
    state += fs::exists(device.folder() / "fs") ? "device kept" : "device gone";
    state += fs::exists(temporary.folder()) ? ", temporary kept" : ", temporary gone";
    return state;
  });
  ASSERT_NE(said, "<failed>");
  EXPECT_NE(said.find("device kept, temporary kept"), std::string::npos) << said;
  // Once the parent ended too, neither is left.
  std::istringstream words(said);
  std::string child, device, temporary;
  words >> child >> device >> temporary;
  EXPECT_EQ(child, "ended");
  EXPECT_FALSE(device.empty() || fs::exists(device)) << device;
  EXPECT_FALSE(temporary.empty() || fs::exists(temporary)) << temporary;
}

TEST(TestFoldersTest, WhatAStartedProgramMakesGoesWithTheScope) {
  const char* before = std::getenv("TMPDIR");
  const std::string outer = before != nullptr ? before : "";
  fs::path inner;
  {
    ScopedTempDir temporary;
    inner = temporary.folder();
    EXPECT_EQ(std::getenv("TMPDIR"), inner.string());
    EXPECT_EQ(inner.parent_path(), fs::path(outer.empty() ? "/tmp" : outer));
    // A program that makes a device-like folder and ends without removing it.
    ASSERT_EQ(std::system("mkdir -p \"$TMPDIR/korvel-device-x/run\" && touch "
                          "\"$TMPDIR/korvel-device-x/run/socket\""),
              0);
    EXPECT_TRUE(fs::exists(inner / "korvel-device-x" / "run" / "socket"));
  }
  EXPECT_FALSE(fs::exists(inner)) << inner;
  const char* after = std::getenv("TMPDIR");
  EXPECT_EQ(after != nullptr ? after : "", outer) << "TMPDIR is as it was";
}

}  // namespace
