// Descriptor plumbing that both the helper link and the host need: pipes, close-on-exec copies and
// writes that never drop bytes silently. Plain functions on descriptors the caller owns, callable
// from any thread. Each failure is a std::system_error with the errno and the caller's words.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace platform {

// Both ends of one pipe.
struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
};

// Throws std::system_error(error, what).
[[noreturn]] void throwErrno(int error, const char* what);

// A pipe whose ends are both close-on-exec.
Pipe makePipe(const char* what);

// A close-on-exec duplicate of fd with a number of at least `lowest`.
int duplicateCloseOnExec(int fd, int lowest, const char* what);

// Makes fd non-blocking.
void setNonBlocking(int fd, const char* what);

// Closes fd unless it is negative, ignoring the result: for descriptors given up on a failure path.
void closeQuietly(int fd);

// Ignores SIGPIPE in the whole process for good (a daemon, a command), so that writeAll need
// not block it around each write. Call before starting threads that write.
void ignorePipeSignal();

// Writes all of bytes to fd, through partial writes and EINTR, or throws; nothing is dropped
// silently. A closed reader gives EPIPE and never kills the process by SIGPIPE. On a non-blocking
// fd that is full, waitWritable is called (it returns once fd may take more, or throws); without
// it that is an EAGAIN failure.
void writeAll(int fd, std::string_view bytes, const char* what,
              const std::function<void()>& waitWritable = {});
// The same for several pieces in order, written together (writev) without joining them first.
// `written` counts the bytes taken so far, also when it throws.
void writeAll(int fd, std::span<const std::string_view> pieces, const char* what,
              const std::function<void()>& waitWritable, size_t& written);

}  // namespace platform
