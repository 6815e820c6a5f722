// The one builder of item attributes from the five facts the helper knows about a path, used by
// getAttributes, setAttributes and directory listings. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "FSKit/FSItemAttributes.h"
#include "VantuFSAdapter/Date.h"
#include "VantuFSAdapter/ProtocolRecords.h"

namespace vantu {

// What the store says of a file beyond the five facts, each absent where the helper does not
// offer it: its link count and its number, the same for all its names ("link"), and the bytes
// it allocates ("space").
struct VantuStoreFacts {
  std::optional<uint64_t> links;
  std::optional<uint64_t> fileId;
  std::optional<uint64_t> allocatedBytes;
  bool operator==(const VantuStoreFacts&) const = default;
};

struct VantuAttributes {
  // Everything the helper does not know comes from fixed rules: 0755/0644 by type, the process's
  // real user and group, one link (two for a directory), allocation rounded up to 4 KiB, path
  // identities, and one time (the modification time, else the epoch) for all five times.
  // `permissions`, when known (a helper that offers "mode"), replace the fixed 0755/0644. A
  // symbolic link (a helper that offers "symlink") is 0777 with one link, as on Linux, whatever
  // the other flags say; its size is the length of its target. An owner, a group, an access or a
  // change time in `ownerAndTimes` (a helper that offers "owner" or "times") replaces the
  // process's id or the modification time in its place.
  static fskit::FSItemAttributes attributes(std::string_view path, bool isDirectory, int64_t size,
                                            std::optional<Date> modifiedAt,
                                            std::optional<uint32_t> permissions = std::nullopt,
                                            bool isSymbolicLink = false,
                                            const VantuOwnerAndTimes& ownerAndTimes = {});
  // Puts the store's own figures in place of the fixed rules: the link count, the file number as
  // the item's file id (so that all names of one file, and one file across a rename, show one
  // inode number), and the allocation.
  static void applyStoreFacts(fskit::FSItemAttributes& attributes, const VantuStoreFacts& facts);
  // Whole seconds rounded down and the nanoseconds above them, so nanoseconds are never negative:
  // 1.5 s before the epoch is -2 s and 500000000 ns. Exact both ways: a date and a timespec are
  // the same pair of integers.
  static timespec timespecFor(Date date);
  // The instant a timespec names; nanoseconds outside 0 to 999999999 are carried into seconds.
  static Date dateFor(const timespec& time);
};

}  // namespace vantu
