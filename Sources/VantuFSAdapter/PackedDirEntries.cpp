/*
 * Holds a directory listing in one of two forms: ready-made entries, or, for counts from
 * kPackedFrom up, compact records whose paths and names run together in one string. The form is
 * settled by reserve, which therefore goes before the first add; names are dropped next, and skip
 * and takeBatch then move forward through what remains. Records store lengths rather than offsets,
 * and rarer members sit apart in extras_, so a reader has to walk the records in order and advance
 * the text and extras cursors for each one, dropped or not.
 */
#include "VantuFSAdapter/PackedDirEntries.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace vantu {

void PackedDirEntries::reserve(size_t count) {
  packed_ = count >= kPackedFrom;
  if (packed_) {
    records_.reserve(count);
  } else {
    entries_.reserve(count);
  }
}

void PackedDirEntries::add(VantuFileStat&& stat) {
  if (!packed_) {
    entries_.push_back(dirEntryOf(std::move(stat)));
    return;
  }
  // The zeros are placeholders. A flag set below tells a member that is present with the value
  // zero from one that is absent.
  Record record{stat.path.size(), stat.name.size(), 0, stat.size, 0, 0, 0};
  if (stat.isDirectory) record.flags |= kDirectory;
  if (stat.isSymbolicLink) record.flags |= kSymbolicLink;
  if (stat.modifiedAt) {
    record.flags |= kModifiedAt;
    record.modifiedSeconds = stat.modifiedAt->seconds();
    record.modifiedNanoseconds = stat.modifiedAt->nanoseconds();
  }
  if (stat.mode) {
    record.flags |= kMode;
    record.mode = *stat.mode;
  }
  const VantuOwnerAndTimes& owner = stat.ownerAndTimes;
  // An ExtraMembers is appended only when one of these is present, and its flag is then set,
  // because readers find it by counting the flagged records before it. If the second of three
  // records has none, the third one's is extras_[1].
  if (stat.links || stat.fileId || stat.allocatedBytes || owner.uid || owner.gid ||
      owner.accessedAt || owner.changedAt) {
    // Listings carry these members in all their records or in none: room for all at once.
    if (extras_.empty()) extras_.reserve(records_.capacity() - records_.size());
    ExtraMembers& extra = extras_.emplace_back();
    if (stat.links) {
      record.flags |= kLinks;
      extra.links = *stat.links;
    }
    if (stat.fileId) {
      record.flags |= kFileId;
      extra.fileId = *stat.fileId;
    }
    if (stat.allocatedBytes) {
      record.flags |= kAllocatedBytes;
      extra.allocatedBytes = *stat.allocatedBytes;
    }
    if (owner.uid) {
      record.flags |= kUid;
      extra.uid = *owner.uid;
    }
    if (owner.gid) {
      record.flags |= kGid;
      extra.gid = *owner.gid;
    }
    if (owner.accessedAt) {
      record.flags |= kAccessedAt;
      extra.accessedSeconds = owner.accessedAt->seconds();
      extra.accessedNanoseconds = owner.accessedAt->nanoseconds();
    }
    if (owner.changedAt) {
      record.flags |= kChangedAt;
      extra.changedSeconds = owner.changedAt->seconds();
      extra.changedNanoseconds = owner.changedAt->nanoseconds();
    }
  }
  // Path first, then name, with no separator: "/a/b" and "b" add "/a/bb", split again by the
  // lengths 4 and 1.
  texts_ += stat.path;
  texts_ += stat.name;
  records_.push_back(record);
}

void PackedDirEntries::clear() {
  // Swapping with an empty temporary releases the memory, where the containers' own clear() may
  // keep their capacity.
  std::vector<Record>().swap(records_);
  std::vector<ExtraMembers>().swap(extras_);
  std::string().swap(texts_);
  std::vector<VantuDirEntry>().swap(entries_);
  dropped_ = taken_ = nextRecord_ = nextText_ = nextExtra_ = 0;
}

PackedDirEntries PackedDirEntries::of(std::vector<VantuDirEntry>&& entries) {
  PackedDirEntries held;
  held.entries_ = std::move(entries);
  return held;
}

void PackedDirEntries::dropNames(const std::function<bool(std::string_view name)>& drop) {
  if (!packed_) {
    std::erase_if(entries_, [&](const VantuDirEntry& entry) { return drop(entry.name); });
    return;
  }
  const std::string_view texts = texts_;
  size_t start = 0;
  for (Record& record : records_) {
    start += record.pathLength;
    // A record already marked is not offered again, so dropped_ counts it once.
    if ((record.flags & kDropped) == 0 && drop(texts.substr(start, record.nameLength))) {
      // Marked, not erased: its text and extras stay in place, and removing the record alone would
      // shift the position of all that follow.
      record.flags |= kDropped;
      ++dropped_;
    }
    start += record.nameLength;
  }
}

void PackedDirEntries::skip(size_t count) {
  // The packed loop has no bounds check of its own; this limit keeps it within the records.
  count = std::min(count, left());
  if (!packed_) {
    nextRecord_ += count;
    taken_ += count;
    return;
  }
  while (count > 0) {
    const Record& record = records_[nextRecord_++];
    nextText_ += record.pathLength + record.nameLength;
    if ((record.flags & kExtraMembers) != 0) ++nextExtra_;
    // Dropped records are passed over without using up count. With the second of three dropped,
    // skip(2) moves nextRecord_ by 3 and taken_ by 2.
    if ((record.flags & kDropped) != 0) continue;
    ++taken_;
    --count;
  }
}

std::vector<VantuDirEntry> PackedDirEntries::takeBatch(size_t count) {
  count = std::min(count, left());
  std::vector<VantuDirEntry> entries;
  if (!packed_) {
    const auto first = entries_.begin() + static_cast<ptrdiff_t>(nextRecord_);
    // The whole listing in one batch hands over the vector itself, with no entry moved singly.
    if (nextRecord_ == 0 && count == entries_.size()) {
      entries = std::move(entries_);
    } else {
      // The moved-from entries stay in entries_, so nextRecord_ still indexes the rest correctly.
      entries.assign(std::make_move_iterator(first),
                     std::make_move_iterator(first + static_cast<ptrdiff_t>(count)));
    }
    nextRecord_ += count;
    taken_ += count;
    if (left() == 0) clear();
    return entries;
  }
  entries.reserve(count);
  const std::string_view texts = texts_;
  while (entries.size() < count) {
    const Record& record = records_[nextRecord_++];
    const size_t start = nextText_;
    nextText_ += record.pathLength + record.nameLength;
    // Taken before the test for dropped records, since a dropped one's extras must be consumed
    // too, or later entries would get the wrong ones.
    const ExtraMembers* extra =
        (record.flags & kExtraMembers) != 0 ? &extras_[nextExtra_++] : nullptr;
    if ((record.flags & kDropped) != 0) continue;
    VantuDirEntry& entry = entries.emplace_back();
    entry.path = texts.substr(start, record.pathLength);
    entry.name = texts.substr(start + record.pathLength, record.nameLength);
    entry.isDirectory = (record.flags & kDirectory) != 0;
    entry.size = record.size;
    if ((record.flags & kModifiedAt) != 0) {
      entry.modifiedAt = Date(record.modifiedSeconds, record.modifiedNanoseconds);
    }
    if ((record.flags & kMode) != 0) entry.mode = record.mode;
    entry.isSymbolicLink = (record.flags & kSymbolicLink) != 0;
    if (extra == nullptr) continue;
    const uint64_t flags = record.flags;
    if ((flags & kLinks) != 0) entry.links = extra->links;
    if ((flags & kFileId) != 0) entry.fileId = extra->fileId;
    if ((flags & kAllocatedBytes) != 0) entry.allocatedBytes = extra->allocatedBytes;
    VantuOwnerAndTimes& owner = entry.ownerAndTimes;
    if ((flags & kUid) != 0) owner.uid = extra->uid;
    if ((flags & kGid) != 0) owner.gid = extra->gid;
    if ((flags & kAccessedAt) != 0) {
      owner.accessedAt = Date(extra->accessedSeconds, extra->accessedNanoseconds);
    }
    if ((flags & kChangedAt) != 0) {
      owner.changedAt = Date(extra->changedSeconds, extra->changedNanoseconds);
    }
  }
  taken_ += entries.size();
  if (left() == 0) clear();
  return entries;
}

}  // namespace vantu
