// The device's system stores are folders of PEM or DER files. Reading one
// means decoding every certificate in it, which is slow (OpenSSL decodes each
// public key through its provider machinery), so what a folder held is kept
// for the process and shared by every store opened on it while it stays as
// it was.
//
// A kept read belongs to a folder, not to a path: each open walks the path
// to the folder it names at that moment (through real folders only) and
// looks the read up by that folder's device and inode, so a parent folder
// replaced, the store's folder swapped, removed or renamed over gives the
// read of whatever folder the path now reaches. Whether that folder changed
// since is told by watches (inotify) on the folder and on each of its files,
// set before they are read, which hear any change by any process through any
// name of the file. Without a watch (none to be had, or a file reached
// through a symbolic link) each open lists the folder and proves each file
// unchanged by its device, inode, size and nanosecond times; a file whose
// times fall in the file system's current clock tick proves nothing (a
// change in the same tick may leave them as they were) and is read again.
// Only files whose bytes changed are decoded again.
#include "internal.h"

#include <ce/host/device.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

namespace ce::crypt {

namespace {

namespace fs = std::filesystem;

// What tells a file's contents apart without reading them.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileStamp stampOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

timespec coarseNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

int64_t nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Whether a change after `before` would leave a stamp other than `stamp`:
// its times lie a whole tick of the file system's clock before it. Times
// without a fraction may come from a file system that keeps whole (or
// double) seconds.
bool settledBefore(const FileStamp& stamp, const timespec& before) {
  bool wholeSeconds = stamp.modified.tv_nsec == 0 && stamp.changed.tv_nsec == 0;
  int64_t tick = wholeSeconds ? 2'000'000'000 : 10'000'000;
  int64_t latest = std::max(nanoseconds(stamp.modified), nanoseconds(stamp.changed));
  return latest + tick <= nanoseconds(before);
}

// Reads the file open at `descriptor`, stamping it first.
std::vector<BYTE> readOpenFile(int descriptor, FileStamp& stamp, bool& settled) {
  std::vector<BYTE> bytes;
  timespec before = coarseNow();
  struct stat status {};
  // Only a regular file is read: a name swapped for a device or a pipe
  // since it was listed gives nothing.
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return bytes;
  stamp = stampOf(status);
  settled = settledBefore(stamp, before);
  if (status.st_size > 0) bytes.reserve(static_cast<size_t>(status.st_size));
  BYTE buffer[16384];
  for (;;) {
    ssize_t got = read(descriptor, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

// Everything one file holds: PEM blocks of certificates, CRLs and private
// keys, or one DER object.
struct FileContent {
  std::vector<X509*> certificates;
  std::vector<X509_CRL*> crls;
  std::vector<EVP_PKEY*> keys;
};

FileContent decodeFile(const std::vector<BYTE>& bytes) {
  FileContent content;
  if (bytes.empty()) return content;
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  bool anyPem = false;
  if (STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr)) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr) {
        content.certificates.push_back(info->x509);
        info->x509 = nullptr;
        anyPem = true;
      }
      if (info->crl != nullptr) {
        content.crls.push_back(info->crl);
        info->crl = nullptr;
        anyPem = true;
      }
      if (info->x_pkey != nullptr && info->x_pkey->dec_pkey != nullptr) {
        content.keys.push_back(info->x_pkey->dec_pkey);
        info->x_pkey->dec_pkey = nullptr;
        anyPem = true;
      }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  BIO_free(bio);
  if (!anyPem) {
    // PEM private keys in the PKCS #8 form are not returned by the reader above.
    BIO* keyBio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr)) {
      content.keys.push_back(key);
      anyPem = true;
    }
    BIO_free(keyBio);
  }
  if (!anyPem) {
    const unsigned char* cursor = bytes.data();
    if (X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()))) {
      content.certificates.push_back(x509);
    } else if (cursor = bytes.data();
               X509_CRL* crl = d2i_X509_CRL(nullptr, &cursor, static_cast<long>(bytes.size()))) {
      content.crls.push_back(crl);
    } else if (cursor = bytes.data(); EVP_PKEY* key = d2i_AutoPrivateKey(
                                          nullptr, &cursor, static_cast<long>(bytes.size()))) {
      content.keys.push_back(key);
    }
  }
  ERR_clear_error();
  return content;
}

std::shared_ptr<Crl> makeCrl(X509_CRL* crl) {
  auto entry = std::make_shared<Crl>();
  entry->crl = crl;
  unsigned char* out = nullptr;
  int n = i2d_X509_CRL(crl, &out);
  if (n > 0) entry->der.assign(out, out + n);
  OPENSSL_free(out);
  return entry;
}

// One file as it was read and decoded, kept to be reused while it provably
// stays as it was (by its stamp) or its bytes do.
struct DecodedFile {
  std::vector<BYTE> bytes;
  FileStamp stamp;
  bool settled = false;  // the stamp proves the bytes
  std::vector<std::shared_ptr<Certificate>> certificates;
  std::vector<std::shared_ptr<Crl>> crls;
};

struct FolderRead {
  std::shared_ptr<Store> store;              // null: every file proven as it was, nothing read
  std::map<std::string, DecodedFile> files;  // by name; empty when keys were paired
  bool linked = false;                       // a file reached through a symbolic link
  bool watched = true;                       // every file's watch was set
  bool paired = false;  // keys were paired with certificates: nothing kept by file
};

// Sets watches for a folder's files, or none.
using WatchFile = int (*)(void* owner, int folder, const std::string& name);

// One entry of a folder: its name, how it is reached, its bytes when read.
struct Entry {
  std::string name;
  bool link = false;
  const DecodedFile* kept = nullptr;  // reused as it is (stamp proven)
  std::vector<BYTE> bytes;
  FileStamp stamp;
  bool settled = false;
};

// The files of the folder open at `folder`, each proven unchanged against
// `before` or read (watched first when `watch` is given).
std::vector<Entry> listFolder(int folder, const std::map<std::string, DecodedFile>& before,
                              WatchFile watch, void* owner, bool& watched) {
  std::vector<Entry> entries;
  int listing = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    return entries;
  }
  rewinddir(dir);
  while (dirent* found = readdir(dir)) {
    std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (fstatat(folder, found->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry entry;
    entry.name = std::string(name);
    if (S_ISLNK(status.st_mode)) {
      struct stat target {};
      if (fstatat(folder, found->d_name, &target, 0) != 0 || !S_ISREG(target.st_mode)) continue;
      entry.link = true;
    } else if (!S_ISREG(status.st_mode)) {
      continue;
    } else if (watch != nullptr && watched) {
      // Watched before it is looked at: a change after this is heard. Once
      // one cannot be watched (the user's watches used up), the folder is
      // proven by its files' stamps and no further watch is asked for.
      if (watch(owner, folder, entry.name) < 0) watched = false;
      if (fstatat(folder, found->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(status.st_mode))
        continue;
    }
    auto kept = before.find(entry.name);
    if (!entry.link && kept != before.end() && kept->second.settled &&
        kept->second.stamp == stampOf(status)) {
      entry.kept = &kept->second;
    }
    entries.push_back(std::move(entry));
  }
  closedir(dir);
  // A stable order, so enumeration is the same every time the store opens.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (Entry& entry : entries) {
    if (entry.kept != nullptr) continue;
    int file = openat(folder, entry.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) continue;
    entry.bytes = readOpenFile(file, entry.stamp, entry.settled);
    // What a link leads to may change without a trace here.
    if (entry.link) entry.settled = false;
    close(file);
  }
  return entries;
}

// Reads the folder open at `folder`, decoding again only the files that
// are neither proven unchanged nor of the same bytes as in `before`. A folder
// holding private keys (a "MY" store) is decoded whole: its keys are paired
// with certificates across files.
FolderRead readFolder(int folder, const std::map<std::string, DecodedFile>& before, WatchFile watch,
                      void* owner) {
  FolderRead read;
  std::vector<Entry> entries = listFolder(folder, before, watch, owner, read.watched);
  // The same names, each proven by its stamp: nothing to build.
  if (!entries.empty() && entries.size() == before.size() &&
      std::all_of(entries.begin(), entries.end(),
                  [](const Entry& entry) { return entry.kept != nullptr; }))
    return read;
  read.store = std::make_shared<Store>();
  auto reusable = [&](const Entry& entry) -> const DecodedFile* {
    if (entry.kept != nullptr) return entry.kept;
    auto kept = before.find(entry.name);
    return kept != before.end() && kept->second.bytes == entry.bytes ? &kept->second : nullptr;
  };

  std::vector<FileContent> decoded(entries.size());
  bool keys = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    read.linked = read.linked || entries[i].link;
    if (reusable(entries[i]) != nullptr) continue;
    decoded[i] = decodeFile(entries[i].bytes);
    keys = keys || !decoded[i].keys.empty();
  }
  read.paired = keys;
  if (keys) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].kept != nullptr) entries[i].bytes = entries[i].kept->bytes;
      if (decoded[i].certificates.empty() && decoded[i].crls.empty() && decoded[i].keys.empty())
        decoded[i] = decodeFile(entries[i].bytes);
    }
  }
  std::vector<EVP_PKEY*> pending;
  for (FileContent& content : decoded)
    pending.insert(pending.end(), content.keys.begin(), content.keys.end());
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& entry = entries[i];
    const DecodedFile* kept = keys ? nullptr : reusable(entry);
    DecodedFile file;
    if (kept != nullptr) {
      file = *kept;
      // Same bytes read again: the new stamp is the one to prove them by.
      if (entry.kept == nullptr) {
        file.stamp = entry.stamp;
        file.settled = entry.settled;
      }
    } else {
      file.bytes = std::move(entry.bytes);
      file.stamp = entry.stamp;
      file.settled = entry.settled;
      for (X509* x509 : decoded[i].certificates) {
        auto certificate = parseCertificate(x509);
        if (certificate == nullptr) continue;
        for (EVP_PKEY*& key : pending) {
          if (key != nullptr && X509_check_private_key(x509, key) == 1) {
            certificate->key = key;
            key = nullptr;
            break;
          }
        }
        file.certificates.push_back(certificate);
      }
      for (X509_CRL* crl : decoded[i].crls) file.crls.push_back(makeCrl(crl));
    }
    read.store->certificates.insert(read.store->certificates.end(), file.certificates.begin(),
                                    file.certificates.end());
    read.store->crls.insert(read.store->crls.end(), file.crls.begin(), file.crls.end());
    if (!keys) read.files.emplace(entry.name, std::move(file));
  }
  ERR_clear_error();
  for (EVP_PKEY* key : pending) EVP_PKEY_free(key);
  return read;
}

// Whether two reads hold the same certificates and CRLs from the same files.
bool sameContents(const FolderRead& a, const FolderRead& b) {
  if (a.paired || b.paired || a.files.size() != b.files.size()) return false;
  for (auto x = a.files.begin(), y = b.files.begin(); x != a.files.end(); ++x, ++y) {
    if (x->first != y->first || x->second.certificates != y->second.certificates ||
        x->second.crls != y->second.crls)
      return false;
  }
  return true;
}

// The folder `host` names now, reached through real folders below the
// device's root (a link on the way could lead anywhere), opened for reading.
int openFolder(const fs::path& host) {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  fs::path root = device::fsRoot();
  const std::string& whole = host.native();
  const std::string& base = root.native();
  // Only a path below the root, made of names (as the device's look-up
  // gives it), is walked; any other is opened as it stands.
  bool below = !base.empty() && whole.size() > base.size() + 1 && whole.starts_with(base) &&
               whole[base.size()] == '/' && whole.find("/..", base.size()) == std::string::npos;
  if (!below) return open(whole.c_str(), kFolder);
  std::string relative = whole.substr(base.size() + 1);
  int at = open(base.c_str(), kFolder | O_PATH);
  if (at < 0) return at;
  // Most often no link at all lies on the way: one call, refused by the
  // kernel at any link. Otherwise the names one by one, the last may be one.
  open_how how{};
  how.flags = kFolder;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int direct = static_cast<int>(syscall(SYS_openat2, at, relative.c_str(), &how, sizeof how));
  if (direct >= 0 || (errno != ELOOP && errno != ENOSYS && errno != EPERM)) {
    close(at);
    return direct;
  }
  fs::path names(relative);
  for (auto name = names.begin(); name != names.end() && at >= 0; ++name) {
    if (name->empty() || *name == ".") continue;
    bool last = std::next(name) == names.end();
    int next = openat(at, name->c_str(), last ? kFolder : kFolder | O_NOFOLLOW);
    close(at);
    at = next;
  }
  return at;
}

constexpr uint32_t kFolderChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR;
// A file's own watch hears it changed through any of its names, and a new
// name given to it (its link count).
constexpr uint32_t kFileChanges =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// The folders read by this process, by identity, each with its watches.
class FolderCache {
 public:
  static FolderCache& instance() {
    static FolderCache* cache = new FolderCache;  // outlives every static user
    return *cache;
  }

  FolderCache() {
    // A child made by fork lets go of the watch queue it shares with its
    // parent at once, before it may close its descriptors and open others
    // under the same numbers; and it finds the lock free.
    pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                   [] {
                     FolderCache& cache = instance();
                     if (cache.notify_ >= 0) close(cache.notify_);
                     cache.notify_ = -1;
                     cache.mutex_.unlock();
                   });
  }

  SnapshotOfFolder current(const fs::path& path) {
    std::lock_guard lock(mutex_);
    prepare();
    int folder = openFolder(path);
    struct stat status {};
    if (folder < 0 || fstat(folder, &status) != 0) {
      if (folder >= 0) close(folder);
      return {};
    }
    // Changes told before the folder was opened are applied first: a folder
    // that went before this open is never taken for the one opened.
    if (notify_ >= 0) drain();
    Key key{status.st_dev, status.st_ino};
    forgetOtherFolderOf(path.native(), key);
    auto found = folders_.find(key);
    if (found != folders_.end() && found->second.unchanged) {
      close(folder);
      return {found->second.read.store, found->second.version};
    }
    bool existed = found != folders_.end();
    Folder& entry = folders_[key];
    unwatch(key, entry);
    reading_ = key;
    // The watches come first: a change made while the folder is read is
    // told, and the next open reads it again.
    bool watched = notify_ >= 0 && watch(folder, std::string()) >= 0;
    static const std::map<std::string, DecodedFile> kNothing;
    bool keptByFile = existed && !entry.read.paired;
    FolderRead read = readFolder(folder, keptByFile ? entry.read.files : kNothing,
                                 watched ? &FolderCache::watchFile : nullptr, this);
    close(folder);
    // A folder not watched whole is proven by stamps at every open: the
    // watches it took would only keep the user's others from being set.
    if (watched && !read.watched) unwatch(key, entry);
    bool unchanged = read.store == nullptr || (existed && sameContents(entry.read, read));
    if (read.store == nullptr) {
      entry.read.watched = read.watched;
    } else {
      if (unchanged) read.store = entry.read.store;
      entry.read = std::move(read);
    }
    if (!unchanged) entry.version = ++lastVersion_;
    entry.unchanged = watched && entry.read.watched && !entry.read.linked;
    return {entry.read.store, entry.version};
  }

  void allowWatches(bool allowed) {
    std::lock_guard lock(mutex_);
    allowed_ = allowed;
    if (notify_ >= 0 && !allowed) {
      close(notify_);
      notify_ = -1;
      forgetWatches();
    }
  }

 private:
  using Key = std::pair<dev_t, ino_t>;

  struct Folder {
    FolderRead read;
    uint64_t version = 0;
    bool unchanged = false;  // watched whole, and no change told since it was read
    std::set<int> watches;   // of the folder and its files
  };

  static int watchFile(void* owner, int folder, const std::string& name) {
    return static_cast<FolderCache*>(owner)->watch(folder, name);
  }

  // Watches the folder open at `folder` (an empty name) or one of its
  // files, for the folder being read.
  int watch(int folder, const std::string& name) {
    std::string at = "/proc/self/fd/" + std::to_string(folder);
    if (!name.empty()) at += "/" + name;
    int wd = inotify_add_watch(notify_, at.c_str(), name.empty() ? kFolderChanges : kFileChanges);
    if (wd < 0) return wd;
    watched_[wd].insert(reading_);
    folders_[reading_].watches.insert(wd);
    return wd;
  }

  // A path that names another folder now: what was kept of the one it named
  // goes, unless another path still names it.
  void forgetOtherFolderOf(const std::string& path, const Key& now) {
    auto [at, added] = byPath_.try_emplace(path, now);
    if (added || at->second == now) return;
    Key before = at->second;
    at->second = now;
    for (const auto& [other, key] : byPath_) {
      if (key == before) return;
    }
    forget(before);
  }

  void forget(const Key& key) {
    auto found = folders_.find(key);
    if (found == folders_.end()) return;
    unwatch(key, found->second);
    folders_.erase(found);
  }

  // Drops a folder's watches (those of files it no longer holds among them),
  // keeping those another folder shares.
  void unwatch(const Key& key, Folder& folder) {
    for (int wd : folder.watches) {
      auto users = watched_.find(wd);
      if (users == watched_.end()) continue;
      users->second.erase(key);
      if (users->second.empty()) {
        inotify_rm_watch(notify_, wd);
        watched_.erase(users);
      }
    }
    folder.watches.clear();
  }

  // Without a watch queue nothing tells of a change: every kept folder is
  // proven by its files' stamps at its next open.
  void forgetWatches() {
    watched_.clear();
    for (auto& [key, folder] : folders_) {
      folder.unchanged = false;
      folder.watches.clear();
    }
  }

  // A process made by fork shares its parent's watch queue, whose events
  // only one of them would read: the child starts its own (the queue it
  // inherited went at the fork; one made by a clone that ran no fork
  // handler is left as it is, as the number may be the child's own file by
  // now). Where no queue can be had (the user's instances are used up), it
  // is asked for again at each open.
  void prepare() {
    pid_t pid = getpid();
    if (owner_ != pid) {
      notify_ = -1;
      owner_ = pid;
      forgetWatches();
    }
    if (notify_ < 0 && allowed_) notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }

  void drain() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t got = read(notify_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
          for (auto& [key, folder] : folders_) folder.unchanged = false;
          continue;
        }
        auto watched = watched_.find(event->wd);
        if (watched == watched_.end()) continue;
        for (const Key& key : watched->second) {
          auto folder = folders_.find(key);
          if (folder == folders_.end()) continue;
          folder->second.unchanged = false;
          if (event->mask & IN_IGNORED) folder->second.watches.erase(event->wd);
        }
        if (event->mask & IN_IGNORED) watched_.erase(watched);
      }
    }
  }

  std::mutex mutex_;
  int notify_ = -1;
  bool allowed_ = true;
  pid_t owner_ = 0;
  uint64_t lastVersion_ = 0;
  Key reading_{};
  std::map<Key, Folder> folders_;
  std::unordered_map<std::string, Key> byPath_;  // the folder each path named last
  std::unordered_map<int, std::set<Key>> watched_;
};

}  // namespace

SnapshotOfFolder readSystemStoreFolder(const std::filesystem::path& folder) {
  return FolderCache::instance().current(folder);
}

void allowStoreFolderWatches(bool allowed) { FolderCache::instance().allowWatches(allowed); }

}  // namespace ce::crypt
