/*
 * Turns a Handlebars template into text in two stages. Compiling runs the Lexer over the source to
 * get a flat token list, lets control_whitespace trim the text tokens, and then has build move the
 * tokens into a tree of Program and Node; the order matters, since trimming needs the flat
 * neighbours that the tree no longer shows. Rendering walks that tree with a Renderer, which keeps
 * stacks of contexts, block parameters and inline partials and charges its work to the caller's
 * RenderLimits. Faults inside either stage are thrown as Failure with a byte offset and become an
 * Error with line and column at Template::compile and Template::render.
 */
#include "utils/handlebars.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "utils/logging.h"

namespace orvanta::handlebars {

// ---------------------------------------------------------------------------------------------
// Values

double Value::as_double() const {
  // Integers are widened, so callers can treat both number types alike. For a value that is not a
  // number std::get throws std::bad_variant_access, hence callers test is_number() or the type
  // first.
  if (type() == Type::Int) return static_cast<double>(std::get<std::int64_t>(v_));
  return std::get<double>(v_);
}

// Linear search that returns a pointer into this object, usable only while the object lives and is
// not changed. A missing key and a value that is not an object both give nullptr, which lets path
// lookups go on without a type test.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A null value turns into an object on its first set; on any other type that is not an object
// std::get throws. An existing key is overwritten in place, so members keep their first position
// and a key is not stored twice. The returned reference may dangle once another member is added.
Value& Value::set(std::string key, Value value) {
  if (is_null()) v_ = Object{};
  auto& members = std::get<Object>(v_);
  for (auto& [k, v] : members) {
    if (k == key) {
      v = std::move(value);
      return v;
    }
  }
  members.emplace_back(std::move(key), std::move(value));
  return members.back().second;
}

std::string Error::text() const { return fmt::format("{} at line {}, column {}", message, line, column); }

// Works in one pass over the input, so the '&' of an entity just written is not escaped again:
// "<&" becomes "&lt;&amp;". Bytes outside the seven cases, UTF-8 sequences included, are copied
// unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      case '`': out += "&#x60;"; break;
      case '=': out += "&#x3D;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_failure_message(std::string_view path, std::string_view engine_error_text) {
  return fmt::format("Failed to render {}: {}", path, engine_error_text);
}

namespace {

// Stands in for every missing value. Ref points here instead of holding nullptr, so rendering code
// can dereference a Ref without a test, and an unknown name renders as nothing.
const Value kNull;
constexpr std::size_t kMaxNesting = 64;  // blocks, subexpressions and partial calls

// Numbers print as in JavaScript: integers without a fraction, others in the shortest form that
// reads back to the same value, exponent form outside [1e-6, 1e21).
std::string format_number(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  // Also catches negative zero, which to_chars would print as "-0".
  if (d == 0) return "0";
  std::array<char, 64> buf{};
  double mag = std::fabs(d);
  // In this range fixed notation stays short enough for the 64-byte buffer: at most 21 digits
  // before the point, or a few zeros and about 17 digits after it. So 2.0 gives "2" and 0.1 gives
  // "0.1".
  if (mag >= 1e-6 && mag < 1e21) {
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
  }
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string s(buf.data(), r.ptr);
  // "1e+021" / "1e-07" -> "1e+21" / "1e-7"
  auto e = s.find('e');
  std::string mantissa = s.substr(0, e);
  char sign = s[e + 1];
  std::string exponent = s.substr(e + 2);
  // to_chars pads the exponent to two digits. For 1e-7 the text "07" has its first non-zero digit
  // at index 1 and becomes "7"; the min with size - 1 keeps one digit even if all were zeros.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (sign == '-' ? "-" : "+") + exponent;
}

// The text a value renders as (before escaping).
void append_text(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: break;
    case Value::Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Type::Int: out += std::to_string(v.as_int()); break;
    case Value::Type::Double: out += format_number(v.as_double()); break;
    case Value::Type::String: out += v.as_string(); break;
    case Value::Type::Array: {
      bool first = true;
      for (const auto& item : v.as_array()) {
        // Nested lists flatten into the same comma-separated text, and a null item leaves its
        // place empty: [1, null, [2, 3]] gives "1,,2,3".
        if (!first) out += ',';
        first = false;
        append_text(out, item);
      }
      break;
    }
    case Value::Type::Object: out += "[object Object]"; break;
  }
}

std::string to_text(const Value& v) {
  std::string s;
  append_text(s, v);
  return s;
}

// Truthiness of if/unless/and/or/not: null, false, 0, NaN, "" and [] are false.
bool truthy(const Value& v, bool include_zero = false) {
  switch (v.type()) {
    case Value::Type::Null: return false;
    case Value::Type::Bool: return v.as_bool();
    case Value::Type::Int: return include_zero || v.as_int() != 0;
    case Value::Type::Double: {
      double d = v.as_double();
      return !std::isnan(d) && (include_zero || d != 0);
    }
    case Value::Type::String: return !v.as_string().empty();
    case Value::Type::Array: return !v.as_array().empty();
    // An object counts as true even without members, unlike an empty list. `{{#if}}` on {}
    // therefore renders its main part.
    case Value::Type::Object: return true;
  }
  return false;
}

// Emptiness of `with`: like falsiness, except that 0 is a value.
bool is_empty(const Value& v) { return !truthy(v, true); }

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The member or element named by a path segment.
const Value* child(const Value* v, std::string_view key) {
  if (v->is_object()) return v->find(key);
  // Lists accept only plain decimal indexes, so "-1" and "length" find nothing. An index too large
  // for size_t makes from_chars report an error and also ends as nullptr, as does one past the
  // end.
  if (v->is_array() && is_digits(key)) {
    std::size_t i = 0;
    auto r = std::from_chars(key.data(), key.data() + key.size(), i);
    if (r.ec == std::errc() && i < v->as_array().size()) return &v->as_array()[i];
  }
  return nullptr;
}

// Accepts a text only if the whole of it, apart from spaces and tabs around it, is a number: " 12
// " gives 12 while "12px", "+5" and an empty text give nothing. A partly read number must not
// pass, or compare would order "12px" as 12.
std::optional<double> parse_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

// Two integers are compared as integers because doubles cannot tell all of them apart above 2^53.
// An integer against a double is compared by value, so 1 equals 1.0; other pairs are left to
// Value's own comparison.
bool values_equal(const Value& a, const Value& b) {
  if (a.type() == Value::Type::Int && b.type() == Value::Type::Int) return a.as_int() == b.as_int();
  if (a.is_number() && b.is_number()) return a.as_double() == b.as_double();
  return a == b;
}

// Ordering for gt/gte/lt/lte: numbers by value, texts by bytes, booleans false < true, a number
// against a text that reads as a number by value; anything else is not comparable.
std::optional<std::partial_ordering> compare(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.type() == Value::Type::Int && b.type() == Value::Type::Int) return a.as_int() <=> b.as_int();
    return a.as_double() <=> b.as_double();
  }
  // Two texts are compared as bytes even if both look like numbers, so "10" sorts before "9". Only
  // a number on one side, as in 10 against "9", brings in the numeric reading below.
  if (a.is_string() && b.is_string()) return a.as_string() <=> b.as_string();
  if (a.type() == Value::Type::Bool && b.type() == Value::Type::Bool) return a.as_bool() <=> b.as_bool();
  if (a.is_number() && b.is_string()) {
    auto n = parse_number(b.as_string());
    if (!n) return std::nullopt;
    return a.as_double() <=> *n;
  }
  if (a.is_string() && b.is_number()) {
    auto n = parse_number(a.as_string());
    if (!n) return std::nullopt;
    return *n <=> b.as_double();
  }
  return std::nullopt;
}

// Counts members, items or characters; null, booleans and numbers have length 0. For texts, UTF-8
// continuation bytes (binary 10xxxxxx) are skipped: "é" is the bytes C3 A9, of which only C3
// counts, giving 1.
std::size_t length_of(const Value& v) {
  switch (v.type()) {
    case Value::Type::Array: return v.as_array().size();
    case Value::Type::Object: return v.as_object().size();
    case Value::Type::String: {
      // characters, not bytes
      return static_cast<std::size_t>(std::count_if(v.as_string().begin(), v.as_string().end(),
                                                    [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    }
    default: return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Syntax tree

struct Failure {
  // Byte offset into the template source; to_error turns it into line and column. Failure is
  // thrown and caught only within this file and is not a std::exception, so an exception such as
  // std::bad_alloc passes through compile and render unconverted.
  std::size_t offset;
  std::string message;
  Error::Kind kind = Error::Kind::fault;
};

// Throws with the default kind, fault, meaning the template itself is wrong. Limits and
// cancellation throw a Failure directly, since they need another kind.
[[noreturn]] void fail(std::size_t offset, std::string message) { throw Failure{offset, std::move(message)}; }

enum class Helper { None, If, Unless, Each, With, Raw, Lookup, Log, Eq, Ne, Gt, Gte, Lt, Lte, And, Or, Not, Len };

// An unknown name and an empty one both give Helper::None. Call leaves the name empty for paths
// such as `this.len`, which is how a template reaches a field that shares its name with a helper.
Helper helper_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Helper> kHelpers[] = {
      {"if", Helper::If},   {"unless", Helper::Unless}, {"each", Helper::Each}, {"with", Helper::With},
      {"raw", Helper::Raw}, {"lookup", Helper::Lookup}, {"log", Helper::Log},   {"eq", Helper::Eq},
      {"ne", Helper::Ne},   {"gt", Helper::Gt},         {"gte", Helper::Gte},   {"lt", Helper::Lt},
      {"lte", Helper::Lte}, {"and", Helper::And},       {"or", Helper::Or},     {"not", Helper::Not},
      {"len", Helper::Len},
  };
  for (const auto& [n, h] : kHelpers) {
    if (n == name) return h;
  }
  return Helper::None;
}

// A parsed path, resolved anew at each use. `../../a.b` has depth 2 and the parts "a" and "b";
// `this` alone has no parts and so means the context itself.
struct PathExpr {
  bool data = false;    // @name
  bool scoped = false;  // starts with this, . or ..: never a block parameter
  std::size_t depth = 0;
  std::vector<std::string> parts;
};

struct Call;

// An argument or head of a call. Only the member matching `kind` is meaningful, and `sub` is a
// pointer because Call in turn contains Expr.
struct Expr {
  enum class Kind { Path, Literal, Sub } kind = Kind::Literal;
  std::string original;  // as written (for paths and literals)
  PathExpr path;
  Value literal;
  std::unique_ptr<Call> sub;
};

struct Call {
  Expr head;
  std::vector<Expr> params;
  std::vector<std::pair<std::string, Expr>> hash;
  Helper helper = Helper::None;
  std::string name;  // the helper name tried when the head is a simple name or a literal
  std::size_t offset = 0;

  bool has_args() const { return !params.empty() || !hash.empty(); }
  // Gives the first argument of that name if it was written twice. The pointer stays valid as long
  // as the call is not changed.
  const Expr* hash_arg(std::string_view key) const {
    for (const auto& [k, e] : hash) {
      if (k == key) return &e;
    }
    return nullptr;
  }
};

// One step of output in a Program. Which fields count depends on `kind`, and for Block both
// `program` and `inverse` exist even when the template has no else part, so rendering can
// dereference either.
struct Node {
  enum class Kind { Text, Output, Block, Partial } kind = Kind::Text;
  std::string text;    // Text
  bool escape = true;  // Output
  Call call;           // Output, Block, Partial (head = partial name, params[0] = context)
  std::unique_ptr<Program> program, inverse;  // Block
  std::string indent;                         // Partial standing alone on its line
};

struct InlinePartial {
  std::string name;
  std::unique_ptr<Program> body;
};

}  // namespace

// A sequence of nodes, used for the whole template, for each side of a block and for the body of
// an inline partial. Inline definitions are kept apart from the nodes, so a partial can be called
// above the place that defines it in the same program.
struct Program {
  std::vector<Node> nodes;
  std::vector<std::string> block_params;
  std::vector<InlinePartial> inlines;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Lexing: the source becomes a flat list of texts and tags.

struct Token {
  enum class Kind { Text, Comment, Output, Open, Else, Close, Partial, Raw } kind = Kind::Text;
  std::size_t offset = 0;
  // Text
  std::string original, value;
  // The names look from the tags' point of view: left_stripped marks that the end of this text was
  // trimmed by the tag after it, right_stripped that its start was trimmed by the tag before it.
  // They stop the standalone rule from trimming a side twice.
  bool left_stripped = false, right_stripped = false;
  // Tags
  bool strip_before = false, strip_after = false;  // `~` on the side of the tag
  bool escape = true;
  bool inverted = false, decorator = false;
  std::optional<Call> call;
  std::vector<std::string> block_params;
  std::string close_name;  // Close
  std::string content;     // Raw
  std::string indent;      // Partial

  bool standalone_kind() const {
    return kind == Kind::Comment || kind == Kind::Open || kind == Kind::Else || kind == Kind::Close ||
           kind == Kind::Partial;
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Bytes from 0x80 up count as name characters, so names in UTF-8 stay whole without decoding. The
// hyphen is allowed too, which makes `my-key` one segment.
bool is_id_char(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (is_space(c)) return false;
  static constexpr std::string_view kExcluded = "!\"#%&'()*+,./;<=>@[\\]^`{|}~";
  return kExcluded.find(c) == std::string_view::npos;
}

// Reads the source in one forward pass, with pos_ as the shared cursor. The parsing methods leave
// pos_ just behind what they accepted; those that only try something put it back or leave it
// untouched when they fail. tag_start_ is kept for errors about a construct that is never
// finished.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Meant to be called once per Lexer: the token list is moved out at the end. Text is gathered
  // until a real tag begins, so an escaped tag and the text around it form one token.
  std::vector<Token> run() {
    std::string text;
    std::size_t text_offset = 0;
    // An empty text makes no token. control_whitespace relies on this: two tags side by side have
    // no text between them and so are not alone on a line.
    auto flush = [&] {
      if (text.empty()) return;
      Token t;
      t.kind = Token::Kind::Text;
      t.offset = text_offset;
      t.original = text;
      t.value = std::move(text);
      text.clear();
      tokens_.push_back(std::move(t));
    };
    while (pos_ < src_.size()) {
      std::size_t open = src_.find("{{", pos_);
      // The offset is taken only when a new text starts; after an escaped tag the same text goes
      // on and keeps its first offset.
      if (text.empty()) text_offset = pos_;
      if (open == std::string_view::npos) {
        text.append(src_.substr(pos_));
        pos_ = src_.size();
        break;
      }
      std::string_view before = src_.substr(pos_, open - pos_);
      if (before.ends_with("\\\\")) {
        // "\\{{": one backslash is kept, the tag is a tag
        text.append(before.substr(0, before.size() - 1));
      } else if (before.ends_with('\\')) {
        // "\{{": the tag is text, up to the next tag
        text.append(before.substr(0, before.size() - 1));
        std::size_t end = src_.find("{{", open + 2);
        if (end == std::string_view::npos) {
          end = src_.size();
        } else {
          // Gives back up to two backslashes before the next tag, so that the next round sees them
          // and decides whether that tag is escaped. In "\{{a}}\{{b}}" the second backslash would
          // otherwise be output as text and {{b}} would be read as a tag.
          for (int i = 0; i < 2 && end > open + 2 && src_[end - 1] == '\\'; ++i) --end;
        }
        text.append(src_.substr(open, end - open));
        pos_ = end;
        continue;
      } else {
        text.append(before);
      }
      flush();
      pos_ = open;
      tag();
    }
    flush();
    return std::move(tokens_);
  }

 private:
  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t tag_start_ = 0;
  // Open parentheses around the current position. The bound keeps expr and call, which call each
  // other, from using up the stack, and it bounds the recursion of evaluation in the same way.
  std::size_t nesting_ = 0;
  std::vector<Token> tokens_;

  bool at_end() const { return pos_ >= src_.size(); }
  // Gives '\0' past the end, and is_id_char accepts '\0' as a name character. Loops over names
  // therefore test at_end() first.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }
  bool starts(std::string_view s) const { return src_.substr(pos_).starts_with(s); }
  bool consume(std::string_view s) {
    if (!starts(s)) return false;
    pos_ += s.size();
    return true;
  }
  void skip_ws() {
    while (!at_end() && is_space(src_[pos_])) ++pos_;
  }

  [[noreturn]] void unexpected() {
    if (at_end()) fail(tag_start_, "unclosed expression");
    // the whole character, not one byte of it
    auto lead = static_cast<unsigned char>(src_[pos_]);
    // Length of a UTF-8 character by its first byte: below 0xC0 one byte, below 0xE0 two, below
    // 0xF0 three, else four. At the end of the source substr shortens the piece by itself.
    std::size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    fail(pos_, fmt::format("unexpected \"{}\" in expression", src_.substr(pos_, len)));
  }

  // `~}}` or `}}` (after a triple stash `}~}}` or `}}}`); returns whether `~` was given.
  bool close(bool triple = false) {
    skip_ws();
    bool closed = !triple || consume("}");
    bool strip = closed && consume("~");
    if (closed && consume("}}")) return strip;
    // "{{{name}}" and the like: the tag ends before its closing braces do
    if (src_.substr(pos_).find_first_not_of("}~") == std::string_view::npos) fail(tag_start_, "unclosed expression");
    unexpected();
  }

  // Reads one tag and appends one token. The order of the tests matters: `{{{{` before `{{{`,
  // `!--` before `!`, and `#>` and `#*` before `#`, because each shorter mark is a prefix of the
  // longer one. The plain output case comes last and takes whatever is left.
  void tag() {
    tag_start_ = pos_;
    if (starts("{{{{")) return raw_block();
    pos_ += 2;
    Token t;
    t.offset = tag_start_;
    t.strip_before = consume("~");
    if (consume("!--")) {
      std::size_t from = pos_ - 2;  // "{{!--}}" is a whole comment: its "--" also closes it
      while (true) {
        std::size_t dash = src_.find("--", from);
        if (dash == std::string_view::npos) fail(tag_start_, "unclosed comment");
        std::string_view rest = src_.substr(dash + 2);
        if (rest.starts_with("}}") || rest.starts_with("~}}")) {
          t.strip_after = rest.starts_with("~");
          pos_ = dash + 2 + (t.strip_after ? 3 : 2);
          break;
        }
        // Moves on by one byte, not two, so that a run of hyphens still closes the comment: in
        // "---}}" the first pair is followed by "-}}" and the second by "}}".
        from = dash + 1;
      }
      t.kind = Token::Kind::Comment;
    } else if (consume("!")) {
      std::size_t end = src_.find("}}", pos_);
      if (end == std::string_view::npos) fail(tag_start_, "unclosed comment");
      t.strip_after = end > pos_ && src_[end - 1] == '~';
      pos_ = end + 2;
      t.kind = Token::Kind::Comment;
    } else if (consume("{")) {
      t.kind = Token::Kind::Output;
      t.escape = false;
      t.call = call(false);
      t.strip_after = close(true);
    } else if (consume("&")) {
      t.kind = Token::Kind::Output;
      t.escape = false;
      t.call = call(false);
      t.strip_after = close();
    } else if (starts("#>")) {
      fail(tag_start_, "partial blocks are not supported");
    } else if (consume("#*")) {
      t.kind = Token::Kind::Open;
      t.decorator = true;
      t.call = call(false);
      if (t.call->head.original != "inline") fail(tag_start_, fmt::format("unknown decorator \"{}\"", t.call->head.original));
      if (t.call->params.size() != 1 || t.call->params[0].kind != Expr::Kind::Literal ||
          !t.call->params[0].literal.is_string()) {
        fail(tag_start_, "the inline decorator needs the partial name as a string");
      }
      t.strip_after = close();
    } else if (consume("#")) {
      t.kind = Token::Kind::Open;
      t.call = call(true, &t.block_params);
      t.strip_after = close();
    } else if (consume("^")) {
      skip_ws();
      // `{{^}}` is another spelling of else, while `{{^name}}` opens a block whose first part is
      // rendered when the value is false or empty.
      if (starts("}}") || starts("~}}")) {
        t.kind = Token::Kind::Else;
      } else {
        t.kind = Token::Kind::Open;
        t.inverted = true;
        t.call = call(true, &t.block_params);
      }
      t.strip_after = close();
    } else if (consume("/")) {
      t.kind = Token::Kind::Close;
      skip_ws();
      // Keeps the name as written, to be compared in build with the head of the opening tag:
      // `{{#each items}}` is closed by "each", `{{#a.b}}` by "a.b".
      t.close_name = expr().original;
      t.strip_after = close();
    } else if (consume(">")) {
      t.kind = Token::Kind::Partial;
      t.call = call(false);
      if (t.call->params.size() > 1) fail(tag_start_, "a partial takes at most one context argument");
      t.strip_after = close();
    } else if (starts("*")) {
      fail(tag_start_, "decorators other than inline are not supported");
    } else if (else_keyword()) {
      t.kind = Token::Kind::Else;
      skip_ws();
      if (!starts("}}") && !starts("~}}")) t.call = call(true, &t.block_params);
      t.strip_after = close();
    } else {
      t.kind = Token::Kind::Output;
      t.call = call(false);
      t.strip_after = close();
    }
    tokens_.push_back(std::move(t));
  }

  // Takes "else" only as a whole word, so `{{elsewhere}}` stays an output tag. On failure the
  // cursor goes back to where it was, white space included.
  bool else_keyword() {
    std::size_t save = pos_;
    skip_ws();
    if (consume("else") && (at_end() || !is_id_char(peek()))) return true;
    pos_ = save;
    return false;
  }

  // Copies everything up to the matching `{{{{/name}}}}` without looking at the tags inside. Other
  // four-brace openings raise the level and closings lower it, so a raw block can hold another
  // one; only the closing at level 0 must carry the right name.
  void raw_block() {
    pos_ += 4;
    Token t;
    t.kind = Token::Kind::Raw;
    t.offset = tag_start_;
    t.call = call(false);
    skip_ws();
    if (!consume("}}}}")) unexpected();
    std::size_t content_start = pos_;
    std::size_t level = 0;
    while (true) {
      std::size_t next = src_.find("{{{{", pos_);
      if (next == std::string_view::npos) fail(tag_start_, fmt::format("unclosed raw block \"{}\"", t.call->head.original));
      pos_ = next + 4;
      if (peek() != '/') {
        ++level;
        continue;
      }
      ++pos_;
      std::size_t name_start = pos_;
      while (!at_end() && is_id_char(peek())) ++pos_;
      std::string_view name = src_.substr(name_start, pos_ - name_start);
      // A "{{{{/" that is not followed by a name and four closing braces is content, and the
      // search goes on from where the cursor stands.
      if (name.empty() || !consume("}}}}")) continue;
      if (level > 0) {
        --level;
        continue;
      }
      if (name != t.call->head.original) {
        fail(next, fmt::format("raw block \"{}\" closed by \"{}\"", t.call->head.original, name));
      }
      t.content = std::string(src_.substr(content_start, next - content_start));
      break;
    }
    tokens_.push_back(std::move(t));
  }

  // head params... hash... [as |a b|]
  Call call(bool allow_block_params, std::vector<std::string>* block_params = nullptr) {
    // Reads the inside of a tag or parenthesis and stops in front of the closing '}', '~' or ')',
    // which the caller consumes. Callers that allow block parameters must also pass the vector to
    // fill.
    Call c;
    c.offset = tag_start_;
    skip_ws();
    c.head = expr();
    if (c.head.kind == Expr::Kind::Path) {
      const PathExpr& p = c.head.path;
      // Only a bare single name can name a helper. With a scope, an @, a dot or `../` the name
      // stays empty and the head is plain data.
      if (!p.data && !p.scoped && p.depth == 0 && p.parts.size() == 1) c.name = p.parts[0];
    } else if (c.head.kind == Expr::Kind::Literal) {
      c.name = c.head.original;
    }
    c.helper = helper_named(c.name);
    while (true) {
      skip_ws();
      if (at_end() || peek() == '}' || peek() == '~' || peek() == ')') break;
      // "as" starts block parameters only when a bar follows, as in `each items as |item i|`.
      // Otherwise the cursor returns and "as" is read as an ordinary argument of that name.
      if (allow_block_params && starts("as") && is_space(peek(2))) {
        std::size_t save = pos_;
        pos_ += 2;
        skip_ws();
        if (consume("|")) {
          parse_block_params(*block_params);
          skip_ws();
          break;
        }
        pos_ = save;
      }
      std::size_t id_end = pos_;
      while (id_end < src_.size() && is_id_char(src_[id_end])) ++id_end;
      // A name touching an equals sign is a named argument: `level="info"`. The scan ahead leaves
      // the cursor alone, so anything else is read as a positional argument from its first
      // character.
      if (id_end > pos_ && id_end < src_.size() && src_[id_end] == '=') {
        std::string key(src_.substr(pos_, id_end - pos_));
        pos_ = id_end + 1;
        skip_ws();
        c.hash.emplace_back(std::move(key), expr());
        continue;
      }
      if (!c.hash.empty()) fail(pos_, "a positional argument follows a named one");
      c.params.push_back(expr());
    }
    return c;
  }

  void parse_block_params(std::vector<std::string>& names) {
    while (true) {
      skip_ws();
      if (consume("|")) break;
      std::size_t start = pos_;
      while (!at_end() && is_id_char(peek())) ++pos_;
      if (pos_ == start) unexpected();
      names.emplace_back(src_.substr(start, pos_ - start));
    }
    if (names.empty()) fail(tag_start_, "empty block parameter list");
  }

  // After a literal only these may follow.
  bool literal_end(std::size_t at) const {
    if (at >= src_.size()) return true;
    char c = src_[at];
    return c == '~' || c == '}' || c == ')' || is_space(c);
  }

  bool word_literal(std::string_view word, Value value, Expr& e) {
    if (!starts(word) || !literal_end(pos_ + word.size())) return false;
    e.kind = Expr::Kind::Literal;
    e.original = std::string(word);
    e.literal = std::move(value);
    pos_ += word.size();
    return true;
  }

  // The order of attempts decides the meaning: parenthesis, quoted text, number, keyword, and only
  // then path. A number or keyword must be followed by something literal_end allows, so `12px` and
  // `trueish` fall through to path.
  Expr expr() {
    Expr e;
    if (at_end()) unexpected();
    char c = peek();
    if (c == '(') {
      if (++nesting_ > kMaxNesting) fail(pos_, "expressions nested too deeply");
      ++pos_;
      e.kind = Expr::Kind::Sub;
      e.sub = std::make_unique<Call>(call(false));
      skip_ws();
      if (!consume(")")) unexpected();
      --nesting_;
      return e;
    }
    if (c == '"' || c == '\'') {
      std::size_t start = pos_++;
      std::string s;
      while (true) {
        if (at_end()) fail(start, "unterminated string");
        char d = src_[pos_++];
        if (d == c) break;
        // A backslash only has a meaning before the quote that opened the text. "a\"b" gives a"b,
        // while \n stays as two characters.
        if (d == '\\' && peek() == c) {
          s += c;
          ++pos_;
          continue;
        }
        s += d;
      }
      e.kind = Expr::Kind::Literal;
      e.original = s;
      e.literal = Value(std::move(s));
      return e;
    }
    if (number_literal(e)) return e;
    if (word_literal("true", true, e) || word_literal("false", false, e) || word_literal("null", nullptr, e) ||
        word_literal("undefined", nullptr, e)) {
      return e;
    }
    return path();
  }

  // Leaves cursor and result untouched when the text is not a number. The hyphen alone does not
  // count, since it can begin a name.
  bool number_literal(Expr& e) {
    std::size_t i = pos_;
    if (i < src_.size() && src_[i] == '-') ++i;
    std::size_t digits = i;
    while (i < src_.size() && src_[i] >= '0' && src_[i] <= '9') ++i;
    if (i == digits) return false;
    bool fraction = false;
    // The point belongs to the number only if a digit follows it. In `0.name` the digits end at
    // the point, literal_end refuses it and the whole is read as a path through item 0.
    if (i + 1 < src_.size() && src_[i] == '.' && src_[i + 1] >= '0' && src_[i + 1] <= '9') {
      fraction = true;
      ++i;
      while (i < src_.size() && src_[i] >= '0' && src_[i] <= '9') ++i;
    }
    if (!literal_end(i)) return false;
    std::string_view text = src_.substr(pos_, i - pos_);
    e.kind = Expr::Kind::Literal;
    e.original = std::string(text);
    std::int64_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    // Whole numbers stay integers as long as they fit 64 bits; 9223372036854775808 is one too
    // large, makes from_chars report a range error and is stored as a double.
    if (!fraction && r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      e.literal = Value(n);
    } else {
      double d = 0;
      std::from_chars(text.data(), text.data() + text.size(), d);
      e.literal = Value(d);
    }
    pos_ = i;
    return true;
  }

  // Splits a path at '.' and '/', which mean the same. `@../index` sets data, depth 1 and the part
  // "index"; `./len` sets scoped and the part "len".
  Expr path() {
    Expr e;
    e.kind = Expr::Kind::Path;
    std::size_t start = pos_;
    PathExpr& p = e.path;
    if (consume("@")) p.data = true;
    while (true) {
      std::string segment;
      bool literal = false;
      // Brackets take any characters up to the next ']', for keys with spaces or dots. Such a
      // segment is marked literal, so `[this]` names a member called "this" instead of the
      // context.
      if (peek() == '[') {
        std::size_t end = src_.find(']', pos_ + 1);
        if (end == std::string_view::npos) fail(pos_, "unclosed [ in path");
        segment = std::string(src_.substr(pos_ + 1, end - pos_ - 1));
        literal = true;
        pos_ = end + 1;
      } else if (starts("..")) {
        segment = std::string(src_.substr(pos_, 2));
        pos_ += 2;
      } else if (peek() == '.' && (pos_ + 1 >= src_.size() || std::string_view("=~}/.)|").find(peek(1)) != std::string_view::npos ||
                                   is_space(peek(1)))) {
        segment = std::string(src_.substr(pos_, 1));
        ++pos_;
      } else {
        std::size_t s = pos_;
        while (!at_end() && is_id_char(peek())) ++pos_;
        if (pos_ == s) unexpected();
        segment = std::string(src_.substr(s, pos_ - s));
      }
      if (!literal && (segment == ".." || segment == "." || segment == "this")) {
        // Scope words may only lead a path: `../a` is accepted, `a/../b` and `a.this` are refused.
        if (!p.parts.empty()) fail(start, fmt::format("invalid path \"{}\"", src_.substr(start, path_end(start) - start)));
        if (segment == "..") ++p.depth;
        p.scoped = true;
      } else {
        p.parts.push_back(std::move(segment));
      }
      if (peek() == '.' || peek() == '/') {
        ++pos_;
        continue;
      }
      break;
    }
    if (!at_end()) {
      char c = peek();
      if (!(is_space(c) || c == '}' || c == '~' || c == ')' || c == '=' || c == '|')) unexpected();
    }
    // Renderer::resolve reads parts[0] of an @-path without a test, so a path such as `@..` has to
    // be refused here.
    if (p.data && p.parts.empty()) fail(start, "\"@\" needs a name");
    e.original = std::string(src_.substr(start, pos_ - start));
    return e;
  }

  std::size_t path_end(std::size_t from) const {
    while (from < src_.size() && !is_space(src_[from]) && src_[from] != '}' && src_[from] != ')' && src_[from] != '~') ++from;
    return from;
  }
};

// ---------------------------------------------------------------------------------------------
// Whitespace: `~` trims all white space on its side; a block tag, else, comment or partial that
// is alone on its line takes the line's indentation and line break with it.

bool trailing_ws_has_newline(std::string_view s, bool or_all_ws) {
  std::size_t i = s.size();
  while (i > 0 && is_space(s[i - 1])) {
    if (s[i - 1] == '\n') return true;
    --i;
  }
  return or_all_ws && i == 0;
}

bool leading_ws_has_newline(std::string_view s, bool or_all_ws) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) {
    if (s[i] == '\n') return true;
    ++i;
  }
  return or_all_ws && i == s.size();
}

// Changes only the `value` of text tokens and the indent of partials. Whether a tag is alone on
// its line is judged on `original`, because an earlier tag may already have cut the line break out
// of `value`.
void control_whitespace(std::vector<Token>& tokens) {
  auto text_at = [&](std::size_t i) -> Token* {
    return i < tokens.size() && tokens[i].kind == Token::Kind::Text ? &tokens[i] : nullptr;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    Token& t = tokens[i];
    if (t.kind == Token::Kind::Text) continue;
    Token* prev = i > 0 ? text_at(i - 1) : nullptr;
    Token* next = text_at(i + 1);
    if (t.strip_before && prev) {
      auto end = prev->value.find_last_not_of(" \t\n\r\f\v");
      prev->value.erase(end == std::string::npos ? 0 : end + 1);
      prev->left_stripped = true;
    }
    if (t.strip_after && next) {
      next->value.erase(0, std::min(next->value.find_first_not_of(" \t\n\r\f\v"), next->value.size()));
      next->right_stripped = true;
    }
    if (!t.standalone_kind()) continue;
    // Nothing but white space may lie between the tag and the line break before it, or the start
    // of the source when the text is the first token. In "  {{! note }}\nx" both sides pass, and
    // only "x" is left.
    bool prev_ws = i == 0 || (prev && trailing_ws_has_newline(prev->original, i - 1 == 0));
    bool next_ws = i + 1 == tokens.size() || (next && leading_ws_has_newline(next->original, i + 1 == tokens.size() - 1));
    if (!prev_ws || !next_ws) continue;
    if (next && !next->right_stripped) {
      std::string& v = next->value;
      std::size_t n = 0;
      while (n < v.size() && (v[n] == ' ' || v[n] == '\t')) ++n;
      // Takes one line break only, "\r\n" as a unit. Blank lines after the tag's own line belong
      // to the content and stay.
      if (n < v.size() && v[n] == '\r' && n + 1 < v.size() && v[n + 1] == '\n') n += 2;
      else if (n < v.size() && v[n] == '\n') ++n;
      v.erase(0, n);
      next->right_stripped = n > 0;
    }
    if (prev && !prev->left_stripped) {
      std::string& v = prev->value;
      std::size_t n = v.size();
      while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t')) --n;
      if (n < v.size()) {
        // The indentation removed from the text below is handed to the partial, which puts it in
        // front of every line it renders. Without the removal the first line would be indented
        // twice.
        if (t.kind == Token::Kind::Partial) {
          std::string_view o = prev->original;
          std::size_t k = o.size();
          while (k > 0 && (o[k - 1] == ' ' || o[k - 1] == '\t')) --k;
          t.indent = std::string(o.substr(k));
        }
        v.erase(n);
        prev->left_stripped = true;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Tree building: blocks, else chains and inline partials.

std::unique_ptr<Program> build(std::vector<Token>& tokens) {
  // Moves the contents out of the tokens, so the list is of no use afterwards. `cur` is the
  // program that receives the next node and is kept equal to the target of the innermost open
  // block, or the root when none is open.
  auto root = std::make_unique<Program>();
  struct Open {
    // Points into the parent's node vector. It stays valid because the parent receives no nodes
    // while this block is open; they all go to the inner program.
    Node* block = nullptr;      // nullptr for an inline partial
    bool inverted = false;      // {{^name}}: the body is the inverse, the else part the program
    bool in_else = false;
    bool chained = false;       // opened by {{else name ...}}; closed with the block it continues
    Program* target = nullptr;  // the program being filled
    std::string name;
    std::size_t offset = 0;
  };
  std::vector<Open> stack;
  Program* cur = root.get();

  // Adds the node with both sides present and returns the record without pushing it. A raw block
  // uses that: its content is complete, so it never goes on the stack.
  auto open_block = [&](Program& into, Call call, bool inverted) -> Open {
    Node& n = into.nodes.emplace_back();
    n.kind = Node::Kind::Block;
    n.call = std::move(call);
    n.program = std::make_unique<Program>();
    n.inverse = std::make_unique<Program>();
    Open o;
    o.block = &n;
    o.inverted = inverted;
    o.target = inverted ? n.inverse.get() : n.program.get();
    o.name = n.call.head.original;
    o.offset = n.call.offset;
    return o;
  };
  auto push = [&](Open o, std::size_t offset) {
    // Bounds the depth of the tree, and with it the recursion that renders and destroys it. Each
    // `{{else name}}` also takes one place, so a chain counts against the same 64.
    if (stack.size() >= kMaxNesting) fail(offset, "blocks nested too deeply");
    cur = o.target;
    stack.push_back(std::move(o));
  };

  for (Token& t : tokens) {
    switch (t.kind) {
      case Token::Kind::Text:
        if (t.value.empty()) break;
        // A comment or an emptied text leaves two pieces of text side by side. They are joined, so
        // "a{{! c }}b" renders as one node and costs one step.
        if (!cur->nodes.empty() && cur->nodes.back().kind == Node::Kind::Text) {
          cur->nodes.back().text += t.value;
        } else {
          cur->nodes.emplace_back().text = std::move(t.value);
        }
        break;
      case Token::Kind::Comment:
        break;
      case Token::Kind::Output: {
        Node& n = cur->nodes.emplace_back();
        n.kind = Node::Kind::Output;
        n.escape = t.escape;
        n.call = std::move(*t.call);
        break;
      }
      case Token::Kind::Partial: {
        Node& n = cur->nodes.emplace_back();
        n.kind = Node::Kind::Partial;
        n.call = std::move(*t.call);
        n.indent = std::move(t.indent);
        break;
      }
      case Token::Kind::Raw: {
        Open o = open_block(*cur, std::move(*t.call), false);
        o.target->nodes.emplace_back().text = std::move(t.content);
        break;
      }
      case Token::Kind::Open: {
        if (t.decorator) {
          InlinePartial& p = cur->inlines.emplace_back();
          p.name = t.call->params[0].literal.as_string();
          p.body = std::make_unique<Program>();
          Open o;
          o.target = p.body.get();
          o.name = t.call->head.original;
          o.offset = t.offset;
          push(std::move(o), t.offset);
          break;
        }
        Open o = open_block(*cur, std::move(*t.call), t.inverted);
        o.target->block_params = std::move(t.block_params);
        push(std::move(o), t.offset);
        break;
      }
      case Token::Kind::Else: {
        if (stack.empty()) fail(t.offset, "\"else\" outside a block");
        Open& o = stack.back();
        if (!o.block) fail(t.offset, fmt::format("\"else\" inside \"{}\"", o.name));
        if (o.in_else) fail(t.offset, fmt::format("second \"else\" in block \"{}\"", o.name));
        o.in_else = true;
        // For `{{^name}}A{{else}}B{{/name}}` the text A has gone into the inverse, so the else
        // part B belongs to the main program.
        Program* target = o.inverted ? o.block->program.get() : o.block->inverse.get();
        if (!t.call) {
          cur = o.target = target;
          break;
        }
        // {{else name args}} continues the chain with a block inside the else part
        std::string origin = o.name;
        // Copied, like the name, before push: growing the stack can move its elements and leave
        // `o` dangling. The chained block takes both from the block it continues, so errors point
        // to the tag that the author must close.
        std::size_t origin_offset = o.offset;
        Open chained = open_block(*target, std::move(*t.call), false);
        chained.target->block_params = std::move(t.block_params);
        chained.chained = true;
        chained.name = origin;
        chained.offset = origin_offset;
        push(std::move(chained), t.offset);
        break;
      }
      case Token::Kind::Close: {
        if (stack.empty()) fail(t.offset, fmt::format("closing \"{}\" without an open block", t.close_name));
        while (stack.back().chained) stack.pop_back();
        // The loop above has dropped the `{{else if}}` records; one closing tag ends the whole
        // chain. It cannot empty the stack, because a chained record is only ever pushed on top of
        // the block it continues.
        Open& o = stack.back();
        if (o.name != t.close_name) {
          fail(t.offset, fmt::format("block \"{}\" closed by \"{}\"", o.name, t.close_name));
        }
        stack.pop_back();
        cur = stack.empty() ? root.get() : stack.back().target;
        break;
      }
    }
  }
  // Reports the innermost block still open, at the offset of its opening tag.
  if (!stack.empty()) {
    fail(stack.back().offset, fmt::format("unclosed block \"{}\"", stack.back().name));
  }
  return root;
}

// ---------------------------------------------------------------------------------------------
// Rendering

constexpr std::size_t kMaxRenderDepth = 2 * kMaxNesting;  // blocks and partial calls together

// A value borrowed from the data or the template, or made by a helper and owned here.
class Ref {
 public:
  Ref() = default;
  explicit Ref(const Value* p) : p_(p ? p : &kNull) {}
  // The value lives on the heap, so moving a Ref leaves its address, and p_, valid. Contexts that
  // point into it hold as long as the Ref itself.
  explicit Ref(Value v) : owned_(std::make_unique<Value>(std::move(v))), p_(owned_.get()) {}
  const Value& operator*() const { return *p_; }
  const Value* operator->() const { return p_; }
  const Value* get() const { return p_; }
  bool owned() const { return owned_ != nullptr; }

 private:
  // Must be declared before p_: members are initialized in this order, and p_ is set from owned_.
  std::unique_ptr<Value> owned_;
  const Value* p_ = &kNull;
};

// The @-variables of one block level; levels that are not an iteration only link to the outer one.
struct DataFrame {
  const DataFrame* parent = nullptr;
  // Set by `each` only. A lookup of `@index` passes over frames without it, yet they count as a
  // level for `@../`.
  bool iteration = false;
  Value index, key, first, last;
};

struct BlockParams {
  const std::vector<std::string>* names = nullptr;
  // At most two values, for an iteration the item and its key or index. They are borrowed, so the
  // block's value and frame must outlive the body.
  std::array<const Value*, 2> values{};
};

class Renderer {
 public:
  // Borrows data and limits, which must outlive the rendering. The root is the outermost context,
  // so the context stack is never empty. One Renderer serves one rendering: a thrown Failure
  // leaves its stacks as they are, and it is discarded.
  Renderer(const Value& root, RenderLimits& limits) : root_(root), limits_(limits) { contexts_.push_back(&root_); }

  void run(const Program& p, std::string& out) { program(p, out); }

 private:
  const Value& root_;
  RenderLimits& limits_;
  std::size_t produced_ = 0;  // bytes of this rendering's output, partials' own buffers included
  std::size_t at_ = 0;        // the tag being rendered, for the position of a limit's error
  std::vector<const Value*> contexts_;  // the innermost last; ../ walks outwards
  DataFrame root_frame_;
  const DataFrame* data_ = &root_frame_;
  std::vector<BlockParams> block_params_;
  std::vector<const Program*> partial_scopes_;  // programs defining inline partials, innermost last
  std::size_t depth_ = 0;

  const Value* current() const { return contexts_.back(); }

  // One unit of work: a node or a block's body. Checking the flag only now and then keeps the
  // shared cache line out of the hot path.
  void step(std::size_t offset) {
    if (limits_.steps == 0) {
      throw Failure{offset, fmt::format("rendering takes more than {} steps", kMaxRenderSteps), Error::Kind::step_limit};
    }
    --limits_.steps;
    // The mask is zero once in 1024 steps, so a request to cancel takes effect within that many
    // steps. Relaxed order is enough, because the flag guards no other data.
    if (limits_.cancelled && (limits_.steps & 0x3ff) == 0 && limits_.cancelled->load(std::memory_order_relaxed)) {
      throw Failure{offset, "rendering cancelled", Error::Kind::cancelled};
    }
  }

  // Appends output, refusing before the limit is passed rather than after.
  void emit(std::string& out, std::string_view text, std::size_t offset) {
    // The subtraction cannot wrap: produced_ starts at 0, grows only after this test and is
    // lowered in partial only by bytes counted before. With a limit of 100 and 70 produced, 30
    // more bytes pass and 31 fail.
    if (text.size() > limits_.max_output - produced_) {
      throw Failure{offset, fmt::format("rendered text exceeds {} bytes", limits_.max_output), Error::Kind::output_limit};
    }
    produced_ += text.size();
    out += text;
  }

  void program(const Program& p, std::string& out) {
    std::size_t scopes = partial_scopes_.size();
    // Pushed before the first node, so partials defined further down are already known, and inner
    // programs and called partials see them too.
    if (!p.inlines.empty()) partial_scopes_.push_back(&p);
    for (const Node& n : p.nodes) {
      // Texts have no offset of their own and report the position of the last tag rendered.
      if (n.kind != Node::Kind::Text) at_ = n.call.offset;
      step(at_);
      switch (n.kind) {
        case Node::Kind::Text: emit(out, n.text, at_); break;
        case Node::Kind::Output: {
          Ref v = mustache(n.call);
          if (n.escape) {
            emit(out, escape_html(to_text(*v)), at_);
          } else {
            emit(out, to_text(*v), at_);
          }
          break;
        }
        case Node::Kind::Block: block(n, out); break;
        case Node::Kind::Partial: partial(n, out); break;
      }
    }
    partial_scopes_.resize(scopes);
  }

  // Renders a block's program with a context, @-frame and block parameters of its own.
  void body(const Program& p, const Value* ctx, const DataFrame* frame, BlockParams params, std::size_t offset,
            std::string& out) {
    at_ = offset;
    step(offset);
    // An empty program returns after its step is charged, so a long loop over an empty body still
    // uses up the step limit.
    if (p.nodes.empty() && p.inlines.empty()) return;
    if (++depth_ > kMaxRenderDepth) fail(offset, "blocks and partials nested too deeply");
    // Blocks that keep the context add no level for `../`. In `{{#each items}}{{#if
    // ok}}{{../title}}{{/if}}{{/each}}` the stack is root, item; the `if` adds nothing, so
    // `../title` reads the root's title.
    bool pushed = ctx != current();
    if (pushed) contexts_.push_back(ctx);
    const DataFrame* saved = data_;
    // Without a frame of its own the body goes on seeing the outer @-variables, as `if` inside
    // `each` does with `@index`.
    if (frame) data_ = frame;
    bool with_params = !p.block_params.empty();
    if (with_params) {
      params.names = &p.block_params;
      block_params_.push_back(params);
    }
    program(p, out);
    if (with_params) block_params_.pop_back();
    data_ = saved;
    if (pushed) contexts_.pop_back();
    --depth_;
  }

  // Helpers win over data: a context member called "len" is reached as `this.len`, while `{{len}}`
  // calls the helper and fails for want of an argument. A name that is no helper but has arguments
  // is an error, not an empty value.
  Ref mustache(const Call& c) {
    if (c.helper != Helper::None) return helper_value(c);
    if (c.has_args()) fail(c.offset, fmt::format("unknown helper \"{}\"", c.head.original));
    return head_value(c);
  }

  // A literal in the place of a name is looked up as a key of the context.
  Ref head_value(const Call& c) {
    if (c.head.kind == Expr::Kind::Literal) return Ref(child(current(), c.head.original));
    return eval(c.head);
  }

  void block(const Node& n, std::string& out) {
    const Call& c = n.call;
    switch (c.helper) {
      case Helper::If:
      case Helper::Unless: {
        need(c, 1);
        bool include_zero = false;
        // Evaluated before the condition, so that `{{#if count includeZero=true}}` renders its
        // main part for a count of 0.
        if (const Expr* e = c.hash_arg("includeZero")) include_zero = truthy(*eval(*e));
        bool cond = truthy(*eval(c.params[0]), include_zero);
        if (c.helper == Helper::Unless) cond = !cond;
        body(cond ? *n.program : *n.inverse, current(), nullptr, {}, c.offset, out);
        return;
      }
      case Helper::With: {
        need(c, 1);
        // Has to live until the body is done, since the context and the block parameter point into
        // it if a helper made the value.
        Ref v = eval(c.params[0]);
        if (is_empty(*v)) {
          body(*n.inverse, current(), nullptr, {}, c.offset, out);
          return;
        }
        DataFrame frame{data_, false, {}, {}, {}, {}};
        body(*n.program, v.get(), &frame, {nullptr, {v.get(), nullptr}}, c.offset, out);
        return;
      }
      case Helper::Each: {
        need(c, 1);
        Ref v = eval(c.params[0]);
        each(n, *v, out);
        return;
      }
      case Helper::Raw:
        body(*n.program, current(), nullptr, {}, c.offset, out);
        return;
      case Helper::None: {
        if (c.has_args()) fail(c.offset, fmt::format("unknown helper \"{}\"", c.head.original));
        // A plain value opening a block: a list repeats it, another true value enters it.
        Ref v = head_value(c);
        if (v->is_array()) {
          each(n, *v, out);
        } else if (!truthy(*v)) {
          body(*n.inverse, current(), nullptr, {}, c.offset, out);
        } else {
          // `true` has no members, so the block keeps the surrounding context and its names still
          // resolve. For `{{#user}}` with an object, the object becomes the context.
          const Value* ctx = v->type() == Value::Type::Bool ? current() : v.get();
          body(*n.program, ctx, nullptr, {nullptr, {ctx, nullptr}}, c.offset, out);
        }
        return;
      }
      default:
        fail(c.offset, fmt::format("helper \"{}\" cannot open a block", c.name));
    }
  }

  // Iterates lists and objects; any other value, such as a text or null, has a count of 0 and
  // renders the else part. One frame is refilled for each round, and its address stays the same
  // while bodies refer to it.
  void each(const Node& n, const Value& v, std::string& out) {
    DataFrame frame;
    frame.parent = data_;
    frame.iteration = true;
    std::size_t count = v.is_array() ? v.as_array().size() : v.is_object() ? v.as_object().size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
      frame.index = Value(i);
      frame.first = Value(i == 0);
      frame.last = Value(i + 1 == count);
      const Value* item = nullptr;
      if (v.is_array()) {
        item = &v.as_array()[i];
        frame.key = Value(i);
      } else {
        const auto& [key, value] = v.as_object()[i];
        item = &value;
        frame.key = Value(key);
      }
      // The second parameter is the key: in `{{#each items as |item i|}}` the name `i` is 0, 1, 2
      // for a list and the member name for an object.
      body(*n.program, item, &frame, {nullptr, {item, &frame.key}}, n.call.offset, out);
    }
    if (count == 0) body(*n.inverse, current(), nullptr, {}, n.call.offset, out);
  }

  void partial(const Node& n, std::string& out) {
    const Call& c = n.call;
    // A name in parentheses is worked out at rendering, so data can choose the partial. Otherwise
    // the text in the tag is the name.
    std::string name = c.head.kind == Expr::Kind::Sub ? to_text(*eval(c.head)) : c.head.original;
    const Program* found = nullptr;
    // The search goes from the innermost scope outwards and from the last definition to the first,
    // so an inner or later definition hides an equal name. A partial finds itself as well; endless
    // recursion is ended by the depth limit in body.
    for (auto scope = partial_scopes_.rbegin(); scope != partial_scopes_.rend() && !found; ++scope) {
      for (auto p = (*scope)->inlines.rbegin(); p != (*scope)->inlines.rend(); ++p) {
        if (p->name == name) {
          found = p->body.get();
          break;
        }
      }
    }
    if (!found) fail(c.offset, fmt::format("partial \"{}\" not found", name));
    Ref ctx = c.params.empty() ? Ref(current()) : eval(c.params[0]);
    if (!c.hash.empty()) {
      // Named arguments are laid over a copy, so the data itself is not changed. A context that is
      // not an object is replaced by an empty one. The arguments are evaluated in the caller's
      // context, and one written twice keeps the last value.
      Value merged = ctx->is_object() ? *ctx : Value::object();
      for (const auto& [key, e] : c.hash) merged.set(key, *eval(e));
      ctx = Ref(std::move(merged));
    }
    // A partial sees its context and the @-variables, not the block parameters around the call.
    std::vector<BlockParams> outer_params;
    std::swap(outer_params, block_params_);
    std::string text;
    body(*found, ctx.get(), nullptr, {}, c.offset, text);
    std::swap(outer_params, block_params_);
    // The partial's text was counted as it was produced; it counts again only as it is copied.
    produced_ -= text.size();
    if (n.indent.empty()) {
      emit(out, text, c.offset);
      return;
    }
    // A partial alone on its line is indented like that line, every line of it.
    std::string_view rest = text;
    // Cuts after each line break, so "a\nb\n" with an indent of two spaces gives "  a\n  b\n" and
    // no indent follows the last break. An empty text writes nothing, not even the indent.
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::size_t end = nl == std::string_view::npos ? rest.size() : nl + 1;
      emit(out, n.indent, c.offset);
      emit(out, rest.substr(0, end), c.offset);
      rest.remove_prefix(end);
    }
  }

  void need(const Call& c, std::size_t count) {
    if (c.params.size() != count) {
      fail(c.offset, fmt::format("helper \"{}\" takes {} argument{}, got {}", c.name, count, count == 1 ? "" : "s",
                                 c.params.size()));
    }
  }

  Ref helper_value(const Call& c) {
    switch (c.helper) {
      case Helper::If:
      case Helper::Unless:
      case Helper::With:
      case Helper::Each:
        // A block helper used as a plain value has no block to render.
        need(c, 1);
        return Ref();
      case Helper::Raw:
        return Ref();
      case Helper::Lookup: {
        need(c, 2);
        Ref obj = eval(c.params[0]);
        Ref key = eval(c.params[1]);
        // The key goes through its text form, so the number 1 and the text "1" pick the same list
        // item.
        const Value* v = child(obj.get(), to_text(*key));
        // When a helper made the object, it dies with `obj` on return, so the member is copied
        // out. Data and template literals live on, and a pointer to them is enough.
        return obj.owned() ? Ref(v ? *v : Value()) : Ref(v);
      }
      case Helper::Log: {
        // Rendered data holds the per-run secret and environment values, so only the call is
        // logged, never what its arguments hold; the arguments are still evaluated so that a
        // faulty one fails as it would elsewhere.
        for (const Expr& e : c.params) eval(e);
        if (const Expr* e = c.hash_arg("level")) eval(*e);
        logging::logger("orvanta::utils::handlebars")
            .debug("Template log helper called (values not shown) arguments={}", c.params.size());
        return Ref();
      }
      case Helper::Eq:
      case Helper::Ne: {
        need(c, 2);
        bool eq = values_equal(*eval(c.params[0]), *eval(c.params[1]));
        return Ref(Value(c.helper == Helper::Eq ? eq : !eq));
      }
      case Helper::Gt:
      case Helper::Gte:
      case Helper::Lt:
      case Helper::Lte: {
        need(c, 2);
        auto order = compare(*eval(c.params[0]), *eval(c.params[1]));
        bool result = false;
        // Pairs that cannot be compared leave all four helpers false, and so does NaN. A false
        // `gt` therefore does not mean that `lte` is true.
        if (order) {
          switch (c.helper) {
            case Helper::Gt: result = *order > 0; break;
            case Helper::Gte: result = *order >= 0; break;
            case Helper::Lt: result = *order < 0; break;
            default: result = *order <= 0; break;
          }
        }
        return Ref(Value(result));
      }
      case Helper::And:
      case Helper::Or: {
        if (c.params.size() < 2) {
          fail(c.offset, fmt::format("helper \"{}\" takes at least 2 arguments, got {}", c.name, c.params.size()));
        }
        bool is_and = c.helper == Helper::And;
        for (const Expr& e : c.params) {
          // Stops at the first argument that decides: a false one for `and`, a true one for `or`.
          // Later arguments are not evaluated, so faults in them stay unseen. The result is a
          // boolean, not the deciding argument.
          if (truthy(*eval(e)) != is_and) return Ref(Value(!is_and));
        }
        return Ref(Value(is_and));
      }
      case Helper::Not:
        need(c, 1);
        return Ref(Value(!truthy(*eval(c.params[0]))));
      case Helper::Len:
        need(c, 1);
        return Ref(Value(length_of(*eval(c.params[0]))));
      case Helper::None:
        break;
    }
    fail(c.offset, fmt::format("unknown helper \"{}\"", c.head.original));
  }

  Ref eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Literal: return Ref(&e.literal);
      case Expr::Kind::Sub: return mustache_sub(*e.sub);
      case Expr::Kind::Path: return Ref(resolve(e.path));
    }
    return Ref();
  }

  // A subexpression always calls a helper.
  Ref mustache_sub(const Call& c) {
    if (c.helper == Helper::None) fail(c.offset, fmt::format("unknown helper \"{}\"", c.head.original));
    return helper_value(c);
  }

  // Looks in this order: @-variables, block parameters, then the context that many levels out. A
  // missing member, too many `../` or an unknown @-name give nullptr, which Ref turns into null,
  // so they render as nothing instead of failing.
  const Value* resolve(const PathExpr& p) {
    const Value* v = nullptr;
    std::size_t i = 0;
    if (p.data) {
      if (p.parts[0] == "root") {
        v = &root_;
      } else {
        const DataFrame* f = data_;
        // Walks one frame outwards per `../`; running out of frames leaves nullptr, which
        // data_field accepts.
        for (std::size_t d = 0; d < p.depth && f; ++d) f = f->parent;
        v = data_field(f, p.parts[0]);
      }
      i = 1;
    } else if (const Value* param = nullptr; !p.scoped && !p.parts.empty() && block_param(p.parts[0], param)) {
      v = param;
      i = 1;
    } else {
      v = p.depth < contexts_.size() ? contexts_[contexts_.size() - 1 - p.depth] : nullptr;
    }
    for (; v && i < p.parts.size(); ++i) v = child(v, p.parts[i]);
    return v;
  }

  bool block_param(std::string_view name, const Value*& value) const {
    for (auto it = block_params_.rbegin(); it != block_params_.rend(); ++it) {
      const auto& names = *it->names;
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == name) {
          // A third name in the list has no value but is still found, so it hides a context member
          // of the same name and renders empty.
          value = k < it->values.size() ? it->values[k] : nullptr;
          return true;
        }
      }
    }
    return false;
  }

  static const Value* data_field(const DataFrame* f, std::string_view name) {
    for (; f; f = f->parent) {
      if (!f->iteration) continue;
      if (name == "index") return &f->index;
      if (name == "key") return &f->key;
      if (name == "first") return &f->first;
      if (name == "last") return &f->last;
      // The nearest iteration answers for every @-name; an unknown one is not searched for further
      // out.
      return nullptr;
    }
    return nullptr;
  }
};

Error to_error(std::string_view source, const Failure& f) {
  Error e;
  e.kind = f.kind;
  e.message = f.message;
  e.line = 1;
  e.column = 1;
  for (std::size_t i = 0; i < f.offset && i < source.size(); ++i) {
    if (source[i] == '\n') {
      ++e.line;
      e.column = 1;
    } else if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) {
      ++e.column;
    }
  }
  return e;
}

}  // namespace

// Defaulted here because destroying the tree needs the full definition of Program, which only this
// file has. Rendering dereferences the tree without a test, so only a template that came from
// compile and was not moved from may be rendered.
Template::Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

Result<Template, Error> Template::compile(std::string_view text) {
  try {
    std::vector<Token> tokens = Lexer(text).run();
    control_whitespace(tokens);
    Template t;
    // Keeps a copy for the positions in later rendering errors. The tree owns its strings too, so
    // the caller's text may go away after this call.
    t.source_ = std::string(text);
    t.root_ = build(tokens);
    return t;
  } catch (const Failure& f) {
    return to_error(text, f);
  }
}

Result<std::string, Error> Template::render(const Value& data) const {
  RenderLimits limits;
  return render(data, limits);
}

// On failure the partly built output is dropped. Steps are taken from the caller's `limits` and
// stay spent, also after a failure, so several renderings with one RenderLimits share one budget
// of steps; the output limit applies to each rendering anew.
Result<std::string, Error> Template::render(const Value& data, RenderLimits& limits) const {
  std::string out;
  try {
    Renderer(data, limits).run(*root_, out);
  } catch (const Failure& f) {
    return to_error(source_, f);
  }
  return out;
}

Result<std::string, Error> render(std::string_view text, const Value& data) {
  RenderLimits limits;
  return render(text, data, limits);
}

Result<std::string, Error> render(std::string_view text, const Value& data, RenderLimits& limits) {
  // Text without a tag needs no compiling, and backslashes only matter before a tag, so the result
  // is the same. The output limit is still kept, but no step is charged and the cancel flag is not
  // read.
  if (text.find("{{") == std::string_view::npos) {
    if (text.size() > limits.max_output) {
      return Error{Error::Kind::output_limit, fmt::format("rendered text exceeds {} bytes", limits.max_output), 1, 1};
    }
    return std::string(text);
  }
  auto compiled = Template::compile(text);
  if (!compiled) return compiled.error();
  return compiled->render(data, limits);
}

Result<std::string> render_template_field(std::string_view text, const Value& data, std::string_view path) {
  RenderLimits limits;
  return render_template_field(text, data, path, limits);
}

Result<std::string> render_template_field(std::string_view text, const Value& data, std::string_view path,
                                          RenderLimits& limits) {
  auto rendered = render(text, data, limits);
  if (!rendered) return OrchestratorError::template_error(render_failure_message(path, rendered.error().text()));
  return std::move(rendered).value();
}

}  // namespace orvanta::handlebars
