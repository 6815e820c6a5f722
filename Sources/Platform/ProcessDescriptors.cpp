/*
 * Reaches another process's open files through a pidfd held for the object's lifetime. A
 * descriptor from copy belongs to the caller and stays usable after the object is gone;
 * describeOpenFile tells what it refers to, and readFullyAt reads it by offset.
 */
#include "Platform/ProcessDescriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "Platform/FileDescriptors.h"

namespace platform {

// Through syscall(2): the C library's wrappers are newer than some of the systems this builds on.
ProcessDescriptors::ProcessDescriptors(pid_t pid) : pid_(pid) {
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) throwErrno(errno, "opening a pidfd for the helper");
  pidfd_ = static_cast<int>(fd);
}

ProcessDescriptors::~ProcessDescriptors() { close(pidfd_); }

int ProcessDescriptors::copy(int number) const {
  // pidfd_getfd's copies are always close-on-exec.
  const long fd = syscall(SYS_pidfd_getfd, pidfd_, number, 0);
  if (fd < 0) throwErrno(errno, "copying the helper's descriptor");
  return static_cast<int>(fd);
}

OpenFileFacts describeOpenFile(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) throwErrno(errno, "fstat of a descriptor copy");
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) throwErrno(errno, "F_GETFL of a descriptor copy");
  // O_RDONLY is 0, so the access mode is masked and compared, and O_PATH needs its own test.
  const int access = flags & O_ACCMODE;
  return OpenFileFacts{
      S_ISREG(status.st_mode),
      (flags & O_PATH) == 0 && (access == O_RDONLY || access == O_RDWR),
      static_cast<uint64_t>(status.st_dev),
      static_cast<uint64_t>(status.st_ino),
  };
}

size_t readFullyAt(int fd, uint64_t offset, std::span<uint8_t> into) {
  size_t count = 0;
  while (count < into.size()) {
    const size_t chunk = std::min<size_t>(into.size() - count, SSIZE_MAX);
    // The copy shares its file position with the other process; pread leaves that position
    // unmoved.
    const ssize_t got = pread(fd, into.data() + count, chunk, static_cast<off_t>(offset + count));
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "reading a descriptor copy");
    }
    // End of file: 100 bytes wanted at offset 50 of a 120-byte file return 70.
    if (got == 0) break;
    count += static_cast<size_t>(got);
  }
  return count;
}

}  // namespace platform
