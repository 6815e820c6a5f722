// SIGPIPE: writing to a pipe whose reader has gone raises SIGPIPE in the writing thread, which by
// default ends the process. A library must not change the process-wide disposition, so each write
// blocks SIGPIPE in the calling thread only, and when the write failed with EPIPE takes the signal
// it caused off the thread's pending set (sigtimedwait with a zero timeout) before restoring the
// mask. A SIGPIPE that was already pending before the write is left alone. That costs three
// system calls a write; a program that ignores SIGPIPE for good says so once (ignorePipeSignal),
// and its writes then make none of them.
#include "Platform/FileDescriptors.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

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
  size_t written = 0;
  writeAll(fd, std::span<const std::string_view>(&bytes, 1), what, waitWritable, written);
}

namespace {
std::atomic<bool> pipeSignalIgnored{false};

// The write loop itself; returns the errno that ended it, or 0.
int writePieces(int fd, std::span<const std::string_view> pieces,
                const std::function<void()>& waitWritable, size_t& written) {
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  // The pieces still to write, rebuilt after each partial write: a request line and its file
  // data go out in one call, with no copy of the data to join them.
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  written = 0;
  while (written < total) {
    vectors.clear();
    size_t skip = written;
    for (std::string_view piece : pieces) {
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      vectors.push_back(iovec{const_cast<char*>(piece.data() + skip), piece.size() - skip});
      skip = 0;
      if (vectors.size() == IOV_MAX) break;
    }
    const ssize_t count = ::writev(fd, vectors.data(), static_cast<int>(vectors.size()));
    if (count >= 0) {
      written += static_cast<size_t>(count);
    } else if (errno == EAGAIN && waitWritable) {
      waitWritable();
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}
}  // namespace

void ignorePipeSignal() {
  signal(SIGPIPE, SIG_IGN);
  pipeSignalIgnored.store(true, std::memory_order_release);
}

void writeAll(int fd, std::span<const std::string_view> pieces, const char* what,
              const std::function<void()>& waitWritable, size_t& written) {
  if (pipeSignalIgnored.load(std::memory_order_acquire)) {
    const int error = writePieces(fd, pieces, waitWritable, written);
    if (error != 0) throwErrno(error, what);
    return;
  }
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  int error = 0;
  try {
    error = writePieces(fd, pieces, waitWritable, written);
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    throw;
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
