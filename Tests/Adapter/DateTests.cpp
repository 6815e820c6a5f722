// The shared date form: writer and reader against known instants, each other, and bad text.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "VantuFSAdapter/ISO8601DateFormatter.h"

namespace vantu {
namespace {

TEST(ISO8601Date, WritesKnownInstants) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {0.5, "1970-01-01T00:00:00.500Z"},
      {1741064767.89, "2025-03-04T05:06:07.890Z"},
      {951782400, "2000-02-29T00:00:00.000Z"},  // leap day of a century leap year
      {-0.001, "1969-12-31T23:59:59.999Z"},     // before the epoch
      {-86400 * 365.0, "1969-01-01T00:00:00.000Z"},
      {0.0004, "1970-01-01T00:00:00.000Z"},  // sub-millisecond parts are cut off
      {0.0006, "1970-01-01T00:00:00.000Z"},
      {59.9996, "1970-01-01T00:00:59.999Z"},  // never carried into the next second
      {-0.0004, "1969-12-31T23:59:59.999Z"},  // cut toward the past
      {5.678, "1970-01-01T00:00:05.678Z"},    // a double just below its millisecond
      {1273054210.0 + 123000000 / 1e9, "2010-05-05T10:10:10.123Z"},  // as a timespec gives it
      {253402300799.999, "9999-12-31T23:59:59.999Z"},
      {1e15, "9999-12-31T23:59:59.999Z"},  // beyond four year digits: clamped
      {-1e15, "0000-01-01T00:00:00.000Z"},
      {NAN, "1970-01-01T00:00:00.000Z"},
  };
  for (auto [seconds, text] : cases) {
    EXPECT_EQ(vantuFs().string(Date{seconds}), text) << seconds;
  }
}

TEST(ISO8601Date, ReadsTheSharedFormAndOffsets) {
  const std::pair<std::string_view, double> cases[] = {
      {"1970-01-01T00:00:00.500Z", 0.5},
      {"2025-03-04T05:06:07.890Z", 1741064767.89},
      {"2025-03-04T05:06:07.8Z", 1741064767.8},                  // one fractional digit
      {"2025-03-04T05:06:07.123456789Z", 1741064767.123456789},  // nine
      {"1969-12-31T23:59:59.999Z", -0.001},
      {"2024-02-29T12:00:00.000Z", 1709208000},
      {"2025-03-04T06:06:07.890+01:00", 1741064767.89},
      {"2025-03-04T00:36:07.890-04:30", 1741064767.89},
      {"2025-03-04T05:06:07.890+00:00", 1741064767.89},
  };
  for (auto [text, seconds] : cases) {
    std::optional<Date> date = vantuFs().date(text);
    ASSERT_TRUE(date) << text;
    EXPECT_NEAR(date->secondsSince1970, seconds, 1e-6) << text;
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

// Every millisecond instant the writer produces reads back as the same instant, and writing what
// was read gives the same text.
TEST(ISO8601Date, WriterAndReaderRoundTrip) {
  std::mt19937_64 generator(42);
  std::uniform_int_distribution<int64_t> milliseconds(-62167219200000, 253402300799999);
  for (int i = 0; i < 20000; ++i) {
    double seconds = static_cast<double>(milliseconds(generator)) / 1000.0;
    std::string text = vantuFs().string(Date{seconds});
    std::optional<Date> date = vantuFs().date(text);
    ASSERT_TRUE(date) << text;
    EXPECT_EQ(vantuFs().string(*date), text);
    EXPECT_NEAR(date->secondsSince1970, seconds, 5e-4) << text;
  }
}

}  // namespace
}  // namespace vantu
