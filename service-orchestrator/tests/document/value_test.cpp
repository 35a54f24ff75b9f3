// Message builders and the conversions of captured values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "document/value.h"

namespace orvanta::doc {
namespace {

// Turns the outcome of a conversion into text so that one comparison covers both cases. Only
// ReadError is caught; another exception type leaves this function and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ReadError& e) {
    return e.what();
  }
  return "ok";
}

// Takes its argument by value, so the format is set on a copy. The format matters for wording: the
// same null is "null" by default and "unit value" once it is marked as YAML.
BufferedValue yaml(BufferedValue v) {
  v.set_format(Format::yaml);
  return v;
}

TEST(Messages, FoundParts) {
  EXPECT_EQ(describe(BufferedValue()), "null");
  EXPECT_EQ(describe(yaml(BufferedValue())), "unit value");
  EXPECT_EQ(describe(BufferedValue(true)), "boolean `true`");
  EXPECT_EQ(describe(BufferedValue(5)), "integer `5`");
  EXPECT_EQ(describe(BufferedValue(-1)), "integer `-1`");
  EXPECT_EQ(describe(BufferedValue(1.5)), "floating point `1.5`");
  // A whole floating point number keeps its ".0", which tells it apart from the integer 1 in a
  // message.
  EXPECT_EQ(describe(BufferedValue(1.0)), "floating point `1.0`");
  EXPECT_EQ(describe(BufferedValue(-0.0)), "floating point `-0.0`");
  // Large numbers are written out without an exponent: a 1, then 300 zeros, then ".0".
  EXPECT_EQ(describe(BufferedValue(1e300)), "floating point `1" + std::string(300, '0') + ".0`");
  EXPECT_EQ(describe(BufferedValue(std::numeric_limits<double>::infinity())), "floating point `inf`");
  EXPECT_EQ(describe(BufferedValue(std::nan(""))), "floating point `NaN`");
  EXPECT_EQ(describe(BufferedValue("x")), "string \"x\"");
  EXPECT_EQ(describe(BufferedValue::array()), "sequence");
  EXPECT_EQ(describe(BufferedValue::object()), "map");
  // The spaces after \x1b, \x7f and \x85 end the hex escapes, which would otherwise take in a
  // following hex digit such as the d or c.
  static constexpr char kText[] = "q\"b\\n\nr\rt\tz\0e\x1b d\x7f c\xc2\x85 \xc3\xa9";
  EXPECT_EQ(describe_string(std::string_view(kText, sizeof kText - 1)),
            "string \"q\\\"b\\\\n\\nr\\rt\\tz\\0e\\u{1b} d\\u{7f} c\\u{85} \xc3\xa9\"");
}

TEST(Messages, Sentences) {
  EXPECT_EQ(invalid_type("null", "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(invalid_value("integer `70000`", "u16"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(invalid_length(2, "struct Manifest with 4 elements"), "invalid length 2, expected struct Manifest with 4 elements");
  EXPECT_EQ(missing_field("version"), "missing field `version`");
  EXPECT_EQ(duplicate_field("type"), "duplicate field `type`");
  // The list of variants has three wordings: one name alone, two joined by "or", and "one of" from
  // three names on.
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"binary", "static"}), "unknown variant `x`, expected `binary` or `static`");
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(CapturedValues, ConversionsAndTheirErrors) {
  EXPECT_EQ(as_u16(BufferedValue(65535)), 65535);
  EXPECT_EQ(error_of([] { as_u16(BufferedValue(65536)); }), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(error_of([] { as_u16(BufferedValue(-1)); }), "invalid value: integer `-1`, expected u16");
  // A floating point number is a wrong type for an integer even when it is whole, while an integer
  // outside the range is a wrong value.
  EXPECT_EQ(error_of([] { as_u16(BufferedValue(2.0)); }), "invalid type: floating point `2.0`, expected u16");
  EXPECT_EQ(error_of([] { as_u16(BufferedValue()); }), "invalid type: null, expected u16");
  EXPECT_EQ(error_of([] { as_u16(yaml(BufferedValue())); }), "invalid type: unit value, expected u16");
  // 1 shifted left by 32 is 4294967296, one more than the largest u32.
  EXPECT_EQ(error_of([] { as_u32(BufferedValue(std::uint64_t{1} << 32)); }),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(as_u64(BufferedValue(std::uint64_t{UINT64_MAX})), UINT64_MAX);
  // Widening goes the other way only: an integer is accepted where a float is wanted.
  EXPECT_EQ(as_f32(BufferedValue(2)), 2.0f);
  EXPECT_EQ(error_of([] { as_f32(BufferedValue("1")); }), "invalid type: string \"1\", expected f32");
  EXPECT_EQ(error_of([] { as_boolean(BufferedValue(1)); }), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(error_of([] { as_string(BufferedValue(true)); }), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(error_of([] { as_string_list(BufferedValue("x")); }), "invalid type: string \"x\", expected a sequence");
  // The list itself is accepted, so the message describes the element that failed, not the
  // sequence.
  EXPECT_EQ(error_of([] { as_string_list(BufferedValue::array({"a", 1})); }),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of([] { as_string_map(BufferedValue::array()); }), "invalid type: sequence, expected a map");
  // A captured map is a list of pairs and can hold the same key twice. The conversion to a string
  // map lets the later pair win, so "K" gives "2".
  BufferedMap m;
  m.emplace_back(BufferedValue("K"), BufferedValue("1"));
  m.emplace_back(BufferedValue("K"), BufferedValue("2"));
  EXPECT_EQ(as_string_map(BufferedValue(m)).at("K"), "2");
  // A key that is not a string is refused; 8080 is not turned into text.
  m.emplace_back(BufferedValue(8080), BufferedValue("x"));
  EXPECT_EQ(error_of([&] { as_string_map(BufferedValue(m)); }), "invalid type: integer `8080`, expected a string");
}

TEST(CapturedValues, ObjectHelpers) {
  BufferedValue v = BufferedValue::object({{"type", "string"}});
  // Setting a key that exists replaces its value instead of adding a pair, hence two entries after
  // three writes.
  v.set("format", "int32").set("type", "integer");
  ASSERT_EQ(v.map().size(), 2u);
  EXPECT_EQ(v.find("type")->text(), "integer");
  EXPECT_EQ(v.find("none"), nullptr);
  BufferedValue list = BufferedValue::array();
  list.push(1).push("x");
  EXPECT_EQ(list.list().size(), 2u);
  // The sign decides the kind, not the C++ type: a signed 7 is stored as unsigned, and only
  // negative numbers are stored as signed.
  EXPECT_EQ(BufferedValue(std::int64_t{7}).kind(), BufferedValue::Kind::unsigned_integer);
  EXPECT_EQ(BufferedValue(std::int64_t{-7}).kind(), BufferedValue::Kind::signed_integer);
}

}  // namespace
}  // namespace orvanta::doc
