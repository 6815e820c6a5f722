// Directory listing: "." and ".." in front of the helper's listing, served from the position the
// cookie names. Nothing is kept between calls.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "FSKit/Logger.h"
#include "VantuFSExtension/VantuAttributes.h"
#include "VantuFSExtension/VantuVolume.h"
#include "VantuFSExtension/VantuVolumeSupport.h"

namespace vantu {

using platform::darwin::kENOTDIR;

namespace {

// What every successful listing answers; verifiers passed in are never compared.
constexpr fskit::FSDirectoryVerifier kListingVerifier = 1;

// A name no directory entry can carry: empty, one of the two the volume adds itself, or holding a
// separator or a NUL (which would cut the name short where it becomes a C string).
bool isUnservableName(std::string_view name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
}

// The name quoted for the log, its control bytes written as \xNN so a NUL shows.
std::string quotedForLog(std::string_view name) {
  std::string quoted = "\"";
  for (const char byte : name) {
    const auto value = static_cast<unsigned char>(byte);
    if (value < 0x20 || value == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", value);
      quoted += escape;
    } else {
      quoted += byte;
    }
  }
  return quoted + "\"";
}

// Drops, with an error line each, the records a faulty helper named so that they cannot be served;
// the rest of the listing keeps its order. Positions then count only the records kept, the same
// in every call as long as the helper answers the same.
void dropUnservableRecords(const std::string& directoryPath, PackedDirEntries& records) {
  records.dropNames([&](std::string_view name) {
    if (!isUnservableName(std::string(name))) return false;
    volumeLog().error("readdir %{public}s: skipped an entry the helper named %{public}s",
                      {directoryPath, quotedForLog(std::string(name))});
    return true;
  });
}

// The records of a listing still to pack, from a given one on, made from the listing as it is
// held a batch at a time: a packer may keep every entry (the host's snapshot of a whole
// listing), and all the records beside all of those would nearly double what such a listing
// needs at its peak. A batch (8 MiB) is large enough to be a mapping of its own, whose memory goes
// back to the system as soon as it is freed.
class PendingRecords {
 public:
  PendingRecords(PackedDirEntries&& records, uint64_t first) : records_(std::move(records)) {
    records_.skip(static_cast<size_t>(std::min<uint64_t>(first, records_.size())));
  }

  // The next record; only while records are left.
  VantuDirEntry take() {
    if (next_ == batch_.size()) {
      std::vector<VantuDirEntry>().swap(batch_);
      batch_ = records_.takeBatch(kBatchSize);
      next_ = 0;
    }
    return std::move(batch_[next_++]);
  }

 private:
  static constexpr size_t kBatchSize = 65536;
  PackedDirEntries records_;
  std::vector<VantuDirEntry> batch_;
  size_t next_ = 0;  // in batch_
};

}  // namespace

void VantuVolume::enumerateDirectory(const fskit::FSItemPtr& directory,
                                     fskit::FSDirectoryCookie startingAt,
                                     fskit::FSDirectoryVerifier verifier,
                                     const fskit::FSItemGetAttributesRequest* attributes,
                                     fskit::FSDirectoryEntryPacker& packer,
                                     fskit::VerifierReply reply) {
  fskit::MaybeError error = volume::attempt([&] {
    const VantuItem& directoryItem = volume::requireDirectory(directory, kENOTDIR);
    PackedDirEntries listed;
    if (client) listed = client->listDirectory(directoryItem.path);
    dropUnservableRecords(directoryItem.path, listed);

    const uint64_t total = static_cast<uint64_t>(listed.size()) + 2;
    // The initial cookie is position 0; any other cookie is the position itself.
    const uint64_t start = startingAt == fskit::FSDirectoryCookieInitial ? 0 : startingAt;
    PendingRecords records(std::move(listed), start > 2 ? start - 2 : 0);
    std::optional<fskit::FSItemAttributes> entryAttributes;
    for (uint64_t position = start; position < total; ++position) {
      const fskit::FSDirectoryCookie nextCookie = position + 1;
      bool accepted;
      if (position == 0) {
        if (attributes) {
          entryAttributes = VantuAttributes::attributes(
              directoryItem.path, directoryItem.isDirectory, directoryItem.size,
              directoryItem.modifiedAt, directoryItem.mode, false, directoryItem.ownerAndTimes);
          VantuAttributes::applyStoreFacts(*entryAttributes, directoryItem.storeFacts);
        }
        // The root item was made at activation, before any status of "/": its number is the
        // one its getattr shows.
        const fskit::FSItemIdentifier number =
            directoryItem.path == "/"
                ? rootNumber()
                : directoryItem.storeFacts.fileId.value_or(directoryItem.identifier);
        accepted =
            packer.packEntry(fskit::FSFileName::fromString("."), fskit::FSItemType::directory,
                             number, nextCookie, attributes ? &*entryAttributes : nullptr);
      } else if (position == 1) {
        // The root is its own parent, as a local file system's root is. Of a directory further
        // down, the volume knows the parent's path only: its number follows from that.
        const std::string parent = VantuItem::parentPath(directoryItem.path);
        if (attributes)
          entryAttributes = VantuAttributes::attributes(parent, true, 0, std::nullopt);
        const fskit::FSItemIdentifier number =
            parent == "/" ? rootNumber() : VantuItem::identifierForPath(parent);
        accepted =
            packer.packEntry(fskit::FSFileName::fromString(".."), fskit::FSItemType::directory,
                             number, nextCookie, attributes ? &*entryAttributes : nullptr);
      } else {
        VantuDirEntry record = records.take();
        const bool isLink = offeredLink(record.isSymbolicLink);
        if (attributes) {
          entryAttributes = VantuAttributes::attributes(
              record.path, record.isDirectory, record.size.value_or(0), record.modifiedAt,
              offeredMode(record.mode), isLink, offeredOwnerAndTimes(record.ownerAndTimes));
          VantuAttributes::applyStoreFacts(*entryAttributes, offeredFacts(record));
        }
        const fskit::FSItemType type = isLink               ? fskit::FSItemType::symlink
                                       : record.isDirectory ? fskit::FSItemType::directory
                                                            : fskit::FSItemType::file;
        // The store's number where it has one, as the entry's attributes show it: programs
        // (find -samefile, du) take a name's inode number from the listing first.
        const fskit::FSItemIdentifier identifier =
            offeredFacts(record).fileId.value_or(VantuItem::identifierForPath(record.path));
        accepted = packer.packEntry(fskit::FSFileName(std::move(record.name)), type, identifier,
                                    nextCookie, attributes ? &*entryAttributes : nullptr);
      }
      // A refused entry counts as not packed: the next call starts with it.
      if (!accepted) break;
    }
  });
  if (error) return reply(verifier, std::move(error));
  reply(kListingVerifier, std::nullopt);
}

}  // namespace vantu
