// Open files: the per-item read and write handle tables, open and close, read and write through
// recorded handles.
#include <algorithm>

#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

using platform::darwin::kEINVAL;
using platform::darwin::kEISDIR;

namespace {

const std::vector<std::string> kReadFlags{"read"};
const std::vector<std::string> kWriteFlags{"write", "create"};

// Releases a handle nobody else knows about; its failure changes nothing for the caller.
void releaseQuietly(HelperClient& helper, int64_t handle) {
  try {
    helper.release(handle);
  } catch (...) {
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

}  // namespace vantu
