// SIGPIPE: writing to a pipe whose reader has gone raises SIGPIPE in the writing thread, which by
// default ends the process. A library must not change the process-wide disposition, so each write
// blocks SIGPIPE in the calling thread only, and when the write failed with EPIPE takes the signal
// it caused off the thread's pending set (sigtimedwait with a zero timeout) before restoring the
// mask. A SIGPIPE that was already pending before the write is left alone.
#include "Platform/FileDescriptors.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

void throwErrno(int error, const char* what) {
  throw std::system_error(error, std::system_category(), what);
}

Pipe makePipe(const char* what) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throwErrno(errno, what);
  return Pipe{ends[0], ends[1]};
}

int duplicateCloseOnExec(int fd, int lowest, const char* what) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (copy < 0) throwErrno(errno, what);
  return copy;
}

void setNonBlocking(int fd, const char* what) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throwErrno(errno, what);
}

void closeQuietly(int fd) {
  if (fd >= 0) close(fd);
}

void writeAll(int fd, std::string_view bytes, const char* what,
              const std::function<void()>& waitWritable) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  int error = 0;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count >= 0) {
      written += static_cast<size_t>(count);
    } else if (errno == EAGAIN && waitWritable) {
      try {
        waitWritable();
      } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        throw;
      }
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
  if (error != 0) throwErrno(error, what);
}

}  // namespace platform
