// What this process has cached about its device. Internal to the area.
#pragma once

#include <ce/host/device.h>

#include <mutex>
#include <optional>
#include <string>

namespace ce::device::detail {

struct Epoch {
  int64_t monotonicNs = 0;  // CLOCK_MONOTONIC at the epoch
  int64_t realtimeNs = 0;   // the wall clock at the epoch
};

struct State {
  std::mutex lock;
  bool rootRead = false;
  std::filesystem::path root;
  bool profileRead = false;
  Profile profile;
  bool epochRead = false;
  Epoch epoch;
  double scale = 1.0;
  std::u16string currentDirectory = u"\\";
};

State& state();

// The entry of the host folder whose name equals `name` without regard to
// case, when there is one. Folder listings are kept, and kept up to date
// with the changes of every process, once this process has read folders
// kDirectReadsBeforeListing times.
inline constexpr unsigned kDirectReadsBeforeListing = 256;
std::optional<std::string> findNoCase(const std::filesystem::path& folder,
                                      std::u16string_view name);

// Reads or, on first use of the device, creates the clock epoch file.
Epoch readOrCreateEpoch(const std::filesystem::path& root);

}  // namespace ce::device::detail
