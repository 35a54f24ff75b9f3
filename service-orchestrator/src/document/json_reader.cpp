/*
 * Reads JSON on demand: the caller asks for the next key, element or typed value, and one cursor,
 * cur_, moves over the input. Open containers form a stack of frames, whose pending flag says that
 * a child's value is still unread; before_value clears it and takes the colon, while next_key and
 * next_element skip a child left pending. Failures are thrown as ReadError, syntax errors with
 * their position and type errors without one, so that locate fills in the cursor. Only capture
 * builds a tree of values.
 */
#include "document/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "document/utf8.h"

namespace orvanta::doc {

namespace {

using Category = ReadError::Category;

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when the 8 bytes hold a '"', a '\\' or a byte below 0x20.
inline bool has_stop_byte(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // Nonzero exactly when some byte of x is zero; the XOR below turns the wanted character into
  // such a byte. In the range test, ~v leaves out bytes from 0x80 up, so UTF-8 text doesn't stop
  // the scan. A borrow can mark a neighbouring byte too, but only above a real match, so the yes
  // or no answer holds.
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return has_zero(v ^ (ones * '"')) | has_zero(v ^ (ones * '\\')) | ((v - ones * 0x20) & ~v & highs);
}

// The first byte carries the length and the top bits, each later one six more bits: U+00E9 becomes
// C3 A9. There is no check for surrogates or values above U+10FFFF; parse_escape keeps both out.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The -1 must be tested before the result is added into a number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Keeps pointers into the input instead of a copy, so the text must outlive the reader. Keys are
// recorded for failing_path in body mode only.
JsonReader::JsonReader(std::string_view input, JsonMode mode)
    : begin_(input.data()), cur_(input.data()), end_(input.data() + input.size()),
      track_path_(mode == JsonMode::body) {}

// ---- Positions and errors -----------------------------------------------------------------------

TextPosition JsonReader::position_of(const char* p) const {
  TextPosition pos;
  const char* line_start = begin_;
  // memchr jumps from one newline to the next, and the loop's ++q steps past the one found. Lines
  // are counted from the start of the input on demand, so reading itself bears no cost for them.
  for (const char* q = begin_; q < p; ++q) {
    q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(p - q)));
    if (q == nullptr) break;
    ++pos.line;
    line_start = q + 1;
  }
  // Counted in bytes since the last newline, not in characters.
  pos.column = static_cast<std::size_t>(p - line_start);
  return pos;
}

// Always throws. Callers rely on this: many have no return after it, or go on to dereference a
// pointer it has just ruled on.
void JsonReader::fail_at(const char* p, const char* message, Category category) const {
  throw ReadError(message, category).at(position_of(p));
}

// Turns a refusal by hold into an error at the cursor, so that callers needn't test a result.
void JsonReader::hold_here(std::uint64_t bytes) {
  if (!hold(bytes)) fail_at(cur_, kRepetitionLimit);
}

// Places the error just after the offending byte, so a bad first byte of a line is column 1. At
// the end of input the position stays at the end.
void JsonReader::fail_byte(const char* p, const char* message, Category category) const {
  fail_at(p < end_ ? p + 1 : end_, message, category);
}

// An error without its own position gets that of cur_, so this has to run before the reader moves
// on. Complete errors are returned unchanged.
std::string JsonReader::locate(const ReadError& e) {
  std::string out = e.what();
  if (e.is_complete()) return out;
  TextPosition pos = e.position() ? *e.position() : position_of(cur_);
  out += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
  return out;
}

std::string JsonReader::failing_path() const {
  if (!track_path_) return {};
  std::string path;
  for (std::size_t i = 0; i < frame_count_; ++i) {
    const Frame& f = frames_[i];
    // A frame counts only once its current child's value has begun; an error between children
    // therefore names the container. A failure in the second element under key "a" gives "a[1]".
    if (!f.started) continue;
    if (f.map) {
      if (!path.empty()) path += '.';
      path += f.key;
    } else {
      path += '[' + std::to_string(f.index) + ']';
    }
  }
  return path.empty() ? "." : path;
}

// ---- Lexical helpers ----------------------------------------------------------------------------

void JsonReader::before_value() {
  // A top-level value has no colon before it and no step in the path.
  if (frame_count_ == 0) return;
  Frame& f = frames_[frame_count_ - 1];
  // Clearing the flag makes repeated calls harmless: peek followed by a read calls this twice, but
  // the colon is taken once.
  if (f.pending) {
    f.pending = false;
    if (f.map) {
      skip_ws();
      if (cur_ == end_) fail_at(end_, kEofObject, Category::eof);
      if (*cur_ != ':') fail_byte(cur_, kExpectedColon);
      ++cur_;
    }
  }
  f.started = true;
}

// Skips white space but leaves the byte itself unread. On return cur_ is before end_, so callers
// may dereference it.
char JsonReader::next_byte() {
  skip_ws();
  if (cur_ == end_) fail_at(end_, kEofValue, Category::eof);
  return *cur_;
}

// Leaves the cursor alone, which lets peek use it. What follows the word isn't examined: in
// "nullx" the x is left for whichever call reads the next byte.
void JsonReader::check_literal(const char* p, std::string_view word) const {
  // p is at the first letter, which matched.
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p + i >= end_) fail_at(end_, kEofValue, Category::eof);
    if (p[i] != word[i]) fail_byte(p + i, kExpectedIdent);
  }
}

void JsonReader::consume_literal(std::string_view word) {
  check_literal(cur_, word);
  cur_ += word.size();
}

// Checks the JSON grammar by hand, since from_chars would also take forms such as "01", and
// returns kind, value and end without moving the cursor. Integers that fit 64 bits stay exact;
// everything else becomes a double.
JsonReader::Number JsonReader::scan_number(const char* p) const {
  Number n;
  const char* start = p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (p == end_) fail_at(end_, kEofValue, Category::eof);
  char c = *p++;
  std::uint64_t significand = 0;
  bool overflow = false;
  if (c == '0') {
    // A leading zero must stand alone, so "01" fails here.
    if (p < end_ && is_digit(*p)) fail_byte(p, kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (p < end_ && is_digit(*p)) {
      auto digit = static_cast<std::uint64_t>(*p - '0');
      // Tested before multiplying, so nothing wraps. After 1844674407370955161 a digit 5 still
      // fits, giving UINT64_MAX, while a 6 overflows. Further digits are still consumed, and the
      // number is then read as a double.
      if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++p;
    }
  } else {
    // p has already passed the bad byte, so fail_at gives the same position as fail_byte would.
    fail_at(p, kInvalidNumber);
  }
  bool floating = overflow;
  if (p < end_ && *p == '.') {
    floating = true;
    ++p;
    if (p == end_) fail_at(end_, kEofValue, Category::eof);
    if (!is_digit(*p)) fail_byte(p, kInvalidNumber);
    while (p < end_ && is_digit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    floating = true;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) fail_at(end_, kEofValue, Category::eof);
    // The increment comes before the failure, so here too the error stands after the bad byte.
    if (!is_digit(*p++)) fail_at(p, kInvalidNumber);
    while (p < end_ && is_digit(*p)) ++p;
  }
  n.end = p;
  if (!floating) {
    if (!negative) {
      n.kind = ValueKind::unsigned_integer;
      n.u = significand;
      return n;
    }
    // The unsigned subtraction wraps to the two's complement form, so a magnitude of 2^63 becomes
    // the smallest signed value without negating a signed number.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      n.kind = ValueKind::signed_integer;
      n.i = static_cast<std::int64_t>(0 - significand);
      return n;
    }
    // "-0" and magnitudes beyond the signed range are floating point.
  }
  n.kind = ValueKind::floating;
  double d = 0;
  auto res = std::from_chars(start, p, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow gives zero or a subnormal; overflow is an error.
    std::string text(start, p);
    // from_chars leaves d unchanged when out of range and doesn't say which way; strtod does.
    // "1e-400" comes back as zero and is accepted, "1e400" as infinity and is refused below.
    // strtod needs a terminated string, hence the copy.
    d = std::strtod(text.c_str(), nullptr);
  }
  if (std::isinf(d)) fail_at(p, kNumberOutOfRange);
  n.d = d;
  return n;
}

// Remembers the scan by cursor position, so a peek followed by a read scans the digits once. The
// reference is to cached_: it survives moving cur_ to n.end, but not the next scan.
const JsonReader::Number& JsonReader::number() {
  if (cached_at_ != cur_) {
    cached_ = scan_number(cur_);
    cached_at_ = cur_;
  }
  return cached_;
}

// Consumes all four characters before judging them, so an invalid digit is reported after the
// whole group. With fewer than four bytes left, the string counts as unfinished.
std::uint32_t JsonReader::hex4() {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    fail_at(end_, kEofString, Category::eof);
  }
  std::uint32_t n = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(cur_[i]);
    if (v < 0) ok = false;
    n = n * 16 + static_cast<std::uint32_t>(v < 0 ? 0 : v);
  }
  cur_ += 4;
  if (!ok) fail_at(cur_, kInvalidEscape);
  return n;
}

// Expects cur_ just after the backslash and leaves it after the whole escape, including the second
// half of a surrogate pair.
void JsonReader::parse_escape(std::string& out) {
  if (cur_ == end_) fail_at(end_, kEofString, Category::eof);
  char c = *cur_++;
  switch (c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: fail_at(cur_, kInvalidEscape);
  }
  std::uint32_t n = hex4();
  // A trailing surrogate can't come first.
  if (n >= 0xdc00 && n <= 0xdfff) fail_at(cur_, kLoneSurrogate);
  if (n < 0xd800 || n > 0xdbff) {
    append_utf8(out, n);
    return;
  }
  // A leading surrogate: a trailing one must follow as another \u escape.
  for (char expected : {'\\', 'u'}) {
    if (cur_ == end_) fail_at(end_, kEofString, Category::eof);
    if (*cur_++ != expected) fail_at(cur_, kEndOfHexEscape);
  }
  std::uint32_t n2 = hex4();
  if (n2 < 0xdc00 || n2 > 0xdfff) fail_at(cur_, kLoneSurrogate);
  // Each half gives ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding 0x10000
  // makes U+1F600.
  append_utf8(out, (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
}

void JsonReader::parse_string(std::string& out) {
  // cur_ is just after the opening quote.
  out.clear();
  for (;;) {
    // Plain text is copied in runs: p looks ahead for the next quote, backslash or control byte
    // while cur_ marks the start of the run.
    const char* p = cur_;
    while (end_ - p >= 8) {
      std::uint64_t v;
      // memcpy permits a load from an unaligned address.
      std::memcpy(&v, p, 8);
      if (has_stop_byte(v)) break;
      p += 8;
    }
    // Finds the exact stop byte within the block that ended the fast loop, and handles a tail of
    // fewer than eight bytes.
    while (p < end_) {
      auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p;
    }
    if (p == end_) fail_at(end_, kEofString, Category::eof);
    out.append(cur_, p);
    cur_ = p + 1;
    if (*p == '"') break;
    if (*p == '\\') {
      parse_escape(out);
      continue;
    }
    // Only a control byte can reach this point, and cur_ is already past it.
    fail_at(cur_, kControlCharacter);
  }
  // One check over the decoded text is enough, because escapes append well-formed sequences only.
  // The error stands after the closing quote.
  if (!is_valid_utf8(out)) fail_at(cur_, kInvalidCodePoint);
}

// ---- Containers ---------------------------------------------------------------------------------

void JsonReader::open(bool map) {
  // cur_ is at the bracket.
  if (depth_ >= kMaxDepth) fail_byte(cur_, kRecursionLimit);
  ++cur_;
  ++depth_;
  // Closing a container only lowers frame_count_, so old frames are reused and their state must be
  // reset here. The key may stay stale: the path ignores it until `started` is set, and next_key
  // has replaced it by then.
  if (frame_count_ == frames_.size()) frames_.emplace_back();
  Frame& f = frames_[frame_count_++];
  f.map = map;
  f.first = true;
  f.pending = false;
  f.started = false;
  f.index = 0;
}

// On true the cursor is at the opening quote of a key; on false the closing brace has been
// consumed. The caller owns `first`, so next_key can keep it in a frame and skip_value in a local
// variable.
bool JsonReader::object_continues(bool& first) {
  skip_ws();
  if (cur_ == end_) fail_at(end_, kEofObject, Category::eof);
  char c = *cur_;
  if (c == '}') {
    ++cur_;
    return false;
  }
  if (first) {
    first = false;
    if (c != '"') fail_byte(cur_, kKeyMustBeString);
    return true;
  }
  // Every key but the first needs a comma before it.
  if (c != ',') fail_byte(cur_, kExpectedObjectCommaOrEnd);
  ++cur_;
  skip_ws();
  if (cur_ == end_) fail_at(end_, kEofValue, Category::eof);
  if (*cur_ == '"') return true;
  // Tells "{"a":1,}" apart from a key of the wrong type.
  fail_byte(cur_, *cur_ == '}' ? kTrailingComma : kKeyMustBeString);
}

bool JsonReader::list_continues(bool& first) {
  skip_ws();
  if (cur_ == end_) fail_at(end_, kEofList, Category::eof);
  char c = *cur_;
  if (c == ']') {
    ++cur_;
    return false;
  }
  // No comma is due before the first element. The byte isn't checked here, so "[,]" fails only
  // when the element is read.
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') fail_byte(cur_, kExpectedListCommaOrEnd);
  ++cur_;
  skip_ws();
  if (cur_ == end_) fail_at(end_, kEofValue, Category::eof);
  if (*cur_ == ']') fail_byte(cur_, kTrailingComma);
  return true;
}

// On success the map stays open until next_key returns false, which removes its frame.
void JsonReader::begin_map(std::string_view expected) {
  before_value();
  if (next_byte() != '{') fail_invalid_type(expected);
  open(true);
}

bool JsonReader::next_key(std::string& key, std::string_view) {
  Frame* f = &frames_[frame_count_ - 1];
  if (f->pending) {
    skip();  // the caller left the previous value unread
    f = &frames_[frame_count_ - 1];
  }
  // From here until the next value begins, errors belong to the object and not to the previous
  // key.
  f->started = false;
  if (!object_continues(f->first)) {
    // The frame and the depth are given back only at the closing brace, so a caller has to keep
    // asking until it gets false.
    --frame_count_;
    --depth_;
    return false;
  }
  ++cur_;
  parse_string(key);
  // Keys count towards the held bytes like text values, object overhead included.
  hold_here(sizeof(std::string) + key.size());
  if (track_path_) f->key = key;
  // Whitespace after the key belongs to it: a duplicate key is reported before the colon.
  skip_ws();
  f->pending = true;
  return true;
}

void JsonReader::begin_sequence(std::string_view expected) {
  before_value();
  if (next_byte() != '[') fail_invalid_type(expected);
  open(false);
}

bool JsonReader::next_element() {
  Frame* f = &frames_[frame_count_ - 1];
  if (f->pending) {
    skip();
    f = &frames_[frame_count_ - 1];
  }
  f->started = false;
  // Saved before list_continues clears the flag: the index stays 0 for the first element and grows
  // from the second on.
  bool was_first = f->first;
  if (!list_continues(f->first)) {
    --frame_count_;
    --depth_;
    return false;
  }
  if (!was_first) ++f->index;
  f->pending = true;
  return true;
}

// For a caller that has read all the elements it wants and requires the list to end. After one
// element of "[1, 2]" this fails at the 2 with trailing characters, while "[1,]" reports a
// trailing comma.
void JsonReader::end_sequence() {
  Frame* f = &frames_[frame_count_ - 1];
  if (f->pending) {
    skip();
    f = &frames_[frame_count_ - 1];
  }
  f->started = false;
  skip_ws();
  if (cur_ == end_) fail_at(end_, kEofList, Category::eof);
  if (*cur_ == ']') {
    ++cur_;
    --frame_count_;
    --depth_;
    return;
  }
  if (*cur_ == ',') {
    ++cur_;
    skip_ws();
    if (cur_ < end_ && *cur_ == ']') fail_byte(cur_, kTrailingComma);
  }
  fail_byte(cur_, kTrailingCharacters);
}

// True means an object, to be read with next_key; false means an array, to be read with
// next_element and end_sequence.
bool JsonReader::begin_record(std::string_view expected, bool sequence_allowed) {
  before_value();
  char c = next_byte();
  if (c == '{') {
    open(true);
    return true;
  }
  if (c == '[' && sequence_allowed) {
    open(false);
    return false;
  }
  fail_invalid_type(expected);
}

// ---- Values -------------------------------------------------------------------------------------

ValueKind JsonReader::peek() {
  // Leaves the cursor at the value, yet checks literals and numbers in full, so a malformed one
  // fails here. Because pending is now cleared, next_key and next_element won't skip this value:
  // the caller must read or skip it.
  before_value();
  switch (next_byte()) {
    case '"': return ValueKind::text;
    case '{': return ValueKind::map;
    case '[': return ValueKind::sequence;
    case 't': check_literal(cur_, "true"); return ValueKind::boolean;
    case 'f': check_literal(cur_, "false"); return ValueKind::boolean;
    case 'n': check_literal(cur_, "null"); return ValueKind::null;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return number().kind;
    default: fail_byte(cur_, kExpectedValue);
  }
}

// Recognises null without consuming it, so the caller still has to move past it. At the end of
// input it returns false and leaves the error to the next read.
bool JsonReader::peek_absent() {
  before_value();
  skip_ws();
  if (cur_ == end_ || *cur_ != 'n') return false;
  check_literal(cur_, "null");
  return true;
}

// Consumes a scalar before throwing, so that locate reports the position after it. A malformed
// scalar gives its own syntax error instead of the type error.
void JsonReader::raise_invalid_type(std::string_view expected) {
  before_value();
  std::string found;
  switch (next_byte()) {
    case 'n': consume_literal("null"); found = "null"; break;
    case 't': consume_literal("true"); found = "boolean `true`"; break;
    case 'f': consume_literal("false"); found = "boolean `false`"; break;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      const Number& n = number();
      cur_ = n.end;
      if (n.kind == ValueKind::unsigned_integer) found = "integer `" + std::to_string(n.u) + "`";
      else if (n.kind == ValueKind::signed_integer) found = "integer `" + std::to_string(n.i) + "`";
      else found = describe_float(n.d);
      break;
    }
    case '"':
      ++cur_;
      parse_string(scratch_);
      found = describe_string(scratch_);
      break;
    // Containers are not consumed: the error stands before their bracket.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: fail_byte(cur_, kExpectedValue);
  }
  // Carries no position; locate takes it from cur_.
  throw ReadError(invalid_type(found, expected));
}

std::string JsonReader::read_text(std::string_view expected) {
  before_value();
  if (next_byte() != '"') fail_invalid_type(expected);
  ++cur_;
  std::string out;
  parse_string(out);
  hold_here(sizeof(std::string) + out.size());
  return out;
}

bool JsonReader::read_bool(std::string_view expected) {
  before_value();
  char c = next_byte();
  if (c == 't') {
    consume_literal("true");
    return true;
  }
  if (c == 'f') {
    consume_literal("false");
    return false;
  }
  fail_invalid_type(expected);
}

// The number is consumed before it is judged, so errors stand after it. A negative or too large
// integer is an invalid value; anything scanned as floating, even "1.0", "1e3" or "-0", is an
// invalid type.
std::uint64_t JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  before_value();
  char c = next_byte();
  if (c != '-' && !is_digit(c)) fail_invalid_type(expected);
  const Number& n = number();
  cur_ = n.end;
  switch (n.kind) {
    case ValueKind::unsigned_integer:
      if (n.u > max) throw ReadError(invalid_value("integer `" + std::to_string(n.u) + "`", expected));
      return n.u;
    case ValueKind::signed_integer:
      throw ReadError(invalid_value("integer `" + std::to_string(n.i) + "`", expected));
    default:
      throw ReadError(invalid_type(describe_float(n.d), expected));
  }
}

std::int64_t JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  before_value();
  char c = next_byte();
  if (c != '-' && !is_digit(c)) fail_invalid_type(expected);
  const Number& n = number();
  cur_ = n.end;
  switch (n.kind) {
    case ValueKind::unsigned_integer:
      // A negative max has to be ruled out first, since the cast would turn it into a huge
      // unsigned limit.
      if (max < 0 || n.u > static_cast<std::uint64_t>(max)) {
        throw ReadError(invalid_value("integer `" + std::to_string(n.u) + "`", expected));
      }
      return static_cast<std::int64_t>(n.u);
    case ValueKind::signed_integer:
      if (n.i < min || n.i > max) throw ReadError(invalid_value("integer `" + std::to_string(n.i) + "`", expected));
      return n.i;
    default:
      throw ReadError(invalid_type(describe_float(n.d), expected));
  }
}

double JsonReader::read_float(std::string_view expected) {
  before_value();
  char c = next_byte();
  if (c != '-' && !is_digit(c)) fail_invalid_type(expected);
  const Number& n = number();
  cur_ = n.end;
  switch (n.kind) {
    // Integers are accepted as floats; beyond 2^53 the conversion may round.
    case ValueKind::unsigned_integer: return static_cast<double>(n.u);
    case ValueKind::signed_integer: return static_cast<double>(n.i);
    default: return n.d;
  }
}

// Takes the colon and marks the child as started before the recursive part, which handles nested
// colons itself.
void JsonReader::skip() {
  before_value();
  skip_value();
}

// Checks the syntax of all it passes over but opens no frames, so failing_path names the skipped
// value as a whole and not a place inside it.
void JsonReader::skip_value() {
  switch (next_byte()) {
    case '"':
      ++cur_;
      parse_string(scratch_);
      return;
    case 't': consume_literal("true"); return;
    case 'f': consume_literal("false"); return;
    case 'n': consume_literal("null"); return;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      cur_ = number().end;
      return;
    case '[': {
      // Recursion here uses the call stack, so it shares depth_ and its limit with open.
      if (depth_ >= kMaxDepth) fail_byte(cur_, kRecursionLimit);
      ++cur_;
      ++depth_;
      bool first = true;
      while (list_continues(first)) skip_value();
      --depth_;
      return;
    }
    case '{': {
      if (depth_ >= kMaxDepth) fail_byte(cur_, kRecursionLimit);
      ++cur_;
      ++depth_;
      bool first = true;
      while (object_continues(first)) {
        ++cur_;
        parse_string(scratch_);
        skip_ws();
        if (cur_ == end_) fail_at(end_, kEofObject, Category::eof);
        if (*cur_ != ':') fail_byte(cur_, kExpectedColon);
        ++cur_;
        skip_value();
      }
      --depth_;
      return;
    }
    default: fail_byte(cur_, kExpectedValue);
  }
}

BufferedValue JsonReader::capture() {
  before_value();
  return capture_value();
}

BufferedValue JsonReader::capture_value() {
  const char c = next_byte();
  // The size of a string is known only after decoding, so strings are counted further down; other
  // values are counted before they are built.
  if (c != '"') hold_here(kHeldValueBytes);
  switch (c) {
    case '"': {
      ++cur_;
      std::string s;
      parse_string(s);
      hold_here(kHeldValueBytes + s.size());
      return BufferedValue(std::move(s));
    }
    case 't': consume_literal("true"); return BufferedValue(true);
    case 'f': consume_literal("false"); return BufferedValue(false);
    case 'n': consume_literal("null"); return BufferedValue();
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      const Number& n = number();
      cur_ = n.end;
      if (n.kind == ValueKind::unsigned_integer) return BufferedValue(n.u);
      if (n.kind == ValueKind::signed_integer) return BufferedValue(n.i);
      return BufferedValue(n.d);
    }
    case '[': {
      // The bracket is known and before_value has run, so the frame is opened directly. Children
      // go through capture, which keeps the path exact inside the list.
      open(false);
      BufferedList list;
      while (next_element()) list.push_back(capture());
      return BufferedValue(std::move(list));
    }
    case '{': {
      open(true);
      BufferedMap map;
      std::string key;
      while (next_key(key)) {
        BufferedValue k(key);
        // Pairs are appended in input order, and repeated keys are not merged here.
        map.emplace_back(std::move(k), capture());
      }
      return BufferedValue(std::move(map));
    }
    default: fail_byte(cur_, kExpectedValue);
  }
}

// To be called after the top-level value: only white space may remain, so "1 2" or "nullx" fails
// here.
void JsonReader::finish() {
  skip_ws();
  if (cur_ != end_) fail_byte(cur_, kTrailingCharacters);
}

}  // namespace orvanta::doc
