// Runs a test helper program (the kernel's, or another area's peer) as
// another process of the current device, with its standard input and output
// connected to the test.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace ce::kernel::testing {

class HelperProcess {
 public:
  // Starts `program` with the operations as its arguments.
  HelperProcess(const std::string& program, const std::vector<std::string>& operations);
#ifdef KORVEL_KERNEL_HELPER
  // Starts the helper program the test was built with.
  explicit HelperProcess(const std::vector<std::string>& operations)
      : HelperProcess(KORVEL_KERNEL_HELPER, operations) {}
#endif
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }
  int outputFd() const { return out_; }
  // The next line of output, or "<timeout>" / "<eof>" after the bound
  // (host milliseconds).
  std::string readLine(int boundMs = 30000);
  // Writes a line (a newline is added) to its standard input; false when
  // the input is closed or the process has gone.
  bool writeLine(const std::string& line);
  // Closes its standard input (ends "hold").
  void closeInput();
  void kill(int signal);
  // The exit status as waitpid gives it, or -1 after the bound.
  int wait(int boundMs = 30000);

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = 0;
};

// Waits until the process `pid` (any process) has ended; false after the
// bound (host milliseconds).
bool waitForExit(pid_t pid, int boundMs);

}  // namespace ce::kernel::testing
