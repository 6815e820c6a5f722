#include "LinuxHost/DirectoryStream.h"

#include <malloc.h>

#include <algorithm>

#include "VantuFSExtension/VantuHiddenNames.h"

namespace vantu::host {
namespace {

// A listing this long passes through the heap as a JSON line, a value tree, records and the
// snapshot: hundreds of megabytes for a million entries. Freed in small pieces on several worker
// threads' arenas, that memory stays with the process (820 MiB of 1.25 GiB at the peak, measured
// after a 1,000,000-entry listing) unless it is handed back explicitly. Trimming walks every arena,
// so smaller listings skip it.
constexpr size_t kTrimmedSnapshotEntries = 16384;

void returnFreedMemory() { malloc_trim(0); }

// Shares a new snapshot. A large one hands back what taking it freed (the line, the tree, the
// records), and once more what it held itself when its last holder drops it.
std::shared_ptr<const DirectorySnapshot> share(DirectorySnapshot entries) {
  if (entries.size() < kTrimmedSnapshotEntries) {
    return std::make_shared<const DirectorySnapshot>(std::move(entries));
  }
  std::shared_ptr<const DirectorySnapshot> snapshot(new DirectorySnapshot(std::move(entries)),
                                                    [](const DirectorySnapshot* dropped) {
                                                      delete dropped;
                                                      returnFreedMemory();
                                                    });
  returnFreedMemory();
  return snapshot;
}

}  // namespace

bool SnapshotPacker::packEntry(const fskit::FSFileName& name, fskit::FSItemType itemType,
                               fskit::FSItemIdentifier itemID,
                               fskit::FSDirectoryCookie /*nextCookie*/,
                               const fskit::FSItemAttributes* attributes) {
  if (isHiddenName(name.data())) {  // the mount's own names are not listed
    hiddenNames_.push_back(name.data());
    return true;
  }
  entries_.push_back(
      DirectoryEntry{name.data(), itemType, itemID,
                     attributes ? SnapshotAttributes(*attributes) : SnapshotAttributes()});
  return true;
}

DirectorySnapshot SnapshotPacker::take() {
  // Growing by doubling can leave up to half the room unused; a snapshot kept while a large
  // directory is read gives back what is more than an eighth.
  if (entries_.capacity() - entries_.size() > entries_.size() / 8) entries_.shrink_to_fit();
  return std::move(entries_);
}

DirectoryStream::Slice DirectoryStream::read(uint64_t offset, const Enumerate& enumerate) {
  std::shared_ptr<const DirectorySnapshot> snapshot;
  {
    std::lock_guard lock(lock_);
    if (offset != 0) snapshot = snapshot_;
  }
  if (!snapshot) {
    snapshot = share(enumerate());
    std::lock_guard lock(lock_);
    snapshot_ = snapshot;
  }
  const size_t first = static_cast<size_t>(std::min<uint64_t>(offset, snapshot->size()));
  return Slice{std::move(snapshot), first};
}

}  // namespace vantu::host
