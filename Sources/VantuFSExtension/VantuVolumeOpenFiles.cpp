// Open files: the per-item read and write handle tables, open and close, read and write through
// recorded handles, and the resize that emulates truncation.
#include <algorithm>
#include <exception>

#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

using platform::darwin::kEINVAL;
using platform::darwin::kEISDIR;

namespace {

const std::vector<std::string> kReadFlags{"read"};
const std::vector<std::string> kWriteFlags{"write", "create"};
const std::vector<std::string> kTruncateFlags{"write", "create", "truncate"};

// Releases a handle nobody else knows about; its failure changes nothing for the caller.
void releaseQuietly(HelperClient& helper, int64_t handle) {
  try {
    helper.release(handle);
  } catch (...) {
  }
}

// The first `count` bytes of the file behind a read handle, or fewer when the file ends sooner.
// Each request asks for at most one chunk, so no line grows with the file, and a short answer is
// read again from where it stopped until the range is complete or the helper returns nothing.
std::vector<uint8_t> readPrefix(HelperClient& helper, int64_t handle, int64_t count) {
  std::vector<uint8_t> bytes;
  int64_t have = 0;
  while (have < count) {
    const int64_t ask = std::min(count - have, VantuVolume::kResizeChunkSize);
    bytes.resize(static_cast<size_t>(have + ask));
    const size_t got = helper.read(handle, have, ask, std::span<uint8_t>(bytes.data() + have, ask));
    have += static_cast<int64_t>(got);
    bytes.resize(static_cast<size_t>(have));
    if (got == 0) break;
  }
  return bytes;
}

void writeChunked(HelperClient& helper, int64_t handle, const std::vector<uint8_t>& bytes) {
  const std::span<const uint8_t> all(bytes);
  for (size_t offset = 0; offset < all.size();) {
    const size_t count =
        std::min(all.size() - offset, static_cast<size_t>(VantuVolume::kResizeChunkSize));
    helper.write(handle, static_cast<int64_t>(offset), all.subspan(offset, count));
    offset += count;
  }
}

}  // namespace

int64_t VantuVolume::openHandle(HandleTable VantuVolume::*table, const VantuItem& item,
                                const std::vector<std::string>& flags) {
  {
    std::lock_guard lock(handlesLock);
    const auto found = (this->*table).find(item.identifier);
    if (found != (this->*table).end()) return found->second.handle;
  }
  HelperClient& helper = requireClient();
  const int64_t handle = helper.open(item.path, flags);
  int64_t recorded;
  {
    std::lock_guard lock(handlesLock);
    const auto [entry, inserted] =
        (this->*table).try_emplace(item.identifier, OpenHandle{handle, item.path});
    if (inserted) return handle;
    recorded = entry->second.handle;
  }
  // Another thread recorded a handle for the item meanwhile: the first one recorded wins.
  releaseQuietly(helper, handle);
  return recorded;
}

template <class Use>
void VantuVolume::throughRecordedHandle(HandleTable VantuVolume::*table, const VantuItem& item,
                                        const std::vector<std::string>& flags, Use&& use) {
  int64_t handle = openHandle(table, item, flags);
  for (;;) {
    try {
      use(handle);
      return;
    } catch (...) {
      // Another thread may have released the handle since it was taken from the table (a
      // resize of the file, the close of its last other user, or the close of another open file
      // at the same path whose name was removed or replaced), and the helper then refuses a
      // handle it no longer has. The file is still there: go on through the handle recorded
      // now. Each round means another thread released a handle meanwhile.
      if (isRecorded(table, item.identifier, handle)) throw;
      handle = openHandle(table, item, flags);
    }
  }
}

int64_t VantuVolume::openReadHandle(const VantuItem& item) {
  return openHandle(&VantuVolume::readHandles, item, kReadFlags);
}

int64_t VantuVolume::openWriteHandle(const VantuItem& item) {
  return openHandle(&VantuVolume::writeHandles, item, kWriteFlags);
}

void VantuVolume::recordCreatedHandle(const VantuItem& item, int64_t handle) {
  {
    std::lock_guard lock(handlesLock);
    if (writeHandles.try_emplace(item.identifier, OpenHandle{handle, item.path}).second) return;
  }
  releaseQuietly(requireClient(), handle);
}

void VantuVolume::releaseCreatedHandle(int64_t handle) { releaseQuietly(requireClient(), handle); }

void VantuVolume::releaseHandle(HandleTable VantuVolume::*table, const VantuItem& item) {
  int64_t handle;
  {
    std::lock_guard lock(handlesLock);
    auto node = (this->*table).extract(item.identifier);
    if (node.empty()) return;
    handle = node.mapped().handle;
  }
  requireClient().release(handle);
}

void VantuVolume::releaseReadHandle(const VantuItem& item) {
  releaseHandle(&VantuVolume::readHandles, item);
}

void VantuVolume::releaseWriteHandle(const VantuItem& item) {
  releaseHandle(&VantuVolume::writeHandles, item);
}

void VantuVolume::openItem(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes modes,
                           fskit::ErrorReply reply) {
  reply(volume::attempt([&] {
    const VantuItem& vantuItem = volume::requireVantuItem(item, kEINVAL);
    if (vantuItem.isDirectory) volume::fail(kEISDIR);
    if (modes.contains(fskit::FSVolumeOpenModes::read)) openReadHandle(vantuItem);
    if (modes.contains(fskit::FSVolumeOpenModes::write)) openWriteHandle(vantuItem);
  }));
}

void VantuVolume::closeItem(const fskit::FSItemPtr& item, fskit::FSVolumeOpenModes keepingModes,
                            fskit::ErrorReply reply) {
  reply(volume::attempt([&] {
    const VantuItem& vantuItem = volume::requireVantuItem(item, kEINVAL);
    if (!keepingModes.contains(fskit::FSVolumeOpenModes::read)) releaseReadHandle(vantuItem);
    if (!keepingModes.contains(fskit::FSVolumeOpenModes::write)) releaseWriteHandle(vantuItem);
  }));
}

void VantuVolume::read(const fskit::FSItemPtr& item, int64_t offset, int64_t length,
                       fskit::FSMutableFileDataBuffer& buffer, fskit::CountReply reply) {
  int64_t count = 0;
  fskit::MaybeError error = volume::attempt([&] {
    const VantuItem& vantuItem = volume::requireVantuItem(item, kEINVAL);
    if (vantuItem.isDirectory) volume::fail(kEISDIR);
    if (offset < 0) volume::fail(kEINVAL);
    if (length <= 0) return;
    const int64_t asked =
        static_cast<int64_t>(std::min<uint64_t>(buffer.length(), static_cast<uint64_t>(length)));
    throughRecordedHandle(&VantuVolume::readHandles, vantuItem, kReadFlags, [&](int64_t handle) {
      count = static_cast<int64_t>(requireClient().read(handle, offset, asked, buffer.span()));
    });
  });
  if (error) return reply(0, std::move(error));
  reply(count, std::nullopt);
}

void VantuVolume::write(std::span<const uint8_t> contents, const fskit::FSItemPtr& item,
                        int64_t offset, fskit::CountReply reply) {
  fskit::MaybeError error = volume::attempt([&] {
    const VantuItem& vantuItem = volume::requireVantuItem(item, kEINVAL);
    if (vantuItem.isDirectory) volume::fail(kEISDIR);
    if (offset < 0) volume::fail(kEINVAL);
    throughRecordedHandle(&VantuVolume::writeHandles, vantuItem, kWriteFlags,
                          [&](int64_t handle) { requireClient().write(handle, offset, contents); });
  });
  if (error) return reply(0, std::move(error));
  reply(static_cast<int64_t>(contents.size()), std::nullopt);
}

void VantuVolume::resizeFile(const VantuItem& item, int64_t newSize) {
  if (newSize < 0) volume::fail(kEINVAL);
  releaseReadHandle(item);
  releaseWriteHandle(item);

  // The bytes below the new size that must survive the truncating reopen. The current size is
  // asked for afresh: the item's recorded size is stale once the file was written.
  std::vector<uint8_t> kept;
  if (newSize > 0) {
    HelperClient& helper = requireClient();
    const int64_t currentSize = helper.getattr(item.path).size;
    if (currentSize > 0) {
      const int64_t readHandle = helper.open(item.path, kReadFlags);
      try {
        kept = readPrefix(helper, readHandle, std::min(newSize, currentSize));
      } catch (...) {
        releaseQuietly(helper, readHandle);
        throw;
      }
      releaseQuietly(helper, readHandle);
    }
  }

  HelperClient& helper = requireClient();
  const int64_t writeHandle = helper.open(item.path, kTruncateFlags);
  try {
    writeChunked(helper, writeHandle, kept);
    if (static_cast<int64_t>(kept.size()) < newSize) {
      // The gap up to the last byte stays a hole that reads as zeros.
      const uint8_t zero = 0;
      helper.write(writeHandle, newSize - 1, std::span<const uint8_t>(&zero, 1));
    }
    helper.flush(writeHandle);
  } catch (...) {
    const std::exception_ptr firstError = std::current_exception();
    releaseQuietly(helper, writeHandle);
    // The file is empty or partly written now, while the kept bytes are still here: put them
    // back once, so that a passing helper fault does not cost the file its contents. The first
    // error is what the caller hears about either way.
    if (!kept.empty()) {
      try {
        const int64_t restoreHandle = helper.open(item.path, kTruncateFlags);
        try {
          writeChunked(helper, restoreHandle, kept);
          helper.flush(restoreHandle);
        } catch (...) {
        }
        releaseQuietly(helper, restoreHandle);
      } catch (...) {
      }
    }
    std::rethrow_exception(firstError);
  }
  releaseQuietly(helper, writeHandle);
}

}  // namespace vantu
