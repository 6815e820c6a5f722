// A caller's buffer that a read fills: a length and writable bytes. It does not own the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fskit {

class FSMutableFileDataBuffer {
 public:
  FSMutableFileDataBuffer(uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}
  size_t length() const { return length_; }
  uint8_t* mutableBytes() { return bytes_; }
  std::span<uint8_t> span() { return {bytes_, length_}; }

 private:
  uint8_t* bytes_;
  size_t length_;
};

}  // namespace fskit
