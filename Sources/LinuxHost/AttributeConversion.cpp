/*
 * Translates between optional volume attributes and struct stat, where every field needs a value.
 * Towards the kernel, fillStat() puts a default in place of each absent attribute and takes the
 * type from fileTypeBits(). In the other direction setAttributesRequest() copies just the fields
 * flagged in AttributeChanges, and three predicates help a caller decide whether a change needs
 * sending or must be refused.
 */
#include "LinuxHost/AttributeConversion.h"

#include <cstring>

namespace vantu::host {

mode_t fileTypeBits(const fskit::FSItemAttributes& attributes) {
  // Type bits in the mode win over the type attribute. A mode of 0644 has none, so with type
  // directory the result is S_IFDIR; with no type either, a regular file is assumed.
  if (attributes.mode && (*attributes.mode & S_IFMT) != 0) return *attributes.mode & S_IFMT;
  switch (attributes.type.value_or(fskit::FSItemType::file)) {
    case fskit::FSItemType::directory:
      return S_IFDIR;
    case fskit::FSItemType::symlink:
      return S_IFLNK;
    case fskit::FSItemType::fifo:
      return S_IFIFO;
    case fskit::FSItemType::charDevice:
      return S_IFCHR;
    case fskit::FSItemType::blockDevice:
      return S_IFBLK;
    case fskit::FSItemType::socket:
      return S_IFSOCK;
    default:
      return S_IFREG;
  }
}

void fillStat(const fskit::FSItemAttributes& attributes, uint32_t ioSize, struct stat& into) {
  std::memset(&into, 0, sizeof into);
  into.st_ino = attributes.fileID.value_or(0);
  // 07777 keeps the set-id and sticky bits along with the permissions, and drops type bits, which
  // fileTypeBits() has already supplied.
  into.st_mode = fileTypeBits(attributes) | (attributes.mode.value_or(0) & 07777);
  into.st_nlink = attributes.linkCount.value_or(1);
  into.st_uid = attributes.uid.value_or(0);
  into.st_gid = attributes.gid.value_or(0);
  into.st_size = static_cast<off_t>(attributes.size.value_or(0));
  const uint64_t allocated = attributes.allocSize.value_or(attributes.size.value_or(0));
  // st_blocks counts units of 512 bytes whatever st_blksize says, rounded up: 0 bytes give 0, 1
  // gives 1 and 513 give 2.
  into.st_blocks = static_cast<blkcnt_t>((allocated + 511) / 512);
  into.st_blksize = static_cast<blksize_t>(ioSize);
  const timespec epoch{};
  into.st_mtim = attributes.modifyTime.value_or(epoch);
  // Set after st_mtim because it falls back on it, as does st_ctim.
  into.st_atim = attributes.accessTime.value_or(into.st_mtim);
  into.st_ctim = attributes.changeTime.value_or(into.st_mtim);
}

fskit::FSItemSetAttributesRequest setAttributesRequest(const struct stat& wanted,
                                                       const AttributeChanges& changes,
                                                       const timespec& now, bool withOwner) {
  fskit::FSItemSetAttributesRequest request;
  if (changes.size) request.size = static_cast<uint64_t>(wanted.st_size);
  if (changes.mode) request.mode = wanted.st_mode & 07777;
  if (withOwner && changes.uid) request.uid = static_cast<uint32_t>(wanted.st_uid);
  if (withOwner && changes.gid) request.gid = static_cast<uint32_t>(wanted.st_gid);
  // "Now" is tested first, so it wins when both flags are set and wanted.st_atim is not read.
  if (changes.accessTimeNow) {
    request.accessTime = now;
  } else if (changes.accessTime) {
    request.accessTime = wanted.st_atim;
  }
  if (changes.modifyTimeNow) {
    request.modifyTime = now;
  } else if (changes.modifyTime) {
    request.modifyTime = wanted.st_mtim;
  }
  return request;
}

bool isWrittenBackModifyTime(const AttributeChanges& changes, bool withHandle,
                             bool writebackCache) {
  // Any other change in the same setattr makes this false, so that a size or mode sent along is
  // not dropped with the time.
  return writebackCache && withHandle && changes.modifyTime && !changes.modifyTimeNow &&
         !changes.accessTime && !changes.accessTimeNow && !changes.mode && !changes.uid &&
         !changes.gid && !changes.size;
}

bool isEmpty(const fskit::FSItemSetAttributesRequest& request) {
  // A change of owner alone, built with withOwner false, sets no field and so counts as empty.
  return !request.size && !request.mode && !request.modifyTime && !request.accessTime &&
         !request.uid && !request.gid;
}

bool ownershipChangeAllowed(const struct stat& wanted, const AttributeChanges& changes,
                            const fskit::FSItemAttributes& current) {
  // An owner the volume does not report is compared with itself and passes. With a current uid of
  // 1000, asking for 1000 is allowed and 0 is refused.
  if (changes.uid && wanted.st_uid != current.uid.value_or(wanted.st_uid)) return false;
  if (changes.gid && wanted.st_gid != current.gid.value_or(wanted.st_gid)) return false;
  return true;
}

}  // namespace vantu::host
