// The volume's attributes (VantuVolumeAttributes.cpp) against a scripted helper: the root's and
// a file's, setting them in order and consuming exactly those applied, and the permission bits
// records show and creations send where the helper offers "mode".

#include "Tests/VantuFSExtension/VolumeOperationFixture.h"

namespace vantu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace platform::darwin;
using Table = ScriptedHelperTable;

using AttributesTest = ScriptedVolumeTest;

TEST_F(AttributesTest, RootFromItsOwnFieldsAndFilesFromAFreshGetattr) {
  const AttributesResult root = driver.getAttributes(driver.root());
  ASSERT_TRUE(root.attributes);
  EXPECT_EQ(root.attributes->fileID, 2u);
  EXPECT_EQ(root.attributes->parentID, 1u);
  EXPECT_EQ(root.attributes->mode, 040755u);
  EXPECT_THAT(requests(), IsEmpty());

  table.on("getattr", "/a/b",
           Table::ok(Table::fileRecord("/a/b", 5000, "2023-11-14T22:13:20.250Z")));
  // The item says 10 bytes; the helper's answer is what counts.
  const AttributesResult file = driver.getAttributes(VolumeDriver::fileItem("/a/b", 10));
  ASSERT_TRUE(file.attributes) << describe(file.error);
  EXPECT_EQ(file.attributes->type, fskit::FSItemType::file);
  EXPECT_EQ(file.attributes->mode, 0100644u);
  EXPECT_EQ(file.attributes->linkCount, 1u);
  EXPECT_EQ(file.attributes->size, 5000u);
  EXPECT_EQ(file.attributes->allocSize, 8192u);
  EXPECT_EQ(file.attributes->fileID, 0x363e289cb38ee0ccULL);
  EXPECT_EQ(file.attributes->parentID, 0x07d66707b49cd92dULL);
  EXPECT_EQ(file.attributes->modifyTime->tv_sec, 1700000000);
  EXPECT_EQ(file.attributes->birthTime->tv_nsec, 250000000);
  EXPECT_THAT(requests(), ElementsAre("getattr /a/b"));
}

TEST_F(AttributesTest, ARecordWithoutADateGivesTheEpochAndFailuresGiveNoAttributes) {
  table.on("getattr", "/undated", Table::ok(R"({"path":"/undated","size":1})"));
  table.on("getattr", "/denied", Table::failure("EACCES", "no"));
  const AttributesResult undated = driver.getAttributes(VolumeDriver::fileItem("/undated"));
  ASSERT_TRUE(undated.attributes);
  for (const auto* time : {&undated.attributes->modifyTime, &undated.attributes->accessTime,
                           &undated.attributes->changeTime, &undated.attributes->birthTime,
                           &undated.attributes->addedTime}) {
    EXPECT_EQ((*time)->tv_sec, 0);
    EXPECT_EQ((*time)->tv_nsec, 0);
  }
  const AttributesResult denied = driver.getAttributes(VolumeDriver::fileItem("/denied"));
  EXPECT_THAT(denied.error, IsPOSIXError(kEACCES));
  EXPECT_FALSE(denied.attributes);
  EXPECT_THAT(driver.getAttributes(std::make_shared<ForeignItem>()).error, IsOwnCheck(kEINVAL));
}

TEST_F(AttributesTest, SetAttributesResizesThenChmodsThenSetsTheTimeAndConsumesExactlyThose) {
  table.on("getattr", "/f", Table::ok(Table::fileRecord("/f", 0)));
  fskit::FSItemSetAttributesRequest request;
  request.size = 0;
  request.mode = 0104755;
  request.modifyTime = timespec{1700000000, 500000000};
  request.uid = 12;  // ignored: ownership is not changed
  request.accessTime = timespec{1, 0};
  const AttributesResult result = driver.setAttributes(request, VolumeDriver::fileItem("/f"));
  ASSERT_TRUE(result.attributes) << describe(result.error);
  // The reported mode stays 0644 whatever chmod sent.
  EXPECT_EQ(result.attributes->mode, 0100644u);
  EXPECT_EQ(request.consumedAttributes, 64u | 2u | 2048u);
  EXPECT_THAT(requests(),
              ElementsAre("open /f write,create,truncate", "flush 1", "release 1", "chmod /f 4755",
                          "utimes /f 2023-11-14T22:13:20.500Z", "getattr /f"));
}

TEST_F(AttributesTest, SetAttributesStopsAtTheFirstFailure) {
  table.on("chmod", Table::failure("EPERM", "not yours"));
  fskit::FSItemSetAttributesRequest request;
  request.mode = 0600;
  request.modifyTime = timespec{1, 0};
  EXPECT_THAT(driver.setAttributes(request, VolumeDriver::fileItem("/f")).error,
              IsPOSIXError(kEPERM));
  EXPECT_EQ(request.consumedAttributes, 0u);
  EXPECT_THAT(requests(), ElementsAre("chmod /f 600"));
}

TEST_F(AttributesTest, ASizeOnADirectoryIsNeitherAppliedNorConsumed) {
  table.on("getattr", "/d", Table::ok(Table::directoryRecord("/d")));
  fskit::FSItemSetAttributesRequest request;
  request.size = 0;
  const AttributesResult result = driver.setAttributes(request, VolumeDriver::directoryItem("/d"));
  EXPECT_TRUE(result.attributes) << describe(result.error);
  EXPECT_EQ(request.consumedAttributes, 0u);
  EXPECT_THAT(requests(), ElementsAre("getattr /d"));
}

TEST_F(AttributesTest, ASizeBeyondTheSigned64BitRangeIsTooLarge) {
  fskit::FSItemSetAttributesRequest request;
  request.size = uint64_t{1} << 63;
  EXPECT_THAT(driver.setAttributes(request, VolumeDriver::fileItem("/f")).error,
              IsOwnCheck(kEFBIG));
  EXPECT_EQ(request.consumedAttributes, 0u);
  EXPECT_THAT(requests(), IsEmpty());
}

// With "setattr" offered, a change of attributes is one request, whatever it holds, answered
// with the record the reply is built from.
class SetattrExtensionTest : public ScriptedVolumeTest {
 protected:
  explicit SetattrExtensionTest(HelperExtensions extensions = {.truncate = true,
                                                               .mode = true,
                                                               .owner = true,
                                                               .times = true,
                                                               .setattr = true})
      : ScriptedVolumeTest(extensions) {}
  static std::string record(const std::string& path, int64_t size, uint32_t mode) {
    return R"({"path":")" + path + R"(","size":)" + std::to_string(size) +
           R"(,"modifiedAt":"2023-11-14T22:13:20.500Z","mode":)" + std::to_string(mode) +
           R"(,"uid":7,"gid":8})";
  }
};

TEST_F(SetattrExtensionTest, EveryChangeIsOneRequestAnsweredWithTheRecord) {
  table.on("setattr", "/f", Table::ok(record("/f", 3, 04755)));
  fskit::FSItemSetAttributesRequest request;
  request.size = 3;
  request.mode = 0104755;
  request.uid = 7;
  request.gid = 8;
  request.modifyTime = timespec{1700000000, 500000000};
  request.accessTime = timespec{1, 0};
  const AttributesResult result = driver.setAttributes(request, VolumeDriver::fileItem("/f"));
  ASSERT_TRUE(result.attributes) << describe(result.error);
  EXPECT_EQ(result.attributes->mode, 0104755u);
  EXPECT_EQ(result.attributes->size, 3u);
  EXPECT_EQ(request.consumedAttributes, 64u | 2u | 8u | 16u | 2048u | 1024u);
  EXPECT_THAT(requests(), ElementsAre("setattr /f 4755 2023-11-14T22:13:20.500Z 3 uid 7 gid 8 "
                                      "atime 1970-01-01T00:00:01.000Z"));
}

TEST_F(SetattrExtensionTest, ASameOwnerChangeRightAfterIsAnsweredFromTheRecord) {
  table.on("setattr", "/f", Table::ok(record("/f", 0, 0600)));
  table.on("setattr", "/s", Table::ok(record("/s", 0, 04755)));
  const auto chown = [&](const std::string& path, uint32_t uid) {
    fskit::FSItemSetAttributesRequest change;
    change.uid = uid;
    change.gid = 8;
    return driver.setAttributes(change, VolumeDriver::fileItem(path));
  };
  const auto touch = [&](const std::string& path) {
    fskit::FSItemSetAttributesRequest change;
    change.modifyTime = timespec{1700000000, 500000000};
    return driver.setAttributes(change, VolumeDriver::fileItem(path));
  };
  // tar: the times, then the owner the file has. The record is reused only for a millisecond,
  // which a loaded machine may pass between the two: tried a few times.
  std::vector<std::string> sent;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(touch("/f").attributes);
    EXPECT_TRUE(chown("/f", 7).attributes);
    sent = newRequests();
    if (sent.size() == 1) break;
  }
  EXPECT_THAT(sent, ElementsAre("setattr /f 2023-11-14T22:13:20.500Z"));
  // Another owner, a set-user-id bit a chown would clear, another file's record: all sent.
  EXPECT_TRUE(chown("/f", 9).attributes);
  ASSERT_TRUE(touch("/s").attributes);
  EXPECT_TRUE(chown("/s", 7).attributes);
  ASSERT_TRUE(touch("/f").attributes);
  table.on("setattr", "/g", Table::ok(record("/g", 0, 0600)));
  EXPECT_TRUE(chown("/g", 7).attributes);
  EXPECT_THAT(newRequests(),
              ElementsAre("setattr /f uid 9 gid 8", "setattr /s 2023-11-14T22:13:20.500Z",
                          "setattr /s uid 7 gid 8", "setattr /f 2023-11-14T22:13:20.500Z",
                          "setattr /g uid 7 gid 8"));
}

TEST_F(SetattrExtensionTest, AnAnswerWithoutTheRecordCostsAGetattrAndFailuresPassOn) {
  table.on("setattr", "/f", Table::ok("{}"));
  table.on("setattr", "/other", Table::ok(record("/elsewhere", 0, 0600)));
  table.on("setattr", "/denied", Table::failure("EPERM", "not yours"));
  table.on("getattr", Table::ok(Table::fileRecord("/f", 1)));
  fskit::FSItemSetAttributesRequest request;
  request.mode = 0600;
  EXPECT_TRUE(driver.setAttributes(request, VolumeDriver::fileItem("/f")).attributes);
  EXPECT_TRUE(driver.setAttributes(request, VolumeDriver::fileItem("/other")).attributes);
  EXPECT_THAT(driver.setAttributes(request, VolumeDriver::fileItem("/denied")).error,
              IsPOSIXError(kEPERM));
  EXPECT_THAT(requests(), ElementsAre("setattr /f 600", "getattr /f", "setattr /other 600",
                                      "getattr /other", "setattr /denied 600"));
}

// Without "truncate" the size changes as in the base protocol, and the rest in one setattr;
// without "owner" and "times" their members are not sent.
class SetattrAloneTest : public SetattrExtensionTest {
 protected:
  SetattrAloneTest() : SetattrExtensionTest(HelperExtensions{.mode = true, .setattr = true}) {}
};

TEST_F(SetattrAloneTest, MembersGoOnlyWhereTheirOwnExtensionIsOffered) {
  table.on("setattr", "/f", Table::ok(record("/f", 0, 0600)));
  fskit::FSItemSetAttributesRequest request;
  request.size = 0;
  request.mode = 0600;
  request.uid = 7;
  request.accessTime = timespec{1, 0};
  request.modifyTime = timespec{2, 0};
  ASSERT_TRUE(driver.setAttributes(request, VolumeDriver::fileItem("/f")).attributes);
  EXPECT_EQ(request.consumedAttributes, 64u | 2u | 2048u);
  EXPECT_THAT(requests(), ElementsAre("open /f write,create,truncate", "flush 1", "release 1",
                                      "setattr /f 600 1970-01-01T00:00:02.000Z"));
}

// Creation through createItem as the host calls it: the program's permissions in the attributes,
// and which of them the volume consumed.
struct Creation {
  ItemAndName created;
  bool modeConsumed = false;
};

Creation createWithMode(VolumeDriver& driver, const std::string& name, fskit::FSItemType type,
                        uint32_t mode) {
  Creation result;
  fskit::FSItemSetAttributesRequest attributes;
  attributes.mode = mode;
  driver.operations().createItem(
      fskit::FSFileName::fromString(name), type, driver.root(), attributes,
      [&](fskit::FSItemPtr item, std::optional<fskit::FSFileName> createdName,
          fskit::MaybeError error) {
        result.created = {std::move(item), std::move(createdName), std::move(error)};
      });
  result.modeConsumed = attributes.wasConsumed(fskit::FSItemAttribute::mode);
  return result;
}

const std::string kRecordsWithModes =
    R"([{"path":"/f","name":"f","isDirectory":false,"size":1,"mode":384},)"
    R"({"path":"/d","name":"d","isDirectory":true,"size":0,"mode":457},)"
    R"({"path":"/odd","name":"odd","isDirectory":false,"size":0,"mode":4096}])";

// With "mode" offered, records show their permission bits (type bits as always), and a creation
// asks the helper for the program's permissions and consumes them.
class ModeExtensionTest : public ScriptedVolumeTest {
 protected:
  ModeExtensionTest() : ScriptedVolumeTest(HelperExtensions{.mode = true}) {}
};

TEST_F(ModeExtensionTest, RecordsShowTheirPermissionBits) {
  table.on("getattr", "/f", Table::ok(R"({"path":"/f","isDirectory":false,"mode":1517})"));
  table.on("getattr", "/d", Table::ok(R"({"path":"/d","isDirectory":true,"mode":448})"));
  table.on("getattr", "/none", Table::ok(R"({"path":"/none","isDirectory":false})"));
  table.on("readdir", "/", Table::ok(kRecordsWithModes));
  const std::pair<std::string, uint32_t> cases[] = {
      {"/f", 0102755}, {"/d", 040700}, {"/none", 0100644}};
  for (const auto& [path, mode] : cases) {
    const AttributesResult result = driver.getAttributes(VolumeDriver::fileItem(path));
    ASSERT_TRUE(result.attributes) << path;
    EXPECT_EQ(result.attributes->mode, mode) << path;
    // A looked-up item keeps the bits for the attributes it shows without a request.
    const ItemAndName found = driver.lookup(driver.root(), path.substr(1));
    ASSERT_TRUE(found.item) << path;
    EXPECT_EQ(found.item->snapshotAttributes()->mode, mode) << path;
  }
  const ListingResult listing = driver.enumerate(driver.root(), 0, true);
  ASSERT_EQ(listing.entries.size(), 5u);
  EXPECT_EQ(listing.entries[2].attributes->mode, 0100600u);
  EXPECT_EQ(listing.entries[3].attributes->mode, 040711u);
  EXPECT_EQ(listing.entries[4].attributes->mode, 0100644u);  // out of range: the fixed bits
}

TEST_F(ModeExtensionTest, CreationSendsTheModeAndConsumesIt) {
  table.on("getattr", "/f", Table::ok(R"({"path":"/f","isDirectory":false,"mode":384})"));
  table.once("getattr", "/f", Table::failure("ENOENT", "no such file"));
  table.on("getattr", "/d", Table::ok(R"({"path":"/d","isDirectory":true,"mode":448})"));
  const Creation file = createWithMode(driver, "f", fskit::FSItemType::file, 0100600);
  ASSERT_TRUE(file.created.item) << describe(file.created.error);
  EXPECT_TRUE(file.modeConsumed);
  EXPECT_EQ(file.created.item->snapshotAttributes()->mode, 0100600u);
  const Creation directory = createWithMode(driver, "d", fskit::FSItemType::directory, 0700);
  ASSERT_TRUE(directory.created.item) << describe(directory.created.error);
  EXPECT_TRUE(directory.modeConsumed);
  EXPECT_THAT(requests(), ElementsAre("getattr /f", "open /f write,create,truncate 600",
                                      "getattr /f", "mkdir /d 700", "getattr /d"));
  const std::vector<JSONValue> lines = rawRequests();
  ASSERT_TRUE(lines[1].member("mode") && lines[1].member("mode")->asNumber());
  EXPECT_EQ(*lines[1].member("mode")->asNumber(), 0600);
}

TEST_F(ModeExtensionTest, AFailedCreationConsumesNothing) {
  table.on("mkdir", Table::failure("EEXIST", "exists"));
  const Creation directory = createWithMode(driver, "d", fskit::FSItemType::directory, 0700);
  EXPECT_THAT(directory.created.error, IsPOSIXError(kEEXIST));
  EXPECT_FALSE(directory.modeConsumed);
}

// The base protocol: no mode is sent or consumed, and a record's mode is not shown even if a
// helper sends one.
TEST_F(AttributesTest, WithoutModeOfferedCreationAndRecordsAreTheBaseProtocol) {
  table.on("getattr", "/f", Table::ok(R"({"path":"/f","isDirectory":false,"mode":384})"));
  table.once("getattr", "/f", Table::failure("ENOENT", "no such file"));
  table.on("getattr", "/d", Table::ok(R"({"path":"/d","isDirectory":true,"mode":448})"));
  table.on("readdir", "/", Table::ok(kRecordsWithModes));
  const Creation file = createWithMode(driver, "f", fskit::FSItemType::file, 0600);
  const Creation directory = createWithMode(driver, "d", fskit::FSItemType::directory, 0700);
  ASSERT_TRUE(file.created.item && directory.created.item);
  EXPECT_FALSE(file.modeConsumed);
  EXPECT_FALSE(directory.modeConsumed);
  EXPECT_EQ(file.created.item->snapshotAttributes()->mode, 0100644u);
  EXPECT_EQ(driver.getAttributes(VolumeDriver::fileItem("/d")).attributes->mode, 040755u);
  const ListingResult listing = driver.enumerate(driver.root(), 0, true);
  ASSERT_EQ(listing.entries.size(), 5u);
  EXPECT_EQ(listing.entries[2].attributes->mode, 0100644u);
  EXPECT_EQ(listing.entries[3].attributes->mode, 040755u);
  EXPECT_THAT(requests(), ElementsAre("getattr /f", "open /f write,create,truncate", "getattr /f",
                                      "mkdir /d", "getattr /d", "getattr /d", "readdir /"));
  for (const JSONValue& line : rawRequests()) EXPECT_EQ(line.member("mode"), nullptr);
}

// With "setattr", a directory is made in one request when its answer carries the record; an
// answer without it, or with another path's, costs the getattr.
TEST_F(SetattrExtensionTest, MkdirAnsweredWithTheRecordNeedsNoGetattr) {
  table.on("mkdir", "/d", Table::ok(R"({"record":)" + Table::directoryRecord("/d") + "}"));
  table.on("mkdir", "/e", Table::ok(R"({"record":)" + Table::directoryRecord("/x") + "}"));
  table.on("getattr", "/e", Table::ok(Table::directoryRecord("/e")));
  EXPECT_TRUE(createWithMode(driver, "d", fskit::FSItemType::directory, 0700).created.item);
  EXPECT_TRUE(createWithMode(driver, "e", fskit::FSItemType::directory, 0700).created.item);
  EXPECT_THAT(requests(), ElementsAre("mkdir /d 700", "mkdir /e 700", "getattr /e"));
}

}  // namespace
}  // namespace vantu::testing
