// The volume's directory listings (VantuVolumeEnumeration.cpp) against a scripted helper: the
// cookie that resumes a full packer, entries with types, identifiers and attributes, failures
// and records no directory can hold.

#include "Tests/VantuFSExtension/VolumeOperationFixture.h"

namespace vantu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace platform::darwin;
using Table = ScriptedHelperTable;

// Every test starts from the listing SetUp scripts for "/d" and adds or overrides answers in the
// table before it calls the driver. "/d" holds three records, and the driver puts "." and ".." in
// front, so a full listing has five entries with next cookies 1 to 5. Changing the records in
// SetUp shifts the counts and cookies that several tests spell out.
class EnumerationTest : public ScriptedVolumeTest {
 protected:
  void SetUp() override {
    // The record for "c" has only a path and a name, so that the tests also cover a record with
    // missing fields.
    table.on("readdir", "/d",
             Table::ok("[" + Table::fileRecord("/d/a", 1) + "," + Table::directoryRecord("/d/b") +
                       R"(,{"path":"/d/c","name":"c"}])"));
  }
  // Pairing each name with its cookie lets one ElementsAre check the order, the names and the
  // resume positions together.
  static std::vector<std::pair<std::string, uint64_t>> namesAndCookies(const ListingResult& r) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const PackedEntry& entry : r.entries) out.emplace_back(entry.name, entry.nextCookie);
    return out;
  }
  using NameAndCookie = std::pair<std::string, uint64_t>;
};

TEST_F(EnumerationTest, AFullPackerEndsTheCallAndTheCookieResumesWithTheRefusedEntry) {
  const auto directory = VolumeDriver::directoryItem("/d");
  // The last argument limits how many entries the packer takes. With 2 it takes "." and "..", and
  // "a" is refused. The cookie of the last entry taken is 2, which is also the position of "a"
  // counted from 0, so passing 2 back loses and repeats nothing.
  const ListingResult first =
      driver.enumerate(directory, fskit::FSDirectoryCookieInitial, false, 2);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.verifier, 1u);
  EXPECT_THAT(namesAndCookies(first), ElementsAre(NameAndCookie{".", 1}, NameAndCookie{"..", 2}));

  const ListingResult second = driver.enumerate(directory, 2, false, 2, first.verifier);
  EXPECT_THAT(namesAndCookies(second), ElementsAre(NameAndCookie{"a", 3}, NameAndCookie{"b", 4}));
  // The verifier 12345 is not the one handed out before, yet the listing goes on from the cookie
  // and answers with 1 again.
  const ListingResult third = driver.enumerate(directory, 4, false, 2, 12345);
  EXPECT_THAT(namesAndCookies(third), ElementsAre(NameAndCookie{"c", 5}));
  EXPECT_EQ(third.verifier, 1u);
  // Five is exactly the end of the listing, 100 lies beyond it, and 2^63 no longer fits a signed
  // 64-bit integer. Each must give an empty success, since running off the end is not an error.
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
  // This is 131,077 records, so the end of the listing does not fall on a multiple of 65536.
  constexpr size_t kRecords = 2 * 65536 + 5;
  std::string listing = "[";
  for (size_t i = 0; i < kRecords; ++i) {
    if (i != 0) listing += ',';
    // Each name is the record's own index, so the loops below can work out the expected name from
    // a position alone.
    listing +=
        R"({"path":"/big/)" + std::to_string(i) + R"(","name":")" + std::to_string(i) + R"("})";
  }
  table.on("readdir", "/big", Table::ok(listing + "]"));
  const auto directory = VolumeDriver::directoryItem("/big");
  const ListingResult whole = driver.enumerate(directory, fskit::FSDirectoryCookieInitial, false);
  ASSERT_EQ(whole.entries.size(), kRecords + 2);
  for (size_t i = 0; i < kRecords; ++i) {
    ASSERT_EQ(whole.entries[i + 2].name, std::to_string(i));
    // Record i sits at position i + 2, behind "." and "..", and its cookie points one further:
    // record 0 has cookie 3.
    ASSERT_EQ(whole.entries[i + 2].nextCookie, i + 3);
  }
  // The first cookie starts at ".." and the last, kRecords + 1, at the final record. All stay
  // below kRecords + 2, which keeps the unsigned subtraction below from wrapping.
  for (const uint64_t cookie : {uint64_t{1}, uint64_t{65536}, uint64_t{65538 + 1000},
                                uint64_t{2 * 65536 + 1}, uint64_t{kRecords + 1}}) {
    SCOPED_TRACE(cookie);
    // More than a batch from the cookie on, so that most calls run across a batch's end.
    const ListingResult part = driver.enumerate(directory, cookie, false, 70000);
    // Either the limit or the end of the listing decides: cookie 1 gives 70000 entries, cookie
    // 65536 gives 131079 - 65536 = 65543, and the last cookie gives 1.
    const size_t expected = std::min<size_t>(70000, kRecords + 2 - cookie);
    ASSERT_EQ(part.entries.size(), expected);
    for (size_t k = 0; k < expected; ++k) {
      const uint64_t position = cookie + k;
      // Position 0 never occurs because the smallest cookie is 1, so ".." is the only entry that
      // needs its own case.
      ASSERT_EQ(part.entries[k].name, position == 1 ? ".." : std::to_string(position - 2));
      ASSERT_EQ(part.entries[k].nextCookie, position + 1);
    }
  }
}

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
  // The parent of "/d" is the root, whose identifier is 2 and whose own parent is 1.
  EXPECT_EQ(up.identifier, 2u);
  EXPECT_EQ(up.attributes->fileID, 2u);
  EXPECT_EQ(up.attributes->parentID, 1u);
  EXPECT_EQ(listing.entries[2].type, fskit::FSItemType::file);
  EXPECT_EQ(listing.entries[2].identifier, VantuItem::identifierForPath("/d/a"));
  EXPECT_EQ(listing.entries[2].attributes->size, 1u);
  EXPECT_EQ(listing.entries[3].type, fskit::FSItemType::directory);
  // The mode is octal and includes the directory type bits (040000) as well as the permissions
  // 0755.
  EXPECT_EQ(listing.entries[3].attributes->mode, 040755u);
  EXPECT_EQ(listing.entries[3].attributes->modifyTime->tv_sec, 1704164645);
  // A record without a size lists as 0 bytes.
  EXPECT_EQ(listing.entries[4].attributes->size, 0u);
  // The identifier packed with an entry and the fileID in its attributes must agree for all five,
  // including "." and "..".
  for (const PackedEntry& entry : listing.entries) {
    ASSERT_TRUE(entry.attributes) << entry.name;
    EXPECT_EQ(entry.attributes->fileID, entry.identifier) << entry.name;
  }
}

TEST_F(EnumerationTest, TheRootListsItselfAsParent) {
  table.on("readdir", "/", Table::ok("[]"));
  const ListingResult listing =
      driver.enumerate(driver.root(), fskit::FSDirectoryCookieInitial, true);
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].identifier, 2u);
  // Nothing lies above the root, so ".." repeats its identifier 2, and only the parentID of 1
  // differs from it.
  EXPECT_EQ(listing.entries[1].identifier, 2u);
  EXPECT_EQ(listing.entries[1].attributes->parentID, 1u);
  EXPECT_THAT(requests(), ElementsAre("readdir /"));
}

TEST_F(EnumerationTest, FailuresEchoTheVerifierPassedIn) {
  table.on("readdir", "/gone", Table::failure("ENOENT", "gone"));
  // The verifiers 77 and 78 differ from each other and from the 1 of a successful listing, so an
  // echoed value can't be mistaken for a fresh one.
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
  // This answer serves one request only; the second readdir gets the listing from SetUp again.
  table.once("readdir", "/d", Table::ok("[" + deep + "]"));
  const auto directory = VolumeDriver::directoryItem("/d");
  const ListingResult failed = driver.enumerate(directory, 0, false, SIZE_MAX, 9);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->domain(), kJSONDecodingErrorDomain);
  EXPECT_EQ(failed.error->description(),
            "The given data was not valid JSON: nested deeper than 256 levels");
  EXPECT_EQ(failed.verifier, 9u);
  EXPECT_THAT(failed.entries, IsEmpty());

  const ListingResult next = driver.enumerate(directory, 0, false);
  EXPECT_FALSE(next.error) << describe(next.error);
  EXPECT_EQ(next.entries.size(), 5u);
  table.on("getattr", "/d/a", Table::ok(Table::fileRecord("/d/a", 1)));
  EXPECT_FALSE(driver.lookup(directory, "a").error);
  // The exact list also shows that the failed listing was not retried.
  EXPECT_THAT(requests(), ElementsAre("readdir /d", "readdir /d", "getattr /d/a"));
}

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
  // "ok" is the sixth record but gets cookie 3, because the five skipped ones take no position.
  // "..x" stays, as only the exact names "." and ".." are refused.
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
  // The NUL appears in the message as the four characters \x00, so the logged name is not cut
  // short there.
  const std::vector<std::string> once = {skipped + "\"\"", skipped + "\".\"", skipped + "\"..\"",
                                         skipped + "\"a/b\"", skipped + "\"n\\x00m\""};
  // Both calls read the listing anew and log the same five records. The resumed call does so too,
  // although it starts at cookie 3 and packs a single entry, since the skipped records all come
  // before "..x".
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(errors, twice);
}

}  // namespace
}  // namespace vantu::testing
