#include "LinuxHost/ReferenceHelper.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vantu::host {
namespace {

constexpr const char* kHelperName = "directory-helper.js";

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool isFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::string referenceHelperPath(const std::string& binaryDirectory) {
  // The relative path from the installed binary's directory to the helpers' (bin to
  // share/vantufs/helpers), so that a prefix moved as a whole still finds its helper.
  const std::string installed =
      binaryDirectory + "/" + VANTUFS_HELPERS_FROM_BINARY + "/" + kHelperName;
  if (isFile(installed)) return realPath(installed);
  // The binary of the build tree, which is never installed over: the helper of its sources. An
  // installed binary never reaches into a source tree, which may be gone or changed since.
  if (realPath(binaryDirectory) == realPath(VANTUFS_BUILD_DIRECTORY)) {
    const std::string source = std::string(VANTUFS_SOURCE_HELPERS) + "/" + kHelperName;
    if (isFile(source)) return source;
  }
  throw std::runtime_error("the reference helper is not installed: no " + installed +
                           " (install it with `cmake --install build`)");
}

std::string referenceHelperPath() {
  const std::string binary = realPath("/proc/self/exe");
  if (binary.empty()) {
    throw std::runtime_error(std::string("cannot find this program's own file, /proc/self/exe: ") +
                             std::strerror(errno));
  }
  return referenceHelperPath(std::filesystem::path(binary).parent_path().string());
}

}  // namespace vantu::host
