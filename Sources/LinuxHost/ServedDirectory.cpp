#include "LinuxHost/ServedDirectory.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "Platform/FileDescriptors.h"
#include "VantuFSExtension/VantuMountConfig.h"

namespace vantu::host {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error = errno) {
  throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(error));
}

// mkdir -p with mode 0700 for what it makes; directories already there are left as they are.
void makeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) fail("make", prefix);
    if (slash == std::string::npos) return;
  }
}

// A name for the directory's state that a person can tell: its last component (at most 64
// bytes of it), and a hash of the whole path that keeps two directories of one name apart.
std::string stateName(const std::string& servedDirectory) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : servedDirectory) {
    hash = (hash ^ byte) * 1099511628211ull;
  }
  std::string name = servedDirectory.substr(servedDirectory.rfind('/') + 1).substr(0, 64);
  if (name.empty()) name = "root";
  char suffix[20];
  std::snprintf(suffix, sizeof suffix, "-%016" PRIx64, hash);
  return name + suffix;
}

// Opens the state directory, made private if this user made it before with other bits; one that
// is a link or another user's is refused, as its configuration would then be another's to write.
int openOwnDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("make", path);
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("open the state directory", path);
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    platform::closeQuietly(fd);
    fail("read the state directory", path, error);
  }
  if (status.st_uid != geteuid()) {
    platform::closeQuietly(fd);
    throw std::runtime_error("the state directory " + path +
                             " belongs to another user; remove it or give it to this one");
  }
  if ((status.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    const int error = errno;
    platform::closeQuietly(fd);
    fail("make private the state directory", path, error);
  }
  return fd;
}

// Replaces mount-config.json in one step, so that a start beside this one reads a whole file.
void writeConfig(int directoryFd, const std::string& directory, const std::string& text) {
  const std::string temporary = "mount-config.json." + std::to_string(getpid());
  const int fd = openat(directoryFd, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("write", directory + "/" + temporary);
  try {
    platform::writeAll(fd, text, "writing the state directory's mount-config.json");
  } catch (...) {
    platform::closeQuietly(fd);
    unlinkat(directoryFd, temporary.c_str(), 0);
    throw;
  }
  platform::closeQuietly(fd);
  if (renameat(directoryFd, temporary.c_str(), directoryFd, VantuMountConfig::kFileName) != 0) {
    const int error = errno;
    unlinkat(directoryFd, temporary.c_str(), 0);
    fail("write", directory + "/" + VantuMountConfig::kFileName, error);
  }
}

}  // namespace

std::string defaultStateHome() {
  const char* state = getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/vantufs";
  const char* home = getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* user = getpwuid(geteuid());
    home = user ? user->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') {
    throw std::runtime_error(
        "no home directory to keep the helper's state in: set HOME or XDG_STATE_HOME");
  }
  return std::string(home) + "/.local/state/vantufs";
}

std::string prepareServedResource(const std::string& servedDirectory, const std::string& helperPath,
                                  const std::string& stateHome) {
  const std::string parent = stateHome + "/served";
  makeDirectories(parent);
  const std::string directory = parent + "/" + stateName(servedDirectory);
  const int fd = openOwnDirectory(directory);
  try {
    if (mkdirat(fd, "home", 0700) != 0 && errno != EEXIST) fail("make", directory + "/home");
    const VantuMountConfig config{.driveId = servedDirectory,
                                  .vantuHome = directory + "/home",
                                  .repoRoot = servedDirectory,
                                  .helperPath = helperPath};
    writeConfig(fd, directory, config.encode());
  } catch (...) {
    platform::closeQuietly(fd);
    throw;
  }
  platform::closeQuietly(fd);
  return directory;
}

}  // namespace vantu::host
