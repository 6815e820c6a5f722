// Directory records held packed while a listing is read from its line: every path and name in
// one shared text, the rest in 40 bytes a record, under a third of the room of VantuDirEntry
// records. A million-entry listing then keeps far less beside its line and the parser's index, and
// is expanded into records only once those are gone. A short listing, whose memory matters
// little, is held as records from the start, which spares it a second copy of every text. Not
// thread-safe: one thread fills and takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VantuFSAdapter/ProtocolRecords.h"

namespace vantu {

class PackedDirEntries {
 public:
  // Room for `count` records, called before the first add(): a listing this long is packed.
  void reserve(size_t count);
  void add(VantuFileStat&& stat);
  size_t size() const { return packed_ ? records_.size() : entries_.size(); }
  // Everything held, dropped at once.
  void clear();

  // The records in the order they were added; leaves this empty.
  std::vector<VantuDirEntry> take();

 private:
  enum Flag : uint8_t {
    kDirectory = 1 << 0,
    kSymbolicLink = 1 << 1,
    kModifiedAt = 1 << 2,
    kMode = 1 << 3,
  };
  struct Record {
    // The path's and then the name's bytes follow those of the records before in texts_. No
    // text in memory can be 2^56 bytes long, which leaves the length's top byte for the flags.
    uint64_t pathLength;
    uint64_t nameLength : 56;
    uint64_t flags : 8;
    int64_t size;
    int64_t modifiedSeconds;
    int32_t modifiedNanoseconds;
    uint32_t mode;
  };
  static constexpr size_t kPackedFrom = 16384;
  bool packed_ = false;
  std::vector<Record> records_;
  std::string texts_;
  std::vector<VantuDirEntry> entries_;  // a short listing's records, when not packed
};

}  // namespace vantu
