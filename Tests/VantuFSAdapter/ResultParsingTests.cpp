// Results read into records: tables of shapes, the defaults for missing or mistyped members, and
// the protocol errors for results of the wrong kind.
#include <gtest/gtest.h>

#include <iterator>

#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu {
namespace {

// The empty text stands for a response without a result. It differs from "null", which parses to a
// JSON value of kind null and is passed on as present.
std::optional<JSONValue> result(std::string_view json) {
  if (json.empty()) return std::nullopt;
  return json::parse(json);
}

// Returns the message of the AdapterError that the call throws, or "no error" when it returns, so
// that one string comparison covers both outcomes. A JSONDecodingError isn't caught here and fails
// the test, so the JSON handed to a call must itself be well formed.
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

// The expected records are filled by position: path, name, directory flag, size, modification
// time, mode and, last, the link flag, which rows may leave out. Apart from the size, a member of
// the wrong kind or range falls back to its default and leaves the others alone.
TEST(ResultParsing, FileStatFromObjects) {
  struct Case {
    std::string_view json;
    VantuFileStat expected;
  };
  // Without a string under "name", the name is the last component of the path. Trailing slashes
  // are dropped first, so "/a/b/" gives "b", but a path of slashes only is kept whole, "//" giving
  // "//". A time without a fraction of a second, 00:00:00Z, reads as missing. The modes are
  // decimal in JSON: 420 is 0644, 493.9 is cut to 493, which is 0755, and 33188 is 0100644, above
  // the limit of 07777.
  const Case cases[] = {
      {R"({})", {"", "", false, 0, {}, {}}},
      {R"({"path":"/a/b.txt"})", {"/a/b.txt", "b.txt", false, 0, {}, {}}},
      {R"({"path":"/a/b/"})", {"/a/b/", "b", false, 0, {}, {}}},
      {R"({"path":"/"})", {"/", "/", false, 0, {}, {}}},
      {R"({"path":"//"})", {"//", "//", false, 0, {}, {}}},
      {R"({"path":"a"})", {"a", "a", false, 0, {}, {}}},
      {R"({"path":"/a/b","name":"given"})", {"/a/b", "given", false, 0, {}, {}}},
      {R"({"path":"/a","name":7})", {"/a", "a", false, 0, {}, {}}},
      {R"({"path":5,"isDirectory":true,"size":12})", {"", "", true, 12, {}, {}}},
      {R"({"isDirectory":1})", {"", "", false, 0, {}, {}}},
      {R"({"isDirectory":"true"})", {"", "", false, 0, {}, {}}},
      // A size of another kind counts as missing; a number must be a byte count (below).
      {R"({"size":"12"})", {"", "", false, 0, {}, {}}},
      {R"({"size":null})", {"", "", false, 0, {}, {}}},
      {R"({"size":0})", {"", "", false, 0, {}, {}}},
      {R"({"size":-0})", {"", "", false, 0, {}, {}}},
      {R"({"size":4096.0})", {"", "", false, 4096, {}, {}}},
      {R"({"size":1e3})", {"", "", false, 1000, {}, {}}},
      {R"({"size":9007199254740993})", {"", "", false, 9007199254740992, {}, {}}},
      // The largest double below 2^63.
      {R"({"size":9223372036854774784})", {"", "", false, 9223372036854774784, {}, {}}},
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
  // Defaults stand in for members only; a value that isn't an object at all is an error.
  EXPECT_EQ(protocolErrorOf([] { results::fileStat(json::parse("\"x\"")); }),
            "file stat was not an object");
}

TEST(ResultParsing, StatFS) {
  EXPECT_EQ(results::statFS(result("{}")), (VantuStatFS{0, 0, 0, {}}));
  // 2.5 directories are cut to 2, and the string "9" counts as a missing number, so bytes stays 0.
  EXPECT_EQ(results::statFS(result(R"({"files":3,"directories":2.5,"bytes":"9"})")),
            (VantuStatFS{3, 2, 0, {}}));
  // The space figures: each one read on its own, absent unless a non-negative number.
  struct Case {
    std::string_view json;
    VantuSpace expected;
  };
  // One unusable figure doesn't spoil the rest. Fractions are cut here, 5.5 to 5, whereas a
  // fractional size in a file record is an error. Zero is a real figure and stays present, while
  // -1 and 1e300, which no 64-bit integer holds, become absent.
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
  // An absent result, an array, a JSON null and a number all end in the same message.
  for (std::string_view bad : {"", "[]", "null", "1"}) {
    EXPECT_EQ(protocolErrorOf([&] { results::statFS(result(bad)); }),
              "statfs result was not an object")
        << bad;
  }
}

TEST(ResultParsing, DirEntries) {
  EXPECT_TRUE(results::dirEntries(result("[]")).empty());
  // Decimal 448 is 0700. The second "/b" has a mode of 65536, beyond the permission bits, so its
  // mode is absent while the entry itself stays. "/a" and "/l" take their names from their paths.
  std::vector<VantuDirEntry> entries = results::dirEntries(
      result(R"([{"path":"/b","name":"b","isDirectory":true,"mode":448},{"path":"/a","size":4},)"
             R"({"path":"/b","name":"b","mode":65536},{"path":"/l","size":3,"type":"symlink"}])"));
  std::vector<VantuDirEntry> expected = {{"/b", "b", true, 0, {}, 0700},
                                         {"/a", "a", false, 4, {}, {}},
                                         {"/b", "b", false, 0, {}, {}},
                                         {"/l", "l", false, 3, {}, {}, true}};
  EXPECT_EQ(entries, expected);  // order kept, nothing filtered or de-duplicated
  // One bad element fails the whole listing; the good entry before it isn't returned.
  EXPECT_EQ(protocolErrorOf([] { results::dirEntries(result(R"([{"path":"/a"},"x"])")); }),
            "file stat was not an object");
  for (std::string_view bad : {"", "{}", "\"x\""}) {
    EXPECT_EQ(protocolErrorOf([&] { results::dirEntries(result(bad)); }),
              "readdir result was not an array");
  }
}

// What readdir gets from an answer line: the records read straight from the line (a listing
// scope), or the protocol error; "decoding: ..." for a line that does not decode.
std::string listed(std::string_view resultJSON, std::vector<VantuDirEntry>* entries = nullptr) {
  // The scope has to exist before decodeResponse runs, since it is what lets the response come
  // back with `listing` filled. It lasts until this function returns, so that a later call of
  // fromTree isn't affected.
  const json::ListingScope listing;
  try {
    HelperResponse response =
        json::decodeResponse(R"({"id":"1","ok":true,"result":)" + std::string(resultJSON) + "}");
    // The response may come back without a listing even inside the scope. Its ordinary result is
    // then used, so a result that is no array still reaches the check that reports it.
    std::vector<VantuDirEntry> read = response.listing
                                          ? results::dirEntries(std::move(*response.listing))
                                          : results::dirEntries(response.result);
    // Written only on success: after an error the caller's vector keeps its former contents.
    if (entries != nullptr) *entries = std::move(read);
    return "records";
  } catch (const AdapterError& error) {
    return error.message();
  } catch (const JSONDecodingError& error) {
    // The prefix keeps a line that isn't valid JSON apart from a valid one whose records are
    // wrong. Without it the two readers could fail at different stages and still seem to agree.
    return "decoding: " + error.message();
  }
}

// The same line read the plain way: a value tree, then records from it.
std::string fromTree(std::string_view resultJSON, std::vector<VantuDirEntry>* entries = nullptr) {
  try {
    HelperResponse response =
        json::decodeResponse(R"({"id":"1","ok":true,"result":)" + std::string(resultJSON) + "}");
    // With no scope alive, the response must hold a value tree only. If this failed, the
    // comparison would set the direct reading against itself.
    EXPECT_FALSE(response.listing);
    std::vector<VantuDirEntry> read = results::dirEntries(response.result);
    if (entries != nullptr) *entries = std::move(read);
    return "records";
  } catch (const AdapterError& error) {
    return error.message();
  } catch (const JSONDecodingError& error) {
    return "decoding: " + error.message();
  }
}

// A listing read straight from its line gives what the value tree gives, record for record and
// error for error, whatever the shape: escapes, repeated keys, members of other kinds, faults
// after a bad element.
TEST(ResultParsing, ListingReadFromTheLineAsFromTheTree) {
  // Some rows are picked out by index further down (2, 3, 7, 8, 11 and 14), so a new row belongs
  // after those, or the indices must be moved along with it.
  const std::string_view cases[] = {
      R"([])",
      R"([{"path":"/big/f1","name":"f1","isDirectory":false,"size":4096,)"
      R"("modifiedAt":"2025-01-02T03:04:05.678Z"},{"path":"/big/d","isDirectory":true}])",
      R"([{"path":"\/a\/b\u00e9","name":"b\u00e9 \"q\""},{"pa\u0074h":"/x","n\u0061me":"y"}])",
      R"([{"path":"/a","path":"/b","name":"n","name":7,"size":3,"size":"3","mode":420}])",
      R"([{"path":1,"isDirectory":"true","size":null,"modifiedAt":12,"mode":[1],"type":{}}])",
      R"([{"type":"symlink","size":4,"extra":{"nested":[1,{"x":null}]},"mode":4096}])",
      R"([ { "path" : "/s" , "size" : 1e3 } , {} ])",
      R"([{"path":"/a","size":-5}])",
      R"([{"path":"/a"},"x",{"path":"/b"}])",
      R"([null])",
      R"([{"path":"/a","size":0.5},"x"])",
      R"({"path":"/a"})",
      R"("x")",
      R"(null)",
      R"([{"path":"/a"},"x",{"path":"/b","size":01}])",  // a JSON fault after a bad element
      R"([{"path":"/a","size":-5},{"path":"/b\x"}])",
      R"([{"path":"/a","name":"\ud800"}])",
      R"([{"path":"/a"},])",
      R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[)"
      R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[)"
      R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[)"
      R"(]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])"
      R"(]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])"
      R"(]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
      R"([{"path":"/h","links":3,"fileId":1328504,"allocatedBytes":8192,"uid":1000,"gid":100,)"
      R"("accessedAt":"2025-01-02T03:04:05.678Z","changedAt":"1969-12-31T23:59:58.5Z"},)"
      R"({"path":"/o","links":0,"fileId":9007199254740992,"uid":-1,"gid":4294967295,)"
      R"("accessedAt":7,"changedAt":"x"}])",
  };
  for (std::string_view c : cases) {
    std::vector<VantuDirEntry> straight;
    // Both ways must give the same outcome string, either "records" or the same error message,
    // before the records themselves are compared.
    std::vector<VantuDirEntry> tree;
    EXPECT_EQ(listed(c, &straight), fromTree(c, &tree)) << c;
    // After an error both vectors are still empty, so this comparison says something only for rows
    // that end in "records".
    EXPECT_EQ(straight, tree) << c;
  }
  // A long listing is held packed while it is read: every field comes back as the tree has it.
  std::string longListing = "[";
  // Each shape stops inside its path string, and the loop adds the number, the name and the
  // closing brace. For i = 0 this gives {"path":"/big/f0","name":"n0"}.
  for (int i = 0; i < 20000; ++i) {
    const std::string n = std::to_string(i);
    if (i != 0) longListing += ',';
    // Every member of a record, each alone and all together, so that one dropped by packing shows.
    const char* shapes[] = {
        R"({"path":"/big/f)",
        R"({"type":"symlink","mode":511,"size":4,"path":"/big/l)",
        R"({"isDirectory":true,"modifiedAt":"2025-01-02T03:04:05.678Z","path":"/big/dé)",
        R"({"links":5000000000,"path":"/big/k)",
        R"({"fileId":9007199254740991,"path":"/big/i)",
        R"({"allocatedBytes":9223372036854774784,"path":"/big/a)",
        R"({"uid":4294967294,"path":"/big/u)",
        R"({"gid":0,"path":"/big/g)",
        R"({"accessedAt":"1969-12-31T23:59:58.5Z","path":"/big/t)",
        R"({"changedAt":"9999-12-31T23:59:59.999Z","path":"/big/c)",
        R"({"links":2,"fileId":7,"allocatedBytes":4096,"uid":1,"gid":2,"mode":420,"size":9,)"
        R"("modifiedAt":"2025-01-02T03:04:05.678Z","accessedAt":"2025-01-03T03:04:05.678Z",)"
        R"("changedAt":"2025-01-04T03:04:05.678Z","path":"/big/e)"};
    // The eleven shapes take turns, so i % 11 tells which one record i has: 19999 % 11 is 1, the
    // link shape, hence "/big/l19999" in the check below.
    longListing += shapes[i % std::size(shapes)] + n + R"(","name":"n)" + n + R"("})";
  }
  longListing += "]";
  {
    std::vector<VantuDirEntry> straight;
    std::vector<VantuDirEntry> tree;
    EXPECT_EQ(listed(longListing, &straight), fromTree(longListing, &tree));
    EXPECT_EQ(straight, tree);
    // Asserted, not just expected, because the checks that follow index close to the end of the
    // vector.
    ASSERT_EQ(straight.size(), 20000u);
    EXPECT_EQ(straight[19999].path, "/big/l19999");
    // The shapes' members arrive at all, so that the comparison above compares them.
    EXPECT_EQ(straight[19990].links, 5000000000u);
    // The remainder for 19991 is 4, the shape with only a file id. The records after it follow the
    // list of shapes in turn, up to 19997 with remainder 10, the shape that has nearly all members
    // together. A new shape shifts these indices.
    EXPECT_EQ(straight[19991].fileId, 9007199254740991u);
    // This is 2^63 - 1024, the largest double below 2^63, so it passes through a double without
    // change.
    EXPECT_EQ(straight[19992].allocatedBytes, 9223372036854774784u);
    // The value is above what a signed 32-bit integer holds, so it would come back negative from
    // one.
    EXPECT_EQ(straight[19993].ownerAndTimes.uid, 4294967294u);
    EXPECT_EQ(straight[19994].ownerAndTimes.gid, 0u);
    // The time lies 1.5 seconds before the epoch. The seconds are rounded down to -2 and the
    // nanoseconds count forward from there: -2 + 0.5 = -1.5.
    EXPECT_EQ(straight[19995].ownerAndTimes.accessedAt, Date(-2, 500000000));
    // The last second of the year 9999, which needs more than 32 bits.
    EXPECT_EQ(straight[19996].ownerAndTimes.changedAt, Date(253402300799, 999000000));
    EXPECT_EQ(straight[19997].ownerAndTimes.changedAt, Date(1735959845, 678000000));
    EXPECT_EQ(straight[19997].links, 2u);
  }
  std::vector<VantuDirEntry> entries;
  ASSERT_EQ(listed(cases[3], &entries), "records");
  // The last of several equal keys wins, even when its value is unusable. The second "name" is 7,
  // so the name comes from the path "/b" and not from the earlier "n"; the second "size" is a
  // string, so the size is 0 and not 3.
  EXPECT_EQ(entries, (std::vector<VantuDirEntry>{{"/b", "b", false, 0, {}, 0644}}));
  ASSERT_EQ(listed(cases[2], &entries), "records");
  EXPECT_EQ(entries[0].path, "/a/b\xc3\xa9");
  EXPECT_EQ(entries[0].name, "b\xc3\xa9 \"q\"");
  EXPECT_EQ(entries[1].path, "/x");
  EXPECT_EQ(listed(cases[7]), "file stat size was not a byte count");
  EXPECT_EQ(listed(cases[8]), "file stat was not an object");
  EXPECT_EQ(listed(cases[11]), "readdir result was not an array");
  // The second element is no object, but the size 01 in the third isn't JSON. The decoding error
  // wins, so a bad element must not be reported before the rest of the line has been read.
  EXPECT_TRUE(listed(cases[14]).starts_with("decoding: ")) << listed(cases[14]);
}

TEST(ResultParsing, Getattr) {
  EXPECT_EQ(results::getattr(result(R"({"path":"/f","size":2})")),
            (VantuFileStat{"/f", "f", false, 2, {}, {}}));
  // An absent result has a message of its own; a present one of the wrong kind gets the message of
  // the file record.
  EXPECT_EQ(protocolErrorOf([] { results::getattr(std::nullopt); }), "getattr result was empty");
  EXPECT_EQ(protocolErrorOf([] { results::getattr(result("[]")); }), "file stat was not an object");
}

// Zero is a valid handle and 7.0 counts as the whole number 7. An absent result, a result that is
// no object, a missing key and a handle that is no number share one message; numbers out of range
// have another, tested further down.
TEST(ResultParsing, OpenHandle) {
  EXPECT_EQ(results::handle(result(R"({"handle":7,"other":"x"})")), 7);
  EXPECT_EQ(results::handle(result(R"({"handle":0})")), 0);
  EXPECT_EQ(results::handle(result(R"({"handle":7.0})")), 7);
  for (std::string_view bad :
       {"", "{}", "7", "[7]", R"({"handle":"7"})", R"({"fd":7})", R"({"handle":null})"}) {
    EXPECT_EQ(protocolErrorOf([&] { results::handle(result(bad)); }), "open result missing handle")
        << bad;
  }
}

// The descriptor is optional, so an unusable one gives nullopt and not an error, unlike the handle
// beside it. 2147483648 is 2^31, one more than a 32-bit int holds, and 2.5 is refused, not cut to
// 2. Descriptor 0 is valid and must not be taken for none.
TEST(ResultParsing, OpenDescriptor) {
  EXPECT_EQ(results::openedDescriptor(result(R"({"handle":1,"descriptor":21})")), 21);
  EXPECT_EQ(results::openedDescriptor(result(R"({"handle":1,"descriptor":0})")), 0);
  for (std::string_view none :
       {"", "{}", R"({"handle":1})", R"({"descriptor":"21"})", R"({"descriptor":-1})",
        R"({"descriptor":2.5})", R"({"descriptor":2147483648})", R"({"descriptor":null})"}) {
    EXPECT_EQ(results::openedDescriptor(result(none)), std::nullopt) << none;
  }
}

// Numbers no record can hold: a size that no file has (negative, fractional, past what a signed
// 64-bit size holds) and a handle that no open hands out. Read as 0 or cut to a whole number they
// would show an empty or wrong file and say nothing; they fail the operation instead.
TEST(ResultParsing, NumbersOutOfRangeInRecordsAreProtocolErrors) {
  const char* const sizeError = "file stat size was not a byte count";
  // 9223372036854775807 is read as the double 2^63.
  for (std::string size :
       {"-5", "-1", "-0.5", "0.5", "3.9", "12.7", "9223372036854775808", "9223372036854775807",
        "18446744073709551616", "1e300", "-1e300", "-9223372036854775808"}) {
    const std::string record = R"({"path":"/d/f","name":"f","size":)" + size + "}";
    // The same record goes through each way in: alone, as the answer to getattr, in a listing
    // after a good entry, and inside the answer to open. All four must refuse it with the same
    // message.
    EXPECT_EQ(protocolErrorOf([&] { results::fileStat(json::parse(record)); }), sizeError) << size;
    EXPECT_EQ(protocolErrorOf([&] { results::getattr(result(record)); }), sizeError) << size;
    EXPECT_EQ(protocolErrorOf([&] {
                results::dirEntries(result(R"([{"path":"/d/e","size":1},)" + record + "]"));
              }),
              sizeError)
        << size;
    EXPECT_EQ(protocolErrorOf([&] {
                results::openedRecord(result(R"({"handle":3,"record":)" + record + "}"));
              }),
              sizeError)
        << size;
  }
  // 1e19 is above 2^63, about 9.22e18, so it has no signed 64-bit form. Fractions are refused, not
  // cut: 7.9 must not turn into handle 7, which may belong to another open file.
  for (std::string handle :
       {"-3", "-1", "7.9", "0.5", "-0.5", "1e19", "-1e19", "9223372036854775808"}) {
    EXPECT_EQ(protocolErrorOf([&] { results::handle(result(R"({"handle":)" + handle + "}")); }),
              "open result handle was not a non-negative integer")
        << handle;
  }
}

// The target is returned as it stands once the JSON escapes are resolved. A relative one such as
// "../x" stays relative. An empty target counts as missing.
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
  // Positional rows list truncate, space, mode and symlink in that order; later members are set by
  // name. Names must match exactly, so "Truncate" and "truncate " offer nothing. Elements that
  // aren't strings are skipped without losing the rest: the row that starts with 1 and true still
  // yields truncate.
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
      // The process id comes beside the name; one that no process can have is none (the offer
      // is then declined when the volume is made).
      {R"({"extensions":["shared-descriptors"],"processId":4242})",
       {.sharedDescriptors = true, .processId = 4242}},
      {R"({"processId":4242})", {}},
      {R"({"extensions":["shared-descriptors"]})", {.sharedDescriptors = true}},
      {R"({"extensions":["shared-descriptors"],"processId":"4242"})", {.sharedDescriptors = true}},
      {R"({"extensions":["shared-descriptors"],"processId":42.5})", {.sharedDescriptors = true}},
      {R"({"extensions":["shared-descriptors"],"processId":-1})", {.sharedDescriptors = true}},
      {R"({"extensions":["shared-descriptors"],"processId":4294967296})",
       {.sharedDescriptors = true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(results::extensions(result(c.json)), c.expected) << c.json;
  }
  // The names come out in a fixed order, not in the order in which a helper listed them.
  EXPECT_EQ((HelperExtensions{true, true, true, true}.names()),
            (std::vector<std::string>{"truncate", "space", "mode", "symlink"}));
  // The eight flags are set by position, and the names must come out in that same order. A member
  // added in between would shift the flags after it, here and in the positional rows above.
  HelperExtensions all{true, true, true, true, true, true, true, true};
  EXPECT_EQ(all.names(),
            (std::vector<std::string>{"truncate", "space", "mode", "symlink", "exclusive",
                                      "open-record", "nanoseconds", "binary-data"}));
  EXPECT_TRUE(HelperExtensions{}.names().empty());
}

}  // namespace
}  // namespace vantu
