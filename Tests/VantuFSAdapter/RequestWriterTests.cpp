// Request lines: compact, one line, absent fields left out, slashes escaped, and read back
// unchanged by a JSON reader.
#include <gtest/gtest.h>

#include "VantuFSAdapter/Base64.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/RequestWriter.h"

namespace vantu {
namespace {

HelperRequest makeRequest(std::string op) {
  HelperRequest request;
  request.id = "7";
  request.op = std::move(op);
  return request;
}

// The order of fields in a line doesn't follow the order of assignment: utimes gets its mtime
// before its mode, yet "mode" is written first, and "id" comes last in every row although it is
// set first.
TEST(RequestWriter, WritesCompactLinesWithOnlyPresentFields) {
  HelperRequest ping = makeRequest("ping");

  HelperRequest open = makeRequest("open");
  open.path = "/a/b.txt";
  open.flags = std::vector<std::string>{"write", "create"};

  // Present but empty isn't absent: this list must appear as "flags":[], whereas ping has no
  // "flags" at all.
  HelperRequest noFlags = makeRequest("open");
  noFlags.flags = std::vector<std::string>{};

  HelperRequest read = makeRequest("read");
  read.handle = 3;
  read.offset = -1;
  // The largest signed 64-bit value. Passed through a double it would turn into
  // 9223372036854775808, so the expected line shows that integers keep all their digits.
  read.length = 9223372036854775807;

  HelperRequest rename = makeRequest("rename");
  rename.oldPath = "/x";
  rename.newPath = "/y";

  HelperRequest utimes = makeRequest("utimes");
  utimes.path = "/";
  utimes.mtime = "1970-01-01T00:00:00.500Z";
  utimes.mode = 420;

  HelperRequest truncate = makeRequest("truncate");
  truncate.path = "/f";
  truncate.size = 1073741824;

  const std::pair<const HelperRequest*, std::string_view> cases[] = {
      {&ping, R"({"op":"ping","id":"7"})"},
      {&open, R"({"op":"open","path":"\/a\/b.txt","flags":["write","create"],"id":"7"})"},
      {&noFlags, R"({"op":"open","flags":[],"id":"7"})"},
      {&read, R"({"op":"read","handle":3,"offset":-1,"length":9223372036854775807,"id":"7"})"},
      {&rename, R"({"op":"rename","oldPath":"\/x","newPath":"\/y","id":"7"})"},
      {&truncate, R"({"op":"truncate","path":"\/f","size":1073741824,"id":"7"})"},
      {&utimes,
       R"({"op":"utimes","path":"\/","mode":420,"mtime":"1970-01-01T00:00:00.500Z","id":"7"})"},
  };
  for (auto [request, expected] : cases) {
    EXPECT_EQ(requestwriter::line(*request), std::string(expected) + "\n");
  }
}

TEST(RequestWriter, EscapesStringsSoTheyReadBackUnchanged) {
  // The string mixes slashes, a backslash, a quote, control characters with and without a short
  // escape, a two-byte UTF-8 character and 0x7f. The h and the space also end the hex escapes
  // before them, which would take in a following hex digit.
  std::string awkward = "a/b\\c\"d\ne\rf\tg\x01h\x1f i\xc3\xa9 \x7f/";
  HelperRequest request = makeRequest("getattr");
  request.path = awkward;
  std::string line = requestwriter::line(request);
  ASSERT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the path holds
  EXPECT_NE(line.find(R"(a\/b\\c\"d\ne\rf\tg\u0001h\u001f i)"), std::string::npos) << line;
  JSONValue parsed = json::parse(line);
  ASSERT_NE(parsed.member("path"), nullptr);
  EXPECT_EQ(*parsed.member("path")->asString(), awkward);
}

TEST(RequestWriter, WritesDataAsBase64WithEscapedSlashes) {
  std::vector<uint8_t> data(3000);
  // The bytes start at 255 and step by 37 modulo 256: ff, 24, 49 and so on. The top six bits of ff
  // are 63, which base64 writes as a slash, so the encoded text begins with the character that
  // needs escaping.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 255);
  HelperRequest request = makeRequest("write");
  request.handle = 1;
  request.offset = 0;
  request.dataBase64 = std::span<const uint8_t>(data);
  std::string line = requestwriter::line(request);
  std::string plain = base64::encode(data);
  ASSERT_NE(plain.find('/'), std::string::npos);  // the case that needs escaping
  EXPECT_EQ(line.find("\"length\""), std::string::npos);
  JSONValue parsed = json::parse(line);
  EXPECT_EQ(*parsed.member("dataBase64")->asString(), plain);

  HelperRequest empty = makeRequest("write");
  empty.handle = 1;
  empty.offset = 0;
  // An empty span still sets the field, so a write of no bytes carries "dataBase64":"" instead of
  // leaving the field out.
  empty.dataBase64 = std::span<const uint8_t>();
  EXPECT_EQ(requestwriter::line(empty),
            R"({"op":"write","handle":1,"offset":0,"dataBase64":"","id":"7"})"
            "\n");
}

TEST(RequestWriter, BodyAndFinishMakeTheSameLine) {
  HelperRequest request = makeRequest("mkdir");
  request.path = "/d";
  std::string line = requestwriter::body(request);
  // finish gets the same id that makeRequest put in the request, so both ways have the same id to
  // write.
  requestwriter::finish(line, "7");
  EXPECT_EQ(line, requestwriter::line(request));
}

}  // namespace
}  // namespace vantu
