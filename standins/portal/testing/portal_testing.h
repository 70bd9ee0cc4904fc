// Outside peers for the HTTP tests, each started on loopback by the test and
// stopped by it: the test portal (portal.py), tinyproxy as a named proxy,
// and openssl s_server; and test certificates made with the openssl
// command-line tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace portal {

// A child process whose standard output and error are read through a pipe.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& arguments);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0; }
  // Waits until the output holds `text` (or the child ends); true when seen.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds bound = std::chrono::seconds(20));
  const std::string& output() const { return output_; }
  // SIGTERM, then waits for the end (SIGKILL after the bound).
  void stop();

 private:
  bool pump(std::chrono::milliseconds bound);
  int pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// One recorded request.
struct Request {
  std::string method;
  std::string target;   // path and query
  std::string version;  // "HTTP/1.0"
  std::string headers;  // as received, "Name: value" lines
  std::string body;
  std::optional<std::string> xml;  // the decoded "xmlDocument=" form
  // The value of a header (first one, name without case), if present.
  std::optional<std::string> header(const std::string& name) const;
};

struct Certificates;

// The test portal with its own fixture and control folders.
class Portal {
 public:
  struct Options {
    bool http = true;
    bool https = false;
    std::filesystem::path certificate;  // for https
    std::filesystem::path key;
  };
  Portal() : Portal(Options{}) {}
  explicit Portal(const Options& options);
  ~Portal();

  bool started() const { return httpPort_ != 0 || httpsPort_ != 0; }
  uint16_t httpPort() const { return httpPort_; }
  uint16_t httpsPort() const { return httpsPort_; }
  // "http://localhost:<port>" + path, "https://localhost:<port>" + path.
  std::string url(const std::string& path) const;
  std::string secureUrl(const std::string& path) const;

  const std::filesystem::path& fixtures() const { return fixtures_; }
  void addFixture(const std::string& name, const std::string& content);
  // Replaces the rules (a JSON list, as portal.py describes).
  void setRules(const std::string& json);
  // The requests recorded so far, in arrival order.
  std::vector<Request> requests() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path fixtures_;
  std::filesystem::path control_;
  Child child_;
  uint16_t httpPort_ = 0;
  uint16_t httpsPort_ = 0;
};

// tinyproxy on a free loopback port, forwarding to anywhere on loopback.
class Proxy {
 public:
  Proxy();
  ~Proxy();
  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string address() const { return "localhost:" + std::to_string(port_); }

 private:
  std::filesystem::path folder_;
  Child child_;
  uint16_t port_ = 0;
};

// A test CA and server certificates for "localhost", made with openssl.
struct Certificates {
  Certificates();
  ~Certificates();
  std::filesystem::path folder;
  std::filesystem::path caCertificate;
  struct Server {
    std::filesystem::path certificate;
    std::filesystem::path key;
  };
  Server valid;          // issued by the CA for localhost
  Server expired;        // issued by the CA, validity over
  Server wrongName;      // issued by the CA for another name
  Server unknownIssuer;  // issued by a CA that is not trusted
  bool made = false;
};

// openssl s_server with a server certificate, answering each connection
// with a fixed HTTP response (-www); its port is taken from "ACCEPT".
class TlsServer {
 public:
  explicit TlsServer(const Certificates::Server& server,
                     const std::vector<std::string>& extra = {});
  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }

 private:
  Child child_;
  uint16_t port_ = 0;
};

// A loopback port with nothing listening on it.
uint16_t refusedPort();

// Runs a program to its end; its exit code (-1 when it could not start).
int run(const std::vector<std::string>& arguments, std::string* output = nullptr);

// The test portal's generated application-set answer for `count`
// applications (protocol.py appset), made once per size; empty when the
// generator could not run.
const std::string& generatedAppSet(int count);

// A fresh private folder under the system's temporary folder.
std::filesystem::path makeTempFolder(const std::string& prefix);

// A server on loopback that answers each request with bytes a test writes
// word for word (a header block no real server library would send), on a
// connection kept open, and records on which connection each request came:
// so a test sees whether a client sends another request on a connection
// after an answer it should not trust, and whether it closed it.
class RawServer {
 public:
  RawServer();
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // "http://localhost:<port>" + path.
  std::string url(const std::string& path) const;
  // The answers by request target (path and query); a target without one
  // is answered 404 with an empty body.
  void setAnswers(std::map<std::string, std::string> answers);
  // How answers go out: in pieces of that many bytes with a pause of a
  // millisecond between them (0: whole), and whether the server closes the
  // connection after each answer (as an answer read to its close needs).
  void setDelivery(size_t piece, bool closeAfter);

  struct Seen {
    int connection;           // numbered from 0 in the order accepted
    std::string requestLine;  // "GET /a HTTP/1.0"
  };
  // The requests so far, in arrival order.
  std::vector<Seen> requests() const;
  // "<connection>:<target>" of each request so far, blank-separated.
  std::string summary() const;
  // Waits until the client has closed that connection; false when it has
  // not within the bound.
  bool waitForClose(int connection, std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Forgets the requests and connections seen so far (numbers go on).
  void clear();

 private:
  void serve();
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::string> answers_;
  size_t piece_ = 0;
  bool closeAfter_ = false;
  std::vector<Seen> seen_;
  std::vector<int> closed_;  // connections the client closed
  std::thread thread_;
};

}  // namespace portal
