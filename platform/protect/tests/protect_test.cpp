// The data-protection service: sealed blobs open only on the device that
// sealed them, unchanged, with the same entropy.
#include <ce/heap.h>
#include <ce/protect.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace ce;
using ce::testing::TempDevice;

// Exercises sealing and opening through two helpers, seal and open, which wrap the exported calls,
// copy their results into vectors and strings and free the returned memory. Most tests seal under
// the fixture's device, change one thing (a byte, the length, the entropy, the device or the key
// file) and check that opening fails, often with a given error code. Others cover the key file
// itself, processes racing to create it, and argument checks. The helpers pass null pointers for
// empty buffers, so that form of input is covered as well.
std::vector<BYTE> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Seals `data`; empty on failure (the error is in GetLastError).
std::vector<BYTE> seal(std::vector<BYTE> data, const char16_t* description = nullptr,
                       std::vector<BYTE>* entropy = nullptr) {
  // The vector is taken by value because DATA_BLOB needs a non-const pointer.
  DATA_BLOB in{static_cast<DWORD>(data.size()), data.empty() ? nullptr : data.data()};
  DATA_BLOB salt{};
  if (entropy) salt = {static_cast<DWORD>(entropy->size()), entropy->data()};
  DATA_BLOB out{};
  // An empty result cannot be mistaken for a blob, since even empty data seals to 36 bytes.
  if (!CryptProtectData(&in, description, entropy ? &salt : nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return {};
  }
  std::vector<BYTE> sealed(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return sealed;
}

// The data and description stay empty when ok is false; error means something only in that case.
struct Opened {
  bool ok = false;
  DWORD error = 0;
  std::vector<BYTE> data;
  std::u16string description;
};

Opened open(std::vector<BYTE> sealed, std::vector<BYTE>* entropy = nullptr) {
  DATA_BLOB in{static_cast<DWORD>(sealed.size()), sealed.empty() ? nullptr : sealed.data()};
  DATA_BLOB salt{};
  if (entropy) salt = {static_cast<DWORD>(entropy->size()), entropy->data()};
  // The address 1 is a marker that is compared and never dereferenced.
  DATA_BLOB out{0, reinterpret_cast<BYTE*>(1)};  // must stay untouched on failure
  LPWSTR description = nullptr;
  Opened result;
  // Cleared so that an error left by an earlier call cannot pass for this one's.
  SetLastError(0);
  result.ok = CryptUnprotectData(&in, &description, entropy ? &salt : nullptr, nullptr, nullptr, 0,
                                 &out) != FALSE;
  result.error = GetLastError();
  if (!result.ok) {
    EXPECT_EQ(out.pbData, reinterpret_cast<BYTE*>(1));
    EXPECT_EQ(description, nullptr);
    return result;
  }
  result.data.assign(out.pbData, out.pbData + out.cbData);
  // Relies on the terminator that unprotectData appends, as the string's length is not returned.
  result.description = description;
  LocalFree(out.pbData);
  LocalFree(description);
  return result;
}

class ProtectTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees another's key.
  TempDevice device_;
};

TEST_F(ProtectTest, RoundTripsDataAndDescription) {
  struct Case {
    const char* name;
    size_t size;
    const char16_t* description;
    bool entropy;
  };
  // A null and an empty description must both come back as an empty string. The 70000-byte case
  // has a length that does not fit in 16 bits, and its description has characters outside ASCII.
  constexpr Case kCases[] = {
      {"empty", 0, nullptr, false},
      {"one byte", 1, u"", false},
      {"password-sized", 256, u"lastPassword", false},
      {"large with entropy", 70000, u"d\u00e9j\u00e0", true},
  };
  for (const Case& c : kCases) {
    std::vector<BYTE> data(c.size);
    // Starts 3, 10, 17 and, since 7 is odd, runs through all 256 byte values before repeating.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + 3);
    std::vector<BYTE> entropy = bytesOf("salt");
    std::vector<BYTE> sealed = seal(data, c.description, c.entropy ? &entropy : nullptr);
    ASSERT_FALSE(sealed.empty()) << c.name;
    // Shorter data is skipped because one byte could turn up in the ciphertext by chance; a run of
    // eight practically cannot.
    if (c.size >= 8) {
      EXPECT_EQ(std::search(sealed.begin(), sealed.end(), data.begin(), data.begin() + 8),
                sealed.end())
          << c.name << ": plaintext visible in the blob";
    }
    Opened opened = open(sealed, c.entropy ? &entropy : nullptr);
    ASSERT_TRUE(opened.ok) << c.name << " error " << opened.error;
    EXPECT_EQ(opened.data, data) << c.name;
    EXPECT_EQ(opened.description, c.description ? c.description : u"") << c.name;
  }
}

TEST_F(ProtectTest, SameDataSealsDifferentlyEachTime) {
  // The random nonce makes the two differ. Two failed seals would both be empty, hence equal, so
  // that also fails the test.
  EXPECT_NE(seal(bytesOf("secret")), seal(bytesOf("secret")));
}

TEST_F(ProtectTest, AnyChangedByteFailsTheCheck) {
  // The plaintext is 4 + 2 + 2 = 8 bytes, so the blob has 40: magic at 0 to 3, nonce at 4 to 15,
  // ciphertext at 16 to 23 and tag at 24 to 39. The loop therefore touches every part; a changed
  // magic is refused at once, the rest by the tag check.
  const std::vector<BYTE> sealed = seal(bytesOf("pw"), u"x");
  ASSERT_FALSE(sealed.empty());
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::vector<BYTE> altered = sealed;
    altered[i] ^= 0x01;
    Opened opened = open(altered);
    EXPECT_FALSE(opened.ok) << "byte " << i;
    EXPECT_EQ(opened.error, NTE_BAD_DATA) << "byte " << i;
  }
  // Lengths 0, 3 and 20 fall below the 36-byte minimum. Length 39 passes it, but the last 16 bytes
  // are then no longer the real tag.
  for (size_t length : {size_t{0}, size_t{3}, size_t{20}, sealed.size() - 1}) {
    Opened opened =
        open(std::vector<BYTE>(sealed.begin(), sealed.begin() + static_cast<long>(length)));
    EXPECT_FALSE(opened.ok) << "truncated to " << length;
  }
  // One extra byte shifts the place where the tag is looked for, so this too ends in the tag
  // check.
  std::vector<BYTE> longer = sealed;
  longer.push_back(0);
  EXPECT_FALSE(open(longer).ok);
}

TEST_F(ProtectTest, BlobClaimingAHugeSizeIsRefusedUnread) {
  // Only the magic is in memory; a size beyond what a blob can hold must be
  // refused before anything past it is read.
  BYTE magic[4] = {'K', 'V', 'P', '1'};
  // Less the 32 bytes of header and tag, this count is 0xFFFFFFD0, above the 0x7FFF0000 limit.
  DATA_BLOB in{0xFFFFFFF0u, magic};
  DATA_BLOB out{};
  SetLastError(0);
  EXPECT_FALSE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
}

TEST_F(ProtectTest, EntropyMustMatch) {
  std::vector<BYTE> entropy = bytesOf("one");
  // Has the same length as the right entropy, so only its content can tell them apart.
  std::vector<BYTE> other = bytesOf("two");
  const std::vector<BYTE> sealed = seal(bytesOf("data"), nullptr, &entropy);
  EXPECT_FALSE(open(sealed).ok);
  EXPECT_FALSE(open(sealed, &other).ok);
  EXPECT_TRUE(open(sealed, &entropy).ok);
}

TEST_F(ProtectTest, BlobFromAnotherDeviceDoesNotOpen) {
  const std::vector<BYTE> sealed = seal(bytesOf("data"));
  ASSERT_FALSE(sealed.empty());
  // Created while the fixture's device still exists. The expected code is NTE_BAD_DATA rather than
  // a key error: a key does load, but it is not the one that sealed the blob.
  TempDevice other;
  Opened opened = open(sealed);
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.error, NTE_BAD_DATA);
}

TEST_F(ProtectTest, KeyIsPrivateAndOutsideTheFileSystemAndRegistry) {
  // Sealing comes first because the key file is created on first use.
  ASSERT_FALSE(seal(bytesOf("data")).empty());
  struct stat info {};
  ASSERT_EQ(::stat((device_.folder() / "protect.key").c_str(), &info), 0);
  // The mask drops the file-type bits, leaving just the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_FALSE(std::filesystem::exists(device_.folder() / "registry.db"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(device_.fs())) {
    EXPECT_EQ(entry.path().filename().string().find("protect"), std::string::npos) << entry.path();
  }
}

TEST_F(ProtectTest, DamagedKeyIsAnErrorNotANewKey) {
  const std::vector<BYTE> sealed = seal(bytesOf("data"));
  // One byte short of a key: readKeyFile reports invalid data without marking the file as missing,
  // so no new key is made. The size check at the end confirms that the file was left alone.
  std::filesystem::resize_file(device_.folder() / "protect.key", 31);
  Opened opened = open(sealed);
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.error, ERROR_INVALID_DATA);
  EXPECT_EQ(std::filesystem::file_size(device_.folder() / "protect.key"), 31u);
}

TEST_F(ProtectTest, ProcessesStartingTogetherAgreeOnOneKey) {
  // Each child seals its own index before any key exists; the parent must be
  // able to open every blob.
  constexpr int kChildren = 8;
  // Each child's process id with the read end of its pipe. All children are started before the
  // first is waited for, so that their first seals can overlap.
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kChildren; ++i) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeEnds[0]);
      std::vector<BYTE> blob = seal({static_cast<BYTE>(i)});
      // A blob for one byte is 37 bytes, small enough for the pipe to hold before the parent
      // reads. The child leaves through _exit, which skips destructors and exit handlers, so it
      // neither tears down the fixture it shares with the parent nor runs on into the remaining
      // tests.
      const bool written = !blob.empty() && ::write(pipeEnds[1], blob.data(), blob.size()) ==
                                                static_cast<ssize_t>(blob.size());
      ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    // The parent's write end is closed by now; while it stayed open, the read loop below would
    // never see end of file.
    children.emplace_back(pid, pipeEnds[0]);
  }
  for (int i = 0; i < kChildren; ++i) {
    std::vector<BYTE> blob;
    BYTE chunk[512];
    ssize_t n;
    while ((n = ::read(children[i].second, chunk, sizeof chunk)) > 0)
      blob.insert(blob.end(), chunk, chunk + n);
    ::close(children[i].second);
    int status = 0;
    ASSERT_EQ(::waitpid(children[i].first, &status, 0), children[i].first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i;
    // Opened in the parent with the key on disk, so a child that sealed with a losing key of its
    // own would show up here.
    Opened opened = open(blob);
    ASSERT_TRUE(opened.ok) << "child " << i;
    EXPECT_EQ(opened.data, std::vector<BYTE>{static_cast<BYTE>(i)});
  }
  size_t leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(device_.folder())) {
    // A prefix test; the trailing dot leaves out the key file itself and matches just the
    // temporary names made from the mkstemp pattern.
    if (entry.path().filename().string().rfind("protect.key.", 0) == 0) ++leftovers;
  }
  EXPECT_EQ(leftovers, 0u);
}

TEST_F(ProtectTest, RefusesBadArguments) {
  BYTE byte = 1;
  // Not a valid sealed blob, yet the opening call must still answer ERROR_INVALID_PARAMETER,
  // because arguments are checked before the content.
  DATA_BLOB in{1, &byte};
  DATA_BLOB out{};
  DATA_BLOB nullData{4, nullptr};
  int reserved = 0;
  struct Case {
    const char* name;
    DATA_BLOB* in;
    DATA_BLOB* entropy;
    void* reserved;
    DWORD flags;
    DATA_BLOB* out;
  };
  // Each row has a single bad argument, so a refusal can be traced to that one check. Both calls
  // must refuse every row.
  const Case kCases[] = {
      {"null input", nullptr, nullptr, nullptr, 0, &out},
      {"null output", &in, nullptr, nullptr, 0, nullptr},
      {"input without bytes", &nullData, nullptr, nullptr, 0, &out},
      {"entropy without bytes", &in, &nullData, nullptr, 0, &out},
      {"reserved given", &in, nullptr, &reserved, 0, &out},
      {"unknown flag", &in, nullptr, nullptr, 0x100, &out},
  };
  for (const Case& c : kCases) {
    SetLastError(0);
    EXPECT_FALSE(CryptProtectData(c.in, nullptr, c.entropy, c.reserved, nullptr, c.flags, c.out))
        << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
    SetLastError(0);
    EXPECT_FALSE(CryptUnprotectData(c.in, nullptr, c.entropy, c.reserved, nullptr, c.flags, c.out))
        << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
  }
}

// Uses no fixture, so no TempDevice is alive here; loadDeviceKey gives ERROR_CANTOPEN when the
// device has no root folder. The output must still be null afterwards.
TEST(ProtectWithoutDevice, FailsCleanly) {
  BYTE byte = 1;
  DATA_BLOB in{1, &byte};
  DATA_BLOB out{};
  SetLastError(0);
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), ERROR_CANTOPEN);
  EXPECT_EQ(out.pbData, nullptr);
}

}  // namespace
