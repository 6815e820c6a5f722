#include "VantuFSAdapter/JSONValue.h"

#include <charconv>
#include <cmath>

namespace vantu {

const JSONValue* JSONValue::member(const std::string& key) const {
  const Object* object = asObject();
  if (object == nullptr) return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &found->second;
}

namespace {

// Shortest text that reads back as the same double; whole numbers keep a ".0" so that a number
// never reads like an integer in diagnostics.
void appendNumber(double number, std::string& out) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  std::string_view digits(buffer, error == std::errc() ? end - buffer : 0);
  out += digits;
  if (std::isfinite(number) && digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void appendText(const JSONValue& value, std::string& out) {
  switch (value.kind()) {
    case JSONValue::Kind::boolean:
      out += *value.asBool() ? "true" : "false";
      break;
    case JSONValue::Kind::number:
      appendNumber(*value.asNumber(), out);
      break;
    case JSONValue::Kind::string:
      out += *value.asString();
      break;
    case JSONValue::Kind::array: {
      out += '[';
      bool first = true;
      for (const JSONValue& element : *value.asArray()) {
        if (!first) out += ", ";
        first = false;
        appendText(element, out);
      }
      out += ']';
      break;
    }
    case JSONValue::Kind::object: {
      // std::map orders keys by byte, which for UTF-8 is code point order.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : *value.asObject()) {
        if (!first) out += ", ";
        first = false;
        out += key;
        out += ": ";
        appendText(member, out);
      }
      out += '}';
      break;
    }
    case JSONValue::Kind::null:
      out += "null";
      break;
  }
}

}  // namespace

std::string JSONValue::text() const {
  std::string out;
  appendText(*this, out);
  return out;
}

}  // namespace vantu
