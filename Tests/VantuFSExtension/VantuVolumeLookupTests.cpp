// The volume's lookups (VantuVolumeLookup.cpp) against a scripted helper: dot and dot-dot
// answered locally, a name as a getattr of the joined path, refusals and helper errors, reclaim
// and symbolic links.

#include "Tests/VantuFSExtension/VolumeOperationFixture.h"

namespace vantu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace platform::darwin;
using Table = ScriptedHelperTable;

using LookupTest = ScriptedVolumeTest;

// The checks on requests() at the end cover all three lookups, so a round trip to the helper for
// any of them fails the test.
TEST_F(LookupTest, DotAndDotDotAreAnsweredLocally) {
  const auto directory = VolumeDriver::directoryItem("/a/b");
  const ItemAndName dot = driver.lookup(directory, ".");
  // Compares the item pointers: dot hands back the very object it was given, not a new item for
  // the same path.
  EXPECT_EQ(dot.item, directory);
  EXPECT_EQ(dot.name, fskit::FSFileName::fromString("."));

  const ItemAndName up = driver.lookup(directory, "..");
  ASSERT_NE(up.vantuItem(), nullptr);
  EXPECT_EQ(up.vantuItem()->path, "/a");
  // The identifier is written out as a literal, so a change in how a path is turned into an
  // identifier fails here instead of passing unnoticed.
  EXPECT_EQ(up.vantuItem()->identifier, 0x07d66707b49cd92dULL);
  EXPECT_TRUE(up.vantuItem()->isDirectory);
  EXPECT_EQ(up.name, fskit::FSFileName::fromString(".."));

  const auto root = driver.root();
  const ItemAndName rootParent = driver.lookup(root, "..");
  // The root is its own parent by path and identifier, yet the answer is a separate object, so the
  // two may not be compared by pointer.
  EXPECT_EQ(rootParent.vantuItem()->path, "/");
  EXPECT_EQ(rootParent.vantuItem()->identifier, 2u);
  EXPECT_NE(rootParent.item, root);
  EXPECT_THAT(requests(), IsEmpty());
}

TEST_F(LookupTest, ANameBecomesAGetattrOfTheJoinedPath) {
  table.on("getattr", "/a/readme", Table::ok(R"({"path":"/a/README","name":"README","size":3})"));
  const ItemAndName found = driver.lookup(VolumeDriver::directoryItem("/a"), "readme");
  ASSERT_FALSE(found.error) << describe(found.error);
  // The helper's spelling of the name and its path win.
  EXPECT_EQ(found.name, fskit::FSFileName::fromString("README"));
  EXPECT_EQ(found.vantuItem()->path, "/a/README");
  // The identifier follows the path the helper answered, not the one asked for, so "readme" and
  // "README" lead to the same identifier.
  EXPECT_EQ(found.vantuItem()->identifier, VantuItem::identifierForPath("/a/README"));
  EXPECT_EQ(found.vantuItem()->size, 3);

  // Nothing is cached between lookups: the second sends its own getattr and builds a new item.
  // Only the identifier ties the two objects together.
  const ItemAndName again = driver.lookup(VolumeDriver::directoryItem("/a"), "readme");
  EXPECT_NE(again.item, found.item);
  EXPECT_EQ(again.vantuItem()->identifier, found.vantuItem()->identifier);
  // Only the request matters here: joining to the root must give "/x", not "//x".
  driver.lookup(driver.root(), "x");
  EXPECT_THAT(requests(), ElementsAre("getattr /a/readme", "getattr /a/readme", "getattr /x"));
}

TEST_F(LookupTest, RefusalsAndHelperErrors) {
  table.on("getattr", "/unknown", Table::failure("ETRYLATER", "try later"));
  table.on("getattr", "/null", Table::ok("null"));
  const auto root = driver.root();
  EXPECT_THAT(driver.lookup(VolumeDriver::fileItem("/f"), "x").error, IsOwnCheck(kENOTDIR));
  EXPECT_THAT(driver.lookup(std::make_shared<ForeignItem>(), "x").error, IsOwnCheck(kENOTDIR));
  // Both the item and the name are wrong here. ENOTDIR shows that the directory is checked before
  // the name.
  EXPECT_THAT(driver.lookup(VolumeDriver::fileItem("/f"), "").error, IsOwnCheck(kENOTDIR));
  EXPECT_THAT(driver.lookup(root, "").error, IsOwnCheck(kEINVAL));
  // The byte 0xFF never occurs in UTF-8, so this name cannot be turned into a path to send.
  EXPECT_THAT(driver.lookup(root, fskit::FSFileName("\xFF")).error, IsOwnCheck(kEINVAL));
  EXPECT_THAT(requests(), IsEmpty());

  const ItemAndName missing = driver.lookup(root, "missing");
  EXPECT_THAT(missing.error, IsPOSIXError(kENOENT));
  EXPECT_EQ(missing.error->description(), "no such item: /missing");
  EXPECT_EQ(missing.item, nullptr);
  EXPECT_FALSE(missing.name);
  // ETRYLATER has no errno of its own in the mapping and comes out as EIO.
  EXPECT_THAT(driver.lookup(root, "unknown").error, IsPOSIXError(kEIO));
  // A successful answer that holds no record is reported in the adapter's own error domain, not as
  // a POSIX error.
  const fskit::MaybeError protocol = driver.lookup(root, "null").error;
  ASSERT_TRUE(protocol);
  EXPECT_EQ(protocol->domain(), kAdapterErrorDomain);
  EXPECT_EQ(protocol->code(), 2);
}

TEST_F(LookupTest, ReclaimAndSymbolicLinks) {
  const auto file = VolumeDriver::fileItem("/f");
  ASSERT_FALSE(driver.open(file, kRead));
  bool reclaimed = false;
  driver.operations().reclaimItem(file, [&](fskit::MaybeError error) {
    EXPECT_FALSE(error);
    reclaimed = true;
  });
  EXPECT_TRUE(reclaimed);
  // Reclaiming the item leaves its read handle recorded; releasing handles is left to close and
  // remove.
  EXPECT_EQ(volume->recordedHandleCounts().read, 1u);
  for (const auto& item : {file, driver.root(), VolumeDriver::directoryItem("/d")}) {
    // Replies are counted, not flagged, so that a second reply would fail too. The count is read
    // right after the call, so the reply must come before readSymbolicLink returns.
    int replies = 0;
    driver.operations().readSymbolicLink(
        item, [&](std::optional<fskit::FSFileName> name, fskit::MaybeError error) {
          ++replies;
          EXPECT_FALSE(name);
          EXPECT_THAT(error, IsOwnCheck(kEINVAL));
        });
    EXPECT_EQ(replies, 1);
  }
}

}  // namespace
}  // namespace vantu::testing
