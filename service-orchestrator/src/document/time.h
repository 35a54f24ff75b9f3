// UTC timestamps: nanosecond instants written in RFC 3339 with "Z" (fraction left out when zero,
// otherwise exactly 3, 6 or 9 digits: 3 for whole milliseconds, 6 for whole microseconds, else 9),
// read from RFC 3339 text with any offset and converted to UTC.
//
// Reading takes YYYY-MM-DD, then "T", "t" or a blank, then HH:MM:SS, an optional fraction of one
// or more digits (those beyond nine are dropped), then "Z", "z" or +HH:MM / -HH:MM (offsets up to
// 23:59). A field outside its range, an impossible date (February 30) and an instant outside the
// clock's range (about 1677 to 2262) are "input is out of range"; a leap second (:60) reads as the
// last nanosecond of its minute.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.h"

namespace orvanta::doc {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

// "2025-01-31T08:30:00.250Z"
std::string format_rfc3339(UtcTime t);

// Parses RFC 3339 text. Failure texts: "input is out of range", "no possible date and time
// matching input", "input is not enough for unique date and time", "input contains invalid
// characters", "premature end of input", "trailing input", "bad or unsupported format string".
Result<UtcTime, std::string> parse_rfc3339(std::string_view text);

class Reader;
class JsonWriter;
// A timestamp field: a string holding RFC 3339 text. A value that is not a string fails with
// "invalid type: <found>, expected an RFC 3339 formatted date and time string"; a string that does
// not parse fails with the parser's text.
UtcTime read_time(Reader& r);
void write_time(JsonWriter& w, UtcTime t);

}  // namespace orvanta::doc
