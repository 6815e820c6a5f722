// Volume statistics, as a statfs call reports them.
#pragma once

#include <cstdint>
#include <string>

namespace fskit {

class FSStatFSResult {
 public:
  // The type name has no default and no setter, so it must be known at construction.
  explicit FSStatFSResult(std::string fileSystemTypeName)
      : fileSystemTypeName_(std::move(fileSystemTypeName)) {}
  const std::string& fileSystemTypeName() const { return fileSystemTypeName_; }

  // The counts start at 0 and are set directly. None is derived from another, so whoever fills
  // them keeps blocks and bytes in step.
  uint64_t blockSize = 0;
  uint64_t ioSize = 0;
  uint64_t totalBlocks = 0;
  uint64_t availableBlocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t usedBlocks = 0;
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t usedBytes = 0;
  uint64_t totalFiles = 0;
  uint64_t freeFiles = 0;

 private:
  std::string fileSystemTypeName_;
};

}  // namespace fskit
