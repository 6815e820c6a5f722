// Reading responses and JSON values: what decodes to what, and what must fail, wherever in the
// line the fault stands.
#include <gtest/gtest.h>

#include "VantuFSAdapter/JSONReader.h"

namespace vantu {
namespace {

using Kind = JSONDecodingError::Kind;

// Copies the text into a string that is handed over, so the response can own its line and
// dataBase64 can point into that line instead of into the test's literal.
HelperResponse decode(std::string_view text) { return json::decodeResponse(std::string(text)); }

// Each row gives a line and what must be found in the response. A null result, dataBase64 or error
// counts as absent, while a null inside an array is a value and stays.
TEST(JSONReader, DecodesResponses) {
  struct Case {
    std::string_view line;
    std::string_view id;
    bool ok;
    // Compared through text(), which prints numbers as doubles and object members in key order:
    // the row sent as b, a is expected as a, b.
    std::optional<std::string_view> result;  // text form
    // Empty optional and empty string differ: a missing or null member gives the first, "" gives a
    // present view of length 0.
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
    // Fatal on a mismatch, because the next step dereferences the decoded result whenever the row
    // expects one.
    ASSERT_EQ(response.result.has_value(), c.result.has_value());
    if (c.result) {
      EXPECT_EQ(response.result->text(), *c.result);
    }
    EXPECT_EQ(response.dataBase64, c.dataBase64);
    EXPECT_EQ(response.error, c.error);
  }
}

// The kind tells faults apart. A required member that is missing is keyNotFound, one of the wrong
// type is typeMismatch, and bad syntax is dataCorrupted. Null is split: for the error's message it
// is valueNotFound, for ok it is typeMismatch.
TEST(JSONReader, RefusesMalformedResponses) {
  // Several rows have a complete id and ok before the fault, so a reader that stopped once it had
  // what it needed would wrongly accept them. 1e999 is well-formed JSON but exceeds the range of a
  // double, hence dataCorrupted.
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
      // Reached when decode did not throw. The failure is recorded without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << "decoded: " << line;
    } catch (const JSONDecodingError& error) {
      // An exception of another type is not caught here; it ends the test as a failure, so the
      // type of the error is checked along with its kind.
      EXPECT_EQ(error.kind(), kind) << line << ": " << error.what();
    }
  }
}

// The payload must not be copied out of the line. That holds only for text without escapes to
// resolve, as in this line.
TEST(JSONReader, DataBase64ViewsTheResponseLine) {
  HelperResponse response = decode(R"({"id":"1","ok":true,"dataBase64":"Zm9vYmFy"})");
  ASSERT_TRUE(response.dataBase64 && response.line);
  const char* begin = response.line->data();
  // The view has to start at or after the line's first byte and end at or before its last; a
  // payload decoded into storage of its own would fall outside these bounds.
  EXPECT_GE(response.dataBase64->data(), begin);
  EXPECT_LE(response.dataBase64->data() + response.dataBase64->size(),
            begin + response.line->size());
  // Moving the response keeps the view valid: the line stays where it is.
  HelperResponse moved = std::move(response);
  // Views into the line survive the move only if its characters keep their address, so the
  // response must not hold them in a way that relocates them when it is moved.
  EXPECT_EQ(*moved.dataBase64, "Zm9vYmFy");
}

// Blanks around the value are accepted, but a second value, a trailing comma, a cut-off literal or
// single quotes must throw, as must empty text.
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

// The text form is for people and is not JSON: strings appear without quotes or escapes, so the
// string "null" and the value null look alike. Whole numbers keep a decimal point.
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
  // Inserted as b, then a, to show that the output follows key order and not the order of
  // insertion.
  JSONValue::Object object;
  object["b"] = JSONValue(JSONValue::Array{JSONValue(1.0), JSONValue(std::string("x"))});
  object["a"] = JSONValue(true);
  EXPECT_EQ(JSONValue(object).text(), "{a: true, b: [1.0, x]}");
}

// Asking for a member is allowed on a value of another kind: an array answers null, just as an
// object does for a missing key. Keys are case-sensitive, so "K" does not find "k".
TEST(JSONValue, MemberOnlyOfObjects) {
  JSONValue object(JSONValue::Object{{"k", JSONValue(1.0)}});
  // Fatal when null, since the pointer is dereferenced on the next line.
  ASSERT_NE(object.member("k"), nullptr);
  EXPECT_EQ(*object.member("k")->asNumber(), 1.0);
  EXPECT_EQ(object.member("K"), nullptr);
  EXPECT_EQ(JSONValue(JSONValue::Array{}).member("k"), nullptr);
}

}  // namespace
}  // namespace vantu
