// The directory a checked helper serves and keeps its state in: a new temporary one, removed
// when this object goes, or one the user named, kept. Used by the main thread.
#pragma once

#include <optional>
#include <string>

namespace vantu::helpercheck {

class ScratchDirectory {
 public:
  // A kept directory at `kept` (made when missing, refused unless empty), or else a new one
  // under $TMPDIR or /tmp. Throws std::runtime_error with words for the user.
  explicit ScratchDirectory(const std::optional<std::string>& kept);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  // What the helper serves (VANTU_REPO_ROOT) and keeps its state in (VANTU_HOME): two
  // directories inside, so that state files never show in the served tree.
  std::string repoRoot() const { return path_ + "/repo"; }
  std::string vantuHome() const { return path_ + "/home"; }
  bool kept() const { return kept_; }

  // Fills repoRoot() with a few items for a read-only helper to serve: files of 0 bytes, a line
  // and 1.5 MiB, a directory inside another, and a symbolic link. Throws std::runtime_error.
  void addSampleTree() const;

 private:
  std::string path_;
  bool kept_;
};

}  // namespace vantu::helpercheck
