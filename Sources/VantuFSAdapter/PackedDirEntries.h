// Directory records held packed while a listing is read from its line: every path and name in
// one shared text, the five facts in 40 bytes a record, and the members of the extensions (link
// count, file number, allocation, owner, access and change times) in 56 more only for a record
// that carries any of them: under a third of the room of VantuDirEntry records. A million-entry
// listing then keeps far less beside its line and the parser's index, and is expanded into records
// only once those are gone. A short listing, whose memory matters little, is held as records from
// the start, which spares it a second copy of every text. Not thread-safe: one thread fills and
// takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "VantuFSAdapter/ProtocolRecords.h"

namespace vantu {

class PackedDirEntries {
 public:
  // Room for `count` records, called before the first add(): a listing this long is packed.
  void reserve(size_t count);
  void add(VantuFileStat&& stat);
  // How many records there are, taken ones included, dropped ones not.
  size_t size() const { return (packed_ ? records_.size() : entries_.size()) - dropped_; }
  // Everything held, dropped at once; leaves this empty.
  void clear();

  // Records already made, held as they are (a listing read through its value tree).
  static PackedDirEntries of(std::vector<VantuDirEntry>&& entries);

  // Leaves out every record whose name `drop` returns true for: size() and what is taken then
  // count only the others. Before any taking.
  void dropNames(const std::function<bool(std::string_view name)>& drop);
  // Passes over the next `count` records (fewer when fewer are left) without making them.
  void skip(size_t count);
  // The next records, at most `count`, in the order they were added: a long listing is made into
  // records a batch at a time, so that they never all exist beside the packed form.
  std::vector<VantuDirEntry> takeBatch(size_t count);
  // Every record left, in order; leaves this empty.
  std::vector<VantuDirEntry> take() { return takeBatch(size()); }
  // How many records are left to take.
  size_t left() const { return size() - taken_; }

 private:
  enum Flag : uint16_t {
    kDirectory = 1 << 0,
    kSymbolicLink = 1 << 1,
    kModifiedAt = 1 << 2,
    kMode = 1 << 3,
    kLinks = 1 << 4,
    kFileId = 1 << 5,
    kAllocatedBytes = 1 << 6,
    kUid = 1 << 7,
    kGid = 1 << 8,
    kAccessedAt = 1 << 9,
    kChangedAt = 1 << 10,
    kDropped = 1 << 11,  // left out by dropNames()
    kExtraMembers = kLinks | kFileId | kAllocatedBytes | kUid | kGid | kAccessedAt | kChangedAt,
  };
  struct Record {
    // The path's and then the name's bytes follow those of the records before in texts_. No
    // text in memory can be 2^48 bytes long, which leaves the length's top two bytes for the
    // flags.
    uint64_t pathLength;
    uint64_t nameLength : 48;
    uint64_t flags : 16;
    int64_t size;
    int64_t modifiedSeconds;
    int32_t modifiedNanoseconds;
    uint32_t mode;
  };
  // The extensions' members of a record with any of them (flagged in its Record), in the order of
  // those records. The ids are 32 bits as the record parsing bounds them; a link count is not
  // bounded so, and takes the room the alignment would leave unused.
  struct ExtraMembers {
    uint64_t links;
    uint64_t fileId;
    uint64_t allocatedBytes;
    int64_t accessedSeconds;
    int64_t changedSeconds;
    int32_t accessedNanoseconds;
    int32_t changedNanoseconds;
    uint32_t uid;
    uint32_t gid;
  };
  static_assert(sizeof(Record) == 40 && sizeof(ExtraMembers) == 56);
  static constexpr size_t kPackedFrom = 16384;
  bool packed_ = false;
  std::vector<Record> records_;
  std::vector<ExtraMembers> extras_;
  std::string texts_;
  std::vector<VantuDirEntry> entries_;  // a short listing's records, when not packed
  size_t dropped_ = 0;
  // Where taking goes on: the next record (or entry), its text and its extension members.
  size_t taken_ = 0;  // records taken or passed over, dropped ones not counted
  size_t nextRecord_ = 0;
  size_t nextText_ = 0;
  size_t nextExtra_ = 0;
};

}  // namespace vantu
