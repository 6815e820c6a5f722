// Options and flags the platform passes to lifecycle calls. The volume reads none of them.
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
  int64_t rawValue = 0;
};

}  // namespace fskit
