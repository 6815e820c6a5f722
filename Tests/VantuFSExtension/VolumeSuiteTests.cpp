// One suite of volume scenarios run three times: against a scripted helper whose table is filled
// from the scenario's files, and against the reference Node helper serving a temporary directory
// with the same files, once offering every extension it has and once none (the base protocol).
// What the volume reports must be the same for all.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "Platform/DarwinErrno.h"
#include "Tests/Support/ScriptedHelperPeer.h"
#include "Tests/VantuFSExtension/ScriptedHelperTable.h"
#include "Tests/VantuFSExtension/ScriptedVolumeFixture.h"
#include "Tests/VantuFSExtension/VolumeHarness.h"

namespace vantu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace platform::darwin;

// Where the scenario's files live and how the volume reaches them.
class Backend {
 public:
  // The fixture deletes its backend through a pointer to this class, so the destructor has to be
  // virtual.
  virtual ~Backend() = default;
  // Taken once, after the files are in place, when the fixture builds the volume.
  virtual std::shared_ptr<HelperClient> client() = 0;
  // What the helper offers, for the volume to use.
  virtual HelperExtensions offered() const { return {}; }
  // A path's directory has to be given before the path itself. The scripted backend starts each
  // directory with an empty listing, which would replace one that already had entries.
  virtual void givenFile(const std::string& path, const std::string& bytes) = 0;
  virtual void givenDirectory(const std::string& path) = 0;
  // The store's own number for the file at the path, where there is a store.
  virtual std::optional<uint64_t> inodeOf(const std::string&) const { return std::nullopt; }
  // The store's own status of the item at the path, where there is a store.
  virtual std::optional<struct stat> statusOf(const std::string&) const { return std::nullopt; }
};

class ScriptedBackend : public Backend {
 public:
  std::shared_ptr<HelperClient> client() override {
    return std::shared_ptr<HelperClient>(peer_.makeClient());
  }
  void givenFile(const std::string& path, const std::string& bytes) override {
    // One record serves both the file's own status and its line in the parent's listing, so a
    // lookup and an enumeration cannot disagree about size or time. The time is fixed, as there is
    // no disk to take it from.
    const std::string record = ScriptedHelperTable::fileRecord(
        path, static_cast<int64_t>(bytes.size()), "2024-05-06T07:08:09.123Z");
    table_.on("getattr", path, ScriptedHelperTable::ok(record));
    table_.on("read", path, ScriptedHelperTable::contents(bytes));
    addToParent(path, record);
  }
  void givenDirectory(const std::string& path) override {
    const std::string record = ScriptedHelperTable::directoryRecord(path);
    table_.on("getattr", path, ScriptedHelperTable::ok(record));
    // A new directory must answer a listing at once, even if nothing is ever put in it, as with
    // "/docs/old".
    table_.on("readdir", path, ScriptedHelperTable::ok("[]"));
    addToParent(path, record);
  }

 private:
  void addToParent(const std::string& path, const std::string& record) {
    // The entry is created empty at the first child of a parent. The reference keeps later
    // additions in the map, where the records gather until the next child arrives.
    std::string& listing = listings_[VantuItem::parentPath(path)];
    // The comma goes in only when something is already there: one child gives "[a]", a second
    // "[a,b]". A leading comma would not be valid JSON.
    listing += (listing.empty() ? "" : ",") + record;
    // The whole answer is registered again after each addition, since the table holds finished
    // text and not the growing listing.
    table_.on("readdir", VantuItem::parentPath(path), ScriptedHelperTable::ok("[" + listing + "]"));
  }

  ScriptedHelperTable table_;
  // Built from the table, so the table must be declared above it; it is then also destroyed after
  // the peer that answers from it.
  ScriptedHelperPeer peer_{table_.responder()};
  std::map<std::string, std::string> listings_;
};

class NodeHelperBackend : public Backend {
 public:
  explicit NodeHelperBackend(std::optional<std::string> extensions)
      : directory_(NodeHelperDirectory::helperScript(), std::move(extensions)) {}
  std::shared_ptr<HelperClient> client() override { return directory_.client(); }
  HelperExtensions offered() const override { return directory_.offered(); }
  void givenFile(const std::string& path, const std::string& bytes) override {
    directory_.writeFile(path, bytes);
  }
  // Makes missing parents as well and accepts a directory that exists already.
  void givenDirectory(const std::string& path) override {
    std::filesystem::create_directories(directory_.local(path));
  }
  std::optional<uint64_t> inodeOf(const std::string& path) const override {
    // Takes the number from the same status call, so a path that cannot be read gives no number
    // instead of a wrong one.
    const auto status = statusOf(path);
    if (!status) return std::nullopt;
    return status->st_ino;
  }
  std::optional<struct stat> statusOf(const std::string& path) const override {
    struct stat status;
    // Uses lstat, so a symbolic link would be described itself and not the file it names. A failed
    // call leaves the structure unfilled, and it is not returned then.
    if (::lstat(directory_.local(path).c_str(), &status) != 0) return std::nullopt;
    return status;
  }

 private:
  NodeHelperDirectory directory_;
};

enum class BackendKind { scriptedPeer, nodeHelper, nodeHelperBase };

std::string backendName(const ::testing::TestParamInfo<BackendKind>& info) {
  switch (info.param) {
    case BackendKind::scriptedPeer:
      return "ScriptedPeer";
    case BackendKind::nodeHelper:
      return "NodeHelper";
    case BackendKind::nodeHelperBase:
      return "NodeHelperBase";
  }
  // Reached only with a value outside the enum; without it the function could end without
  // returning a string.
  return "Unknown";
}

class VolumeSuiteTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    // Only the two kinds that start the Node helper depend on its script. Skipping here leaves the
    // members empty, which TearDown can reset without harm.
    if (GetParam() != BackendKind::scriptedPeer) {
      if (!NodeHelperDirectory::available()) {
        GTEST_SKIP() << "the reference helper " << NodeHelperDirectory::helperScript()
                     << " does not exist yet";
      }
      // Left unset, the helper offers all it has; the text "none" holds it to the base protocol.
      std::optional<std::string> extensions;
      if (GetParam() == BackendKind::nodeHelperBase) extensions = "none";
      backend_ = std::make_unique<NodeHelperBackend>(extensions);
    } else {
      backend_ = std::make_unique<ScriptedBackend>();
    }
    // Every scenario starts from this tree. The sizes matter to the checks: 5000 bytes for the
    // report, which is not a whole number of blocks, and 36 for the notes, ten digits and 26
    // letters.
    backend_->givenDirectory("/docs");
    backend_->givenFile("/docs/report.txt", std::string(5000, 'r'));
    backend_->givenFile("/docs/notes.md", "0123456789abcdefghijklmnopqrstuvwxyz");
    backend_->givenDirectory("/docs/old");
    // The volume is told what this helper offers, so the scenarios can ask the backend for the
    // same set when they choose what to expect.
    volume_ = makeVolume(backend_->client(), backend_->offered());
    driver_ = std::make_unique<VolumeDriver>(volume_);
  }
  void TearDown() override {
    // The reverse of the order they were made in: the driver uses the volume, and the volume uses
    // a client whose other end belongs to the backend.
    driver_.reset();
    volume_.reset();
    backend_.reset();
  }

  VolumeDriver& driver() { return *driver_; }
  // Walks from the root, one lookup for each name, as a host would. For "/docs/report.txt" it
  // takes "docs" from 1 to the slash at 5, then "report.txt" from 6 to the end at 16; start
  // becomes 17 and the loop stops. The path "/" gives the root itself.
  fskit::FSItemPtr lookupPath(const std::string& path) {
    fskit::FSItemPtr item = driver().root();
    size_t start = 1;
    while (start < path.size()) {
      // The last name has no slash after it, and find then answers npos. Cutting that to the
      // path's length keeps the addition below from wrapping to 0, which would start the walk
      // over.
      const size_t slash = std::min(path.find('/', start), path.size());
      const ItemAndName found = driver().lookup(item, path.substr(start, slash - start));
      EXPECT_FALSE(found.error) << path << ": " << describe(found.error);
      item = found.item;
      start = slash + 1;
    }
    return item;
  }

  LogCapture logs_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<VantuVolume> volume_;
  std::unique_ptr<VolumeDriver> driver_;
};

TEST_P(VolumeSuiteTest, LookupAndAttributesOfAFile) {
  const auto docs = std::dynamic_pointer_cast<VantuItem>(lookupPath("/docs"));
  ASSERT_NE(docs, nullptr);
  EXPECT_TRUE(docs->isDirectory);
  const ItemAndName report = driver().lookup(docs, "report.txt");
  ASSERT_FALSE(report.error) << describe(report.error);
  EXPECT_EQ(report.name, fskit::FSFileName::fromString("report.txt"));
  EXPECT_EQ(report.vantuItem()->path, "/docs/report.txt");
  EXPECT_EQ(report.vantuItem()->size, 5000);
  EXPECT_TRUE(report.vantuItem()->modifiedAt);

  const AttributesResult attributes = driver().getAttributes(report.item);
  ASSERT_TRUE(attributes.attributes) << describe(attributes.error);
  EXPECT_EQ(attributes.attributes->type, fskit::FSItemType::file);
  EXPECT_EQ(attributes.attributes->mode, 0100644u);
  EXPECT_EQ(attributes.attributes->size, 5000u);
  // Space is counted in whole blocks of 4096: 5000 bytes need two, so 8192.
  EXPECT_EQ(attributes.attributes->allocSize, 8192u);
  // With "link" the store's number for the file, else the path's identity.
  EXPECT_EQ(attributes.attributes->fileID, backend_->offered().link
                                               ? backend_->inodeOf("/docs/report.txt")
                                               : VantuItem::identifierForPath("/docs/report.txt"));
  EXPECT_EQ(attributes.attributes->linkCount, 1u);
  EXPECT_EQ(attributes.attributes->parentID, docs->identifier);
  // Compared in whole seconds, since the two times need not match more finely.
  EXPECT_EQ(attributes.attributes->accessTime->tv_sec, attributes.attributes->modifyTime->tv_sec);
}

// A second name of one file: one request and the same file behind both names with "link";
// refused without it, and nothing made.
TEST_P(VolumeSuiteTest, HardLinkGivesAFileASecondName) {
  // The scripted table cannot show two names sharing one file.
  if (GetParam() == BackendKind::scriptedPeer) GTEST_SKIP() << "needs a store";
  const fskit::FSItemPtr docs = lookupPath("/docs");
  const fskit::FSItemPtr report = lookupPath("/docs/report.txt");
  const NameResult linked = driver().link(report, "same.txt", driver().root());
  if (!backend_->offered().link) {
    EXPECT_THAT(linked.error, IsPOSIXError(kENOTSUP));
    // The refusal must come before anything is made, so the new name is still not found.
    EXPECT_TRUE(driver().lookup(driver().root(), "same.txt").error);
    return;
  }
  ASSERT_FALSE(linked.error) << describe(linked.error);
  EXPECT_EQ(linked.name, fskit::FSFileName::fromString("same.txt"));
  const ItemAndName same = driver().lookup(driver().root(), "same.txt");
  ASSERT_FALSE(same.error) << describe(same.error);
  const AttributesResult viaNew = driver().getAttributes(same.item);
  const AttributesResult viaOld = driver().getAttributes(report);
  ASSERT_TRUE(viaNew.attributes && viaOld.attributes);
  // The count is read through both names, since a figure remembered for the old item would still
  // say 1.
  EXPECT_EQ(viaNew.attributes->linkCount, 2u);
  EXPECT_EQ(viaOld.attributes->linkCount, 2u);
  EXPECT_EQ(viaNew.attributes->fileID, viaOld.attributes->fileID);
  EXPECT_EQ(viaNew.attributes->fileID, backend_->inodeOf("/docs/report.txt"));
  // A directory counts its one subdirectory, as Linux does: 2 + 1.
  EXPECT_EQ(driver().getAttributes(docs).attributes->linkCount, 3u);
  // A taken name, a missing file and a directory are refused as link(2) refuses them.
  EXPECT_THAT(driver().link(report, "notes.md", docs).error, IsPOSIXError(kEEXIST));
  // The refusals that need the original in place come first; the next step removes it.
  EXPECT_THAT(driver().link(docs, "docs2", driver().root()).error, IsPOSIXError(kEPERM));
  // Removing one name leaves the file under the other. The old item now points at a path that is
  // gone, so linking it again is ENOENT, and the remaining name counts 1.
  EXPECT_FALSE(driver().remove(report, docs));
  EXPECT_THAT(driver().link(report, "gone.txt", driver().root()).error, IsPOSIXError(kENOENT));
  EXPECT_EQ(driver().getAttributes(same.item).attributes->linkCount, 1u);
}

// The access time set alone, and a change of owner, where the helper offers "times" and "owner";
// nothing of either without. The root shows the served directory's own status with them, and the
// directory of 1970 made at activation without.
TEST_P(VolumeSuiteTest, AccessTimeOwnerAndTheRootsOwnStatus) {
  const HelperExtensions offered = backend_->offered();
  const fskit::FSItemPtr notes = lookupPath("/docs/notes.md");
  const AttributesResult before = driver().getAttributes(notes);
  ASSERT_TRUE(before.attributes) << describe(before.error);
  fskit::FSItemSetAttributesRequest accessOnly;
  accessOnly.accessTime = timespec{1514764800, 0};
  const AttributesResult after = driver().setAttributes(accessOnly, notes);
  ASSERT_TRUE(after.attributes) << describe(after.error);
  // Setting the access time alone must leave the modification time as it was, whether or not the
  // helper can do it.
  EXPECT_EQ(after.attributes->modifyTime->tv_sec, before.attributes->modifyTime->tv_sec);
  // Without "times" there is no access time to report, so the modification time is shown in its
  // place.
  EXPECT_EQ(after.attributes->accessTime->tv_sec,
            offered.times ? 1514764800 : after.attributes->modifyTime->tv_sec);
  // The call succeeds either way; this mark on the request is how the caller learns whether the
  // time was really applied.
  EXPECT_EQ(accessOnly.wasConsumed(fskit::FSItemAttribute::accessTime), offered.times);

  // Giving a file to another user takes root's rights, so this part runs only for a process that
  // has them. The new owner is checked both in the answer and on the disk.
  if (offered.owner && ::geteuid() == 0) {
    fskit::FSItemSetAttributesRequest chown;
    chown.uid = 1234;
    const AttributesResult given = driver().setAttributes(chown, notes);
    ASSERT_TRUE(given.attributes) << describe(given.error);
    EXPECT_EQ(given.attributes->uid, 1234u);
    EXPECT_EQ(backend_->statusOf("/docs/notes.md")->st_uid, 1234u);
  }

  const AttributesResult root = driver().getAttributes(driver().root());
  ASSERT_TRUE(root.attributes) << describe(root.error);
  // Empty for the scripted backend, which has no store. It offers no extensions, so it takes the
  // second branch, where this value is not read.
  const std::optional<struct stat> served = backend_->statusOf("/");
  if (offered.owner || offered.times) {
    ASSERT_TRUE(served);
    EXPECT_EQ(root.attributes->modifyTime->tv_sec, served->st_mtim.tv_sec);
    EXPECT_EQ(root.attributes->uid, served->st_uid);
    // The two sources are chosen separately: the times and owner come from the served directory,
    // but its number is shown only with "link". Otherwise the root keeps 2.
    EXPECT_EQ(root.attributes->fileID, offered.link ? served->st_ino : 2u);
  } else {
    EXPECT_EQ(root.attributes->modifyTime->tv_sec, 0);
    EXPECT_EQ(root.attributes->size, 0u);
    EXPECT_EQ(root.attributes->fileID, 2u);
  }
}

TEST_P(VolumeSuiteTest, MissingNamesAndWrongKindsOfItem) {
  const ItemAndName missing = driver().lookup(lookupPath("/docs"), "absent");
  EXPECT_THAT(missing.error, IsPOSIXError(kENOENT));
  // The message that came with the error has to be passed on along with its code.
  EXPECT_TRUE(missing.error->description().has_value());
  // The remaining cases use items that exist but are of the wrong kind: a file as the parent of a
  // lookup, a directory opened for reading, a file listed as a directory.
  EXPECT_THAT(driver().lookup(lookupPath("/docs/notes.md"), "x").error, IsOwnCheck(kENOTDIR));
  EXPECT_THAT(driver().open(lookupPath("/docs/old"), fskit::FSVolumeOpenModes::read),
              IsOwnCheck(kEISDIR));
  EXPECT_THAT(driver().enumerate(lookupPath("/docs/notes.md"), 0, false).error,
              IsOwnCheck(kENOTDIR));
}

TEST_P(VolumeSuiteTest, AListingResumesFromTheCookieWhenThePackerIsFull) {
  const auto docs = lookupPath("/docs");
  std::vector<std::string> names;
  std::vector<uint64_t> cookies;
  fskit::FSDirectoryCookie cookie = fskit::FSDirectoryCookieInitial;
  // Five entries at two per call take calls of 2, 2 and 1, then an empty one that ends the loop.
  // The limit of ten stops a listing whose cookie does not advance.
  for (int call = 0; call < 10; ++call) {
    const ListingResult part = driver().enumerate(docs, cookie, true, 2);
    ASSERT_FALSE(part.error) << describe(part.error);
    EXPECT_EQ(part.verifier, 1u);
    if (part.entries.empty()) break;
    for (const PackedEntry& entry : part.entries) {
      names.push_back(entry.name);
      cookies.push_back(entry.nextCookie);
      ASSERT_TRUE(entry.attributes);
      if (entry.name == "report.txt") {
        EXPECT_EQ(entry.attributes->size, 5000u);
      }
      if (entry.name == "old") {
        EXPECT_EQ(entry.type, fskit::FSItemType::directory);
      }
    }
    // The cookie of the last entry taken is where the next call goes on, so nothing is repeated or
    // passed over between calls.
    cookie = part.entries.back().nextCookie;
  }
  // Each cookie is the entry's place counted from 1, running on across calls with no gap.
  EXPECT_THAT(cookies, ElementsAre(1, 2, 3, 4, 5));
  ASSERT_GE(names.size(), 2u);
  // Just the dot entries have a fixed place. The rest are compared without order, because a disk
  // may list them in another one than the scripted table.
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  EXPECT_THAT(names, UnorderedElementsAre(".", "..", "report.txt", "notes.md", "old"));
}

TEST_P(VolumeSuiteTest, ReadsAreBoundedByTheBufferAndEndAtTheEndOfTheFile) {
  const auto notes = lookupPath("/docs/notes.md");
  ASSERT_FALSE(driver().open(notes, fskit::FSVolumeOpenModes::read));
  // Asks for 100 bytes at offset 10 with room for 8: the ten digits are passed over and the
  // smaller bound wins, giving "abcdefgh".
  const ReadResult middle = driver().read(notes, 10, 100, 8);
  EXPECT_FALSE(middle.error) << describe(middle.error);
  EXPECT_EQ(middle.bytes, "abcdefgh");
  // Here the file is the bound: from 30 to its end at 36 there are six bytes, although both the
  // request and the buffer allow 100.
  const ReadResult tail = driver().read(notes, 30, 100, 100);
  EXPECT_EQ(tail.bytes, "uvwxyz");
  // Starting exactly at the end is not an error, just a read of no bytes.
  const ReadResult end = driver().read(notes, 36, 10, 10);
  EXPECT_FALSE(end.error);
  EXPECT_EQ(end.count, 0);
  // Keeping no open mode drops the read handle, which the count below confirms.
  EXPECT_FALSE(driver().close(notes, 0));
  EXPECT_EQ(volume_->recordedHandleCounts().read, 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, VolumeSuiteTest,
                         ::testing::Values(BackendKind::scriptedPeer, BackendKind::nodeHelper,
                                           BackendKind::nodeHelperBase),
                         backendName);

}  // namespace
}  // namespace vantu::testing
