/*
 * Turns write calls into JSON text appended straight to the caller's string. Commas and
 * indentation depend on a stack with one item count per open container: before_value() handles
 * them for array elements, key() for object members, and after_key_ tells before_value() that the
 * key has already done so. Captured values recurse through the same calls, with keys that are not
 * text converted to text first. The caller has to pair begin and end calls and write one value
 * after each key.
 */
#include "document/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "document/float_text.h"

namespace orvanta::doc {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

// Unescaped text is copied in runs: start marks the first byte not yet written, and a run is
// flushed only at an escape or at the end. s must not view out's own buffer, since the reserve may
// move it.
void append_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  for (;;) {
    // Eight bytes at a time while none of them needs an escape (a control character, '"' or
    // '\\'): most texts have none at all.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
      // Each term sets a byte's high bit when that byte is below 0x20, a quote or a backslash: for
      // '\n', 0x0a - 0x20 wraps to 0xea, and ~0x0a keeps the bit. The ~ parts keep bytes of 0x80
      // and up from matching by themselves. A borrow from a lower byte can flag a harmless
      // neighbour, which costs only a pass through the byte loop.
      const std::uint64_t hit = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
      if (hit & kHigh) break;
      i += 8;
    }
    // Covers the block that stopped the scan, or the last bytes when fewer than eight remain;
    // after a full block the outer loop returns to the fast scan.
    const std::size_t stop = std::min(s.size(), i + 8);
    for (; i < stop; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (!needs_escape(c)) continue;
      out.append(s.data() + start, i - start);
      start = i + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
    }
    if (i >= s.size()) break;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// Kept apart from the double version because widening first would lengthen the text: 0.1f as a
// double needs 0.10000000149011612.
std::string format_f32(float f) {
  if (!std::isfinite(f)) return "null";
  std::string out;
  detail::append_compact(out, detail::shortest(f), 13, -6);
  return out;
}

std::string format_f64(double d) {
  if (!std::isfinite(d)) return "null";
  std::string out;
  detail::append_compact(out, detail::shortest(d), 16, -5);
  return out;
}

std::string json_key_text(const BufferedValue& key) {
  switch (key.kind()) {
    case BufferedValue::Kind::text: return key.text();
    case BufferedValue::Kind::null: return "null";
    case BufferedValue::Kind::boolean: return key.as_bool() ? "true" : "false";
    case BufferedValue::Kind::unsigned_integer: return std::to_string(key.as_unsigned());
    case BufferedValue::Kind::signed_integer: return std::to_string(key.as_signed());
    case BufferedValue::Kind::floating: return format_f64(key.as_double());
    // Lists and maps get a writer of their own, so the nesting state of the document being written
    // is untouched. The result is still unquoted: key() escapes it, so a key [1,"a"] comes out as
    // "[1,\"a\"]".
    default: {
      std::string out;
      JsonWriter(out).value(key);
      return out;
    }
  }
}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

void JsonWriter::before_value() {
  // key() has already written the comma and indentation and counted the member, so only the flag
  // is cleared; going on would put a comma between key and value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back() > 0) out_ += ',';
  if (pretty_) newline_indent();
  ++stack_.back();
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back(0);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // The count is read before the pop, and the pop comes before the indentation so that the bracket
  // lines up with the parent level. Needs an open container.
  std::size_t items = stack_.back();
  stack_.pop_back();
  if (pretty_ && items > 0) newline_indent();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(0);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  std::size_t items = stack_.back();
  stack_.pop_back();
  if (pretty_ && items > 0) newline_indent();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  if (stack_.back() > 0) out_ += ',';
  if (pretty_) newline_indent();
  ++stack_.back();
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t u) {
  before_value();
  // The longest outputs, UINT64_MAX and INT64_MIN, take 20 characters, so to_chars cannot run out
  // of room and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t i) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::number(float f) {
  before_value();
  out_ += format_f32(f);
  return *this;
}

JsonWriter& JsonWriter::number(double d) {
  before_value();
  out_ += format_f64(d);
  return *this;
}

JsonWriter& JsonWriter::value(const BufferedValue& v) {
  switch (v.kind()) {
    case BufferedValue::Kind::null: return null();
    case BufferedValue::Kind::boolean: return boolean(v.as_bool());
    case BufferedValue::Kind::unsigned_integer: return number(v.as_unsigned());
    case BufferedValue::Kind::signed_integer: return number(v.as_signed());
    case BufferedValue::Kind::floating: return number(v.as_double());
    case BufferedValue::Kind::text: return string(v.text());
    case BufferedValue::Kind::list:
      begin_array();
      for (const auto& item : v.list()) value(item);
      return end_array();
    case BufferedValue::Kind::map:
      begin_object();
      // Entries are written as they come, so keys that become the same text, such as 1 and "1",
      // both appear.
      for (const auto& [k, item] : v.map()) {
        if (k.is_text()) key(k.text());
        else key(json_key_text(k));
        value(item);
      }
      return end_object();
  }
  return *this;
}

}  // namespace orvanta::doc
