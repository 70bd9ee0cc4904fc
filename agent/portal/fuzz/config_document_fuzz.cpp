// Fuzz target for the configuration document, which comes from the portal.
// Whatever the text, the reader fills a record that keeps its promises: a
// valid record has its three mandatory addresses, at most five backup
// addresses that all pass the address check, a known logon method; and the
// record copies, merges and resets without leaking or touching freed memory.
#include "agent/portal/config.h"
#include "agent/portal/config_document.h"
#include "agent/runtime/encoding.h"

#include <ce/host/device.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// One device for the whole run: the reader writes the machine agent key.
struct Device {
  std::filesystem::path folder;
  Device() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvel-config-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    check(ce::device::create(folder));
    ::setenv("KORVEL_DEVICE_ROOT", folder.c_str(), 1);
    ce::device::resetCache();
  }
  ~Device() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Device device;
  std::string document(reinterpret_cast<const char*>(data), size);
  document.push_back('\0');

  kvl::AgentConfig read{};
  kvl::XmlWalkContext walk{document.data(), "QDAgent_Configuration", &read, nullptr};
  kvl::WalkConfigDocument(&walk);
  if (read.valid) {
    check(read.configUrl && read.enumUrl && read.launchUrl);
    check(read.logon.logonMethod && *read.logon.logonMethod < kvl::kLogonMethodCount);
  }
  int backups = 0;
  for (const kvl::BackupLocation* node = read.backupLocations; node; node = node->next, ++backups) {
    check(node->address && kvl::ValidateUrl(node->address));
  }
  check(backups <= kvl::kMaxBackupLocations);

  kvl::AgentConfig current{};
  kvl::CopyAgentConfig(&current, &read);
  kvl::MergeAgentConfig(&current, &read);
  kvl::DropStaleSessionSelections(&current);
  kvl::ResetAgentConfig(&read);
  kvl::ResetAgentConfig(&current);
  return 0;
}
