// One open directory stream: a snapshot of the whole listing, taken with one enumeration at the
// stream's first read and again whenever it is read from offset 0 after that, from which the
// kernel's many small reads are served. Offsets are positions in the snapshot: the entry at
// position p carries the offset p + 1. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FSKit/FSDirectoryEntryPacker.h"
#include "FSKit/FSItemAttributes.h"
#include "FSKit/FSItemType.h"
#include "LinuxHost/SnapshotAttributes.h"

namespace vantu::host {

struct DirectoryEntry {
  std::string name;  // the name's bytes
  fskit::FSItemType type;
  fskit::FSItemIdentifier itemID;
  SnapshotAttributes attributes;  // none when the listing was taken without attributes
};

using DirectorySnapshot = std::vector<DirectoryEntry>;

// A packer that accepts every entry, for taking a whole snapshot in one enumeration; the mount's
// hidden names (VantuHiddenNames.h) are left out.
class SnapshotPacker : public fskit::FSDirectoryEntryPacker {
 public:
  bool packEntry(const fskit::FSFileName& name, fskit::FSItemType itemType,
                 fskit::FSItemIdentifier itemID, fskit::FSDirectoryCookie nextCookie,
                 const fskit::FSItemAttributes* attributes) override;
  DirectorySnapshot take();
  // The hidden names the listing met (and left out).
  const std::vector<std::string>& hiddenNames() const { return hiddenNames_; }

 private:
  DirectorySnapshot entries_;
  std::vector<std::string> hiddenNames_;
};

class DirectoryStream {
 public:
  // Takes a snapshot of the listing; throws what the enumeration failed with.
  using Enumerate = std::function<DirectorySnapshot()>;

  struct Slice {
    std::shared_ptr<const DirectorySnapshot> snapshot;
    size_t first;  // position of the first entry to serve; snapshot->size() when none is left
  };

  // The entries from `offset` on, taking a snapshot first when the stream has none yet or is
  // read from 0 (the first read, or a rewind). The enumeration runs without the lock held.
  Slice read(uint64_t offset, const Enumerate& enumerate);

 private:
  std::mutex lock_;
  std::shared_ptr<const DirectorySnapshot> snapshot_;  // guarded by lock_
};

}  // namespace vantu::host
