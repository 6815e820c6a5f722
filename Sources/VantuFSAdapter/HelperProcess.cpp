// Process spawning, pipes and waiting live here and nowhere else.
//
// SIGPIPE: writing to a pipe whose reader has gone raises SIGPIPE in the writing thread, which by
// default ends the process. A library must not change the process-wide disposition, so each write
// blocks SIGPIPE in the calling thread only, and when the write failed with EPIPE takes the signal
// it caused off the thread's pending set (sigtimedwait with a zero timeout) before restoring the
// mask. A SIGPIPE that was already pending before the write is left alone.
#include "VantuFSAdapter/HelperProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

namespace vantu {
namespace {

constexpr int kPipeSize = 1 << 20;

[[noreturn]] void throwErrno(int error, const char* what) {
  throw std::system_error(error, std::system_category(), what);
}

// Moves a descriptor above standard error, so that dup2 into 0 and 1 in the child can never
// clobber another of the child's ends.
int aboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int error = errno;
  close(fd);
  if (moved < 0) throwErrno(error, "creating the helper pipes");
  return moved;
}

void closeQuietly(int fd) {
  if (fd >= 0) close(fd);
}

pid_t waitForExit(pid_t pid) {
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

Pipe makeHelperPipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throwErrno(errno, "creating the helper pipes");
  Pipe pipe;
  try {
    pipe.readEnd = aboveStandardStreams(ends[0]);
    ends[0] = -1;
    pipe.writeEnd = aboveStandardStreams(ends[1]);
  } catch (...) {
    closeQuietly(ends[0] >= 0 ? ends[0] : pipe.readEnd);
    closeQuietly(ends[1]);
    throw;
  }
  // Fewer round trips through the pipe for large lines; where the system refuses (a lower
  // pipe-max-size, an old kernel) the default size still works, only slower.
  (void)fcntl(pipe.writeEnd, F_SETPIPE_SZ, kPipeSize);
  return pipe;
}

void writeAll(int fd, std::string_view bytes) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  int error = 0;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count >= 0) {
      written += static_cast<size_t>(count);
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }

  if (error == EPIPE && !wasPending) {
    const timespec immediately{};
    while (sigtimedwait(&pipeSignal, nullptr, &immediately) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  if (error != 0) throwErrno(error, "writing to the helper");
}

void closeKeepingNumber(int fd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == 0) {
    close(ends[0]);
    int replaced = dup3(ends[1], fd, O_CLOEXEC);
    close(ends[1]);
    if (replaced >= 0) return;
  }
  // Out of descriptors: a plain close is the best left.
  close(fd);
}

HelperProcess::~HelperProcess() {
  pid_t pid = pid_;
  if (pid <= 0) return;
  // Collect the exit on a thread of its own: the owner must not block on a helper that still
  // runs, and an exit nobody collects would leave a zombie.
  try {
    std::thread([pid] { waitForExit(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child stays a zombie until this process exits.
  }
}

void HelperProcess::start(const std::string& helperPath,
                          const std::map<std::string, std::string>& environment, int childInput,
                          int childOutput) {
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childInput, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOutput, STDOUT_FILENO);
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
  if (error != 0) throwErrno(error, "launching the helper");
  std::lock_guard lock(waitLock_);
  pid_ = pid;
}

void HelperProcess::wait() {
  std::lock_guard lock(waitLock_);
  if (pid_ <= 0) return;
  waitForExit(pid_);
  pid_ = -1;
}

}  // namespace vantu
