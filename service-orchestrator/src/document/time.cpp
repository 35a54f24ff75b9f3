/*
 * Converts between nanosecond UTC instants and RFC 3339 text. For parsing, a Scanner moves left to
 * right over the input, and each step either consumes its characters and returns null or returns
 * an error text, which ends the parse as a failed Result. The collected fields then become a day
 * count, seconds and nanoseconds. Formatting splits the instant back into date and time of day,
 * and the Reader and JsonWriter functions are thin wrappers around these two directions.
 */
#include "document/time.h"

#include <cstdio>

#include "document/json_writer.h"
#include "document/reader.h"

namespace orvanta::doc {

namespace {

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

// A cursor over the text that fails with the parser's texts.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Exactly n digits.
  const char* number(int n, std::int64_t& out) {
    // The length is tested before the characters, so "2x" read as four digits is reported as too
    // short, not as invalid.
    if (s_.size() < static_cast<std::size_t>(n)) return kTooShort;
    out = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return kInvalid;
      out = out * 10 + (c - '0');
    }
    s_.remove_prefix(static_cast<std::size_t>(n));
    return nullptr;
  }

  const char* literal(char c) {
    if (s_.empty()) return kTooShort;
    if (s_[0] != c) return kInvalid;
    s_.remove_prefix(1);
    return nullptr;
  }

  // One to nine digits of a fraction (more are read and dropped), as nanoseconds.
  const char* fraction(std::int64_t& nanos) {
    if (s_.empty()) return kTooShort;
    if (s_[0] < '0' || s_[0] > '9') return kInvalid;
    nanos = 0;
    int digits = 0;
    while (!s_.empty() && s_[0] >= '0' && s_[0] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s_[0] - '0');
        ++digits;
      }
      s_.remove_prefix(1);
    }
    // Pads on the right to nine places: ".25" leaves nanos at 25 with two digits, and seven more
    // multiplications by ten give 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
    return nullptr;
  }

  // "Z", "z" or a sign (also U+2212) with HH:MM; the offset in seconds east of UTC.
  const char* offset(std::int64_t& seconds) {
    if (s_.empty()) return kTooShort;
    if (s_[0] == 'Z' || s_[0] == 'z') {
      s_.remove_prefix(1);
      seconds = 0;
      return nullptr;
    }
    bool negative;
    if (s_[0] == '+' || s_[0] == '-') {
      negative = s_[0] == '-';
      s_.remove_prefix(1);
    } else if (s_.starts_with("\xe2\x88\x92")) {
      negative = true;
      // U+2212 takes three bytes in UTF-8, while the ASCII signs take one.
      s_.remove_prefix(3);
    } else {
      return kInvalid;
    }
    if (s_.size() < 2) return kTooShort;
    if (!digit(s_[0]) || !digit(s_[1])) return kInvalid;
    std::int64_t hours = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    if (const char* e = literal(':')) return e;
    if (s_.size() < 2) return kTooShort;
    if (!digit(s_[1]) || !digit(s_[0])) return kInvalid;
    // Checking the tens digit is enough, as any second digit after 0 to 5 gives at most 59.
    if (s_[0] > '5') return kOutOfRange;
    std::int64_t minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    // The hour is judged only once the minutes are read, so "+24:0" is reported as too short, not
    // out of range.
    if (hours > 23) return kOutOfRange;
    // East is positive: "-05:30" gives -(18000 + 1800) = -19800, which the caller subtracts to
    // reach UTC.
    seconds = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
    return nullptr;
  }

  std::string_view rest() const { return s_; }
  void drop(std::size_t n) { s_.remove_prefix(n); }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  std::string_view s_;
};

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t days_in_month(std::int64_t y, std::int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table directly, so it must already be known to lie in 1 to 12.
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: year -1
  // falls in era -1, not era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day within the March-based year, from 0: March 1 gives 2 / 5 = 0 and April 1 gives 155 / 5 =
  // 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(UtcTime t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one
  // nanosecond before the epoch becomes 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  // Written digit by digit: lists of services carry several times each, and printf's format
  // parsing cost more than everything else in writing them.
  char buf[40];
  char* p = buf;
  // Fills the field from its right end, so short numbers get leading zeros (7 in width 2 is "07").
  // The value must be non-negative and fit the width, or the text would be wrong.
  auto digits = [&p](long long v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    p += std::snprintf(p, 12, "%04d", year);
  } else {
    digits(year, 4);
  }
  *p++ = '-';
  digits(static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  digits(static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  digits(tod.hours().count(), 2);
  *p++ = ':';
  digits(tod.minutes().count(), 2);
  *p++ = ':';
  digits(tod.seconds().count(), 2);
  const long long nanos = tod.subseconds().count();
  if (nanos != 0) {
    *p++ = '.';
    // Picks the shortest width that loses nothing: 250000000 is written as 250, 2000 as 000002 and
    // 1500 as 000001500.
    if (nanos % 1000000 == 0) digits(nanos / 1000000, 3);
    else if (nanos % 1000 == 0) digits(nanos / 1000, 6);
    else digits(nanos, 9);
  }
  *p++ = 'Z';
  return std::string(buf, static_cast<std::size_t>(p - buf));
}

Result<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  std::int64_t year, month, day, hour, minute, second, nanos = 0, offset = 0;
  auto fail = [](const char* e) { return Result<UtcTime, std::string>(std::string(e)); };

  if (const char* e = s.number(4, year)) return fail(e);
  if (const char* e = s.literal('-')) return fail(e);
  if (const char* e = s.number(2, month)) return fail(e);
  if (month < 1 || month > 12) return fail(kOutOfRange);
  if (const char* e = s.literal('-')) return fail(e);
  if (const char* e = s.number(2, day)) return fail(e);
  if (day < 1 || day > 31) return fail(kOutOfRange);
  if (s.rest().empty()) return fail(kTooShort);
  char sep = s.rest()[0];
  if (sep != 'T' && sep != 't' && sep != ' ') return fail(kInvalid);
  s.drop(1);
  if (const char* e = s.number(2, hour)) return fail(e);
  if (hour > 23) return fail(kOutOfRange);
  if (const char* e = s.literal(':')) return fail(e);
  if (const char* e = s.number(2, minute)) return fail(e);
  if (minute > 59) return fail(kOutOfRange);
  if (const char* e = s.literal(':')) return fail(e);
  if (const char* e = s.number(2, second)) return fail(e);
  if (second > 60) return fail(kOutOfRange);
  if (!s.rest().empty() && s.rest()[0] == '.') {
    s.drop(1);
    if (const char* e = s.fraction(nanos)) return fail(e);
  }
  if (const char* e = s.offset(offset)) return fail(e);
  if (!s.rest().empty()) return fail(kTooLong);
  // The month's own length is checked only after the whole text has been read, so a bare
  // "2025-02-30" fails as too short, not out of range.
  if (day > days_in_month(year, month)) return fail(kOutOfRange);
  if (second == 60) {
    // A leap second has no place on this clock: it becomes the last instant before the next minute.
    second = 59;
    // Any fraction that was read is overwritten, so ":60" and ":60.5" give the same instant.
    nanos = 999'999'999;
  }

  // Subtracting the offset gives UTC: 08:30 at +02:00 loses 7200 seconds and becomes 06:30.
  const std::int64_t seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The clock counts signed 64-bit nanoseconds: about the years 1677 to 2262.
  constexpr std::int64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
  // This has to come before the conversion to nanoseconds, which would overflow for distant years.
  // The limit is one second below the largest whole second, leaving room for the fraction to be
  // added.
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds) return fail(kOutOfRange);
  return UtcTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

UtcTime read_time(Reader& r) {
  std::string text = r.read_text("an RFC 3339 formatted date and time string");
  auto parsed = parse_rfc3339(text);
  if (!parsed.ok()) throw ReadError(parsed.error());
  return *parsed;
}

void write_time(JsonWriter& w, UtcTime t) { w.string(format_rfc3339(t)); }

}  // namespace orvanta::doc
