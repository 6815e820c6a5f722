// Random UUIDs and the container and volume identifiers made from them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace fskit {

class UUID {
 public:
  // A new random (version 4) UUID.
  UUID();
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // Upper-case hexadecimal text in the 8-4-4-4-12 form.
  std::string string() const;
  bool operator==(const UUID&) const = default;

 private:
  std::array<uint8_t, 16> bytes_;
};

struct FSContainerIdentifier {
  UUID uuid;
  bool operator==(const FSContainerIdentifier&) const = default;
};

struct FSVolumeIdentifier {
  UUID uuid;
  bool operator==(const FSVolumeIdentifier&) const = default;
};

}  // namespace fskit
