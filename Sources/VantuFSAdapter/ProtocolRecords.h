// Helper results parsed into plain records: an item's status, a directory entry, volume counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "VantuFSAdapter/Date.h"

namespace vantu {

// Who owns an item and its other two times: "uid" and "gid" from a helper that offers "owner",
// "accessedAt" and "changedAt" from one that offers "times". Each absent when the record does not
// carry it in its form.
struct VantuOwnerAndTimes {
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<Date> accessedAt;
  std::optional<Date> changedAt;
  bool operator==(const VantuOwnerAndTimes&) const = default;
};

// The user a creation is made for, sent to a helper that offers "owner".
struct VantuCaller {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct VantuFileStat {
  std::string path;
  std::string name;
  bool isDirectory = false;
  int64_t size = 0;
  std::optional<Date> modifiedAt;
  std::optional<uint32_t> mode;  // permission bits, from a helper that offers "mode"
  bool isSymbolicLink = false;   // "type":"symlink", from a helper that offers "symlink"
  // The store's link count and its number for the file (the same for all its names), from a
  // helper that offers "link"; the bytes it allocates, from one that offers "space".
  std::optional<uint64_t> links = std::nullopt;
  std::optional<uint64_t> fileId = std::nullopt;
  std::optional<uint64_t> allocatedBytes = std::nullopt;
  VantuOwnerAndTimes ownerAndTimes = {};
  bool operator==(const VantuFileStat&) const = default;
};

struct VantuDirEntry {
  std::string path;
  std::string name;
  bool isDirectory = false;
  std::optional<int64_t> size;
  std::optional<Date> modifiedAt;
  std::optional<uint32_t> mode;  // permission bits, from a helper that offers "mode"
  bool isSymbolicLink = false;   // "type":"symlink", from a helper that offers "symlink"
  // The store's link count and its number for the file (the same for all its names), from a
  // helper that offers "link"; the bytes it allocates, from one that offers "space".
  std::optional<uint64_t> links = std::nullopt;
  std::optional<uint64_t> fileId = std::nullopt;
  std::optional<uint64_t> allocatedBytes = std::nullopt;
  VantuOwnerAndTimes ownerAndTimes = {};
  bool operator==(const VantuDirEntry&) const = default;
};

// A status record as a directory entry: the same members.
inline VantuDirEntry dirEntryOf(VantuFileStat&& stat) {
  return VantuDirEntry{std::move(stat.path), std::move(stat.name),
                       stat.isDirectory,     stat.size,
                       stat.modifiedAt,      stat.mode,
                       stat.isSymbolicLink,  stat.links,
                       stat.fileId,          stat.allocatedBytes,
                       stat.ownerAndTimes};
}

// The storage's own figures, from a helper that offers "space": each absent when the answer
// does not carry it as a number.
struct VantuSpace {
  std::optional<int64_t> blockSize;
  std::optional<int64_t> totalBytes;
  std::optional<int64_t> freeBytes;
  std::optional<int64_t> availableBytes;
  std::optional<int64_t> totalFiles;
  std::optional<int64_t> freeFiles;
  bool operator==(const VantuSpace&) const = default;
};

struct VantuStatFS {
  int64_t files = 0;
  int64_t directories = 0;
  int64_t bytes = 0;
  VantuSpace space;
  bool operator==(const VantuStatFS&) const = default;
};

}  // namespace vantu
