// The device's system stores are folders of PEM or DER files. Reading one
// means decoding every certificate in it, which is slow (OpenSSL decodes each
// public key through its provider machinery), so what a folder held is kept
// for the process and shared by every store opened on it while the folder
// stays as it was. A watch on the folder (inotify, set before the folder is
// read) tells of any change made by any process since, so an open right
// after a file was added, removed or rewritten reads it again; and a read
// after a change decodes only the files whose bytes changed.
#include "internal.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>

namespace ce::crypt {

namespace {

namespace fs = std::filesystem;

std::vector<BYTE> readFile(const fs::path& path) {
  std::vector<BYTE> bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat status {};
  if (fstat(fd, &status) == 0 && status.st_size > 0)
    bytes.reserve(static_cast<size_t>(status.st_size));
  BYTE buffer[16384];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  close(fd);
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

// One file as it was decoded, kept to be reused while its bytes stay.
struct DecodedFile {
  std::vector<BYTE> bytes;
  std::vector<std::shared_ptr<Certificate>> certificates;
  std::vector<std::shared_ptr<Crl>> crls;
};

struct FolderRead {
  std::shared_ptr<Store> store;
  std::map<std::string, DecodedFile> files;  // by name; empty when keys were paired
  bool linked = false;  // a file whose changes the folder's watch may not hear of
};

// Reads `folder`, decoding again only the files whose bytes differ from
// `before`. A folder holding private keys (a "MY" store) is decoded whole:
// its keys are paired with certificates across files.
FolderRead readFolder(const fs::path& folder, const std::map<std::string, DecodedFile>& before) {
  FolderRead read;
  read.store = std::make_shared<Store>();
  std::error_code error;
  read.linked = fs::is_symlink(folder, error);
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    // A file reached through a link, or with another name elsewhere, can
    // change without the folder hearing of it.
    read.linked = read.linked || entry.is_symlink(error) || entry.hard_link_count(error) != 1;
    paths.push_back(entry.path());
  }
  // A stable order, so enumeration is the same every time the store opens.
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, std::vector<BYTE>>> files;
  for (const fs::path& path : paths) files.emplace_back(path.filename().string(), readFile(path));

  std::vector<FileContent> decoded(files.size());
  bool keys = false;
  for (size_t i = 0; i < files.size(); ++i) {
    auto kept = before.find(files[i].first);
    if (kept != before.end() && kept->second.bytes == files[i].second) continue;
    decoded[i] = decodeFile(files[i].second);
    keys = keys || !decoded[i].keys.empty();
  }
  if (keys) {
    for (size_t i = 0; i < files.size(); ++i) {
      if (decoded[i].certificates.empty() && decoded[i].crls.empty() && decoded[i].keys.empty())
        decoded[i] = decodeFile(files[i].second);
    }
  }
  std::vector<EVP_PKEY*> pending;
  for (FileContent& content : decoded)
    pending.insert(pending.end(), content.keys.begin(), content.keys.end());
  for (size_t i = 0; i < files.size(); ++i) {
    auto kept = before.find(files[i].first);
    DecodedFile file;
    if (!keys && kept != before.end() && kept->second.bytes == files[i].second) {
      file = kept->second;
    } else {
      file.bytes = std::move(files[i].second);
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
    if (!keys) read.files.emplace(files[i].first, std::move(file));
  }
  ERR_clear_error();
  for (EVP_PKEY* key : pending) EVP_PKEY_free(key);
  return read;
}

constexpr uint32_t kWatchedChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

// The folders read by this process, each with its watch.
class FolderCache {
 public:
  static FolderCache& instance() {
    static FolderCache* cache = new FolderCache;  // outlives every static user
    return *cache;
  }

  SnapshotOfFolder current(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    prepare();
    std::string key = folder.string();
    auto found = folders_.find(key);
    if (found != folders_.end() && found->second.unchanged)
      return {found->second.read.store, found->second.version};
    // The watch comes first: a change made while the folder is read is
    // told, and the next open reads it again.
    int watch = notify_ >= 0 ? inotify_add_watch(notify_, key.c_str(), kWatchedChanges) : -1;
    static const std::map<std::string, DecodedFile> kNothing;
    FolderRead read =
        readFolder(folder, found != folders_.end() ? found->second.read.files : kNothing);
    Folder& entry = folders_[key];
    entry.version = ++lastVersion_;
    entry.unchanged = watch >= 0 && !read.linked;
    entry.read = std::move(read);
    if (watch >= 0) watched_[watch].insert(key);
    return {entry.read.store, entry.version};
  }

 private:
  struct Folder {
    FolderRead read;
    uint64_t version = 0;
    bool unchanged = false;  // no change told since it was read
  };

  // A process made by fork shares its parent's watch descriptor, whose
  // events only one of them would read: the child starts over with its own.
  void prepare() {
    pid_t pid = getpid();
    if (notify_ >= 0 && owner_ == pid) return drain();
    if (notify_ >= 0) close(notify_);
    folders_.clear();
    watched_.clear();
    owner_ = pid;
    notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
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
          for (auto& [name, folder] : folders_) folder.unchanged = false;
          continue;
        }
        auto watched = watched_.find(event->wd);
        if (watched == watched_.end()) continue;
        for (const std::string& name : watched->second) {
          auto folder = folders_.find(name);
          if (folder == folders_.end()) continue;
          folder->second.unchanged = false;
          // A folder that is gone takes what was read from it along.
          if (event->mask & IN_IGNORED) folders_.erase(folder);
        }
        if (event->mask & IN_MOVE_SELF) inotify_rm_watch(notify_, event->wd);
        if (event->mask & IN_IGNORED) watched_.erase(watched);
      }
    }
  }

  std::mutex mutex_;
  int notify_ = -1;
  pid_t owner_ = 0;
  uint64_t lastVersion_ = 0;
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_map<int, std::set<std::string>> watched_;
};

}  // namespace

SnapshotOfFolder readSystemStoreFolder(const std::filesystem::path& folder) {
  return FolderCache::instance().current(folder);
}

}  // namespace ce::crypt
