// The decisions the host makes for the kernel, driven against an in-memory volume without a
// mount: create-or-open, where an append lands, what a rename rebinds, and the lookup counts of a
// readdirplus reply.
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <memory>

#include "FakeVolume.h"
#include "LinuxHost/Creation.h"
#include "LinuxHost/DirectoryReply.h"
#include "LinuxHost/ExtendedAttributes.h"
#include "LinuxHost/HostError.h"
#include "LinuxHost/LinuxErrno.h"
#include "LinuxHost/MountedVolume.h"
#include "LinuxHost/NodeItems.h"
#include "LinuxHost/NodeTable.h"
#include "LinuxHost/OpenFiles.h"
#include "LinuxHost/Renaming.h"
#include "Platform/ErrorObject.h"

namespace vantu::host {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeVolume;
using testing::pathOf;
constexpr NodeID kRoot = NodeTable::kRootID;

class HostDecisionTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeVolume> fake = std::make_shared<FakeVolume>();
  MountedVolume volume{fake};
  NodeTable nodes{fake->root()};

  // A node the kernel knows for `name` in `parent`, with its item.
  NodeID known(NodeID parent, const std::string& name) {
    const fskit::FSItemPtr directory = itemOf(nodes, volume, parent);
    return nodes.remember(parent, name, lookupIfPresent(volume, name, directory)).id;
  }
};

int refusal(const std::function<void()>& body) {
  try {
    body();
  } catch (const HostError& error) {
    return error.number;
  } catch (const platform::ErrorObject& error) {  // the volume's own refusal, passed on
    return linuxErrno(error);
  }
  return 0;
}

TEST_F(HostDecisionTest, CreateMakesAnAbsentFileAndOpensOneThatAppearedMeanwhile) {
  struct Case {
    const char* what;
    bool exists;
    int flags;
    mode_t mode;
    bool offerSnapshots;
    std::vector<std::string> calls;
    int refused;
    std::string contents;
  };
  const Case cases[] = {
      {"new file", false, O_CREAT | O_WRONLY, 0644, true, {"create /f"}, 0, ""},
      {"new file, no snapshot", false, O_CREAT, 0644, false, {"create /f", "getattr /f"}, 0, ""},
      {"new private file", false, O_CREAT, 0600, true, {"create /f", "setattr /f mode=600"}, 0, ""},
      {"appeared meanwhile",
       true,
       O_CREAT | O_WRONLY,
       0644,
       true,
       {"create /f", "lookup /f"},
       0,
       "kept"},
      {"appeared, O_TRUNC",
       true,
       O_CREAT | O_TRUNC,
       0644,
       true,
       {"create /f", "lookup /f", "setattr /f size=0"},
       0,
       ""},
      {"appeared, O_EXCL", true, O_CREAT | O_EXCL, 0644, true, {"create /f"}, EEXIST, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = std::make_shared<FakeVolume>();
    MountedVolume mounted(fake);
    fake->offerSnapshots = c.offerSnapshots;
    if (c.exists) fake->addFile("/f", "kept");
    std::optional<CreatedFile> created;
    EXPECT_EQ(
        refusal([&] { created = createOrOpenFile(mounted, "f", fake->root(), c.flags, c.mode); }),
        c.refused);
    EXPECT_THAT(fake->takeCalls(), ElementsAreArray(c.calls));
    ASSERT_TRUE(fake->exists("/f"));
    EXPECT_EQ(fake->contents("/f"), c.contents);
    if (!c.refused) {
      EXPECT_EQ(pathOf(created->item), "/f");
      EXPECT_EQ(created->attributes.size, c.contents.size());
    }
  }
}

// A volume that creates with the asked permissions (a helper offering "mode") consumes them: the
// host then sets nothing after the creation.
TEST_F(HostDecisionTest, AVolumeThatCreatesWithTheModeNeedsNoChmodAfter) {
  fake->createsWithMode = true;
  const CreatedFile created = createOrOpenFile(volume, "f", fake->root(), O_CREAT, 0100600);
  EXPECT_EQ(pathOf(created.item), "/f");
  EXPECT_THAT(fake->takeCalls(), ElementsAre("create /f mode=600"));
}

TEST_F(HostDecisionTest, AnAppendLandsAtTheVolumesSizeAndOtherWritesWhereTheyAsk) {
  fake->addFile("/log", "0123456789");
  const fskit::FSItemPtr item = lookupIfPresent(volume, "log", fake->root());
  EXPECT_EQ(writeOffset(volume, item, 4, /*append=*/true), 10);
  EXPECT_EQ(writeOffset(volume, item, 4, /*append=*/false), 4);
  EXPECT_EQ(writeOffset(volume, item, 0, /*append=*/false), 0);
  // The file handle carries the append flag and the modes.
  const uint64_t handle = fileHandle(openModes(O_WRONLY | O_APPEND), O_WRONLY | O_APPEND);
  EXPECT_TRUE(appends(handle));
  EXPECT_EQ(modesOf(handle), fskit::FSVolumeOpenModes{fskit::FSVolumeOpenModes::write});
  EXPECT_FALSE(appends(fileHandle(openModes(O_RDWR), O_RDWR)));
}

// Only a write-only open without the writeback cache writes past the page cache, and its handle
// says so; such a write takes the set-id bits away as the kernel's own would.
TEST_F(HostDecisionTest, AWriteOnlyOpenWritesDirectlyAndItsWritesTakeTheSetIdBitsAway) {
  EXPECT_TRUE(writesDirectly(O_WRONLY | O_APPEND, /*writebackCache=*/false));
  EXPECT_FALSE(writesDirectly(O_WRONLY, /*writebackCache=*/true));
  EXPECT_FALSE(writesDirectly(O_RDWR, /*writebackCache=*/false));
  const uint64_t handle = fileHandle(openModes(O_WRONLY), O_WRONLY, /*direct=*/true);
  EXPECT_TRUE(writesDirectly(handle));
  EXPECT_EQ(modesOf(handle), fskit::FSVolumeOpenModes{fskit::FSVolumeOpenModes::write});
  EXPECT_FALSE(writesDirectly(fileHandle(openModes(O_WRONLY), O_WRONLY)));

  const struct {
    uint32_t shown;
    std::optional<uint32_t> after;
  } cases[] = {
      {S_IFREG | 04755, 0755},          // set-user-id
      {S_IFREG | 06775, 0775},          // both, the group may execute
      {S_IFREG | 02745, std::nullopt},  // set-group-id without group execute is kept
      {S_IFREG | 06745, 02745},
      {S_IFREG | 0644, std::nullopt},
      {S_IFDIR | 06775, std::nullopt},  // only regular files
      {0, std::nullopt},                // nothing shown yet
  };
  for (const auto& one : cases) {
    EXPECT_EQ(modeAfterWrite(one.shown), one.after) << std::oct << one.shown;
  }
}

// A file opened for reading and writing asks for its write handle only; the read one comes with
// the first read. Its closes still give back both (the node counts the read mode).
TEST_F(HostDecisionTest, AReadWriteOpenAsksTheVolumeForTheWriteHandleOnly) {
  fake->addFile("/db", "pages");
  const NodeID id = known(kRoot, "db");
  const fskit::FSItemPtr item = nodes.item(id);
  fake->takeCalls();
  openNode(nodes, volume, id, item, openModes(O_RDWR));
  openNode(nodes, volume, id, item, openModes(O_RDONLY));
  EXPECT_THAT(fake->takeCalls(), ElementsAre("open /db 2", "open /db 1"));
  closeNode(nodes, volume, id, openModes(O_RDWR));
  closeNode(nodes, volume, id, openModes(O_RDONLY));
  EXPECT_THAT(fake->takeCalls(), ElementsAre("close /db 1", "close /db 0"));
}

TEST_F(HostDecisionTest, ARenamedDirectoryTakesEveryKnownNodeBelowItAlong) {
  fake->addDirectory("/d");
  fake->addDirectory("/d/sub");
  fake->addFile("/d/sub/f", "x");
  fake->addFile("/b", "replaced");
  const NodeID d = known(kRoot, "d");
  const NodeID sub = known(d, "sub");
  const NodeID f = known(sub, "f");
  const NodeID listed = nodes.remember(sub, "g", nullptr).id;  // a readdirplus node, no item
  fake->addFile("/d/sub/g");

  renameEntry(nodes, volume, kRoot, "d", kRoot, "e", false);
  EXPECT_EQ(pathOf(nodes.item(d)), "/e");
  EXPECT_EQ(pathOf(nodes.item(sub)), "/e/sub");
  EXPECT_EQ(pathOf(nodes.item(f)), "/e/sub/f");
  EXPECT_EQ(pathOf(itemOf(nodes, volume, listed)), "/e/sub/g");  // looked up under its new path
  EXPECT_EQ(nodes.child(kRoot, "e"), d);
  EXPECT_FALSE(nodes.child(kRoot, "d"));

  // A file renamed over a known one: the replaced node is detached, its name goes to the mover.
  const NodeID b = known(kRoot, "b");
  EXPECT_EQ(refusal([&] { renameEntry(nodes, volume, d, "sub", kRoot, "b", true); }), EEXIST);
  EXPECT_TRUE(fake->exists("/e/sub"));
  renameEntry(nodes, volume, d, "sub", kRoot, "b", false);
  EXPECT_EQ(nodes.child(kRoot, "b"), sub);
  EXPECT_THROW(nodes.item(b), platform::ErrorObject);  // ESTALE for the replaced node
  EXPECT_EQ(pathOf(nodes.item(f)), "/b/f");
}

// A file replaced by a rename while open moves to a hidden name first; when the rename then
// fails, it gets its name back, so the failed rename loses nothing.
TEST_F(HostDecisionTest, AnOpenFileARenameWouldReplaceIsHiddenAndComesBackWhenTheRenameFails) {
  fake->addFile("/a", "new");
  fake->addFile("/b", "open");
  const NodeID a = known(kRoot, "a");
  const NodeID b = known(kRoot, "b");
  nodes.opened(b, fskit::FSVolumeOpenModes{fskit::FSVolumeOpenModes::read});

  fake->refusedRenameTarget = "/b";
  EXPECT_THROW(renameEntry(nodes, volume, kRoot, "a", kRoot, "b", false), platform::ErrorObject);
  EXPECT_EQ(fake->contents("/b"), "open");
  EXPECT_EQ(pathOf(nodes.item(b)), "/b");
  EXPECT_EQ(nodes.child(kRoot, "b"), b);
  EXPECT_FALSE(nodes.hiddenName(b));

  renameEntry(nodes, volume, kRoot, "a", kRoot, "b", false);
  EXPECT_EQ(fake->contents("/b"), "new");
  const auto hidden = nodes.hiddenName(b);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(fake->contents("/" + hidden->second), "open");  // readable until its last close
  EXPECT_EQ(nodes.child(kRoot, "b"), a);
}

TEST_F(HostDecisionTest, NodesBelowARenamedDirectoryMayBeForgottenInTheMiddleOfIt) {
  fake->addDirectory("/d");
  fake->addDirectory("/d/sub");
  fake->addFile("/d/sub/f");
  fake->addFile("/d/sub/h");
  const NodeID d = known(kRoot, "d");
  const NodeID sub = known(d, "sub");
  const NodeID f = known(sub, "f");
  const NodeID h = known(sub, "h");
  // The kernel forgets the file while the rename follows its directory, and then the directory
  // itself while its other child is followed: nothing aborts, and what is left is rebound.
  fake->beforeLookup = [&](const std::string& path) {
    if (path == "/e/sub") nodes.forget(f, 1);
    if (path == "/e/sub/h") nodes.forget(sub, 1);
  };
  renameEntry(nodes, volume, kRoot, "d", kRoot, "e", false);
  EXPECT_EQ(pathOf(nodes.item(d)), "/e");
  EXPECT_EQ(nodes.lookupCount(f), 0u);
  EXPECT_EQ(nodes.lookupCount(sub), 0u);
  EXPECT_EQ(pathOf(nodes.item(h)), "/e/sub/h");
  EXPECT_EQ(nodes.size(), 4u);  // the root, d, h, and sub, which stays while h is below it
}

TEST_F(HostDecisionTest, AReaddirplusReplyCountsExactlyTheEntriesThatFit) {
  auto snapshot = std::make_shared<DirectorySnapshot>();
  for (const char* name : {".", "..", "a", "b", "c"}) {
    snapshot->push_back(DirectoryEntry{name, fskit::FSItemType::file, 7, SnapshotAttributes()});
  }
  const auto entrySize = [](const char* name) {
    return fuse_add_direntry_plus(nullptr, nullptr, 0, name, nullptr, 0);
  };
  const size_t fitsThree = entrySize(".") + entrySize("..") + entrySize("a") + entrySize("b") - 1;
  const EntryTimeouts timeouts{1.0, 1.0};

  const DirectoryReply reply = fillDirectoryReply(nodes, kRoot, DirectoryStream::Slice{snapshot, 0},
                                                  fitsThree, true, timeouts, 4096);
  EXPECT_EQ(reply.bytes.size(), entrySize(".") + entrySize("..") + entrySize("a"));
  ASSERT_EQ(reply.counted.size(), 1u);  // "." and ".." carry no node
  EXPECT_EQ(nodes.child(kRoot, "a"), reply.counted[0]);
  EXPECT_EQ(nodes.lookupCount(reply.counted[0]), 1u);
  EXPECT_FALSE(nodes.child(kRoot, "b"));  // did not fit: neither sent nor counted

  // The next read resumes at "b"; a plain readdir reply makes no nodes.
  const DirectoryReply rest = fillDirectoryReply(nodes, kRoot, DirectoryStream::Slice{snapshot, 3},
                                                 4096, true, timeouts, 4096);
  EXPECT_EQ(rest.counted.size(), 2u);
  const size_t before = nodes.size();
  const DirectoryReply plain = fillDirectoryReply(nodes, kRoot, DirectoryStream::Slice{snapshot, 0},
                                                  4096, false, timeouts, 4096);
  EXPECT_TRUE(plain.counted.empty());
  EXPECT_EQ(nodes.size(), before);
}

// getxattr and listxattr: the size probe gets the length, a buffer too small ERANGE, and an
// answer no buffer can take E2BIG, probe or not.
TEST(ExtendedAttributeDecisions, SizedAnswers) {
  struct Case {
    size_t length, room;
    int refused;  // 0: answered
    SizedAnswer answer;
  };
  const Case cases[] = {
      {6, 0, 0, SizedAnswer::length},
      {0, 0, 0, SizedAnswer::length},
      {6, 6, 0, SizedAnswer::bytes},
      {6, 100, 0, SizedAnswer::bytes},
      {6, 5, ERANGE, {}},
      {kMostXattrValueBytes, 0, 0, SizedAnswer::length},
      {kMostXattrValueBytes + 1, 0, E2BIG, {}},
      {kMostXattrValueBytes + 1, 1 << 20, E2BIG, {}},
  };
  for (const Case& c : cases) {
    SizedAnswer answer{};
    EXPECT_EQ(refusal([&] { answer = sizedAnswer(c.length, c.room, kMostXattrValueBytes); }),
              c.refused)
        << c.length << " bytes into " << c.room;
    if (c.refused == 0) {
      EXPECT_EQ(answer, c.answer) << c.length << " bytes into " << c.room;
    }
  }
}

TEST(ExtendedAttributeDecisions, SetFlagsAndNameList) {
  EXPECT_EQ(setPolicy(0), fskit::FSSetXattrPolicy::alwaysSet);
  EXPECT_EQ(setPolicy(XATTR_CREATE), fskit::FSSetXattrPolicy::mustCreate);
  EXPECT_EQ(setPolicy(XATTR_REPLACE), fskit::FSSetXattrPolicy::mustReplace);
  EXPECT_EQ(refusal([] { setPolicy(4); }), EINVAL);
  EXPECT_TRUE(bothSetFlags(XATTR_CREATE | XATTR_REPLACE));
  EXPECT_FALSE(bothSetFlags(XATTR_CREATE));
  const std::string list =
      nameList({fskit::FSFileName::fromString("user.a"), fskit::FSFileName::fromString("u.b")});
  EXPECT_EQ(list, std::string("user.a\0u.b\0", 11));
  EXPECT_EQ(nameList({}), "");
}

}  // namespace
}  // namespace vantu::host
