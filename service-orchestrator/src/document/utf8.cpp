/*
 * Checks that bytes are well-formed UTF-8 and makes a displayable copy of text that may not be.
 * The check goes forward through the text, skipping eight ASCII bytes at once where it can and
 * otherwise judging one sequence by its lead byte. Replacement runs that check first and takes the
 * round trip through ICU's UTF-16 string only when it fails.
 */
#include "document/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <unicode/unistr.h>

namespace orvanta::doc {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t v;
      // Copying avoids a misaligned read, and the mask tests the top bit of all eight bytes, so
      // byte order does not matter.
      std::memcpy(&v, p, 8);
      if ((v & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The bound is tested before the byte is read, so a sequence cut off at the end fails instead
    // of reading past it.
    auto cont = [&](std::ptrdiff_t i) { return i < end - p && (p[i] & 0xc0) == 0x80; };
    // Lead bytes 0xc0 and 0xc1 could only start overlong forms, so they fall through to the final
    // refusal.
    if (c >= 0xc2 && c <= 0xdf) {
      if (!cont(1)) return false;
      p += 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      if (!cont(1) || !cont(2)) return false;
      if (c == 0xe0 && p[1] < 0xa0) return false;   // overlong
      if (c == 0xed && p[1] >= 0xa0) return false;  // surrogates
      p += 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      if (c == 0xf0 && p[1] < 0x90) return false;   // overlong
      if (c == 0xf4 && p[1] >= 0x90) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::string with_invalid_utf8_replaced(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUTF8String(out);
  return out;
}

}  // namespace orvanta::doc
