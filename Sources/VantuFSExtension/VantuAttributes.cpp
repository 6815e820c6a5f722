/*
 * Builds item attributes in two steps. attributes() fills every field from the path, the reported
 * status and fixed defaults; applyStoreFacts() then overwrites the link count, file id and
 * allocation where the store has its own figures. It must therefore run second, on a finished
 * result. Identifiers come from VantuItem's path rules, and dates pass through timespecFor().
 */
#include "VantuFSExtension/VantuAttributes.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "VantuFSExtension/VantuItem.h"

namespace vantu {
namespace {

// Each mode is the file type bits plus default permissions, in octal: 040755 is the directory type
// 040000 with 0755.
constexpr uint32_t kDirectoryMode = 040755;
constexpr uint32_t kFileMode = 0100644;
constexpr uint32_t kSymbolicLinkMode = 0120777;
// Sizes are rounded up to this unit: 0 stays 0, 1 gives 4096, 4096 stays 4096 and 4097 gives 8192.
constexpr uint64_t kAllocationUnit = 4096;

// The process's real ids, read once: the extension never changes them, and a listing would
// otherwise make two system calls per entry.
uid_t realUserID() {
  static const uid_t id = getuid();
  return id;
}

gid_t realGroupID() {
  static const gid_t id = getgid();
  return id;
}

}  // namespace

timespec VantuAttributes::timespecFor(Date date) {
  static_assert(sizeof(time_t) == sizeof(int64_t), "a file time has 64-bit seconds");
  timespec result{};
  result.tv_sec = static_cast<time_t>(date.seconds());
  result.tv_nsec = date.nanoseconds();
  return result;
}

Date VantuAttributes::dateFor(const timespec& time) {
  return Date{static_cast<int64_t>(time.tv_sec), static_cast<int64_t>(time.tv_nsec)};
}

fskit::FSItemAttributes VantuAttributes::attributes(std::string_view path, bool isDirectory,
                                                    int64_t size, std::optional<Date> modifiedAt,
                                                    std::optional<uint32_t> permissions,
                                                    bool isSymbolicLink,
                                                    const VantuOwnerAndTimes& ownerAndTimes) {
  fskit::FSItemAttributes attributes;
  // Tested first, so that for a link neither isDirectory nor permissions has an effect.
  if (isSymbolicLink) {
    attributes.type = fskit::FSItemType::symlink;
    attributes.mode = kSymbolicLinkMode;
    attributes.linkCount = 1;
  } else {
    attributes.type = isDirectory ? fskit::FSItemType::directory : fskit::FSItemType::file;
    const uint32_t typeAndFixed = isDirectory ? kDirectoryMode : kFileMode;
    // Only the low twelve bits come from permissions, setuid, setgid and sticky included; type
    // bits in them are dropped. A file with 0600 gives 0100000 | 0600 = 0100600.
    attributes.mode =
        permissions ? (typeAndFixed & ~07777u) | (*permissions & 07777u) : typeAndFixed;
    attributes.linkCount = isDirectory ? 2 : 1;
  }
  attributes.uid = ownerAndTimes.uid.value_or(realUserID());
  attributes.gid = ownerAndTimes.gid.value_or(realGroupID());
  // A negative size counts as empty. Cast directly, -1 would turn into 2^64 - 1.
  const uint64_t byteCount = size < 0 ? 0 : static_cast<uint64_t>(size);
  attributes.size = byteCount;
  // byteCount is at most 2^63 - 1, so the sum cannot wrap.
  attributes.allocSize = (byteCount + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
  attributes.fileID = VantuItem::identifierForPath(path);
  attributes.parentID = VantuItem::parentIdentifierForPath(path);
  attributes.supportsLimitedXAttrs = false;
  const timespec time = timespecFor(modifiedAt.value_or(Date{0}));
  attributes.modifyTime = time;
  attributes.changeTime = ownerAndTimes.changedAt ? timespecFor(*ownerAndTimes.changedAt) : time;
  attributes.accessTime = ownerAndTimes.accessedAt ? timespecFor(*ownerAndTimes.accessedAt) : time;
  attributes.birthTime = time;
  attributes.addedTime = time;
  return attributes;
}

void VantuAttributes::applyStoreFacts(fskit::FSItemAttributes& attributes,
                                      const VantuStoreFacts& facts) {
  if (facts.links) {
    // The field has 32 bits, so a larger count is held at UINT32_MAX; a plain cast would turn 2^32
    // into 0.
    attributes.linkCount = static_cast<uint32_t>(std::min<uint64_t>(*facts.links, UINT32_MAX));
  }
  // parentID is left alone and stays the identifier made from the path.
  if (facts.fileId) attributes.fileID = *facts.fileId;
  if (facts.allocatedBytes) attributes.allocSize = *facts.allocatedBytes;
}

}  // namespace vantu
