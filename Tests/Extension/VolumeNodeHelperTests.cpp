// Changes through the volume checked on the disk behind the reference Node helper: what a user
// of the mounted directory would find afterwards.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "Platform/DarwinErrno.h"
#include "Tests/Extension/ScriptedVolumeFixture.h"
#include "Tests/Extension/VolumeHarness.h"

namespace vantu::testing {
namespace {

using namespace platform::darwin;

// Drives a volume through its driver against the reference helper working on a real directory, and
// then reads that directory directly, so a change has to reach the disk to pass. SetUp builds the
// chain from the bottom up: the directory with its helper client, the volume on that client, the
// driver on the volume. The tests change files through the driver and compare with what
// `directory_` finds under the same path. Where the helper script is missing, they are skipped and
// the three pointers stay null.
class NodeHelperVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeHelperDirectory::available()) {
      GTEST_SKIP() << "the reference helper " << NodeHelperDirectory::helperScript()
                   << " does not exist yet";
    }
    directory_ = std::make_unique<NodeHelperDirectory>();
    volume_ = makeVolume(directory_->client());
    driver_ = std::make_unique<VolumeDriver>(volume_);
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp, since the driver works on the volume and the
    // volume on the directory's client. After a skipped SetUp the pointers are null, and resetting
    // them does nothing.
    driver_.reset();
    volume_.reset();
    directory_.reset();
  }

  fskit::MaybeError resize(const fskit::FSItemPtr& item, uint64_t size) {
    fskit::FSItemSetAttributesRequest request;
    request.size = size;
    return driver_->setAttributes(request, item).error;
  }
  fskit::FSItemPtr create(const std::string& name, fskit::FSItemType type) {
    const ItemAndName created = driver_->create(driver_->root(), name, type);
    // A fatal assertion cannot be used in a function that returns a value, so a failed creation is
    // recorded here and the caller gets whatever item came back.
    EXPECT_FALSE(created.error) << describe(created.error);
    return created.item;
  }

  // Declared first, so it exists before SetUp starts the helper and is destroyed after the other
  // members.
  LogCapture logs_;
  std::unique_ptr<NodeHelperDirectory> directory_;
  std::shared_ptr<VantuVolume> volume_;
  std::unique_ptr<VolumeDriver> driver_;
};

TEST_F(NodeHelperVolumeTest, WrittenBytesSurviveResizes) {
  const auto file = create("f", fskit::FSItemType::file);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(directory_->readFile("/f"), "");
  ASSERT_EQ(driver_->write(file, 0, "0123456789").count, 10);
  // The item still records the size it was created with (0); nothing below 8 may be lost.
  ASSERT_FALSE(resize(file, 8));
  EXPECT_EQ(directory_->readFile("/f"), "01234567");
  ASSERT_FALSE(resize(file, 12));
  // The explicit length 12 keeps the four zero bytes; without it the string would end at the first
  // of them and hold 8 bytes.
  EXPECT_EQ(directory_->readFile("/f"), std::string("01234567\0\0\0\0", 12));
  ASSERT_FALSE(resize(file, 0));
  EXPECT_EQ(directory_->readFile("/f"), "");
}

TEST_F(NodeHelperVolumeTest, ALargeFileKeepsEveryByteBelowTheNewSize) {
  std::string bytes(3 * (1 << 20) + 17, '\0');
  // The shift by 9 makes neighbouring 512-byte blocks differ: byte 0 is 0, while byte 512 is 1.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  directory_->writeFile("/big", bytes);
  const ItemAndName big = driver_->lookup(driver_->root(), "big");
  ASSERT_FALSE(big.error) << describe(big.error);
  const size_t newSize = 2 * (1 << 20) + 5;
  ASSERT_FALSE(resize(big.item, newSize));
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 2 MiB.
  EXPECT_TRUE(directory_->readFile("/big") == bytes.substr(0, newSize));
}

TEST_F(NodeHelperVolumeTest, RenameOverAnExistingFileAndRemove) {
  const auto a = create("a", fskit::FSItemType::file);
  const auto b = create("b", fskit::FSItemType::file);
  ASSERT_EQ(driver_->write(a, 0, "from a").count, 6);
  ASSERT_EQ(driver_->write(b, 0, "from b").count, 6);
  const NameResult renamed = driver_->rename(a, driver_->root(), "b", b);
  ASSERT_FALSE(renamed.error) << describe(renamed.error);
  EXPECT_EQ(directory_->readFile("/b"), "from a");
  EXPECT_FALSE(std::filesystem::exists(directory_->local("/a")));

  const auto dir = create("d", fskit::FSItemType::directory);
  EXPECT_TRUE(std::filesystem::is_directory(directory_->local("/d")));
  EXPECT_FALSE(driver_->remove(dir, driver_->root()));
  const ItemAndName moved = driver_->lookup(driver_->root(), "b");
  EXPECT_FALSE(driver_->remove(moved.item, driver_->root()));
  // An empty directory also shows that the rename over "b" left no hidden file behind.
  EXPECT_TRUE(std::filesystem::is_empty(directory_->root()));
  EXPECT_THAT(driver_->lookup(driver_->root(), "b").error, IsPOSIXError(kENOENT));
}

TEST_F(NodeHelperVolumeTest, ModeAndModificationTimeReachTheDisk) {
  const auto file = create("f", fskit::FSItemType::file);
  fskit::FSItemSetAttributesRequest request;
  // The type bits 0100000 come along with 0600; the disk is expected to show 0600 under the mask
  // 07777.
  request.mode = 0100600;
  request.modifyTime = timespec{1600000000, 250000000};
  const AttributesResult result = driver_->setAttributes(request, file);
  ASSERT_TRUE(result.attributes) << describe(result.error);
  EXPECT_EQ(result.attributes->mode, 0100644u);  // reported modes are fixed
  EXPECT_EQ(result.attributes->modifyTime->tv_sec, 1600000000);
  EXPECT_EQ(result.attributes->modifyTime->tv_nsec, 250000000);
  struct stat status {};
  ASSERT_EQ(::stat(directory_->local("/f").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_mtim.tv_sec, 1600000000);
}

TEST_F(NodeHelperVolumeTest, DeactivateReleasesEverythingAndStopsTheHelper) {
  const auto file = create("f", fskit::FSItemType::file);
  ASSERT_FALSE(
      driver_->open(file, fskit::FSVolumeOpenModes::read | fskit::FSVolumeOpenModes::write));
  ASSERT_FALSE(driver_->write(file, 0, "kept").error);
  EXPECT_FALSE(driver_->synchronize());
  EXPECT_FALSE(driver_->deactivate());
  EXPECT_EQ(volume_->recordedHandleCounts().read, 0u);
  EXPECT_EQ(volume_->recordedHandleCounts().write, 0u);
  EXPECT_EQ(directory_->readFile("/f"), "kept");
  // No release failed, and the stopped helper answers nothing more.
  for (const std::string& message : logs_.volumeMessages()) {
    EXPECT_EQ(message.find("failed to release"), std::string::npos) << message;
  }
  // With the helper stopped, a lookup has to come back with an error instead of waiting for an
  // answer.
  EXPECT_TRUE(driver_->lookup(driver_->root(), "f").error);
  driver_->unmount();
}

}  // namespace
}  // namespace vantu::testing
