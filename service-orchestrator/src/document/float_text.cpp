/*
 * Lays out floating-point numbers as decimal text. shortest splits a finite value into sign,
 * digits and a power of ten; positional and append_compact then just place the point and pad with
 * zeros, without rounding again. Both choose their layout by kk, the number of digits before the
 * decimal point, where zero or less means that zeros follow "0.".
 */
#include "document/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvanta::doc::detail {

namespace {

// Parses the scientific output of to_chars ("-1.2345e-07") into a Decimal.
template <typename F>
Decimal from_scientific(F value) {
  Decimal dec;
  dec.negative = std::signbit(value);
  // Returns with length 0, so users of a Decimal must test `zero` before touching the digits. The
  // sign is already taken, which keeps "-0".
  if (value == 0) {
    dec.zero = true;
    return dec;
  }
  // The shortest form of a double has at most 17 digits, so neither this buffer nor `digits` can
  // run out.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') ++p;
  int exp = 0;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') dec.digits[dec.length++] = *p;
  }
  if (p < res.ptr) {
    ++p;
    // from_chars doesn't accept a leading plus sign.
    std::from_chars(*p == '+' ? p + 1 : p, res.ptr, exp);
  }
  while (dec.length > 1 && dec.digits[dec.length - 1] == '0') --dec.length;
  // d.ddd × 10^exp  ==  dddd × 10^(exp - (length - 1))
  dec.exponent = exp - (dec.length - 1);
  return dec;
}

}  // namespace

Decimal shortest(double d) { return from_scientific(d); }
Decimal shortest(float f) { return from_scientific(f); }

std::string positional(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  Decimal dec = shortest(d);
  std::string out;
  if (dec.negative) out += '-';
  if (dec.zero) {
    out += '0';
    return out;
  }
  const int kk = dec.length + dec.exponent;  // digits before the point
  if (dec.exponent >= 0) {
    out.append(dec.digits, static_cast<std::size_t>(dec.length));
    out.append(static_cast<std::size_t>(dec.exponent), '0');
  } else if (kk > 0) {
    out.append(dec.digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(dec.digits + kk, static_cast<std::size_t>(dec.length - kk));
  } else {
    // For 1.5e-7 the digits are "15" with exponent -8, so kk is -6 and six zeros precede them:
    // "0.00000015".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(dec.digits, static_cast<std::size_t>(dec.length));
  }
  return out;
}

// With limits 16 and -5, 1e20 has kk = 21 and 1.5e-7 has kk = -6; both fall outside and get an
// exponent of kk - 1.
void append_compact(std::string& out, const Decimal& dec, int max_kk, int min_kk) {
  if (dec.negative) out += '-';
  if (dec.zero) {
    out += "0.0";
    return;
  }
  const int length = dec.length;
  const int k = dec.exponent;
  const int kk = length + k;
  const auto n = static_cast<std::size_t>(length);
  if (0 <= k && kk <= max_kk) {
    out.append(dec.digits, n);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_kk) {
    out.append(dec.digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(dec.digits + kk, static_cast<std::size_t>(length - kk));
  } else if (min_kk < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(dec.digits, n);
  } else {
    out += dec.digits[0];
    if (length > 1) {
      out += '.';
      out.append(dec.digits + 1, n - 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace orvanta::doc::detail
