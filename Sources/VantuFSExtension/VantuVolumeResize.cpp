// The resize of a file. A helper that offers "truncate" does it in one request; the base
// protocol has no request for it: growing writes one zero
// byte at the new last position, shrinking to nothing is a truncating reopen, and shrinking to a
// shorter non-empty file spools the bytes to keep, truncates and writes them back.
#include <algorithm>
#include <exception>
#include <vector>

#include "VantuFSExtension/ResizeSpool.h"
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

using platform::darwin::kEINVAL;

namespace {

const std::vector<std::string> kReadFlags{"read"};
const std::vector<std::string> kWriteFlags{"write", "create"};
const std::vector<std::string> kTruncateFlags{"write", "create", "truncate"};

// Releases a handle only this resize knows about; its failure changes nothing for the caller.
void releaseQuietly(HelperClient& helper, int64_t handle) {
  try {
    helper.release(handle);
  } catch (...) {
  }
}

void writeZeroByteAt(HelperClient& helper, int64_t handle, int64_t offset) {
  const uint8_t zero = 0;
  helper.write(handle, offset, std::span<const uint8_t>(&zero, 1));
}

// Copies the first `count` bytes of the file behind a read handle into the spool, or fewer when
// the file ends sooner. Each request asks for at most one chunk, so neither a line nor the
// daemon's memory grows with the file, and a short answer is read again from where it stopped
// until the range is complete or the helper returns nothing.
void spoolPrefix(HelperClient& helper, int64_t handle, int64_t count, ResizeSpool& spool) {
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min(count, VantuVolume::kResizeChunkSize)));
  while (spool.size() < count) {
    const int64_t ask = std::min(count - spool.size(), VantuVolume::kResizeChunkSize);
    const size_t got =
        helper.read(handle, spool.size(), ask, std::span<uint8_t>(chunk.data(), ask));
    if (got == 0) break;
    spool.append(std::span<const uint8_t>(chunk.data(), got));
  }
}

// Writes the whole spool at offset 0 of the file behind a write handle, one chunk per request.
void writeSpool(HelperClient& helper, int64_t handle, const ResizeSpool& spool) {
  std::vector<uint8_t> chunk(
      static_cast<size_t>(std::min(spool.size(), VantuVolume::kResizeChunkSize)));
  for (int64_t offset = 0; offset < spool.size();) {
    const size_t count = spool.readAt(offset, chunk);
    if (count == 0)
      throw platform::ErrorObject::posix(platform::darwin::kEIO, "resize spool: ended early");
    helper.write(handle, offset, std::span<const uint8_t>(chunk.data(), count));
    offset += static_cast<int64_t>(count);
  }
}

// The file was empty, or is to become so: the truncating reopen does it all.
void truncateToEmpty(HelperClient& helper, const std::string& path) {
  const int64_t handle = helper.open(path, kTruncateFlags);
  try {
    helper.flush(handle);
  } catch (...) {
    releaseQuietly(helper, handle);
    throw;
  }
  releaseQuietly(helper, handle);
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

// Shrinking to a non-empty file: the protocol can shorten a file only by emptying it, so the
// bytes below the new size are spooled first, all of them, and only then is the file truncated
// and rewritten from the spool. A failure before the truncation leaves the file as it was.
void rewritePrefix(HelperClient& helper, const std::string& path, int64_t newSize) {
  ResizeSpool spool;
  const int64_t readHandle = helper.open(path, kReadFlags);
  try {
    spoolPrefix(helper, readHandle, newSize, spool);
  } catch (...) {
    releaseQuietly(helper, readHandle);
    throw;
  }
  releaseQuietly(helper, readHandle);

  const int64_t writeHandle = helper.open(path, kTruncateFlags);
  try {
    writeSpool(helper, writeHandle, spool);
    // A file that ended below the new size meanwhile gets its zero-filled tail.
    if (spool.size() < newSize) writeZeroByteAt(helper, writeHandle, newSize - 1);
    helper.flush(writeHandle);
  } catch (...) {
    const std::exception_ptr firstError = std::current_exception();
    releaseQuietly(helper, writeHandle);
    // The file is empty or partly written now, while the kept bytes are still in the spool: put
    // them back once, so that a passing helper fault does not cost the file its contents. The
    // first error is what the caller hears about either way.
    try {
      const int64_t restoreHandle = helper.open(path, kTruncateFlags);
      try {
        writeSpool(helper, restoreHandle, spool);
        helper.flush(restoreHandle);
      } catch (...) {
      }
      releaseQuietly(helper, restoreHandle);
    } catch (...) {
    }
    std::rethrow_exception(firstError);
  }
  releaseQuietly(helper, writeHandle);
}

}  // namespace

void VantuVolume::resizeFile(const VantuItem& item, int64_t newSize) {
  if (newSize < 0) volume::fail(kEINVAL);
  releaseReadHandle(item);
  releaseWriteHandle(item);
  HelperClient& helper = requireClient();
  // A helper that can set the size itself does it in place, in one request, whatever the size:
  // no byte crosses the protocol and nothing is spooled.
  if (extensions.truncate) return helper.truncate(item.path, newSize);
  if (newSize == 0) return truncateToEmpty(helper, item.path);

  // The current size is asked for afresh: the item's recorded size is stale once the file was
  // written.
  const int64_t currentSize = helper.getattr(item.path).size;
  if (newSize > currentSize) return extend(helper, item.path, newSize);
  if (newSize < currentSize) return rewritePrefix(helper, item.path, newSize);
  // The same size: no byte changes, and nothing is sent.
}

}  // namespace vantu
