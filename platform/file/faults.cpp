// Fault hooks for tests: faults the host cannot produce on demand (a delete
// refused because the file is in use, a read failing after the open, a crash
// right after a delete). They
// live in the device folder ("faults", one fault a line) so that every
// process of the device sees them.
#include "internal.h"

#include <ce/host/device.h>
#include <ce/utf16.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace ce::file {
namespace fs = std::filesystem;

namespace {

// Line kinds of the faults file.
constexpr std::string_view kDeleteInUse = "delete-in-use";
constexpr std::string_view kReadFailure = "read-failure";
constexpr std::string_view kKillAfterDelete = "kill-after-delete";

struct Fault {
  std::string kind;
  DWORD code = 0;
  std::string path;  // folded device path, UTF-8
};

fs::path faultsFile() {
  const fs::path& root = device::root();
  return root.empty() ? fs::path() : root / "faults";
}

std::vector<Fault> readFaults() {
  std::vector<Fault> out;
  fs::path file = faultsFile();
  std::error_code ec;
  if (file.empty() || !fs::exists(file, ec)) return out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // kind <tab> code <tab> path
    size_t a = line.find('\t');
    size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    Fault fault;
    fault.kind = line.substr(0, a);
    std::from_chars(line.data() + a + 1, line.data() + b, fault.code);
    fault.path = line.substr(b + 1);
    out.push_back(std::move(fault));
  }
  return out;
}

std::mutex& writeLock() {
  static std::mutex* instance = new std::mutex;
  return *instance;
}

bool writeFaults(const std::vector<Fault>& faults) {
  fs::path file = faultsFile();
  if (file.empty()) return false;
  std::error_code ec;
  if (faults.empty()) {
    fs::remove(file, ec);
    return !ec;
  }
  fs::path temp = file;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& f : faults) out << f.kind << '\t' << f.code << '\t' << f.path << '\n';
    if (!out) return false;
  }
  fs::rename(temp, file, ec);
  return !ec;
}

std::string key(const std::u16string& absolute) { return wideToUtf8(foldedCopy(absolute)); }

// Replaces the fault of `kind` for the path; code 0 removes it.
bool setFault(LPCWSTR path, std::string_view kind, DWORD code) {
  if (!path) return false;
  std::u16string absolute;
  if (device::normalizePath(std::u16string_view(path, wideLength(path)), absolute) != ERROR_SUCCESS)
    return false;
  std::string folded = key(absolute);
  std::lock_guard guard(writeLock());
  auto faults = readFaults();
  std::erase_if(faults, [&](const Fault& f) { return f.kind == kind && f.path == folded; });
  if (code != 0) faults.push_back({std::string(kind), code, folded});
  return writeFaults(faults);
}

DWORD findFault(std::string_view kind, const std::u16string& absolute) {
  auto faults = readFaults();
  if (faults.empty()) return 0;
  std::string folded = key(absolute);
  for (const auto& f : faults)
    if (f.kind == kind && f.path == folded) return f.code;
  return 0;
}

}  // namespace

bool deleteInUseFault(const std::u16string& absolute) {
  return findFault(kDeleteInUse, absolute) != 0;
}
DWORD readFailureFault(const std::u16string& absolute) { return findFault(kReadFailure, absolute); }

bool takeKillAfterDeleteFault(const std::u16string& absolute) {
  std::lock_guard guard(writeLock());
  auto faults = readFaults();
  const std::string folded = key(absolute);
  const size_t before = faults.size();
  std::erase_if(faults,
                [&](const Fault& f) { return f.kind == kKillAfterDelete && f.path == folded; });
  if (faults.size() == before) return false;
  writeFaults(faults);
  return true;
}

}  // namespace ce::file

namespace ce::faults {

bool setDeleteInUse(LPCWSTR path, bool inUse) {
  return file::setFault(path, file::kDeleteInUse, inUse ? ERROR_SHARING_VIOLATION : 0);
}

bool setReadFailure(LPCWSTR path, DWORD error) {
  return file::setFault(path, file::kReadFailure, error);
}

bool setKillAfterDelete(LPCWSTR path, bool kill) {
  return file::setFault(path, file::kKillAfterDelete, kill ? 1 : 0);
}

void clearAll() {
  std::lock_guard guard(file::writeLock());
  file::writeFaults({});
}

}  // namespace ce::faults
