#include "VantuFSAdapter/PackedDirEntries.h"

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
  texts_ += stat.path;
  texts_ += stat.name;
  records_.push_back(record);
}

void PackedDirEntries::clear() {
  std::vector<Record>().swap(records_);
  std::string().swap(texts_);
  std::vector<VantuDirEntry>().swap(entries_);
}

std::vector<VantuDirEntry> PackedDirEntries::take() {
  if (!packed_) {
    std::vector<VantuDirEntry> entries = std::move(entries_);
    clear();
    return entries;
  }
  std::vector<VantuDirEntry> entries;
  entries.reserve(records_.size());
  const std::string_view texts = texts_;
  size_t start = 0;
  for (const Record& record : records_) {
    VantuDirEntry& entry = entries.emplace_back();
    entry.path = texts.substr(start, record.pathLength);
    start += record.pathLength;
    entry.name = texts.substr(start, record.nameLength);
    start += record.nameLength;
    entry.isDirectory = (record.flags & kDirectory) != 0;
    entry.size = record.size;
    if ((record.flags & kModifiedAt) != 0) {
      entry.modifiedAt = Date(record.modifiedSeconds, record.modifiedNanoseconds);
    }
    if ((record.flags & kMode) != 0) entry.mode = record.mode;
    entry.isSymbolicLink = (record.flags & kSymbolicLink) != 0;
  }
  clear();
  return entries;
}

}  // namespace vantu
