// Helper results parsed into plain records: an item's status, a directory entry, volume counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VantuFSAdapter/Date.h"

namespace vantu {

struct VantuFileStat {
  std::string path;
  std::string name;
  bool isDirectory = false;
  int64_t size = 0;
  std::optional<Date> modifiedAt;
  bool operator==(const VantuFileStat&) const = default;
};

struct VantuDirEntry {
  std::string path;
  std::string name;
  bool isDirectory = false;
  std::optional<int64_t> size;
  std::optional<Date> modifiedAt;
  bool operator==(const VantuDirEntry&) const = default;
};

struct VantuStatFS {
  int64_t files = 0;
  int64_t directories = 0;
  int64_t bytes = 0;
  bool operator==(const VantuStatFS&) const = default;
};

}  // namespace vantu
