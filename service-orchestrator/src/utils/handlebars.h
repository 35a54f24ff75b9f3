// A Handlebars template engine for manifest values: the syntax of Handlebars 4 without custom
// helpers or registered partials.
//
// What it promises:
// - `{{x}}` inserts a value HTML-escaped (& < > " ' ` = and nothing else), `{{{x}}}` and
//   `{{&x}}` insert it as is; a missing value renders as empty text, never as an error.
// - Paths `a.b`, `a/b`, `[literal]`, `this`, `.`, `../`, `@root`, `@index`, `@key`, `@first`,
//   `@last`, block parameters (`as |item index|`), comments, `~` whitespace control, lines
//   holding only a block tag or comment are removed, `\{{` escapes a tag.
// - Built-in helpers: the blocks if, unless, each, with (each with `{{else}}` and
//   `{{else if ...}}` chains) and raw (`{{{{raw}}}}...{{{{/raw}}}}`); the values lookup, log,
//   eq, ne, gt, gte, lt, lte, and, or, not, len, usable in subexpressions `(eq a b)`; the inline
//   decorator `{{#*inline "name"}}...{{/inline}}` with `{{> name}}`. Nothing else is registered.
// - `log` renders nothing and logs at DEBUG only that it was called, never its arguments' values:
//   rendered data holds secrets (the per-run secret, environment values).
// - Syntax and helper errors are reported as an `Error` whose text names the fault and the
//   line and column of the tag; rendering never throws and never crashes on bad input.
// - A template is compiled once into nodes and may be rendered any number of times, from any
//   number of threads at once.
// - Rendering is bounded by RenderLimits, not by the template's shape: it stops with an error the
//   moment its output would pass `max_output` bytes or its work (nodes and iterations visited)
//   passes `steps`, and at its next step once `cancelled` is set. Nested blocks that would
//   repeat their output a billion times stop as soon as either bound is reached.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"

namespace orvanta::handlebars {

// The data a template is rendered against: JSON-like, objects keep their members in insertion
// order (that is the order `each` walks them in).
class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;
  enum class Type { Null, Bool, Int, Double, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (i > static_cast<T>(INT64_MAX)) {
        v_ = static_cast<double>(i);
        return;
      }
    }
    v_ = static_cast<std::int64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_number() const { return type() == Type::Int || type() == Type::Double; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors of the held type; calling one for another type is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_double() const;  // Int or Double
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }

  // The member of an object with this key, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  // Sets a member of an object (a null value becomes an empty object first); replaces the
  // value of an existing key in place.
  Value& set(std::string key, Value value);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object> v_;
};

// A rendered manifest value is at most 1 MiB.
inline constexpr std::size_t kMaxRenderedValueBytes = std::size_t{1} << 20;
// Work for one rendering unless the caller shares a budget of its own between renderings.
inline constexpr std::uint64_t kMaxRenderSteps = 1'000'000;

struct RenderLimits {
  std::size_t max_output = kMaxRenderedValueBytes;
  // Steps left; a rendering takes what it used, so renderings given the same limits one after
  // another share the budget.
  std::uint64_t steps = kMaxRenderSteps;
  const std::atomic<bool>* cancelled = nullptr;
};

// A template syntax or rendering error. `message` starts in lower case and names the fault;
// `line` and `column` (both from 1, columns in characters) point at the tag.
struct Error {
  enum class Kind : std::uint8_t { fault, output_limit, step_limit, cancelled };
  Kind kind = Kind::fault;
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line <line>, column <column>".
  std::string text() const;
};

struct Program;

class Template {
 public:
  // Parses the text; a syntax error (unclosed tag, unmatched block, bad expression) fails here.
  static Result<Template, Error> compile(std::string_view text);

  // Renders against the data (the root context). Errors found only while rendering (unknown
  // helper, wrong number of arguments, missing partial) fail here.
  Result<std::string, Error> render(const Value& data) const;
  Result<std::string, Error> render(const Value& data, RenderLimits& limits) const;

  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  ~Template();

 private:
  Template();
  std::string source_;
  std::unique_ptr<Program> root_;
};

// Compiles and renders in one step. A text without "{{" comes back unchanged at once.
Result<std::string, Error> render(std::string_view text, const Value& data);
Result<std::string, Error> render(std::string_view text, const Value& data, RenderLimits& limits);

// Renders one manifest field; a failure becomes kind Template with the text
// render_failure_message(path, engine text). `path` names the field ("source", "env.KEY",
// "runtime_config.KEY", "args[2]").
Result<std::string> render_template_field(std::string_view text, const Value& data, std::string_view path);
Result<std::string> render_template_field(std::string_view text, const Value& data, std::string_view path,
                                          RenderLimits& limits);

// "Failed to render <path>: <engine error text>".
std::string render_failure_message(std::string_view path, std::string_view engine_error_text);

// The escaping of `{{x}}`: & < > " ' ` = become &amp; &lt; &gt; &quot; &#x27; &#x60; &#x3D;.
std::string escape_html(std::string_view text);

}  // namespace orvanta::handlebars
