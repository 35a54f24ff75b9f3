// RFC 3339 timestamps: writing with 0/3/6/9 fraction digits, reading any offset into UTC, and the
// failure texts.
#include <gtest/gtest.h>

#include "document/json_writer.h"
#include "document/time.h"

namespace orvanta::doc {
namespace {

// The expectation is not fatal, so a bad input is reported with its text and error, and the caller
// carries on with a default UtcTime instead of dereferencing a failed result.
UtcTime parse(std::string_view text) {
  auto r = parse_rfc3339(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : UtcTime{};
}

// An input that parses unexpectedly yields "ok", which then shows up as a mismatch against the
// expected error text.
std::string failure(std::string_view text) {
  auto r = parse_rfc3339(text);
  return r.ok() ? "ok" : r.error();
}

TEST(Rfc3339, RoundTripWithFractionDigits) {
  // Output uses the shortest of the 0, 3, 6 or 9 digit forms that holds the value: .25 becomes
  // .250, .000 disappears, and digits past the ninth are dropped. Offsets are subtracted, so 00:15
  // at -05:30 is 05:45 UTC, and 00:30 at +01:00 falls back into the previous year. Second 60
  // becomes the last nanosecond of second 59. The escaped bytes are the Unicode minus sign,
  // accepted like "-"; the literal is split there because a hex escape would otherwise swallow the
  // digits "02".
  const std::pair<const char*, const char*> cases[] = {
      {"2025-01-31T08:30:00Z", "2025-01-31T08:30:00Z"},
      {"2025-01-31T08:30:00.250Z", "2025-01-31T08:30:00.250Z"},
      {"2025-01-31T08:30:00.25Z", "2025-01-31T08:30:00.250Z"},
      {"2025-01-31T08:30:00.000250Z", "2025-01-31T08:30:00.000250Z"},
      {"2025-01-31T08:30:00.000000250Z", "2025-01-31T08:30:00.000000250Z"},
      {"2025-01-31T08:30:00.000Z", "2025-01-31T08:30:00Z"},
      {"2025-01-31T08:30:00.1234567891234Z", "2025-01-31T08:30:00.123456789Z"},
      {"2025-01-31T09:30:00+01:00", "2025-01-31T08:30:00Z"},
      {"2025-01-31T00:15:00-05:30", "2025-01-31T05:45:00Z"},
      {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
      {"2025-01-31t08:30:00z", "2025-01-31T08:30:00Z"},
      {"2025-01-31 08:30:00Z", "2025-01-31T08:30:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {"2025-06-01T12:00:00\xe2\x88\x92" "02:00", "2025-06-01T14:00:00Z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_rfc3339(parse(in)), out) << in;
  // Equality compares the instant alone; the offset it was written with leaves no trace.
  EXPECT_EQ(parse("2025-01-31T09:30:00+01:00"), parse("2025-01-31T08:30:00Z"));
}

TEST(Rfc3339, FailureTexts) {
  // Length matters before content: "abc" is too short for a four-digit year and ends early, while
  // "abcd" is long enough and fails on its characters. An offset needs its colon, so +0100 is
  // invalid. Days are checked against the month and leap year, which rejects 29 February 2023, and
  // second 61 is refused although 60 can pass. The first day of year 1 and the last second of 9999
  // lie outside the accepted range. Text after a complete timestamp, even one space, is trailing
  // input.
  const std::pair<const char*, const char*> cases[] = {
      {"", "premature end of input"},
      {"2025", "premature end of input"},
      {"2025-01-31", "premature end of input"},
      {"2025-01-31T08:30", "premature end of input"},
      {"2025-01-31T08:30:00", "premature end of input"},
      {"2025-01-31T08:30:00.", "premature end of input"},
      {"2025-01-31T08:30:00+01", "premature end of input"},
      {"2025-01-31T08:30:00+01:0", "premature end of input"},
      {"2025-1-31T08:30:00Z", "input contains invalid characters"},
      {"2025/01/31T08:30:00Z", "input contains invalid characters"},
      {"2025-01-31X08:30:00Z", "input contains invalid characters"},
      {"2025-01-31T08:30:00.xZ", "input contains invalid characters"},
      {"2025-01-31T08:30:00 Z", "input contains invalid characters"},
      {"2025-01-31T08:30:00+0100", "input contains invalid characters"},
      {"abc", "premature end of input"},
      {"abcd-01-31T08:30:00Z", "input contains invalid characters"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-00-01T00:00:00Z", "input is out of range"},
      {"2025-01-32T00:00:00Z", "input is out of range"},
      {"2025-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2025-01-31T24:00:00Z", "input is out of range"},
      {"2025-01-31T23:60:00Z", "input is out of range"},
      {"2025-01-31T23:59:61Z", "input is out of range"},
      {"2025-01-31T08:30:00+24:00", "input is out of range"},
      {"2025-01-31T08:30:00+01:60", "input is out of range"},
      {"0001-01-01T00:00:00Z", "input is out of range"},
      {"9999-12-31T23:59:59Z", "input is out of range"},
      {"2025-01-31T08:30:00Zjunk", "trailing input"},
      {"2025-01-31T08:30:00+01:00 ", "trailing input"},
  };
  // Uses failure and not parse, since parse would itself record a failed expectation for each of
  // these inputs.
  for (const auto& [in, text] : cases) EXPECT_EQ(failure(in), text) << in;
}

TEST(Rfc3339, WritesAsJsonString) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("at");
  // write_time supplies the value for the key just written, so it has to come between key and
  // end_object; the quotes in the result come from it too.
  write_time(w, parse("2025-01-31T08:30:00.250Z"));
  w.end_object();
  EXPECT_EQ(out, R"({"at":"2025-01-31T08:30:00.250Z"})");
  // Times order chronologically. This check relies on the system clock being set later than the
  // start of 2020.
  EXPECT_LT(parse("2020-01-01T00:00:00Z"), utc_now());
}

}  // namespace
}  // namespace orvanta::doc
