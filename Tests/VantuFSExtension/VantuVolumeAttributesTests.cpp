// The volume's attributes (VantuVolumeAttributes.cpp) against a scripted helper: the root's and
// a file's, setting them in order and consuming exactly those applied, the permission bits
// records show and creations send where the helper offers "mode", and owners, all three times
// and the root's own status where it offers "owner" and "times".

#include "Tests/VantuFSExtension/VolumeOperationFixture.h"

namespace vantu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace platform::darwin;
using Table = ScriptedHelperTable;

using AttributesTest = ScriptedVolumeTest;

// In the base protocol the root is answered from the item the volume already holds, so no request
// is sent for it. A file's attributes are fetched anew at each call, and what its item remembers
// is not trusted.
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
  // The record has a single date, so the birth time takes it too: .250 s is 250000000 ns.
  EXPECT_EQ(file.attributes->birthTime->tv_nsec, 250000000);
  EXPECT_THAT(requests(), ElementsAre("getattr /a/b"));
}

TEST_F(AttributesTest, ARecordWithoutADateGivesTheEpochAndFailuresGiveNoAttributes) {
  // This record also lacks name and isDirectory; it is still accepted.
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
  // An error comes without attributes, so a caller cannot take stale or default values for an
  // answer.
  EXPECT_FALSE(denied.attributes);
  EXPECT_THAT(driver.getAttributes(std::make_shared<ForeignItem>()).error, IsOwnCheck(kEINVAL));
}

// The order matters to the file: truncating moves the modification time and can clear a
// set-user-id bit, so the size goes first and the time last. The volume marks in the request what
// it applied, which is how the caller learns that the uid and access time were left alone.
TEST_F(AttributesTest, SetAttributesResizesThenChmodsThenSetsTheTimeAndConsumesExactlyThose) {
  table.on("getattr", "/f", Table::ok(Table::fileRecord("/f", 0)));
  fskit::FSItemSetAttributesRequest request;
  // Without "truncate" offered, size 0 becomes an open with truncate, followed by flush and
  // release of the handle.
  request.size = 0;
  // 0104755 includes the regular-file type bits 0100000. Only the permission part is sent, so the
  // helper sees 4755 with the set-user-id bit kept.
  request.mode = 0104755;
  request.modifyTime = timespec{1700000000, 500000000};
  request.uid = 12;  // ignored: ownership is not changed
  request.accessTime = timespec{1, 0};
  const AttributesResult result = driver.setAttributes(request, VolumeDriver::fileItem("/f"));
  ASSERT_TRUE(result.attributes) << describe(result.error);
  // The reported mode stays 0644 whatever chmod sent.
  EXPECT_EQ(result.attributes->mode, 0100644u);
  // The size, the mode and the modification time; the bits of the uid and the access time must be
  // missing.
  EXPECT_EQ(request.consumedAttributes, 64u | 2u | 2048u);
  EXPECT_THAT(requests(),
              ElementsAre("open /f write,create,truncate", "flush 1", "release 1", "chmod /f 4755",
                          "utimes /f 2023-11-14T22:13:20.500Z", "getattr /f"));
}

// The steps run one after another and the first refusal ends them: after the failed chmod neither
// the utimes nor the closing getattr is sent, and the helper's error is the reply.
TEST_F(AttributesTest, SetAttributesStopsAtTheFirstFailure) {
  table.on("chmod", Table::failure("EPERM", "not yours"));
  fskit::FSItemSetAttributesRequest request;
  request.mode = 0600;
  request.modifyTime = timespec{1, 0};
  EXPECT_THAT(driver.setAttributes(request, VolumeDriver::fileItem("/f")).error,
              IsPOSIXError(kEPERM));
  // The mode was refused and the time never tried, so neither may be marked as applied.
  EXPECT_EQ(request.consumedAttributes, 0u);
  EXPECT_THAT(requests(), ElementsAre("chmod /f 600"));
}

// A size on a directory is passed over without an error. The call still succeeds with attributes
// from a getattr, and the empty consumed set is the only sign that nothing was changed.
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
  // 2^63 is one more than INT64_MAX. The request's size is unsigned but sizes are signed further
  // on, so the value has to be refused before it is converted or sent.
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
  // The default argument gives TEST_F the constructor without arguments it needs, and still lets a
  // derived fixture replace the whole set of extensions.
  explicit SetattrExtensionTest(HelperExtensions extensions = {.truncate = true,
                                                               .mode = true,
                                                               .owner = true,
                                                               .times = true,
                                                               .setattr = true})
      : ScriptedVolumeTest(extensions) {}
  // Builds a setattr answer with fixed date, uid 7 and gid 8, which the tests below rely on when
  // they compare owners. JSON has no octal, so the mode is written in decimal: 04755 goes out as
  // 2541.
  static std::string record(const std::string& path, int64_t size, uint32_t mode) {
    return R"({"path":")" + path + R"(","size":)" + std::to_string(size) +
           R"(,"modifiedAt":"2023-11-14T22:13:20.500Z","mode":)" + std::to_string(mode) +
           R"(,"uid":7,"gid":8})";
  }
};

// All six changes travel together, and the attributes of the reply come from the record in the
// answer. The single expected request therefore also shows that no getattr follows.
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
  // With "owner" and "times" offered as well, all six attributes count as applied, the access time
  // and both ids included.
  EXPECT_EQ(request.consumedAttributes, 64u | 2u | 8u | 16u | 2048u | 1024u);
  EXPECT_THAT(
      requests(),
      ElementsAre("setattr /f 4755 2023-11-14T22:13:20.500Z atime 1970-01-01T00:00:01.000Z 3 uid=7 "
                  "gid=8"));
}

// A change of times leaves the file's record behind for a moment; a chown that asks for the owner
// in that record is then answered without a request. The second half of the test lists what must
// rule that shortcut out.
TEST_F(SetattrExtensionTest, ASameOwnerChangeRightAfterIsAnsweredFromTheRecord) {
  table.on("setattr", "/f", Table::ok(record("/f", 0, 0600)));
  table.on("setattr", "/s", Table::ok(record("/s", 0, 04755)));
  // The group is always 8, as in every record here, so the uid passed in decides whether the owner
  // would change.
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
  // newRequests() empties the list for each attempt. One request means that the chown was answered
  // from the record; two mean that the record had expired, so the pair is tried again. If all five
  // attempts miss, the last list fails the check below.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(touch("/f").attributes);
    EXPECT_TRUE(chown("/f", 7).attributes);
    sent = newRequests();
    if (sent.size() == 1) break;
  }
  EXPECT_THAT(sent, ElementsAre("setattr /f 2023-11-14T22:13:20.500Z"));
  // Another owner, a set-user-id bit a chown would clear, another file's record: all sent.
  EXPECT_TRUE(chown("/f", 9).attributes);
  // The record of /s already names uid 7 and gid 8, but its mode 04755 has the set-user-id bit.
  // The chown must reach the helper, since answering it from the record would show a bit the real
  // call may clear.
  ASSERT_TRUE(touch("/s").attributes);
  EXPECT_TRUE(chown("/s", 7).attributes);
  // Renews the record of /f just before the chown of /g, so that the owner matches and only the
  // path differs.
  ASSERT_TRUE(touch("/f").attributes);
  table.on("setattr", "/g", Table::ok(record("/g", 0, 0600)));
  EXPECT_TRUE(chown("/g", 7).attributes);
  // These expectations need no retry: each chown has to be sent whether or not the record before
  // it has expired.
  EXPECT_THAT(newRequests(),
              ElementsAre("setattr /f uid=9 gid=8", "setattr /s 2023-11-14T22:13:20.500Z",
                          "setattr /s uid=7 gid=8", "setattr /f 2023-11-14T22:13:20.500Z",
                          "setattr /g uid=7 gid=8"));
}

// An answer's record counts only if it is there and names the path that was changed. {} and a
// record of /elsewhere both succeed but lead to a getattr; a failure is returned at once, with no
// getattr after it.
TEST_F(SetattrExtensionTest, AnAnswerWithoutTheRecordCostsAGetattrAndFailuresPassOn) {
  table.on("setattr", "/f", Table::ok("{}"));
  table.on("setattr", "/other", Table::ok(record("/elsewhere", 0, 0600)));
  table.on("setattr", "/denied", Table::failure("EPERM", "not yours"));
  // A rule without a path, so it answers the getattr of both /f and /other.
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
  // Replaces the default set of the base fixture, so "truncate", "owner" and "times" are not
  // offered.
  SetattrAloneTest() : SetattrExtensionTest(HelperExtensions{.mode = true, .setattr = true}) {}
};

// The size takes the open, flush and release of the base protocol and goes first, so the setattr
// that follows can still put the modification time right.
TEST_F(SetattrAloneTest, MembersGoOnlyWhereTheirOwnExtensionIsOffered) {
  table.on("setattr", "/f", Table::ok(record("/f", 0, 0600)));
  fskit::FSItemSetAttributesRequest request;
  request.size = 0;
  request.mode = 0600;
  request.uid = 7;
  request.accessTime = timespec{1, 0};
  request.modifyTime = timespec{2, 0};
  ASSERT_TRUE(driver.setAttributes(request, VolumeDriver::fileItem("/f")).attributes);
  // Size, mode and modification time only. The uid and access time could not be sent, so they must
  // not be reported as applied.
  EXPECT_EQ(request.consumedAttributes, 64u | 2u | 2048u);
  // The setattr answer carries the record of /f, so no getattr closes the sequence.
  EXPECT_THAT(requests(), ElementsAre("open /f write,create,truncate", "flush 1", "release 1",
                                      "setattr /f 600 1970-01-01T00:00:02.000Z"));
}

// Creation through createItem as the host calls it: the program's permissions in the attributes,
// and which of them the volume consumed.
struct Creation {
  // The item, name and error of the reply; on failure only the error is of use.
  ItemAndName created;
  // Whether the volume marked the mode in the caller's request as applied.
  bool modeConsumed = false;
};

// Calls createItem directly because the request object has to be looked at afterwards. The reply
// writes into locals captured by reference, so this depends on the reply having run by the time
// createItem returns.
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
  // createItem marks what it applied in the very object it was given, so this can be read only
  // after the call.
  result.modeConsumed = attributes.wasConsumed(fskit::FSItemAttribute::mode);
  return result;
}

// Modes are decimal in JSON: 384 is 0600 and 457 is 0711. 4096 is 010000, one above the largest
// permission value 07777, and tests the range check.
const std::string kRecordsWithModes =
    R"([{"path":"/f","name":"f","isDirectory":false,"size":1,"mode":384},)"
    R"({"path":"/d","name":"d","isDirectory":true,"size":0,"mode":457},)"
    R"({"path":"/odd","name":"odd","isDirectory":false,"size":0,"mode":4096}])";

// With "mode" offered, records show their permission bits (type bits as always), and a creation
// asks the helper for the program's permissions and consumes them.
class ModeExtensionTest : public ScriptedVolumeTest {
 protected:
  // Only "mode" is offered, so creations still open or mkdir first and fetch the record with a
  // getattr.
  ModeExtensionTest() : ScriptedVolumeTest(HelperExtensions{.mode = true}) {}
};

// Compares three ways a record's mode reaches the caller: getAttributes, the snapshot of a
// looked-up item, and listing entries. The type bits come from isDirectory, so 1517 (02755) on a
// file shows as 0102755 and 448 (0700) on a directory as 040700.
TEST_F(ModeExtensionTest, RecordsShowTheirPermissionBits) {
  table.on("getattr", "/f", Table::ok(R"({"path":"/f","isDirectory":false,"mode":1517})"));
  table.on("getattr", "/d", Table::ok(R"({"path":"/d","isDirectory":true,"mode":448})"));
  table.on("getattr", "/none", Table::ok(R"({"path":"/none","isDirectory":false})"));
  table.on("readdir", "/", Table::ok(kRecordsWithModes));
  const std::pair<std::string, uint32_t> cases[] = {
      {"/f", 0102755}, {"/d", 040700}, {"/none", 0100644}};
  for (const auto& [path, mode] : cases) {
    // Every path is passed as a file item, /d too; its expected 040700 shows that the record
    // decides the type, not the item.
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
  // The first two entries are "." and "..", so the three records start at index 2.
  EXPECT_EQ(listing.entries[2].attributes->mode, 0100600u);
  EXPECT_EQ(listing.entries[3].attributes->mode, 040711u);
  EXPECT_EQ(listing.entries[4].attributes->mode, 0100644u);  // out of range: the fixed bits
}

TEST_F(ModeExtensionTest, CreationSendsTheModeAndConsumesIt) {
  table.on("getattr", "/f", Table::ok(R"({"path":"/f","isDirectory":false,"mode":384})"));
  // Creating a file first asks whether it exists. This rule is newer than the one above, so it
  // answers that first getattr with ENOENT and is then used up; the getattr after the open gets
  // the record.
  table.once("getattr", "/f", Table::failure("ENOENT", "no such file"));
  table.on("getattr", "/d", Table::ok(R"({"path":"/d","isDirectory":true,"mode":448})"));
  // The type bits of 0100600 are dropped before sending; the open carries 600.
  const Creation file = createWithMode(driver, "f", fskit::FSItemType::file, 0100600);
  ASSERT_TRUE(file.created.item) << describe(file.created.error);
  EXPECT_TRUE(file.modeConsumed);
  EXPECT_EQ(file.created.item->snapshotAttributes()->mode, 0100600u);
  const Creation directory = createWithMode(driver, "d", fskit::FSItemType::directory, 0700);
  ASSERT_TRUE(directory.created.item) << describe(directory.created.error);
  EXPECT_TRUE(directory.modeConsumed);
  // Only the file is looked up beforehand. A directory goes straight to mkdir, which reports an
  // existing name by itself.
  EXPECT_THAT(requests(), ElementsAre("getattr /f", "open /f write,create,truncate 600",
                                      "getattr /f", "mkdir /d 700", "getattr /d"));
  const std::vector<JSONValue> lines = rawRequests();
  // Request 1 is the open. The mode must be a JSON number, not a string, and asNumber() is checked
  // before it is dereferenced.
  ASSERT_TRUE(lines[1].member("mode") && lines[1].member("mode")->asNumber());
  EXPECT_EQ(*lines[1].member("mode")->asNumber(), 0600);
}

// The mode is marked as applied only once the helper has made the directory; a caller told
// otherwise would believe in permissions that nothing has.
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
  // Answers the existence check before the open, and only that one.
  table.once("getattr", "/f", Table::failure("ENOENT", "no such file"));
  table.on("getattr", "/d", Table::ok(R"({"path":"/d","isDirectory":true,"mode":448})"));
  table.on("readdir", "/", Table::ok(kRecordsWithModes));
  const Creation file = createWithMode(driver, "f", fskit::FSItemType::file, 0600);
  const Creation directory = createWithMode(driver, "d", fskit::FSItemType::directory, 0700);
  ASSERT_TRUE(file.created.item && directory.created.item);
  EXPECT_FALSE(file.modeConsumed);
  EXPECT_FALSE(directory.modeConsumed);
  EXPECT_EQ(file.created.item->snapshotAttributes()->mode, 0100644u);
  // Passed as a file item, but the record's isDirectory makes it a directory; its mode 448 gives
  // way to the fixed 0755.
  EXPECT_EQ(driver.getAttributes(VolumeDriver::fileItem("/d")).attributes->mode, 040755u);
  const ListingResult listing = driver.enumerate(driver.root(), 0, true);
  ASSERT_EQ(listing.entries.size(), 5u);
  EXPECT_EQ(listing.entries[2].attributes->mode, 0100644u);
  EXPECT_EQ(listing.entries[3].attributes->mode, 040755u);
  // The second getattr of /d comes from getAttributes above; the others belong to the two
  // creations.
  EXPECT_THAT(requests(), ElementsAre("getattr /f", "open /f write,create,truncate", "getattr /f",
                                      "mkdir /d", "getattr /d", "getattr /d", "readdir /"));
  // Looks at the raw requests, so that a mode member would be noticed in any of them, not just in
  // the open and the mkdir.
  for (const JSONValue& line : rawRequests()) EXPECT_EQ(line.member("mode"), nullptr);
}

// With "setattr", a directory is made in one request when its answer carries the record; an
// answer without it, or with another path's, costs the getattr.
TEST_F(SetattrExtensionTest, MkdirAnsweredWithTheRecordNeedsNoGetattr) {
  // In a mkdir answer the record sits in a "record" member, whereas a setattr answer is the record
  // itself. The one for /e names /x, so it must not be used for the new directory.
  table.on("mkdir", "/d", Table::ok(R"({"record":)" + Table::directoryRecord("/d") + "}"));
  table.on("mkdir", "/e", Table::ok(R"({"record":)" + Table::directoryRecord("/x") + "}"));
  table.on("getattr", "/e", Table::ok(Table::directoryRecord("/e")));
  EXPECT_TRUE(createWithMode(driver, "d", fskit::FSItemType::directory, 0700).created.item);
  EXPECT_TRUE(createWithMode(driver, "e", fskit::FSItemType::directory, 0700).created.item);
  EXPECT_THAT(requests(), ElementsAre("mkdir /d 700", "mkdir /e 700", "getattr /e"));
}

// The served directory's own status, with the owner and all three times of a record.
const std::string kRootRecord =
    R"({"path":"/","name":"/","isDirectory":true,"size":4096,"modifiedAt":"2026-01-02T03:04:05.000Z",)"
    R"("accessedAt":"2026-01-01T00:00:00.000Z","changedAt":"2026-01-03T00:00:00.000Z",)"
    R"("uid":1000,"gid":100,"links":5,"fileId":777})";
// Has no changedAt on purpose: the change time then has to fall back to the modification time. The
// access time lies years earlier, so mixing up the two would be noticed.
const std::string kFileRecord =
    R"({"path":"/f","name":"f","isDirectory":false,"size":1,"modifiedAt":"2026-01-02T03:04:05.000Z",)"
    R"("accessedAt":"2018-01-01T00:00:00.000Z","uid":1001,"gid":1002})";

// With "owner" and "times" offered: records show owners and all three times, chown comes before
// the mode, utimes carries what is set (the access time alone too), and the root shows the
// served directory's own status.
class OwnerAndTimesTest : public ScriptedVolumeTest {
 protected:
  // "setattr" and "mode" are not offered, so each change goes out as its own chown, chmod or
  // utimes request, followed by a getattr.
  OwnerAndTimesTest()
      : ScriptedVolumeTest(HelperExtensions{.link = true, .owner = true, .times = true}) {}
  // Runs before each test body. Later rules come first, so a test can override these records with
  // a rule of its own.
  void SetUp() override {
    table.on("getattr", "/", Table::ok(kRootRecord));
    table.on("getattr", "/f", Table::ok(kFileRecord));
  }
};

// A chown may clear the set-user-id bit, so 04755 would not survive if the chmod came first. An id
// that is not set is left out of the request entirely, so the helper cannot take it for a change
// to 0.
TEST_F(OwnerAndTimesTest, ChownComesBeforeTheModeAndSendsOnlyWhatIsSet) {
  fskit::FSItemSetAttributesRequest both;
  both.uid = 5;
  both.gid = 6;
  both.mode = 04755;
  ASSERT_TRUE(driver.setAttributes(both, VolumeDriver::fileItem("/f")).attributes);
  EXPECT_EQ(both.consumedAttributes, static_cast<uint64_t>(fskit::FSItemAttribute::uid) |
                                         static_cast<uint64_t>(fskit::FSItemAttribute::gid) |
                                         static_cast<uint64_t>(fskit::FSItemAttribute::mode));
  fskit::FSItemSetAttributesRequest groupOnly;
  groupOnly.gid = 7;
  // The reply shows gid 1002 although 7 was asked for: the attributes come from the record the
  // getattr returns, not from the request.
  const AttributesResult shown = driver.setAttributes(groupOnly, VolumeDriver::fileItem("/f"));
  ASSERT_TRUE(shown.attributes);
  EXPECT_EQ(shown.attributes->uid, 1001u);  // the record's owner, not the daemon's
  EXPECT_EQ(shown.attributes->gid, 1002u);
  EXPECT_THAT(newRequests(), ElementsAre("chown /f uid=5 gid=6", "chmod /f 4755", "getattr /f",
                                         "chown /f gid=7", "getattr /f"));

  // Matches a chown of any path and takes precedence over the default success.
  table.on("chown", Table::failure("EPERM", "not yours"));
  fskit::FSItemSetAttributesRequest refused;
  refused.uid = 8;
  refused.mode = 0600;
  EXPECT_THAT(driver.setAttributes(refused, VolumeDriver::fileItem("/f")).error,
              IsPOSIXError(kEPERM));
  // The refused chown stops the sequence before the chmod, so the mode is not marked either.
  EXPECT_EQ(refused.consumedAttributes, 0u);
  EXPECT_THAT(newRequests(), ElementsAre("chown /f uid=8"));
}

// A time that is not set is left out of the request, so changing one time cannot overwrite the
// other. The reply's times always come from the fixed record, whatever was sent.
TEST_F(OwnerAndTimesTest, UtimesCarriesTheAccessTimeAloneOrBesideTheModificationTime) {
  const timespec access{1514764800, 0};
  const timespec modify{1700000000, 500000000};
  struct Case {
    std::optional<timespec> accessTime, modifyTime;
    std::string sent;
  } cases[] = {
      {access, std::nullopt, "utimes /f atime 2018-01-01T00:00:00.000Z"},
      {std::nullopt, modify, "utimes /f 2023-11-14T22:13:20.500Z"},
      {access, modify, "utimes /f 2023-11-14T22:13:20.500Z atime 2018-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    fskit::FSItemSetAttributesRequest request;
    request.accessTime = c.accessTime;
    request.modifyTime = c.modifyTime;
    const AttributesResult result = driver.setAttributes(request, VolumeDriver::fileItem("/f"));
    ASSERT_TRUE(result.attributes) << c.sent;
    // Builds the expected bits from the times this case sets, so a time that was not asked for
    // must not appear as consumed.
    EXPECT_EQ(request.consumedAttributes,
              (c.accessTime ? static_cast<uint64_t>(fskit::FSItemAttribute::accessTime) : 0) |
                  (c.modifyTime ? static_cast<uint64_t>(fskit::FSItemAttribute::modifyTime) : 0))
        << c.sent;
    // Each round reads only its own two requests, because newRequests() moves its mark.
    EXPECT_THAT(newRequests(), ElementsAre(c.sent, "getattr /f"));
    // The record's three times, each its own.
    EXPECT_EQ(result.attributes->accessTime->tv_sec, 1514764800);
    EXPECT_EQ(result.attributes->modifyTime->tv_sec, 1767323045);
    EXPECT_EQ(result.attributes->changeTime->tv_sec, 1767323045);  // none in the record: mtime
  }
}

// The root's number now comes from the record's fileId, 777, instead of the reserved 2. Listings
// have to use the same number for "." and "..", or a program comparing them with a stat of the
// root would see two different directories.
TEST_F(OwnerAndTimesTest, TheRootShowsTheServedDirectorysStatusAndItsNumberInListings) {
  const AttributesResult root = driver.getAttributes(driver.root());
  ASSERT_TRUE(root.attributes);
  EXPECT_EQ(root.attributes->uid, 1000u);
  EXPECT_EQ(root.attributes->gid, 100u);
  EXPECT_EQ(root.attributes->size, 4096u);
  EXPECT_EQ(root.attributes->linkCount, 5u);
  EXPECT_EQ(root.attributes->fileID, 777u);
  // The parent of the root lies outside the volume and keeps its reserved number.
  EXPECT_EQ(root.attributes->parentID, 1u);
  EXPECT_EQ(root.attributes->modifyTime->tv_sec, 1767323045);
  EXPECT_EQ(root.attributes->accessTime->tv_sec, 1767225600);
  EXPECT_EQ(root.attributes->changeTime->tv_sec, 1767398400);
  EXPECT_THAT(newRequests(), ElementsAre("getattr /"));

  // "." and ".." of the root, and ".." of a directory in it, are the number its stat shows.
  table.on("readdir", "/", Table::ok("[]"));
  table.on("readdir", "/d", Table::ok("[]"));
  table.on("readdir", "/d/e", Table::ok("[]"));
  // Returns the numbers of "." and ".." in that order. A lambda with a return value cannot use
  // ASSERT, so at() guards against a listing that is too short.
  auto dotNumbers = [&](const fskit::FSItemPtr& directory) {
    const ListingResult listing = driver.enumerate(directory, 0, false);
    EXPECT_EQ(listing.entries.size(), 2u);
    return std::vector<uint64_t>{listing.entries.at(0).identifier,
                                 listing.entries.at(1).identifier};
  };
  EXPECT_THAT(dotNumbers(driver.root()), ElementsAre(777u, 777u));
  EXPECT_THAT(dotNumbers(VolumeDriver::directoryItem("/d")),
              ElementsAre(VantuItem::identifierForPath("/d"), 777u));
  // Below the first level neither number concerns the root, so both are hashes of the paths.
  EXPECT_THAT(
      dotNumbers(VolumeDriver::directoryItem("/d/e")),
      ElementsAre(VantuItem::identifierForPath("/d/e"), VantuItem::identifierForPath("/d")));
  // No further getattr of the root: its number is remembered from the first call of this test.
  EXPECT_THAT(newRequests(), ElementsAre("readdir /", "readdir /d", "readdir /d/e"));
}

// A listing needs the root's number even if nobody has asked for the root's attributes yet. The
// first one therefore adds a getattr after its readdir, and the second reuses the result.
TEST_F(OwnerAndTimesTest, AListingBeforeAnyStatusOfTheRootAsksForItOnceAndAFailureGivesTwo) {
  table.on("readdir", "/", Table::ok("[]"));
  EXPECT_EQ(driver.enumerate(driver.root(), 0, false).entries.at(0).identifier, 777u);
  EXPECT_EQ(driver.enumerate(driver.root(), 0, false).entries.at(0).identifier, 777u);
  EXPECT_THAT(requests(), ElementsAre("readdir /", "getattr /", "readdir /"));

  // The root's getattr falls back to the item made at activation, and so does its number.
  ScriptedHelperTable failing;
  // A table and a volume of its own, since the fixture's volume has already learned 777 and its
  // table answers the root's getattr. The declaration order matters: the volume is destroyed
  // before the peer, and the peer before the table its responder uses.
  failing.on("getattr", Table::failure("EIO", "store gone"));
  failing.on("readdir", Table::ok("[]"));
  ScriptedHelperPeer failingPeer{failing.responder()};
  VolumeDriver unanswered(makeVolume(std::shared_ptr<HelperClient>(failingPeer.makeClient()),
                                     HelperExtensions{.link = true, .owner = true}));
  EXPECT_EQ(unanswered.enumerate(unanswered.root(), 0, false).entries.at(0).identifier, 2u);
  // The EIO is not passed on: the root keeps its attributes, with number 2 and the epoch as its
  // date.
  const AttributesResult root = unanswered.getAttributes(unanswered.root());
  ASSERT_TRUE(root.attributes);
  EXPECT_EQ(root.attributes->fileID, 2u);
  EXPECT_EQ(root.attributes->modifyTime->tv_sec, 0);
}

// Without the extensions a record's owner and other times are not shown, chown is neither sent
// nor consumed, an access time alone sets nothing, and the root is the item made at activation.
TEST_F(AttributesTest, WithoutOwnerAndTimesOfferedTheBaseProtocolShowsAndSendsNoneOfThem) {
  table.on("getattr", "/f", Table::ok(kFileRecord));
  table.on("readdir", "/", Table::ok("[]"));
  fskit::FSItemSetAttributesRequest request;
  request.uid = 5;
  request.gid = 6;
  request.accessTime = timespec{1514764800, 0};
  // Nothing in this request can be sent, so the call comes down to the getattr that fills in the
  // reply. It still succeeds, and only the empty consumed set shows that no change was made.
  const AttributesResult result = driver.setAttributes(request, VolumeDriver::fileItem("/f"));
  ASSERT_TRUE(result.attributes) << describe(result.error);
  EXPECT_EQ(request.consumedAttributes, 0u);
  EXPECT_EQ(result.attributes->uid, getuid());
  // The record's accessedAt is 2018 and its modifiedAt 2026; equal values show that the former was
  // ignored.
  EXPECT_EQ(result.attributes->accessTime->tv_sec, result.attributes->modifyTime->tv_sec);
  fskit::FSItemSetAttributesRequest both;
  both.accessTime = timespec{1514764800, 0};
  both.modifyTime = timespec{1700000000, 0};
  ASSERT_TRUE(driver.setAttributes(both, VolumeDriver::fileItem("/f")).attributes);
  // Only the modification time is sent and consumed; the access time set beside it is dropped
  // without an error.
  EXPECT_EQ(both.consumedAttributes, static_cast<uint64_t>(fskit::FSItemAttribute::modifyTime));

  const AttributesResult root = driver.getAttributes(driver.root());
  ASSERT_TRUE(root.attributes);
  EXPECT_EQ(root.attributes->fileID, 2u);
  EXPECT_EQ(root.attributes->size, 0u);
  EXPECT_EQ(root.attributes->modifyTime->tv_sec, 0);
  // The listing uses the reserved 2 and, unlike with the extensions, sends no getattr of the root
  // to find a number.
  EXPECT_EQ(driver.enumerate(driver.root(), 0, false).entries.at(0).identifier, 2u);
  EXPECT_THAT(requests(), ElementsAre("getattr /f", "utimes /f 2023-11-14T22:13:20.000Z",
                                      "getattr /f", "readdir /"));
}

}  // namespace
}  // namespace vantu::testing
