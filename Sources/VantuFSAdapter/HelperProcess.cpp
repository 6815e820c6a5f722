// Process spawning and waiting live here and nowhere else.
#include "VantuFSAdapter/HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vantu {
namespace {

// Room for a whole 1 MiB block and the line before it, so that a write request or a read answer
// goes into the pipe in one call and its writer does not wait for the reader to make room; 1 MiB
// where the system allows no more (pipe-max-size, for a process without CAP_SYS_RESOURCE).
constexpr int kPipeSize = 2 << 20;
constexpr int kFallbackPipeSize = 1 << 20;

using platform::closeQuietly;
using platform::throwErrno;

// Moves a descriptor above standard error, so that dup2 into 0 and 1 in the child can never
// clobber another of the child's ends. Closes fd either way.
int aboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = -1;
  try {
    moved = platform::duplicateCloseOnExec(fd, STDERR_FILENO + 1, "creating the helper pipes");
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return moved;
}

}  // namespace

struct HelperProcess::Watch {
  pid_t pid = -1;
  HelperDiagnostics diagnostics;
  std::mutex mutex;  // guards the fields below; never held while reporting
  std::condition_variable changed;
  // The child is reaped only under mutex and marked so at once: a pid that is not marked reaped
  // still names our child (running or a zombie), so signalling it can never hit another process.
  bool reaped = false;
  bool exitReported = false;  // set after the exit was reported; what stop() and wait() wait for
  bool expected = false;      // the owner stopped or let go of the child: its exit is no failure
  // Set once the helper's standard error has reached its end (or was never piped).
  bool standardErrorDone = true;
  // The reading end while it is open, and whether the reading thread holds bytes it has not yet
  // passed on: nothing of what the helper wrote is on its way while both say so.
  int standardErrorFd = -1;
  bool standardErrorBusy = false;
};

namespace {

// How long the exit report waits for the helper's last lines on standard error. Longer only when
// a process the helper started keeps the pipe open; its lines then simply come after the exit.
constexpr std::chrono::seconds kLastLinesWait{1};

// A line as the log may show it: control bytes (terminal escapes among them) as \xNN; text,
// UTF-8 included, as it is.
std::string shownLine(std::string_view line) {
  std::string shown;
  shown.reserve(line.size());
  for (unsigned char byte : line) {
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

// The reading thread: passes each line of the helper's standard error on as it comes, keeping at
// most kStandardErrorLineLimit bytes of a line, and marks the end. It never stops reading before
// the end, so the helper never waits on a full pipe for long.
void readStandardError(int fd, const std::shared_ptr<HelperProcess::Watch>& watch) {
  constexpr size_t kLimit = HelperProcess::kStandardErrorLineLimit;
  std::string line;
  bool cut = false;  // the line under way outgrew the limit; the rest of it is dropped
  const auto passOn = [&] {
    if (line.ends_with('\r')) line.pop_back();  // a line ended the Windows way
    if (cut) line += " [line cut]";
    watch->diagnostics.standardError(shownLine(line));
    line.clear();
    cut = false;
  };
  char chunk[4096];
  const auto setBusy = [&](bool busy) {
    {
      std::lock_guard lock(watch->mutex);
      watch->standardErrorBusy = busy;
    }
    if (!busy) watch->changed.notify_all();
  };
  for (;;) {
    // Marked busy from the moment bytes are there until they are passed on, so that
    // settleStandardError() never sees them neither in the pipe nor here.
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, -1) < 0 && errno == EINTR) continue;
    setBusy(true);
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) {
      setBusy(false);
      continue;
    }
    if (count <= 0) break;
    for (std::string_view rest(chunk, static_cast<size_t>(count)); !rest.empty();) {
      const size_t newline = rest.find('\n');
      const std::string_view piece = rest.substr(0, newline);
      if (!cut) {
        const size_t room = kLimit - line.size();
        line.append(piece.substr(0, room));
        cut = piece.size() > room;
      }
      if (newline == std::string_view::npos) break;
      passOn();
      rest.remove_prefix(newline + 1);
    }
    setBusy(false);
  }
  if (!line.empty() || cut) passOn();
  {
    std::lock_guard lock(watch->mutex);
    close(fd);
    watch->standardErrorFd = -1;
    watch->standardErrorBusy = false;
    watch->standardErrorDone = true;
  }
  watch->changed.notify_all();
}

// The watching thread: waits for the exit without collecting it, then collects it under the lock.
void watchForExit(const std::shared_ptr<HelperProcess::Watch>& watch) {
  siginfo_t info{};
  int waited;
  do {
    waited = waitid(P_PID, watch->pid, &info, WEXITED | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  int status = 0;
  bool collected = false;
  bool expected;
  {
    std::lock_guard lock(watch->mutex);
    if (waited == 0) {
      pid_t reaped;
      do {
        reaped = waitpid(watch->pid, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      collected = reaped == watch->pid;
    }
    watch->reaped = true;
    // Whether the exit was asked for is decided by when it happened, not by a stop() that
    // comes while the last lines are read.
    expected = watch->expected;
  }
  {
    // The helper's last words first: they usually say why it ended.
    std::unique_lock lock(watch->mutex);
    watch->changed.wait_for(lock, kLastLinesWait, [&] { return watch->standardErrorDone; });
  }
  const std::string text =
      collected ? "helper " + exitStatusText(status) : "the helper's exit could not be collected";
  if (expected) {
    watch->diagnostics.reportInfo(text);
  } else {
    watch->diagnostics.reportError(text);
  }
  {
    std::lock_guard lock(watch->mutex);
    watch->exitReported = true;
  }
  watch->changed.notify_all();
}

// Waits for the reported exit, for at most `limit` (none: no limit). True once it has come.
bool waitForReport(HelperProcess::Watch& watch, std::unique_lock<std::mutex>& lock,
                   std::optional<std::chrono::milliseconds> limit) {
  const auto exited = [&] { return watch.exitReported; };
  if (!limit) {
    watch.changed.wait(lock, exited);
    return true;
  }
  return watch.changed.wait_for(lock, *limit, exited);
}

// Reports `message` with the lock released, so that a slow log never holds up the watcher.
void reportUnlocked(HelperProcess::Watch& watch, std::unique_lock<std::mutex>& lock,
                    const std::string& message) {
  lock.unlock();
  watch.diagnostics.reportError(message);
  lock.lock();
}

}  // namespace

std::string exitStatusText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

platform::Pipe makeHelperPipe() {
  platform::Pipe ends = platform::makePipe("creating the helper pipes");
  platform::Pipe pipe;
  try {
    pipe.readEnd = aboveStandardStreams(std::exchange(ends.readEnd, -1));
    pipe.writeEnd = aboveStandardStreams(ends.writeEnd);
  } catch (...) {
    closeQuietly(ends.readEnd >= 0 ? ends.readEnd : pipe.readEnd);
    closeQuietly(ends.writeEnd);
    throw;
  }
  // Fewer round trips through the pipe for large lines; where the system refuses (a lower
  // pipe-max-size, an old kernel) the default size still works, only slower.
  if (fcntl(pipe.writeEnd, F_SETPIPE_SZ, kPipeSize) < 0) {
    (void)fcntl(pipe.writeEnd, F_SETPIPE_SZ, kFallbackPipeSize);
  }
  return pipe;
}

void closeKeepingNumber(int fd) {
  try {
    const platform::Pipe readerless = platform::makePipe("replacing the helper's input");
    close(readerless.readEnd);
    const int replaced = dup3(readerless.writeEnd, fd, O_CLOEXEC);
    close(readerless.writeEnd);
    if (replaced >= 0) return;
  } catch (const std::system_error&) {
  }
  // Out of descriptors: a plain close is the best left.
  close(fd);
}

HelperProcess::~HelperProcess() {
  if (!watch_) return;
  std::lock_guard lock(watch_->mutex);
  watch_->expected = true;
}

void HelperProcess::start(const std::string& helperPath,
                          const std::map<std::string, std::string>& environment, int childInput,
                          int childOutput, HelperDiagnostics diagnostics) {
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "/usr/bin/env";
  std::string node = "node";
  std::string script = helperPath;
  char* argv[] = {program.data(), node.data(), script.data(), nullptr};

  // The helper's standard error is ours to read when someone takes its lines: a daemon has no
  // terminal, and lines of its own in our log are easier to find than in a shared stream.
  platform::Pipe standardError;
  if (diagnostics.standardError) {
    try {
      standardError = makeHelperPipe();
    } catch (...) {
      close(childInput);
      close(childOutput);
      throw;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childInput, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOutput, STDOUT_FILENO);
  if (standardError.writeEnd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, standardError.writeEnd, STDERR_FILENO);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our descriptors are close-on-exec; this also keeps out any that another part of the process
  // opened without it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  pid_t pid = -1;
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(childInput);
  close(childOutput);
  closeQuietly(standardError.writeEnd);
  if (error != 0) {
    closeQuietly(standardError.readEnd);
    throwErrno(error, "launching the helper");
  }

  // Before the watching thread exists, nothing can reap the child: the pid names it still.
  pid_ = pid;
  try {
    descriptors_ = std::make_shared<const platform::ProcessDescriptors>(pid);
  } catch (const std::system_error& refused) {
    descriptorsRefusal_ = refused.code().value();
  }

  auto watch = std::make_shared<Watch>();
  watch->pid = pid;
  watch->diagnostics = std::move(diagnostics);
  watch->standardErrorDone = standardError.readEnd < 0;
  watch->standardErrorFd = standardError.readEnd;
  try {
    // Both detached: the watch outlives this object for as long as the child runs, and the
    // reader for as long as anything holds the pipe open.
    if (standardError.readEnd >= 0) {
      std::thread([watch, fd = standardError.readEnd] { readStandardError(fd, watch); }).detach();
      standardError.readEnd = -1;
    }
    std::thread([watch] { watchForExit(watch); }).detach();
  } catch (const std::system_error&) {
    closeQuietly(standardError.readEnd);
    // Without a watcher nobody would collect the child: end it now rather than leave it.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw;
  }
  std::lock_guard lock(stopLock_);
  watch_ = std::move(watch);
}

void HelperProcess::stop(std::chrono::milliseconds grace) {
  std::lock_guard stopping(stopLock_);
  if (!watch_) return;
  Watch& watch = *watch_;
  std::unique_lock lock(watch.mutex);
  watch.expected = true;
  if (waitForReport(watch, lock, grace)) return;
  reportUnlocked(watch, lock,
                 "helper did not exit within " + secondsText(grace) +
                     " of the end of its input; sending SIGTERM");
  if (!watch.reaped) kill(watch.pid, SIGTERM);
  if (waitForReport(watch, lock, kTerminateGrace)) return;
  reportUnlocked(watch, lock,
                 "helper did not exit within " + secondsText(kTerminateGrace) +
                     " of SIGTERM; sending SIGKILL");
  if (!watch.reaped) kill(watch.pid, SIGKILL);
  waitForReport(watch, lock, std::nullopt);
}

void HelperProcess::settleStandardError(std::chrono::milliseconds limit) {
  if (!watch_) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(watch_->mutex);
  while (!watch_->standardErrorDone && std::chrono::steady_clock::now() < deadline) {
    int unread = 0;
    if (!watch_->standardErrorBusy &&
        (::ioctl(watch_->standardErrorFd, FIONREAD, &unread) != 0 || unread == 0)) {
      return;
    }
    watch_->changed.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void HelperProcess::wait() {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard stopping(stopLock_);
    watch = watch_;
  }
  if (!watch) return;
  std::unique_lock lock(watch->mutex);
  watch->expected = true;
  waitForReport(*watch, lock, std::nullopt);
}

}  // namespace vantu
