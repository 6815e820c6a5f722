#include "VantuFSExtension/ResizeSpool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Platform/DarwinErrno.h"
#include "Platform/ErrorObject.h"

namespace vantu {

namespace {

// The errno of a failed call as an error the caller can hand on: a full disk keeps its meaning,
// everything else is an I/O error; the words say which call failed and why.
[[noreturn]] void failSpool(const char* what, int error) {
  const int32_t code = error == ENOSPC ? platform::darwin::kENOSPC : platform::darwin::kEIO;
  throw platform::ErrorObject::posix(
      code, std::string("resize spool: ") + what + ": " + std::strerror(error));
}

std::string spoolDirectory() {
  const char* configured = std::getenv("TMPDIR");
  if (configured != nullptr && configured[0] == '/') return configured;
  return "/tmp";
}

}  // namespace

ResizeSpool::ResizeSpool() {
  const std::string directory = spoolDirectory();
  // O_TMPFILE makes an inode that never has a name; O_EXCL keeps it from ever being given one.
  fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  const int tmpfileError = errno;
  if (tmpfileError != EOPNOTSUPP && tmpfileError != EISDIR && tmpfileError != EINVAL) {
    failSpool("cannot create a file in the temporary directory", tmpfileError);
  }
  // A file system without unnamed files: make a private one and take its name away at once.
  std::string name = directory + "/vantufs-resize-XXXXXX";
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) failSpool("cannot create a file in the temporary directory", errno);
  ::unlink(name.c_str());
}

ResizeSpool::~ResizeSpool() {
  if (fd_ >= 0) ::close(fd_);
}

void ResizeSpool::append(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), size_);
    if (written < 0) {
      if (errno == EINTR) continue;
      failSpool("write failed", errno);
    }
    size_ += written;
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
}

size_t ResizeSpool::readAt(int64_t offset, std::span<uint8_t> into) const {
  size_t have = 0;
  while (have < into.size()) {
    const ssize_t got =
        ::pread(fd_, into.data() + have, into.size() - have, offset + static_cast<int64_t>(have));
    if (got < 0) {
      if (errno == EINTR) continue;
      failSpool("read failed", errno);
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  return have;
}

}  // namespace vantu
