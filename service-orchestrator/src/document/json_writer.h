// JsonWriter: appends JSON to a string, compact (no whitespace) or pretty (two spaces per level,
// ": " after keys, empty containers as {} and []). Members come out in the order they are written.
// Strings escape only '"', '\\' and control characters (\b \f \n \r \t, others as \u00XX); '/' and
// non-ASCII text are written as they are. Floating-point numbers are written in their shortest
// round-trip form with a decimal point or exponent (1.1, 1.0, 1e20, 1.5e-7); NaN and infinities as
// null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "document/value.h"

namespace orvanta::doc {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // A member key inside an object; the member's value is written next.
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view s);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  JsonWriter& number(std::uint64_t u);
  JsonWriter& number(std::int64_t i);
  JsonWriter& number(std::uint32_t u) { return number(static_cast<std::uint64_t>(u)); }
  JsonWriter& number(std::uint16_t u) { return number(static_cast<std::uint64_t>(u)); }
  JsonWriter& number(int i) { return number(static_cast<std::int64_t>(i)); }
  JsonWriter& number(float f);   // shortest form of the 32-bit value
  JsonWriter& number(double d);  // shortest form of the 64-bit value
  // A captured value, members in their order.
  JsonWriter& value(const BufferedValue& v);

  // Convenience: key then value.
  template <typename V>
  JsonWriter& member(std::string_view k, const V& v) {
    key(k);
    write_value(v);
    return *this;
  }

 private:
  void write_value(std::string_view s) { string(s); }
  void write_value(const std::string& s) { string(s); }
  void write_value(const char* s) { string(s); }
  void write_value(bool b) { boolean(b); }
  template <typename N>
  void write_value(const N& n) requires std::is_arithmetic_v<N> { number(n); }
  void write_value(const BufferedValue& v) { value(v); }
  // An absent optional value is written as null.
  template <typename V>
  void write_value(const std::optional<V>& v) {
    if (v) {
      write_value(*v);
    } else {
      null();
    }
  }

  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  // One entry per open container: number of items written so far.
  std::vector<std::size_t> stack_;
  bool after_key_ = false;
};

// Appends s as a JSON string literal (with quotes).
void append_json_string(std::string& out, std::string_view s);
// The member-key text of a captured key: text as it is, other scalars as their JSON text,
// containers as their compact JSON.
std::string json_key_text(const BufferedValue& key);
// Shortest round-trip text of a float / double in the JSON writer's form.
std::string format_f32(float f);
std::string format_f64(double d);

// Compact JSON of a string-to-string map ({"THEME":"dark"}), members in the map's order.
template <typename Map>
std::string string_map_to_json(const Map& map) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  for (const auto& [k, v] : map) w.key(k).string(v);
  w.end_object();
  return out;
}

}  // namespace orvanta::doc
