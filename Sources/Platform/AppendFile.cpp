#include "Platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

int openAppendFile(const std::string& path, const char* what) {
  const std::string context = std::string("cannot open ") + what + " " + path;
  // O_NONBLOCK only for the open itself: opening a FIFO must not wait for a reader.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) throw std::system_error(errno, std::system_category(), context);
  struct stat status {};
  int error = 0;
  if (fstat(fd, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  } else if (const int flags = fcntl(fd, F_GETFL);
             flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    throw std::system_error(error, std::system_category(),
                            error == EINVAL ? context + " (not a regular file)" : context);
  }
  return fd;
}

}  // namespace platform
