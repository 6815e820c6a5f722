// A scratch file of the daemon's own that holds the bytes a resize must keep while the helper's
// copy is truncated and rewritten, so that they never all sit in memory. The file has no name
// from the moment it exists (nothing is left behind by a crash) and lives in $TMPDIR, else /tmp.
// One resize owns one spool, on its own thread; a spool is not shared.
#pragma once

#include <cstdint>
#include <span>

namespace vantu {

class ResizeSpool {
 public:
  // Creates the unnamed file; throws an EIO error object that names the cause when it cannot.
  ResizeSpool();
  ~ResizeSpool();
  ResizeSpool(const ResizeSpool&) = delete;
  ResizeSpool& operator=(const ResizeSpool&) = delete;

  // Adds the bytes at the end; throws (EIO, or ENOSPC when the disk is full) when it cannot.
  void append(std::span<const uint8_t> bytes);
  // Fills `into` from `offset` and returns how many bytes there were (fewer at the end).
  size_t readAt(int64_t offset, std::span<uint8_t> into) const;
  int64_t size() const { return size_; }

 private:
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace vantu
