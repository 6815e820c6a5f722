/*
 * Exercises two pieces: a DirectoryStream that answers reads by offset from a snapshot it holds,
 * and a SnapshotPacker that gathers packed entries into a DirectorySnapshot. The stream tests hand
 * in a callable that counts its runs and writes the run number into the names, so a slice shows
 * which enumeration it came from. The packer tests pack entries, take the snapshot once at the end
 * and compare it with what went in. The last one weighs a large snapshot through the allocator's
 * own counters.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <stdexcept>

#include "FSKit/FSFileName.h"
#include "LinuxHost/DirectoryStream.h"

namespace vantu::host {
namespace {

// An enumeration that counts its calls and lists `size` entries named after the call.
struct CountingEnumeration {
  size_t size;
  int calls = 0;
  // The count goes up before the names are built, so the first run lists "call1-0", "call1-1" and
  // so on.
  DirectorySnapshot operator()() {
    ++calls;
    DirectorySnapshot snapshot;
    for (size_t i = 0; i < size; ++i) {
      snapshot.push_back(DirectoryEntry{"call" + std::to_string(calls) + "-" + std::to_string(i),
                                        fskit::FSItemType::file,
                                        100 + i,
                                        {}});
    }
    return snapshot;
  }
};

TEST(DirectoryStream, ServesTheKernelsSmallReadsFromOneEnumeration) {
  DirectoryStream stream;
  CountingEnumeration enumeration{10000};
  // Capturing by reference keeps the count in this one object, even where the callable itself is
  // copied.
  auto enumerate = [&] { return enumeration(); };

  // The kernel reads on from the offset of the last entry it took (position + 1).
  uint64_t offset = 0;
  size_t served = 0;
  while (true) {
    const DirectoryStream::Slice slice = stream.read(offset, enumerate);
    // A slice that starts at the snapshot's size has no entries left.
    if (slice.first == slice.snapshot->size()) break;
    ASSERT_EQ(slice.first, offset);
    // 10000 is 270 * 37 + 10: after 270 full takes comes one of 10, and the 272nd read finds the
    // end.
    const size_t take = std::min<size_t>(37, slice.snapshot->size() - slice.first);
    EXPECT_EQ((*slice.snapshot)[slice.first].name, "call1-" + std::to_string(offset));
    served += take;
    offset += take;
  }
  EXPECT_EQ(served, 10000u);
  EXPECT_EQ(enumeration.calls, 1);
}

TEST(DirectoryStream, ReadingFromZeroAgainTakesAFreshSnapshot) {
  DirectoryStream stream;
  CountingEnumeration enumeration{3};
  auto enumerate = [&] { return enumeration(); };
  EXPECT_EQ((*stream.read(0, enumerate).snapshot)[0].name, "call1-0");
  // An offset other than zero reads on in the snapshot already held, so the count stays at 1.
  EXPECT_EQ(stream.read(2, enumerate).first, 2u);
  EXPECT_EQ(enumeration.calls, 1);
  const DirectoryStream::Slice rewound = stream.read(0, enumerate);
  EXPECT_EQ((*rewound.snapshot)[0].name, "call2-0");
  EXPECT_EQ(enumeration.calls, 2);
  // Past the end: nothing left, no new enumeration.
  const DirectoryStream::Slice end = stream.read(50, enumerate);
  // Offset 50 lies beyond the 3 entries, so the slice has to start at 3, not at 50.
  EXPECT_EQ(end.first, end.snapshot->size());
  EXPECT_EQ(enumeration.calls, 2);
}

TEST(DirectoryStream, AFailedEnumerationIsThrownAndTriedAgainNextTime) {
  DirectoryStream stream;
  int calls = 0;
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto failing = [&]() -> DirectorySnapshot {
    ++calls;
    throw std::runtime_error("helper closed stdout");
  };
  EXPECT_THROW(stream.read(0, failing), std::runtime_error);
  // A later read (the kernel may seek to any offset it was given before) enumerates again.
  CountingEnumeration enumeration{2};
  EXPECT_EQ(stream.read(1, [&] { return enumeration(); }).first, 1u);
  // Still 1: the second read ran the callable passed to it, not the one that had failed.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(enumeration.calls, 1);
}

TEST(SnapshotPacker, AcceptsEveryEntryWithItsAttributes) {
  SnapshotPacker packer;
  fskit::FSItemAttributes attributes;
  attributes.size = 42;
  EXPECT_TRUE(packer.packEntry(fskit::FSFileName::fromString("."), fskit::FSItemType::directory, 2,
                               1, nullptr));
  // A 0xff byte is never valid UTF-8, so this name survives only if names are kept as raw bytes.
  // The hyphen also ends the hex escape, which would otherwise swallow the "b".
  EXPECT_TRUE(packer.packEntry(fskit::FSFileName(std::string("\xff-bytes")),
                               fskit::FSItemType::file, 77, 2, &attributes));
  const DirectorySnapshot snapshot = packer.take();
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].name, ".");
  // A null attributes pointer has to come out as no attributes, not as a set of empty ones.
  EXPECT_FALSE(snapshot[0].attributes);
  EXPECT_EQ(snapshot[1].name, "\xff-bytes");
  EXPECT_EQ(snapshot[1].type, fskit::FSItemType::file);
  EXPECT_EQ(snapshot[1].itemID, 77u);
  ASSERT_TRUE(snapshot[1].attributes);
  EXPECT_EQ((*snapshot[1].attributes).size, 42u);
}

// Every attribute set, each to a value of its own, as a listing with attributes carries them.
fskit::FSItemAttributes everyAttribute(uint64_t seed) {
  fskit::FSItemAttributes attributes;
  attributes.type = fskit::FSItemType::directory;
  attributes.mode = 040755;
  attributes.linkCount = 2;
  attributes.uid = 1000;
  attributes.gid = 1001;
  attributes.flags = 4;
  // Four consecutive values, so that two swapped fields show up. The largest seed used, UINT64_MAX
  // - 3, brings parentID to exactly UINT64_MAX without wrapping.
  attributes.size = seed;
  attributes.allocSize = seed + 1;
  attributes.fileID = seed + 2;
  attributes.parentID = seed + 3;
  attributes.supportsLimitedXAttrs = false;
  attributes.modifyTime = timespec{static_cast<time_t>(seed), 1};
  // Negative seconds, and below the largest valid nanosecond count, cover the ends of what a time
  // can hold.
  attributes.changeTime = timespec{-2, 2};
  attributes.accessTime = timespec{3, 999999999};
  attributes.birthTime = timespec{4, 4};
  attributes.addedTime = timespec{5, 5};
  attributes.backupTime = timespec{6, 6};
  return attributes;
}

void expectSame(const fskit::FSItemAttributes& a, const fskit::FSItemAttributes& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.linkCount, b.linkCount);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.allocSize, b.allocSize);
  EXPECT_EQ(a.fileID, b.fileID);
  EXPECT_EQ(a.parentID, b.parentID);
  EXPECT_EQ(a.supportsLimitedXAttrs, b.supportsLimitedXAttrs);
  // Pointers to members let one loop check all six times; timespec has no equality operator, so
  // its two fields are compared separately.
  for (auto time : {&fskit::FSItemAttributes::modifyTime, &fskit::FSItemAttributes::changeTime,
                    &fskit::FSItemAttributes::accessTime, &fskit::FSItemAttributes::birthTime,
                    &fskit::FSItemAttributes::addedTime, &fskit::FSItemAttributes::backupTime}) {
    // Once both sides agree on being set, testing one of them is enough before dereferencing both.
    ASSERT_EQ((a.*time).has_value(), (b.*time).has_value());
    if ((a.*time).has_value()) {
      EXPECT_EQ((a.*time)->tv_sec, (b.*time)->tv_sec);
      EXPECT_EQ((a.*time)->tv_nsec, (b.*time)->tv_nsec);
    }
  }
}

TEST(SnapshotPacker, KeepsEveryAttributeAsGivenWhetherSetOrNot) {
  // Zero size and zero time are values that were set, so storage that took 0 to mean "not set"
  // would fail on this case.
  fskit::FSItemAttributes some;
  some.type = fskit::FSItemType::file;
  some.size = 0;
  some.modifyTime = timespec{0, 0};
  some.supportsLimitedXAttrs = true;
  const fskit::FSItemAttributes cases[] = {everyAttribute(UINT64_MAX - 3), some,
                                           fskit::FSItemAttributes{}};
  SnapshotPacker packer;
  for (const fskit::FSItemAttributes& attributes : cases) {
    // The three entries share a name and an item ID, so the size check below also shows that
    // duplicates are kept.
    packer.packEntry(fskit::FSFileName::fromString("n"), fskit::FSItemType::file, 1, 1,
                     &attributes);
  }
  const DirectorySnapshot snapshot = packer.take();
  ASSERT_EQ(snapshot.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Attributes with nothing set are still attributes, unlike none at all.
    ASSERT_TRUE(snapshot[i].attributes);
    expectSame(*snapshot[i].attributes, cases[i]);
  }
}

// Bytes the allocator has handed out and not yet been given back: small blocks and mapped ones.
size_t bytesInUse() {
  // mallinfo2 counts in size_t, where the older mallinfo uses int and can wrap on a large heap.
  const struct mallinfo2 counts = mallinfo2();
  return counts.uordblks + counts.hblkhd;
}

// What a large snapshot costs beyond its names' own bytes (names here fit in the string itself).
// Measured through the allocator's count of bytes in use, so not under a sanitizer's allocator.
TEST(SnapshotPacker, ALargeSnapshotTakesAtMost300BytesAnEntryBeyondItsNames) {
  constexpr size_t kEntries = 100000;
  const size_t before = bytesInUse();
  DirectorySnapshot snapshot;
  {
    // The inner scope destroys the packer before the second count, while the snapshot declared
    // outside it lives on, so only what the snapshot holds is measured.
    SnapshotPacker packer;
    for (size_t i = 0; i < kEntries; ++i) {
      const fskit::FSItemAttributes attributes = everyAttribute(i);
      packer.packEntry(fskit::FSFileName::fromString("f" + std::to_string(i)),
                       fskit::FSItemType::file, i, i + 1, &attributes);
    }
    snapshot = packer.take();
  }
  const size_t used = bytesInUse() - before;
  if (used == 0) GTEST_SKIP() << "the allocator in use keeps no count";
  RecordProperty("bytesPerEntry", static_cast<int>(used / kEntries));
  // The division rounds down, so up to 30,099,999 bytes pass for the 100000 entries. The longest
  // name, "f99999", has 6 characters.
  EXPECT_LE(used / kEntries, 300u);
  EXPECT_EQ(snapshot.size(), kEntries);
}

}  // namespace
}  // namespace vantu::host
