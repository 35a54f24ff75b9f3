/*
 * Reads a duration text from left to right as number and unit terms and adds them up to a
 * nanosecond count. parse_duration moves one byte index through number, optional white space and
 * unit word, and returns at the first failure with a message, so no partial sum gets out. The
 * arithmetic is integer-only in 128 bits, which keeps fractions exact and lets the range checks
 * run after each multiplication or addition. parse_duration_or wraps it and gives up the message
 * for a fallback value.
 */
#include "document/duration.h"

#include <cstdint>

namespace orvanta::doc {

namespace {

using u128 = unsigned __int128;

constexpr const char* kEmpty = "value was empty";
constexpr const char* kTooLarge =
    "number is too large or cannot be represented without a lack of precision (values below 1ns are not supported)";

struct Unit {
  std::string_view word;
  std::uint64_t nanos;
};

constexpr std::uint64_t kSecond = 1'000'000'000;
// Words are compared whole and case-sensitively, so the order of entries doesn't matter and "m"
// can't be taken for the start of "ms". A month is 30.44 × 86400 = 2630016 seconds. The largest
// factor, a year, is about 3.2e16 nanoseconds and fits in 64 bits.
constexpr Unit kUnits[] = {
    {"nanos", 1}, {"nsec", 1}, {"ns", 1},
    {"usec", 1000}, {"us", 1000}, {"\xc2\xb5s", 1000},
    {"millis", 1'000'000}, {"msec", 1'000'000}, {"ms", 1'000'000},
    {"seconds", kSecond}, {"second", kSecond}, {"secs", kSecond}, {"sec", kSecond}, {"s", kSecond},
    {"minutes", 60 * kSecond}, {"minute", 60 * kSecond}, {"mins", 60 * kSecond}, {"min", 60 * kSecond},
    {"m", 60 * kSecond},
    {"hours", 3600 * kSecond}, {"hour", 3600 * kSecond}, {"hrs", 3600 * kSecond}, {"hr", 3600 * kSecond},
    {"h", 3600 * kSecond},
    {"days", 86400 * kSecond}, {"day", 86400 * kSecond}, {"d", 86400 * kSecond},
    {"weeks", 604800 * kSecond}, {"week", 604800 * kSecond}, {"wks", 604800 * kSecond},
    {"wk", 604800 * kSecond}, {"w", 604800 * kSecond},
    {"months", 2630016 * kSecond}, {"month", 2630016 * kSecond}, {"M", 2630016 * kSecond},
    {"years", 31557600 * kSecond}, {"year", 31557600 * kSecond}, {"yrs", 31557600 * kSecond},
    {"yr", 31557600 * kSecond}, {"y", 31557600 * kSecond},
};

// Plain ASCII tests: they ignore the locale and are defined for negative char values, which the
// <cctype> functions are not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The micro sign U+00B5 counts as a letter of a unit word.
bool is_micro(std::string_view s, std::size_t i) { return s.substr(i, 2) == "\xc2\xb5"; }

std::string offset_error(const char* what, std::size_t offset) { return std::string(what) + std::to_string(offset); }

}  // namespace

Result<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text) {
  using R = Result<std::chrono::nanoseconds, std::string>;
  // Just this exact text may go without a unit; " 0" and "00" enter the loop below and fail for
  // want of one.
  if (text == "0") return std::chrono::nanoseconds(0);

  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == text.size()) return R(std::string(kEmpty));

  // At most `limit` at the start of each term, so adding one more bounded term can't wrap 128
  // bits.
  u128 total = 0;
  const u128 limit = static_cast<u128>(INT64_MAX);
  // Each pass consumes one term and must begin on a digit, so a sign or a bare fraction such as
  // ".5s" is refused.
  while (i < text.size()) {
    // Number: digits, optionally '.' and more digits.
    if (!is_digit(text[i])) return R(offset_error("expected number at ", i));
    const std::size_t number_start = i;
    u128 whole = 0;
    bool whole_overflow = false;
    while (i < text.size() && is_digit(text[i])) {
      // Accumulation stops once the limit is passed, so a digit run of any length can't wrap the
      // 128 bits. The remaining digits are still consumed, because a missing or unknown unit is
      // reported before the size.
      if (whole > limit) whole_overflow = true;
      else whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
      // Digits after the point are optional: "1.s" has an empty fraction and reads as one second.
      const std::size_t start = ++i;
      while (i < text.size() && is_digit(text[i])) ++i;
      fraction = text.substr(start, i - start);
    }
    const std::string_view number = text.substr(number_start, i - number_start);
    while (i < text.size() && is_space(text[i])) ++i;

    // Unit word: letters (and the micro sign) directly after the number or after white space.
    const std::size_t unit_start = i;
    while (i < text.size() && (is_letter(text[i]) || is_micro(text, i))) i += is_micro(text, i) ? 2 : 1;
    // The scan steps two bytes over a micro sign, so the word holds its full UTF-8 form and can
    // equal the table entry.
    const std::string_view word = text.substr(unit_start, i - unit_start);
    if (word.empty()) {
      // A digit can stand here only after white space, as in "5 3s"; that counts as a missing
      // unit, not as a bad character.
      if (i < text.size() && !is_digit(text[i])) return R(offset_error("invalid character at ", i));
      std::string shown(number);
      // Leading zeros and a bare final point are dropped, so "007" suggests "7sec or 7ms". Numbers
      // with a fraction or too many digits are shown as typed.
      if (fraction.empty() && !whole_overflow && number.size() > 1) {
        // Shown as the number's value, as the unit suggestion reads it.
        shown.clear();
        u128 v = whole;
        // Runs at least once, so that "00" still shows as "0".
        do {
          shown.insert(shown.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
          v /= 10;
        } while (v != 0);
      }
      return R("time unit needed, for example " + shown + "sec or " + shown + "ms");
    }
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.word == word) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) {
      return R("unknown time unit \"" + std::string(word) +
               "\", supported units: ns, us/µs, ms, sec, min, hours, days, weeks, months, years (and few "
               "variations)");
    }

    // whole × unit + fraction × unit, exactly, within the clock's range.
    if (whole_overflow || whole > limit) return R(std::string(kTooLarge));
    // The factors are at most 2^63 and below 2^55, so the product fits in 128 bits and can be
    // checked afterwards.
    u128 nanos = whole * unit->nanos;
    if (nanos > limit) return R(std::string(kTooLarge));
    // Trailing zeros add no value; without this step they would count towards the digit cap below.
    std::size_t digits = fraction.size();
    while (digits > 0 && fraction[digits - 1] == '0') --digits;
    if (digits > 0) {
      // With 19 digits, frac × unit stays below about 3.2e35, within 128 bits.
      if (digits > 19) return R(std::string(kTooLarge));
      u128 frac = 0, scale = 1;
      for (std::size_t k = 0; k < digits; ++k) {
        frac = frac * 10 + static_cast<unsigned>(fraction[k] - '0');
        scale *= 10;
      }
      const u128 part = frac * unit->nanos;
      // A remainder means a part of a nanosecond. "1.5h" gives 5 × 3.6e12 / 10 = 1.8e12 with none
      // left; "1.5ns" gives 5 % 10 = 5 and fails.
      if (part % scale != 0) return R(std::string(kTooLarge));
      nanos += part / scale;
    }
    total += nanos;
    if (total > limit) return R(std::string(kTooLarge));

    // After a term: the end, the next number, or white space before one.
    if (i == text.size()) break;
    // Terms may touch, as in "1h30m".
    if (is_digit(text[i])) continue;
    if (!is_space(text[i])) return R(offset_error("invalid character at ", i));
    while (i < text.size() && is_space(text[i])) ++i;
  }
  // The checks in the loop keep total within INT64_MAX, so the narrowing loses nothing.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::chrono::nanoseconds parse_duration_or(std::string_view text, std::chrono::nanoseconds fallback) {
  // Empty and too large texts also end in the fallback, and the caller can't tell which failure it
  // was.
  auto parsed = parse_duration(text);
  return parsed.ok() ? *parsed : fallback;
}

}  // namespace orvanta::doc
