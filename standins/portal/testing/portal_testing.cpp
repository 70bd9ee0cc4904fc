// Outside peers for the HTTP tests, on POSIX processes and sockets.
#include "portal_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace portal {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, just as an empty file does. A caller that
// must tell them apart has to test for existence first, as requests() does for "xml".
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& file, const std::string& content) {
  // Written beside and renamed, so a reader never sees half a file.
  fs::path temporary = file;
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces the old file in one step.
  temporary += ".tmp";
  {
    // The inner scope closes the stream, which flushes it, before the rename makes the file
    // visible.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::rename(temporary, file);
}

// Starts a program found through PATH and returns its process id, or -1 when it cannot be started.
// A negative outFd leaves the child with this process's own output. The caller has to wait for the
// process, or it stays a zombie.
int spawn(const std::vector<std::string>& arguments, int outFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) {
    // The duplicates lose the close-on-exec flag, so the child keeps 1 and 2 while the pipe's own
    // descriptors vanish when the program starts.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  }
  // Reading from /dev/null meets the end at once, so a program that asks for input cannot hang the
  // test.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // argv needs writable characters. The copies own them and must not change once their pointers
  // are taken.
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

// --- Child ---------------------------------------------------------------------

Child::Child(const std::vector<std::string>& arguments) {
  // Writing to a pipe or socket nobody reads would otherwise end the test process. The setting
  // holds for the whole process, not just for this child.
  signal(SIGPIPE, SIG_IGN);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = spawn(arguments, out[1]);
  // While this process held the write end, read would never report the end of the output after the
  // child exits.
  close(out[1]);
  out_ = out[0];
}

Child::~Child() { stop(); }

// The assignment calls stop() on this object first, so its members must already hold values that
// mean "no child".
Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Ends the child held so far before taking over the other one. The source is left with -1 in both
// handles, so its destructor neither signals the process nor closes the pipe.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    out_ = other.out_;
    output_ = std::move(other.output_);
    other.pid_ = -1;
    other.out_ = -1;
  }
  return *this;
}

// Makes one read of at most 4096 bytes. False means that nothing came in time or that the output
// ended; out_ tells them apart, being -1 after the end.
bool Child::pump(std::chrono::milliseconds bound) {
  if (out_ < 0) return false;
  pollfd entry{out_, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(bound.count())) <= 0) return false;
  char buffer[4096];
  ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n <= 0) {
    close(out_);
    out_ = -1;
    return false;
  }
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

// Searches everything received since the start, so text that came earlier counts and text split
// over two reads is found. The bound covers the whole wait: each pump gets only the time left.
bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (output_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(left)) return output_.find(text) != std::string::npos;
  }
  return true;
}

// Asks with SIGTERM, waits for up to 200 rounds of about 50 ms, some ten seconds at most, then
// kills. Both handles end as -1, so a second call does nothing.
void Child::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // The pipe is drained while waiting, so a chatty child never blocks on it.
    for (int round = 0; round < 200; ++round) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (!pump(std::chrono::milliseconds(50)) && out_ < 0) {
        // Output closed: the child is ending; wait for it with a bound.
        pollfd none{-1, 0, 0};
        // With no descriptors poll is a plain 10 ms sleep. Without it the rounds would be used up
        // in an instant, as pump returns at once when out_ is -1.
        poll(&none, 0, 10);
      }
    }
    if (pid_ > 0) {
      // SIGKILL cannot be caught or ignored, so the waitpid without WNOHANG is sure to have an
      // exit to collect.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

// --- Helpers ---------------------------------------------------------------------

int run(const std::vector<std::string>& arguments, std::string* output) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  int pid = spawn(arguments, out[1]);
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  if (output != nullptr) *output = text;
  if (pid <= 0) return -1;
  int status = 0;
  // Comes after the pipe has been read to its end. The other way round, a program that writes more
  // than the pipe holds would block and never exit.
  waitpid(pid, &status, 0);
  // A program ended by a signal gives -1, as one that never started does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the script once per count and keeps the text for the life of the process. Returned
// references stay valid, because adding to a std::map does not move its elements. A failed run is
// kept too, as an empty text.
const std::string& generatedAppSet(int count) {
  static std::map<int, std::string> made;
  auto found = made.find(count);
  if (found != made.end()) return found->second;
  std::string text;
  const std::string command =
      std::string("python3 '") + PORTAL_PROTOCOL_SCRIPT + "' appset " + std::to_string(count);
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    // Output of a script that failed may be cut short, so none of it is used.
    if (::pclose(pipe) != 0) text.clear();
  }
  return made.emplace(count, std::move(text)).first->second;
}

fs::path makeTempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X characters, hence the writable buffer. The
  // prefix "portal" may give "portal-a1B2c3". A failure gives an empty path.
  char* made = mkdtemp(pattern.data());
  return made != nullptr ? fs::path(made) : fs::path();
}

uint16_t refusedPort() {
  // A port bound but never listened on refuses connections for as long as
  // it stays bound; the socket is kept for the process's life.
  static int fd = -1;
  static uint16_t port = 0;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, which asks the system to choose one; getsockname then tells which.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  return port;
}

namespace {

// Gets a port the way refusedPort does but gives the socket back, so that a program which must be
// told its port can bind it.
uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// In "READY http=8080 https=0" the key "http=" is found at 6, and atoi reads from 11 up to the
// blank: 8080. "https=" cannot match that key, as its "s" stands before the equals sign. A missing
// key gives 0.
uint16_t portAfter(const std::string& output, const std::string& key) {
  size_t at = output.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::atoi(output.c_str() + at + key.size()));
}

}  // namespace

// --- Request -----------------------------------------------------------------------

std::optional<std::string> Request::header(const std::string& name) const {
  std::istringstream lines(headers);
  std::string line;
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Names are compared without regard to case, and the first match wins when a header is
    // repeated.
    if (lower(line.substr(0, colon)) != lower(name)) continue;
    size_t start = line.find_first_not_of(' ', colon + 1);
    // Only leading spaces are dropped. A header without a value gives an empty string, while an
    // absent one gives nullopt.
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::nullopt;
}

// --- Portal ---------------------------------------------------------------------------

Portal::Portal(const Options& options) {
  folder_ = makeTempFolder("portal");
  fixtures_ = folder_ / "fixtures";
  control_ = folder_ / "control";
  // Both folders are made before the script starts, since it is handed their paths.
  fs::create_directories(fixtures_);
  fs::create_directories(control_);
  std::vector<std::string> arguments = {"python3",          PORTAL_SCRIPT, "--root",
                                        fixtures_.string(), "--control",   control_.string()};
  // Port 0 leaves the choice to the system; the real number is read from the READY line below.
  if (options.http) arguments.insert(arguments.end(), {"--http", "0"});
  if (options.https) {
    arguments.insert(arguments.end(), {"--https", "0", "--cert", options.certificate.string(),
                                       "--key", options.key.string()});
  }
  child_ = Child(arguments);
  if (child_.waitForOutput("READY")) {
    size_t line = child_.output().find("READY");
    // Only the READY line is searched, so similar text elsewhere in the output is not taken for a
    // port.
    std::string ready = child_.output().substr(line, child_.output().find('\n', line) - line);
    httpPort_ = portAfter(ready, "http=");
    httpsPort_ = portAfter(ready, "https=");
  }
}

Portal::~Portal() {
  // The script has to end before its folders go. The child's own destructor would be too late, as
  // it runs after this body.
  child_.stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string Portal::url(const std::string& path) const {
  return "http://localhost:" + std::to_string(httpPort_) + path;
}

std::string Portal::secureUrl(const std::string& path) const {
  return "https://localhost:" + std::to_string(httpsPort_) + path;
}

void Portal::addFixture(const std::string& name, const std::string& content) {
  // The name may hold folders: "a/b.txt" makes "a" below the fixtures first.
  fs::create_directories((fixtures_ / name).parent_path());
  writeFile(fixtures_ / name, content);
}

void Portal::setRules(const std::string& json) { writeFile(control_ / "rules.json", json); }

std::vector<Request> Portal::requests() const {
  std::vector<fs::path> folders;
  std::error_code ignored;
  // With the error code given, a folder that does not exist yet yields no entries instead of
  // throwing, so the result is an empty list.
  for (const auto& entry : fs::directory_iterator(control_ / "requests", ignored)) {
    std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] != '.') folders.push_back(entry.path());
  }
  // A directory is listed in no fixed order. Sorting compares text, so arrival order comes out
  // only if the names are padded: "0002" sorts before "0010", but "2" after "10".
  std::sort(folders.begin(), folders.end());
  std::vector<Request> out;
  for (const auto& folder : folders) {
    Request request;
    request.method = readFile(folder / "method");
    request.target = readFile(folder / "target");
    request.version = readFile(folder / "version");
    request.headers = readFile(folder / "headers");
    request.body = readFile(folder / "body");
    // Set only when the file exists, which keeps an empty document apart from none.
    if (fs::exists(folder / "xml")) request.xml = readFile(folder / "xml");
    out.push_back(std::move(request));
  }
  return out;
}

// --- Proxy ------------------------------------------------------------------------------

Proxy::Proxy() {
  folder_ = makeTempFolder("proxy");
  // The port is chosen free and then handed to tinyproxy; another process may
  // take it in between, so a failed start is tried again on another port.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    uint16_t port = freePort();
    std::ostringstream config;
    config << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Info\n"
           << "MaxClients 20\nViaProxyName \"tinyproxy\"\n";
    writeFile(folder_ / "tinyproxy.conf", config.str());
    // The -d flag keeps tinyproxy in the foreground, so the process started here is the one that
    // stop() signals. A new Child also begins with empty output, so messages of a failed attempt
    // do not count.
    child_ = Child({"tinyproxy", "-d", "-c", (folder_ / "tinyproxy.conf").string()});
    // A start counts only with the listening message and no "Unable" in the output so far. Setting
    // port_ ends the loop; after five failures it is still 0.
    if (child_.waitForOutput("listening on fd") &&
        child_.output().find("Unable") == std::string::npos) {
      port_ = port;
    } else {
      child_.stop();
    }
  }
}

Proxy::~Proxy() {
  child_.stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

// --- Certificates ---------------------------------------------------------------------------

namespace {

bool openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"openssl"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return run(all) == 0;
}

// The -nodes flag leaves the key unencrypted, as no one is there to type a passphrase.
bool makeKeyAndRequest(const fs::path& key, const fs::path& request, const std::string& name) {
  return openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", key.string(), "-out", request.string(), "-subj",
                  "/CN=" + name});
}

// Makes a self-signed root. The CA and keyCertSign extensions are what let a verifier accept it as
// the issuer of other certificates.
bool makeCa(const fs::path& folder, const std::string& stem, const std::string& name) {
  return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", (folder / (stem + ".key")).string(), "-out",
                  (folder / (stem + ".pem")).string(), "-days", "30", "-subj", "/CN=" + name,
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"});
}

// The value of ca is the stem of an issuer that makeCa has already written to the same folder. The
// paths in out are filled in even when a later step fails.
bool makeServer(const fs::path& folder, const std::string& stem, const std::string& ca,
                const std::string& name, const std::string& days, Certificates::Server& out) {
  fs::path request = folder / (stem + ".csr");
  out.key = folder / (stem + ".key");
  out.certificate = folder / (stem + ".pem");
  fs::path extensions = folder / (stem + ".ext");
  // Clients match the host against subjectAltName. The extensions come from a file because signing
  // a request does not copy them from it by default.
  writeFile(extensions, "subjectAltName=DNS:" + name + "\nextendedKeyUsage=serverAuth\n");
  // A negative number of days gives a certificate whose validity is over.
  return makeKeyAndRequest(out.key, request, name) &&
         openssl({"x509", "-req", "-in", request.string(), "-CA", (folder / (ca + ".pem")).string(),
                  "-CAkey", (folder / (ca + ".key")).string(), "-CAcreateserial", "-out",
                  out.certificate.string(), "-days", days, "-extfile", extensions.string()});
}

}  // namespace

Certificates::Certificates() {
  folder = makeTempFolder("certs");
  caCertificate = folder / "ca.pem";
  // The chain stops at the first failure, and both issuers have to exist before they sign. Each of
  // the last three servers differs from the valid one in a single point: its dates, its name or
  // its issuer.
  made = makeCa(folder, "ca", "Portal Test CA") && makeCa(folder, "stranger", "Stranger CA") &&
         makeServer(folder, "valid", "ca", "localhost", "30", valid) &&
         makeServer(folder, "expired", "ca", "localhost", "-1", expired) &&
         makeServer(folder, "wrongname", "ca", "elsewhere.example", "30", wrongName) &&
         makeServer(folder, "unknown", "stranger", "localhost", "30", unknownIssuer);
}

Certificates::~Certificates() {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// --- TlsServer --------------------------------------------------------------------------------

TlsServer::TlsServer(const Certificates::Server& server, const std::vector<std::string>& extra) {
  std::vector<std::string> arguments = {"openssl", "s_server",
                                        "-accept", "127.0.0.1:0",
                                        "-cert",   server.certificate.string(),
                                        "-key",    server.key.string(),
                                        "-www"};
  // The extra options come last, after the fixed ones.
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  child_ = Child(arguments);
  if (child_.waitForOutput("ACCEPT")) {
    const std::string& output = child_.output();
    size_t at = output.find("ACCEPT");
    size_t colon = output.find(':', at);
    if (colon != std::string::npos)
      port_ = static_cast<uint16_t>(std::atoi(output.c_str() + colon + 1));
  }
}

RawServer::RawServer() {
  // The pipe lets the destructor wake the serving thread, whose poll has no timeout.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  // Starts only once the socket listens and port_ is set, so a client may connect as soon as the
  // constructor returns; the backlog holds it until the thread accepts.
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  if (thread_.joinable()) {
    const char stop = 0;
    // Without this byte the thread would never leave its poll and join would wait forever, so a
    // failed write ends the process.
    if (::write(wake_[1], &stop, 1) != 1) std::abort();
    thread_.join();
  }
  // Closed only after the join, because the thread polls these descriptors.
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string RawServer::url(const std::string& path) const {
  return "http://localhost:" + std::to_string(port_) + path;
}

// Replaces the whole table. A key is the target just as the request line has it, query included; a
// value is the complete response, status line and headers too, sent as it stands.
void RawServer::setAnswers(std::map<std::string, std::string> answers) {
  std::lock_guard guard(lock_);
  answers_ = std::move(answers);
}

// A piece of 0 sends an answer without splitting it; otherwise no send exceeds that many bytes.
// Both values are read once per request, so a change does not touch an answer already under way.
void RawServer::setDelivery(size_t piece, bool closeAfter) {
  std::lock_guard guard(lock_);
  piece_ = piece;
  closeAfter_ = closeAfter;
}

std::vector<RawServer::Seen> RawServer::requests() const {
  std::lock_guard guard(lock_);
  return seen_;
}

// Shows which requests shared a connection: "GET /a HTTP/1.1" and then "/b" on connection 0,
// followed by "/c" on connection 1, give "0:/a 0:/b 1:/c".
std::string RawServer::summary() const {
  std::string text;
  for (const Seen& seen : requests()) {
    const size_t start = seen.requestLine.find(' ') + 1;
    const size_t end = seen.requestLine.find(' ', start);
    if (!text.empty()) text += ' ';
    text += std::to_string(seen.connection) + ":" + seen.requestLine.substr(start, end - start);
  }
  return text;
}

// Returns at once when the close was noted before the call, and false when the bound passes. A
// connection the server ended itself is not noted, so waiting for it times out.
bool RawServer::waitForClose(int connection, std::chrono::milliseconds bound) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, bound, [&] {
    return std::find(closed_.begin(), closed_.end(), connection) != closed_.end();
  });
}

// Connection numbers do not start over, as their counter lives in serve().
void RawServer::clear() {
  std::lock_guard guard(lock_);
  seen_.clear();
  closed_.clear();
}

// One thread serves all connections in turn, so a slowly delivered answer holds up the others.
// Bytes are kept per connection until they make a whole request.
void RawServer::serve() {
  struct Connection {
    int fd;
    int number;
    std::string received;
  };
  std::vector<Connection> connections;
  int accepted = 0;
  while (true) {
    // Rebuilt each round: slots 0 and 1 are the pipe and the listener, and slot i belongs to
    // connections[i - 2].
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Added at the end, after fds was built, so the indexes of the older connections still match
      // and the new one is first polled in the next round.
      if (fd >= 0) connections.push_back({fd, accepted++, {}});
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Connection& c = connections[i - 2];
      char buffer[4096];
      const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        ::close(c.fd);
        // Only marked here and removed after the loop; erasing now would shift the connections
        // that follow away from their poll slots.
        c.fd = -1;
        std::lock_guard guard(lock_);
        closed_.push_back(c.number);
        changed_.notify_all();
        continue;
      }
      c.received.append(buffer, static_cast<size_t>(got));
      // Every whole request (its head and the body its length states).
      while (true) {
        const size_t end = c.received.find("\r\n\r\n");
        if (end == std::string::npos) break;
        std::string head = c.received.substr(0, end);
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char x) { return static_cast<char>(std::tolower(x)); });
        size_t body = 0;
        // 17 is the length of "\r\ncontent-length:". Lowering the case keeps positions, so one
        // found in the lowered copy also fits head. Without the header the body counts as empty.
        if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
          body = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        // A head of 40 bytes with a body of 10 needs 40 + 4 + 10 = 54 bytes; with fewer, all of it
        // stays in received until more arrives.
        if (c.received.size() < end + 4 + body) break;
        c.received.erase(0, end + 4 + body);
        const std::string line = head.substr(0, head.find("\r\n"));
        const size_t start = line.find(' ') + 1;
        // For "GET /a HTTP/1.1" start is 4 and the next blank is at 6, which gives "/a".
        const std::string target = line.substr(start, line.find(' ', start) - start);
        std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        size_t piece = 0;
        bool closeAfter = false;
        {
          // The request is noted before its answer goes out, so a client that has the answer also
          // finds its request in requests(). The lock ends before the sending, which may be slow.
          std::lock_guard guard(lock_);
          seen_.push_back({c.number, line});
          if (auto it = answers_.find(target); it != answers_.end()) answer = it->second;
          piece = piece_;
          closeAfter = closeAfter_;
          changed_.notify_all();
        }
        for (size_t sent = 0; sent < answer.size();) {
          if (piece != 0 && sent != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // An answer of 10 bytes in pieces of 4 goes out as 4, 4 and 2. The count is a limit, as
          // send may take less, and sent advances by what it took.
          const size_t count =
              piece != 0 ? std::min(piece, answer.size() - sent) : answer.size() - sent;
          const ssize_t n = ::send(c.fd, answer.data() + sent, count, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        if (closeAfter) {
          // The server ends the connection: not a close by the client.
          ::close(c.fd);
          // Whole requests still waiting in received are dropped with the connection.
          c.fd = -1;
          break;
        }
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
  // Clients still connected at shutdown are closed here without an entry in closed_.
  for (const Connection& c : connections) ::close(c.fd);
}

}  // namespace portal
