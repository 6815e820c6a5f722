/*
 * Turns a JSONValue back into compact JSON text, with no spaces or newlines, by recursing into
 * arrays and objects. All of it is appended, so what the caller's string already holds stays in
 * front.
 */
#include "HelperCheck/JSONText.h"

#include <charconv>

#include "VantuFSAdapter/RequestWriter.h"

namespace vantu::helpercheck {

void appendJSONText(std::string& out, const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Kind::boolean:
      out += *value.asBool() ? "true" : "false";
      return;
    case JSONValue::Kind::number: {
      char digits[32];
      // The shortest text that reads back as the same double, so 3.0 becomes 3. It never needs
      // more than 24 characters, so 32 are enough.
      const auto written = std::to_chars(digits, digits + sizeof digits, *value.asNumber());
      out.append(digits, written.ptr);
      return;
    }
    case JSONValue::Kind::string:
      requestwriter::appendString(out, *value.asString());
      return;
    case JSONValue::Kind::array: {
      out += '[';
      // Empty before the first element only: two elements get one comma, none get none.
      const char* separator = "";
      for (const JSONValue& element : *value.asArray()) {
        out += separator;
        appendJSONText(out, element);
        separator = ",";
      }
      out += ']';
      return;
    }
    case JSONValue::Kind::object: {
      out += '{';
      const char* separator = "";
      for (const auto& [key, member] : *value.asObject()) {
        out += separator;
        requestwriter::appendString(out, key);
        out += ':';
        appendJSONText(out, member);
        separator = ",";
      }
      out += '}';
      return;
    }
    case JSONValue::Kind::null:
      out += "null";
      return;
  }
}

}  // namespace vantu::helpercheck
