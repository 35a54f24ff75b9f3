// Decimal texts of floating-point numbers, shared by the message builders and the JSON writer.
// Both start from the shortest digit string that reads back as the same value (std::to_chars) and
// differ only in layout: messages show the plain positional form (1e20 as 100000000000000000000),
// the writer switches to an exponent for very large and very small magnitudes (1e20, 1.5e-7).
#pragma once

#include <string>

namespace orvanta::doc::detail {

// value = 0 or digits × 10^exponent; digits has no leading or trailing zeros.
struct Decimal {
  bool negative = false;
  bool zero = false;
  char digits[24] = {};
  int length = 0;
  int exponent = 0;
};

// Only for finite values.
Decimal shortest(double d);
Decimal shortest(float f);

// Positional form without exponent ("100000000000000000000", "0.00000015", "1.5", "-0"), or
// "inf", "-inf", "NaN".
std::string positional(double d);

// The writer's form: "0.0", "1.0", "1.1", "100000.0", "0.001", "1e20", "1.5e-7".
// `max_kk` is the largest decimal magnitude written positionally (16 for doubles, 13 for floats),
// `min_kk` the smallest exclusive one (-5 for doubles, -6 for floats).
void append_compact(std::string& out, const Decimal& dec, int max_kk, int min_kk);

}  // namespace orvanta::doc::detail
