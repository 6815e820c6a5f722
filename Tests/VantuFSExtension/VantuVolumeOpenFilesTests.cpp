// The volume's open files, reads and writes (VantuVolumeOpenFiles.cpp) against a scripted
// helper: the handles recorded and released, reads bounded by the buffer, and the volume's own
// checks, which send nothing.

#include <chrono>
#include <thread>

#include "Tests/VantuFSExtension/VolumeOperationFixture.h"

namespace vantu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace platform::darwin;
using Table = ScriptedHelperTable;

using OpenFilesTest = ScriptedVolumeTest;

// Handles are numbered in the order they are opened. The read side opens first, so read is handle
// 1 and write is handle 2, and the releases below depend on that.
TEST_F(OpenFilesTest, OpenRecordsOneHandlePerDirectionAndCloseReleasesWhatIsNotKept) {
  const auto file = VolumeDriver::fileItem("/f");
  ASSERT_FALSE(driver.open(file, kRead | kWrite));
  ASSERT_FALSE(driver.open(file, kRead | kWrite));  // reuses both
  // Another object for the same path shares the entries.
  ASSERT_FALSE(driver.read(VolumeDriver::fileItem("/f"), 0, 4, 4).error);
  EXPECT_THAT(newRequests(), ElementsAre("open /f read", "open /f write,create", "read 1 0 4"));

  // The second argument names the directions to keep, not those to close: keeping kWrite releases
  // only the read handle, and 0 releases whatever is left.
  ASSERT_FALSE(driver.close(file, kWrite));
  EXPECT_THAT(newRequests(), ElementsAre("release 1"));
  EXPECT_EQ(volume->recordedHandleCounts().write, 1u);
  ASSERT_FALSE(driver.close(file, 0));
  EXPECT_THAT(newRequests(), ElementsAre("release 2"));
  ASSERT_FALSE(driver.close(file, 0));  // nothing left to release
  EXPECT_THAT(newRequests(), IsEmpty());
}

TEST_F(OpenFilesTest, AFailedReleaseStillForgetsTheHandle) {
  const auto file = VolumeDriver::fileItem("/f");
  ASSERT_FALSE(driver.open(file, kRead | kWrite));
  // Only the first release fails. Had close gone on to the write handle, that release would have
  // shown up in the requests below.
  table.once("release", Table::failure("EIO", "gone"));
  // The read side fails first, so the write handle stays recorded.
  EXPECT_THAT(driver.close(file, 0), IsPOSIXError(kEIO));
  EXPECT_EQ(volume->recordedHandleCounts().read, 0u);
  EXPECT_EQ(volume->recordedHandleCounts().write, 1u);
  // The new open request proves the failed handle was forgotten: a handle still recorded would
  // have been reused and nothing sent.
  ASSERT_FALSE(driver.open(file, kRead));
  EXPECT_THAT(requests(),
              ElementsAre("open /f read", "open /f write,create", "release 1", "open /f read"));
}

TEST_F(OpenFilesTest, AFailedReadOpenEndsOpenBeforeTheWriteSide) {
  // Only one open is scripted to fail, so a write open sent after it would appear in the requests.
  table.once("open", Table::failure("EACCES", "no"));
  EXPECT_THAT(driver.open(VolumeDriver::fileItem("/f"), kRead | kWrite), IsPOSIXError(kEACCES));
  EXPECT_THAT(requests(), ElementsAre("open /f read"));
  EXPECT_EQ(volume->recordedHandleCounts().read, 0u);
}

TEST_F(OpenFilesTest, ReadAsksForNoMoreThanTheBufferHolds) {
  table.on("read", "/f", Table::contents("0123456789abcdefghij"));
  const auto file = VolumeDriver::fileItem("/f");
  // The arguments are offset 2, length 100 and a buffer of 10 bytes, so the request asks for
  // min(100, 10) = 10 bytes from offset 2. No open came before it: the read opens a handle itself
  // and leaves it recorded for the next read.
  const ReadResult read = driver.read(file, 2, 100, 10);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.count, 10);
  EXPECT_EQ(read.bytes, "23456789ab");
  // The file holds 20 bytes, so offset 20 is exactly its end. That is a read of zero bytes, not an
  // error.
  const ReadResult atEnd = driver.read(file, 20, 5, 5);
  EXPECT_FALSE(atEnd.error);
  EXPECT_EQ(atEnd.count, 0);
  EXPECT_THAT(requests(), ElementsAre("open /f read", "read 1 2 10", "read 1 20 5"));
}

TEST_F(OpenFilesTest, ALongerAnswerThanTheBufferIsCutToTheBuffer) {
  // This script answers all ten bytes whatever length was asked for. Copying the whole answer
  // would run past the 4-byte buffer, so the length of the answer cannot be relied on.
  table.on("read", "/f", Table::data("0123456789"));
  const ReadResult read = driver.read(VolumeDriver::fileItem("/f"), 0, 4, 4);
  EXPECT_EQ(read.count, 4);
  EXPECT_EQ(read.bytes, "0123");
}

TEST_F(OpenFilesTest, ZeroLengthReadsSendNothingAndEmptyWritesStillGoOut) {
  const auto file = VolumeDriver::fileItem("/f");
  const ReadResult read = driver.read(file, 0, 0, 16);
  EXPECT_EQ(read.count, 0);
  EXPECT_FALSE(read.error);
  // A negative length counts as nothing to read, like zero, and does not even open a handle.
  EXPECT_EQ(driver.read(file, 0, -3, 16).count, 0);
  EXPECT_THAT(requests(), IsEmpty());

  // An empty write still opens the file and reaches the helper, as handle 1, offset 5, length 0.
  const CountResult written = driver.write(file, 5, "");
  EXPECT_EQ(written.count, 0);
  EXPECT_FALSE(written.error);
  const CountResult more = driver.write(file, 0, "hello");
  EXPECT_EQ(more.count, 5);
  EXPECT_THAT(requests(), ElementsAre("open /f write,create", "write 1 5 0", "write 1 0 5"));
  // Index 2 is the "hello" write: the open and the empty write come before it.
  EXPECT_EQ(writtenBytes(rawRequests()[2]), "hello");
}

TEST_F(OpenFilesTest, OwnChecksSendNothing) {
  const auto directory = VolumeDriver::directoryItem("/d");
  const auto file = VolumeDriver::fileItem("/f");
  const auto foreign = std::make_shared<ForeignItem>();
  EXPECT_THAT(driver.open(directory, kRead), IsOwnCheck(kEISDIR));
  EXPECT_THAT(driver.open(foreign, kRead), IsOwnCheck(kEINVAL));
  EXPECT_THAT(driver.close(foreign, 0), IsOwnCheck(kEINVAL));
  const ReadResult reads[] = {driver.read(directory, 0, 1, 1), driver.read(file, -1, 1, 1),
                              driver.read(foreign, 0, 1, 1)};
  // Paired by index with the reads above: a directory, a negative offset and a foreign item.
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

TEST_F(OpenFilesTest, AReadWhoseHandleWasReleasedMeanwhileReadsThroughAFreshOne) {
  const auto file = VolumeDriver::fileItem("/f");
  table.on("getattr", "/f", Table::ok(Table::fileRecord("/f", 4)));
  table.on("read", "/f", Table::contents("abcd"));
  ASSERT_FALSE(driver.open(file, kRead));
  // Declared out here because the thread starts inside the scripted answer and is joined only
  // after the read returns. A std::thread destroyed while still joinable terminates the process.
  std::thread resizer;
  // The read is refused as the helper refuses a handle it has released: a resize on another
  // thread took the handle out of the table after the read had taken it.
  table.once("read", [&](const JSONValue&) {
    resizer = std::thread([&] {
      fskit::FSItemSetAttributesRequest request;
      request.size = 4;
      EXPECT_FALSE(driver.setAttributes(request, file).error);
    });
    // The refusal is held back until the resize has taken the handle out of the table, so the
    // retry cannot pick up the same dead handle. The wait is bounded, at 10000 sleeps of a
    // millisecond or more, so a handle that is never dropped does not hang the test.
    for (int i = 0; i < 10000 && volume->recordedHandleCounts().read != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // EBADF is what sets off the second attempt. This answer is used once, so the retried read
    // gets the "abcd" scripted above.
    return std::string(R"("ok":false,"error":{"code":"EBADF","message":"unknown handle"})");
  });
  const ReadResult read = driver.read(file, 0, 4, 4);
  resizer.join();
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.bytes, "abcd");
}

TEST_F(OpenFilesTest, AWriteWhoseHandleWasReleasedMeanwhileWritesThroughAFreshOne) {
  const auto file = VolumeDriver::fileItem("/f");
  ASSERT_FALSE(driver.open(file, kWrite));
  std::thread closer;
  // Another open file at the same path (its name since replaced) is closed on another thread.
  table.once("write", [&](const JSONValue&) {
    // Entries are shared by path, so closing a different object for /f releases the handle that
    // the write in progress is using.
    closer = std::thread([&] { EXPECT_FALSE(driver.close(VolumeDriver::fileItem("/f"), 0)); });
    for (int i = 0; i < 10000 && volume->recordedHandleCounts().write != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::string(R"("ok":false,"error":{"code":"EBADF","message":"unknown handle"})");
  });
  const CountResult written = driver.write(file, 0, "abc");
  // Joined before the requests are compared, since the closer's "release 1" may otherwise not have
  // been sent yet.
  closer.join();
  EXPECT_FALSE(written.error);
  // The count comes from the retry alone, which sends all three bytes again at offset 0 through
  // handle 2.
  EXPECT_EQ(written.count, 3);
  // The closer's release comes before, between or after the second open and write.
  EXPECT_THAT(requests(),
              ::testing::UnorderedElementsAre("open /f write,create", "write 1 0 3", "release 1",
                                              "open /f write,create", "write 2 0 3"));
}

TEST_F(OpenFilesTest, AFailedReadOfARecordedHandleIsTheReadsOwn) {
  table.on("read", Table::failure("EIO", "disk gone"));
  const ReadResult read = driver.read(VolumeDriver::fileItem("/f"), 0, 4, 4);
  EXPECT_THAT(read.error, IsPOSIXError(kEIO));
  // Unlike EBADF, EIO brings no second open and no retry. The handle is not released either; it
  // stays recorded.
  EXPECT_THAT(requests(), ElementsAre("open /f read", "read 1 0 4"));
}

TEST_F(OpenFilesTest, AFailedWriteRepliesZero) {
  table.on("write", Table::failure("EROFS", "read-only"));
  const CountResult written = driver.write(VolumeDriver::fileItem("/f"), 0, "abc");
  EXPECT_THAT(written.error, IsPOSIXError(kEROFS));
  // With an error the count must be zero, so that none of the three bytes is taken as written.
  EXPECT_EQ(written.count, 0);
}

// An fsync asks for one flush of the file's own data, through the handle at hand, and touches no
// other file's handles; nothing else is sent.
TEST_F(OpenFilesTest, SynchronizingAFileFlushesOnlyThatFile) {
  ASSERT_FALSE(driver.write(VolumeDriver::fileItem("/other"), 0, "x").error);  // handle 1
  struct Case {
    std::string path;
    uint32_t openModes;
    std::vector<std::string> sent;
  };
  // The cases share one volume, so handle numbers run on from /other's 1 and the order of the
  // cases matters. With both directions open the flush goes through the write handle. With none
  // open, synchronize opens a read handle for itself and releases it afterwards.
  const std::vector<Case> cases = {
      {"/both", kRead | kWrite, {"flush 3"}},  // read handle 2, write handle 3
      {"/written", kWrite, {"flush 4"}},
      {"/read", kRead, {"flush 5"}},
      {"/closed", 0, {"open /closed read", "flush 6", "release 6"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    const auto file = VolumeDriver::fileItem(test.path);
    if (test.openModes != 0) {
      ASSERT_FALSE(driver.open(file, test.openModes));
    }
    // Drops the requests made by the open above, so that only those of synchronize are compared.
    newRequests();
    EXPECT_FALSE(driver.synchronize(file));
    EXPECT_EQ(newRequests(), test.sent);
  }
}

TEST_F(OpenFilesTest, AFailedFlushIsTheSynchronizesOwnAndAHandleOfItsOwnIsReleased) {
  table.on("flush", Table::failure("EIO", "disk gone"));
  const auto file = VolumeDriver::fileItem("/f");
  EXPECT_THAT(driver.synchronize(file), IsPOSIXError(kEIO));
  // The handle opened just for the flush is released even though the flush failed, and the flush's
  // EIO is still the answer.
  EXPECT_THAT(newRequests(), ElementsAre("open /f read", "flush 1", "release 1"));
  ASSERT_FALSE(driver.write(file, 0, "abc").error);
  newRequests();
  EXPECT_THAT(driver.synchronize(file), IsPOSIXError(kEIO));
  // This time the flush borrows handle 2, which the write left recorded. A borrowed handle is not
  // released, even after a failure, so the write count stays at 1.
  EXPECT_THAT(newRequests(), ElementsAre("flush 2"));
  EXPECT_EQ(volume->recordedHandleCounts().write, 1u);
  EXPECT_THAT(driver.synchronize(VolumeDriver::directoryItem("/d")), IsOwnCheck(kEISDIR));
  EXPECT_THAT(newRequests(), IsEmpty());
}

}  // namespace
}  // namespace vantu::testing
