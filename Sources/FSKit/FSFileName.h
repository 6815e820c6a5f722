// A name of an item: bytes, with a text form only when they are valid UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fskit {

class FSFileName {
 public:
  // Takes the bytes as they are; they need not be UTF-8.
  explicit FSFileName(std::string bytes) : bytes_(std::move(bytes)) {}
  static FSFileName fromString(std::string_view text) { return FSFileName(std::string(text)); }

  const std::string& data() const { return bytes_; }
  // The text form; absent when the bytes are not valid UTF-8.
  std::optional<std::string> string() const;

  bool operator==(const FSFileName&) const = default;

 private:
  std::string bytes_;
};

bool isValidUTF8(std::string_view bytes);

}  // namespace fskit
