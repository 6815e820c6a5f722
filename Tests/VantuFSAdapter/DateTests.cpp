// The shared date form: writer and reader against known instants, each other, and bad text.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <tuple>

#include "VantuFSAdapter/ISO8601DateFormatter.h"

namespace vantu {
namespace {

// Any pair of seconds and nanoseconds names one instant, with the nanoseconds in 0 to 999999999.
TEST(Date, CarriesNanosecondsIntoSeconds) {
  const std::tuple<int64_t, int64_t, int64_t, int32_t> cases[] = {
      {5, 0, 5, 0},
      {-1, 500000000, -1, 500000000},
      {0, -500000000, -1, 500000000},  // 0.5 s before the epoch
      {0, 1500000000, 1, 500000000},
      {2, -3000000000, -1, 0},
      {0, INT64_MIN, -9223372037, 145224192},
      {INT64_MAX, 999999999, INT64_MAX, 999999999},
      {INT64_MAX, 1000000000, INT64_MAX, 999999999},  // past the end: stays there
      {INT64_MIN, -1, INT64_MIN, 0},
  };
  for (auto [seconds, nanoseconds, wholeSeconds, rest] : cases) {
    const Date date{seconds, nanoseconds};
    EXPECT_EQ(date.seconds(), wholeSeconds) << seconds << " " << nanoseconds;
    EXPECT_EQ(date.nanoseconds(), rest) << seconds << " " << nanoseconds;
  }
}

// Instants as whole seconds and nanoseconds, as a timespec gives them.
TEST(ISO8601Date, WritesKnownInstants) {
  const std::tuple<int64_t, int64_t, std::string_view> cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {0, 500000000, "1970-01-01T00:00:00.500Z"},
      {1741064767, 890000000, "2025-03-04T05:06:07.890Z"},
      {951782400, 0, "2000-02-29T00:00:00.000Z"},   // leap day of a century leap year
      {-1, 999000000, "1969-12-31T23:59:59.999Z"},  // before the epoch
      {-86400 * 365, 0, "1969-01-01T00:00:00.000Z"},
      {0, 400000, "1970-01-01T00:00:00.000Z"},  // sub-millisecond parts are cut off
      {0, 999999, "1970-01-01T00:00:00.000Z"},
      {59, 999999999, "1970-01-01T00:00:59.999Z"},  // never carried into the next second
      {-1, 999600000, "1969-12-31T23:59:59.999Z"},  // cut toward the past
      {200, 200000000, "1970-01-01T00:03:20.200Z"},
      {1577966400, 123456789, "2020-01-02T12:00:00.123Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999Z"},
      {253402300800, 0, "9999-12-31T23:59:59.999Z"},  // beyond four year digits: clamped
      {INT64_MAX, 999999999, "9999-12-31T23:59:59.999Z"},
      {-62167219201, 999999999, "0000-01-01T00:00:00.000Z"},
      {INT64_MIN, 0, "0000-01-01T00:00:00.000Z"},
  };
  for (auto [seconds, nanoseconds, text] : cases) {
    EXPECT_EQ(vantuFs().string(Date{seconds, nanoseconds}), text) << seconds << " " << nanoseconds;
  }
}

// Read exactly, to the nanosecond: a fraction is never a double on the way.
TEST(ISO8601Date, ReadsTheSharedFormAndOffsets) {
  const std::tuple<std::string_view, int64_t, int64_t> cases[] = {
      {"1970-01-01T00:00:00.500Z", 0, 500000000},
      {"2025-03-04T05:06:07.890Z", 1741064767, 890000000},
      {"2025-03-04T05:06:07.8Z", 1741064767, 800000000},          // one fractional digit
      {"2025-03-04T05:06:07.123456789Z", 1741064767, 123456789},  // nine
      {"1969-12-31T23:59:59.999Z", -1, 999000000},
      {"1969-12-31T23:59:58.500Z", -2, 500000000},
      {"2024-02-29T12:00:00.000Z", 1709208000, 0},
      {"0000-01-01T00:00:00.000Z", -62167219200, 0},
      {"2025-03-04T06:06:07.890+01:00", 1741064767, 890000000},
      {"2025-03-04T00:36:07.890-04:30", 1741064767, 890000000},
      {"2025-03-04T05:06:07.890+00:00", 1741064767, 890000000},
  };
  for (auto [text, seconds, nanoseconds] : cases) {
    std::optional<Date> date = vantuFs().date(text);
    ASSERT_TRUE(date) << text;
    EXPECT_EQ(date->seconds(), seconds) << text;
    EXPECT_EQ(date->nanoseconds(), nanoseconds) << text;
  }
}

TEST(ISO8601Date, RefusesOtherForms) {
  const std::string_view malformed[] = {
      "",
      "2025-03-04T05:06:07Z",             // no fractional seconds
      "2025-03-04T05:06:07.Z",            // a point without digits
      "2025-03-04T05:06:07.1234567890Z",  // ten digits
      "2025-03-04T05:06:07.890",          // no zone
      "2025-03-04T05:06:07.890z",         // lower-case zone letter
      "2025-03-04t05:06:07.890Z",
      "2025-03-04 05:06:07.890Z",
      "2025-03-04T05:06:07,890Z",
      "2025-3-04T05:06:07.890Z",
      "25-03-04T05:06:07.890Z",
      "+2025-03-04T05:06:07.890Z",
      "2025-13-04T05:06:07.890Z",
      "2025-00-04T05:06:07.890Z",
      "2025-02-29T05:06:07.890Z",  // not a leap year
      "2100-02-29T05:06:07.890Z",
      "2025-04-31T05:06:07.890Z",
      "2025-03-00T05:06:07.890Z",
      "2025-03-04T24:00:00.000Z",
      "2025-03-04T05:60:07.890Z",
      "2025-03-04T05:06:60.890Z",
      "2025-03-04T05:06:07.890+0100",
      "2025-03-04T05:06:07.890+24:00",
      "2025-03-04T05:06:07.890+01",
      "2025-03-04T05:06:07.890Z ",  // trailing blank
      " 2025-03-04T05:06:07.890Z",
      "2025-03-04T05:06:07.890ZZ",
      "2025-03-04",
      "1741064767.89",
  };
  for (std::string_view text : malformed) EXPECT_FALSE(vantuFs().date(text)) << text;
}

// An instant with millisecond precision is written and read back as exactly itself: before 1970,
// in the last millisecond of a second, and at both ends of the years four digits can write.
TEST(ISO8601Date, MillisecondInstantsRoundTripExactly) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0},
      {200, 200000000},
      {1700000000, 200000000},
      {1577966400, 123000000},
      {-1, 0},
      {-2, 500000000},
      {-1, 999000000},
      {-631152000, 1000000},  // 1950
      {59, 999000000},
      {13574563199, 999000000},   // 2400-02-29T23:59:59.999Z
      {-62167219200, 0},          // 0000-01-01
      {253402300799, 999000000},  // 9999-12-31T23:59:59.999Z
  };
  for (auto [seconds, nanoseconds] : cases) {
    const Date instant{seconds, nanoseconds};
    std::optional<Date> back = vantuFs().date(vantuFs().string(instant));
    ASSERT_TRUE(back) << vantuFs().string(instant);
    EXPECT_EQ(*back, instant) << vantuFs().string(instant);
  }
  // And so does a random sample over the whole range.
  std::mt19937_64 generator(42);
  std::uniform_int_distribution<int64_t> milliseconds(-62167219200000, 253402300799999);
  for (int i = 0; i < 20000; ++i) {
    const int64_t count = milliseconds(generator);
    const Date instant{count / 1000, count % 1000 * 1000000};
    std::optional<Date> back = vantuFs().date(vantuFs().string(instant));
    ASSERT_TRUE(back) << count;
    EXPECT_EQ(*back, instant) << count;
  }
}

// The nine-digit form writes every nanosecond, and what it writes reads back as the same instant.
TEST(ISO8601Date, NanosecondFormRoundTripsEveryNanosecond) {
  const std::tuple<int64_t, int64_t, std::string_view> cases[] = {
      {0, 0, "1970-01-01T00:00:00.000000000Z"},
      {1767323045, 123456789, "2026-01-02T03:04:05.123456789Z"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {-2, 500000001, "1969-12-31T23:59:58.500000001Z"},
      {59, 1, "1970-01-01T00:00:59.000000001Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
      {INT64_MAX, 0, "9999-12-31T23:59:59.999999999Z"},  // clamped, as the short form is
      {INT64_MIN, 0, "0000-01-01T00:00:00.000000000Z"},
  };
  for (auto [seconds, nanoseconds, text] : cases) {
    const Date instant{seconds, nanoseconds};
    EXPECT_EQ(vantuFs().nanosecondString(instant), text) << seconds << " " << nanoseconds;
    if (seconds == INT64_MAX || seconds == INT64_MIN) continue;
    EXPECT_EQ(vantuFs().date(text), instant) << text;
  }
}

// The last second before 1970 reads as -1 s plus a fraction; the two must not be rounded apart,
// or the instant falls below the millisecond it names and is written back one earlier.
TEST(ISO8601Date, TextInTheWrittenFormWritesBackUnchanged) {
  for (std::string_view text :
       {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.819Z", "1969-12-31T23:59:59.001Z",
        "1969-12-31T23:59:58.999Z", "1970-01-01T00:00:00.001Z", "0000-01-01T00:00:00.001Z",
        "9999-12-31T23:59:59.999Z"}) {
    std::optional<Date> date = vantuFs().date(text);
    ASSERT_TRUE(date) << text;
    EXPECT_EQ(vantuFs().string(*date), text);
  }
}

}  // namespace
}  // namespace vantu
