// Results read into records: tables of shapes, the defaults for missing or mistyped members, and
// the protocol errors for results of the wrong kind.
#include <gtest/gtest.h>

#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu {
namespace {

std::optional<JSONValue> result(std::string_view json) {
  if (json.empty()) return std::nullopt;
  return json::parse(json);
}

template <typename Call>
std::string protocolErrorOf(Call call) {
  try {
    call();
  } catch (const AdapterError& error) {
    EXPECT_EQ(error.errorCase(), AdapterError::Case::protocolError);
    return error.message();
  }
  return "no error";
}

TEST(ResultParsing, FileStatFromObjects) {
  struct Case {
    std::string_view json;
    VantuFileStat expected;
  };
  const Case cases[] = {
      {R"({})", {"", "", false, 0, {}, {}}},
      {R"({"path":"/a/b.txt"})", {"/a/b.txt", "b.txt", false, 0, {}, {}}},
      {R"({"path":"/a/b/"})", {"/a/b/", "b", false, 0, {}, {}}},
      {R"({"path":"/"})", {"/", "/", false, 0, {}, {}}},
      {R"({"path":"//"})", {"//", "//", false, 0, {}, {}}},
      {R"({"path":"a"})", {"a", "a", false, 0, {}, {}}},
      {R"({"path":"/a/b","name":"given"})", {"/a/b", "given", false, 0, {}, {}}},
      {R"({"path":"/a","name":7})", {"/a", "a", false, 0, {}, {}}},
      {R"({"path":5,"isDirectory":true,"size":12.7})", {"", "", true, 12, {}, {}}},
      {R"({"isDirectory":1})", {"", "", false, 0, {}, {}}},
      {R"({"isDirectory":"true"})", {"", "", false, 0, {}, {}}},
      {R"({"size":"12"})", {"", "", false, 0, {}, {}}},
      {R"({"size":-0.5})", {"", "", false, 0, {}, {}}},
      {R"({"size":3.9})", {"", "", false, 3, {}, {}}},
      {R"({"size":1e300})", {"", "", false, 0, {}, {}}},  // outside 64 bits: missing
      {R"({"size":-9223372036854775808})", {"", "", false, INT64_MIN, {}, {}}},
      {R"({"size":9223372036854775808})", {"", "", false, 0, {}, {}}},
      {R"({"modifiedAt":"1970-01-01T00:00:00.500Z"})", {"", "", false, 0, Date{0, 500000000}, {}}},
      {R"({"modifiedAt":"1970-01-01T00:00:00Z"})", {"", "", false, 0, {}, {}}},
      {R"({"modifiedAt":12})", {"", "", false, 0, {}, {}}},
      {R"({"path":"/x","extra":[1,2],"mode":420})", {"/x", "x", false, 0, {}, 0644}},
      // "mode": permission bits 0 to 07777, truncated like every number; else missing.
      {R"({"mode":0})", {"", "", false, 0, {}, 0}},
      {R"({"mode":4095})", {"", "", false, 0, {}, 07777}},
      {R"({"mode":493.9})", {"", "", false, 0, {}, 0755}},
      {R"({"mode":4096})", {"", "", false, 0, {}, {}}},
      {R"({"mode":33188})", {"", "", false, 0, {}, {}}},  // type bits included: not permissions
      {R"({"mode":-1})", {"", "", false, 0, {}, {}}},
      {R"({"mode":"644"})", {"", "", false, 0, {}, {}}},
      {R"({"mode":null})", {"", "", false, 0, {}, {}}},
      // "type": only the exact word "symlink" makes a link.
      {R"({"type":"symlink","size":4})", {"", "", false, 4, {}, {}, true}},
      {R"({"type":"symlink","isDirectory":true})", {"", "", true, 0, {}, {}, true}},
      {R"({"type":"Symlink"})", {"", "", false, 0, {}, {}, false}},
      {R"({"type":"file"})", {"", "", false, 0, {}, {}, false}},
      {R"({"type":true})", {"", "", false, 0, {}, {}, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(results::fileStat(json::parse(c.json)), c.expected) << c.json;
  }
  EXPECT_EQ(protocolErrorOf([] { results::fileStat(json::parse("\"x\"")); }),
            "file stat was not an object");
}

TEST(ResultParsing, StatFS) {
  EXPECT_EQ(results::statFS(result("{}")), (VantuStatFS{0, 0, 0, {}}));
  EXPECT_EQ(results::statFS(result(R"({"files":3,"directories":2.5,"bytes":"9"})")),
            (VantuStatFS{3, 2, 0, {}}));
  // The space figures: each one read on its own, absent unless a non-negative number.
  struct Case {
    std::string_view json;
    VantuSpace expected;
  };
  const Case cases[] = {
      {R"({"files":1})", {}},
      {R"({"blockSize":4096,"totalBytes":1e12,"freeBytes":5.5,"availableBytes":0,)"
       R"("totalFiles":9007199254740992,"freeFiles":7})",
       {4096, 1000000000000, 5, 0, 9007199254740992, 7}},
      {R"({"blockSize":"4096","totalBytes":null,"freeBytes":-1,"availableBytes":[1],)"
       R"("totalFiles":true,"freeFiles":1e300})",
       {}},
      {R"({"totalBytes":8192})",
       {std::nullopt, 8192, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(results::statFS(result(c.json)).space, c.expected) << c.json;
  }
  for (std::string_view bad : {"", "[]", "null", "1"}) {
    EXPECT_EQ(protocolErrorOf([&] { results::statFS(result(bad)); }),
              "statfs result was not an object")
        << bad;
  }
}

TEST(ResultParsing, DirEntries) {
  EXPECT_TRUE(results::dirEntries(result("[]")).empty());
  std::vector<VantuDirEntry> entries = results::dirEntries(
      result(R"([{"path":"/b","name":"b","isDirectory":true,"mode":448},{"path":"/a","size":4},)"
             R"({"path":"/b","name":"b","mode":65536},{"path":"/l","size":3,"type":"symlink"}])"));
  std::vector<VantuDirEntry> expected = {{"/b", "b", true, 0, {}, 0700},
                                         {"/a", "a", false, 4, {}, {}},
                                         {"/b", "b", false, 0, {}, {}},
                                         {"/l", "l", false, 3, {}, {}, true}};
  EXPECT_EQ(entries, expected);  // order kept, nothing filtered or de-duplicated
  EXPECT_EQ(protocolErrorOf([] { results::dirEntries(result(R"([{"path":"/a"},"x"])")); }),
            "file stat was not an object");
  for (std::string_view bad : {"", "{}", "\"x\""}) {
    EXPECT_EQ(protocolErrorOf([&] { results::dirEntries(result(bad)); }),
              "readdir result was not an array");
  }
}

TEST(ResultParsing, Getattr) {
  EXPECT_EQ(results::getattr(result(R"({"path":"/f","size":2})")),
            (VantuFileStat{"/f", "f", false, 2, {}, {}}));
  EXPECT_EQ(protocolErrorOf([] { results::getattr(std::nullopt); }), "getattr result was empty");
  EXPECT_EQ(protocolErrorOf([] { results::getattr(result("[]")); }), "file stat was not an object");
}

TEST(ResultParsing, OpenHandle) {
  EXPECT_EQ(results::handle(result(R"({"handle":7,"other":"x"})")), 7);
  EXPECT_EQ(results::handle(result(R"({"handle":7.9})")), 7);
  EXPECT_EQ(results::handle(result(R"({"handle":-3})")), -3);
  for (std::string_view bad : {"", "{}", "7", "[7]", R"({"handle":"7"})", R"({"fd":7})",
                               R"({"handle":null})", R"({"handle":1e19})"}) {
    EXPECT_EQ(protocolErrorOf([&] { results::handle(result(bad)); }), "open result missing handle")
        << bad;
  }
}

TEST(ResultParsing, LinkTarget) {
  EXPECT_EQ(results::linkTarget(result(R"({"target":"..\/x","other":1})")), "../x");
  EXPECT_EQ(results::linkTarget(result(R"({"target":"\/etc\/passwd"})")), "/etc/passwd");
  for (std::string_view bad :
       {"", "{}", "[]", R"("x")", R"({"target":""})", R"({"target":7})", R"({"target":null})"}) {
    EXPECT_EQ(protocolErrorOf([&] { results::linkTarget(result(bad)); }),
              "readlink result missing target")
        << bad;
  }
  EXPECT_EQ(protocolErrorOf([] { results::linkTarget(result(R"({"target":"a\u0000b"})")); }),
            "readlink target holds a NUL character");
}

TEST(ResultParsing, ExtensionsOfferedAtPing) {
  // Anything but an array of names under "extensions" is the base protocol, never an error.
  struct Case {
    std::string_view json;
    HelperExtensions expected;
  };
  const Case cases[] = {
      {"", {}},
      {R"({"name":"directory-helper"})", {}},
      {R"([])", {}},
      {R"("truncate")", {}},
      {R"({"extensions":"truncate"})", {}},
      {R"({"extensions":{"truncate":true}})", {}},
      {R"({"extensions":null})", {}},
      {R"({"extensions":[]})", {}},
      {R"({"extensions":["truncate"]})", {true, false, false}},
      {R"({"extensions":["space"]})", {false, true, false}},
      {R"({"extensions":["mode"]})", {false, false, true}},
      {R"({"extensions":["space","mode","truncate"]})", {true, true, true}},
      {R"({"extensions":["symlink"]})", {false, false, false, true}},
      {R"({"extensions":["nanoseconds"]})", {.nanoseconds = true}},
      {R"({"extensions":["binary-data"]})", {.binaryData = true}},
      {R"({"extensions":["binary_data","binaryData","nanosecond"]})", {}},
      {R"({"extensions":["truncate","truncate"]})", {true, false, false}},
      {R"({"extensions":["Truncate","truncate ","Mode","Symlink"]})", {}},
      {R"({"extensions":[1,true,null,["space"],{"name":"space"},"truncate"]})",
       {true, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(results::extensions(result(c.json)), c.expected) << c.json;
  }
  EXPECT_EQ((HelperExtensions{true, true, true, true}.names()),
            (std::vector<std::string>{"truncate", "space", "mode", "symlink"}));
  HelperExtensions all{true, true, true, true, true, true, true, true};
  EXPECT_EQ(all.names(),
            (std::vector<std::string>{"truncate", "space", "mode", "symlink", "exclusive",
                                      "open-record", "nanoseconds", "binary-data"}));
  EXPECT_TRUE(HelperExtensions{}.names().empty());
}

}  // namespace
}  // namespace vantu
