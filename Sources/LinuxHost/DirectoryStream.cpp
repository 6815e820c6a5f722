#include "LinuxHost/DirectoryStream.h"

#include <algorithm>

namespace vantu::host {

bool SnapshotPacker::packEntry(const fskit::FSFileName& name, fskit::FSItemType itemType,
                               fskit::FSItemIdentifier itemID,
                               fskit::FSDirectoryCookie /*nextCookie*/,
                               const fskit::FSItemAttributes* attributes) {
  DirectoryEntry entry{name.data(), itemType, itemID, std::nullopt};
  if (attributes) entry.attributes = *attributes;
  entries_.push_back(std::move(entry));
  return true;
}

DirectoryStream::Slice DirectoryStream::read(uint64_t offset, const Enumerate& enumerate) {
  std::shared_ptr<const DirectorySnapshot> snapshot;
  {
    std::lock_guard lock(lock_);
    if (offset != 0) snapshot = snapshot_;
  }
  if (!snapshot) {
    snapshot = std::make_shared<const DirectorySnapshot>(enumerate());
    std::lock_guard lock(lock_);
    snapshot_ = snapshot;
  }
  const size_t first = static_cast<size_t>(std::min<uint64_t>(offset, snapshot->size()));
  return Slice{std::move(snapshot), first};
}

}  // namespace vantu::host
