// Going to the background the way mount(8) and the shell expect: the command forks before it
// loads anything, the parent waits until the daemon has mounted (exit 0) or failed (the error's
// text on the terminal, exit 1), and only then returns to the shell. The daemon's standard error
// is forwarded to the terminal while the parent waits and to the daemon's log afterwards. Used by
// the main thread only.
#pragma once

#include <memory>
#include <string>

namespace vantu::host {

class Daemon {
 public:
  // Forks. Returns only in the daemon; the parent process exits with the daemon's report.
  static std::unique_ptr<Daemon> start(const std::string& syslogIdentity);
  ~Daemon();

  // The daemon failed before mounting: the parent prints `message` and exits with `exitCode`.
  void reportFailure(int exitCode, const std::string& message);
  // Mounted: the parent exits 0; standard input and output go to /dev/null, standard error to
  // the log.
  void detach();

  class Forwarder;

 private:
  Daemon(int statusFd, std::unique_ptr<Forwarder> forwarder);
  void report(int exitCode, const std::string& message);

  int statusFd_;
  std::unique_ptr<Forwarder> forwarder_;
};

}  // namespace vantu::host
