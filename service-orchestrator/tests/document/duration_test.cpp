// Duration text: units, sums, fractions and every failure text.
#include <gtest/gtest.h>

#include "document/duration.h"

namespace orvanta::doc {
namespace {

using namespace std::chrono_literals;

// Folds both results into one string, so a table row can name its outcome: the error text, or "ok"
// when the text unexpectedly parses.
std::string failure(std::string_view text) {
  auto r = parse_duration(text);
  return r.ok() ? "ok" : r.error();
}

TEST(DurationText, ValidTexts) {
  // Units are case-sensitive: 5m is minutes, 5M is months. A month counts 30.44 days (2630016 s)
  // and a year 365.25 days (31557600 s), so calendar lengths play no part. 292y is about 9.21e18
  // ns and still fits a signed 64-bit count, whose limit is about 9.22e18.
  const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
      {"0", 0ns}, {"0s", 0ns}, {"15s", 15s}, {"5m", 5min}, {"3s", 3s}, {"1h 30m", 90min}, {"1h30m", 90min},
      {"1.5h", 90min}, {"  10s  ", 10s}, {"10 s", 10s}, {"1h\t2m", 62min},
      {"5ns", 5ns}, {"5nsec", 5ns}, {"5nanos", 5ns}, {"5us", 5us}, {"5usec", 5us}, {"5\xc2\xb5s", 5us},
      {"5ms", 5ms}, {"5msec", 5ms}, {"5millis", 5ms},
      {"2sec", 2s}, {"2secs", 2s}, {"2second", 2s}, {"2seconds", 2s},
      {"2min", 2min}, {"2mins", 2min}, {"2minute", 2min}, {"2minutes", 2min},
      {"2h", 2h}, {"2hr", 2h}, {"2hrs", 2h}, {"2hour", 2h}, {"2hours", 2h},
      {"1d", 24h}, {"1day", 24h}, {"2days", 48h},
      {"1w", 168h}, {"1wk", 168h}, {"1wks", 168h}, {"1week", 168h}, {"1weeks", 168h},
      {"5M", 5 * 2630016s}, {"1month", 2630016s}, {"2months", 2 * 2630016s},
      {"1y", 31557600s}, {"1yr", 31557600s}, {"1yrs", 31557600s}, {"1year", 31557600s}, {"2years", 2 * 31557600s},
      {"0.5us", 500ns}, {"1.000000001s", 1000000001ns}, {"1.50s", 1500ms}, {"292y", 292 * 31557600s},
  };
  for (const auto& [text, value] : cases) {
    auto r = parse_duration(text);
    // Stops at a failed row, because the next line reads the value.
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, value) << text;
  }
}

TEST(DurationText, FailureTexts) {
  // One text covers both ends of the range: totals beyond the nanosecond count, such as 293y, and
  // fractions finer than a nanosecond, such as 1.5ns.
  const char* too_large =
      "number is too large or cannot be represented without a lack of precision (values below 1ns are not supported)";
  // Offsets are zero-based bytes of the untrimmed text: "  x" fails at 2 and "5s x" at 3. 200y and
  // 100y fit on their own, but their sum, about 9.47e18 ns, does not.
  const std::pair<const char*, std::string> cases[] = {
      {"", "value was empty"},
      {"   ", "value was empty"},
      {"abc", "expected number at 0"},
      {"  x", "expected number at 2"},
      {"5s x", "expected number at 3"},
      {".5s", "expected number at 0"},
      {"10", "time unit needed, for example 10sec or 10ms"},
      {"10 ", "time unit needed, for example 10sec or 10ms"},
      {"1.5", "time unit needed, for example 1.5sec or 1.5ms"},
      {"10$", "invalid character at 2"},
      {"10 $", "invalid character at 3"},
      {"5s$", "invalid character at 2"},
      {"1.5.5h", "invalid character at 3"},
      {"5S", "unknown time unit \"S\", supported units: ns, us/\xc2\xb5s, ms, sec, min, hours, days, weeks, months, "
             "years (and few variations)"},
      {"5 parsecs", "unknown time unit \"parsecs\", supported units: ns, us/\xc2\xb5s, ms, sec, min, hours, days, "
                    "weeks, months, years (and few variations)"},
      {"1.5ns", too_large},
      {"0.0000000001s", too_large},
      {"293y", too_large},
      {"99999999999999999999999s", too_large},
      {"200y 100y", too_large},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(failure(text), expected) << text;
  // The fallback is returned when parsing fails and ignored when it succeeds.
  EXPECT_EQ(parse_duration_or("abc", 5s), 5s);
  EXPECT_EQ(parse_duration_or("30s", 5s), 30s);
}

}  // namespace
}  // namespace orvanta::doc
