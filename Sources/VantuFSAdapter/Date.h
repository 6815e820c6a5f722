// A point in time: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds after them. A
// plain value, safe to copy between threads.
//
// Held as integers, not as a double of seconds, so that a time set with millisecond precision
// converts to exactly that many milliseconds and back: a double cannot hold 200.2 s or most other
// decimal fractions, and at today's seconds a double's step is already some 240 ns. Seconds and
// nanoseconds rather than a single count of nanoseconds because 64 bits of nanoseconds span only
// the years 1677 to 2262, while the shared date form writes the years 0000 to 9999 and a file
// time spans far more; a timespec is the same pair, and a date form with nine fractional digits
// needs nothing more than this.
#pragma once

#include <compare>
#include <cstdint>

namespace vantu {

class Date {
 public:
  static constexpr int64_t kNanosecondsPerSecond = 1000000000;

  constexpr Date() = default;
  // Any pair is accepted and normalised: nanoseconds are carried into the seconds, so that they
  // lie in 0 to 999999999 (1.5 s before the epoch is -2 s and 500000000 ns). Seconds that the
  // carry would take past the 64-bit range stay at its end.
  constexpr explicit Date(int64_t seconds, int64_t nanoseconds = 0)
      : seconds_(seconds), nanoseconds_(0) {
    int64_t carry = nanoseconds / kNanosecondsPerSecond;
    int64_t rest = nanoseconds % kNanosecondsPerSecond;
    if (rest < 0) {
      rest += kNanosecondsPerSecond;
      --carry;
    }
    if (__builtin_add_overflow(seconds_, carry, &seconds_)) {
      seconds_ = carry < 0 ? INT64_MIN : INT64_MAX;
      rest = carry < 0 ? 0 : kNanosecondsPerSecond - 1;
    }
    nanoseconds_ = static_cast<int32_t>(rest);
  }

  // Whole seconds since the epoch, rounded toward the past.
  constexpr int64_t seconds() const { return seconds_; }
  // Nanoseconds after seconds(): 0 to 999999999.
  constexpr int32_t nanoseconds() const { return nanoseconds_; }

  constexpr auto operator<=>(const Date&) const = default;

 private:
  int64_t seconds_ = 0;
  int32_t nanoseconds_ = 0;
};

}  // namespace vantu
