// The volume's item: an immutable snapshot of one helper path and the status the helper reported
// for it, with the rule that turns a path into its stable 64-bit identifier. Items are never
// changed after construction, so any thread may read them without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FSKit/FSItem.h"
#include "VantuFSAdapter/Date.h"
#include "VantuFSAdapter/ProtocolRecords.h"
#include "VantuFSExtension/VantuAttributes.h"

namespace vantu {

class VantuItem : public fskit::FSItem {
 public:
  VantuItem(std::string path, fskit::FSItemIdentifier identifier, bool isDirectory, int64_t size,
            std::optional<Date> modifiedAt, std::optional<uint32_t> mode = std::nullopt,
            bool isSymbolicLink = false, VantuStoreFacts storeFacts = {},
            VantuOwnerAndTimes ownerAndTimes = {});
  // The item for a helper record: its path, the identifier of that path, its directory flag,
  // size, date, permission bits, link flag, the store's facts, owner and other times. The
  // record's name is not kept.
  explicit VantuItem(const VantuFileStat& stat);

  // The identifier of a path: 2 for "/", else the path's stable hash.
  static fskit::FSItemIdentifier identifierForPath(std::string_view path);
  // The identifier of a path's parent: 1 for "/", else the identifier of parentPath(path).
  static fskit::FSItemIdentifier parentIdentifierForPath(std::string_view path);
  // Always absolute, never ending in "/" unless it is "/": a/b gives /a, /a//b/c/ gives /a/b.
  static std::string parentPath(std::string_view path);

  // The attributes of this snapshot by the volume's rules, with no helper request.
  std::optional<fskit::FSItemAttributes> snapshotAttributes() const override;

  const std::string path;
  const fskit::FSItemIdentifier identifier;
  const bool isDirectory;
  const int64_t size;
  const std::optional<Date> modifiedAt;
  // Permission bits; absent (the fixed ones) unless the helper offers "mode".
  const std::optional<uint32_t> mode;
  // A symbolic link (never also a directory); only when the helper offers "symlink".
  const bool isSymbolicLink;
  // Link count, file number and allocation, as far as the helper offers them.
  const VantuStoreFacts storeFacts;
  // Owner, group, access and change times; each absent (the fixed rules) unless the helper
  // offers "owner" or "times".
  const VantuOwnerAndTimes ownerAndTimes;

 private:
  // 64-bit FNV-1a over the path's bytes, moved off the reserved values 0, 1 and 2.
  static uint64_t stableRawID(std::string_view path);
};

}  // namespace vantu
