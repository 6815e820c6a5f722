// Symbolic links against a scripted helper: with "symlink" offered, link records become link
// items and entries, readSymbolicLink and createSymbolicLink are one readlink and one symlink
// request; without it the volume has no links and sends neither request.
#include <gmock/gmock.h>

#include "Platform/DarwinErrno.h"
#include "Tests/VantuFSExtension/ScriptedVolumeFixture.h"
#include "VantuFSAdapter/AdapterError.h"

namespace vantu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace platform::darwin;
using Table = ScriptedHelperTable;

// A link record as the reference helper writes it: the size is the target's length.
const std::string kLinkRecord =
    R"({"path":"/l","name":"l","isDirectory":false,"size":4,"type":"symlink",)"
    R"("modifiedAt":"2024-05-06T07:08:09.123Z"})";
// A record that says both; a link is never a directory.
const std::string kLinkSayingDirectory =
    R"({"path":"/dl","name":"dl","isDirectory":true,"size":1,"type":"symlink"})";

// Offers the volume only "symlink"; every other extension keeps its HelperExtensions default. The
// base constructor builds the volume, so the offer has to be passed here and cannot be changed
// inside a test.
class SymbolicLinkTest : public ScriptedVolumeTest {
 protected:
  SymbolicLinkTest() : ScriptedVolumeTest(HelperExtensions{.symlink = true}) {}
};

// Follows two link records through lookup, getAttributes and a listing. One of them also claims to
// be a directory, so every path has to let the type "symlink" win over isDirectory.
TEST_F(SymbolicLinkTest, LinkRecordsBecomeLinksInLookupsAttributesAndListings) {
  table.on("getattr", "/l", Table::ok(kLinkRecord));
  table.on("getattr", "/dl", Table::ok(kLinkSayingDirectory));
  table.on("readdir", "/",
           Table::ok("[" + kLinkRecord + "," + kLinkSayingDirectory + "," +
                     Table::directoryRecord("/d") + "]"));
  EXPECT_TRUE(volume->supportedVolumeCapabilities().supportsSymbolicLinks);

  const ItemAndName link = driver.lookup(driver.root(), "l");
  ASSERT_NE(link.vantuItem(), nullptr) << describe(link.error);
  EXPECT_TRUE(link.vantuItem()->isSymbolicLink);
  EXPECT_FALSE(link.vantuItem()->isDirectory);
  for (const std::optional<fskit::FSItemAttributes>& attributes :
       {link.item->snapshotAttributes(), driver.getAttributes(link.item).attributes}) {
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->type, fskit::FSItemType::symlink);
    // 0120777 is the symlink type bits 0120000 plus 0777; neither record carries a mode, so the
    // volume fills in the permissions itself.
    EXPECT_EQ(attributes->mode, 0120777u);
    EXPECT_EQ(attributes->linkCount, 1u);
    EXPECT_EQ(attributes->size, 4u);
    // 2024-05-06T07:08:09Z in seconds since the epoch; the .123 of the record goes into tv_nsec,
    // which is not compared here.
    EXPECT_EQ(attributes->modifyTime->tv_sec, 1714979289);
  }
  // Nothing is looked up or listed inside a link, whatever its record says.
  const ItemAndName saysDirectory = driver.lookup(driver.root(), "dl");
  ASSERT_NE(saysDirectory.vantuItem(), nullptr);
  EXPECT_FALSE(saysDirectory.vantuItem()->isDirectory);
  EXPECT_THAT(driver.lookup(saysDirectory.item, "x").error, IsOwnCheck(kENOTDIR));

  const ListingResult listing = driver.enumerate(driver.root(), 0, true);
  // Three records give five entries because "." and ".." come first. The loop below therefore
  // compares types[i] with entries[i + 2], and entries[3] is the "dl" record.
  ASSERT_EQ(listing.entries.size(), 5u);
  const fskit::FSItemType types[] = {fskit::FSItemType::symlink, fskit::FSItemType::symlink,
                                     fskit::FSItemType::directory};
  for (size_t i = 0; i < 3; ++i) {
    const PackedEntry& entry = listing.entries[i + 2];
    EXPECT_EQ(entry.type, types[i]) << entry.name;
    EXPECT_EQ(entry.attributes->type, types[i]) << entry.name;
  }
  EXPECT_EQ(listing.entries[3].attributes->mode, 0120777u);
}

TEST_F(SymbolicLinkTest, ReadingALinkIsOneReadlinkRequest) {
  // The answer writes the slash as an escaped "\/", so the expected "../x" also shows that the
  // JSON string is unescaped before it becomes a name.
  table.on("readlink", "/d/l", Table::ok(R"({"target":"..\/x"})"));
  table.on("readlink", "/d/f", Table::failure("EINVAL", "not a link"));
  // An empty target arrives in a successful answer, so no errno from the helper describes it. The
  // volume reports it in the adapter's own error domain, as a malformed answer.
  table.on("readlink", "/d/bad", Table::ok(R"({"target":""})"));
  const NameResult target = driver.readSymbolicLink(VolumeDriver::fileItem("/d/l"));
  EXPECT_FALSE(target.error) << describe(target.error);
  EXPECT_EQ(target.name, fskit::FSFileName::fromString("../x"));
  // An item taken for a file may be a link by now: the helper decides.
  EXPECT_THAT(driver.readSymbolicLink(VolumeDriver::fileItem("/d/f")).error, IsPOSIXError(kEINVAL));
  const fskit::MaybeError protocol =
      driver.readSymbolicLink(VolumeDriver::fileItem("/d/bad")).error;
  ASSERT_TRUE(protocol);
  EXPECT_EQ(protocol->domain(), kAdapterErrorDomain);
  // newRequests() also moves its mark past these three, so the IsEmpty() check at the end covers
  // only the directory, root and foreign-item calls.
  EXPECT_THAT(newRequests(), ElementsAre("readlink /d/l", "readlink /d/f", "readlink /d/bad"));
  // Directories and foreign items are never links.
  EXPECT_THAT(driver.readSymbolicLink(VolumeDriver::directoryItem("/d")).error,
              IsOwnCheck(kEINVAL));
  EXPECT_THAT(driver.readSymbolicLink(driver.root()).error, IsOwnCheck(kEINVAL));
  EXPECT_THAT(driver.readSymbolicLink(std::make_shared<ForeignItem>()).error, IsOwnCheck(kEINVAL));
  EXPECT_THAT(newRequests(), IsEmpty());
}

// Creation takes two steps: the symlink request, then a getattr of the new path whose record
// supplies the item. The name in the reply is the record's "L", not the "l" that was asked for,
// while the path stays /d/l.
TEST_F(SymbolicLinkTest, CreatingALinkSendsItsTargetThenLooksItUp) {
  table.on("getattr", "/d/l", Table::ok(R"({"path":"/d/l","name":"L","size":4,"type":"symlink"})"));
  const ItemAndName created =
      driver.createSymbolicLink(VolumeDriver::directoryItem("/d"), "l", "../x");
  ASSERT_NE(created.vantuItem(), nullptr) << describe(created.error);
  EXPECT_TRUE(created.vantuItem()->isSymbolicLink);
  EXPECT_EQ(created.vantuItem()->path, "/d/l");
  EXPECT_EQ(created.name, fskit::FSFileName::fromString("L"));
  EXPECT_EQ(created.item->snapshotAttributes()->type, fskit::FSItemType::symlink);
  EXPECT_THAT(newRequests(), ElementsAre("symlink /d/l -> ../x", "getattr /d/l"));
  // rawRequests() returns everything since the start of the test, regardless of newRequests(), so
  // index 0 is the symlink request.
  const std::vector<JSONValue> lines = rawRequests();
  EXPECT_EQ(*lines[0].member("target")->asString(), "../x");

  // The helper's refusal is the reply, and nothing is looked up after it.
  table.on("symlink", "/taken", Table::failure("EEXIST", "exists"));
  // The absolute target goes out just as given; it is text stored in the link and is not resolved
  // against the volume.
  EXPECT_THAT(driver.createSymbolicLink(driver.root(), "taken", "/etc/passwd").error,
              IsPOSIXError(kEEXIST));
  EXPECT_THAT(newRequests(), ElementsAre("symlink /taken -> /etc/passwd"));
}

// Each row breaks one precondition: a parent that is no directory gives ENOTDIR, an unusable name
// or target gives EINVAL. The byte FF occurs nowhere in UTF-8, and E9 opens a three-byte sequence
// that "caf\xE9" never finishes, so neither can be put in a JSON request as text.
TEST_F(SymbolicLinkTest, RefusedLinkCreationsSendNothing) {
  const fskit::FSFileName name = fskit::FSFileName::fromString("l");
  const fskit::FSFileName target = fskit::FSFileName::fromString("x");
  const struct {
    fskit::FSItemPtr directory;
    fskit::FSFileName name;
    fskit::FSFileName target;
    int32_t code;
  } cases[] = {
      {VolumeDriver::fileItem("/f"), name, target, kENOTDIR},
      {std::make_shared<ForeignItem>(), name, target, kENOTDIR},
      {driver.root(), fskit::FSFileName::fromString("."), target, kEINVAL},
      {driver.root(), fskit::FSFileName::fromString(".."), target, kEINVAL},
      {driver.root(), fskit::FSFileName::fromString(""), target, kEINVAL},
      {driver.root(), fskit::FSFileName("\xFF"), target, kEINVAL},
      {driver.root(), name, fskit::FSFileName::fromString(""), kEINVAL},
      {driver.root(), name, fskit::FSFileName("caf\xE9"), kEINVAL},
  };
  for (const auto& c : cases) {
    // IsOwnCheck also demands that the error has no description, which tells the volume's own
    // refusal from a helper's failure with the same code.
    EXPECT_THAT(driver.createSymbolicLink(c.directory, c.name, c.target).error, IsOwnCheck(c.code))
        << c.name.data() << " -> " << c.target.data();
  }
  // The table has no rules here and its default answer to symlink is success, so a check that let
  // a case through would show up as a request in this list.
  EXPECT_THAT(requests(), IsEmpty());
}

// The base protocol: no link is made or read, and a record typed as a link shows as a file.
using WithoutSymbolicLinksTest = ScriptedVolumeTest;

TEST_F(WithoutSymbolicLinksTest, NoLinkIsMadeOrReadAndLinkRecordsShowAsFiles) {
  table.on("getattr", "/l", Table::ok(kLinkRecord));
  table.on("readdir", "/", Table::ok("[" + kLinkRecord + "]"));
  EXPECT_FALSE(volume->supportedVolumeCapabilities().supportsSymbolicLinks);
  EXPECT_THAT(driver.createSymbolicLink(driver.root(), "new", "x").error, IsOwnCheck(kENOTSUP));
  // The parent is a file, yet the answer is ENOTSUP and not ENOTDIR: the missing extension is
  // checked before the arguments.
  EXPECT_THAT(driver.createSymbolicLink(VolumeDriver::fileItem("/f"), "new", "x").error,
              IsOwnCheck(kENOTSUP));
  const ItemAndName link = driver.lookup(driver.root(), "l");
  ASSERT_NE(link.vantuItem(), nullptr);
  EXPECT_FALSE(link.vantuItem()->isSymbolicLink);
  EXPECT_EQ(link.item->snapshotAttributes()->type, fskit::FSItemType::file);
  // With the type "symlink" disregarded, isDirectory false makes this a regular file, 0100000 plus
  // the fixed 0644.
  EXPECT_EQ(driver.getAttributes(link.item).attributes->mode, 0100644u);
  EXPECT_THAT(driver.readSymbolicLink(link.item).error, IsOwnCheck(kEINVAL));
  const ListingResult listing = driver.enumerate(driver.root(), 0, true);
  ASSERT_EQ(listing.entries.size(), 3u);
  EXPECT_EQ(listing.entries[2].type, fskit::FSItemType::file);
  // The two getattr requests come from lookup and getAttributes. snapshotAttributes() answers from
  // the item, and the refused creations and the refused readSymbolicLink add nothing.
  EXPECT_THAT(requests(), ElementsAre("getattr /l", "getattr /l", "readdir /"));
}

}  // namespace
}  // namespace vantu::testing
