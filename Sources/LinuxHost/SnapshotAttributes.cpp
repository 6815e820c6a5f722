/*
 * Packs optional attributes into plain fields and one word of presence bits, and unpacks them
 * again. The constructor sets a bit for each value given and operator* fills in only what has its
 * bit, so a zero stays distinct from an unset value. An attribute added to one of the two must be
 * added to the other.
 */
#include "LinuxHost/SnapshotAttributes.h"

#include <optional>

namespace vantu::host {
namespace {

using Attributes = fskit::FSItemAttributes;

// The times in the order of SnapshotAttributes::Time.
constexpr std::optional<timespec> Attributes::*kTimes[] = {
    &Attributes::modifyTime, &Attributes::changeTime, &Attributes::accessTime,
    &Attributes::birthTime,  &Attributes::addedTime,  &Attributes::backupTime,
};

// Copies a set value into its field and marks it present.
template <typename T, typename U>
void keep(const std::optional<T>& value, uint32_t bit, uint32_t& present, U& field) {
  // An unset value leaves its bit clear and the field at its initial zero; given() turns that back
  // into nullopt.
  if (!value) return;
  present |= bit;
  field = *value;
}

template <typename T>
std::optional<T> given(uint32_t present, uint32_t bit, const T& field) {
  return (present & bit) != 0 ? std::optional<T>(field) : std::nullopt;
}

}  // namespace

// kAny goes in first, so attributes with nothing set still test true, unlike a default-made
// object.
SnapshotAttributes::SnapshotAttributes(const Attributes& attributes) : present_(kAny) {
  if (attributes.type) {
    present_ |= kType;
    // Keeps the low eight bits, so an FSItemType value must lie in 0 to 255 to come back
    // unchanged.
    type_ = static_cast<uint8_t>(*attributes.type);
  }
  keep(attributes.mode, kMode, present_, mode_);
  keep(attributes.linkCount, kLinkCount, present_, linkCount_);
  keep(attributes.uid, kUID, present_, uid_);
  keep(attributes.gid, kGID, present_, gid_);
  keep(attributes.flags, kFlags, present_, flags_);
  keep(attributes.size, kSize, present_, size_);
  keep(attributes.allocSize, kAllocSize, present_, allocSize_);
  keep(attributes.fileID, kFileID, present_, fileID_);
  keep(attributes.parentID, kParentID, present_, parentID_);
  keep(attributes.supportsLimitedXAttrs, kSupportsLimitedXAttrs, present_, supportsLimitedXAttrs_);
  for (int time = 0; time < timeCount; ++time) {
    const std::optional<timespec>& value = attributes.*kTimes[time];
    if (!value) continue;
    // Access has index 2, so its bit is 1 << 14; backup, index 5, takes 1 << 17. Any further Bit
    // must stay clear of 12 to 17.
    present_ |= kFirstTime << time;
    seconds_[time] = value->tv_sec;
    nanoseconds_[time] = static_cast<int32_t>(value->tv_nsec);
  }
}

Attributes SnapshotAttributes::operator*() const {
  Attributes attributes;
  if ((present_ & kType) != 0) attributes.type = static_cast<fskit::FSItemType>(type_);
  attributes.mode = given(present_, kMode, mode_);
  attributes.linkCount = given(present_, kLinkCount, linkCount_);
  attributes.uid = given(present_, kUID, uid_);
  attributes.gid = given(present_, kGID, gid_);
  attributes.flags = given(present_, kFlags, flags_);
  attributes.size = given(present_, kSize, size_);
  attributes.allocSize = given(present_, kAllocSize, allocSize_);
  attributes.fileID = given(present_, kFileID, fileID_);
  attributes.parentID = given(present_, kParentID, parentID_);
  attributes.supportsLimitedXAttrs =
      given(present_, kSupportsLimitedXAttrs, supportsLimitedXAttrs_);
  for (int time = 0; time < timeCount; ++time) {
    // A clear bit leaves the optional empty, where a stored zero would read as the epoch.
    if ((present_ & (kFirstTime << time)) == 0) continue;
    timespec value{};
    value.tv_sec = static_cast<time_t>(seconds_[time]);
    value.tv_nsec = nanoseconds_[time];
    attributes.*kTimes[time] = value;
  }
  return attributes;
}

}  // namespace vantu::host
