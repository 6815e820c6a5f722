// The date form written by hand: the standard library here has no calendar parsing. Dates are
// converted through a day count from the civil calendar (proleptic Gregorian), so the code is a
// pure function of its input.
#include "VantuFSAdapter/ISO8601DateFormatter.h"

#include <cstdint>
#include <cstdio>

namespace vantu {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 0000-01-01 and 9999-12-31, the range four year digits can write.
constexpr int64_t kFirstDay = -719528;
constexpr int64_t kLastDay = 2932896;

int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  return {static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

bool isLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned daysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` decimal digits at text[position], advancing position.
bool readDigits(std::string_view text, size_t& position, size_t count, unsigned& value) {
  if (text.size() - position < count) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[position + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  position += count;
  return true;
}

bool expect(std::string_view text, size_t& position, char c) {
  if (position >= text.size() || text[position] != c) return false;
  ++position;
  return true;
}

// The date with `digits` fractional digits (3 or 9), the rest cut off toward the past as a file
// system with a coarser clock cuts times: rounding would carry 7.9996 s into the next second, so a
// copy that keeps times (cp -a, rsync) would differ from its source in whole seconds. Instants the
// form cannot write are clamped to its range.
std::string formatted(Date date, int digits) {
  constexpr int64_t kFirstSecond = kFirstDay * kSecondsPerDay;
  constexpr int64_t kLastSecond = (kLastDay + 1) * kSecondsPerDay - 1;
  const int64_t unit = digits == 9 ? 1 : 1000000;
  int64_t seconds = date.seconds();
  int64_t fraction = date.nanoseconds() / unit;
  if (seconds < kFirstSecond) {
    seconds = kFirstSecond;
    fraction = 0;
  } else if (seconds > kLastSecond) {
    seconds = kLastSecond;
    fraction = (Date::kNanosecondsPerSecond - 1) / unit;
  }
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  CivilDate civil = civilFromDays(days);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%0*dZ",
                static_cast<int>(civil.year), civil.month, civil.day, static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60), digits,
                static_cast<int>(fraction));
  return buffer;
}

}  // namespace

std::string ISO8601DateFormatter::string(Date date) const { return formatted(date, 3); }

std::string ISO8601DateFormatter::nanosecondString(Date date) const { return formatted(date, 9); }

std::optional<Date> ISO8601DateFormatter::date(std::string_view text) const {
  size_t position = 0;
  unsigned year, month, day, hour, minute, second;
  if (!readDigits(text, position, 4, year) || !expect(text, position, '-') ||
      !readDigits(text, position, 2, month) || !expect(text, position, '-') ||
      !readDigits(text, position, 2, day) || !expect(text, position, 'T') ||
      !readDigits(text, position, 2, hour) || !expect(text, position, ':') ||
      !readDigits(text, position, 2, minute) || !expect(text, position, ':') ||
      !readDigits(text, position, 2, second) || !expect(text, position, '.')) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  // One to nine fractional digits: nanoseconds are the finest a file time carries. Scaled to
  // nanoseconds in integers, so .123 is exactly 123000000 ns.
  static constexpr int64_t kScaleToNanoseconds[] = {1,     100000000, 10000000, 1000000, 100000,
                                                    10000, 1000,      100,      10,      1};
  int64_t fractionValue = 0;
  size_t fractionDigits = 0;
  while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
    if (++fractionDigits > 9) return std::nullopt;
    fractionValue = fractionValue * 10 + (text[position] - '0');
    ++position;
  }
  if (fractionDigits == 0) return std::nullopt;

  int64_t offsetSeconds = 0;
  if (position < text.size() && text[position] == 'Z') {
    ++position;
  } else if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    int sign = text[position] == '-' ? -1 : 1;
    ++position;
    unsigned offsetHours, offsetMinutes;
    if (!readDigits(text, position, 2, offsetHours) || !expect(text, position, ':') ||
        !readDigits(text, position, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    offsetSeconds = sign * static_cast<int64_t>(offsetHours * 3600 + offsetMinutes * 60);
  } else {
    return std::nullopt;
  }
  if (position != text.size()) return std::nullopt;

  int64_t seconds = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                    second - offsetSeconds;
  return Date{seconds, fractionValue * kScaleToNanoseconds[fractionDigits]};
}

const ISO8601DateFormatter& vantuFs() {
  // A function-local static: its one-time creation is safe when two threads ask for it first.
  static const ISO8601DateFormatter formatter;
  return formatter;
}

}  // namespace vantu
