/*
 * Provides the tree operations of a buffered document value, the error texts for values that do
 * not fit, and typed readers over captured values. Each reader checks the value's kind and either
 * returns the content or throws a ReadError, whose text joins a description of what was found with
 * the phrase for what was expected. Maps are searched linearly and keep their members in insertion
 * order.
 */
#include "document/value.h"

#include <cmath>
#include <cstdio>

#include "document/float_text.h"

namespace orvanta::doc {

// ---- BufferedValue ------------------------------------------------------------------------------

BufferedValue BufferedValue::object(std::initializer_list<std::pair<std::string_view, BufferedValue>> members) {
  BufferedMap map;
  map.reserve(members.size());
  // Members are copied, because the elements of an initializer list are const. Repeated keys are
  // not merged: both stay in the map, and find returns the first.
  for (const auto& [k, v] : members) map.emplace_back(BufferedValue(k), v);
  return BufferedValue(std::move(map));
}

BufferedValue BufferedValue::array(std::initializer_list<BufferedValue> items) {
  return BufferedValue(BufferedList(items));
}

const BufferedValue* BufferedValue::find(std::string_view key) const {
  // A value that is not a map gives the same null as an absent key. Otherwise the result points
  // into this value's own map, so it must not outlive that entry.
  if (!is_map()) return nullptr;
  for (const auto& [k, v] : map()) {
    if (k.is_text() && k.text() == key) return &v;
  }
  return nullptr;
}

BufferedValue& BufferedValue::set(std::string_view key, BufferedValue value) {
  auto& members = map();
  for (auto& [k, v] : members) {
    if (k.is_text() && k.text() == key) {
      // Replacing in place keeps the member's position, so setting a key again does not change the
      // order in which members are written.
      v = std::move(value);
      return *this;
    }
  }
  members.emplace_back(BufferedValue(key), std::move(value));
  return *this;
}

BufferedValue& BufferedValue::push(BufferedValue value) {
  list().push_back(std::move(value));
  return *this;
}

void BufferedValue::set_format(Format f) {
  format_ = f;
  if (is_list()) {
    for (auto& item : list()) item.set_format(f);
  } else if (is_map()) {
    for (auto& [k, v] : map()) {
      // Keys are marked as well as values, since describe looks at the format of the single value
      // it is given, and a key can be that value.
      k.set_format(f);
      v.set_format(f);
    }
  }
}

// ---- Message builders ---------------------------------------------------------------------------

std::string describe_float(double d) {
  std::string text = detail::positional(d);
  // Keeps a whole number recognisable as a float: the text "3" becomes "3.0". Infinities and NaN
  // are left without a suffix.
  if (std::isfinite(d) && text.find('.') == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    char buf[16];
    switch (c) {
      // Here continue moves on to the next character of the loop, skipping the control-character
      // handling below the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // C1 control characters (U+0080 to U+009F) are not printable either.
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      // In this range the second byte equals the code point (c2 85 is U+0085). Stepping over it
      // keeps it from being copied again as a stray byte.
      ++i;
    } else {
      // Bytes of other multi-byte characters pass through one at a time, unchanged, so the
      // characters come out whole.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string describe_string(std::string_view s) { return "string " + debug_quote(s); }

std::string describe(const BufferedValue& v) {
  switch (v.kind()) {
    // Null is the one kind whose wording depends on the format the value was marked with.
    case BufferedValue::Kind::null: return v.format() == Format::yaml ? "unit value" : "null";
    case BufferedValue::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case BufferedValue::Kind::unsigned_integer: return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case BufferedValue::Kind::signed_integer: return "integer `" + std::to_string(v.as_signed()) + "`";
    case BufferedValue::Kind::floating: return describe_float(v.as_double());
    case BufferedValue::Kind::text: return describe_string(v.text());
    case BufferedValue::Kind::list: return "sequence";
    case BufferedValue::Kind::map: return "map";
  }
  return "unknown";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(n) + ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out += name;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out += name;
  out += '`';
  return out;
}

std::string unknown_variant(std::string_view tag, std::initializer_list<std::string_view> variants) {
  std::string out = "unknown variant `";
  out += tag;
  out += "`, ";
  if (variants.size() == 0) {
    out += "there are no variants";
    return out;
  }
  out += "expected ";
  // One variant reads "expected `a`", two read "expected `a` or `b`", and three read "expected one
  // of `a`, `b`, `c`".
  if (variants.size() > 2) out += "one of ";
  std::size_t i = 0;
  for (auto v : variants) {
    if (i > 0) out += variants.size() == 2 ? " or " : ", ";
    out += '`';
    out += v;
    out += '`';
    ++i;
  }
  return out;
}

// ---- Reading captured values --------------------------------------------------------------------

namespace {

[[noreturn]] void fail_type(const BufferedValue& v, std::string_view expected) {
  throw ReadError(invalid_type(describe(v), expected));
}

std::uint64_t unsigned_up_to(const BufferedValue& v, std::uint64_t max, std::string_view expected) {
  switch (v.kind()) {
    case BufferedValue::Kind::unsigned_integer:
      if (v.as_unsigned() > max) throw ReadError(invalid_value(describe(v), expected));
      return v.as_unsigned();
    // A value of the signed kind is refused whatever number it holds, and as a bad value, not a
    // wrong type: -1 read as u16 gives "invalid value: integer `-1`, expected u16".
    case BufferedValue::Kind::signed_integer:
      throw ReadError(invalid_value(describe(v), expected));
    default:
      fail_type(v, expected);
  }
}

}  // namespace

std::string as_string(const BufferedValue& v) {
  if (!v.is_text()) fail_type(v, "a string");
  return v.text();
}

bool as_boolean(const BufferedValue& v) {
  if (v.kind() != BufferedValue::Kind::boolean) fail_type(v, "a boolean");
  return v.as_bool();
}

// The limit is enforced before the cast, so nothing is cut off: 70000 throws instead of wrapping
// to 4464.
std::uint16_t as_u16(const BufferedValue& v) { return static_cast<std::uint16_t>(unsigned_up_to(v, 0xffff, "u16")); }
std::uint32_t as_u32(const BufferedValue& v) {
  return static_cast<std::uint32_t>(unsigned_up_to(v, 0xffffffffu, "u32"));
}
std::uint64_t as_u64(const BufferedValue& v) { return unsigned_up_to(v, UINT64_MAX, "u64"); }

float as_f32(const BufferedValue& v) {
  switch (v.kind()) {
    // Integers are accepted where a float is expected. Above 16777216 a float cannot hold every
    // integer, so large ones may be rounded.
    case BufferedValue::Kind::unsigned_integer: return static_cast<float>(v.as_unsigned());
    case BufferedValue::Kind::signed_integer: return static_cast<float>(v.as_signed());
    case BufferedValue::Kind::floating: return static_cast<float>(v.as_double());
    default: fail_type(v, "f32");
  }
}

std::vector<std::string> as_string_list(const BufferedValue& v) {
  if (!v.is_list()) fail_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.list().size());
  // The first item that is not text ends the read, and the error describes that item without
  // giving its position.
  for (const auto& item : v.list()) out.push_back(as_string(item));
  return out;
}

std::unordered_map<std::string, std::string> as_string_map(const BufferedValue& v) {
  if (!v.is_map()) fail_type(v, "a map");
  std::unordered_map<std::string, std::string> out;
  for (const auto& [key, value] : v.map()) {
    // The key is converted before its value, so an entry with both wrong is reported for its key.
    std::string k = as_string(key);
    // When a key occurs twice the last value wins, unlike find, which returns the first.
    out.insert_or_assign(std::move(k), as_string(value));
  }
  return out;
}

}  // namespace orvanta::doc
