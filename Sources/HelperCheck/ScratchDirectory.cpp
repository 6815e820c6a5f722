#include "HelperCheck/ScratchDirectory.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vantu::helpercheck {
namespace {

namespace fs = std::filesystem;

std::string newTemporaryDirectory() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantufs-check-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    throw std::runtime_error("cannot make a scratch directory from " + pattern + ": " +
                             std::strerror(errno));
  }
  return name.data();
}

}  // namespace

ScratchDirectory::ScratchDirectory(const std::optional<std::string>& kept) : kept_(kept) {
  if (kept) {
    std::error_code error;
    fs::create_directory(*kept, error);
    if (error || !fs::is_directory(*kept) || !fs::is_empty(*kept, error)) {
      throw std::runtime_error("--keep needs a new or empty directory: " + *kept +
                               (error ? ": " + error.message() : " is not one"));
    }
    path_ = fs::absolute(*kept).lexically_normal().string();
    if (path_.size() > 1 && path_.ends_with('/')) path_.pop_back();
  } else {
    path_ = newTemporaryDirectory();
  }
  std::error_code error;
  for (const std::string& inside : {repoRoot(), vantuHome()}) {
    if (!fs::create_directory(inside, error)) {
      if (!kept_) fs::remove_all(path_, error);
      throw std::runtime_error("cannot make " + inside + ": " + error.message());
    }
  }
}

ScratchDirectory::~ScratchDirectory() {
  if (kept_) return;
  // Links the helper made are removed, never followed.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace vantu::helpercheck
