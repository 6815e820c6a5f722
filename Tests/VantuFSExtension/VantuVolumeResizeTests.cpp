// The volume's resizes (VantuVolumeResize.cpp) against a scripted helper: the base protocol's
// copy of the kept bytes into a new file that replaces the original, its failures, and one
// truncate request where the helper offers "truncate".

#include <algorithm>
#include <cstdlib>
#include <regex>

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
  // Requests with the random part of hidden names as "*".
  static std::vector<std::string> hidingNames(std::vector<std::string> sent) {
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
      if (request.member("dataBase64")) out.push_back(writtenBytes(request));
    }
    return out;
  }
};

TEST_F(ResizeTest, AShrinkThatRunsOutOfRoomNeverTruncatesTheFile) {
  // Another program takes the room the shrink would write into: every write fails with ENOSPC.
  givenFile("/d/f", "0123456789");
  table.on("write", Table::failure("ENOSPC", "no space left on device"));
  EXPECT_THAT(resize(VolumeDriver::fileItem("/d/f", 10), 6), IsPOSIXError(kENOSPC));
  for (const std::string& request : requests()) {
    EXPECT_FALSE(request.starts_with("open /d/f write")) << request;
    EXPECT_FALSE(request.starts_with("rename")) << request;
  }
  EXPECT_THAT(hidingNames(requests()),
              ElementsAre("getattr /d/f", "open /d/f read", kNewFileOpen, kNewFileChmod,
                          "read 1 0 6", "write 2 0 6", "release 2", "release 1", kNewFileUnlink));
}

TEST_F(ResizeTest, ShrinkCopiesTheKeptBytesIntoANewFileThatReplacesTheOriginal) {
  givenFile("/d/f", "0123456789");
  ASSERT_FALSE(resize(VolumeDriver::fileItem("/d/f", 10), 4));
  EXPECT_THAT(hidingNames(requests()),
              ElementsAre("getattr /d/f", "open /d/f read", kNewFileOpen, kNewFileChmod,
                          "read 1 0 4", "write 2 0 4", "flush 2", "release 2", "release 1",
                          "rename /d/.vantufs-resize-* /d/f", "getattr /d/f"));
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
  EXPECT_THAT(hidingNames(requests()),
              ElementsAre("open /f write,create", "write 1 0 10", "release 1", "getattr /f",
                          "open /f read", "open /.vantufs-resize-* write,create,truncate",
                          "chmod /.vantufs-resize-* 600", "read 2 0 8", "write 3 0 8", "flush 3",
                          "release 3", "release 2", "rename /.vantufs-resize-* /f", "getattr /f"));
  EXPECT_THAT(writes(), ElementsAre("0123456789", "01234567"));
}

TEST_F(ResizeTest, ShortAnswersAreReadAgainFromWhereTheyStopped) {
  givenFile("/f", "0123456789", 4);
  ASSERT_FALSE(resize(VolumeDriver::fileItem("/f"), 9));
  EXPECT_THAT(requests(), ::testing::IsSupersetOf({"read 1 0 9", "read 1 4 5", "read 1 8 1"}));
  EXPECT_THAT(writes(), ElementsAre("0123", "4567", "8"));
}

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
    if (i / kMiB != 1) bytes[i] = static_cast<char>(1 + i % 251);
  }
  struct Case {
    int64_t newSize;
    std::vector<std::string> copy;  // the reads and writes between the chmod and the flush
  };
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
  table.once("open", Table::ok(R"({"handle":9})"));
  EXPECT_THAT(resize(VolumeDriver::fileItem("/f"), 6), IsPOSIXError(kENOSPC));
  EXPECT_THAT(hidingNames(newRequests()),
              ElementsAre("getattr /f", "open /f read",
                          "open /.vantufs-resize-* write,create,truncate", "release 9"));
}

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
