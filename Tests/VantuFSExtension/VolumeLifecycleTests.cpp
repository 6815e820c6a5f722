// The volume object with a scripted helper: fixed values, mount to unmount, releasing and flushing
// every recorded handle, and the volume without a helper.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "Platform/DarwinErrno.h"
#include "Tests/VantuFSExtension/ScriptedVolumeFixture.h"
#include "VantuFSExtension/VantuFSExtension.h"

namespace vantu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace platform::darwin;

using VolumeLifecycleTest = ScriptedVolumeTest;
using Table = ScriptedHelperTable;

// The request list checked at the end is what makes these values fixed: nothing above it may ask
// the helper, and that includes the statistics, which are computed from constants as long as the
// helper does not offer "space".
TEST_F(VolumeLifecycleTest, FixedValuesNeedNoHelper) {
  fskit::FSVolumeOperations& operations = driver.operations();
  EXPECT_EQ(operations.maximumLinkCount(), 1);
  EXPECT_EQ(operations.maximumNameLength(), 255);
  EXPECT_TRUE(operations.restrictsOwnershipChanges());
  EXPECT_FALSE(operations.truncatesLongNames());

  const fskit::FSVolumeSupportedCapabilities capabilities =
      operations.supportedVolumeCapabilities();
  EXPECT_TRUE(capabilities.supportsPersistentObjectIDs);
  EXPECT_TRUE(capabilities.supportsFastStatFS);
  EXPECT_TRUE(capabilities.supports64BitObjectIDs);
  EXPECT_TRUE(capabilities.supports2TBFiles);
  EXPECT_TRUE(capabilities.supportsSparseFiles);
  EXPECT_TRUE(capabilities.doesNotSupportImmutableFiles);
  EXPECT_FALSE(capabilities.doesNotSupportSettingFilePermissions);
  EXPECT_FALSE(capabilities.supportsSymbolicLinks);
  EXPECT_FALSE(capabilities.supportsHardLinks);
  EXPECT_EQ(capabilities.caseFormat, fskit::FSCaseFormat::insensitiveCasePreserving);

  const fskit::FSStatFSResult statistics = operations.volumeStatistics();
  EXPECT_EQ(statistics.fileSystemTypeName(), "vantufs");
  EXPECT_EQ(statistics.blockSize, 4096u);
  EXPECT_EQ(statistics.ioSize, 1048576u);
  // Blocks and bytes must agree with the block size: 1073741824 blocks of 4096 bytes are
  // 4398046511104 bytes. Free equals total, so both used figures come out as 0.
  EXPECT_EQ(statistics.totalBlocks, 1073741824u);
  EXPECT_EQ(statistics.freeBlocks, 1073741824u);
  EXPECT_EQ(statistics.availableBlocks, 1073741824u);
  EXPECT_EQ(statistics.usedBlocks, 0u);
  EXPECT_EQ(statistics.totalBytes, 4398046511104u);
  EXPECT_EQ(statistics.freeBytes, 4398046511104u);
  EXPECT_EQ(statistics.availableBytes, 4398046511104u);
  EXPECT_EQ(statistics.usedBytes, 0u);
  // One file is counted as present: 1000000000 less 999999999 free leaves 1.
  EXPECT_EQ(statistics.totalFiles, 1000000000u);
  EXPECT_EQ(statistics.freeFiles, 999999999u);
  EXPECT_THAT(requests(), IsEmpty());
}

// With "space" offered, each call asks the helper once and shows its figures in its block size.
class SpaceExtensionTest : public ScriptedVolumeTest {
 protected:
  SpaceExtensionTest() : ScriptedVolumeTest(HelperExtensions{.space = true}) {}
};

TEST_F(SpaceExtensionTest, StatisticsComeFromTheHelperEachTime) {
  struct Case {
    std::string result;
    uint64_t blockSize, totalBlocks, freeBlocks, availableBlocks, totalFiles, freeFiles;
  };
  // The first row divides evenly: 10240000, 4096000 and 2048000 bytes over 1024 give 10000, 4000
  // and 2000 blocks. In the third a block size of 0 cannot divide anything, so 4096 is used: 40960
  // bytes are 10 blocks, the 20 free blocks are cut to 10, and the available count left out
  // becomes 10 too, not the fixed 1073741824.
  const Case cases[] = {
      {R"({"blockSize":1024,"totalBytes":10240000,"freeBytes":4096000,"availableBytes":2048000,)"
       R"("totalFiles":5000,"freeFiles":1234})",
       1024, 10000, 4000, 2000, 5000, 1234},
      // Bytes that are not whole blocks round down.
      {R"({"blockSize":4096,"totalBytes":8191,"freeBytes":4097,"availableBytes":4095,)"
       R"("totalFiles":1,"freeFiles":0})",
       4096, 1, 1, 0, 1, 0},
      // Figures left out keep the fixed values; more free than total is cut to total.
      {R"({"blockSize":0,"totalBytes":40960,"freeBytes":81920})", 4096, 10, 10, 10, 1000000000,
       999999999},
      // An answer without the figures (a base statfs) is the fixed statistics.
      {R"({"files":3,"directories":0,"bytes":0})", 4096, 1073741824, 1073741824, 1073741824,
       1000000000, 999999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // The answer is scripted for one request per row, so figures kept from the row before would
    // fail the checks below, as would a call that sent no statfs or more than one.
    table.once("statfs", Table::ok(c.result));
    const fskit::FSStatFSResult statistics = driver.operations().volumeStatistics();
    EXPECT_EQ(newRequests(), std::vector<std::string>{"statfs"});
    EXPECT_EQ(statistics.blockSize, c.blockSize);
    EXPECT_EQ(statistics.ioSize, 1048576u);
    EXPECT_EQ(statistics.totalBlocks, c.totalBlocks);
    EXPECT_EQ(statistics.freeBlocks, c.freeBlocks);
    EXPECT_EQ(statistics.availableBlocks, c.availableBlocks);
    // Used blocks come from total and free, not from available: 10000 - 4000 = 6000 in the first
    // row. The counts are unsigned, so without the cut of free to total the third row's 10 - 20
    // would wrap to a huge number.
    EXPECT_EQ(statistics.usedBlocks, c.totalBlocks - c.freeBlocks);
    EXPECT_EQ(statistics.totalFiles, c.totalFiles);
    EXPECT_EQ(statistics.freeFiles, c.freeFiles);
  }
}

// The statistics are returned by value with no place for an error, so a refused statfs has to
// leave as an exception. It must not be hidden behind the fixed figures, which are only for an
// answer that arrives without them.
TEST_F(SpaceExtensionTest, AFailedStatfsIsThrown) {
  table.once("statfs", Table::failure("EIO", "storage gone"));
  EXPECT_THROW(driver.operations().volumeStatistics(), platform::ErrorObject);
}

TEST_F(VolumeLifecycleTest, ActivateAnswersTheRootAndEveryCallLogsItsName) {
  // A lifecycle call answers an optional error, so false here means success.
  EXPECT_FALSE(driver.mount());
  // Asking the driver for the root is what activates the volume, as the place of "activate" in the
  // log below shows. The cast must succeed before the fields can be read, hence the ASSERT after
  // it.
  const auto root = std::dynamic_pointer_cast<VantuItem>(driver.root());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->path, "/");
  EXPECT_EQ(root->identifier, fskit::kFSItemIdentifierRootDirectory);
  EXPECT_TRUE(root->isDirectory);
  EXPECT_EQ(root->size, 0);
  EXPECT_FALSE(root->modifiedAt);
  EXPECT_EQ(volume->recordedHandleCounts().read, 0u);
  EXPECT_EQ(volume->recordedHandleCounts().write, 0u);
  EXPECT_FALSE(driver.synchronize());
  EXPECT_FALSE(driver.deactivate());
  driver.unmount();
  // The match is exact and in order, so a second line from any call, or a line about a handle,
  // would fail here too.
  EXPECT_THAT(logs.volumeMessages(), ElementsAre("VantuVolume init", "mount", "activate",
                                                 "synchronize", "deactivate", "unmount"));
  for (const fskit::LogRecord& record : logs.records()) {
    if (record.category != "Volume") continue;
    EXPECT_EQ(record.subsystem, kExtensionLogSubsystem);
    EXPECT_EQ(record.level, fskit::LogLevel::info);
  }
  // With no handle recorded there is nothing to flush or release. The one statfs belongs to
  // synchronize; mounting, activating, deactivating and unmounting send nothing.
  EXPECT_THAT(requests(), ElementsAre("statfs"));
}

TEST_F(VolumeLifecycleTest, DeactivateReleasesTheReadHandleFirstThenStopsTheHelper) {
  const auto file = VolumeDriver::fileItem("/f");
  // Opened for writing first (handle 1), then for reading (2): the tables decide the order.
  ASSERT_FALSE(driver.open(file, fskit::FSVolumeOpenModes::write));
  ASSERT_FALSE(driver.open(file, fskit::FSVolumeOpenModes::read));
  // This refusal stays in place for both releases. Deactivation must carry on past the first one,
  // forget both handles and still succeed, since the volume is going away whatever the helper
  // answers.
  table.on("release", ScriptedHelperTable::failure("EACCES", "release refused"));
  // Takes the two opens off the list, so that the next look at it shows just what deactivation
  // sent.
  newRequests();

  EXPECT_FALSE(driver.deactivate());
  EXPECT_THAT(newRequests(), ElementsAre("release 2", "release 1"));
  EXPECT_EQ(volume->recordedHandleCounts().read, 0u);
  EXPECT_EQ(volume->recordedHandleCounts().write, 0u);
  // The refused releases show up nowhere but in the log, one line for each handle. There is no
  // "mount" or "activate" line because this test opens files without either call.
  EXPECT_THAT(logs.volumeMessages(),
              ElementsAre("VantuVolume init", "deactivate",
                          "failed to release helper handle for /f: release refused",
                          "failed to release helper handle for /f: release refused"));

  // The helper is stopped: nothing reaches it any more, and unmount finds nothing to release.
  EXPECT_TRUE(driver.getAttributes(file).error);
  driver.unmount();
  EXPECT_THAT(newRequests(), IsEmpty());
}

TEST_F(VolumeLifecycleTest, SynchronizeStopsAtTheFirstFailedFlushAndKeepsTheHandles) {
  // A write to a file that was not opened records a write handle of its own, so two files give
  // synchronize two handles to flush.
  ASSERT_FALSE(driver.write(VolumeDriver::fileItem("/a"), 0, "a").error);
  ASSERT_FALSE(driver.write(VolumeDriver::fileItem("/b"), 0, "b").error);
  // Just the first flush is refused; the later ones get the table's usual answer, which lets the
  // second synchronize below succeed.
  table.once("flush", ScriptedHelperTable::failure("EROFS", "read-only"));
  newRequests();

  const fskit::MaybeError error = driver.synchronize();
  EXPECT_THAT(error, IsPOSIXError(kEROFS));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description(), "read-only");
  const std::vector<std::string> sent = newRequests();
  // A single request means that neither the other flush nor the closing statfs was sent after the
  // refusal. The check looks at the prefix alone because the test leaves open which file is
  // flushed first.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], ::testing::StartsWith("flush "));
  EXPECT_EQ(volume->recordedHandleCounts().write, 2u);

  // The failed attempt dropped no handle, so a retry flushes both again and, with both accepted,
  // goes on to statfs.
  EXPECT_FALSE(driver.synchronize());
  EXPECT_THAT(newRequests(), ElementsAre(::testing::StartsWith("flush "),
                                         ::testing::StartsWith("flush "), "statfs"));
}

TEST_F(VolumeLifecycleTest, SynchronizePassesOverAHandleClosedWhileItWasFlushing) {
  const auto closing = VolumeDriver::fileItem("/closing");
  ASSERT_FALSE(driver.write(closing, 0, "c").error);
  std::thread closer;
  // The flush is refused as the helper refuses a handle it has released: the file was closed
  // on another thread after synchronize took its snapshot.
  table.once("flush", [&](const JSONValue&) {
    // The close runs on a thread of its own because this function is still holding back the answer
    // to the flush, and it must watch the handle disappear before it gives that answer.
    closer = std::thread([&] { EXPECT_FALSE(driver.close(closing, 0)); });
    // Waits until the write handle is no longer recorded, so the refusal arrives after the close
    // has taken effect. The limit of 10000 sleeps of a millisecond, about ten seconds, turns a
    // close that never gets through into a failed test instead of a hang.
    for (int i = 0; i < 10000 && volume->recordedHandleCounts().write != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::string(R"("ok":false,"error":{"code":"EBADF","message":"unknown handle"})");
  });
  // Success is right here: the refused handle is no longer recorded. In the test before, the
  // refused handle was still recorded and the error was reported.
  EXPECT_FALSE(driver.synchronize());
  // The thread was started before the flush was answered, so it exists by now. It must be joined
  // before its object is destroyed, or the program terminates.
  closer.join();
  EXPECT_EQ(volume->recordedHandleCounts().write, 0u);
}

TEST_F(VolumeLifecycleTest, SynchronizeReportsAFailedStatfs) {
  // No file is open, so synchronize goes straight to statfs, and the helper's refusal becomes its
  // result.
  table.on("statfs", ScriptedHelperTable::failure("EIO", "disk gone"));
  EXPECT_THAT(driver.synchronize(), IsPOSIXError(kEIO));
  EXPECT_THAT(requests(), ElementsAre("statfs"));
}

TEST_F(VolumeLifecycleTest, ManyThreadsOpeningOneItemRecordOneHandle) {
  const auto file = VolumeDriver::fileItem("/shared");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The threads use the item and the driver by reference, which holds because all are joined
    // before the test goes on.
    threads.emplace_back([&] { EXPECT_FALSE(driver.open(file, fskit::FSVolumeOpenModes::read)); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(volume->recordedHandleCounts().read, 1u);
  // Every handle but the recorded one went back to the helper.
  size_t opens = 0, releases = 0;
  for (const std::string& request : requests()) {
    // Each comparison adds 1 or 0. How many opens are sent depends on timing, from 1 when the
    // first thread finishes early to 8 when all race; three opens, for example, need two releases.
    opens += request.starts_with("open ");
    releases += request.starts_with("release ");
  }
  // At least one open is needed for the next line to mean anything, as 0 - 1 would wrap in an
  // unsigned count.
  EXPECT_GE(opens, 1u);
  EXPECT_EQ(releases, opens - 1);
}

// The volume made by the two-argument constructor.
class VolumeWithoutClientTest : public ::testing::Test {
 protected:
  // Declared before the volume so that it is already capturing when the constructor logs
  // "VantuVolume init", the first message expected below.
  LogCapture logs;
  std::shared_ptr<VantuVolume> volume = makeVolume(nullptr);
  VolumeDriver driver{volume};
};

// The messages are the same as with a helper, and synchronize succeeds although there is nobody to
// ask for a statfs.
TEST_F(VolumeWithoutClientTest, LifecycleSucceeds) {
  EXPECT_FALSE(driver.mount());
  EXPECT_NE(driver.root(), nullptr);
  EXPECT_FALSE(driver.synchronize());
  EXPECT_FALSE(driver.deactivate());
  driver.unmount();
  EXPECT_THAT(logs.volumeMessages(), ElementsAre("VantuVolume init", "mount", "activate",
                                                 "synchronize", "deactivate", "unmount"));
}

TEST_F(VolumeWithoutClientTest, ItemOperationsThatNeedTheHelperFail) {
  const auto root = driver.root();
  const auto file = VolumeDriver::fileItem("/f", 12);

  // The root answers for itself: "." is the very same item, and ".." stays at the root with
  // identifier 2. Another name cannot be looked up without a helper and is reported as not there,
  // not as a missing device.
  EXPECT_EQ(driver.lookup(root, ".").item, root);
  EXPECT_EQ(driver.lookup(root, "..").vantuItem()->identifier, 2u);
  EXPECT_THAT(driver.lookup(root, "x").error, IsOwnCheck(kENOENT));

  // Attributes can still be answered from what the item records, here the 12 bytes it was made
  // with. Changing them needs the helper and fails with ENXIO.
  const AttributesResult attributes = driver.getAttributes(file);
  ASSERT_TRUE(attributes.attributes) << describe(attributes.error);
  EXPECT_EQ(attributes.attributes->size, 12u);
  fskit::FSItemSetAttributesRequest request;
  request.mode = 0600;
  EXPECT_THAT(driver.setAttributes(request, file).error, IsOwnCheck(kENXIO));

  EXPECT_THAT(driver.open(file, fskit::FSVolumeOpenModes::read), IsOwnCheck(kENXIO));
  const ReadResult read = driver.read(file, 0, 4, 4);
  EXPECT_THAT(read.error, IsOwnCheck(kENXIO));
  EXPECT_EQ(read.count, 0);
  EXPECT_THAT(driver.write(file, 0, "x").error, IsOwnCheck(kENXIO));
  // None of the calls above could record a handle, so the close has nothing to release and
  // succeeds.
  EXPECT_FALSE(driver.close(file, 0));

  // Listing does not fail either: the two dot entries are made by the volume, and nothing follows
  // them.
  const ListingResult listing = driver.enumerate(root, fskit::FSDirectoryCookieInitial, false);
  EXPECT_FALSE(listing.error);
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].name, ".");
  EXPECT_EQ(listing.entries[1].name, "..");

  EXPECT_THAT(driver.create(root, "x", fskit::FSItemType::file).error, IsOwnCheck(kENXIO));
  EXPECT_THAT(driver.create(root, "x", fskit::FSItemType::directory).error, IsOwnCheck(kENXIO));
  // A symbolic link gets ENOTSUP, not ENXIO: whether links are offered is decided before the
  // helper is missed.
  EXPECT_THAT(driver.create(root, "x", fskit::FSItemType::symlink).error, IsOwnCheck(kENOTSUP));
  EXPECT_THAT(driver.remove(file, root), IsOwnCheck(kENXIO));
  EXPECT_THAT(driver.rename(file, root, "g", nullptr).error, IsOwnCheck(kENXIO));
}

}  // namespace
}  // namespace vantu::testing
