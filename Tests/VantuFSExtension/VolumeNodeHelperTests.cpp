// Changes through the volume checked on the disk behind the reference Node helper: what a user
// of the mounted directory would find afterwards. Each runs twice: with the helper offering every
// extension it has, and offering none (the base protocol).
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "Platform/DarwinErrno.h"
#include "Tests/VantuFSExtension/ScriptedVolumeFixture.h"
#include "Tests/VantuFSExtension/VolumeHarness.h"

namespace vantu::testing {
namespace {

using namespace platform::darwin;

enum class Offered { allExtensions, baseProtocol };

class NodeHelperVolumeTest : public ::testing::TestWithParam<Offered> {
 protected:
  void SetUp() override {
    if (!NodeHelperDirectory::available()) {
      GTEST_SKIP() << "the reference helper " << NodeHelperDirectory::helperScript()
                   << " does not exist yet";
    }
    std::optional<std::string> extensions;
    if (GetParam() == Offered::baseProtocol) extensions = "none";
    directory_ =
        std::make_unique<NodeHelperDirectory>(NodeHelperDirectory::helperScript(), extensions);
    volume_ = makeVolume(directory_->client(), directory_->offered());
    driver_ = std::make_unique<VolumeDriver>(volume_);
  }
  void TearDown() override {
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
    EXPECT_FALSE(created.error) << describe(created.error);
    return created.item;
  }

  LogCapture logs_;
  std::unique_ptr<NodeHelperDirectory> directory_;
  std::shared_ptr<VantuVolume> volume_;
  std::unique_ptr<VolumeDriver> driver_;
};

TEST_P(NodeHelperVolumeTest, WrittenBytesSurviveResizes) {
  const auto file = create("f", fskit::FSItemType::file);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(directory_->readFile("/f"), "");
  ASSERT_EQ(driver_->write(file, 0, "0123456789").count, 10);
  // The item still records the size it was created with (0); nothing below 8 may be lost.
  ASSERT_FALSE(resize(file, 8));
  EXPECT_EQ(directory_->readFile("/f"), "01234567");
  ASSERT_FALSE(resize(file, 12));
  EXPECT_EQ(directory_->readFile("/f"), std::string("01234567\0\0\0\0", 12));
  ASSERT_FALSE(resize(file, 0));
  EXPECT_EQ(directory_->readFile("/f"), "");
}

TEST_P(NodeHelperVolumeTest, ALargeFileKeepsEveryByteBelowTheNewSize) {
  std::string bytes(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  directory_->writeFile("/big", bytes);
  const ItemAndName big = driver_->lookup(driver_->root(), "big");
  ASSERT_FALSE(big.error) << describe(big.error);
  const size_t newSize = 2 * (1 << 20) + 5;
  ASSERT_FALSE(resize(big.item, newSize));
  EXPECT_TRUE(directory_->readFile("/big") == bytes.substr(0, newSize));
}

// A shrink without "truncate" puts a new file in the original's place: the bytes below the new
// size, nothing left under a hidden name, and the permission bits kept where the helper reports
// them (owner-only where it cannot). A hard link made behind the volume keeps the old bytes.
TEST_P(NodeHelperVolumeTest, AShrunkFileIsANewFileInTheOriginalsPlace) {
  std::filesystem::create_directory(directory_->local("/d"));
  directory_->writeFile("/d/f", "0123456789");
  ASSERT_EQ(::chmod(directory_->local("/d/f").c_str(), 0640), 0);
  std::filesystem::create_hard_link(directory_->local("/d/f"), directory_->local("/link"));
  const ItemAndName dir = driver_->lookup(driver_->root(), "d");
  ASSERT_FALSE(dir.error) << describe(dir.error);
  const ItemAndName file = driver_->lookup(dir.item, "f");
  ASSERT_FALSE(file.error) << describe(file.error);
  ASSERT_FALSE(resize(file.item, 4));
  EXPECT_EQ(directory_->readFile("/d/f"), "0123");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory_->local("/d"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("f"));
  struct stat status {};
  ASSERT_EQ(::stat(directory_->local("/d/f").c_str(), &status), 0);
  const bool inPlace = directory_->offered().truncate;
  const bool modeKept = inPlace || directory_->offered().mode;
  EXPECT_EQ(status.st_mode & 07777, modeKept ? 0640u : 0600u);
  EXPECT_EQ(status.st_nlink, inPlace ? 2u : 1u);
  EXPECT_EQ(directory_->readFile("/link"), inPlace ? "0123" : "0123456789");
}

TEST_P(NodeHelperVolumeTest, RenameOverAnExistingFileAndRemove) {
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
  EXPECT_TRUE(std::filesystem::is_empty(directory_->root()));
  EXPECT_THAT(driver_->lookup(driver_->root(), "b").error, IsPOSIXError(kENOENT));
}

TEST_P(NodeHelperVolumeTest, ModeAndModificationTimeReachTheDisk) {
  const auto file = create("f", fskit::FSItemType::file);
  fskit::FSItemSetAttributesRequest request;
  request.mode = 0100600;
  request.modifyTime = timespec{1600000000, 250000000};
  const AttributesResult result = driver_->setAttributes(request, file);
  ASSERT_TRUE(result.attributes) << describe(result.error);
  // The bits read back where the helper offers "mode"; otherwise the fixed ones show.
  EXPECT_EQ(result.attributes->mode, directory_->offered().mode ? 0100600u : 0100644u);
  EXPECT_EQ(result.attributes->modifyTime->tv_sec, 1600000000);
  EXPECT_EQ(result.attributes->modifyTime->tv_nsec, 250000000);
  struct stat status {};
  ASSERT_EQ(::stat(directory_->local("/f").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_mtim.tv_sec, 1600000000);
}

// A status is answered again without a request only while no request at all was sent since and
// only for a moment: a change made behind the volume's back is seen after either.
TEST_P(NodeHelperVolumeTest, AStatusIsFetchedAnewAfterAnyRequestOrAMoment) {
  directory_->writeFile("/s", "12");
  const ItemAndName found = driver_->lookup(driver_->root(), "s");
  ASSERT_FALSE(found.error) << describe(found.error);
  const auto sizeNow = [&] { return driver_->getAttributes(found.item).attributes->size; };
  ASSERT_EQ(sizeNow(), 2u);

  directory_->writeFile("/s", "1234");
  EXPECT_TRUE(driver_->lookup(driver_->root(), "other").error);
  EXPECT_EQ(sizeNow(), 4u);

  directory_->writeFile("/s", "123456");
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(sizeNow(), 6u);

  // The status a change of times answers with is the one after the change.
  fskit::FSItemSetAttributesRequest change;
  change.mode = 0600;
  const int64_t before = directory_->client()->requestsNumbered();
  ASSERT_FALSE(driver_->setAttributes(change, found.item).error);
  if (GetParam() == Offered::allExtensions) {
    // One setattr, whose record answers the status asked for next.
    EXPECT_EQ(directory_->client()->requestsNumbered(), before + 1);
    EXPECT_EQ(driver_->getAttributes(found.item).attributes->mode.value_or(0) & 0777, 0600u);
  } else {
    EXPECT_GT(directory_->client()->requestsNumbered(), before + 1);
  }
}

TEST_P(NodeHelperVolumeTest, DeactivateReleasesEverythingAndStopsTheHelper) {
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
  EXPECT_TRUE(driver_->lookup(driver_->root(), "f").error);
  driver_->unmount();
}

TEST_P(NodeHelperVolumeTest, SymbolicLinksOnlyWhereTheHelperOffersThem) {
  directory_->writeFile("/target", "t");
  std::filesystem::create_symlink("target", directory_->local("/existing"));
  const ItemAndName existing = driver_->lookup(driver_->root(), "existing");
  ASSERT_NE(existing.vantuItem(), nullptr) << describe(existing.error);
  const ItemAndName made = driver_->createSymbolicLink(driver_->root(), "made", "../elsewhere/x");
  if (!directory_->offered().symlink) {
    // Followed by the helper, as before: the file it names, and no link can be made.
    EXPECT_FALSE(existing.vantuItem()->isSymbolicLink);
    EXPECT_EQ(existing.vantuItem()->size, 1);
    EXPECT_THAT(driver_->readSymbolicLink(existing.item).error, IsOwnCheck(kEINVAL));
    EXPECT_THAT(made.error, IsOwnCheck(kENOTSUP));
    EXPECT_FALSE(std::filesystem::is_symlink(directory_->local("/made")));
    return;
  }
  EXPECT_TRUE(existing.vantuItem()->isSymbolicLink);
  EXPECT_EQ(existing.vantuItem()->size, 6);
  EXPECT_EQ(driver_->readSymbolicLink(existing.item).name, fskit::FSFileName::fromString("target"));
  ASSERT_NE(made.vantuItem(), nullptr) << describe(made.error);
  EXPECT_TRUE(made.vantuItem()->isSymbolicLink);
  EXPECT_EQ(std::filesystem::read_symlink(directory_->local("/made")), "../elsewhere/x");
  EXPECT_EQ(driver_->readSymbolicLink(made.item).name,
            fskit::FSFileName::fromString("../elsewhere/x"));
  EXPECT_THAT(driver_->createSymbolicLink(driver_->root(), "made", "y").error,
              IsPOSIXError(kEEXIST));
  EXPECT_THAT(driver_->readSymbolicLink(driver_->lookup(driver_->root(), "target").item).error,
              IsPOSIXError(kEINVAL));

  const ListingResult listing = driver_->enumerate(driver_->root(), 0, true);
  std::map<std::string, fskit::FSItemType> types;
  for (const PackedEntry& entry : listing.entries) types[entry.name] = entry.type;
  EXPECT_EQ(types["existing"], fskit::FSItemType::symlink);
  EXPECT_EQ(types["made"], fskit::FSItemType::symlink);
  EXPECT_EQ(types["target"], fskit::FSItemType::file);

  // Removed and renamed as links; the file stays.
  ASSERT_FALSE(driver_->rename(made.item, driver_->root(), "renamed", nullptr).error);
  EXPECT_EQ(std::filesystem::read_symlink(directory_->local("/renamed")), "../elsewhere/x");
  ASSERT_FALSE(driver_->remove(existing.item, driver_->root()));
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(directory_->local("/existing"))));
  EXPECT_EQ(directory_->readFile("/target"), "t");
}

INSTANTIATE_TEST_SUITE_P(Helpers, NodeHelperVolumeTest,
                         ::testing::Values(Offered::allExtensions, Offered::baseProtocol),
                         [](const ::testing::TestParamInfo<Offered>& info) {
                           return info.param == Offered::allExtensions ? "AllExtensions"
                                                                       : "BaseProtocol";
                         });

}  // namespace
}  // namespace vantu::testing
