// BufferedValue: one document value captured whole before its type is known (the leftover keys
// of a record with a flattened part, and the building block of OpenAPI schema values).
//
// Kinds are fixed by the document's own syntax at capture time: in JSON a number is a number and
// only a string is text; in YAML a plain scalar follows the YAML 1.2 core schema (8080 is an
// unsigned integer, true a boolean, ~ and an empty value null) and only other plain scalars and
// quoted scalars are text. The format a value came from is kept, because the wording of error
// messages differs ("null" in JSON, "unit value" in YAML).
//
// The conversion functions below (as_string, as_u16, ...) read a captured value as a field of a
// record and throw ReadError with the exact "invalid type"/"invalid value" texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace orvanta::doc {

enum class Format : std::uint8_t { json, yaml };

// A reading failure raised inside the document layer and by record readers. It carries the bare
// message ("missing field `version`"); the reader that drives the document adds the position
// (" at line L column C") or, for YAML, the key path and position, when the error leaves it.
// Lines and columns as the readers report them (both count from 1).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

class ReadError : public std::runtime_error {
 public:
  enum class Category : std::uint8_t { syntax, data, eof };
  explicit ReadError(std::string message, Category category = Category::data)
      : std::runtime_error(std::move(message)), category_(category) {}
  Category category() const { return category_; }

  // A position of the error's own (a syntax error's offending byte, a YAML key), reported instead
  // of the place where the reader stands.
  ReadError& at(TextPosition p) {
    position_ = p;
    return *this;
  }
  const std::optional<TextPosition>& position() const { return position_; }
  // The message is complete as it stands (a parser's text with its own positions): the reader
  // adds neither position nor path.
  ReadError& complete() {
    complete_ = true;
    return *this;
  }
  bool is_complete() const { return complete_; }

 private:
  Category category_;
  std::optional<TextPosition> position_;
  bool complete_ = false;
};

class BufferedValue;
using BufferedMap = std::vector<std::pair<BufferedValue, BufferedValue>>;
using BufferedList = std::vector<BufferedValue>;

class BufferedValue {
 public:
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, text, list, map };

  BufferedValue() = default;  // null
  BufferedValue(std::nullptr_t) {}
  BufferedValue(bool b) : v_(b) {}
  BufferedValue(std::uint64_t u) : v_(u) {}
  BufferedValue(int i) : BufferedValue(static_cast<std::int64_t>(i)) {}
  BufferedValue(std::uint32_t u) : v_(static_cast<std::uint64_t>(u)) {}
  // Non-negative values are stored as unsigned, as a document reader would capture them.
  BufferedValue(std::int64_t i) {
    if (i >= 0) v_ = static_cast<std::uint64_t>(i); else v_ = i;
  }
  BufferedValue(double d) : v_(d) {}
  BufferedValue(std::string s) : v_(std::move(s)) {}
  BufferedValue(std::string_view s) : v_(std::string(s)) {}
  BufferedValue(const char* s) : v_(std::string(s)) {}
  BufferedValue(BufferedList l) : v_(std::move(l)) {}
  BufferedValue(BufferedMap m) : v_(std::move(m)) {}

  // An object with text keys, in the given order: object({{"type", "string"}, {"format", "int32"}}).
  static BufferedValue object(std::initializer_list<std::pair<std::string_view, BufferedValue>> members = {});
  static BufferedValue array(std::initializer_list<BufferedValue> items = {});

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_text() const { return kind() == Kind::text; }
  bool is_map() const { return kind() == Kind::map; }
  bool is_list() const { return kind() == Kind::list; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const BufferedList& list() const { return std::get<BufferedList>(v_); }
  BufferedList& list() { return std::get<BufferedList>(v_); }
  const BufferedMap& map() const { return std::get<BufferedMap>(v_); }
  BufferedMap& map() { return std::get<BufferedMap>(v_); }

  // Object helpers for values built in code (schemas): the member with a text key, or null.
  const BufferedValue* find(std::string_view key) const;
  // Appends a member (or replaces the value of an existing text key). The value must be a map.
  BufferedValue& set(std::string_view key, BufferedValue value);
  // Appends an item. The value must be a list.
  BufferedValue& push(BufferedValue value);

  // The format the value was captured from (json for values built in code).
  Format format() const { return format_; }
  void set_format(Format f);  // sets it on this value and everything inside it

  friend bool operator==(const BufferedValue& a, const BufferedValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, BufferedList, BufferedMap> v_;
  Format format_ = Format::json;
};

// The (key, value) pairs of one object that a record's reader did not claim, in document order,
// duplicates kept. Keys are always text (a YAML key 8080 is the text "8080").
using LeftoverEntries = std::vector<std::pair<std::string, BufferedValue>>;

// ---- Message builders (the wording of every reading error) ----------------------------------

// "<found>" for a captured value: "null" (JSON) / "unit value" (YAML), "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const BufferedValue& v);
// The debug form of a text: in double quotes, with backslash escapes for the quote, the backslash
// and control characters, C1 controls included ("a\"b", "line\n", "\u{1b}").
std::string debug_quote(std::string_view text);
// The found-part for a string: string "x" with the text in its debug form.
std::string describe_string(std::string_view s);
// The found-part for a floating-point number: "floating point `1.0`" (always with a point).
std::string describe_float(double d);

std::string invalid_type(std::string_view found, std::string_view expected);    // "invalid type: F, expected E"
std::string invalid_value(std::string_view found, std::string_view expected);   // "invalid value: F, expected E"
std::string invalid_length(std::size_t n, std::string_view expected);           // "invalid length N, expected E"
std::string missing_field(std::string_view name);                               // "missing field `name`"
std::string duplicate_field(std::string_view name);                             // "duplicate field `name`"
// "unknown variant `t`, expected `a`" / "... expected `a` or `b`" / "... expected one of `a`, `b`, `c`"
std::string unknown_variant(std::string_view tag, std::initializer_list<std::string_view> variants);
// "unknown variant `t`, there are no variants" is never needed; variants is never empty.

// ---- Reading captured values as record fields --------------------------------------------------
// Each throws ReadError with the invalid-type / invalid-value message on a mismatch.

std::string as_string(const BufferedValue& v);                               // "a string"
bool as_boolean(const BufferedValue& v);                                     // "a boolean"
std::uint16_t as_u16(const BufferedValue& v);                                // "u16"
std::uint32_t as_u32(const BufferedValue& v);                                // "u32"
std::uint64_t as_u64(const BufferedValue& v);                                // "u64"
float as_f32(const BufferedValue& v);                                        // "f32"
std::vector<std::string> as_string_list(const BufferedValue& v);             // "a sequence", items "a string"
// Later keys replace earlier ones.
std::unordered_map<std::string, std::string> as_string_map(const BufferedValue& v);  // "a map", entries "a string"

}  // namespace orvanta::doc
