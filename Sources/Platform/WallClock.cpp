/*
 * Turns one reading of the realtime clock into text, using only locals.
 */
#include "Platform/WallClock.h"

#include <time.h>

#include <cstdio>

namespace platform {

std::string wallClockText() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char text[96];
  // The division truncates, so 999999999 ns prints as .999999 and never carries into the seconds.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                now.tv_nsec / 1000);
  return text;
}

}  // namespace platform
