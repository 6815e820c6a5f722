/*
 * Gives a name a text form only if its bytes pass a single forward scan, where each lead byte sets
 * the sequence length and the range allowed for the second byte. Empty input passes.
 */
#include "FSKit/FSFileName.h"

#include <cstdint>

namespace fskit {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool isValidUTF8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint8_t low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // i + extra is the sequence's last index: bytes E2 82 give 0 + 2 >= 2, rejected before reading
    // past the end.
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<uint8_t>(bytes[i + k]);
      if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> FSFileName::string() const {
  if (!isValidUTF8(bytes_)) return std::nullopt;
  return bytes_;
}

}  // namespace fskit
