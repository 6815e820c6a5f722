// The bytes the checks write and expect back. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantu::helpercheck {

// The largest block vantufs reads or writes in one request.
inline constexpr int64_t kLargeBlockSize = 1 << 20;

inline std::vector<uint8_t> bytesOf(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// `count` bytes of every value, newlines and NULs included, in an order that differs for each
// seed and at every offset, so that bytes read from the wrong place show.
inline std::vector<uint8_t> patternBytes(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state);
  }
  return bytes;
}

}  // namespace vantu::helpercheck
