#include <gtest/gtest.h>

#include "HostTestItem.h"
#include "LinuxHost/NodeTable.h"
#include "Platform/ErrorObject.h"

namespace vantu::host {
namespace {

using testing::item;
using testing::pathOf;
constexpr NodeID kRoot = NodeTable::kRootID;
constexpr fskit::FSVolumeOpenModes kRead{fskit::FSVolumeOpenModes::read};
constexpr fskit::FSVolumeOpenModes kWrite{fskit::FSVolumeOpenModes::write};

class NodeTableTest : public ::testing::Test {
 protected:
  NodeTable table{item("/")};
};

TEST_F(NodeTableTest, EveryEntryReplyOfANameCountsOnTheSameNode) {
  const NodeTable::Entry first = table.remember(kRoot, "a", item("/a"));
  const NodeTable::Entry second = table.remember(kRoot, "a", item("/a again"));
  EXPECT_EQ(first.id, second.id);
  EXPECT_NE(first.id, kRoot);
  EXPECT_EQ(table.lookupCount(first.id), 2u);
  EXPECT_EQ(pathOf(table.item(first.id)), "/a again");  // the freshest item wins
  // A readdirplus entry counts without an item of its own and keeps the node's.
  EXPECT_EQ(table.remember(kRoot, "a", nullptr).id, first.id);
  EXPECT_EQ(table.lookupCount(first.id), 3u);
  EXPECT_EQ(pathOf(table.item(first.id)), "/a again");

  EXPECT_TRUE(table.forget(first.id, 2).empty());
  const auto reclaimed = table.forget(first.id, 1);
  ASSERT_EQ(reclaimed.size(), 1u);
  EXPECT_EQ(pathOf(reclaimed[0]), "/a again");
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.child(kRoot, "a"));
}

TEST_F(NodeTableTest, ANodeWithoutAnItemIsLookedUpByItsName) {
  const NodeID directory = table.remember(kRoot, "d", item("/d")).id;
  const NodeID listed = table.remember(directory, "x", nullptr).id;
  EXPECT_EQ(table.item(listed), nullptr);
  EXPECT_EQ(table.childItem(directory, "x"), nullptr);
  EXPECT_EQ(table.nameOf(listed), (std::pair<NodeID, std::string>{directory, "x"}));
  EXPECT_EQ(pathOf(table.resolve(listed, item("/d/x"))), "/d/x");
  EXPECT_EQ(pathOf(table.resolve(listed, item("/d/x late"))), "/d/x");  // the first one wins
  // Renamed before it was ever used: looked up under the new name.
  table.remember(kRoot, "y", nullptr);
  const NodeID moved = *table.move(kRoot, "y", directory, "z");
  EXPECT_EQ(table.nameOf(moved), (std::pair<NodeID, std::string>{directory, "z"}));
}

TEST_F(NodeTableTest, IdsAreNeverReusedForANewNodeOfTheSameName) {
  const NodeID old = table.remember(kRoot, "a", item("/a")).id;
  table.forget(old, 1);
  const NodeID renewed = table.remember(kRoot, "a", item("/a")).id;
  EXPECT_NE(old, renewed);
  EXPECT_NE(table.remember(kRoot, "b", item("/b")).id, renewed);
  EXPECT_NE(table.remember(renewed, "a", item("/a/a")).id, renewed);
}

TEST_F(NodeTableTest, ADirectoryTheKernelForgotStaysWhileANodeBelowItIsInTheTable) {
  // A removed file still open, under its hidden name: the kernel holds the file until its
  // release is answered, but may forget its directory before, and the release then removes the
  // hidden name through that directory.
  const NodeID directory = table.remember(kRoot, "d", item("/d")).id;
  const NodeID held = table.remember(directory, "held", item("/d/held")).id;
  table.hide(held, ".vantufs-open-1", item("/d/.vantufs-open-1"));
  EXPECT_TRUE(table.forget(directory, 1).empty());
  EXPECT_EQ(table.hiddenName(held), (std::pair<NodeID, std::string>{directory, ".vantufs-open-1"}));
  EXPECT_EQ(pathOf(table.item(directory)), "/d");
  // Its last child gone, it leaves too, and so does each directory above that only it held.
  const NodeID below = table.remember(directory, "e", item("/d/e")).id;
  const NodeID deeper = table.remember(below, "f", item("/d/e/f")).id;
  table.forget(below, 1);
  EXPECT_EQ(table.forget(held, 1).size(), 1u);
  EXPECT_EQ(table.size(), 4u);  // the root, d, e and f
  const auto left = table.forget(deeper, 1);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(pathOf(left[0]), "/d/e/f");
  EXPECT_EQ(pathOf(left[1]), "/d/e");
  EXPECT_EQ(pathOf(left[2]), "/d");
  EXPECT_EQ(table.size(), 1u);
  // A node moved to another directory is held by that one.
  const NodeID from = table.remember(kRoot, "from", item("/from")).id;
  const NodeID to = table.remember(kRoot, "to", item("/to")).id;
  const NodeID moving = table.remember(from, "m", item("/from/m")).id;
  table.move(from, "m", to, "m");
  EXPECT_EQ(table.forget(from, 1).size(), 1u);
  EXPECT_TRUE(table.forget(to, 1).empty());
  EXPECT_EQ(table.forget(moving, 1).size(), 2u);
  EXPECT_EQ(table.size(), 1u);
}

// The kernel's batch of forgets, taken under one hold of the lock: a directory forgotten before
// its last child in the same batch leaves with that child, each node once, in the batch's order.
TEST_F(NodeTableTest, ABatchOfForgetsLeavesTheSameNodesAsOneAtATime) {
  const NodeID directory = table.remember(kRoot, "d", item("/d")).id;
  const NodeID first = table.remember(directory, "1", item("/d/1")).id;
  const NodeID second = table.remember(directory, "2", item("/d/2")).id;
  const NodeID kept = table.remember(kRoot, "kept", item("/kept")).id;
  table.remember(kRoot, "kept", nullptr);
  const std::vector<NodeTable::Forget> batch = {
      {first, 1}, {directory, 1}, {kept, 1}, {kRoot, 1}, {second, 1}};
  const auto left = table.forget(batch);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(pathOf(left[0]), "/d/1");
  EXPECT_EQ(pathOf(left[1]), "/d/2");
  EXPECT_EQ(pathOf(left[2]), "/d");
  EXPECT_EQ(table.size(), 2u);  // the root, and "kept" with one lookup left
  EXPECT_EQ(table.lookupCount(kept), 1u);
  EXPECT_FALSE(table.child(kRoot, "d"));
}

TEST_F(NodeTableTest, TheRootStaysWhateverTheKernelForgets) {
  EXPECT_TRUE(table.forget(kRoot, 5).empty());
  EXPECT_EQ(pathOf(table.item(kRoot)), "/");
}

TEST_F(NodeTableTest, ADetachedNodeCannotReachANewFileOfItsOldName) {
  const NodeID removed = table.remember(kRoot, "f", item("/f")).id;
  table.detach(kRoot, "f");
  EXPECT_THROW(
      {
        try {
          table.item(removed);
        } catch (const platform::ErrorObject& error) {
          EXPECT_EQ(error.code(), 70);  // ESTALE
          throw;
        }
      },
      platform::ErrorObject);
  EXPECT_EQ(pathOf(table.item(removed, true)), "/f");  // still there to close and reclaim

  const NodeID created = table.remember(kRoot, "f", item("/f new")).id;
  EXPECT_NE(created, removed);
  EXPECT_EQ(pathOf(table.childItem(kRoot, "f")), "/f new");
  ASSERT_EQ(table.forget(removed, 1).size(),
            1u);  // forgetting the old one leaves the new name bound
  EXPECT_EQ(table.child(kRoot, "f"), created);
}

TEST_F(NodeTableTest, RenameMovesTheNameAndDetachesTheReplacedNode) {
  const NodeID directory = table.remember(kRoot, "d", item("/d")).id;
  const NodeID moved = table.remember(kRoot, "a", item("/a")).id;
  const NodeID replaced = table.remember(directory, "b", item("/d/b")).id;

  EXPECT_EQ(table.move(kRoot, "a", directory, "b"), moved);
  EXPECT_FALSE(table.child(kRoot, "a"));
  EXPECT_EQ(table.child(directory, "b"), moved);
  EXPECT_THROW(table.item(replaced), platform::ErrorObject);
  table.rebind(moved, item("/d/b moved"));
  EXPECT_EQ(pathOf(table.item(moved)), "/d/b moved");

  EXPECT_FALSE(table.move(kRoot, "unknown", kRoot, "x"));
}

TEST_F(NodeTableTest, DescendantsComeParentsFirst) {
  const NodeID top = table.remember(kRoot, "top", item("/top")).id;
  const NodeID middle = table.remember(top, "mid", item("/top/mid")).id;
  const NodeID leaf = table.remember(middle, "leaf", item("/top/mid/leaf")).id;
  const NodeID sibling = table.remember(top, "file", item("/top/file")).id;
  table.remember(kRoot, "elsewhere", item("/elsewhere"));
  table.opened(leaf, kWrite);

  const auto below = table.descendants(top);
  ASSERT_EQ(below.size(), 3u);
  EXPECT_EQ(below[0].id, sibling);  // names in order within one directory
  EXPECT_EQ(below[1].id, middle);
  EXPECT_EQ(below[2].id, leaf);
  EXPECT_EQ(below[2].parent, middle);
  EXPECT_EQ(below[2].name, "leaf");
  EXPECT_TRUE(below[2].hasOpenFiles);
  EXPECT_FALSE(below[1].hasOpenFiles);
}

TEST_F(NodeTableTest, ClosingReportsTheModesOtherOpenFilesKeep) {
  const NodeID file = table.remember(kRoot, "f", item("/f")).id;
  table.opened(file, kRead);
  table.opened(file, kRead);
  table.opened(file, fskit::FSVolumeOpenModes{kRead.rawValue | kWrite.rawValue});
  EXPECT_EQ(table.closed(file, kRead).rawValue, kRead.rawValue | kWrite.rawValue);
  EXPECT_EQ(table.closed(file, fskit::FSVolumeOpenModes{kRead.rawValue | kWrite.rawValue}), kRead);
  EXPECT_EQ(table.closed(file, kRead).rawValue, 0u);
}

// Each open in turn with the version it sees, and whether it may keep the page cache.
TEST_F(NodeTableTest, AnOpenKeepsThePageCacheOnlyOfAnUnchangedFile) {
  const NodeID id = table.remember(kRoot, "f", item("/f")).id;
  using Version = std::optional<NodeTable::ContentVersion>;
  const Version v1 = NodeTable::ContentVersion{10, {100, 5}};
  const Version longer = NodeTable::ContentVersion{11, {100, 5}};
  const Version touched = NodeTable::ContentVersion{11, {100, 6}};
  const std::pair<Version, bool> opens[] = {
      {v1, false},  // the first open: nothing cached yet
      {v1, true},
      {longer, false},
      {longer, true},
      {touched, false},
      {std::nullopt, false},  // unknown (or emptied by the open): never kept, and
                              // forgets
      {touched, false},
      {touched, true},
  };
  for (size_t i = 0; i < std::size(opens); ++i) {
    EXPECT_EQ(table.keepsCachedContents(id, opens[i].first), opens[i].second) << "open " << i;
  }
}

TEST(NodeTableDeathTest, ACountBelowZeroIsABug) {
  NodeTable table(item("/"));
  const NodeID file = table.remember(NodeTable::kRootID, "f", item("/f")).id;
  EXPECT_DEATH(table.forget(file, 2), "lookup count would go below zero");
  EXPECT_DEATH(table.forget(999, 1), "does not hold");
  EXPECT_DEATH(table.closed(file, kWrite), "more closes than opens");
}

}  // namespace
}  // namespace vantu::host
