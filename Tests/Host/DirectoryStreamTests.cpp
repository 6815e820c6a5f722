/*
 * Checks that a directory listing stays stable over many small reads. DirectoryStream asks a
 * callback for a whole snapshot and then answers offsets from it, while SnapshotPacker builds such
 * a snapshot entry by entry. The callbacks count their calls, and the entry names carry the call
 * number, so a test can tell which enumeration a slice came from.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "FSKit/FSFileName.h"
#include "LinuxHost/DirectoryStream.h"

namespace vantu::host {
namespace {

// An enumeration that counts its calls and lists `size` entries named after the call.
struct CountingEnumeration {
  size_t size;
  int calls = 0;
  DirectorySnapshot operator()() {
    ++calls;
    DirectorySnapshot snapshot;
    for (size_t i = 0; i < size; ++i) {
      snapshot.push_back(DirectoryEntry{"call" + std::to_string(calls) + "-" + std::to_string(i),
                                        fskit::FSItemType::file, 100 + i, std::nullopt});
    }
    return snapshot;
  }
};

TEST(DirectoryStream, ServesTheKernelsSmallReadsFromOneEnumeration) {
  DirectoryStream stream;
  CountingEnumeration enumeration{10000};
  auto enumerate = [&] { return enumeration(); };

  // The kernel reads on from the offset of the last entry it took (position + 1).
  uint64_t offset = 0;
  size_t served = 0;
  while (true) {
    const DirectoryStream::Slice slice = stream.read(offset, enumerate);
    // A slice that starts at the snapshot's size is the end mark, so this test must come before
    // the slice is indexed below.
    if (slice.first == slice.snapshot->size()) break;
    ASSERT_EQ(slice.first, offset);
    // 10000 is no multiple of 37: 270 full takes cover 9990 entries and the last takes 10. Without
    // the minimum, served would end above 10000.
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
  EXPECT_EQ(stream.read(2, enumerate).first, 2u);
  EXPECT_EQ(enumeration.calls, 1);
  const DirectoryStream::Slice rewound = stream.read(0, enumerate);
  EXPECT_EQ((*rewound.snapshot)[0].name, "call2-0");
  EXPECT_EQ(enumeration.calls, 2);
  // Past the end: nothing left, no new enumeration.
  const DirectoryStream::Slice end = stream.read(50, enumerate);
  // Offset 50 lies beyond the 3 entries, so first is brought back to 3, the snapshot's size.
  EXPECT_EQ(end.first, end.snapshot->size());
  EXPECT_EQ(enumeration.calls, 2);
}

TEST(DirectoryStream, AFailedEnumerationIsThrownAndTriedAgainNextTime) {
  DirectoryStream stream;
  int calls = 0;
  auto failing = [&]() -> DirectorySnapshot {
    ++calls;
    throw std::runtime_error("helper closed stdout");
  };
  EXPECT_THROW(stream.read(0, failing), std::runtime_error);
  // A later read (the kernel may seek to any offset it was given before) enumerates again.
  CountingEnumeration enumeration{2};
  // The failed read left no snapshot to serve from, so even offset 1, not just 0, has to
  // enumerate.
  EXPECT_EQ(stream.read(1, [&] { return enumeration(); }).first, 1u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(enumeration.calls, 1);
}

TEST(SnapshotPacker, AcceptsEveryEntryWithItsAttributes) {
  SnapshotPacker packer;
  fskit::FSItemAttributes attributes;
  attributes.size = 42;
  EXPECT_TRUE(packer.packEntry(fskit::FSFileName::fromString("."), fskit::FSItemType::directory, 2,
                               1, nullptr));
  // The byte 0xff cannot occur in UTF-8, so this name survives only if it is carried as raw bytes.
  EXPECT_TRUE(packer.packEntry(fskit::FSFileName(std::string("\xff-bytes")),
                               fskit::FSItemType::file, 77, 2, &attributes));
  const DirectorySnapshot snapshot = packer.take();
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].name, ".");
  // A null attributes pointer becomes an empty optional, not a set of default attributes.
  EXPECT_FALSE(snapshot[0].attributes);
  EXPECT_EQ(snapshot[1].name, "\xff-bytes");
  EXPECT_EQ(snapshot[1].type, fskit::FSItemType::file);
  EXPECT_EQ(snapshot[1].itemID, 77u);
  ASSERT_TRUE(snapshot[1].attributes);
  EXPECT_EQ(snapshot[1].attributes->size, 42u);
}

}  // namespace
}  // namespace vantu::host
