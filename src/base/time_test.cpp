/*
 * Checks the formatting, parsing and arithmetic of Time against fixed instants, with parsed and
 * computed values compared as Unix seconds, nanoseconds or RFC 3339 text.
 */
#include "src/base/time.h"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

TEST(Time, ZeroTime) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.RFC3339(), "0001-01-01T00:00:00Z");
  auto p = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsZero());
}

// 1700000000 is 19675 whole days and 80000 seconds, hence 22:13:20. A second before the epoch must
// fall on the previous day, and 2000 is a leap year although divisible by 100.
TEST(Time, FormatDropsTrailingZeros) {
  struct Case {
    int64_t sec, nsec;
    std::string want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 120000000, "2023-11-14T22:13:20.12Z"},
      {1700000000, 1, "2023-11-14T22:13:20.000000001Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Time::FromUnix(c.sec, c.nsec).RFC3339(), c.want);
}

// 05:04:05+02:00 less two hours is 03:04:05 UTC, and 22:04:05-05:00 plus five hours reaches it on
// the next day.
TEST(Time, ParseWithOffsets) {
  struct Case {
    std::string in;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645, 0},
      {"2024-01-02T05:04:05+02:00", 1704164645, 0},
      {"2024-01-01T22:04:05.25-05:00", 1704164645, 250000000},
      {"2024-01-02t03:04:05z", 1704164645, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->Unix(), c.sec) << c.in;
    EXPECT_EQ(t->Nanos(), c.nsec) << c.in;
  }
  for (std::string bad : {"", "2024-01-02", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-01-02T03:04:05", "2024-01-02T03:04:05Zjunk", "2024-01-02T25:00:00Z",
                          "2024-01-02T03:04:05.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, ArithmeticAndCivil) {
  Time t = Time::FromCivil(2024, 2, 28, 23, 0, 0);
  EXPECT_EQ(t.AddDays(1).Date(), "2024-02-29");
  EXPECT_EQ(t.Add(std::chrono::hours(2)).RFC3339(), "2024-02-29T01:00:00Z");
  EXPECT_EQ(Time::FromCivil(2024, 13, 1).Date(), "2025-01-01");
  EXPECT_EQ(t.UTC().weekday, 3u);  // a Wednesday
  // A whole second less one nanosecond crosses a second boundary, yet the difference must still be
  // exactly -1.
  EXPECT_EQ(t.Add(std::chrono::nanoseconds(-1)).Sub(t).count(), -1);
  EXPECT_TRUE(Time().Before(t));
}

}  // namespace
}  // namespace tarnwick::base
