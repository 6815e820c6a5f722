// Fuzzes the shared date form. Text the reader accepts must be written back within the
// millisecond below it, and text already in the written form (three fractional digits, Z) must
// come back unchanged, or a time read from the helper would move when it is sent back. The first
// eight bytes read as a double must format without fault whatever they hold.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "VantuFSAdapter/ISO8601DateFormatter.h"

namespace {

using vantu::Date;
using vantu::fuzz::require;

// 0000-01-01T00:00:00Z and the end of 9999-12-31, the instants four year digits can write.
constexpr double kFirstInstant = -62167219200.0;
constexpr double kEndInstant = 253402300800.0;

bool inWritableRange(double seconds) { return seconds >= kFirstInstant && seconds < kEndInstant; }

// Formats a date and reads it back: the result lies in the millisecond at or below it.
void checkWritten(double seconds) {
  const std::string text = vantu::vantuFs().string(Date{seconds});
  const std::optional<Date> back = vantu::vantuFs().date(text);
  require(back.has_value(), "a written date reads back");
  if (!inWritableRange(seconds)) return;
  // The writer keeps a millisecond that lies one step of the double above the instant (so that a
  // date read from the helper writes back as it came), and reading adds whole seconds to the
  // fraction, rounding once more: two steps of slack at the instant's size (at least a second's),
  // a fraction of a microsecond today and 61 microseconds in 9999.
  const double size = std::max(std::fabs(seconds), 1.0);
  const double slack = 2 * (std::nextafter(size, HUGE_VAL) - size);
  require(back->secondsSince1970 <= seconds + slack, "a written date is not later");
  require(seconds - back->secondsSince1970 < 0.001 + slack, "a written date keeps milliseconds");
}

bool hasWrittenShape(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<Date> date = vantu::vantuFs().date(text)) {
    checkWritten(date->secondsSince1970);
    if (hasWrittenShape(text)) {
      require(vantu::vantuFs().string(*date) == text, "a date in the written form reads back");
    }
  }
  if (size >= sizeof(double)) {
    double seconds;
    std::memcpy(&seconds, data, sizeof seconds);
    checkWritten(seconds);
  }
  return 0;
}
