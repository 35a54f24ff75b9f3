// Reader: the one interface through which every record reads itself from a document, whatever
// the document's format. A record's reader is a function `static T deserialize(doc::Reader&)` that
// pulls values and throws doc::ReadError on the first fault; the entry points at the bottom run it
// over JSON text, JSON request bodies or YAML text and turn the exception into a DocError that
// carries the full message with its position.
//
// Positions follow one rule: an error without a position of its own is placed where the reader
// stands when the error leaves the record's code. Type and value errors are raised after the
// offending value was consumed (so they point just after it; a JSON array or object that is not
// read stands before its bracket), missing fields after the closing brace was consumed, duplicate
// fields right after the key and the white space after it (before the colon and the value).
// Syntax errors carry their own position: the offending byte.
//
// JSON positions: " at line L column C", LF counts lines from 1, the column counts the bytes read
// on that line (a syntax error counts its offending byte as read; at the end of the input the
// column is that of the last byte). YAML errors read "<path>: <message> at line L column C" where
// <path> joins the keys from the root with "." and writes sequence positions as "[i]"
// (services.web.args[0]); an error at the root has no path prefix. YAML lines and columns count
// from 1 and point at the start of the node being read: the value for errors about a value, the
// key for a key that is not a scalar, and the record's own mapping (with the record's path) for
// the record's own errors (duplicate and missing fields, errors of a flattened part). libyaml's
// syntax errors keep libyaml's own text and positions and get no path.
//
// Request bodies (JsonMode::body) also report the path of the failing value in DocError::path, in
// the same form ("services.web.port", "[1]", "." for the root); a record's own errors carry the
// record's path. DocError::category tells syntax and end-of-input failures from data failures.
//
// Both readers accept at most 127 (JSON) / 128 (YAML) nested containers, also inside skipped and
// captured values; one more fails with "recursion limit exceeded".
//
// Memory: one read holds at most kReadBudgetBytes (the YAML node tree included). Every value that
// reading hands out costs its bytes: a captured value kHeldValueBytes plus its text, a text or a
// key read by a record sizeof(std::string) plus its text, and a YAML alias the bytes its anchored
// node would cost captured whole, charged when the alias is entered (an alias bomb fails at once,
// before anything is expanded). Past the budget reading fails with "repetition limit exceeded",
// so no input can make a read hold more than the budget whatever its shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document/value.h"
#include "error.h"

namespace orvanta::doc {

inline constexpr std::size_t kReadBudgetBytes = std::size_t{48} << 20;
// A captured value beyond its text: the value itself plus the slack of the vector holding it,
// which holds up to three times its items' size while it grows.
inline constexpr std::size_t kHeldValueBytes = 128;

// What the next value of a document is.
enum class ValueKind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, text, sequence, map };

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Format format() const = 0;

  // The kind of the next value, without consuming it (JSON syntax errors surface here). In YAML a
  // plain scalar is typed by the core schema; an empty plain scalar is null.
  virtual ValueKind peek() = 0;
  // YAML only: the next value is an empty plain scalar (a key followed by nothing).
  virtual bool peek_empty() { return false; }
  // The next value makes an optional field absent: JSON null; in YAML an empty plain scalar or one
  // of the unquoted words ~, null, Null, NULL. Does not consume it; call skip() when true.
  virtual bool peek_absent() = 0;
  // YAML only: the tag of the next value as the loader resolved it (a local tag keeps its "!":
  // "!always"; a "!!str" tag reads "tag:yaml.org,2002:str"), empty when it has none. Does not
  // consume the value.
  virtual std::string_view peek_tag() { return {}; }

  // Consumes the next value and throws "invalid type: <found>, expected <expected>". Not virtual:
  // g++ ignores [[noreturn]] on calls through a virtual function when checking callers' returns.
  [[noreturn]] void fail_invalid_type(std::string_view expected) {
    raise_invalid_type(expected);
    std::abort();  // not reached: every reader's raise_invalid_type throws
  }

  // Text of a field the record reads itself. JSON: a string. YAML: the text of any scalar exactly
  // as written (version: 1.0 is "1.0", label: ~ is "~", an empty value is ""); a sequence or a
  // mapping fails. `expected` names the expectation in the invalid-type message.
  virtual std::string read_text(std::string_view expected = "a string") = 0;
  // A boolean ("a boolean").
  virtual bool read_bool(std::string_view expected = "a boolean") = 0;
  // An unsigned integer no larger than `max`; a negative or larger integer fails with
  // "invalid value: integer `N`, expected <expected>", any other kind with invalid type.
  virtual std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) = 0;
  // A signed integer within [min, max], messages as for read_unsigned.
  virtual std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected) = 0;
  // A number read as floating point (integers convert), for f32/f64 fields.
  virtual double read_float(std::string_view expected) = 0;

  // Reads the next value for well-formedness only and drops it (unknown keys).
  virtual void skip() = 0;
  // Captures the next value whole.
  virtual BufferedValue capture() = 0;

  // Containers. begin_map accepts a map; in YAML an empty plain scalar reads as an empty map.
  // next_key returns false once the end of the map is consumed; otherwise the key's value is next.
  // In YAML a key that is a mapping or a sequence fails with invalid type, expected "field identifier"
  // (key_expected lets a map of names say what it expects instead).
  virtual void begin_map(std::string_view expected) = 0;
  virtual bool next_key(std::string& key, std::string_view key_expected = "field identifier") = 0;
  virtual void begin_sequence(std::string_view expected) = 0;
  // Returns false once the end of the sequence is consumed; otherwise an element is next.
  virtual bool next_element() = 0;
  // Consumes the end of a sequence whose expected elements were all read (the array form of a
  // record); anything more fails with "trailing characters" (JSON: at the extra element).
  virtual void end_sequence() {
    if (next_element()) throw ReadError("trailing characters", ReadError::Category::syntax);
  }

  // A record: a map, or (JSON only, when sequence_allowed) an array of its fields in order.
  // Returns true for the map form. Any other value fails with invalid type.
  virtual bool begin_record(std::string_view expected, bool sequence_allowed) = 0;

  // The text of the error with the reader's current position or path added.
  virtual std::string locate(const ReadError& e) = 0;

  // JSON request bodies record the path of the value that failed; other readers return {}.
  virtual std::string failing_path() const { return {}; }

 protected:
  // fail_invalid_type of the format; must throw ReadError.
  [[noreturn]] virtual void raise_invalid_type(std::string_view expected) = 0;

  // Takes `bytes` from the read's budget; false (and the budget spent) when they do not fit.
  bool hold(std::uint64_t bytes) {
    if (bytes > budget_) {
      budget_ = 0;
      return false;
    }
    budget_ -= bytes;
    return true;
  }
  std::uint64_t budget_ = kReadBudgetBytes;
};

// The message of a read past its memory budget.
inline constexpr const char* kRepetitionLimit = "repetition limit exceeded";

// Reads the fields of one record, JSON object / YAML mapping (and the JSON array form where the
// record has one), enforcing the rules every record shares:
//   - a known key given twice fails at its second occurrence, before its value is read;
//   - unknown keys are reported as kUnknown: the caller must skip() or capture() their value;
//   - finish() raises "missing field" for the first unseen required field in field order, after the
//     whole object was read;
//   - array form: element i is field i; fewer than `min_elements` elements fail with
//     "invalid length n, expected struct X with N elements" (N = number of fields); an element
//     beyond the last field fails with "trailing characters".
class RecordReader {
 public:
  static constexpr int kUnknown = -1;

  struct Options {
    bool sequence_form = false;        // the JSON array form is accepted
    std::size_t min_elements = 0;      // with sequence_form: elements that must be present
  };

  // struct_name is the record's type name ("Manifest"); expected texts read "struct Manifest".
  RecordReader(Reader& reader, std::string_view struct_name, std::span<const std::string_view> fields,
               Options options);
  RecordReader(Reader& reader, std::string_view struct_name, std::span<const std::string_view> fields)
      : RecordReader(reader, struct_name, fields, Options{}) {}

  // The next field: its index in `fields`, kUnknown for an unknown key, or nullopt at the end.
  std::optional<int> next();
  // The key text of the current entry (map form).
  const std::string& key() const { return key_; }
  bool seen(int field) const { return seen_[static_cast<std::size_t>(field)]; }
  bool is_sequence() const { return !map_form_; }
  // Throws "missing field" for the first field of `required` (in field order) that was not seen.
  void finish(std::initializer_list<int> required) const;

  Reader& reader() { return reader_; }

 private:
  Reader& reader_;
  std::string struct_name_;
  std::span<const std::string_view> fields_;
  Options options_;
  bool map_form_ = true;
  bool ended_ = false;  // the end of the object or array was consumed
  std::size_t index_ = 0;
  std::string key_;
  std::vector<bool> seen_;
};

// A tag-dispatched form (the service type, the health-check method, the health status): finds the
// tag among leftover entries. Tag rules: text naming a variant; an unsigned integer i < count picks
// the variant at position i, i >= count fails with invalid value "variant index 0 <= i < count";
// any other kind fails with invalid type "variant identifier"; a second tag fails with
// "duplicate field `<tag>`"; no tag fails with "missing field `<tag>`". Returns the variant's
// position and moves every other entry, in order, into `rest`.
std::size_t find_tag(const LeftoverEntries& entries, std::string_view tag_key,
                     std::initializer_list<std::string_view> variants, LeftoverEntries& rest);

// Reads a record's fields from leftover entries (a flattened part): like RecordReader over a map,
// with the entries as the map.
class EntriesReader {
 public:
  EntriesReader(const LeftoverEntries& entries, std::span<const std::string_view> fields);
  // The next known field's index, kUnknown (RecordReader::kUnknown) for others, nullopt at the end;
  // throws "duplicate field" for a known key seen before.
  std::optional<int> next();
  const BufferedValue& value() const { return (*entries_)[pos_ - 1].second; }
  const std::string& key() const { return (*entries_)[pos_ - 1].first; }
  bool seen(int field) const { return seen_[static_cast<std::size_t>(field)]; }
  void finish(std::initializer_list<int> required) const;

 private:
  const LeftoverEntries* entries_;
  std::span<const std::string_view> fields_;
  std::size_t pos_ = 0;
  std::vector<bool> seen_;
};

// ---- Field readers shared by records (each throws ReadError with the exact message) ---------

std::string read_string(Reader& r);                                        // "a string"
std::optional<std::string> read_optional_string(Reader& r);               // absent for null
std::uint16_t read_u16(Reader& r);
std::uint32_t read_u32(Reader& r);
std::uint64_t read_u64(Reader& r);
float read_f32(Reader& r);
std::vector<std::string> read_string_list(Reader& r);                     // "a sequence"
std::unordered_map<std::string, std::string> read_string_map(Reader& r);  // "a map"

// ---- Entry points ---------------------------------------------------------------------------

struct DocError {
  std::string message;  // full text with position
  ReadError::Category category = ReadError::Category::data;
  std::string path;     // request bodies: path of the failing value ("services.web.port", "[0]")
  std::string to_string() const { return message; }
};

enum class JsonMode : std::uint8_t {
  document,  // text and stored bytes: only whitespace may follow the value ("trailing characters")
  body,      // request bodies: nothing after the value is examined; the failing path is recorded
};

// Runs `read` over the input; the first ReadError becomes the DocError.
Result<void, DocError> run_json(std::string_view input, JsonMode mode, const std::function<void(Reader&)>& read);
Result<void, DocError> run_yaml(std::string_view input, const std::function<void(Reader&)>& read);

template <typename T>
Result<T, DocError> from_json(std::string_view input, JsonMode mode = JsonMode::document) {
  std::optional<T> out;
  auto r = run_json(input, mode, [&](Reader& reader) { out.emplace(T::deserialize(reader)); });
  if (!r.ok()) return std::move(r).error();
  return std::move(*out);
}

template <typename T>
Result<T, DocError> from_yaml(std::string_view input) {
  std::optional<T> out;
  auto r = run_yaml(input, [&](Reader& reader) { out.emplace(T::deserialize(reader)); });
  if (!r.ok()) return std::move(r).error();
  return std::move(*out);
}

}  // namespace orvanta::doc
