// The resize of a file. A helper that offers "truncate" does it in one request; the base
// protocol has no request for it: growing writes one zero byte at the new last position,
// shrinking to nothing is a truncating reopen, and shrinking to a shorter non-empty file copies
// the bytes to keep into a new file that then replaces the original.
#include <algorithm>
#include <exception>
#include <vector>

#include "VantuFSExtension/VantuRenameAside.h"
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

using platform::darwin::kEINVAL;
using volume::releaseQuietly;

namespace {

const std::vector<std::string> kReadFlags{"read"};
const std::vector<std::string> kWriteFlags{"write", "create"};
const std::vector<std::string> kTruncateFlags{"write", "create", "truncate"};

void writeZeroByteAt(HelperClient& helper, int64_t handle, int64_t offset) {
  const uint8_t zero = 0;
  helper.write(handle, offset, std::span<const uint8_t>(&zero, 1));
}

// The file was empty, or is to become so: the truncating reopen does it all.
void truncateToEmpty(HelperClient& helper, const std::string& path) {
  volume::flushThroughOwnHandle(helper, path, kTruncateFlags);
}

// Growing truncates nothing and moves no byte: the existing bytes stay where they are, and the
// new range up to the last byte is a hole that reads as zeros.
void extend(HelperClient& helper, const std::string& path, int64_t newSize) {
  const int64_t handle = helper.open(path, kWriteFlags);
  try {
    writeZeroByteAt(helper, handle, newSize - 1);
    helper.flush(handle);
  } catch (...) {
    releaseQuietly(helper, handle);
    throw;
  }
  releaseQuietly(helper, handle);
}

// A file no other program knows about that becomes the shrunk file: created under a fresh hidden
// name beside the original, and removed again unless it took the original's name.
class Replacement {
 public:
  Replacement(HelperClient& helper, const std::string& originalPath)
      : helper_(helper), path_(volume::hiddenPathBeside(originalPath, "resize")) {}
  ~Replacement() {
    if (!created_ || placed_) return;
    try {
      helper_.unlink(path_);
    } catch (...) {
      // Nothing was created, or the helper has gone; either way the original is untouched.
    }
  }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  const std::string& path() const { return path_; }
  // Called once the helper has created the file, and once it has the original's name.
  void created() { created_ = true; }
  void placed() { placed_ = true; }

 private:
  HelperClient& helper_;
  const std::string path_;
  bool created_ = false;
  bool placed_ = false;
};

bool isAllZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// Copies the first `count` bytes from one handle to the other, a chunk per request, so that
// neither a line nor the daemon's memory grows with the file. A short answer is read again from
// where it stopped, until the range is complete or the helper returns nothing (the file ended
// sooner). A chunk of zeros is not written, as the new file's hole reads the same; a zero byte at
// the last position then gives the copy its full length.
void copyPrefix(HelperClient& helper, int64_t from, int64_t to, int64_t count) {
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min(count, VantuVolume::kResizeChunkSize)));
  int64_t offset = 0;
  int64_t written = 0;
  while (offset < count) {
    const int64_t ask = std::min(count - offset, VantuVolume::kResizeChunkSize);
    const size_t got = helper.read(from, offset, ask, std::span<uint8_t>(chunk.data(), ask));
    if (got == 0) break;
    const std::span<const uint8_t> bytes(chunk.data(), got);
    if (!isAllZero(bytes)) {
      helper.write(to, offset, bytes);
      written = offset + static_cast<int64_t>(got);
    }
    offset += static_cast<int64_t>(got);
  }
  if (written < count) writeZeroByteAt(helper, to, count - 1);
}

// Gives the replacement the original's name. A helper whose rename does not replace (EEXIST) has
// the original moved aside first and removed after; if a step fails, both go back.
void putInPlace(HelperClient& helper, const std::string& replacement, const std::string& path) {
  std::exception_ptr refusal;
  try {
    helper.rename(replacement, path);
    return;
  } catch (const platform::ErrorObject& error) {
    if (!error.isPOSIX() || error.code() != platform::darwin::kEEXIST) throw;
    refusal = std::current_exception();
  }
  volume::renameOverAside(helper, replacement, path, false, refusal, "resize");
}

// Shrinking to a non-empty file. The base protocol can shorten a file only by emptying it, so the
// kept bytes are copied into a new file beside it, flushed, and the new file is renamed over the
// original. The original is never written: a failure at any step (a full disk, say) leaves it as
// it was and removes the new file. The new file has the original's permission bits where the
// helper reports them, and only its owner's until then (its bytes are never open to more eyes
// than the original's could be).
void shrinkByCopy(HelperClient& helper, const HelperExtensions& extensions,
                  const VantuFileStat& original, int64_t newSize) {
  constexpr uint32_t kPrivate = 0600;
  Replacement replacement(helper, original.path);
  const int64_t readHandle = helper.open(original.path, kReadFlags);
  try {
    // A random name no other program uses; with "exclusive" it is even refused if one did.
    const std::vector<std::string> flags =
        extensions.exclusive ? std::vector<std::string>{"write", "create", "exclusive"}
                             : kTruncateFlags;
    const int64_t writeHandle = helper.open(
        replacement.path(), flags, extensions.mode ? std::optional(kPrivate) : std::nullopt);
    replacement.created();
    try {
      if (!extensions.mode) helper.chmod(replacement.path(), kPrivate);
      copyPrefix(helper, readHandle, writeHandle, newSize);
      helper.flush(writeHandle);
    } catch (...) {
      releaseQuietly(helper, writeHandle);
      throw;
    }
    releaseQuietly(helper, writeHandle);
  } catch (...) {
    releaseQuietly(helper, readHandle);
    throw;
  }
  releaseQuietly(helper, readHandle);
  if (extensions.mode && original.mode) helper.chmod(replacement.path(), *original.mode);
  putInPlace(helper, replacement.path(), original.path);
  replacement.placed();
}

}  // namespace

void VantuVolume::resizeFile(const VantuItem& item, int64_t newSize) {
  if (newSize < 0) volume::fail(kEINVAL);
  releaseReadHandle(item);
  releaseWriteHandle(item);
  HelperClient& helper = requireClient();
  // A helper that can set the size itself does it in place, in one request, whatever the size:
  // no byte crosses the protocol and nothing is copied.
  if (extensions.truncate) return helper.truncate(item.path, newSize);
  if (newSize == 0) return truncateToEmpty(helper, item.path);

  // The current size is asked for afresh: the item's recorded size is stale once the file was
  // written.
  const VantuFileStat current = helper.getattr(item.path);
  if (newSize > current.size) return extend(helper, item.path, newSize);
  if (newSize == current.size) return;  // no byte changes, and nothing is sent
  shrinkByCopy(helper, extensions, current, newSize);
  // A read or write that came in meanwhile may have recorded a handle of the original, which now
  // has no name: later ones must reach the shrunk file.
  releaseReadHandle(item);
  releaseWriteHandle(item);
}

}  // namespace vantu
