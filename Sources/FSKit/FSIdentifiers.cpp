#include "FSKit/FSIdentifiers.h"

#include <cstdio>
#include <random>

namespace fskit {

UUID::UUID() {
  // std::random_device reads the kernel's random source on Linux; a 64-bit engine seeded from it
  // per thread keeps UUIDs cheap without sharing state between threads.
  thread_local std::mt19937_64 engine{(static_cast<uint64_t>(std::random_device{}()) << 32) ^
                                      std::random_device{}()};
  for (size_t i = 0; i < bytes_.size(); i += 8) {
    uint64_t word = engine();
    for (size_t k = 0; k < 8; ++k) bytes_[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  bytes_[6] = static_cast<uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
  bytes_[8] = static_cast<uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

std::string UUID::string() const {
  char text[37];
  std::snprintf(
      text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
      bytes_[0], bytes_[1], bytes_[2], bytes_[3], bytes_[4], bytes_[5], bytes_[6], bytes_[7],
      bytes_[8], bytes_[9], bytes_[10], bytes_[11], bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  return text;
}

}  // namespace fskit
