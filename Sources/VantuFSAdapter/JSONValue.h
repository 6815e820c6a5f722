// A JSON value tree in which helper results travel. Every number is held as a double.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vantu {

struct JSONValue {
  enum class Kind { boolean, number, string, array, object, null };
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue>;

  std::variant<bool, double, std::string, Array, Object, std::nullptr_t> value = nullptr;

  JSONValue() = default;
  JSONValue(bool b) : value(b) {}
  JSONValue(double d) : value(d) {}
  JSONValue(std::string s) : value(std::move(s)) {}
  JSONValue(Array a) : value(std::move(a)) {}
  JSONValue(Object o) : value(std::move(o)) {}
  JSONValue(std::nullptr_t) : value(nullptr) {}

  Kind kind() const { return static_cast<Kind>(value.index()); }
  const bool* asBool() const { return std::get_if<bool>(&value); }
  const double* asNumber() const { return std::get_if<double>(&value); }
  const std::string* asString() const { return std::get_if<std::string>(&value); }
  const Array* asArray() const { return std::get_if<Array>(&value); }
  const Object* asObject() const { return std::get_if<Object>(&value); }
  // The member under key when this is an object that has it, else nullptr.
  const JSONValue* member(const std::string& key) const;

  // The diagnostic text form: {a: true, b: [1.0, x]}. Not JSON.
  std::string text() const;

  bool operator==(const JSONValue& other) const = default;
};

}  // namespace vantu
