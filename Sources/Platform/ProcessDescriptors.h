// Another process's open files, reached through a pidfd: a copy of one of its descriptors (the same
// open file description, with its access mode and the credentials it was opened with), what that
// copy is, and positioned reads on it. ProcessDescriptors is made on one thread and then only read;
// every call is safe from any thread. Failures are std::system_error with the errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

class ProcessDescriptors {
 public:
  // A pidfd for `pid`: taken while the process cannot have been reaped yet (right after its
  // launch, before anything waits for it), it names that very process for as long as it is held.
  // Throws when the system refuses (ENOSYS on an old kernel, EPERM under a sandbox, ESRCH).
  explicit ProcessDescriptors(pid_t pid);
  ~ProcessDescriptors();
  ProcessDescriptors(const ProcessDescriptors&) = delete;
  ProcessDescriptors& operator=(const ProcessDescriptors&) = delete;

  pid_t pid() const { return pid_; }
  // A close-on-exec descriptor of this process for the open file the process has as `number`
  // (pidfd_getfd: the caller must be allowed to trace the process). The caller owns it.
  int copy(int number) const;

 private:
  pid_t pid_;
  int pidfd_;
};

// What an open descriptor refers to, from fstat and F_GETFL.
struct OpenFileFacts {
  bool regular = false;   // a regular file
  bool readable = false;  // opened for reading (O_RDONLY or O_RDWR; never O_PATH)
  uint64_t device = 0;
  uint64_t inode = 0;
};
OpenFileFacts describeOpenFile(int fd);

// Reads at `offset` until `into` is full or the file ends, through short reads and EINTR: the
// number of bytes read (fewer only at the end of the file). Throws on any other failure.
size_t readFullyAt(int fd, uint64_t offset, std::span<uint8_t> into);

}  // namespace platform
