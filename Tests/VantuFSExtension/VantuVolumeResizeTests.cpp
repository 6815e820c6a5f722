// The volume's resizes (VantuVolumeResize.cpp) against a scripted helper: the base protocol's
// rewrite of the kept bytes and its failures, and one truncate request where the helper offers
// "truncate".

#include <cstdlib>

#include "Tests/VantuFSExtension/VolumeOperationFixture.h"

namespace vantu::testing {
namespace {

using ::testing::ElementsAre;
using namespace platform::darwin;
using Table = ScriptedHelperTable;

class ResizeTest : public ScriptedVolumeTest {
 protected:
  using ScriptedVolumeTest::ScriptedVolumeTest;
  // A file whose helper holds `bytes`; reads serve them, at most maxCount per answer.
  void givenFile(const std::string& path, const std::string& bytes, size_t maxCount = SIZE_MAX) {
    table.on("getattr", path,
             Table::ok(Table::fileRecord(path, static_cast<int64_t>(bytes.size()))));
    table.on("read", path, Table::contents(bytes, maxCount));
  }
  fskit::MaybeError resize(const fskit::FSItemPtr& item, uint64_t size) {
    fskit::FSItemSetAttributesRequest request;
    request.size = size;
    const AttributesResult result = driver.setAttributes(request, item);
    if (!result.error) {
      EXPECT_TRUE(request.wasConsumed(fskit::FSItemAttribute::size));
    }
    return result.error;
  }
  // The bytes of every write request, in order.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const JSONValue& request : rawRequests()) {
      if (request.member("dataBase64")) out.push_back(writtenBytes(request));
    }
    return out;
  }
};

TEST_F(ResizeTest, ShrinkKeepsTheBytesBelowTheNewSize) {
  givenFile("/f", "0123456789");
  ASSERT_FALSE(resize(VolumeDriver::fileItem("/f", 10), 4));
  EXPECT_THAT(requests(), ElementsAre("getattr /f", "open /f read", "read 1 0 4", "release 1",
                                      "open /f write,create,truncate", "write 2 0 4", "flush 2",
                                      "release 2", "getattr /f"));
  EXPECT_THAT(writes(), ElementsAre("0123"));
}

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
  givenFile("/f", "0123456789");
  ASSERT_FALSE(resize(file, 8));
  EXPECT_THAT(requests(), ElementsAre("open /f write,create", "write 1 0 10", "release 1",
                                      "getattr /f", "open /f read", "read 2 0 8", "release 2",
                                      "open /f write,create,truncate", "write 3 0 8", "flush 3",
                                      "release 3", "getattr /f"));
  EXPECT_THAT(writes(), ElementsAre("0123456789", "01234567"));
}

TEST_F(ResizeTest, ShortAnswersAreReadAgainFromWhereTheyStopped) {
  givenFile("/f", "0123456789", 4);
  ASSERT_FALSE(resize(VolumeDriver::fileItem("/f"), 9));
  EXPECT_THAT(requests(), ElementsAre("getattr /f", "open /f read", "read 1 0 9", "read 1 4 5",
                                      "read 1 8 1", "release 1", "open /f write,create,truncate",
                                      "write 2 0 9", "flush 2", "release 2", "getattr /f"));
  EXPECT_THAT(writes(), ElementsAre("012345678"));
}

TEST_F(ResizeTest, AFileShorterThanItsReportedSizeKeepsWhatThereIs) {
  // getattr says 10 bytes, but reads end after 6: the rest becomes the zero-filled tail.
  table.on("getattr", "/f", Table::ok(Table::fileRecord("/f", 10)));
  table.on("read", "/f", Table::contents("012345"));
  ASSERT_FALSE(resize(VolumeDriver::fileItem("/f"), 8));
  EXPECT_THAT(writes(), ElementsAre("012345", std::string(1, '\0')));
}

TEST_F(ResizeTest, ShrinkingALargeFileMovesItInChunksOfAtMostOneMebibyte) {
  constexpr size_t kMiB = 1 << 20;
  std::string bytes(3 * kMiB, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  givenFile("/big", bytes);
  ASSERT_FALSE(resize(VolumeDriver::fileItem("/big"), 2 * kMiB + kMiB / 2));
  EXPECT_THAT(
      requests(),
      ElementsAre("getattr /big", "open /big read", "read 1 0 1048576", "read 1 1048576 1048576",
                  "read 1 2097152 524288", "release 1", "open /big write,create,truncate",
                  "write 2 0 1048576", "write 2 1048576 1048576", "write 2 2097152 524288",
                  "flush 2", "release 2", "getattr /big"));
  const std::vector<std::string> written = writes();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_TRUE(written[0] + written[1] + written[2] == bytes.substr(0, 2 * kMiB + kMiB / 2));
}

TEST_F(ResizeTest, AWriteFailureAfterTheTruncateWritesTheKeptBytesBackOnce) {
  givenFile("/f", "0123456789");
  table.once("write", Table::failure("EIO", "disk hiccup"));
  const fskit::MaybeError error = resize(VolumeDriver::fileItem("/f"), 6);
  EXPECT_THAT(error, IsPOSIXError(kEIO));
  EXPECT_EQ(error->description(), "disk hiccup");
  EXPECT_THAT(requests(),
              ElementsAre("getattr /f", "open /f read", "read 1 0 6", "release 1",
                          "open /f write,create,truncate", "write 2 0 6", "release 2",
                          "open /f write,create,truncate", "write 3 0 6", "flush 3", "release 3"));
  EXPECT_THAT(writes(), ElementsAre("012345", "012345"));
}

TEST_F(ResizeTest, AFlushFailureAfterTheTruncateAlsoWritesTheKeptBytesBack) {
  givenFile("/f", "0123456789");
  table.once("flush", Table::failure("EIO", "flush failed"));
  EXPECT_THAT(resize(VolumeDriver::fileItem("/f"), 4), IsPOSIXError(kEIO));
  EXPECT_THAT(requests(),
              ElementsAre("getattr /f", "open /f read", "read 1 0 4", "release 1",
                          "open /f write,create,truncate", "write 2 0 4", "flush 2", "release 2",
                          "open /f write,create,truncate", "write 3 0 4", "flush 3", "release 3"));
  EXPECT_THAT(writes(), ElementsAre("0123", "0123"));
}

TEST_F(ResizeTest, AFailedReadEndsTheResizeBeforeAnythingIsTruncated) {
  givenFile("/f", "0123");
  table.once("read", Table::failure("EIO", "bad sector"));
  EXPECT_THAT(resize(VolumeDriver::fileItem("/f"), 2), IsPOSIXError(kEIO));
  EXPECT_THAT(requests(), ElementsAre("getattr /f", "open /f read", "read 1 0 2", "release 1"));
}

TEST_F(ResizeTest, WithoutRoomForTheKeptBytesTheShrinkEndsBeforeAnythingIsOpened) {
  const char* saved = std::getenv("TMPDIR");
  const std::string savedTMPDIR = saved ? saved : "";
  ::setenv("TMPDIR", "/nonexistent-vantufs-spool", 1);
  givenFile("/f", "0123456789");
  const fskit::MaybeError error = resize(VolumeDriver::fileItem("/f"), 4);
  if (saved) {
    ::setenv("TMPDIR", savedTMPDIR.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_THAT(error, IsPOSIXError(kEIO));
  EXPECT_THAT(error->description().value_or(""), ::testing::HasSubstr("resize spool"));
  EXPECT_THAT(requests(), ElementsAre("getattr /f"));
}

// A helper that offers "truncate" is asked for every size change in one request, after the
// recorded handles are released; nothing is read, written or spooled, and its failure is final.
class TruncateExtensionTest : public ResizeTest {
 protected:
  TruncateExtensionTest() : ResizeTest(HelperExtensions{.truncate = true}) {}
};

TEST_F(TruncateExtensionTest, EverySizeIsOneTruncateRequest) {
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

  table.once("truncate", Table::failure("EFBIG", "too large"));
  EXPECT_THAT(resize(file, 3), IsPOSIXError(kEFBIG));
  EXPECT_THAT(newRequests(), ElementsAre("truncate /f 3"));
}

}  // namespace
}  // namespace vantu::testing
