// What a load takes besides the resource: the helper's time limits and the trace. Whoever parses
// a command line fills this typed value (the Linux host does, from its -o options) and hands it
// over unchanged in the task options' `parsedOptions`; the load never parses text. A plain value;
// any thread.
#pragma once

#include <chrono>
#include <string>

#include "FSKit/FSTaskOptions.h"
#include "VantuFSAdapter/HelperClient.h"

namespace vantu {

struct VantuLoadOptions {
  // A year is more than any wait that means something; a command line refuses longer limits.
  static constexpr std::chrono::seconds kLongestTimeLimit{365 * 24 * 3600};

  // ping_timeout: how long loading waits for the helper's answer to its ping; zero: no limit.
  std::chrono::milliseconds pingTimeout{30000};
  // request_timeout: how long each exchange once mounted waits for its answer; zero: no limit.
  std::chrono::milliseconds requestTimeout{0};
  // stop_timeout: how long a stopping helper may take to exit before SIGTERM; zero: at once.
  std::chrono::milliseconds stopTimeout{5000};
  // trace: the file the helper traffic is appended to; empty for none.
  std::string traceFile;

  HelperClient::Limits limits() const { return {requestTimeout, stopTimeout}; }

  // The value a load was given: the defaults when the task options carry none. Throws a POSIX
  // EINVAL error object when they carry a value of another type, which is a caller's mistake.
  static VantuLoadOptions of(const fskit::FSTaskOptions& taskOptions);
};

}  // namespace vantu
