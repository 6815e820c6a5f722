// The volume's item operations against a scripted helper: the request sequences that matter and
// the volume's own checks, which send nothing.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "Platform/DarwinErrno.h"
#include "Tests/Extension/ScriptedVolumeFixture.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/JSONReader.h"

namespace vantu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace platform::darwin;
using Table = ScriptedHelperTable;

// Calls the volume's operations through `driver` while a scripted helper answers from `table`, and
// checks both the reply and the exact requests sent. `on` sets a standing answer and `once` a
// single one; the newest matching answer is served first, so several `once` answers for one
// operation are registered in reverse order. `requests()` lists everything sent so far,
// `newRequests()` what was sent since it was last called. The helper numbers handles from 1 in the
// order of the opens, which is how a "release 2" can be traced to its open. The fixtures further
// down switch on helper extensions and expect shorter request sequences.
constexpr uint32_t kRead = fskit::FSVolumeOpenModes::read;
constexpr uint32_t kWrite = fskit::FSVolumeOpenModes::write;

// ---- Lookup -------------------------------------------------------------------------------------

using LookupTest = ScriptedVolumeTest;

TEST_F(LookupTest, DotAndDotDotAreAnsweredLocally) {
  const auto directory = VolumeDriver::directoryItem("/a/b");
  const ItemAndName dot = driver.lookup(directory, ".");
  // The item passed in is itself the answer to ".", whereas ".." builds a new item from the parent
  // path, even for the root, whose parent is the root again with identifier 2.
  EXPECT_EQ(dot.item, directory);
  EXPECT_EQ(dot.name, fskit::FSFileName::fromString("."));

  const ItemAndName up = driver.lookup(directory, "..");
  ASSERT_NE(up.vantuItem(), nullptr);
  EXPECT_EQ(up.vantuItem()->path, "/a");
  EXPECT_EQ(up.vantuItem()->identifier, 0x07d66707b49cd92dULL);
  EXPECT_TRUE(up.vantuItem()->isDirectory);
  EXPECT_EQ(up.name, fskit::FSFileName::fromString(".."));

  const auto root = driver.root();
  const ItemAndName rootParent = driver.lookup(root, "..");
  EXPECT_EQ(rootParent.vantuItem()->path, "/");
  EXPECT_EQ(rootParent.vantuItem()->identifier, 2u);
  EXPECT_NE(rootParent.item, root);
  EXPECT_THAT(requests(), IsEmpty());
}

TEST_F(LookupTest, ANameBecomesAGetattrOfTheJoinedPath) {
  // The request uses the name as asked for, "/a/readme", but the item is built from the record.
  // Its identifier is therefore that of "/a/README", and both spellings lead to one identifier.
  table.on("getattr", "/a/readme", Table::ok(R"({"path":"/a/README","name":"README","size":3})"));
  const ItemAndName found = driver.lookup(VolumeDriver::directoryItem("/a"), "readme");
  ASSERT_FALSE(found.error) << describe(found.error);
  // The helper's spelling of the name and its path win.
  EXPECT_EQ(found.name, fskit::FSFileName::fromString("README"));
  EXPECT_EQ(found.vantuItem()->path, "/a/README");
  EXPECT_EQ(found.vantuItem()->identifier, VantuItem::identifierForPath("/a/README"));
  EXPECT_EQ(found.vantuItem()->size, 3);

  const ItemAndName again = driver.lookup(VolumeDriver::directoryItem("/a"), "readme");
  // Two lookups give two objects. What ties them together is the identifier derived from the path,
  // so code must not compare item pointers to tell whether two items are the same file.
  EXPECT_NE(again.item, found.item);
  EXPECT_EQ(again.vantuItem()->identifier, found.vantuItem()->identifier);
  // No answer is scripted for "/x", so the table's default ENOENT applies. The call is here for
  // its joined path: a name under the root gets one slash, not two.
  driver.lookup(driver.root(), "x");
  EXPECT_THAT(requests(), ElementsAre("getattr /a/readme", "getattr /a/readme", "getattr /x"));
}

TEST_F(LookupTest, RefusalsAndHelperErrors) {
  // A code the adapter has no errno for becomes EIO, while an answer that is well-formed JSON but
  // holds no record is an error of the adapter's own domain.
  table.on("getattr", "/unknown", Table::failure("ETRYLATER", "try later"));
  table.on("getattr", "/null", Table::ok("null"));
  const auto root = driver.root();
  EXPECT_THAT(driver.lookup(VolumeDriver::fileItem("/f"), "x").error, IsOwnCheck(kENOTDIR));
  EXPECT_THAT(driver.lookup(std::make_shared<ForeignItem>(), "x").error, IsOwnCheck(kENOTDIR));
  // Both the item and the name are bad here, and ENOTDIR shows that the directory is checked
  // before the name.
  EXPECT_THAT(driver.lookup(VolumeDriver::fileItem("/f"), "").error, IsOwnCheck(kENOTDIR));
  EXPECT_THAT(driver.lookup(root, "").error, IsOwnCheck(kEINVAL));
  // The byte 0xFF cannot occur in UTF-8, so the name could not be sent as JSON text and is refused
  // up front.
  EXPECT_THAT(driver.lookup(root, fskit::FSFileName("\xFF")).error, IsOwnCheck(kEINVAL));
  EXPECT_THAT(requests(), IsEmpty());

  const ItemAndName missing = driver.lookup(root, "missing");
  EXPECT_THAT(missing.error, IsPOSIXError(kENOENT));
  EXPECT_EQ(missing.error->description(), "no such item: /missing");
  EXPECT_EQ(missing.item, nullptr);
  EXPECT_FALSE(missing.name);
  EXPECT_THAT(driver.lookup(root, "unknown").error, IsPOSIXError(kEIO));
  const fskit::MaybeError protocol = driver.lookup(root, "null").error;
  ASSERT_TRUE(protocol);
  EXPECT_EQ(protocol->domain(), kAdapterErrorDomain);
  EXPECT_EQ(protocol->code(), 2);
}

TEST_F(LookupTest, ReclaimAndSymbolicLinks) {
  const auto file = VolumeDriver::fileItem("/f");
  ASSERT_FALSE(driver.open(file, kRead));
  bool reclaimed = false;
  // Reclaiming an item replies without error but leaves its handle recorded: handles belong to the
  // path, not to the object, and another item for "/f" may still be reading through it.
  driver.operations().reclaimItem(file, [&](fskit::MaybeError error) {
    EXPECT_FALSE(error);
    reclaimed = true;
  });
  EXPECT_TRUE(reclaimed);
  EXPECT_EQ(volume->recordedHandleCounts().read, 1u);
  for (const auto& item : {file, driver.root(), VolumeDriver::directoryItem("/d")}) {
    int replies = 0;
    driver.operations().readSymbolicLink(
        item, [&](std::optional<fskit::FSFileName> name, fskit::MaybeError error) {
          ++replies;
          EXPECT_FALSE(name);
          EXPECT_THAT(error, IsOwnCheck(kEINVAL));
        });
    // The reply handler has to be called exactly once; a count of 0 would mean a caller left
    // waiting, a count of 2 a second reply to a finished call.
    EXPECT_EQ(replies, 1);
  }
}

// ---- Attributes ---------------------------------------------------------------------------------

using AttributesTest = ScriptedVolumeTest;

// The root's attributes are answered without a request: identifier 2, parent 1, mode 040755. A
// file costs one getattr, and the answer is turned into attributes: 5000 bytes are shown as 8192
// allocated, and the fraction .250 becomes 250000000 nanoseconds. The parent identifier is derived
// from the path "/a", so it matches the one that looking up ".." from "/a/b" gives.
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
  // The record has one date at most, and it stands for all five times; without it each is set to
  // second 0 rather than left out, so dereferencing the optional is valid.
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

// The order matters. A shrink can put a new file under the name, so a chmod sent before it would
// be lost with the old file, and writing or truncating changes the modification time, so the
// utimes has to come last. The closing getattr fetches the attributes for the reply.
TEST_F(AttributesTest, SetAttributesResizesThenChmodsThenSetsTheTimeAndConsumesExactlyThose) {
  table.on("getattr", "/f", Table::ok(Table::fileRecord("/f", 0)));
  fskit::FSItemSetAttributesRequest request;
  request.size = 0;
  // The type bits 0100000 are stripped and the setuid bit is kept: 0104755 goes out as "4755".
  request.mode = 0104755;
  request.modifyTime = timespec{1700000000, 500000000};
  request.uid = 12;  // ignored: ownership is not changed
  request.accessTime = timespec{1, 0};
  const AttributesResult result = driver.setAttributes(request, VolumeDriver::fileItem("/f"));
  ASSERT_TRUE(result.attributes) << describe(result.error);
  // The reported mode stays 0644 whatever chmod sent.
  EXPECT_EQ(result.attributes->mode, 0100644u);
  // One bit each for the size, the mode and the modification time. The uid and the access time
  // were in the request too, but their bits stay clear, which tells the caller that they were not
  // applied.
  EXPECT_EQ(request.consumedAttributes, 64u | 2u | 2048u);
  EXPECT_THAT(requests(),
              ElementsAre("open /f write,create,truncate", "flush 1", "release 1", "chmod /f 4755",
                          "utimes /f 2023-11-14T22:13:20.500Z", "getattr /f"));
}

// The chmod is refused, so the utimes that would follow is not sent and there is no getattr for
// the reply. The consumed set stays 0 although two attributes were asked for.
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

// The request succeeds as a whole and returns attributes. The clear size bit is the one sign that
// the size was passed over.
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
  // 2^63 is one more than the largest signed 64-bit value, 9223372036854775807. Turned into a
  // signed size it would become negative, so it is refused before any request is sent.
  request.size = uint64_t{1} << 63;
  EXPECT_THAT(driver.setAttributes(request, VolumeDriver::fileItem("/f")).error,
              IsOwnCheck(kEFBIG));
  EXPECT_EQ(request.consumedAttributes, 0u);
  EXPECT_THAT(requests(), IsEmpty());
}

// ---- Open files, read and write -----------------------------------------------------------------

using OpenFilesTest = ScriptedVolumeTest;

// The read handle is opened first and becomes 1, the write handle 2. The modes given to close are
// those to keep: with kWrite just handle 1 is released, and with 0 the rest goes. Handles are
// recorded under the path, which is why a read through a second object for "/f" uses handle 1
// without another open.
TEST_F(OpenFilesTest, OpenRecordsOneHandlePerDirectionAndCloseReleasesWhatIsNotKept) {
  const auto file = VolumeDriver::fileItem("/f");
  ASSERT_FALSE(driver.open(file, kRead | kWrite));
  ASSERT_FALSE(driver.open(file, kRead | kWrite));  // reuses both
  // Another object for the same path shares the entries.
  ASSERT_FALSE(driver.read(VolumeDriver::fileItem("/f"), 0, 4, 4).error);
  EXPECT_THAT(newRequests(), ElementsAre("open /f read", "open /f write,create", "read 1 0 4"));

  ASSERT_FALSE(driver.close(file, kWrite));
  EXPECT_THAT(newRequests(), ElementsAre("release 1"));
  EXPECT_EQ(volume->recordedHandleCounts().write, 1u);
  ASSERT_FALSE(driver.close(file, 0));
  EXPECT_THAT(newRequests(), ElementsAre("release 2"));
  ASSERT_FALSE(driver.close(file, 0));  // nothing left to release
  EXPECT_THAT(newRequests(), IsEmpty());
}

// The record is dropped even when the helper reports an error for the release, so a handle in
// doubt is not used again: the next open for reading asks the helper for a new one. The close ends
// at the first error, and a second close would still have the write handle to release.
TEST_F(OpenFilesTest, AFailedReleaseStillForgetsTheHandle) {
  const auto file = VolumeDriver::fileItem("/f");
  ASSERT_FALSE(driver.open(file, kRead | kWrite));
  table.once("release", Table::failure("EIO", "gone"));
  // The read side fails first, so the write handle stays recorded.
  EXPECT_THAT(driver.close(file, 0), IsPOSIXError(kEIO));
  EXPECT_EQ(volume->recordedHandleCounts().read, 0u);
  EXPECT_EQ(volume->recordedHandleCounts().write, 1u);
  ASSERT_FALSE(driver.open(file, kRead));
  EXPECT_THAT(requests(),
              ElementsAre("open /f read", "open /f write,create", "release 1", "open /f read"));
}

// No write open follows the refused read open, so a failed open leaves no handle that the caller
// would not know to close.
TEST_F(OpenFilesTest, AFailedReadOpenEndsOpenBeforeTheWriteSide) {
  table.once("open", Table::failure("EACCES", "no"));
  EXPECT_THAT(driver.open(VolumeDriver::fileItem("/f"), kRead | kWrite), IsPOSIXError(kEACCES));
  EXPECT_THAT(requests(), ElementsAre("open /f read"));
  EXPECT_EQ(volume->recordedHandleCounts().read, 0u);
}

TEST_F(OpenFilesTest, ReadAsksForNoMoreThanTheBufferHolds) {
  table.on("read", "/f", Table::contents("0123456789abcdefghij"));
  const auto file = VolumeDriver::fileItem("/f");
  // The length asked for is 100 and the buffer holds 10, so min(100, 10) = 10 is requested. From
  // offset 2 that gives "23456789ab".
  const ReadResult read = driver.read(file, 2, 100, 10);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.count, 10);
  EXPECT_EQ(read.bytes, "23456789ab");
  // Offset 20 is the end of the 20 bytes: an empty answer is a successful read of 0 bytes, not an
  // error.
  const ReadResult atEnd = driver.read(file, 20, 5, 5);
  EXPECT_FALSE(atEnd.error);
  EXPECT_EQ(atEnd.count, 0);
  EXPECT_THAT(requests(), ElementsAre("open /f read", "read 1 2 10", "read 1 20 5"));
}

TEST_F(OpenFilesTest, ALongerAnswerThanTheBufferIsCutToTheBuffer) {
  // This answer ignores the length in the request and returns 10 bytes for a buffer of 4. Copying
  // it whole would run past the caller's memory.
  table.on("read", "/f", Table::data("0123456789"));
  const ReadResult read = driver.read(VolumeDriver::fileItem("/f"), 0, 4, 4);
  EXPECT_EQ(read.count, 4);
  EXPECT_EQ(read.bytes, "0123");
}

// A read of 0 or -3 bytes succeeds with a count of 0 and does not even open the file. A write of
// no bytes is treated differently: it opens the file and is sent with length 0, and the next write
// goes on through the same handle 1.
TEST_F(OpenFilesTest, ZeroLengthReadsSendNothingAndEmptyWritesStillGoOut) {
  const auto file = VolumeDriver::fileItem("/f");
  const ReadResult read = driver.read(file, 0, 0, 16);
  EXPECT_EQ(read.count, 0);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(driver.read(file, 0, -3, 16).count, 0);
  EXPECT_THAT(requests(), IsEmpty());

  const CountResult written = driver.write(file, 5, "");
  EXPECT_EQ(written.count, 0);
  EXPECT_FALSE(written.error);
  const CountResult more = driver.write(file, 0, "hello");
  EXPECT_EQ(more.count, 5);
  EXPECT_THAT(requests(), ElementsAre("open /f write,create", "write 1 5 0", "write 1 0 5"));
  // Index 2 is the third request, after the open and the empty write.
  EXPECT_EQ(writtenBytes(rawRequests()[2]), "hello");
}

// A directory gives EISDIR, a negative offset or an item of another kind EINVAL. Each refusal also
// reports a count of 0, so a caller that looks at the count before the error does not take bytes
// that were not transferred.
TEST_F(OpenFilesTest, OwnChecksSendNothing) {
  const auto directory = VolumeDriver::directoryItem("/d");
  const auto file = VolumeDriver::fileItem("/f");
  const auto foreign = std::make_shared<ForeignItem>();
  EXPECT_THAT(driver.open(directory, kRead), IsOwnCheck(kEISDIR));
  EXPECT_THAT(driver.open(foreign, kRead), IsOwnCheck(kEINVAL));
  EXPECT_THAT(driver.close(foreign, 0), IsOwnCheck(kEINVAL));
  const ReadResult reads[] = {driver.read(directory, 0, 1, 1), driver.read(file, -1, 1, 1),
                              driver.read(foreign, 0, 1, 1)};
  const int32_t readCodes[] = {kEISDIR, kEINVAL, kEINVAL};
  for (size_t i = 0; i < std::size(reads); ++i) {
    EXPECT_THAT(reads[i].error, IsOwnCheck(readCodes[i]));
    EXPECT_EQ(reads[i].count, 0);
  }
  EXPECT_THAT(driver.write(directory, 0, "x").error, IsOwnCheck(kEISDIR));
  EXPECT_THAT(driver.write(file, -1, "x").error, IsOwnCheck(kEINVAL));
  EXPECT_EQ(driver.write(foreign, 0, "x").count, 0);
  EXPECT_THAT(requests(), IsEmpty());
}

// The volume has to tell a handle that was taken away under a running read from a real failure.
// The helper answers EBADF for handle 1, the path no longer has that handle recorded, and so the
// read is tried again through a new one and returns "abcd".
TEST_F(OpenFilesTest, AReadWhoseHandleWasReleasedMeanwhileReadsThroughAFreshOne) {
  const auto file = VolumeDriver::fileItem("/f");
  table.on("getattr", "/f", Table::ok(Table::fileRecord("/f", 4)));
  table.on("read", "/f", Table::contents("abcd"));
  ASSERT_FALSE(driver.open(file, kRead));
  std::thread resizer;
  // The read is refused as the helper refuses a handle it has released: a resize on another
  // thread took the handle out of the table after the read had taken it.
  table.once("read", [&](const JSONValue&) {
    // The new size equals the current one, so the resizer releases the recorded handles but
    // changes no bytes, and the second read still finds "abcd".
    resizer = std::thread([&] {
      fskit::FSItemSetAttributesRequest request;
      request.size = 4;
      EXPECT_FALSE(driver.setAttributes(request, file).error);
    });
    // The answer is held back until the handle has left the record, since an EBADF given earlier
    // would not show the situation meant here. The loop gives up after 10000 waits of a
    // millisecond each, so a handle that stays recorded fails the test instead of hanging it.
    for (int i = 0; i < 10000 && volume->recordedHandleCounts().read != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The text holds the members of the answer without the braces around them.
    return std::string(R"("ok":false,"error":{"code":"EBADF","message":"unknown handle"})");
  });
  const ReadResult read = driver.read(file, 0, 4, 4);
  // Joined after the read and not inside the callback, which waits for the count alone. A thread
  // still joinable when it is destroyed would end the program.
  resizer.join();
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.bytes, "abcd");
}

// The same recovery for writes. The closer uses its own item object for "/f" and still takes the
// writer's handle, because handles are recorded by path. The write is then repeated in full
// through handle 2, so the count is 3.
TEST_F(OpenFilesTest, AWriteWhoseHandleWasReleasedMeanwhileWritesThroughAFreshOne) {
  const auto file = VolumeDriver::fileItem("/f");
  ASSERT_FALSE(driver.open(file, kWrite));
  std::thread closer;
  // Another open file at the same path (its name since replaced) is closed on another thread.
  table.once("write", [&](const JSONValue&) {
    closer = std::thread([&] { EXPECT_FALSE(driver.close(VolumeDriver::fileItem("/f"), 0)); });
    for (int i = 0; i < 10000 && volume->recordedHandleCounts().write != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::string(R"("ok":false,"error":{"code":"EBADF","message":"unknown handle"})");
  });
  const CountResult written = driver.write(file, 0, "abc");
  closer.join();
  EXPECT_FALSE(written.error);
  EXPECT_EQ(written.count, 3);
  // The closer's release comes before, between or after the second open and write.
  EXPECT_THAT(requests(),
              ::testing::UnorderedElementsAre("open /f write,create", "write 1 0 3", "release 1",
                                              "open /f write,create", "write 2 0 3"));
}

// EIO says nothing about the handle, so there is no second open and no second read: the error goes
// straight to the caller. Trying again is kept for a handle that was released meanwhile.
TEST_F(OpenFilesTest, AFailedReadOfARecordedHandleIsTheReadsOwn) {
  table.on("read", Table::failure("EIO", "disk gone"));
  const ReadResult read = driver.read(VolumeDriver::fileItem("/f"), 0, 4, 4);
  EXPECT_THAT(read.error, IsPOSIXError(kEIO));
  EXPECT_THAT(requests(), ElementsAre("open /f read", "read 1 0 4"));
}

TEST_F(OpenFilesTest, AFailedWriteRepliesZero) {
  table.on("write", Table::failure("EROFS", "read-only"));
  const CountResult written = driver.write(VolumeDriver::fileItem("/f"), 0, "abc");
  EXPECT_THAT(written.error, IsPOSIXError(kEROFS));
  EXPECT_EQ(written.count, 0);
}

// ---- Resize -------------------------------------------------------------------------------------

class ResizeTest : public ScriptedVolumeTest {
 protected:
  using ScriptedVolumeTest::ScriptedVolumeTest;
  // A file whose helper holds `bytes`; reads serve them, at most maxCount per answer.
  void givenFile(const std::string& path, const std::string& bytes, size_t maxCount = SIZE_MAX) {
    // The size in the record and the bytes served by reads come from one string, so they agree.
    // Calling this again for the same path puts newer answers in front of the older ones, which
    // lets a loop reuse the path with other contents.
    table.on("getattr", path,
             Table::ok(Table::fileRecord(path, static_cast<int64_t>(bytes.size()))));
    table.on("read", path, Table::contents(bytes, maxCount));
  }
  fskit::MaybeError resize(const fskit::FSItemPtr& item, uint64_t size) {
    fskit::FSItemSetAttributesRequest request;
    request.size = size;
    const AttributesResult result = driver.setAttributes(request, item);
    if (!result.error) {
      // The size has to be marked as consumed whenever the call succeeds. After an error nothing
      // is checked here, and callers look at the error themselves.
      EXPECT_TRUE(request.wasConsumed(fskit::FSItemAttribute::size));
    }
    return result.error;
  }
  // Requests with the random part of hidden names as "*".
  static std::vector<std::string> hidingNames(std::vector<std::string> sent) {
    // Hidden names end in 16 random hex digits, which an exact comparison could not predict. The
    // kind, "resize" or "aside", is kept through $1, so "/d/.vantufs-aside-" with its digits
    // becomes "/d/.vantufs-aside-*". Built once, because compiling a regular expression for each
    // call is slow.
    static const std::regex kHidden("\\.vantufs-(resize|aside)-[0-9a-f]{16}");
    for (std::string& request : sent)
      request = std::regex_replace(request, kHidden, ".vantufs-$1-*");
    return sent;
  }
  static constexpr const char* kNewFileOpen = "open /d/.vantufs-resize-* write,create,truncate";
  static constexpr const char* kNewFileChmod = "chmod /d/.vantufs-resize-* 600";
  static constexpr const char* kNewFileUnlink = "unlink /d/.vantufs-resize-*";
  // The bytes of every write request, in order.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const JSONValue& request : rawRequests()) {
      // Write requests are recognised by their "dataBase64" member, so no operation name has to be
      // compared.
      if (request.member("dataBase64")) out.push_back(writtenBytes(request));
    }
    return out;
  }
};

TEST_F(ResizeTest, AShrinkThatRunsOutOfRoomNeverTruncatesTheFile) {
  // Another program takes the room the shrink would write into: every write fails with ENOSPC.
  givenFile("/d/f", "0123456789");
  table.on("write", Table::failure("ENOSPC", "no space left on device"));
  // The kept 6 bytes are to be copied into a new file, handle 2, while the original is open for
  // reading alone, handle 1. When the write fails, both handles are released and the new file is
  // unlinked. As the original was neither opened for writing nor renamed over, its 10 bytes are
  // still there.
  EXPECT_THAT(resize(VolumeDriver::fileItem("/d/f", 10), 6), IsPOSIXError(kENOSPC));
  for (const std::string& request : requests()) {
    EXPECT_FALSE(request.starts_with("open /d/f write")) << request;
    EXPECT_FALSE(request.starts_with("rename")) << request;
  }
  EXPECT_THAT(hidingNames(requests()),
              ElementsAre("getattr /d/f", "open /d/f read", kNewFileOpen, kNewFileChmod,
                          "read 1 0 6", "write 2 0 6", "release 2", "release 1", kNewFileUnlink));
}

// The read asks for 4 bytes, the new size, and not for the 10 the file has. The new file is
// flushed and both handles are released before the rename, so the name passes to a file that is
// already complete. The chmod to 600 comes before the first byte is copied, so the contents are
// not open to others while the copy is being made.
TEST_F(ResizeTest, ShrinkCopiesTheKeptBytesIntoANewFileThatReplacesTheOriginal) {
  givenFile("/d/f", "0123456789");
  ASSERT_FALSE(resize(VolumeDriver::fileItem("/d/f", 10), 4));
  EXPECT_THAT(hidingNames(requests()),
              ElementsAre("getattr /d/f", "open /d/f read", kNewFileOpen, kNewFileChmod,
                          "read 1 0 4", "write 2 0 4", "flush 2", "release 2", "release 1",
                          "rename /d/.vantufs-resize-* /d/f", "getattr /d/f"));
  EXPECT_THAT(writes(), ElementsAre("0123"));
}

// A file of 4 bytes grows to 10 by one zero byte at offset 9; the gap from 4 to 8 reads as zeros.
// The empty file grows to 3 by a byte at offset 2. The item claims 4 bytes in each case, yet the
// size from the getattr decides. For an unchanged size the two getattrs are the look at the
// current size and the fetch for the reply.
TEST_F(ResizeTest, GrowingWritesOneZeroByteAtTheNewEndAndTheSameSizeSendsNothing) {
  // Growing neither truncates nor moves a byte: the existing bytes are never at risk.
  struct Case {
    std::string bytes;
    uint64_t newSize;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"0123",
       10,
       {"getattr /f", "open /f write,create", "write 1 9 1", "flush 1", "release 1", "getattr /f"}},
      {"",
       3,
       {"getattr /f", "open /f write,create", "write 2 2 1", "flush 2", "release 2", "getattr /f"}},
      {"0123", 4, {"getattr /f", "getattr /f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes.size()) + " -> " + std::to_string(c.newSize));
    givenFile("/f", c.bytes);
    ASSERT_FALSE(resize(VolumeDriver::fileItem("/f", 4), c.newSize));
    EXPECT_EQ(newRequests(), c.expected);
  }
  EXPECT_THAT(writes(), ElementsAre(std::string(1, '\0'), std::string(1, '\0')));
}

// A failed write skips the flush, a failed flush comes after the write, and in both cases the
// handle is released. The failed call sends no second getattr, since there are no attributes to
// reply with.
TEST_F(ResizeTest, AFailedGrowReleasesItsHandleAndTruncatesNothing) {
  for (const std::string op : {"write", "flush"}) {
    SCOPED_TRACE(op);
    givenFile("/f", "0123");
    table.once(op, Table::failure("EIO", "no room"));
    EXPECT_THAT(resize(VolumeDriver::fileItem("/f"), 10), IsPOSIXError(kEIO));
  }
  EXPECT_THAT(requests(), ElementsAre("getattr /f", "open /f write,create", "write 1 9 1",
                                      "release 1", "getattr /f", "open /f write,create",
                                      "write 2 9 1", "flush 2", "release 2"));
}

// Nothing is kept at size 0, so no getattr is needed to learn the current size and no copy is
// made. Handles 1 and 2 were opened on the old contents and go first. Handle 3 belongs to the
// resize alone and is not recorded, so both counts end at 0.
TEST_F(ResizeTest, ToZeroIsATruncatingOpenAfterTheRecordedHandlesAreReleased) {
  givenFile("/f", "");
  const auto file = VolumeDriver::fileItem("/f", 10);
  ASSERT_FALSE(driver.open(file, kRead | kWrite));
  ASSERT_FALSE(resize(file, 0));
  EXPECT_THAT(requests(),
              ElementsAre("open /f read", "open /f write,create", "release 1", "release 2",
                          "open /f write,create,truncate", "flush 3", "release 3", "getattr /f"));
  EXPECT_EQ(volume->recordedHandleCounts().read, 0u);
  EXPECT_EQ(volume->recordedHandleCounts().write, 0u);
}

TEST_F(ResizeTest, AfterWritesTheCurrentSizeComesFromTheHelperNotFromTheItem) {
  // Created empty: the item records size 0. Ten bytes are written, then it shrinks to 8.
  const auto file = VolumeDriver::fileItem("/f", 0);
  ASSERT_FALSE(driver.write(file, 0, "0123456789").error);
  // Scripted after the write, so from here on the helper reports the 10 bytes that were written.
  // Trusting the item's 0 would make this a grow to 8 and leave the file at 10 bytes.
  givenFile("/f", "0123456789");
  ASSERT_FALSE(resize(file, 8));
  EXPECT_THAT(hidingNames(requests()),
              ElementsAre("open /f write,create", "write 1 0 10", "release 1", "getattr /f",
                          "open /f read", "open /.vantufs-resize-* write,create,truncate",
                          "chmod /.vantufs-resize-* 600", "read 2 0 8", "write 3 0 8", "flush 3",
                          "release 3", "release 2", "rename /.vantufs-resize-* /f", "getattr /f"));
  EXPECT_THAT(writes(), ElementsAre("0123456789", "01234567"));
}

// With at most 4 bytes per answer, a copy of 9 bytes takes three reads: 9 from offset 0, the
// remaining 5 from 4, the last one from 8. Taking the first short answer for the end of the file
// would lose the bytes from 4 on.
TEST_F(ResizeTest, ShortAnswersAreReadAgainFromWhereTheyStopped) {
  givenFile("/f", "0123456789", 4);
  ASSERT_FALSE(resize(VolumeDriver::fileItem("/f"), 9));
  EXPECT_THAT(requests(), ::testing::IsSupersetOf({"read 1 0 9", "read 1 4 5", "read 1 8 1"}));
  EXPECT_THAT(writes(), ElementsAre("0123", "4567", "8"));
}

// From 10 to 8 is a shrink, so up to 8 bytes are copied, but the reads end at 6. A single zero
// byte at offset 7 then gives the new file its full length of 8, and offset 6 reads as zero.
TEST_F(ResizeTest, AFileShorterThanItsReportedSizeKeepsWhatThereIs) {
  // getattr says 10 bytes, but reads end after 6: the rest becomes the zero-filled tail.
  table.on("getattr", "/f", Table::ok(Table::fileRecord("/f", 10)));
  table.on("read", "/f", Table::contents("012345"));
  ASSERT_FALSE(resize(VolumeDriver::fileItem("/f"), 8));
  EXPECT_THAT(writes(), ElementsAre("012345", std::string(1, '\0')));
}

TEST_F(ResizeTest, ALargeFileIsCopiedInChunksOfAtMostOneMebibyteAndItsZerosStayHoles) {
  // Three MiB whose second MiB is zeros: that chunk is never written, nor a last chunk of zeros,
  // whose place a single zero byte at the new end takes.
  constexpr int64_t kMiB = 1 << 20;
  std::string bytes(3 * kMiB, '\0');
  for (int64_t i = 0; i < 3 * kMiB; ++i) {
    // The values run from 1 to 251, so no byte outside the second MiB is zero and the skipped
    // chunk can be none but that one.
    if (i / kMiB != 1) bytes[i] = static_cast<char>(1 + i % 251);
  }
  struct Case {
    int64_t newSize;
    std::vector<std::string> copy;  // the reads and writes between the chmod and the flush
  };
  // The first shrink, to 2621440 bytes, reads three chunks and writes the first and the last,
  // which is half a MiB long. The second ends exactly behind the zeros: its last chunk is not
  // written, and one zero byte at 2097151 sets the length instead. Handles go on counting, so the
  // second case uses 3 and 4.
  const std::vector<Case> cases{
      {2 * kMiB + kMiB / 2,
       {"read 1 0 1048576", "write 2 0 1048576", "read 1 1048576 1048576", "read 1 2097152 524288",
        "write 2 2097152 524288"}},
      {2 * kMiB,
       {"read 3 0 1048576", "write 4 0 1048576", "read 3 1048576 1048576", "write 4 2097151 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newSize);
    givenFile("/big", bytes);
    ASSERT_FALSE(resize(VolumeDriver::fileItem("/big"), static_cast<uint64_t>(c.newSize)));
    std::vector<std::string> sent = newRequests();
    const auto chmod = std::find_if(sent.begin(), sent.end(),
                                    [](const std::string& r) { return r.starts_with("chmod"); });
    const auto flush = std::find_if(sent.begin(), sent.end(),
                                    [](const std::string& r) { return r.starts_with("flush"); });
    // Also catches a missing request: a chmod that was not found is the end of the list and cannot
    // come before the flush, and the slice below would then be invalid.
    ASSERT_TRUE(chmod < flush);
    EXPECT_EQ(std::vector<std::string>(chmod + 1, flush), c.copy);
  }
  const std::vector<std::string> written = writes();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_TRUE(written[0] == bytes.substr(0, kMiB));
  EXPECT_TRUE(written[1] == bytes.substr(2 * kMiB, kMiB / 2));
  EXPECT_TRUE(written[2] == bytes.substr(0, kMiB));
  EXPECT_EQ(written[3], std::string(1, '\0'));
}

// Each step of a shrink fails once, in turn. The caller gets that step's own error, not one from
// the tidying up, and the last request is the unlink of the new file. A rename failing with EIO
// does not lead to moving the original aside, because that is kept for answers saying that the
// target is in the way.
TEST_F(ResizeTest, EveryFailedStepLeavesTheOriginalAndRemovesTheNewFile) {
  struct Case {
    std::string op;
    std::optional<std::string> path;  // the failing request's, when not any of the op
  };
  const std::vector<Case> cases{
      {"read", std::nullopt},  {"write", std::nullopt},  {"flush", std::nullopt},
      {"chmod", std::nullopt}, {"rename", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    givenFile("/f", "0123456789");
    table.once(c.op, Table::failure("EIO", c.op + " failed"));
    const fskit::MaybeError error = resize(VolumeDriver::fileItem("/f"), 6);
    EXPECT_THAT(error, IsPOSIXError(kEIO));
    EXPECT_EQ(error->description(), c.op + " failed");
    const std::vector<std::string> sent = hidingNames(newRequests());
    EXPECT_THAT(sent, ::testing::Not(::testing::Contains(::testing::StartsWith("open /f write"))));
    EXPECT_EQ(sent.back(), "unlink /.vantufs-resize-*");
  }
  // The new file could not be created: there is nothing to remove, and the read handle goes.
  table.once("open", Table::failure("ENOSPC", "no room"));
  givenFile("/f", "0123456789");
  // Registered last and therefore served first: the open for reading gets handle 9, and the open
  // of the new file runs into the ENOSPC registered above.
  table.once("open", Table::ok(R"({"handle":9})"));
  EXPECT_THAT(resize(VolumeDriver::fileItem("/f"), 6), IsPOSIXError(kENOSPC));
  EXPECT_THAT(hidingNames(newRequests()),
              ElementsAre("getattr /f", "open /f read",
                          "open /.vantufs-resize-* write,create,truncate", "release 9"));
}

// When the helper refuses to rename over an existing name, the original gets a hidden "aside"
// name, the new file takes the real one, and the original is unlinked after that. Until the second
// rename has succeeded, the old contents are still there to be put back.
TEST_F(ResizeTest, AHelperWhoseRenameDoesNotReplaceHasTheOriginalMovedAsideFirst) {
  givenFile("/f", "0123456789");
  table.once("rename", Table::failure("EEXIST", "exists"));
  ASSERT_FALSE(resize(VolumeDriver::fileItem("/f"), 4));
  const std::vector<std::string> sent = hidingNames(newRequests());
  EXPECT_THAT(
      std::vector<std::string>(sent.end() - 5, sent.end()),
      ElementsAre("rename /.vantufs-resize-* /f", "rename /f /.vantufs-aside-*",
                  "rename /.vantufs-resize-* /f", "unlink /.vantufs-aside-*", "getattr /f"));

  // The new file cannot follow: the original is moved back and the new file removed.
  givenFile("/f", "0123456789");
  // Three answers in reverse order of use: the first rename meets EEXIST, the move aside succeeds,
  // and the second attempt is refused with EACCES. The undo first gives the original its name back
  // and then removes the new file.
  table.once("rename", Table::failure("EACCES", "locked"));
  table.once("rename", Table::ok());
  table.once("rename", Table::failure("EEXIST", "exists"));
  EXPECT_THAT(resize(VolumeDriver::fileItem("/f"), 4), IsPOSIXError(kEACCES));
  const std::vector<std::string> undone = hidingNames(newRequests());
  EXPECT_THAT(std::vector<std::string>(undone.end() - 5, undone.end()),
              ElementsAre("rename /.vantufs-resize-* /f", "rename /f /.vantufs-aside-*",
                          "rename /.vantufs-resize-* /f", "rename /.vantufs-aside-* /f",
                          "unlink /.vantufs-resize-*"));
}

// A helper that offers "mode" and "exclusive": the new file is made owner-only and exclusively,
// and gets the original's permission bits just before it takes the name.
class ShrinkWithModeTest : public ResizeTest {
 protected:
  ShrinkWithModeTest() : ResizeTest(HelperExtensions{.mode = true, .exclusive = true}) {}
};

TEST_F(ShrinkWithModeTest, TheNewFileGetsTheOriginalsPermissionBitsBeforeTheRename) {
  table.on("getattr", "/f",
           Table::ok(R"({"path":"/f","name":"f","isDirectory":false,"size":10,"mode":1517})"));
  table.on("read", "/f", Table::contents("0123456789"));
  ASSERT_FALSE(resize(VolumeDriver::fileItem("/f"), 4));
  // The open carries the mode 600 itself, so the separate chmod to 600 is gone. The original's
  // bits are set after the copy is complete and its handles are released, but before the rename,
  // so the name does not pass through a moment with the narrower mode.
  EXPECT_THAT(
      hidingNames(requests()),
      ElementsAre("getattr /f", "open /f read",
                  "open /.vantufs-resize-* write,create,exclusive 600", "read 1 0 4", "write 2 0 4",
                  "flush 2", "release 2", "release 1", "chmod /.vantufs-resize-* 2755",
                  "rename /.vantufs-resize-* /f", "getattr /f"));
}

// A helper that offers "truncate" is asked for every size change in one request, after the
// recorded handles are released; nothing is read, written or spooled, and its failure is final.
class TruncateExtensionTest : public ResizeTest {
 protected:
  TruncateExtensionTest() : ResizeTest(HelperExtensions{.truncate = true}) {}
};

TEST_F(TruncateExtensionTest, EverySizeIsOneTruncateRequest) {
  // The file has 10 bytes, so the sizes cover emptying, shrinking, no change, growing and a very
  // large value. Even the unchanged 10 is sent, because no getattr is made beforehand to compare
  // with; the one getattr is for the reply.
  const uint64_t sizes[] = {0, 4, 10, 20, 1ull << 40};
  for (const uint64_t size : sizes) {
    SCOPED_TRACE(size);
    givenFile("/f", "0123456789");
    ASSERT_FALSE(resize(VolumeDriver::fileItem("/f", 10), size));
    EXPECT_THAT(newRequests(), ElementsAre("truncate /f " + std::to_string(size), "getattr /f"));
  }
}

TEST_F(TruncateExtensionTest, RecordedHandlesAreReleasedFirstAndAFailureIsPassedOn) {
  givenFile("/f", "0123456789");
  const auto file = VolumeDriver::fileItem("/f", 10);
  ASSERT_FALSE(driver.open(file, kRead | kWrite));
  ASSERT_FALSE(resize(file, 5));
  EXPECT_THAT(newRequests(), ElementsAre("open /f read", "open /f write,create", "release 1",
                                         "release 2", "truncate /f 5", "getattr /f"));
  EXPECT_EQ(volume->recordedHandleCounts().read, 0u);
  EXPECT_EQ(volume->recordedHandleCounts().write, 0u);

  // After this failure there is no second attempt by copying, and no getattr. No releases are
  // listed either, since the resize before has already emptied the record.
  table.once("truncate", Table::failure("EFBIG", "too large"));
  EXPECT_THAT(resize(file, 3), IsPOSIXError(kEFBIG));
  EXPECT_THAT(newRequests(), ElementsAre("truncate /f 3"));
}

// ---- Enumeration --------------------------------------------------------------------------------

class EnumerationTest : public ScriptedVolumeTest {
 protected:
  void SetUp() override {
    // A file, a directory and a record with nothing but a path and a name. With "." and ".." in
    // front, a full listing of "/d" has five entries.
    table.on("readdir", "/d",
             Table::ok("[" + Table::fileRecord("/d/a", 1) + "," + Table::directoryRecord("/d/b") +
                       R"(,{"path":"/d/c","name":"c"}])"));
  }
  static std::vector<std::pair<std::string, uint64_t>> namesAndCookies(const ListingResult& r) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const PackedEntry& entry : r.entries) out.emplace_back(entry.name, entry.nextCookie);
    return out;
  }
  using NameAndCookie = std::pair<std::string, uint64_t>;
};

// A cookie is the position of the next entry to serve: "." carries 1, ".." 2, "a" 3 and so on. A
// packer with room for two refuses the third entry, and the call from cookie 2 begins with exactly
// that one. The verifier is 1 each time, and a wrong one passed in, 12345, does not make the call
// fail.
TEST_F(EnumerationTest, AFullPackerEndsTheCallAndTheCookieResumesWithTheRefusedEntry) {
  const auto directory = VolumeDriver::directoryItem("/d");
  const ListingResult first =
      driver.enumerate(directory, fskit::FSDirectoryCookieInitial, false, 2);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.verifier, 1u);
  EXPECT_THAT(namesAndCookies(first), ElementsAre(NameAndCookie{".", 1}, NameAndCookie{"..", 2}));

  const ListingResult second = driver.enumerate(directory, 2, false, 2, first.verifier);
  EXPECT_THAT(namesAndCookies(second), ElementsAre(NameAndCookie{"a", 3}, NameAndCookie{"b", 4}));
  const ListingResult third = driver.enumerate(directory, 4, false, 2, 12345);
  EXPECT_THAT(namesAndCookies(third), ElementsAre(NameAndCookie{"c", 5}));
  EXPECT_EQ(third.verifier, 1u);
  // Five entries make 5 the cookie behind the last one. It and anything larger, up to 2^63, give
  // an empty listing without an error, which is how a caller learns that it has reached the end.
  for (const uint64_t cookie : {uint64_t{5}, uint64_t{100}, uint64_t{1} << 63}) {
    const ListingResult past = driver.enumerate(directory, cookie, false);
    EXPECT_FALSE(past.error);
    EXPECT_EQ(past.verifier, 1u);
    EXPECT_THAT(past.entries, IsEmpty());
  }
  // One readdir per call, nothing kept in between.
  EXPECT_EQ(requests().size(), 6u);
}

// A listing long enough to be held in several batches while it is packed: every record comes once
// and in order, from the start and from cookies before, at and after a batch's end.
TEST_F(EnumerationTest, ALongListingIsPackedInOrderFromAnyCookie) {
  // Two runs of 65536 records and five more, 131077 in all, so a listing crosses two such ends and
  // finishes in a short rest.
  constexpr size_t kRecords = 2 * 65536 + 5;
  std::string listing = "[";
  for (size_t i = 0; i < kRecords; ++i) {
    if (i != 0) listing += ',';
    listing +=
        R"({"path":"/big/)" + std::to_string(i) + R"(","name":")" + std::to_string(i) + R"("})";
  }
  table.on("readdir", "/big", Table::ok(listing + "]"));
  const auto directory = VolumeDriver::directoryItem("/big");
  const ListingResult whole = driver.enumerate(directory, fskit::FSDirectoryCookieInitial, false);
  ASSERT_EQ(whole.entries.size(), kRecords + 2);
  for (size_t i = 0; i < kRecords; ++i) {
    ASSERT_EQ(whole.entries[i + 2].name, std::to_string(i));
    // Record i stands at position i + 2, behind "." and "..", and its cookie points one further:
    // record 0 carries 3.
    ASSERT_EQ(whole.entries[i + 2].nextCookie, i + 3);
  }
  for (const uint64_t cookie : {uint64_t{1}, uint64_t{65536}, uint64_t{65538 + 1000},
                                uint64_t{2 * 65536 + 1}, uint64_t{kRecords + 1}}) {
    SCOPED_TRACE(cookie);
    // More than a batch from the cookie on, so that most calls run across a batch's end.
    const ListingResult part = driver.enumerate(directory, cookie, false, 70000);
    // The packer stops at 70000 entries or at the end of the listing. From the last cookie,
    // 131078, one entry is left: 131079 - 131078 = 1.
    const size_t expected = std::min<size_t>(70000, kRecords + 2 - cookie);
    ASSERT_EQ(part.entries.size(), expected);
    for (size_t k = 0; k < expected; ++k) {
      const uint64_t position = cookie + k;
      // Position 1 is ".." and position p from 2 on is record p - 2. Cookie 0 is not among the
      // starting points, so "." does not come up here.
      ASSERT_EQ(part.entries[k].name, position == 1 ? ".." : std::to_string(position - 2));
      ASSERT_EQ(part.entries[k].nextCookie, position + 1);
    }
  }
}

// Without the request for attributes the entries have none. With it, ".." of "/d" describes the
// root, with identifier 2 and parent 1, without a getattr of its own.
TEST_F(EnumerationTest, EntriesCarryTypesIdentifiersAndOnRequestAttributes) {
  const auto directory = VolumeDriver::directoryItem("/d");
  const ListingResult plain = driver.enumerate(directory, fskit::FSDirectoryCookieInitial, false);
  for (const PackedEntry& entry : plain.entries) EXPECT_FALSE(entry.attributes) << entry.name;

  const ListingResult listing = driver.enumerate(directory, fskit::FSDirectoryCookieInitial, true);
  ASSERT_EQ(listing.entries.size(), 5u);
  const PackedEntry& dot = listing.entries[0];
  EXPECT_EQ(dot.type, fskit::FSItemType::directory);
  EXPECT_EQ(dot.identifier, VantuItem::identifierForPath("/d"));
  const PackedEntry& up = listing.entries[1];
  EXPECT_EQ(up.identifier, 2u);
  EXPECT_EQ(up.attributes->fileID, 2u);
  EXPECT_EQ(up.attributes->parentID, 1u);
  EXPECT_EQ(listing.entries[2].type, fskit::FSItemType::file);
  EXPECT_EQ(listing.entries[2].identifier, VantuItem::identifierForPath("/d/a"));
  EXPECT_EQ(listing.entries[2].attributes->size, 1u);
  EXPECT_EQ(listing.entries[3].type, fskit::FSItemType::directory);
  EXPECT_EQ(listing.entries[3].attributes->mode, 040755u);
  EXPECT_EQ(listing.entries[3].attributes->modifyTime->tv_sec, 1704164645);
  // A record without a size lists as 0 bytes.
  EXPECT_EQ(listing.entries[4].attributes->size, 0u);
  for (const PackedEntry& entry : listing.entries) {
    ASSERT_TRUE(entry.attributes) << entry.name;
    // The identifier packed with an entry and the fileID in its attributes have to agree, or one
    // file would appear under two numbers.
    EXPECT_EQ(entry.attributes->fileID, entry.identifier) << entry.name;
  }
}

TEST_F(EnumerationTest, TheRootListsItselfAsParent) {
  table.on("readdir", "/", Table::ok("[]"));
  const ListingResult listing =
      driver.enumerate(driver.root(), fskit::FSDirectoryCookieInitial, true);
  ASSERT_EQ(listing.entries.size(), 2u);
  // For the root both "." and ".." have identifier 2, as there is nothing above it to name. The
  // parent identifier 1 appears in the attributes alone.
  EXPECT_EQ(listing.entries[0].identifier, 2u);
  EXPECT_EQ(listing.entries[1].identifier, 2u);
  EXPECT_EQ(listing.entries[1].attributes->parentID, 1u);
  EXPECT_THAT(requests(), ElementsAre("readdir /"));
}

// A failed listing returns the verifier it was given, 77 or 78, and not the 1 of a successful one,
// so a caller that stores it keeps the value it had. This holds both for an error from the helper
// and for a refusal made before any request.
TEST_F(EnumerationTest, FailuresEchoTheVerifierPassedIn) {
  table.on("readdir", "/gone", Table::failure("ENOENT", "gone"));
  const ListingResult failed =
      driver.enumerate(VolumeDriver::directoryItem("/gone"), 0, true, SIZE_MAX, 77);
  EXPECT_THAT(failed.error, IsPOSIXError(kENOENT));
  EXPECT_EQ(failed.verifier, 77u);
  EXPECT_THAT(failed.entries, IsEmpty());
  const ListingResult notDirectory =
      driver.enumerate(VolumeDriver::fileItem("/f"), 0, false, SIZE_MAX, 78);
  EXPECT_THAT(notDirectory.error, IsOwnCheck(kENOTDIR));
  EXPECT_EQ(notDirectory.verifier, 78u);
}

TEST_F(EnumerationTest, AnAnswerNestedTooDeepFailsOneListingAndTheNextRequestsWork) {
  // 100,000 levels of arrays as the only record: 200 KB on one line.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Served a single time; the readdir after it falls back to the listing from SetUp.
  table.once("readdir", "/d", Table::ok("[" + deep + "]"));
  const auto directory = VolumeDriver::directoryItem("/d");
  const ListingResult failed = driver.enumerate(directory, 0, false, SIZE_MAX, 9);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->domain(), kJSONDecodingErrorDomain);
  EXPECT_EQ(failed.error->description(),
            "The given data was not valid JSON: nested deeper than 256 levels");
  EXPECT_EQ(failed.verifier, 9u);
  EXPECT_THAT(failed.entries, IsEmpty());

  // The bad answer has been read to its end and costs one call. The connection stays in step: the
  // next readdir and the getattr get their own answers.
  const ListingResult next = driver.enumerate(directory, 0, false);
  EXPECT_FALSE(next.error) << describe(next.error);
  EXPECT_EQ(next.entries.size(), 5u);
  table.on("getattr", "/d/a", Table::ok(Table::fileRecord("/d/a", 1)));
  EXPECT_FALSE(driver.lookup(directory, "a").error);
  EXPECT_THAT(requests(), ElementsAre("readdir /d", "readdir /d", "getattr /d/a"));
}

// Refused are the empty name, the exact names "." and "..", a name with a slash and one with a
// NUL. "..x" is an ordinary name that merely begins with two dots and is served. The volume
// supplies "." and ".." itself, so passing on the helper's would list them twice.
TEST_F(EnumerationTest, RecordsWithNamesNoDirectoryCanHoldAreSkippedAndLogged) {
  // A NUL inside a name arrives escaped in the JSON text.
  table.on("readdir", "/e",
           Table::ok(R"([{"path":"/e/x","name":""},{"path":"/e","name":"."},)"
                     R"({"path":"/","name":".."},{"path":"/e/a/b","name":"a/b"},)"
                     R"({"path":"/e/n","name":"n\u0000m"},{"path":"/e/ok","name":"ok"},)"
                     R"({"path":"/e/..x","name":"..x"}])"));
  const auto directory = VolumeDriver::directoryItem("/e");
  const ListingResult listing = driver.enumerate(directory, 0, true);
  ASSERT_FALSE(listing.error) << describe(listing.error);
  EXPECT_THAT(namesAndCookies(listing),
              ElementsAre(NameAndCookie{".", 1}, NameAndCookie{"..", 2}, NameAndCookie{"ok", 3},
                          NameAndCookie{"..x", 4}));
  // Positions count only the records served, so a resumed call goes on where the last ended.
  const ListingResult resumed = driver.enumerate(directory, 3, false, 1);
  EXPECT_THAT(namesAndCookies(resumed), ElementsAre(NameAndCookie{"..x", 4}));

  std::vector<std::string> errors;
  for (const fskit::LogRecord& record : logs.records()) {
    if (record.level == fskit::LogLevel::error && record.category == "Volume") {
      errors.push_back(record.message);
    }
  }
  const std::string skipped = "readdir /e: skipped an entry the helper named ";
  // The NUL is written out as \x00, so the log line stays readable and is not cut short at that
  // byte.
  const std::vector<std::string> once = {skipped + "\"\"", skipped + "\".\"", skipped + "\"..\"",
                                         skipped + "\"a/b\"", skipped + "\"n\\x00m\""};
  // Both calls read the directory anew and log all five records, so the whole set is expected two
  // times in the same order.
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(errors, twice);
}

// ---- Create, remove, rename ---------------------------------------------------------------------

using NamespaceTest = ScriptedVolumeTest;

TEST_F(NamespaceTest, CreatingAFileOpensTruncatingAndKeepsTheHandleForWriting) {
  table.on("getattr", "/x", Table::ok(R"({"path":"/x","name":"X","size":0})"));
  // The newer answer is served first: the look before the open finds no such file, and the getattr
  // after it gets the record registered above.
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

// No getattr comes first here, unlike for a file: a mkdir empties nothing when the name is taken,
// it just fails.
TEST_F(NamespaceTest, CreatingADirectoryIsAMkdir) {
  table.on("getattr", "/d/sub", Table::ok(Table::directoryRecord("/d/sub")));
  const ItemAndName created =
      driver.create(VolumeDriver::directoryItem("/d"), "sub", fskit::FSItemType::directory);
  ASSERT_FALSE(created.error) << describe(created.error);
  EXPECT_TRUE(created.vantuItem()->isDirectory);
  EXPECT_THAT(requests(), ElementsAre("mkdir /d/sub", "getattr /d/sub"));
}

// The name and the directory are checked before anything is sent, and kinds other than file and
// directory are not supported. A refused creation has neither an item nor a name in its reply. The
// name "\xC3" is the first byte of a two-byte UTF-8 sequence with the second missing.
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
      VolumeDriver::fileItem("/f"), fskit::FSFileName::fromString("h"), root,
      [&](std::optional<fskit::FSFileName> name, fskit::MaybeError error) {
        ++replies;
        EXPECT_FALSE(name);
        EXPECT_THAT(error, IsOwnCheck(kENOTSUP));
      });
  // One reply from each of the two link operations; a handler that was not called would leave its
  // expectations unchecked and unnoticed.
  EXPECT_EQ(replies, 2);
  EXPECT_THAT(requests(), IsEmpty());
}

TEST_F(NamespaceTest, AFailedGetattrAfterCreatingReleasesTheHandleAndUndoesNothingElse) {
  // Both getattrs get the default ENOENT. For the first it means that the name is free, for the
  // second that the file just made cannot be described. The handle from the creation would have no
  // item to be closed through, so it is released, but no unlink is sent.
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
  // Just ENOENT counts as a free name. An EIO leaves it open whether something is there, so the
  // truncating open must not be risked.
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
  // The record's date ends in .678, which the item keeps as 678000000 nanoseconds after second
  // 1767323045.
  table.on("open", "/x",
           Table::ok(R"({"handle":4,"record":{"path":"/x","name":"X","isDirectory":false,)"
                     R"("size":0,"modifiedAt":"2026-01-02T03:04:05.678Z"}})"));
  const ItemAndName created = driver.create(driver.root(), "x", fskit::FSItemType::file);
  ASSERT_FALSE(created.error) << describe(created.error);
  EXPECT_EQ(created.name, fskit::FSFileName::fromString("X"));
  EXPECT_EQ(created.vantuItem()->size, 0u);
  EXPECT_EQ(created.vantuItem()->modifiedAt, Date(1767323045, 678000000));
  // No look beforehand is needed, as the exclusive open checks the name and makes the file in one
  // step. Nothing can take the name in between, which the sequence of getattr and open cannot
  // promise.
  EXPECT_THAT(newRequests(), ElementsAre("open /x write,create,exclusive"));
  EXPECT_EQ(volume->recordedHandleCounts().write, 1u);

  // A taken name is the helper's EEXIST; an answer without a record of the path costs a getattr.
  table.on("open", "/taken", Table::failure("EEXIST", "file exists"));
  EXPECT_THAT(driver.create(driver.root(), "taken", fskit::FSItemType::file).error,
              IsPOSIXError(kEEXIST));
  // This record has no path, and its size is a string. The file has been made by then, so the
  // volume does not fail the creation but asks for a proper record with a getattr.
  table.on("open", "/odd", Table::ok(R"({"handle":5,"record":{"size":"big"}})"));
  table.on("getattr", "/odd", Table::ok(Table::fileRecord("/odd", 0)));
  EXPECT_FALSE(driver.create(driver.root(), "odd", fskit::FSItemType::file).error);
  EXPECT_THAT(newRequests(), ElementsAre("open /taken write,create,exclusive",
                                         "open /odd write,create,exclusive", "getattr /odd"));
}

// The handles go before the name does, the read one first. Entries are recorded by path, so one
// left behind would be used for the next file created as "/f". A directory is removed with the
// same "unlink" request.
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

// The file is still in place when the release fails, so the caller can try again. The failed read
// handle is forgotten and the write handle stays recorded, as with a close that fails.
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

// The old path comes from the item and the new one from the target directory and the name. With
// nothing to replace and no handles recorded, a single request does it.
TEST_F(NamespaceTest, RenameSendsTheItemsOwnPathAndTheJoinedNewPath) {
  const NameResult renamed = driver.rename(VolumeDriver::fileItem("/a/x"),
                                           VolumeDriver::directoryItem("/b"), "y", nullptr);
  ASSERT_FALSE(renamed.error) << describe(renamed.error);
  EXPECT_EQ(renamed.name, fskit::FSFileName::fromString("y"));
  EXPECT_THAT(requests(), ElementsAre("rename /a/x /b/y"));
}

// Handle 1 writes to the moved file and handle 2 reads the one to be replaced. Both are released
// before the rename, because afterwards "/a/x" names nothing and "/b/y" another file, while the
// record would still go by the old paths. The helper replaces the target itself, so no unlink is
// sent.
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

// ENOENT concerns the item being moved and does not say that the target is in the way. "/y" is
// neither moved aside nor unlinked, and the reply carries no name.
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
  // The digits are random, so this is matched as a regular expression against the whole request,
  // and the dot is escaped to stand for itself. The hidden name lies in the same directory as the
  // item it hides.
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
      // Looks at the destination of each rename. A move back out of the hidden name has an
      // ordinary destination and is passed over, so the result is still the hidden name after an
      // undo.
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
  // These four codes say that something at the target stands in the way. The item there is moved
  // aside, the rename is repeated and succeeds, and the hidden item is unlinked at the end, when
  // it is no longer needed for an undo.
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
  // None of these codes would be cured by clearing the target, so there is no second attempt.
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
  // The answer is the EEXIST of the rename, not the EACCES of the attempt to work round it.
  // Nothing has moved, so nothing has to be undone.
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
  // The undo runs backwards. The moved item has to leave "/b/y" for "/a/x" first, since the
  // over-item can return to "/b/y" only once that name is free.
  EXPECT_THAT(requests(),
              ElementsAre("rename /a/x /b/y", ::testing::MatchesRegex(kAside), "rename /a/x /b/y",
                          "unlink " + aside(), "rename /b/y /a/x", "rename " + aside() + " /b/y"));
}

// For a directory in the way, a readdir comes between the refused rename and the move aside; a
// file in the way is moved without one. A single entry ends the call with ENOTEMPTY while both
// directories are still in place, and an empty listing lets the usual sequence go on.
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

// An item of another kind has no path the volume could use, and an over-item with the path "/a/x"
// is the moved file itself, though it is a different object. The comparison therefore has to go by
// path. Removing that over-item would delete the file being renamed.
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
  // A target that is not a directory gives EINVAL here, whereas a creation in the same item gives
  // ENOTDIR.
  EXPECT_THAT(driver.rename(item, VolumeDriver::fileItem("/f"), "y", nullptr).error,
              IsOwnCheck(kEINVAL));
  EXPECT_THAT(driver.rename(std::make_shared<ForeignItem>(), root, "y", nullptr).error,
              IsOwnCheck(kEINVAL));
  for (const std::string name : {".", "..", "", "\xFF"}) {
    EXPECT_THAT(driver.rename(item, root, name, nullptr).error, IsOwnCheck(kEINVAL)) << name;
  }
  EXPECT_THAT(requests(), IsEmpty());
}

}  // namespace
}  // namespace vantu::testing

namespace vantu::testing {
namespace {

// Creation through createItem as the host calls it: the program's permissions in the attributes,
// and which of them the volume consumed.
struct Creation {
  // The reply of createItem together with the one consumed bit that the mode tests look at.
  ItemAndName created;
  bool modeConsumed = false;
};

Creation createWithMode(VolumeDriver& driver, const std::string& name, fskit::FSItemType type,
                        uint32_t mode) {
  Creation result;
  fskit::FSItemSetAttributesRequest attributes;
  attributes.mode = mode;
  // Called directly and not through the driver's create, because the attributes have to carry a
  // mode and be looked at afterwards. The volume marks what it used in this same object. The
  // result is read as soon as the call returns, so this relies on the reply having come by then.
  driver.operations().createItem(
      fskit::FSFileName::fromString(name), type, driver.root(), attributes,
      [&](fskit::FSItemPtr item, std::optional<fskit::FSFileName> createdName,
          fskit::MaybeError error) {
        result.created = {std::move(item), std::move(createdName), std::move(error)};
      });
  result.modeConsumed = attributes.wasConsumed(fskit::FSItemAttribute::mode);
  return result;
}

// In octal the modes are 384 = 0600, 457 = 0711 and 4096 = 010000. The last is one above 07777,
// the highest value that permission bits can take.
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

// The permission bits come from the record and the type bits from its isDirectory: 1517 is 02755
// and shows as 0102755 for a file, 448 is 0700 and shows as 040700 for a directory. A record
// without a mode falls back to 0644. The items passed in are all file items, so the directory bits
// for "/d" come from the helper's answer.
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
    // The snapshot is taken from the item's own fields, so the lookup has to store the mode in the
    // item for the two answers to agree.
    EXPECT_EQ(found.item->snapshotAttributes()->mode, mode) << path;
  }
  const ListingResult listing = driver.enumerate(driver.root(), 0, true);
  ASSERT_EQ(listing.entries.size(), 5u);
  EXPECT_EQ(listing.entries[2].attributes->mode, 0100600u);
  EXPECT_EQ(listing.entries[3].attributes->mode, 040711u);
  EXPECT_EQ(listing.entries[4].attributes->mode, 0100644u);  // out of range: the fixed bits
}

// The type bits are dropped, so 0100600 goes out as 0600, for a file with the open and for a
// directory with the mkdir. No separate chmod follows, so neither exists with other permissions
// first. The consumed bit tells the host that it need not set the mode again.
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
  // In the JSON the mode is a plain number, 384 in decimal; the listed requests show it in octal.
  EXPECT_EQ(*lines[1].member("mode")->asNumber(), 0600);
}

// A consumed bit would claim that the mode had been applied to something, but here nothing was
// made.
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
  // Checked on the raw requests as well, so that a mode the short form might not show would still
  // be found.
  for (const JSONValue& line : rawRequests()) EXPECT_EQ(line.member("mode"), nullptr);
}

}  // namespace
}  // namespace vantu::testing
