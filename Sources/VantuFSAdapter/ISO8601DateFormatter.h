// The one date form shared with the helper: internet date-time with three fractional digits in
// UTC, e.g. 2025-03-04T05:06:07.890Z. Pure functions, safe on any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VantuFSAdapter/Date.h"

namespace vantu {

class ISO8601DateFormatter {
 public:
  std::string string(Date date) const;
  // The same with nine fractional digits, e.g. 2025-03-04T05:06:07.890123456Z: every nanosecond
  // of the date, for a helper that offers "nanoseconds".
  std::string nanosecondString(Date date) const;
  // Accepts only the shared form (fractional seconds required); anything else gives no date.
  std::optional<Date> date(std::string_view text) const;
};

// The process-wide formatter through which every date crosses the protocol.
const ISO8601DateFormatter& vantuFs();

}  // namespace vantu
