#include "LinuxHost/Daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "LinuxHost/HostLog.h"
#include "Platform/FileDescriptors.h"

namespace vantu::host {
namespace {

// A line the daemon writes to its own standard error to learn that everything written before
// it has been forwarded.
constexpr const char* kSyncLine = "\x1e";

// Sends the waiting parent its report, "<exit code>\n<message>". The parent may be gone (killed
// outright): then nobody can show the message, so it goes to syslog, and the daemon carries on.
void sendReport(int statusFd, int exitCode, const std::string& message) {
  try {
    platform::writeAll(statusFd, std::to_string(exitCode) + "\n" + message,
                       "reporting to the starting command");
  } catch (const std::system_error& error) {
    syslog(LOG_WARNING, "%s; the report was: exit %d%s%s", error.what(), exitCode,
           message.empty() ? "" : ", ", message.c_str());
  }
}

pid_t daemonBeingWaitedFor = 0;

// Interrupting the waiting parent (Ctrl-C) must not leave a daemon behind that is still
// loading in another session.
void stopTheDaemon(int signalNumber) {
  if (daemonBeingWaitedFor > 0) kill(daemonBeingWaitedFor, SIGTERM);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// In the parent: waits for the daemon's report ("<exit code>\n<message>") and exits with it.
[[noreturn]] void waitForReport(int statusFd, pid_t daemon) {
  daemonBeingWaitedFor = daemon;
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    if (signal(signalNumber, stopTheDaemon) == SIG_IGN) signal(signalNumber, SIG_IGN);
  }
  std::string report;
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(statusFd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    report.append(chunk, static_cast<size_t>(count));
  }
  const size_t newline = report.find('\n');
  if (newline == std::string::npos) {
    int status = 0;
    waitpid(daemon, &status, 0);
    std::fprintf(stderr, "vantufs: the file system process ended before it mounted\n");
    std::_Exit(1);
  }
  const int exitCode = std::atoi(report.substr(0, newline).c_str());
  const std::string message = report.substr(newline + 1);
  if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(exitCode);
}

}  // namespace

// Copies what arrives on the daemon's standard error, line by line, to the terminal while the
// parent waits and to the daemon's log (syslog or its log file) after the daemon detached.
class Daemon::Forwarder {
 public:
  Forwarder(int readFd, int terminalFd) : readFd_(readFd), terminalFd_(terminalFd) {
    thread_ = std::thread([this] { run(); });
    thread_.detach();  // lives as long as the process: the helper may write until the end
  }

  // Waits until everything written to standard error before now has been forwarded.
  void sync() {
    std::unique_lock lock(mutex_);
    const uint64_t wanted = syncsSeen_ + 1;
    lock.unlock();
    try {
      platform::writeAll(STDERR_FILENO, std::string(kSyncLine) + "\n", "forwarding standard error");
    } catch (const std::system_error&) {
      return;  // standard error leads nowhere any more: nothing is left to wait for
    }
    lock.lock();
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return syncsSeen_ >= wanted; });
  }

  void detachFromTerminal() {
    std::lock_guard lock(mutex_);
    if (terminalFd_ >= 0) ::close(terminalFd_);
    terminalFd_ = -1;
  }

 private:
  void run() {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t count = ::read(readFd_, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      pending.append(chunk, static_cast<size_t>(count));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        forward(pending.substr(0, newline));
        pending.erase(0, newline + 1);
      }
    }
  }

  void forward(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (line == kSyncLine) {
      ++syncsSeen_;
      changed_.notify_all();
    } else {
      const bool shown = terminalFd_ >= 0 && toTerminal(line);
      if (!shown && !line.empty()) hostLog().info("%{public}s", {line});
    }
  }

  // Called with mutex_ held. False when the terminal is gone (a closed window, a hang-up): the
  // line and all later ones then go to syslog, as after detaching, rather than nowhere.
  bool toTerminal(const std::string& line) {
    try {
      platform::writeAll(terminalFd_, line + "\n", "writing to the terminal");
      return true;
    } catch (const std::system_error&) {
      ::close(terminalFd_);
      terminalFd_ = -1;
      return false;
    }
  }

  int readFd_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int terminalFd_;          // guarded by mutex_; -1 once detached or gone
  uint64_t syncsSeen_ = 0;  // guarded by mutex_
};

std::unique_ptr<Daemon> Daemon::start(const std::string& syslogIdentity) {
  platform::Pipe status;
  try {
    status = platform::makePipe("creating the status pipe");
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "vantufs: %s\n", error.what());
    std::exit(1);
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("vantufs: fork");
    std::exit(1);
  }
  if (child > 0) {
    ::close(status.writeEnd);
    waitForReport(status.readEnd, child);
  }
  ::close(status.readEnd);
  setsid();

  static const std::string identity = syslogIdentity;  // openlog keeps the pointer
  openlog(identity.c_str(), LOG_PID, LOG_DAEMON);

  int terminal = -1;
  platform::Pipe forwarded;
  try {
    terminal = platform::duplicateCloseOnExec(STDERR_FILENO, 0, "keeping the terminal");
    forwarded = platform::makePipe("creating the standard error pipe");
    // dup2 clears close-on-exec: the helper inherits this standard error.
    if (dup2(forwarded.writeEnd, STDERR_FILENO) < 0) {
      platform::throwErrno(errno, "redirecting standard error");
    }
  } catch (const std::system_error& error) {
    sendReport(status.writeEnd, 1, std::string("vantufs: ") + error.what());
    std::_Exit(1);
  }
  ::close(forwarded.writeEnd);
  auto forwarder = std::make_unique<Forwarder>(forwarded.readEnd, terminal);
  return std::unique_ptr<Daemon>(new Daemon(status.writeEnd, std::move(forwarder)));
}

Daemon::Daemon(int statusFd, std::unique_ptr<Forwarder> forwarder)
    : statusFd_(statusFd), forwarder_(std::move(forwarder)) {}

Daemon::~Daemon() {
  if (statusFd_ >= 0) ::close(statusFd_);
  // The forwarder's thread runs on; it owns nothing that goes away with this object.
  static_cast<void>(forwarder_.release());
}

void Daemon::report(int exitCode, const std::string& message) {
  if (statusFd_ < 0) return;
  forwarder_->sync();
  sendReport(statusFd_, exitCode, message);
  ::close(statusFd_);
  statusFd_ = -1;
}

void Daemon::reportFailure(int exitCode, const std::string& message) { report(exitCode, message); }

void Daemon::detach() {
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  if (chdir("/") != 0) {
    // Keeping the old working directory only keeps its file system busy.
  }
  report(0, "");
  forwarder_->detachFromTerminal();
}

}  // namespace vantu::host
