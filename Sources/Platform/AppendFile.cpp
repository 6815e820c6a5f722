#include "Platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

namespace {

// O_NONBLOCK only for the open itself: opening a FIFO must not wait for a reader.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// A new file, or an existing one; `created` says which. A file removed between the two tries
// (another program cleaning up) is looked for again.
int openOrCreate(const std::string& path, bool& created) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) {
      created = fd >= 0;
      return fd;
    }
    fd = ::open(path.c_str(), kOpenFlags);
    if (fd >= 0 || errno != ENOENT) {
      created = false;
      return fd;
    }
  }
  errno = ENOENT;
  return -1;
}

}  // namespace

int openAppendFile(const std::string& path, const char* what) {
  const std::string context = std::string("cannot open ") + what + " " + path;
  bool created = false;
  const int fd = openOrCreate(path, created);
  if (fd < 0) throw std::system_error(errno, std::system_category(), context);
  struct stat status {};
  int error = 0;
  std::string reason;
  if (fstat(fd, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
    reason = " (not a regular file)";
  } else if (!created && status.st_nlink > 1) {
    // Another name of some other file: appending would change that file too.
    error = EMLINK;
    reason = " (the file has other names: a hard link)";
  } else if (const int flags = fcntl(fd, F_GETFL);
             flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    throw std::system_error(error, std::system_category(), context + reason);
  }
  return fd;
}

}  // namespace platform
