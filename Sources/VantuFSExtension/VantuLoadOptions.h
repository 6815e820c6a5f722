// The options a load takes from the platform's task options: time limits for the helper, each
// "NAME=SECONDS", and "trace=FILE". Options of other names are not ours and are passed over.
// Pure; any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "VantuFSAdapter/HelperClient.h"

namespace vantu {

struct VantuLoadOptions {
  // ping_timeout: how long loading waits for the helper's answer to its ping; zero: no limit.
  std::chrono::milliseconds pingTimeout{30000};
  // request_timeout (default none) and stop_timeout (default 5 s).
  HelperClient::Limits limits;
  // trace: the file the helper traffic is appended to; empty for none.
  std::string traceFile;

  // Throws a POSIX EINVAL error object naming the option when a value is not a number of seconds
  // (0 or more).
  static VantuLoadOptions parse(const std::vector<std::string>& taskOptions);
};

}  // namespace vantu
