// Conversions between the volume's item attributes and the kernel's struct stat, in both
// directions: the attributes a getattr or an entry reply carries, and the set-attributes request
// a setattr becomes. Pure; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>

#include "FSKit/FSItemAttributes.h"

namespace vantu::host {

// Which of the kernel's setattr fields are to be changed; a FUSE-free mirror of the
// FUSE_SET_ATTR_* bits the host handles.
struct AttributeChanges {
  bool mode = false;
  bool uid = false;
  bool gid = false;
  bool size = false;
  bool accessTime = false;
  bool accessTimeNow = false;
  bool modifyTime = false;
  bool modifyTimeNow = false;
};

// Fills `into` from the volume's attributes. st_blksize is `ioSize`, so that programs that size
// their buffers by it (cp, cat) move data in the requests the volume is best at.
void fillStat(const fskit::FSItemAttributes& attributes, uint32_t ioSize, struct stat& into);

// The volume's attributes as a directory entry's type-and-inode pair.
mode_t fileTypeBits(const fskit::FSItemAttributes& attributes);

// The request for a setattr: size, permission bits, access and modification times (now when
// asked so), and, for a volume that applies ownership changes (`withOwner`), owner and group.
// For one that restricts them, see ownershipChangeAllowed.
fskit::FSItemSetAttributesRequest setAttributesRequest(const struct stat& wanted,
                                                       const AttributeChanges& changes,
                                                       const timespec& now, bool withOwner);

// Whether a setattr is the kernel's write-back of a modification time its own writes set: with the
// writeback cache the kernel keeps a written file's time itself and, after sending the data,
// sends that time alone with the file's handle (`withHandle`; a program's utimensat, futimens
// included, never carries one). The helper's writes have set the file's time already, and the
// kernel keeps showing its own while it caches the file, so such a change is not sent.
bool isWrittenBackModifyTime(const AttributeChanges& changes, bool withHandle, bool writebackCache);

// True when the request asks for nothing the volume could change.
bool isEmpty(const fskit::FSItemSetAttributesRequest& request);

// The volume restricts ownership changes: giving an item to another owner or group is refused,
// asking for the owner it already has is a no-op.
bool ownershipChangeAllowed(const struct stat& wanted, const AttributeChanges& changes,
                            const fskit::FSItemAttributes& current);

}  // namespace vantu::host
