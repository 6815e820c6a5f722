// The platform stand-in's own behaviour: names' text forms, log formatting and sinks, identifiers.
#include <gtest/gtest.h>

#include <set>

#include "FSKit/FSFileName.h"
#include "FSKit/FSIdentifiers.h"
#include "FSKit/FSItemAttributes.h"
#include "FSKit/Logger.h"

namespace fskit {
namespace {

// A name keeps its bytes exactly as given, so data() must match even where string() has no value;
// a name that is not UTF-8 still survives unchanged.
TEST(FSFileNameTest, TextFormOnlyForValidUTF8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The last case passes its length because a string built from the bare literal would stop at the
  // NUL and test only "a".
  const Case cases[] = {
      {"", true},
      {"readme.txt", true},
      {"caf\xC3\xA9", true},           // é precomposed
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xFF", false},                 // never valid
      {"\xC3", false},                 // truncated sequence
      {"\xC0\xAF", false},             // overlong "/"
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"ab\x80", false},               // stray continuation byte
      {std::string("a\0b", 3), true},  // NUL is a valid code point
  };
  for (const auto& c : cases) {
    FSFileName name(c.bytes);
    EXPECT_EQ(name.string().has_value(), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(name.data(), c.bytes);
  }
}

TEST(LoggerTest, PublicValuesPrintAndPrivateOnesAreHidden) {
  // A plain %s counts as private: the argument is used up but its text never reaches the output.
  EXPECT_EQ(Logger::render("probeResource: %s", {"/secret/dir"}), "probeResource: <private>");
  EXPECT_EQ(Logger::render("loaded mount config driveId=%{public}s helperPath=%{public}s",
                           {"d1", "/h.js"}),
            "loaded mount config driveId=d1 helperPath=/h.js");
  EXPECT_EQ(Logger::render("mount", {}), "mount");
  // In printf "% s" is a conversion with a space flag; here it must stay literal and leave "x" for
  // the real placeholder.
  EXPECT_EQ(Logger::render("100% sure %{public}s", {"x"}), "100% sure x");
}

TEST(LoggerTest, MemorySinkRecordsLevelSubsystemAndCategory) {
  auto sink = std::make_shared<MemoryLogSink>();
  auto previous = setLogSink(sink);
  Logger("org.example.VantuFSExtension", "Volume").error("failed %{public}s", {"x"});
  Logger("org.example.VantuFSExtension", "FileSystem").info("unloadResource");
  // Restored before the assertions, since a failing ASSERT returns at once and would leave later
  // tests logging into this sink.
  setLogSink(previous);

  const auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0],
            (LogRecord{LogLevel::error, "org.example.VantuFSExtension", "Volume", "failed x"}));
  EXPECT_EQ(sink->messages("FileSystem"), std::vector<std::string>{"unloadResource"});
}

TEST(UUIDTest, RandomVersion4InCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const UUID uuid;
    const std::string text = uuid.string();
    ASSERT_EQ(text.size(), 36u);
    // In the 8-4-4-4-12 layout the third group starts at 8+1+4+1 = 14, which holds the version
    // digit.
    EXPECT_EQ(text[14], '4');
    // The fourth group starts at 19; its top two bits are 10, so the digit is 8 to B, in upper
    // case.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SetAttributesRequestTest, ValidityFollowsTheValuesCarried) {
  FSItemSetAttributesRequest request;
  // Nothing has been assigned yet, so no attribute is valid; assigning a value is enough to make
  // it so.
  EXPECT_FALSE(request.isValid(FSItemAttribute::size));
  request.size = 8;
  request.modifyTime = timespec{1, 0};
  EXPECT_TRUE(request.isValid(FSItemAttribute::size));
  EXPECT_TRUE(request.isValid(FSItemAttribute::modifyTime));
  EXPECT_FALSE(request.isValid(FSItemAttribute::mode));
  request.consume(FSItemAttribute::size);
  // Only size was consumed, so the mask is its bit alone; modifyTime was set but adds nothing.
  EXPECT_EQ(request.consumedAttributes, 64u);
}

}  // namespace
}  // namespace fskit
