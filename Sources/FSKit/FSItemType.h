// Item types and open modes as the platform numbers them.
#pragma once

#include <cstdint>

namespace fskit {

enum class FSItemType : int64_t {
  unknown = 0,
  file = 1,
  directory = 2,
  symlink = 3,
  fifo = 4,
  charDevice = 5,
  blockDevice = 6,
  socket = 7,
};

// A bit set: read is 1, write is 2.
struct FSVolumeOpenModes {
  static constexpr uint32_t read = 1;
  static constexpr uint32_t write = 2;
  uint32_t rawValue = 0;

  bool contains(uint32_t mode) const { return (rawValue & mode) == mode; }
  bool operator==(const FSVolumeOpenModes&) const = default;
};

}  // namespace fskit
