// Options and flags the platform passes to lifecycle calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fskit {

struct FSTaskOptions {
  std::vector<std::string> taskOptions;
};

enum class FSSyncFlags : int64_t { wait = 1, noWait = 2, dWait = 4 };

struct FSDeactivateOptions {
  // Deactivate even while operations are under way.
  static constexpr int64_t force = 1 << 0;
  int64_t rawValue = 0;
};

}  // namespace fskit
