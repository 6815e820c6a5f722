// Options and flags the platform passes to lifecycle calls.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <vector>

namespace fskit {

struct FSTaskOptions {
  // The options as the mount command gave them, one string each.
  std::vector<std::string> taskOptions;
  // The options already parsed by whoever parsed the command line, as the typed value the file
  // system defines; empty for none. The platform carries it without knowing its type, so that a
  // file system is handed what was parsed once instead of parsing the text again.
  std::any parsedOptions;
};

enum class FSSyncFlags : int64_t { wait = 1, noWait = 2, dWait = 4 };

struct FSDeactivateOptions {
  // Deactivate even while operations are under way.
  static constexpr int64_t force = 1 << 0;
  int64_t rawValue = 0;
};

}  // namespace fskit
