// Several processes on one device's registry: values shared between them,
// concurrent writers, and a writer killed in the middle of a burst.
#include "burst.h"
#include "snapshot.h"

#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ce {
namespace {

using registry::testing::burstData;
using registry::testing::burstKeyName;
using registry::testing::burstValueName;

// Generous: a peer that has not answered in this time is stuck.
constexpr int kPeerTimeoutMs = 60000;

// The test's peer process, with its standard output and its progress reports
// (descriptor 3) readable by the test.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args) {
    int out[2], progress[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(progress, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, progress[1], 3);
    std::vector<char*> argv;
    std::string program = CE_REGISTRY_PEER;
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(progress[1]);
    output_ = out[0];
    progress_ = progress[0];
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (output_ >= 0) ::close(output_);
    if (progress_ >= 0) ::close(progress_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_ > 0; }
  void kill() { ::kill(pid_, SIGKILL); }

  // The exit code, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The next reported item; false at the end of the reports or after the
  // bound.
  bool nextReport(uint32_t& index) {
    auto* bytes = reinterpret_cast<char*>(&index);
    size_t got = 0;
    while (got < sizeof(index)) {
      pollfd ready{progress_, POLLIN, 0};
      if (::poll(&ready, 1, kPeerTimeoutMs) != 1) return false;
      ssize_t n = ::read(progress_, bytes + got, sizeof(index) - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  std::string output() {
    std::string text;
    char buffer[256];
    while (true) {
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, kPeerTimeoutMs) != 1) break;
      ssize_t n = ::read(output_, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int progress_ = -1;
};

int runPeer(const std::vector<std::string>& args, std::string* output = nullptr) {
  Peer peer(args);
  if (!peer.started()) return -1;
  std::string text = peer.output();
  if (output) *output = text;
  return peer.wait();
}

HKEY openOrCreate(std::u16string_view path) {
  std::u16string text(path);
  HKEY key = nullptr;
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, text.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  return key;
}

// Every burst item in the key is whole; returns the indexes of the values.
std::set<uint32_t> checkBurstItems(HKEY key) {
  std::set<uint32_t> present;
  for (DWORD i = 0;; ++i) {
    char16_t name[64];
    DWORD length = 64;
    DWORD type = 0;
    DWORD size = 0;
    LONG rc = RegEnumValueW(key, i, name, &length, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) break;
    std::string text = wideToUtf8(std::u16string_view(name, length));
    const auto index = static_cast<uint32_t>(std::stoul(text.substr(1)));
    std::vector<BYTE> data(size);
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, nullptr, data.data(), &size), ERROR_SUCCESS)
        << text;
    EXPECT_EQ(type, REG_BINARY) << text;
    EXPECT_TRUE(data == burstData(index)) << text << " is not whole (" << data.size() << " bytes)";
    present.insert(index);
  }
  // A burst key is made with its leaf in one call: never one without the other.
  for (DWORD i = 0;; ++i) {
    char16_t name[64];
    DWORD length = 64;
    LONG rc = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) break;
    std::u16string leafPath = std::u16string(name, length) + u"\\leaf";
    HKEY leaf = nullptr;
    EXPECT_EQ(RegOpenKeyExW(key, leafPath.c_str(), 0, 0, &leaf), ERROR_SUCCESS)
        << wideToUtf8(leafPath);
    if (leaf) RegCloseKey(leaf);
  }
  return present;
}

bool hasBurstKey(HKEY key, uint32_t index) {
  std::u16string path = burstKeyName(index) + u"\\leaf";
  HKEY leaf = nullptr;
  if (RegOpenKeyExW(key, path.c_str(), 0, 0, &leaf) != ERROR_SUCCESS) return false;
  RegCloseKey(leaf);
  return true;
}

TEST(RegistryProcessesTest, TwoProcessesShareValues) {
  ce::testing::TempDevice device;
  HKEY key = openOrCreate(u"Software\\Korvel");
  std::u16string text = u"from the test";
  ASSERT_EQ(RegSetValueExW(key, u"FromTest", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)),
            ERROR_SUCCESS);

  std::string output;
  EXPECT_EQ(runPeer({"get", "SOFTWARE\\korvel", "fromtest"}, &output), 0);
  EXPECT_EQ(output, "from the test");
  EXPECT_EQ(runPeer({"get", "Software\\Korvel", "Missing"}), 2);

  EXPECT_EQ(runPeer({"set", "Software\\Korvel", "FromPeer", "from the peer"}), 0);
  char16_t buffer[64] = {};
  DWORD size = sizeof(buffer);
  DWORD type = 0;
  ASSERT_EQ(
      RegQueryValueExW(key, u"FromPeer", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(buffer), u"from the peer");

  // A value the test changes is seen changed by the next peer.
  text = u"changed";
  ASSERT_EQ(RegSetValueExW(key, u"FromPeer", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)),
            ERROR_SUCCESS);
  EXPECT_EQ(runPeer({"get", "Software\\Korvel", "FromPeer"}, &output), 0);
  EXPECT_EQ(output, "changed");
  RegCloseKey(key);
}

// Creating a key that is there already changes nothing, so it neither
// waits for nor fails on another writer's transaction; a missing key still
// waits its turn. The other writer is a connection of its own on the store.
TEST(RegistryProcessesTest, CreatingAnExistingKeyDoesNotWaitForAnotherWriter) {
  ce::testing::TempDevice device;
  HKEY key = openOrCreate(u"Software\\Held");
  RegCloseKey(key);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((device.folder() / "registry.db").c_str(), &other,
                            SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\held", 0, nullptr, 0, 0, nullptr, &key,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(key);

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(other);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Held\\New", 0, nullptr, 0, 0, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(key);
}

TEST(RegistryProcessesTest, ProcessesOpeningANewStoreTogetherAllSucceed) {
  ce::testing::TempDevice device;
  constexpr int kPeers = 8;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPeers; ++i)
    peers.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"set", "First", "Peer" + std::to_string(i), std::to_string(i)}));
  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(peers[i]->wait(), 0) << "peer " << i;
  HKEY key = openOrCreate(u"First");
  for (int i = 0; i < kPeers; ++i) {
    std::u16string name = widen("Peer" + std::to_string(i));
    char16_t buffer[16] = {};
    DWORD size = sizeof(buffer) - sizeof(char16_t);
    EXPECT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                               &size),
              ERROR_SUCCESS)
        << "peer " << i;
    EXPECT_EQ(std::u16string(buffer), widen(std::to_string(i))) << "peer " << i;
  }
  RegCloseKey(key);
}

TEST(RegistryProcessesTest, ConcurrentWritersAllLand) {
  ce::testing::TempDevice device;
  constexpr uint32_t kItems = 40;
  {
    Peer first({"burst", "Together", "0", std::to_string(kItems)});
    Peer second({"burst", "TOGETHER", "1000", std::to_string(kItems)});
    ASSERT_TRUE(first.started() && second.started());
    // The test writes too, while the peers run.
    HKEY key = openOrCreate(u"together");
    for (uint32_t i = 2000; i < 2000 + kItems; ++i)
      ASSERT_EQ(registry::testing::writeBurstItem(key, i), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
  }
  HKEY key = openOrCreate(u"Together");
  std::set<uint32_t> present = checkBurstItems(key);
  EXPECT_EQ(present.size(), 3 * kItems);
  for (uint32_t base : {0u, 1000u, 2000u})
    for (uint32_t i = base; i < base + kItems; ++i) {
      EXPECT_TRUE(present.count(i)) << "value " << i;
      EXPECT_TRUE(hasBurstKey(key, i)) << "key " << i;
    }
  RegCloseKey(key);
}

TEST(RegistryProcessesTest, ValueSurvivesWriterKilledMidBurst) {
  ce::testing::TempDevice device;
  std::set<uint32_t> committed;
  uint32_t first = 0;
  // A few rounds, each killed at a different point of its burst.
  for (int round = 0; round < 3; ++round) {
    Peer writer({"burst", "Burst", std::to_string(first), "1000000"});
    ASSERT_TRUE(writer.started());
    const int killAfter = 20 + 7 * round;
    uint32_t index = 0;
    for (int seen = 0; seen < killAfter; ++seen) {
      ASSERT_TRUE(writer.nextReport(index))
          << "round " << round << ": the writer stopped reporting";
      committed.insert(index);
    }
    writer.kill();
    // Reports already sent before the kill still count as committed.
    while (writer.nextReport(index)) committed.insert(index);
    EXPECT_EQ(writer.wait(), 128 + SIGKILL) << "round " << round;
    first = *committed.rbegin() + 10;  // past anything the killed writer had in hand
  }

  HKEY key = openOrCreate(u"Burst");
  std::set<uint32_t> present = checkBurstItems(key);
  for (uint32_t index : committed) {
    EXPECT_TRUE(present.count(index)) << "committed value " << index << " was lost";
    EXPECT_TRUE(hasBurstKey(key, index)) << "committed key " << index << " was lost";
  }
  // The store takes writes again after the crash.
  EXPECT_EQ(registry::testing::writeBurstItem(key, 999999), ERROR_SUCCESS);
  EXPECT_EQ(checkBurstItems(key).count(999999), 1u);
  RegCloseKey(key);
}

TEST(RegistryProcessesTest, ForkedChildAndParentBothKeepWorking) {
  ce::testing::TempDevice device;
  HKEY key = openOrCreate(u"Forked");
  DWORD value = 1;
  ASSERT_EQ(RegSetValueExW(key, u"Parent", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
            ERROR_SUCCESS);

  // The child inherits the open store and the key handle; it must use a
  // connection of its own and leave the parent's alone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DWORD mine = 2, read = 0, size = 4;
    bool ok = RegSetValueExW(key, u"Child", 0, REG_DWORD, reinterpret_cast<BYTE*>(&mine), 4) ==
                  ERROR_SUCCESS &&
              RegQueryValueExW(key, u"Parent", nullptr, nullptr, reinterpret_cast<BYTE*>(&read),
                               &size) == ERROR_SUCCESS &&
              read == 1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  DWORD read = 0, size = 4;
  ASSERT_EQ(
      RegQueryValueExW(key, u"Child", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(read, 2u);
  value = 3;
  ASSERT_EQ(RegSetValueExW(key, u"Parent", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
            ERROR_SUCCESS);
  ASSERT_EQ(
      RegQueryValueExW(key, u"Parent", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(read, 3u);
  RegCloseKey(key);
}

// A writer killed between two changes of one call leaves nothing of that call:
// the kill follows the call's first change, then its second, and so on until
// the call completes.
TEST(RegistryProcessesTest, AWriterKilledBetweenTwoChangesLeavesNothingOfTheCall) {
  testing::TempDevice device;
  for (const char16_t* path : {u"Tree", u"Tree\\Branch", u"Tree\\Branch\\Leaf"}) {
    HKEY key = openOrCreate(path);
    std::u16string text(path);
    ASSERT_EQ(RegSetValueExW(key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  struct Case {
    const char* name;
    const char* op;
    const char* path;
    std::u16string landed;  // present after the call exactly when it completed
    bool presentWhenDone;
  };
  const Case kCases[] = {
      {"a key path three levels deep", "create", "New\\Middle\\Deep", u"New\\Middle\\Deep", true},
      {"a subtree with values", "delete", "Tree", u"Tree", false},
  };
  for (const Case& c : kCases) {
    const std::string before = registry::testing::snapshot();
    unsigned changes = 0;
    for (unsigned at = 1; at <= 10; ++at) {
      int code = runPeer({"kill-at", std::to_string(at), c.op, c.path});
      if (code == 0) {
        changes = at - 1;
        break;
      }
      ASSERT_EQ(code, 128 + SIGKILL) << c.name << ", kill after change " << at;
      EXPECT_EQ(registry::testing::snapshot(), before) << c.name << ", kill after change " << at;
    }
    EXPECT_GT(changes, 0u) << c.name << " never completed";
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, c.landed.c_str(), 0, 0, &key);
    if (rc == ERROR_SUCCESS) RegCloseKey(key);
    EXPECT_EQ(rc == ERROR_SUCCESS, c.presentWhenDone) << c.name;
  }
}

// --- Walks by index beside changes ---------------------------------------------------------

// What a walk answers at one index: the subkey, and the value with its text.
struct Answer {
  LONG keyStatus = 0;
  std::u16string key;
  LONG valueStatus = 0;
  std::u16string value;
  std::u16string text;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << "key " << a.keyStatus << " \"" << wideToUtf8(a.key) << "\", value " << a.valueStatus
             << " \"" << wideToUtf8(a.value) << "\" = \"" << wideToUtf8(a.text) << "\"";
}

Answer answerAt(HKEY key, DWORD index) {
  Answer a;
  char16_t name[64];
  DWORD length = 64;
  a.keyStatus = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
  if (a.keyStatus == ERROR_SUCCESS) a.key.assign(name, length);
  char16_t text[64] = {};
  DWORD size = sizeof(text);
  length = 64;
  a.valueStatus = RegEnumValueW(key, index, name, &length, nullptr, nullptr,
                                reinterpret_cast<BYTE*>(text), &size);
  if (a.valueStatus == ERROR_SUCCESS) {
    a.value.assign(name, length);
    a.text.assign(text, size / sizeof(char16_t));
  }
  return a;
}

// The answer of a handle opened for this one look-up, which has walked nothing.
Answer freshAnswerAt(const std::u16string& path, DWORD index) {
  HKEY fresh = openOrCreate(path);
  Answer a = answerAt(fresh, index);
  RegCloseKey(fresh);
  return a;
}

std::vector<std::u16string> freshNames(const std::u16string& path) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    Answer a = freshAnswerAt(path, i);
    if (a.keyStatus != ERROR_SUCCESS) break;
    names.push_back(a.key);
  }
  return names;
}

LONG setText(HKEY key, const std::u16string& name, const std::u16string& text) {
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// Who changes the walked key: the walking handle, another handle of this
// process, or another process.
enum class By { WalkingHandle, OtherHandle, OtherProcess };

// Adds, removes and rewrites children (a subkey and a value of one name).
class Changer {
 public:
  Changer(By by, HKEY walking, std::u16string path)
      : by_(by), path_(std::move(path)), key_(walking) {
    if (by_ == By::OtherHandle) key_ = openOrCreate(path_);
  }
  ~Changer() {
    if (by_ == By::OtherHandle) RegCloseKey(key_);
  }
  Changer(const Changer&) = delete;
  Changer& operator=(const Changer&) = delete;

  void add(const std::u16string& name, const std::u16string& text) {
    if (by_ == By::OtherProcess) {
      EXPECT_EQ(runPeer({"set", wideToUtf8(path_ + u"\\" + name), "Inside", "x"}), 0);
      EXPECT_EQ(runPeer({"set", wideToUtf8(path_), wideToUtf8(name), wideToUtf8(text)}), 0);
      return;
    }
    HKEY child = nullptr;
    EXPECT_EQ(RegCreateKeyExW(key_, name.c_str(), 0, nullptr, 0, 0, nullptr, &child, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(child);
    EXPECT_EQ(setText(key_, name, text), ERROR_SUCCESS);
  }
  void remove(const std::u16string& name) {
    if (by_ == By::OtherProcess) {
      EXPECT_EQ(runPeer({"delete", wideToUtf8(path_ + u"\\" + name)}), 0);
      EXPECT_EQ(runPeer({"unset", wideToUtf8(path_), wideToUtf8(name)}), 0);
      return;
    }
    EXPECT_EQ(RegDeleteKeyW(key_, name.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key_, name.c_str()), ERROR_SUCCESS);
  }
  void rewrite(const std::u16string& name, const std::u16string& text) {
    if (by_ == By::OtherProcess) {
      EXPECT_EQ(runPeer({"set", wideToUtf8(path_), wideToUtf8(name), wideToUtf8(text)}), 0);
      return;
    }
    EXPECT_EQ(setText(key_, name, text), ERROR_SUCCESS);
  }

 private:
  By by_;
  std::u16string path_;
  HKEY key_;
};

// A handle walking a key's subkeys and values by index, up from 0 or down
// from the last, while children are added, removed and rewritten beside it,
// answers every index exactly as a handle that has walked nothing would at
// that moment: whatever such a walk would skip or repeat, and nothing else.
TEST(RegistryProcessesTest, AWalkBesideChangesAnswersAsAFreshLookUp) {
  testing::TempDevice device;
  enum class Change {
    Add,
    RemoveFirst,
    RemoveAnswered,
    RemoveNext,
    RemoveLast,
    RemoveFirstAndAddAgain,
    RewriteNext
  };
  struct Case {
    const char* name;
    Change change;
  };
  const Case kCases[] = {
      {"a child added", Change::Add},
      {"the first child removed", Change::RemoveFirst},
      {"the child just answered removed", Change::RemoveAnswered},
      {"the child to be answered next removed", Change::RemoveNext},
      {"the last child removed", Change::RemoveLast},
      {"the first child removed and made again", Change::RemoveFirstAndAddAgain},
      {"the next value rewritten", Change::RewriteNext},
  };
  const std::pair<By, const char*> kWho[] = {{By::WalkingHandle, "the walking handle"},
                                             {By::OtherHandle, "another handle"},
                                             {By::OtherProcess, "another process"}};
  // Changes come before the walk answers its third and fifth index, and in
  // a long walk also once it reads ahead far (at its 51st and 121st).
  const std::set<int> kChangedAt = {2, 4, 50, 120};
  int made = 0;
  for (const Case& c : kCases) {
    for (const auto& [by, who] : kWho) {
      for (int children : {6, 160}) {
        for (bool downwards : {false, true}) {
          const std::u16string path = widen("Walk" + std::to_string(made++));
          HKEY walking = openOrCreate(path);
          Changer setUp(By::WalkingHandle, walking, path);
          for (int i = 0; i < children; ++i)
            setUp.add(widen("c" + std::to_string(i)), widen("first" + std::to_string(i)));
          Changer changer(by, walking, path);
          int added = 0;
          int index = downwards ? children - 1 : 0;
          for (int step = 0; index >= 0 && step < 3 * children; ++step) {
            const std::string where = std::string(c.name) + " by " + who + ", " +
                                      std::to_string(children) + " children" +
                                      (downwards ? ", walking down" : ", walking up") + ", index " +
                                      std::to_string(index);
            if (kChangedAt.count(step)) {
              const auto names = freshNames(path);
              const int answered = downwards ? index + 1 : index - 1;
              const int next = index;
              auto nameAt = [&](int at) {
                return at >= 0 && at < static_cast<int>(names.size()) ? names[at] : names.back();
              };
              switch (c.change) {
                case Change::Add:
                  changer.add(widen("n" + std::to_string(added++)), u"new");
                  break;
                case Change::RemoveFirst:
                  changer.remove(names.front());
                  break;
                case Change::RemoveAnswered:
                  changer.remove(nameAt(answered));
                  break;
                case Change::RemoveNext:
                  changer.remove(nameAt(next));
                  break;
                case Change::RemoveLast:
                  changer.remove(names.back());
                  break;
                case Change::RemoveFirstAndAddAgain:
                  changer.remove(names.front());
                  changer.add(names.front(), u"again");
                  break;
                case Change::RewriteNext:
                  changer.rewrite(nameAt(next), u"rewritten" + widen(std::to_string(step)));
                  break;
              }
            }
            const Answer walked = answerAt(walking, static_cast<DWORD>(index));
            EXPECT_EQ(walked, freshAnswerAt(path, static_cast<DWORD>(index))) << where;
            if (walked.keyStatus == ERROR_NO_MORE_ITEMS &&
                walked.valueStatus == ERROR_NO_MORE_ITEMS)
              break;
            index += downwards ? -1 : 1;
          }
          RegCloseKey(walking);
        }
      }
    }
  }
}

// A walk whose own process deletes children meanwhile, of the walked key
// (the child just answered, walking down; the first, always at index 0) or
// of another key, answers every index as a handle that walked nothing would;
// so does one after this process removed a child below it and then many of
// another key.
TEST(RegistryProcessesTest, AWalkBesideItsOwnProcessRemovalsAnswersAsAFreshLookUp) {
  testing::TempDevice device;
  enum class Walk { DownDeletingAnswered, FirstDeletingIt, UpBesideOtherKey, UpAfterManyRemovals };
  struct Case {
    const char* name;
    Walk walk;
  };
  const Case kCases[] = {
      {"walking down, deleting each child answered", Walk::DownDeletingAnswered},
      {"always at index 0, deleting the child answered", Walk::FirstDeletingIt},
      {"walking up while another key loses a child each step", Walk::UpBesideOtherKey},
      {"walking up after the first child and then 100 of another key were removed",
       Walk::UpAfterManyRemovals},
  };
  constexpr int kChildren = 150;
  int made = 0;
  for (const Case& c : kCases) {
    const std::u16string path = widen("Own" + std::to_string(made));
    const std::u16string otherPath = widen("Other" + std::to_string(made++));
    HKEY walking = openOrCreate(path);
    HKEY other = openOrCreate(otherPath);
    Changer walked(By::WalkingHandle, walking, path);
    Changer elsewhere(By::WalkingHandle, other, otherPath);
    for (int i = 0; i < kChildren; ++i) {
      walked.add(widen("c" + std::to_string(i)), widen("first" + std::to_string(i)));
      elsewhere.add(widen("o" + std::to_string(i)), u"other");
    }
    int removedElsewhere = 0;
    int index = c.walk == Walk::DownDeletingAnswered ? kChildren - 1 : 0;
    for (int step = 0; index >= 0 && step < 2 * kChildren; ++step) {
      const std::string where = std::string(c.name) + ", index " + std::to_string(index);
      if (c.walk == Walk::UpAfterManyRemovals && step == 60) {
        walked.remove(u"c0");
        while (removedElsewhere < 100)
          elsewhere.remove(widen("o" + std::to_string(removedElsewhere++)));
      }
      const Answer answer = answerAt(walking, static_cast<DWORD>(index));
      ASSERT_EQ(answer, freshAnswerAt(path, static_cast<DWORD>(index))) << where;
      if (answer.keyStatus == ERROR_NO_MORE_ITEMS) break;
      switch (c.walk) {
        case Walk::DownDeletingAnswered:
          walked.remove(answer.key);
          --index;
          break;
        case Walk::FirstDeletingIt:
          walked.remove(answer.key);
          break;
        case Walk::UpBesideOtherKey:
          if (removedElsewhere < kChildren)
            elsewhere.remove(widen("o" + std::to_string(removedElsewhere++)));
          ++index;
          break;
        case Walk::UpAfterManyRemovals:
          ++index;
          break;
      }
    }
    if (c.walk == Walk::DownDeletingAnswered || c.walk == Walk::FirstDeletingIt) {
      EXPECT_TRUE(freshNames(path).empty()) << c.name;
    }
    RegCloseKey(other);
    RegCloseKey(walking);
  }
}

// Several threads walking one handle, handles of their own and a root by index
// at once, beside writes and removals in another key, each get every child of
// the unchanged key at its index; a handle closed while another thread walks
// it ends that walk with ERROR_INVALID_HANDLE, never a wrong child.
TEST(RegistryProcessesTest, WalksOnSeveralThreadsAnswerEveryIndex) {
  testing::TempDevice device;
  constexpr int kChildren = 300;
  const std::u16string path = u"Threads";
  HKEY shared = openOrCreate(path);
  Changer setUp(By::WalkingHandle, shared, path);
  auto nameOf = [](int i) { return widen("c" + std::to_string(1000 + i)); };
  auto expected = [&](int i) {
    return Answer{ERROR_SUCCESS, nameOf(i), ERROR_SUCCESS, nameOf(i),
                  widen("text" + std::to_string(i)) + u'\0'};
  };
  for (int i = 0; i < kChildren; ++i) setUp.add(nameOf(i), widen("text" + std::to_string(i)));
  std::atomic<int> wrong{0};
  auto walk = [&](HKEY key, bool downwards) {
    for (int round = 0; round < 5; ++round) {
      for (int step = 0; step < kChildren; ++step) {
        const int index = downwards ? kChildren - 1 - step : step;
        const Answer answer = answerAt(key, static_cast<DWORD>(index));
        if (answer != expected(index) && wrong++ < 5)
          ADD_FAILURE() << "index " << index << ": " << answer;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { walk(shared, t % 2 == 1); });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      HKEY own = openOrCreate(path);
      walk(own, t % 2 == 1);
      RegCloseKey(own);
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 10; ++round) {
      for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(HKEY_CURRENT_USER, i, name, &length, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS)
          break;
      }
    }
  });
  threads.emplace_back([&] {
    HKEY other = openOrCreate(u"Churn");
    Changer churn(By::WalkingHandle, other, u"Churn");
    for (int i = 0; i < 100; ++i) {
      churn.add(widen("x" + std::to_string(i)), u"x");
      if (i % 2 == 1) churn.remove(widen("x" + std::to_string(i - 1)));
    }
    RegCloseKey(other);
  });
  // A handle closed while another thread walks it, after a different number
  // of steps each round.
  threads.emplace_back([&] {
    for (int round = 0; round < 10; ++round) {
      HKEY closing = openOrCreate(path);
      std::atomic<int> steps{0};
      std::thread walker([&] {
        for (int step = 0; step < 20 * kChildren; ++step) {
          const int index = step % kChildren;
          const Answer answer = answerAt(closing, static_cast<DWORD>(index));
          ++steps;
          if (answer.keyStatus == ERROR_INVALID_HANDLE &&
              answer.valueStatus == ERROR_INVALID_HANDLE)
            return;
          // Closed between the subkey and the value.
          if (answer.valueStatus == ERROR_INVALID_HANDLE) {
            EXPECT_EQ(answer.key, nameOf(index));
            return;
          }
          if (answer != expected(index) && wrong++ < 5)
            ADD_FAILURE() << "closing handle, index " << index << ": " << answer;
        }
        ADD_FAILURE() << "the walk outlived its handle";
      });
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (steps.load() < 5 + 37 * round && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
      RegCloseKey(closing);
      walker.join();
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  RegCloseKey(shared);
}

}  // namespace
}  // namespace ce
