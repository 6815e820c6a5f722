/*
 * Lays out the directory tree a checked helper works in. The constructor settles path_ first, from
 * the kept directory or from mkdtemp, and then makes repo and home inside it. addSampleTree()
 * fills repo and so needs a constructed object, while the destructor removes the whole tree unless
 * it is kept.
 */
#include "HelperCheck/ScratchDirectory.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "HelperCheck/TestData.h"

namespace vantu::helpercheck {
namespace {

namespace fs = std::filesystem;

std::string newTemporaryDirectory() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantufs-check-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer that
  // ends in NUL.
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
    // An existing directory is no error to create_directory, so it gets as far as these tests; a
    // file of that name or a directory with items in it is refused here.
    if (error || !fs::is_directory(*kept) || !fs::is_empty(*kept, error)) {
      throw std::runtime_error("--keep needs a new or empty directory: " + *kept +
                               (error ? ": " + error.message() : " is not one"));
    }
    path_ = fs::absolute(*kept).lexically_normal().string();
    // lexically_normal keeps a trailing slash: "/tmp/x/" becomes "/tmp/x", while "/" alone stays.
    if (path_.size() > 1 && path_.ends_with('/')) path_.pop_back();
  } else {
    path_ = newTemporaryDirectory();
  }
  std::error_code error;
  for (const std::string& inside : {repoRoot(), vantuHome()}) {
    if (!fs::create_directory(inside, error)) {
      // The destructor does not run for an object whose constructor throws, so a temporary
      // directory has to go here.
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

namespace vantu::helpercheck {

void ScratchDirectory::addSampleTree() const {
  const fs::path root = repoRoot();
  const auto write = [&](const fs::path& relative, std::span<const uint8_t> bytes) {
    std::ofstream out(root / relative, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Tested once after the write, since a failed open leaves the stream in a failed state too.
    if (!out) throw std::runtime_error("cannot write " + (root / relative).string());
  };
  std::error_code error;
  fs::create_directories(root / "docs" / "deep", error);
  if (error) throw std::runtime_error("cannot make the sample tree in " + root.string());
  write("hello.txt", bytesOf("hello, world\n"));
  write("empty", {});
  write("docs/notes.md", bytesOf("# Notes\n\nA sample tree for a read-only helper.\n"));
  // 1048576 * 3 / 2 is 1572864 bytes, more than one request of kLargeBlockSize can carry: reading
  // it whole takes at least two.
  write("docs/deep/data.bin", patternBytes(kLargeBlockSize * 3 / 2, 7));
  fs::create_symlink("hello.txt", root / "link", error);
  if (error) throw std::runtime_error("cannot make a link in " + root.string());
}

}  // namespace vantu::helpercheck
