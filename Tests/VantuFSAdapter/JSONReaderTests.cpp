// Reading responses and JSON values: what decodes to what, and what must fail, wherever in the
// line the fault stands.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "VantuFSAdapter/JSONReader.h"

namespace vantu {
namespace {

using Kind = JSONDecodingError::Kind;

// The text is copied into a string of its own for the call, so a caller may pass a literal or a
// short-lived view. The decoded response can point into that string, which
// DataBase64ViewsTheResponseLine checks.
HelperResponse decode(std::string_view text) { return json::decodeResponse(std::string(text)); }

// Each row states the whole expected response, with {} for an absent field. Absent and empty
// differ: a null "result" or "dataBase64" decodes as absent, while [], {} and "" decode as
// present.
TEST(JSONReader, DecodesResponses) {
  struct Case {
    std::string_view line;
    std::string_view id;
    bool ok;
    std::optional<std::string_view> result;  // text form
    std::optional<std::string_view> dataBase64;
    std::optional<HelperResponse::Failure> error;
  };
  const Case cases[] = {
      {R"({"id":"1","ok":true})", "1", true, {}, {}, {}},
      {R"({"ok":true,"id":"1"})", "1", true, {}, {}, {}},
      {R"({"id":"1","ok":true,"result":null})", "1", true, {}, {}, {}},
      {R"({"id":"1","ok":true,"result":[null]})", "1", true, "[null]", {}, {}},
      {R"({"id":"1","ok":true,"result":1})", "1", true, "1.0", {}, {}},
      {R"({"id":"1","ok":true,"result":9007199254740993})",
       "1",
       true,
       "9007199254740992.0",
       {},
       {}},
      {R"({"id":"1","ok":true,"result":{"b":[1,"x"],"a":true}})",
       "1",
       true,
       "{a: true, b: [1.0, x]}",
       {},
       {}},
      {R"({"id":"1","ok":true,"result":{"s":"a\/b\n\u00e9"}})",
       "1",
       true,
       "{s: a/b\n\xc3\xa9}",
       {},
       {}},
      {R"({"id":"1","ok":true,"result":[]})", "1", true, "[]", {}, {}},
      {R"({"id":"1","ok":true,"result":{}})", "1", true, "{}", {}, {}},
      {R"({"id":"1","ok":true,"result":-2.5e3})", "1", true, "-2500.0", {}, {}},
      {R"({"id":"1","ok":true,"dataBase64":"Zm9v"})", "1", true, {}, "Zm9v", {}},
      {R"({"id":"1","ok":true,"dataBase64":"Zm9\/"})", "1", true, {}, "Zm9/", {}},
      {R"({"id":"1","ok":true,"dataBase64":null})", "1", true, {}, {}, {}},
      {R"({"id":"1","ok":true,"dataBase64":""})", "1", true, {}, "", {}},
      {R"({"id":"2","ok":false,"error":{"message":"gone","code":"ENOENT","name":"Error"}})",
       "2",
       false,
       {},
       {},
       HelperResponse::Failure{"gone", "ENOENT", "Error"}},
      {R"({"id":"2","ok":false,"error":{"message":"","code":null,"extra":[1]}})",
       "2",
       false,
       {},
       {},
       HelperResponse::Failure{"", {}, {}}},
      {R"({"id":"2","ok":false,"error":null})", "2", false, {}, {}, {}},
      // ok true together with an error decodes with both present.
      {R"({"id":"3","ok":true,"error":{"message":"m"}})",
       "3",
       true,
       {},
       {},
       HelperResponse::Failure{"m", {}, {}}},
      // Extra members, escaped keys, blanks and a carriage return before the newline.
      {R"({"id":"4","ok":true,"extra":{"deep":[1,{"x":null}]},"\u0069d":"5"})",
       "5",
       true,
       {},
       {},
       {}},
      {" { \"id\" : \"6\" , \"ok\" : true } \r", "6", true, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HelperResponse response = decode(c.line);
    EXPECT_EQ(response.id, c.id);
    EXPECT_EQ(response.ok, c.ok);
    // Presence is asserted first, since the text below is read through the optional and an absent
    // one must not be dereferenced.
    ASSERT_EQ(response.result.has_value(), c.result.has_value());
    if (c.result) {
      EXPECT_EQ(response.result->text(), *c.result);
    }
    // Compared as optionals, so an absent field and a present but empty string count as different.
    EXPECT_EQ(response.dataBase64, c.dataBase64);
    EXPECT_EQ(response.error, c.error);
  }
}

// Four kinds are told apart: text that isn't acceptable JSON, a value of the wrong type, a
// required key that is absent, and a required value that is null. Null alone doesn't decide the
// kind: "ok":null is a typeMismatch, "message":null a valueNotFound.
TEST(JSONReader, RefusesMalformedResponses) {
  const std::pair<std::string_view, Kind> cases[] = {
      {"", Kind::dataCorrupted},
      {"   ", Kind::dataCorrupted},
      {"log: starting", Kind::dataCorrupted},
      {R"([{"id":"1","ok":true}])", Kind::typeMismatch},
      {R"("id")", Kind::typeMismatch},
      {R"({"id":1,"ok":true})", Kind::typeMismatch},
      {R"({"id":"1","ok":"true"})", Kind::typeMismatch},
      {R"({"id":"1","ok":1})", Kind::typeMismatch},
      {R"({"id":"1","ok":null})", Kind::typeMismatch},
      {R"({"ok":true})", Kind::keyNotFound},
      {R"({"id":"1"})", Kind::keyNotFound},
      {R"({"id":"1","ok":false,"error":{"code":"ENOENT"}})", Kind::keyNotFound},
      {R"({"id":"1","ok":false,"error":{"message":null}})", Kind::valueNotFound},
      {R"({"id":"1","ok":false,"error":{"message":3}})", Kind::typeMismatch},
      {R"({"id":"1","ok":false,"error":{"message":"m","code":2}})", Kind::typeMismatch},
      {R"({"id":"1","ok":false,"error":"ENOENT"})", Kind::typeMismatch},
      {R"({"id":"1","ok":true,"dataBase64":12})", Kind::typeMismatch},
      // Malformed JSON anywhere, under keys that are otherwise ignored included.
      {R"({"id":"1","ok":true,"extra":[1,]})", Kind::dataCorrupted},
      {R"({"id":"1","ok":true,"extra":{"a":tru}})", Kind::dataCorrupted},
      {R"({"id":"1","ok":true,"extra":"\x"})", Kind::dataCorrupted},
      {R"({"id":"1","ok":true,"result":[1 2]})", Kind::dataCorrupted},
      {R"({"id":"1","ok":true,"result":01})", Kind::dataCorrupted},
      {R"({"id":"1","ok":true,"result":1e999})", Kind::dataCorrupted},
      {R"({"id":"1","ok":true,"dataBase64":"Zm\u00"})", Kind::dataCorrupted},
      {R"({"id":"1","ok":true,"error":{"message":"m","x":[}})", Kind::dataCorrupted},
      {R"({"id":"1","ok":true})x)", Kind::dataCorrupted},
      {R"({"id":"1","ok":true}{"id":"2","ok":true})", Kind::dataCorrupted},
      {R"({"id":"1","ok":true)", Kind::dataCorrupted},
      {"{\"id\":\"1\",\"ok\":true,\"result\":\"\xff\"}", Kind::dataCorrupted},  // not UTF-8
  };
  for (auto [line, kind] : cases) {
    try {
      decode(line);
      // Reached only when nothing was thrown; without it a line that decodes would pass unnoticed.
      ADD_FAILURE() << "decoded: " << line;
    } catch (const JSONDecodingError& error) {
      EXPECT_EQ(error.kind(), kind) << line << ": " << error.what();
    }
  }
}

// The data isn't copied out of the line: the view must begin and end inside the string that the
// response holds. The value has no escapes, so its bytes in the line are already the decoded ones.
TEST(JSONReader, DataBase64ViewsTheResponseLine) {
  HelperResponse response = decode(R"({"id":"1","ok":true,"dataBase64":"Zm9vYmFy"})");
  ASSERT_TRUE(response.dataBase64 && response.line);
  const char* begin = response.line->data();
  EXPECT_GE(response.dataBase64->data(), begin);
  EXPECT_LE(response.dataBase64->data() + response.dataBase64->size(),
            begin + response.line->size());
  // Moving the response keeps the view valid: the line stays where it is.
  HelperResponse moved = std::move(response);
  EXPECT_EQ(*moved.dataBase64, "Zm9vYmFy");
}

// Blanks around the one value are allowed, a second value after it isn't: "  7 " reads as 7.0,
// while "1 2" and "{} {}" throw.
TEST(JSONReader, ParsesWholeTextsStrictly) {
  EXPECT_EQ(json::parse(R"({"a":[true,false,null,"s",1.5]})").text(),
            "{a: [true, false, null, s, 1.5]}");
  EXPECT_EQ(json::parse("  7 ").text(), "7.0");
  EXPECT_EQ(json::parse("\"x\"").text(), "x");
  EXPECT_EQ(json::parse("null").kind(), JSONValue::Kind::null);
  EXPECT_EQ(json::parse("true").kind(), JSONValue::Kind::boolean);
  EXPECT_EQ(json::parse("1").kind(), JSONValue::Kind::number);
  for (std::string_view text : {"", "{", "{} {}", "[1,]", "nul", "1 2", "{\"a\":1,}", "'a'"}) {
    EXPECT_THROW(json::parse(text), JSONDecodingError) << text;
  }
}

// `levels` arrays (or objects under the key "k") around the number 1.
std::string nested(size_t levels, bool objects) {
  // nested(2, false) gives [[1]] and nested(2, true) gives {"k":{"k":1}}. The number in the middle
  // is no level of its own, so the depth equals `levels`.
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += objects ? R"({"k":)" : "[";
  text += "1";
  text.append(levels, objects ? '}' : ']');
  return text;
}

// Runs work on a thread with a small stack, as a daemon's worker thread may have.
void onSmallStack(size_t stackBytes, std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, so the lambda captures nothing and gets the
  // work through its argument. The work has to handle its own exceptions: one that leaves this
  // routine ends the process.
  auto run = [](void* argument) -> void* {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  // The thread holds the address of the parameter `work`, so it must finish before this function
  // returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(JSONReader, RefusesNestingDeeperThanTheBound) {
  const size_t bound = json::kMaxNestingDepth;
  // The response object is level 1, so its members may hold bound - 1 levels.
  struct Case {
    std::string line;
    bool decodes;
  };
  std::vector<Case> cases;
  for (bool objects : {false, true}) {
    // With the bound at 256, the response plus 255 levels makes exactly 256 and decodes; one level
    // more, in the next row, is refused.
    cases.push_back({R"({"id":"1","ok":true,"result":)" + nested(bound - 1, objects) + "}", true});
    cases.push_back({R"({"id":"1","ok":true,"result":)" + nested(bound, objects) + "}", false});
    // A member that the decoder otherwise ignores counts towards the depth as well.
    cases.push_back({R"({"id":"1","ok":true,"extra":)" + nested(bound, objects) + "}", false});
    // The error object is level 2, so "x" has room for bound - 2 levels: 2 + 254 = 256 decodes, 2
    // + 255 = 257 doesn't.
    cases.push_back(
        {R"({"id":"1","ok":false,"error":{"message":"m","x":)" + nested(bound - 2, objects) + "}}",
         true});
    cases.push_back(
        {R"({"id":"1","ok":false,"error":{"message":"m","x":)" + nested(bound - 1, objects) + "}}",
         false});
    // A helper answer 100,000 levels deep used to overflow the stack.
    cases.push_back({R"({"id":"1","ok":true,"result":)" + nested(100000, objects) + "}", false});
  }
  for (const Case& c : cases) {
    // The longest lines run to about 600,000 bytes, so the trace shows only the first 60
    // characters and the size.
    SCOPED_TRACE(c.line.substr(0, 60) + " (" + std::to_string(c.line.size()) + " bytes)");
    try {
      decode(c.line);
      EXPECT_TRUE(c.decodes);
    } catch (const JSONDecodingError& error) {
      EXPECT_FALSE(c.decodes) << error.what();
      EXPECT_EQ(error.kind(), Kind::dataCorrupted);
      // The kind alone would also fit a badly built line; the message proves that the depth was
      // the cause.
      EXPECT_EQ(error.message(),
                "The given data was not valid JSON: nested deeper than 256 levels");
    }
  }

  // Parsed on its own, the text has no response object around it, so it may use all the levels
  // itself.
  EXPECT_EQ(json::parse(nested(bound, false)).kind(), JSONValue::Kind::array);
  EXPECT_EQ(json::parse(nested(bound, true)).kind(), JSONValue::Kind::object);
  for (size_t levels : {bound + 1, size_t{200000}}) {
    EXPECT_THROW(json::parse(nested(levels, false)), JSONDecodingError);
    EXPECT_THROW(json::parse(nested(levels, true)), JSONDecodingError);
  }
}

// Each level of the walk takes about 400 bytes of stack in an optimised build and about 8 KiB
// under the address sanitizer, whose red zones surround every local.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = 4 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The check is nested because a compiler without __has_feature can't parse a use of it, even
// behind a defined() in the same condition. At 8 KiB a level, 256 levels take about 2 MiB of these
// 4 MiB.
constexpr size_t kSmallStack = 4 << 20;
#else
// At 400 bytes a level, 256 levels take about 100 KiB of these 512 KiB.
constexpr size_t kSmallStack = 512 << 10;
#endif
#else
constexpr size_t kSmallStack = 512 << 10;
#endif

TEST(JSONReader, TheDeepestTextReadAndItsTreeFitASmallThreadStack) {
  // Parsing, writing the text and destroying the tree all happen on the small stack, as `deepest`
  // lives and dies inside the lambda. An overflow would crash the test program rather than fail an
  // expectation.
  onSmallStack(kSmallStack, [] {
    for (bool objects : {false, true}) {
      JSONValue deepest = json::parse(nested(json::kMaxNestingDepth, objects));
      // An object level adds 5 characters, "{k: " and "}", an array level 2, and the number in the
      // middle is "1.0": 5 * 256 + 3 = 1283 and 2 * 256 + 3 = 515.
      EXPECT_EQ(deepest.text().size(),
                objects ? 5 * json::kMaxNestingDepth + 3 : 2 * json::kMaxNestingDepth + 3);
      EXPECT_THROW(json::parse(nested(100000, objects)), JSONDecodingError);
    }
  });
}

// The text form isn't JSON: strings appear without quotes or escapes, so the string "null" and the
// null value would look alike. Whole numbers keep a decimal, as in 3.0, and very large ones take
// an exponent.
TEST(JSONValueText, FormsOfEveryKind) {
  const std::pair<JSONValue, std::string_view> cases[] = {
      {JSONValue(true), "true"},
      {JSONValue(false), "false"},
      {JSONValue(3.0), "3.0"},
      {JSONValue(-0.5), "-0.5"},
      {JSONValue(0.1), "0.1"},
      {JSONValue(1e300), "1e+300"},
      {JSONValue(std::string("a \"b\"")), "a \"b\""},
      {JSONValue(nullptr), "null"},
      {JSONValue(JSONValue::Array{}), "[]"},
      {JSONValue(JSONValue::Object{}), "{}"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.text(), text);
  JSONValue::Object object;
  // The key b is added before a, yet the text lists a first: the output follows the keys, not the
  // order of insertion.
  object["b"] = JSONValue(JSONValue::Array{JSONValue(1.0), JSONValue(std::string("x"))});
  object["a"] = JSONValue(true);
  EXPECT_EQ(JSONValue(object).text(), "{a: true, b: [1.0, x]}");
}

// A missing key and a value that isn't an object both give a null pointer, not an exception. Keys
// are case-sensitive: "K" doesn't find "k".
TEST(JSONValue, MemberOnlyOfObjects) {
  JSONValue object(JSONValue::Object{{"k", JSONValue(1.0)}});
  ASSERT_NE(object.member("k"), nullptr);
  EXPECT_EQ(*object.member("k")->asNumber(), 1.0);
  EXPECT_EQ(object.member("K"), nullptr);
  EXPECT_EQ(JSONValue(JSONValue::Array{}).member("k"), nullptr);
}

}  // namespace
}  // namespace vantu
