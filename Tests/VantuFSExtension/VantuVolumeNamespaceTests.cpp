// The volume's creations, removals and renames (VantuVolumeNamespace.cpp) against a scripted
// helper: the request sequences that matter, a rename over an item the helper will not replace,
// and the volume's own refusals, which send nothing.

#include "Tests/VantuFSExtension/VolumeOperationFixture.h"

namespace vantu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace platform::darwin;
using Table = ScriptedHelperTable;

using NamespaceTest = ScriptedVolumeTest;

TEST_F(NamespaceTest, CreatingAFileOpensTruncatingAndKeepsTheHandleForWriting) {
  table.on("getattr", "/x", Table::ok(R"({"path":"/x","name":"X","size":0})"));
  table.once("getattr", "/x", Table::failure("ENOENT", "no such file"));
  const ItemAndName created = driver.create(driver.root(), "x", fskit::FSItemType::file);
  ASSERT_FALSE(created.error) << describe(created.error);
  EXPECT_EQ(created.vantuItem()->path, "/x");
  EXPECT_EQ(created.name, fskit::FSFileName::fromString("X"));
  // The name is looked up first, so that the truncating open empties nothing; the attributes'
  // mode is not applied.
  EXPECT_THAT(newRequests(),
              ElementsAre("getattr /x", "open /x write,create,truncate", "getattr /x"));
  EXPECT_EQ(volume->recordedHandleCounts().write, 1u);
  // Opening the new file for writing goes on through the creation's handle; the close ends it.
  ASSERT_FALSE(driver.open(created.item, kWrite));
  EXPECT_THAT(newRequests(), ElementsAre());
  ASSERT_FALSE(driver.close(created.item, 0));
  EXPECT_THAT(newRequests(), ElementsAre("release 1"));
  EXPECT_EQ(volume->recordedHandleCounts().write, 0u);
}

TEST_F(NamespaceTest, CreatingADirectoryIsAMkdir) {
  table.on("getattr", "/d/sub", Table::ok(Table::directoryRecord("/d/sub")));
  const ItemAndName created =
      driver.create(VolumeDriver::directoryItem("/d"), "sub", fskit::FSItemType::directory);
  ASSERT_FALSE(created.error) << describe(created.error);
  EXPECT_TRUE(created.vantuItem()->isDirectory);
  EXPECT_THAT(requests(), ElementsAre("mkdir /d/sub", "getattr /d/sub"));
}

TEST_F(NamespaceTest, RefusedCreationsSendNothing) {
  const auto root = driver.root();
  struct Case {
    fskit::FSItemPtr directory;
    std::string name;
    fskit::FSItemType type;
    int32_t code;
  };
  const Case cases[] = {
      {root, ".", fskit::FSItemType::file, kEINVAL},
      {root, "..", fskit::FSItemType::directory, kEINVAL},
      {root, "", fskit::FSItemType::file, kEINVAL},
      {root, "\xC3", fskit::FSItemType::file, kEINVAL},
      {VolumeDriver::fileItem("/f"), "x", fskit::FSItemType::file, kENOTDIR},
      {std::make_shared<ForeignItem>(), "x", fskit::FSItemType::file, kENOTDIR},
      {root, "link", fskit::FSItemType::symlink, kENOTSUP},
      {root, "pipe", fskit::FSItemType::fifo, kENOTSUP},
  };
  for (const Case& c : cases) {
    const ItemAndName created = driver.create(c.directory, c.name, c.type);
    EXPECT_THAT(created.error, IsOwnCheck(c.code)) << c.name;
    EXPECT_EQ(created.item, nullptr);
    EXPECT_FALSE(created.name);
  }
  int replies = 0;
  driver.operations().createSymbolicLink(
      fskit::FSFileName::fromString("l"), root, {}, fskit::FSFileName::fromString("/target"),
      [&](fskit::FSItemPtr item, std::optional<fskit::FSFileName> name, fskit::MaybeError error) {
        ++replies;
        EXPECT_EQ(item, nullptr);
        EXPECT_FALSE(name);
        EXPECT_THAT(error, IsOwnCheck(kENOTSUP));
      });
  driver.operations().createLink(
      VolumeDriver::fileItem("/f"), fskit::FSFileName::fromString("h"), root, {},
      [&](std::optional<fskit::FSFileName> name, fskit::MaybeError error) {
        ++replies;
        EXPECT_FALSE(name);
        EXPECT_THAT(error, IsOwnCheck(kENOTSUP));
      });
  EXPECT_EQ(replies, 2);
  EXPECT_THAT(requests(), IsEmpty());
}

TEST_F(NamespaceTest, AFailedGetattrAfterCreatingReleasesTheHandleAndUndoesNothingElse) {
  const ItemAndName created = driver.create(driver.root(), "x", fskit::FSItemType::file);
  EXPECT_THAT(created.error, IsPOSIXError(kENOENT));
  EXPECT_EQ(created.item, nullptr);
  EXPECT_THAT(requests(), ElementsAre("getattr /x", "open /x write,create,truncate", "getattr /x",
                                      "release 1"));
  EXPECT_EQ(volume->recordedHandleCounts().write, 0u);
}

// A file is created only where nothing has the name: the base protocol's truncating open would
// empty a file made behind the mount, so a taken name is EEXIST before anything is opened, and a
// failed look is the creation's failure.
TEST_F(NamespaceTest, CreatingAFileOverATakenNameIsRefusedUnopened) {
  table.on("getattr", "/x", Table::ok(Table::fileRecord("/x", 4)));
  table.on("getattr", "/broken", Table::failure("EIO", "disk"));
  EXPECT_THAT(driver.create(driver.root(), "x", fskit::FSItemType::file).error,
              IsPOSIXError(kEEXIST));
  EXPECT_THAT(driver.create(driver.root(), "broken", fskit::FSItemType::file).error,
              IsPOSIXError(kEIO));
  EXPECT_THAT(requests(), ElementsAre("getattr /x", "getattr /broken"));
}

class CreationExtensionsTest : public ScriptedVolumeTest {
 protected:
  CreationExtensionsTest()
      : ScriptedVolumeTest(HelperExtensions{.exclusive = true, .openRecord = true}) {}
};

// One request makes a file: exclusive, and answered with the record the item is built from.
TEST_F(CreationExtensionsTest, AFileIsMadeByOneExclusiveOpenThatAnswersItsRecord) {
  table.on("open", "/x",
           Table::ok(R"({"handle":4,"record":{"path":"/x","name":"X","isDirectory":false,)"
                     R"("size":0,"modifiedAt":"2026-01-02T03:04:05.678Z"}})"));
  const ItemAndName created = driver.create(driver.root(), "x", fskit::FSItemType::file);
  ASSERT_FALSE(created.error) << describe(created.error);
  EXPECT_EQ(created.name, fskit::FSFileName::fromString("X"));
  EXPECT_EQ(created.vantuItem()->size, 0u);
  EXPECT_EQ(created.vantuItem()->modifiedAt, Date(1767323045, 678000000));
  EXPECT_THAT(newRequests(), ElementsAre("open /x write,create,exclusive"));
  EXPECT_EQ(volume->recordedHandleCounts().write, 1u);

  // A taken name is the helper's EEXIST; an answer without a record of the path costs a getattr.
  table.on("open", "/taken", Table::failure("EEXIST", "file exists"));
  EXPECT_THAT(driver.create(driver.root(), "taken", fskit::FSItemType::file).error,
              IsPOSIXError(kEEXIST));
  table.on("open", "/odd", Table::ok(R"({"handle":5,"record":{"size":"big"}})"));
  table.on("getattr", "/odd", Table::ok(Table::fileRecord("/odd", 0)));
  EXPECT_FALSE(driver.create(driver.root(), "odd", fskit::FSItemType::file).error);
  EXPECT_THAT(newRequests(), ElementsAre("open /taken write,create,exclusive",
                                         "open /odd write,create,exclusive", "getattr /odd"));
}

TEST_F(NamespaceTest, RemoveReleasesBothHandlesThenUnlinks) {
  const auto file = VolumeDriver::fileItem("/f");
  ASSERT_FALSE(driver.open(file, kRead | kWrite));
  newRequests();
  EXPECT_FALSE(driver.remove(file, driver.root()));
  EXPECT_THAT(newRequests(), ElementsAre("release 1", "release 2", "unlink /f"));
  EXPECT_EQ(volume->recordedHandleCounts().read, 0u);
  EXPECT_EQ(volume->recordedHandleCounts().write, 0u);

  EXPECT_FALSE(driver.remove(VolumeDriver::directoryItem("/d"), driver.root()));
  EXPECT_THAT(newRequests(), ElementsAre("unlink /d"));
  EXPECT_THAT(driver.remove(std::make_shared<ForeignItem>(), driver.root()), IsOwnCheck(kEINVAL));
}

TEST_F(NamespaceTest, AFailedReleaseEndsRemoveBeforeTheUnlink) {
  const auto file = VolumeDriver::fileItem("/f");
  ASSERT_FALSE(driver.open(file, kRead | kWrite));
  table.once("release", Table::failure("EIO", "stuck"));
  newRequests();
  EXPECT_THAT(driver.remove(file, driver.root()), IsPOSIXError(kEIO));
  EXPECT_THAT(newRequests(), ElementsAre("release 1"));
  EXPECT_EQ(volume->recordedHandleCounts().read, 0u);
  EXPECT_EQ(volume->recordedHandleCounts().write, 1u);
}

TEST_F(NamespaceTest, RenameSendsTheItemsOwnPathAndTheJoinedNewPath) {
  const NameResult renamed = driver.rename(VolumeDriver::fileItem("/a/x"),
                                           VolumeDriver::directoryItem("/b"), "y", nullptr);
  ASSERT_FALSE(renamed.error) << describe(renamed.error);
  EXPECT_EQ(renamed.name, fskit::FSFileName::fromString("y"));
  EXPECT_THAT(requests(), ElementsAre("rename /a/x /b/y"));
}

TEST_F(NamespaceTest, RenameOverAnItemReleasesItsHandlesAndLetsTheHelperReplaceIt) {
  const auto moved = VolumeDriver::fileItem("/a/x");
  const auto over = VolumeDriver::fileItem("/b/y");
  ASSERT_FALSE(driver.open(moved, kWrite));
  ASSERT_FALSE(driver.open(over, kRead));
  newRequests();
  const NameResult renamed = driver.rename(moved, VolumeDriver::directoryItem("/b"), "y", over);
  ASSERT_FALSE(renamed.error) << describe(renamed.error);
  EXPECT_THAT(newRequests(), ElementsAre("release 1", "release 2", "rename /a/x /b/y"));
  EXPECT_EQ(volume->recordedHandleCounts().read + volume->recordedHandleCounts().write, 0u);
}

TEST_F(NamespaceTest, AFailedRenameOverAnItemKeepsTheItem) {
  table.on("rename", Table::failure("ENOENT", "no such item: /a/x"));
  const NameResult renamed = driver.rename(VolumeDriver::fileItem("/a/x"), driver.root(), "y",
                                           VolumeDriver::fileItem("/y"));
  EXPECT_THAT(renamed.error, IsPOSIXError(kENOENT));
  EXPECT_FALSE(renamed.name);
  EXPECT_THAT(requests(), ElementsAre("rename /a/x /y"));
}

class RenameAsideTest : public ScriptedVolumeTest {
 protected:
  static constexpr const char* kAside = "rename /b/y /b/\\.vantufs-aside-[0-9a-f]{16}";
  // The helper will not replace /b/y: its first rename of /a/x is refused with `code`.
  NameResult renameOver(const std::string& code) {
    table.once("rename", "/a/x", Table::failure(code, "in the way"));
    return driver.rename(VolumeDriver::fileItem("/a/x"), VolumeDriver::directoryItem("/b"), "y",
                         VolumeDriver::fileItem("/b/y"));
  }
  // The hidden name the over-item was last moved to.
  std::string aside() const {
    std::string last;
    for (const JSONValue& request : rawRequests()) {
      const JSONValue* newPath = request.member("newPath");
      if (newPath && newPath->asString() &&
          newPath->asString()->find("/.vantufs-aside-") != std::string::npos) {
        last = *newPath->asString();
      }
    }
    return last;
  }
};

TEST_F(RenameAsideTest, AnItemTheHelperWillNotReplaceIsMovedAsideThenRemoved) {
  for (const std::string code : {"EEXIST", "ENOTEMPTY", "EISDIR", "ENOTDIR"}) {
    SCOPED_TRACE(code);
    const NameResult renamed = renameOver(code);
    ASSERT_FALSE(renamed.error) << describe(renamed.error);
    EXPECT_EQ(renamed.name, fskit::FSFileName::fromString("y"));
    const std::vector<std::string> sent = newRequests();
    EXPECT_THAT(sent, ElementsAre("rename /a/x /b/y", ::testing::MatchesRegex(kAside),
                                  "rename /a/x /b/y", "unlink " + aside()));
  }
}

TEST_F(RenameAsideTest, OtherRefusalsAndTheMovedItemItselfAreNotMovedAside) {
  for (const std::string code : {"EACCES", "ENOENT", "EXDEV"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(renameOver(code).name);
    EXPECT_THAT(newRequests(), ElementsAre("rename /a/x /b/y"));
  }
  // A change of letter case whose over-item is the moved item: nothing to move out of the way.
  table.once("rename", Table::failure("EEXIST", "exists"));
  const auto moved = VolumeDriver::fileItem("/a/x");
  EXPECT_THAT(driver.rename(moved, VolumeDriver::directoryItem("/a"), "X", moved).error,
              IsPOSIXError(kEEXIST));
  EXPECT_THAT(newRequests(), ElementsAre("rename /a/x /a/X"));
}

TEST_F(RenameAsideTest, EveryFailedStepLeavesBothItemsWhereTheyWere) {
  // The aside move refused: nothing moved, and the first refusal is the answer.
  table.once("rename", "/b/y", Table::failure("EACCES", "locked"));
  EXPECT_THAT(renameOver("EEXIST").error, IsPOSIXError(kEEXIST));
  EXPECT_THAT(newRequests(), ElementsAre("rename /a/x /b/y", ::testing::MatchesRegex(kAside)));

  // The rename itself refused after the move aside: the over-item goes back.
  table.once("rename", "/a/x", Table::failure("EACCES", "locked"));
  EXPECT_THAT(renameOver("EEXIST").error, IsPOSIXError(kEACCES));
  EXPECT_THAT(newRequests(), ElementsAre("rename /a/x /b/y", ::testing::MatchesRegex(kAside),
                                         "rename /a/x /b/y", "rename " + aside() + " /b/y"));
}

TEST_F(RenameAsideTest, AnAsideThatCannotBeRemovedUndoesTheRename) {
  // A directory over a directory that is not empty, on a helper that will not replace either.
  table.once("unlink", Table::failure("ENOTEMPTY", "not empty"));
  const NameResult renamed = renameOver("EEXIST");
  EXPECT_THAT(renamed.error, IsPOSIXError(kENOTEMPTY));
  EXPECT_THAT(requests(),
              ElementsAre("rename /a/x /b/y", ::testing::MatchesRegex(kAside), "rename /a/x /b/y",
                          "unlink " + aside(), "rename /b/y /a/x", "rename " + aside() + " /b/y"));
}

TEST_F(RenameAsideTest, ADirectoryThatIsNotEmptyIsRefusedBeforeAnythingMoves) {
  // Moved aside, it could not be removed after the rename: two moves would be left to undo, and
  // any that failed would leave the directory and all in it under a hidden name.
  const auto renameDirectoryOver = [&] {
    table.once("rename", "/a/x", Table::failure("EEXIST", "in the way"));
    return driver.rename(VolumeDriver::directoryItem("/a/x"), VolumeDriver::directoryItem("/b"),
                         "y", VolumeDriver::directoryItem("/b/y"));
  };
  table.once("readdir", "/b/y", Table::ok("[" + Table::fileRecord("/b/y/f", 1) + "]"));
  EXPECT_THAT(renameDirectoryOver().error, IsPOSIXError(kENOTEMPTY));
  EXPECT_THAT(newRequests(), ElementsAre("rename /a/x /b/y", "readdir /b/y"));

  table.once("readdir", "/b/y", Table::ok("[]"));
  ASSERT_FALSE(renameDirectoryOver().error);
  EXPECT_THAT(newRequests(),
              ElementsAre("rename /a/x /b/y", "readdir /b/y", ::testing::MatchesRegex(kAside),
                          "rename /a/x /b/y", "unlink " + aside()));
}

TEST_F(NamespaceTest, OverItemsThatAreNotOthersAreNotUnlinked) {
  // A foreign over-item, and the moved item itself under another spelling of its name.
  const auto moved = VolumeDriver::fileItem("/a/x");
  ASSERT_FALSE(driver.rename(moved, driver.root(), "y", std::make_shared<ForeignItem>()).error);
  ASSERT_FALSE(
      driver.rename(moved, VolumeDriver::directoryItem("/a"), "X", VolumeDriver::fileItem("/a/x"))
          .error);
  EXPECT_THAT(requests(), ElementsAre("rename /a/x /y", "rename /a/x /a/X"));
}

TEST_F(NamespaceTest, RefusedRenamesSendNothing) {
  const auto item = VolumeDriver::fileItem("/a/x");
  const auto root = driver.root();
  EXPECT_THAT(driver.rename(item, VolumeDriver::fileItem("/f"), "y", nullptr).error,
              IsOwnCheck(kEINVAL));
  EXPECT_THAT(driver.rename(std::make_shared<ForeignItem>(), root, "y", nullptr).error,
              IsOwnCheck(kEINVAL));
  for (const std::string name : {".", "..", "", "\xFF"}) {
    EXPECT_THAT(driver.rename(item, root, name, nullptr).error, IsOwnCheck(kEINVAL)) << name;
  }
  EXPECT_THAT(requests(), IsEmpty());
}

// Every creation names the user it is made for (the ids the host puts in its attributes) to a
// helper that offers "owner", a hard link too, and to no other helper.
TEST(CreationCallerTest, EveryCreationNamesItsUserOnlyWhereOwnerIsOffered) {
  for (const bool withOwner : {true, false}) {
    SCOPED_TRACE(withOwner ? "owner offered" : "owner not offered");
    ScriptedHelperTable table;
    table.on("getattr", Table::ok(Table::fileRecord("/any", 0)));
    for (const std::string path : {"/f", "/d", "/l", "/h"}) {
      table.once("getattr", path, Table::failure("ENOENT", "no such item"));
    }
    ScriptedHelperPeer peer{table.responder()};
    VolumeDriver driver(makeVolume(
        std::shared_ptr<HelperClient>(peer.makeClient()),
        HelperExtensions{.symlink = true, .exclusive = true, .link = true, .owner = withOwner}));
    auto caller = [] {
      fskit::FSItemSetAttributesRequest attributes;
      attributes.uid = 5;
      attributes.gid = 6;
      return attributes;
    };
    const auto root = driver.root();
    for (const auto type : {fskit::FSItemType::file, fskit::FSItemType::directory}) {
      fskit::FSItemSetAttributesRequest attributes = caller();
      driver.operations().createItem(
          fskit::FSFileName::fromString(type == fskit::FSItemType::file ? "f" : "d"), type, root,
          attributes, [](fskit::FSItemPtr, std::optional<fskit::FSFileName>, fskit::MaybeError) {});
      // Consumed where sent: the host then sets no owner after the creation.
      EXPECT_EQ(attributes.wasConsumed(fskit::FSItemAttribute::uid), withOwner);
      EXPECT_EQ(attributes.wasConsumed(fskit::FSItemAttribute::gid), withOwner);
    }
    driver.operations().createSymbolicLink(
        fskit::FSFileName::fromString("l"), root, caller(), fskit::FSFileName::fromString("f"),
        [](fskit::FSItemPtr, std::optional<fskit::FSFileName>, fskit::MaybeError) {});
    EXPECT_FALSE(driver.link(VolumeDriver::fileItem("/f"), "h", root, caller()).error);
    const std::string ids = withOwner ? " uid=5 gid=6" : "";
    std::vector<std::string> creations;
    for (const std::string& request : summaries(peer.requests())) {
      if (request.rfind("getattr", 0) != 0 && request.rfind("release", 0) != 0) {
        creations.push_back(request);
      }
    }
    EXPECT_THAT(creations, ElementsAre("open /f write,create,exclusive" + ids, "mkdir /d" + ids,
                                       "symlink /l -> f" + ids, "link /h -> /f" + ids));
  }
}

}  // namespace
}  // namespace vantu::testing
