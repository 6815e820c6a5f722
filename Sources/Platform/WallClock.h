// The time of day as trace and log lines show it. Any thread.
#pragma once

#include <string>

namespace platform {

// Now in UTC to the microsecond: "2026-12-19T10:20:30.123456Z".
std::string wallClockText();

}  // namespace platform
