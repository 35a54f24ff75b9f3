// Duration text: "0", or one or more terms "<number><unit>" (white space allowed between a number
// and its unit, between terms and around the text), summed. Numbers may have a fraction ("1.5h").
// Units are case-sensitive: ns/nsec/nanos, us/usec/µs, ms/msec/millis, s/sec/secs/second/seconds,
// m/min/mins/minute/minutes, h/hr/hrs/hour/hours, d/day/days, w/wk/wks/week/weeks,
// M/month/months (30.44 days), y/yr/yrs/year/years (365.25 days): "5M" is five months and "5S"
// fails as an unknown unit. A fraction must come out in whole nanoseconds ("1.5ns" fails).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.h"

namespace orvanta::doc {

// Failure texts: "value was empty", "expected number at N", "invalid character at N",
// "time unit needed, for example Xsec or Xms", "unknown time unit \"U\", supported units: ...",
// "number is too large or cannot be represented without a lack of precision (values below 1ns are
// not supported)". Offsets count bytes from 0. Durations beyond the nanosecond clock's range
// (about 292 years) count as too large.
Result<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text);

// A duration text, or `fallback` when it does not parse.
std::chrono::nanoseconds parse_duration_or(std::string_view text, std::chrono::nanoseconds fallback);

}  // namespace orvanta::doc
