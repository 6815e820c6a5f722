// The attributes a directory snapshot keeps with each entry: the same values as an optional
// FSItemAttributes in under half its room (136 bytes instead of 280), since a large
// listing keeps one per entry until the directory is closed. A plain value; safe to use from any
// thread once made.
#pragma once

#include <cstdint>
#include <ctime>

#include "FSKit/FSItemAttributes.h"

namespace vantu::host {

class SnapshotAttributes {
 public:
  // No attributes at all (a listing taken without them).
  SnapshotAttributes() = default;
  explicit SnapshotAttributes(const fskit::FSItemAttributes& attributes);

  // False for no attributes; true for attributes even when none of them is set.
  explicit operator bool() const { return (present_ & kAny) != 0; }
  // The attributes as they were given. Only when operator bool is true.
  fskit::FSItemAttributes operator*() const;

 private:
  // One bit per attribute that is set, and kAny for attributes given at all.
  enum Bit : uint32_t {
    kAny = 1u << 0,
    kType = 1u << 1,
    kMode = 1u << 2,
    kLinkCount = 1u << 3,
    kUID = 1u << 4,
    kGID = 1u << 5,
    kFlags = 1u << 6,
    kSize = 1u << 7,
    kAllocSize = 1u << 8,
    kFileID = 1u << 9,
    kParentID = 1u << 10,
    kSupportsLimitedXAttrs = 1u << 11,
    kFirstTime = 1u << 12,  // then one bit per entry of times_, in the order of Time
  };
  enum Time { modify, change, access, birth, added, backup, timeCount };

  uint32_t present_ = 0;
  uint8_t type_ = 0;  // the FSItemType's value, whose own type would take eight bytes
  bool supportsLimitedXAttrs_ = false;
  uint32_t mode_ = 0;
  uint32_t linkCount_ = 0;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  uint32_t flags_ = 0;
  // Each time as its seconds and, apart, its nanoseconds: a timespec pads them to 16 bytes.
  int32_t nanoseconds_[timeCount] = {};
  uint64_t size_ = 0;
  uint64_t allocSize_ = 0;
  fskit::FSItemIdentifier fileID_ = 0;
  fskit::FSItemIdentifier parentID_ = 0;
  int64_t seconds_[timeCount] = {};
};

}  // namespace vantu::host
