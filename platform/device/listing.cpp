// Look-ups of a name in a host folder without regard to case.
//
// The host's folders are case-sensitive, so a name not found as spelled
// needs the folder's entries. Reading the whole folder for every such name
// makes filling a folder with new files quadratic. A process that has read
// folders often keeps listings of the folders it reads: each listing is
// taken under a change watch (inotify) set on the very folder that was read
// (by its open descriptor), and every change the kernel reports for it,
// made by any process, is applied to the listing before it answers. A
// watched folder cannot be replaced by another of the same number, a folder
// moved or deleted drops its listing, and a lost report drops them all; the
// folder's path is checked to still name the watched folder on every use.
// Where watches cannot be had, the folder is read each time.
#include "state.h"

#include <ce/utf16.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace ce::device::detail {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWatchedChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr size_t kMaxListings = 64;

std::u16string keyOf(std::string_view hostName) { return foldedCopy(utf8ToWide(hostName)); }

bool isOwnName(std::string_view name) { return name == "." || name == ".."; }

// A folder's entries by their folded names (a folder filled by the host may
// hold several spellings of one name).
struct Listing {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::unordered_map<std::u16string, std::vector<std::string>> byKey;

  void add(std::string_view name) {
    auto& spellings = byKey[keyOf(name)];
    for (const auto& s : spellings)
      if (s == name) return;
    spellings.emplace_back(name);
  }
  void remove(std::string_view name) {
    auto at = byKey.find(keyOf(name));
    if (at == byKey.end()) return;
    std::erase(at->second, name);
    if (at->second.empty()) byKey.erase(at);
  }
};

// Reads the whole folder for the name (the first match in folder order).
std::optional<std::string> readForName(DIR* dir, std::u16string_view name) {
  std::optional<std::string> found;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view candidate = entry->d_name;
    if (isOwnName(candidate)) continue;
    if (equalsNoCase(utf8ToWide(candidate), name)) {
      found = std::string(candidate);
      break;
    }
  }
  return found;
}

class Listings {
 public:
  std::optional<std::string> find(const fs::path& folder, std::u16string_view name) {
    std::lock_guard guard(lock_);
    if (owner_ != ::getpid()) forgetInherited();
    if (watch_ < 0 && !startWatching()) return readDirectly(folder, name);
    applyChanges();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    Listing* listing = listingOf(folder.native(), st);
    if (!listing) listing = take(folder);
    if (!listing) return readDirectly(folder, name);
    auto at = listing->byKey.find(foldedCopy(name));
    if (at == listing->byKey.end()) return std::nullopt;
    return at->second.front();
  }

 private:
  // A child made by fork shares the parent's watch queue: it must neither
  // read it nor remove its watches, so it starts afresh.
  void forgetInherited() {
    if (watch_ >= 0) ::close(watch_);
    watch_ = -1;
    unavailable_ = false;
    directReads_ = 0;
    listings_.clear();
    byPath_.clear();
    owner_ = ::getpid();
  }

  // Watches are a scarce resource shared by the user's processes: only a
  // process that has read folders many times takes one.
  bool startWatching() {
    if (unavailable_ || directReads_ < kDirectReadsBeforeListing) return false;
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    unavailable_ = watch_ < 0;
    return !unavailable_;
  }

  std::optional<std::string> readDirectly(const fs::path& folder, std::u16string_view name) {
    ++directReads_;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::optional<std::string> found = readForName(dir, name);
    ::closedir(dir);
    return found;
  }

  Listing* listingOf(const std::string& path, const struct stat& st) {
    auto at = byPath_.find(path);
    if (at == byPath_.end()) return nullptr;
    Listing& listing = listings_.at(at->second);
    if (listing.device == st.st_dev && listing.inode == st.st_ino) return &listing;
    drop(at->second);  // the path names another folder now
    return nullptr;
  }

  // Watches the folder by its open descriptor, then reads that same folder;
  // changes made while it is read are applied after, which leaves each name
  // as its last change (or the reading, when it has none) says.
  Listing* take(const fs::path& folder) {
    if (listings_.size() >= kMaxListings) drop(listings_.begin()->first);
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat st {};
    std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    int watched = ::fstat(descriptor, &st) == 0
                      ? ::inotify_add_watch(watch_, self.c_str(), kWatchedChanges | IN_ONLYDIR)
                      : -1;
    // A folder already watched under another path is read directly.
    if (watched < 0 || listings_.count(watched)) {
      ::close(descriptor);
      return nullptr;
    }
    DIR* dir = ::fdopendir(descriptor);
    if (!dir) {
      ::close(descriptor);
      ::inotify_rm_watch(watch_, watched);
      return nullptr;
    }
    Listing listing;
    listing.path = folder.native();
    listing.device = st.st_dev;
    listing.inode = st.st_ino;
    while (dirent* entry = ::readdir(dir))
      if (!isOwnName(entry->d_name)) listing.add(entry->d_name);
    ::closedir(dir);
    byPath_[listing.path] = watched;
    listings_[watched] = std::move(listing);
    applyChanges();
    auto again = listings_.find(watched);
    return again == listings_.end() ? nullptr : &again->second;
  }

  void drop(int watched) {
    auto at = listings_.find(watched);
    if (at == listings_.end()) return;
    byPath_.erase(at->second.path);
    listings_.erase(at);
    ::inotify_rm_watch(watch_, watched);
  }

  void dropAll() {
    while (!listings_.empty()) drop(listings_.begin()->first);
  }

  void applyChanges() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t got = ::read(watch_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          dropAll();
          continue;
        }
        auto found = listings_.find(event->wd);
        if (found == listings_.end()) continue;
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          drop(event->wd);
          continue;
        }
        std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
        if (name.empty()) continue;
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) found->second.add(name);
        if (event->mask & (IN_DELETE | IN_MOVED_FROM)) found->second.remove(name);
      }
    }
  }

  std::mutex lock_;
  pid_t owner_ = ::getpid();
  int watch_ = -1;
  bool unavailable_ = false;
  unsigned directReads_ = 0;
  std::unordered_map<int, Listing> listings_;    // by watch
  std::unordered_map<std::string, int> byPath_;  // watch by folder path
};

Listings& listings() {
  static Listings* all = new Listings;  // used until the process ends
  return *all;
}

}  // namespace

std::optional<std::string> findNoCase(const fs::path& folder, std::u16string_view name) {
  return listings().find(folder, name);
}

}  // namespace ce::device::detail
