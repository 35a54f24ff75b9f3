/*
 * Runs is_valid_utf8 over a table of byte strings and compares each verdict with the expected one.
 * Some rows sit on the two sides of a boundary, such as ED 9F BF, the last character before the
 * surrogates, against ED A0 80, the first surrogate, so a check that is one step too strict or too
 * loose fails a named case.
 */
#include "document/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::doc {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesEveryIllFormedSequence) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  // Forty bytes are five full blocks of eight, so a byte appended here is the first one after the
  // last full block.
  const std::string ascii_run(40, 'a');
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "plain text", true},
      {"two to four bytes", "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", true},
      {"NUL is a character", std::string("a\0b", 3), true},
      // Faults after a long ASCII run are found past the 8-byte fast path, and at its edges.
      {"fault after ascii run", ascii_run + "\xFF", false},
      {"fault at byte 8", std::string(8, 'a') + "\x80", false},
      {"sequence across the 8-byte edge", std::string(7, 'a') + "\xE2\x82\xAC", true},
      {"lone continuation byte", "\x80", false},
      {"C0 and C1 leads are overlong", "\xC0\xAF", false},
      {"C1 lead", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"truncated two", "\xC3", false},
      {"truncated four", "\xF0\x9F\x98", false},
      {"lead followed by ascii", "\xC3(", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.what;
  }
}

}  // namespace
}  // namespace orvanta::doc
