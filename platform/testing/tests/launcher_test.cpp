// The test launcher: a test program runs in a temporary folder of its own;
// whatever it leaves running (a daemon that left its parent, a process of its
// group) is ended, its folder is removed, and a program that outlasts its
// bound is ended with code 124.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  double seconds = 0;
};

// Runs the shell text through the launcher.
Outcome launch(const std::string& bound, const std::string& script) {
  auto began = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(KORVEL_TEST_LAUNCHER, KORVEL_TEST_LAUNCHER, bound.c_str(), "/bin/sh", "-c",
            script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Outcome outcome;
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
    outcome.code = WEXITSTATUS(status);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return outcome;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-launcher-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    notes_ = pattern;
  }
  void TearDown() override {
    // Whatever the launcher failed to end is ended here, so no test leaves it.
    for (const char* name : {"daemon", "grouped"}) {
      pid_t pid = noted(name);
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    fs::remove_all(notes_);
  }
  pid_t noted(const std::string& name) const {
    std::ifstream in(notes_ / name);
    long pid = 0;
    return in >> pid ? static_cast<pid_t>(pid) : 0;
  }
  std::string noted_text(const std::string& name) const {
    std::ifstream in(notes_ / name);
    std::string text;
    std::getline(in, text);
    return text;
  }
  // A shell text that leaves a daemon (its own session, its parent gone) and
  // a process of the program's group, notes their ids and its TMPDIR, runs
  // `make` there, and ends with `last`.
  std::string leaving(const std::string& make, const std::string& last) const {
    const std::string n = notes_.string();
    return "setsid sh -c 'echo $$ > " + n +
           "/daemon; exec sleep 600' </dev/null >/dev/null 2>&1 &" +
           " sleep 600 </dev/null >/dev/null 2>&1 & echo $! > " + n + "/grouped;" +
           " echo \"$TMPDIR\" > " + n + "/tmpdir; pwd > " + n + "/cwd; " + make + ";" +
           " while [ ! -s " + n + "/daemon ]; do sleep 0.01; done; " + last;
  }
  fs::path notes_;
};

TEST_F(LauncherTest, WhatAProgramLeavesIsEndedAndItsFolderRemoved) {
  // What a program makes in its temporary folder and leaves there. One that
  // passes must leave nothing: run on its own, it would leave that in the
  // user's temporary folder, so the launcher fails it (125). One that fails
  // or is ended keeps its own code.
  const std::string kLeavesAFolder = "mkdir -p \"$TMPDIR/korvel-device-x/run\"";
  const std::string kLeavesAFile = "touch left.txt";
  const std::string kRemovesItsFolder =
      "mkdir -p \"$TMPDIR/korvel-device-x/run\"; rm -r \"$TMPDIR/korvel-device-x\"";
  struct Case {
    const char* name;
    std::string bound;
    std::string make;
    std::string last;
    int code;
  };
  const Case kCases[] = {
      {"passes, leaving nothing", "--bound=60", kRemovesItsFolder, "exit 0", 0},
      {"passes, leaving a folder", "--bound=60", kLeavesAFolder, "exit 0", 125},
      {"passes, leaving a file in its working folder", "--bound=60", kLeavesAFile, "exit 0", 125},
      {"fails", "--bound=60", kLeavesAFolder, "exit 3", 3},
      {"killed by a signal", "--bound=60", kLeavesAFolder, "kill -KILL $$", 128 + SIGKILL},
      {"outlasts its bound", "--bound=2", kLeavesAFolder, "sleep 600", 124},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = launch(c.bound, leaving(c.make, c.last));
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_LT(outcome.seconds, 30);
    const std::string tmpdir = noted_text("tmpdir");
    ASSERT_FALSE(tmpdir.empty());
    EXPECT_NE(tmpdir.find("/korvel-test-"), std::string::npos) << tmpdir;
    EXPECT_EQ(noted_text("cwd"), tmpdir) << "the program runs in its folder";
    EXPECT_FALSE(fs::exists(tmpdir)) << tmpdir;
    for (const char* name : {"daemon", "grouped"}) {
      pid_t pid = noted(name);
      ASSERT_GT(pid, 0) << name;
      EXPECT_FALSE(alive(pid)) << name << " " << pid << " still runs";
      if (alive(pid)) ::kill(pid, SIGKILL);  // a broken launcher's leftovers go anyway
    }
    fs::remove_all(tmpdir);
  }
}

}  // namespace
