// Open files: the per-item read and write handle tables, open and close, read and write through
// recorded handles.
#include <algorithm>

#include "FSKit/Logger.h"
#include "Platform/FileDescriptors.h"
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

using platform::darwin::kEINVAL;
using platform::darwin::kEISDIR;
using volume::releaseQuietly;

namespace {

const std::vector<std::string> kReadFlags{"read"};
const std::vector<std::string> kWriteFlags{"write", "create"};

}  // namespace

int64_t VantuVolume::openHandle(HandleTable VantuVolume::*table, const VantuItem& item,
                                const std::vector<std::string>& flags) {
  {
    std::lock_guard lock(handlesLock);
    const auto found = (this->*table).find(item.identifier);
    if (found != (this->*table).end()) return found->second.handle;
  }
  HelperClient& helper = requireClient();
  const NewHandle opened = openNewHandle(helper, table, item, flags);
  int64_t recorded;
  {
    std::lock_guard lock(handlesLock);
    const auto [entry, inserted] =
        (this->*table).try_emplace(item.identifier, OpenHandle{opened.handle, item.path});
    if (inserted) {
      if (opened.localCopy >= 0) localCopies.emplace(opened.handle, opened.localCopy);
      return opened.handle;
    }
    recorded = entry->second.handle;
  }
  // Another thread recorded a handle for the item meanwhile: the first one recorded wins.
  platform::closeQuietly(opened.localCopy);
  releaseQuietly(helper, opened.handle);
  return recorded;
}

int64_t VantuVolume::useHandle(HandleTable VantuVolume::*table, const VantuItem& item,
                               const std::vector<std::string>& flags) {
  {
    std::lock_guard lock(handlesLock);
    const auto found = (this->*table).find(item.identifier);
    if (found != (this->*table).end()) {
      ++handleUses[found->second.handle];
      return found->second.handle;
    }
  }
  HelperClient& helper = requireClient();
  const NewHandle opened = openNewHandle(helper, table, item, flags);
  int64_t recorded;
  {
    std::lock_guard lock(handlesLock);
    const auto [entry, inserted] =
        (this->*table).try_emplace(item.identifier, OpenHandle{opened.handle, item.path});
    recorded = entry->second.handle;
    ++handleUses[recorded];
    if (inserted) {
      if (opened.localCopy >= 0) localCopies.emplace(opened.handle, opened.localCopy);
      return opened.handle;
    }
  }
  // Another thread recorded a handle for the item meanwhile: the first one recorded wins.
  platform::closeQuietly(opened.localCopy);
  releaseQuietly(helper, opened.handle);
  return recorded;
}

std::optional<int64_t> VantuVolume::useRecordedHandle(HandleTable VantuVolume::*table,
                                                      fskit::FSItemIdentifier identifier) {
  std::lock_guard lock(handlesLock);
  const auto found = (this->*table).find(identifier);
  if (found == (this->*table).end()) return std::nullopt;
  ++handleUses[found->second.handle];
  return found->second.handle;
}

void VantuVolume::finishUse(int64_t handle) {
  std::optional<OpenHandle> waiting;
  {
    std::lock_guard lock(handlesLock);
    const auto uses = handleUses.find(handle);
    if (--uses->second > 0) return;
    handleUses.erase(uses);
    auto node = releaseWhenUnused.extract(handle);
    if (node.empty()) return;
    waiting = std::move(node.mapped());
  }
  // Its close has long been answered: a failure can only be logged.
  closeLocalCopy(waiting->handle);
  try {
    requireClient().release(waiting->handle);
  } catch (...) {
    volumeLog().error("failed to release helper handle for %{public}s: %{public}s",
                      {waiting->path, volume::describe(std::current_exception())});
  }
}

bool VantuVolume::releaseUnlessInUse(const OpenHandle& entry) {
  {
    std::lock_guard lock(handlesLock);
    if (handleUses.contains(entry.handle)) {
      releaseWhenUnused.emplace(entry.handle, entry);
      return false;
    }
  }
  closeLocalCopy(entry.handle);
  requireClient().release(entry.handle);
  return true;
}

template <class Use>
void VantuVolume::throughRecordedHandle(HandleTable VantuVolume::*table, const VantuItem& item,
                                        const std::vector<std::string>& flags, Use&& use) {
  int64_t handle = useHandle(table, item, flags);
  for (;;) {
    // The use is counted until its answer, so the handle's release waits for it.
    struct Finish {
      VantuVolume& volume;
      int64_t handle;
      ~Finish() { volume.finishUse(handle); }
    };
    try {
      Finish finish{*this, handle};
      use(handle);
      return;
    } catch (...) {
      // Another thread may have taken the handle out of its table meanwhile (a resize of the
      // file, the close of its last other user, or the close of another open file at the same
      // path whose name was removed or replaced); its release waited for this use. Go on through
      // the handle recorded now. Each round means another thread did so meanwhile.
      if (isRecorded(table, item.identifier, handle)) throw;
      handle = useHandle(table, item, flags);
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
  std::optional<OpenHandle> entry;
  {
    std::lock_guard lock(handlesLock);
    auto node = (this->*table).extract(item.identifier);
    if (node.empty()) return;
    entry = std::move(node.mapped());
  }
  releaseUnlessInUse(*entry);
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
      const int copy = localCopyOf(handle);
      if (copy >= 0) {
        count = static_cast<int64_t>(readLocally(copy, handle, offset, buffer.span().first(asked)));
        return;
      }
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

void VantuVolume::synchronizeItem(const fskit::FSItemPtr& item, fskit::ErrorReply reply) {
  reply(volume::attempt([&] {
    const VantuItem& vantuItem = volume::requireVantuItem(item, kEINVAL);
    if (vantuItem.isDirectory) volume::fail(kEISDIR);
    // A flush stores the file's data whichever of its handles wrote it, so the handle at hand
    // serves: the write handle, where the data went, else the read handle. A failed flush is
    // always reported, even when another thread closed the file meanwhile: a second flush could
    // succeed where the storage already lost the data.
    for (HandleTable VantuVolume::*table :
         {&VantuVolume::writeHandles, &VantuVolume::readHandles}) {
      const std::optional<int64_t> handle = useRecordedHandle(table, vantuItem.identifier);
      if (!handle) continue;
      struct Finish {
        VantuVolume& volume;
        int64_t handle;
        ~Finish() { volume.finishUse(handle); }
      } finish{*this, *handle};
      requireClient().flush(*handle);
      return;
    }
    // No handle is recorded under the item's identifier (a rename above the file moved it, or
    // its last open closed): one of its own.
    volume::flushThroughOwnHandle(requireClient(), vantuItem.path, kReadFlags);
  }));
}

}  // namespace vantu
