// Items, path helpers and the attribute builder: pure functions checked against known values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <tuple>
#include <utility>

#include "VantuFSExtension/VantuAttributes.h"
#include "VantuFSExtension/VantuItem.h"

namespace vantu {
namespace {

// The identifier is the 64-bit FNV-1a hash of the path's bytes, so the empty path gives the bare
// offset basis cbf29ce484222325. No Unicode normalization happens first, hence two numbers for the
// two spellings of é. "/" is not hashed but gets the reserved root number.
TEST(VantuItemTest, IdentifiersAreFNV1aOfThePathAwayFromTheReservedValues) {
  struct Case {
    std::string path;
    uint64_t identifier;
  };
  const Case cases[] = {
      {"a", 0xaf63dc4c8601ec8cULL},
      {"/a", 0x07d66707b49cd92dULL},
      {"/a/b", 0x363e289cb38ee0ccULL},
      {"", 0xcbf29ce484222325ULL},
      {"/caf\xC3\xA9", 0x79eb4a705c1a518cULL},   // é precomposed
      {"/cafe\xCC\x81", 0xd2f0c3ea8d6bdcbcULL},  // e and a combining accent: another item
      {"/", fskit::kFSItemIdentifierRootDirectory},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VantuItem::identifierForPath(c.path), c.identifier) << c.path;
  }
}

// The parent's number is the hash of the parent path: /a/b gives the number of /a from the table
// above. Only the two top levels use reserved numbers.
TEST(VantuItemTest, ParentIdentifiers) {
  EXPECT_EQ(VantuItem::parentIdentifierForPath("/"), fskit::kFSItemIdentifierParentOfRoot);
  EXPECT_EQ(VantuItem::parentIdentifierForPath("/a"), fskit::kFSItemIdentifierRootDirectory);
  EXPECT_EQ(VantuItem::parentIdentifierForPath("/a/b"), 0x07d66707b49cd92dULL);
}

// The cases cover repairs of odd input: a trailing slash is ignored (/a/b/ gives /a), a missing
// leading slash is added (a/b gives /a), and a path with nothing above it gives "/" instead of an
// empty string.
TEST(VantuItemTest, ParentPathIsAlwaysAbsoluteWithoutATrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},    {"/a", "/"}, {"/a/b", "/a"}, {"/a/b/", "/a"},
      {"a/b", "/a"}, {"//", "/"}, {"", "/"},      {"/a//b/c/", "/a/b"},
  };
  for (const auto& [path, parent] : cases) {
    EXPECT_EQ(VantuItem::parentPath(path), parent) << path;
    // "/" is left out because its two answers differ on purpose: its parent path is "/" itself,
    // but its parent identifier is the reserved parent of the root. "//" and "" stay in and yield
    // the root's identifier.
    if (path != "/") {
      EXPECT_EQ(VantuItem::parentIdentifierForPath(path), VantuItem::identifierForPath(parent))
          << path;
    }
  }
}

// The record's name "other" disagrees with its path on purpose: path and identifier must both come
// from "/a/b.txt".
TEST(VantuItemTest, ItemFromARecordKeepsThePathAndDropsTheName) {
  const VantuItem item(VantuFileStat{"/a/b.txt", "other", false, 12, Date{5}, {}});
  EXPECT_EQ(item.path, "/a/b.txt");
  EXPECT_EQ(item.identifier, VantuItem::identifierForPath("/a/b.txt"));
  EXPECT_EQ(item.size, 12);
  EXPECT_EQ(item.modifiedAt, Date{5});
  EXPECT_EQ(VantuItem(VantuFileStat{"/", "/", true, 0, std::nullopt, {}}).identifier,
            fskit::kFSItemIdentifierRootDirectory);
}

// Checks that one date fills all five time fields. The loop holds pointers to the optionals, so
// ASSERT_TRUE guards the dereferences after it; a failure there leaves only this helper and the
// calling test goes on.
void expectAllTimes(const fskit::FSItemAttributes& attributes, time_t seconds, long nanoseconds) {
  for (const auto* time : {&attributes.modifyTime, &attributes.changeTime, &attributes.accessTime,
                           &attributes.birthTime, &attributes.addedTime}) {
    ASSERT_TRUE(time->has_value());
    EXPECT_EQ((*time)->tv_sec, seconds);
    EXPECT_EQ((*time)->tv_nsec, nanoseconds);
  }
}

// Without a date every time is the epoch, not an unset field. Flags and backup time do stay unset,
// so a caller can tell "not provided" from zero. Owner and group are those of the running process.
TEST(VantuAttributesTest, RootAndFileAttributes) {
  const auto root = VantuAttributes::attributes("/", true, 0, std::nullopt);
  EXPECT_EQ(root.type, fskit::FSItemType::directory);
  EXPECT_EQ(root.mode, 040755u);
  EXPECT_EQ(root.linkCount, 2u);
  EXPECT_EQ(root.size, 0u);
  EXPECT_EQ(root.allocSize, 0u);
  EXPECT_EQ(root.fileID, 2u);
  EXPECT_EQ(root.parentID, 1u);
  EXPECT_EQ(root.uid, getuid());
  EXPECT_EQ(root.gid, getgid());
  EXPECT_EQ(root.supportsLimitedXAttrs, false);
  EXPECT_FALSE(root.flags.has_value());
  EXPECT_FALSE(root.backupTime.has_value());
  expectAllTimes(root, 0, 0);

  const auto file = VantuAttributes::attributes("/a/b", false, 5000, Date{1700000000, 250000000});
  EXPECT_EQ(file.type, fskit::FSItemType::file);
  EXPECT_EQ(file.mode, 0100644u);
  EXPECT_EQ(file.linkCount, 1u);
  // 5000 bytes need two blocks of 4096, hence 8192.
  EXPECT_EQ(file.allocSize, 8192u);
  EXPECT_EQ(file.fileID, 0x363e289cb38ee0ccULL);
  EXPECT_EQ(file.parentID, 0x07d66707b49cd92dULL);
  expectAllTimes(file, 1700000000, 250000000);

  EXPECT_EQ(VantuAttributes::attributes("/a", false, 1, std::nullopt).parentID, 2u);
}

// Allocation is the size rounded up to a multiple of 4096: 4097 gives 8192. INT64_MAX rounds up to
// 2^63, which fits only the unsigned type, so the rounding must not be done in int64_t.
TEST(VantuAttributesTest, SizesAndAllocation) {
  const std::tuple<int64_t, uint64_t, uint64_t> cases[] = {
      {0, 0, 0},
      {1, 1, 4096},
      {4096, 4096, 4096},
      {4097, 4097, 8192},
      {-5, 0, 0},  // a negative size from the helper is reported as 0
      {INT64_MAX, INT64_MAX, uint64_t{1} << 63},
  };
  for (const auto& [size, reported, allocated] : cases) {
    const auto attributes = VantuAttributes::attributes("/f", false, size, std::nullopt);
    EXPECT_EQ(attributes.size, reported) << size;
    EXPECT_EQ(attributes.allocSize, allocated) << size;
  }
}

// A date and a timespec are the same pair of integers: every time converts exactly both ways, a
// millisecond time included (200.2 s was once 200 s and 199999999 ns), and a timespec whose
// nanoseconds lie outside a second is carried into its seconds.
TEST(VantuAttributesTest, TimespecsAndDatesConvertExactly) {
  // The seconds may be negative while the nanoseconds count forward from them: -2 s plus 500000000
  // ns is -1.5 s. The last two rows are the limits of time_t, where a needless carry would
  // overflow.
  const std::pair<time_t, long> exact[] = {
      {0, 0},
      {1700000000, 250000000},
      {-2, 500000000},  // 1.5 s before the epoch
      {200, 200000000},
      {1700000000, 200000000},
      {1577966400, 123000000},
      {13574563199, 999000000},  // 2400
      {std::numeric_limits<time_t>::max(), 999999999},
      {std::numeric_limits<time_t>::min(), 0},
  };
  for (const auto& [seconds, nanoseconds] : exact) {
    const timespec time =
        VantuAttributes::timespecFor(VantuAttributes::dateFor({seconds, nanoseconds}));
    EXPECT_EQ(time.tv_sec, seconds) << seconds;
    EXPECT_EQ(time.tv_nsec, nanoseconds) << seconds;
  }
  // Carrying works in both directions: 0 s and -500000000 ns borrow a second and become -1 s and
  // 500000000 ns, while 1 s and 1500000000 ns become 2 s and 500000000 ns.
  EXPECT_EQ(VantuAttributes::dateFor({0, -500000000}), (Date{-1, 500000000}));
  EXPECT_EQ(VantuAttributes::dateFor({1, 1500000000}), (Date{2, 500000000}));
}

}  // namespace
}  // namespace vantu
