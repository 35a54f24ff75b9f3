/*
 * Reads YAML in two stages: libyaml's events are packed into a flat tree of parallel arrays, then
 * a pull reader walks that tree. A syntax error is stored beside the partial tree and thrown when
 * the reader reaches the cut or calls finish(), so a data error earlier in the text is reported
 * first. Both stages share one byte budget: the reader gets what the tree left over and pays for
 * an alias by the full size of what it repeats. start() comes first, since reading needs a root;
 * next_key() and next_element() close their own container on returning false.
 */
#include "document/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace orvanta::doc {

namespace {

using Category = ReadError::Category;

constexpr const char* kRecursionLimit = "recursion limit exceeded";
constexpr const char* kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

using Kind = YamlDocument::Kind;
constexpr std::uint32_t kNone = YamlDocument::kNone;
constexpr std::uint64_t kUnbounded = YamlDocument::kUnbounded;
// Marks the height of an expansion that has no end. close() passes it up unchanged, because adding
// one would wrap it to 0.
constexpr std::uint32_t kTallest = 0xffffffffu;
// What one node of the tree holds besides its text: a kind byte and two indices.
constexpr std::uint64_t kNodeBytes = 9;
// An entry of the anchor, tag or expansion tables beyond its text.
constexpr std::uint64_t kTableEntryBytes = 64;

// libyaml counts lines and columns from 0, while TextPosition counts from 1.
TextPosition position_of(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

std::string position_text(TextPosition p) {
  return "line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// libyaml's own text: "<problem> at line L column C[, <context> at line L column C]".
ReadError parser_error(const yaml_parser_t& parser, std::string_view input) {
  std::string text = parser.problem ? parser.problem : "unexpected parser failure";
  TextPosition problem;
  if (parser.error == YAML_READER_ERROR) {
    // Encoding faults carry a byte offset instead of a mark.
    std::size_t offset = std::min(parser.problem_offset, input.size());
    std::string_view before = input.substr(0, offset);
    problem.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t line_start = before.rfind('\n');
    problem.column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  } else {
    problem = position_of(parser.problem_mark);
  }
  text += " at " + position_text(problem);
  if (parser.context) {
    text += ", ";
    text += parser.context;
    TextPosition context = position_of(parser.context_mark);
    // The context is often the same spot as the problem; its position is then left out so that it
    // is not printed twice.
    if (context.line != problem.line || context.column != problem.column) text += " at " + position_text(context);
  }
  // Marked complete because the positions are already in the text; locate() would otherwise add a
  // path and a second position.
  return ReadError(std::move(text), Category::syntax).complete();
}

// A plain scalar with the string tag or the bare "!" tag must stay text, so `!!str 8080` is not an
// integer. Loader::scalar() leaves kPlain off such a node, which makes resolve() return text.
bool is_string_tag(const yaml_char_t* tag) {
  if (tag == nullptr) return false;
  const char* t = reinterpret_cast<const char*>(tag);
  return std::strcmp(t, "tag:yaml.org,2002:str") == 0 || std::strcmp(t, "!") == 0;
}

// ---- Core schema --------------------------------------------------------------------------------

struct Typed {
  ValueKind kind = ValueKind::text;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty run of digits does not count, so a lone "+" or "-" is not taken for a number.
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool dec_digit(char c) { return c >= '0' && c <= '9'; }
bool oct_digit(char c) { return c >= '0' && c <= '7'; }
bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must already have checked the digits against the radix. Returns nullopt when the
// value does not fit in 64 bits.
std::optional<std::uint64_t> parse_radix(std::string_view digits, unsigned radix) {
  std::uint64_t v = 0;
  for (char c : digits) {
    unsigned d = dec_digit(c) ? static_cast<unsigned>(c - '0')
                              : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    // Tested before multiplying, since unsigned overflow would wrap silently. In radix 10 with v =
    // 1844674407370955161, a digit 5 still fits (the largest 64-bit value) and a digit 6 is
    // refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / radix) return std::nullopt;
    v = v * radix + d;
  }
  return v;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_text(std::string_view t) {
  std::size_t p = 0;
  if (p < t.size() && (t[p] == '-' || t[p] == '+')) ++p;
  std::size_t digits = 0;
  while (p < t.size() && dec_digit(t[p])) ++p, ++digits;
  if (p < t.size() && t[p] == '.') {
    ++p;
    std::size_t frac = 0;
    while (p < t.size() && dec_digit(t[p])) ++p, ++frac;
    // A point needs a digit on at least one side: "1." and ".5" pass, "." does not.
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '-' || t[p] == '+')) ++p;
    std::size_t exp = 0;
    while (p < t.size() && dec_digit(t[p])) ++p, ++exp;
    if (exp == 0) return false;
  }
  return p == t.size();
}

// Applies the core schema to one scalar; a scalar that is not plain is text whatever it spells.
// The order of the tests matters: whole decimal numbers are handled before is_float_text(), which
// would accept them too and turn 8080 into a floating-point value.
Typed resolve(std::string_view s, bool plain) {
  Typed t;
  if (!plain) return t;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    t.kind = ValueKind::null;
    return t;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    t.kind = ValueKind::boolean;
    t.b = s[0] == 't' || s[0] == 'T';
    return t;
  }
  // The prefixes take no sign and must be lowercase: 0x1F is 31 and 0o17 is 15, while "-0x1F"
  // stays text. Digits that do not fit the radix fall through to the tests below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    bool hex = s[1] == 'x';
    std::string_view digits = s.substr(2);
    if (all_of(digits, hex ? hex_digit : oct_digit)) {
      if (auto v = parse_radix(digits, hex ? 16 : 8)) {
        t.kind = ValueKind::unsigned_integer;
        t.u = *v;
      }
      return t;  // too large: text
    }
  }
  {
    bool negative = !s.empty() && s[0] == '-';
    std::string_view digits = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    // A leading zero does not mean octal, so 0123 is 123.
    if (all_of(digits, dec_digit)) {
      if (auto v = parse_radix(digits, 10)) {
        // "-0" becomes unsigned 0, so signed_integer is used for negative values only.
        if (!negative || *v == 0) {
          t.kind = ValueKind::unsigned_integer;
          t.u = *v;
          return t;
        }
        // The limit is the magnitude of the smallest signed value. For -9223372036854775808, *v is
        // exactly 2^63, and subtracting in unsigned arithmetic avoids negating a signed number
        // that has no positive counterpart.
        if (*v <= (std::uint64_t{1} << 63)) {
          t.kind = ValueKind::signed_integer;
          t.i = static_cast<std::int64_t>(0 - *v);
          return t;
        }
      }
      // A decimal integer beyond 64 bits turns into a floating-point value, unlike an oversized
      // hex or octal one, which stays text. 18446744073709551616 therefore gives an "invalid type"
      // error in read_unsigned(), not "invalid value".
      t.kind = ValueKind::floating;
      t.d = std::strtod(std::string(s).c_str(), nullptr);
      return t;
    }
  }
  if (is_float_text(s)) {
    t.kind = ValueKind::floating;
    t.d = std::strtod(std::string(s).c_str(), nullptr);
    return t;
  }
  std::string_view unsigned_part = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    t.kind = ValueKind::floating;
    t.d = s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return t;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    t.kind = ValueKind::floating;
    t.d = std::numeric_limits<double>::quiet_NaN();
    return t;
  }
  return t;
}

// Caps a sum at kUnbounded, the cost given to an alias of a node that is still open.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kUnbounded); }

// Owns the libyaml parser for one scope. The parser is deleted only if its initialization
// succeeded, so users must test ok before touching it.
struct ParserGuard {
  yaml_parser_t parser;
  bool ok;
  ParserGuard() { ok = yaml_parser_initialize(&parser) != 0; }
  ~ParserGuard() {
    if (ok) yaml_parser_delete(&parser);
  }
};

// Frees an event at the end of its loop round. Build it only after yaml_parser_parse() has
// succeeded, and copy whatever must outlive the round, since the event's strings go with it.
struct EventGuard {
  yaml_event_t& event;
  ~EventGuard() { yaml_event_delete(&event); }
};

}  // namespace


// ---- The tree -----------------------------------------------------------------------------------

std::string_view YamlDocument::text(std::uint32_t n) const {
  std::size_t at = data[n];
  std::size_t length = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(texts[at++]);
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  return std::string_view(texts).substr(at, length);
}

std::string_view YamlDocument::tag(std::uint32_t n) const {
  auto it = tags.find(n);
  return it == tags.end() ? std::string_view() : std::string_view(it->second);
}

TextPosition YamlDocument::position(std::uint32_t n) const {
  ParserGuard guard;
  if (!guard.ok) return {1, 1};
  yaml_parser_set_input_string(&guard.parser, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  for (std::uint32_t seen = 0;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&guard.parser, &event)) return {1, 1};
    EventGuard event_guard{event};
    switch (event.type) {
      case YAML_SCALAR_EVENT:
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
      case YAML_ALIAS_EVENT:
        // This numbering must match Loader::add(), which makes one node for each of these four
        // event kinds, in event order. Adding or dropping nodes there would shift the reported
        // positions.
        if (seen++ == n) return position_of(event.start_mark);
        break;
      case YAML_STREAM_END_EVENT:
        return {1, 1};
      default:
        break;
    }
  }
}

namespace {

// The found-part of an "invalid type" or "invalid value" message. Expects a resolved node, not an
// alias: an alias would reach text() with a node index in place of a text offset.
std::string describe_node(const YamlDocument& doc, std::uint32_t n) {
  if (doc.kind(n) == Kind::sequence) return "sequence";
  if (doc.kind(n) == Kind::mapping) return "map";
  Typed t = resolve(doc.text(n), doc.flag(n, YamlDocument::kPlain));
  switch (t.kind) {
    case ValueKind::null: return "unit value";
    case ValueKind::boolean: return t.b ? "boolean `true`" : "boolean `false`";
    case ValueKind::unsigned_integer: return "integer `" + std::to_string(t.u) + "`";
    case ValueKind::signed_integer: return "integer `" + std::to_string(t.i) + "`";
    case ValueKind::floating: return describe_float(t.d);
    default: return describe_string(doc.text(n));
  }
}

// Builds the tree from libyaml's events. Each open container keeps the running cost of its
// children, so an anchored node's expansion is known the moment it closes.
class Loader {
 public:
  explicit Loader(YamlDocument& doc) : doc_(doc) {
    // Reserved, not touched: pages that the tree never reaches cost no memory.
    const std::size_t guess = doc.input.size() / 2 + 16;
    doc_.kinds.reserve(guess);
    doc_.data.reserve(guess);
    doc_.next.reserve(guess);
    doc_.texts.reserve(doc.input.size() + 16);
  }

  // False when the tree has outgrown the read's budget.
  bool scalar(const yaml_event_t& event) {
    const auto& s = event.data.scalar;
    std::uint8_t flags = 0;
    // Quoted and block scalars do not get kPlain, so a quoted "true" stays text.
    if (s.style == YAML_PLAIN_SCALAR_STYLE && !is_string_tag(s.tag)) flags |= YamlDocument::kPlain;
    const std::uint32_t n = add(Kind::scalar, flags, static_cast<std::uint32_t>(doc_.texts.size()));
    std::size_t length = s.length;
    do {
      const auto low = static_cast<unsigned char>(length & 0x7f);
      length >>= 7;
      doc_.texts.push_back(static_cast<char>(length ? low | 0x80 : low));
    } while (length);
    doc_.texts.append(reinterpret_cast<const char*>(s.value), s.length);
    doc_.bytes += s.length + 1;
    const std::uint64_t cost = kHeldValueBytes + s.length;
    // A scalar is whole at once, so its expansion is recorded along with its anchor. open() passes
    // none, and close() records it later.
    named(n, s.anchor, s.tag, YamlDocument::Expansion{cost, 0});
    attach(n, cost, 0);
    return within_budget();
  }

  bool open(const yaml_event_t& event, Kind kind) {
    const bool map = kind == Kind::mapping;
    const yaml_char_t* anchor = map ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
    const yaml_char_t* tag = map ? event.data.mapping_start.tag : event.data.sequence_start.tag;
    const std::uint32_t n = add(kind, 0, kNone);
    // The anchor is registered before the children arrive, so an alias inside the node finds it
    // and is seen to refer to an ancestor. add() must also run before the push below, because it
    // links the node to the innermost open container.
    named(n, anchor, tag, std::nullopt);
    open_.push_back(Open{n, anchor != nullptr});
    return within_budget();
  }

  // Adds the container's own cost to that of its children. For [x, yy] the cost is 3 *
  // kHeldValueBytes + 3 and the height 1; [[x]] has height 2.
  void close() {
    if (open_.empty()) return;
    const Open done = open_.back();
    open_.pop_back();
    const std::uint64_t cost = saturating_add(done.cost, kHeldValueBytes);
    const std::uint32_t height = done.height == kTallest ? kTallest : done.height + 1;
    if (done.anchored) record_expansion(done.node, {cost, height});
    attach(done.node, cost, height);
  }

  // False for an alias of an anchor not seen yet.
  bool alias(const yaml_event_t& event) {
    auto it = anchors_.find(reinterpret_cast<const char*>(event.data.alias.anchor));
    if (it == anchors_.end()) return false;
    // The alias keeps the target's node number, not its name, so defining the same anchor again
    // later does not change it.
    const std::uint32_t n = add(Kind::alias, 0, it->second);
    // An anchored node that is still open is an ancestor: its expansion has no end.
    auto expansion = doc_.anchored.find(it->second);
    if (expansion == doc_.anchored.end()) attach(n, kUnbounded, kTallest);
    else attach(n, expansion->second.bytes, expansion->second.height);
    return true;
  }

  bool within_budget() const { return doc_.bytes <= kReadBudgetBytes; }

  // After a syntax error: the containers left open are incomplete, and a mapping's key without
  // its value is dropped.
  void break_off() {
    for (const Open& o : open_) {
      doc_.kinds[o.node] |= YamlDocument::kIncomplete;
      // Children of a mapping alternate key, value, so an odd count means that the last key has no
      // value. It is unlinked by ending the chain at the node before it, or by emptying the
      // mapping if it was the only child.
      if (doc_.kind(o.node) == Kind::mapping && o.count % 2 == 1) {
        if (o.before_last == kNone) doc_.data[o.node] = kNone;
        else doc_.next[o.before_last] = kNone;
      }
    }
  }

 private:
  // One container whose end event has not come yet. last and before_last are its two newest
  // children, kept for linking the next child and for break_off(); cost and height sum up the
  // children closed so far.
  struct Open {
    std::uint32_t node;
    bool anchored;
    std::uint32_t last = kNone;
    std::uint32_t before_last = kNone;
    std::size_t count = 0;
    std::uint64_t cost = 0;
    std::uint32_t height = 0;
  };

  // Appends a node and links it to its parent: the first child goes into the parent's data, later
  // ones into the previous sibling's next. A container starts with data set to kNone, which
  // therefore means empty. With nothing open, the node becomes the root.
  std::uint32_t add(Kind kind, std::uint8_t flags, std::uint32_t data) {
    const auto n = static_cast<std::uint32_t>(doc_.kinds.size());
    doc_.kinds.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) | flags));
    doc_.data.push_back(data);
    doc_.next.push_back(kNone);
    doc_.bytes += kNodeBytes;
    if (open_.empty()) {
      doc_.root = n;
      return n;
    }
    Open& parent = open_.back();
    if (parent.last == kNone) doc_.data[parent.node] = n;
    else doc_.next[parent.last] = n;
    parent.before_last = parent.last;
    parent.last = n;
    ++parent.count;
    return n;
  }

  // Adds a closed child's cost to its parent.
  void attach(std::uint32_t, std::uint64_t cost, std::uint32_t height) {
    if (open_.empty()) return;
    Open& parent = open_.back();
    parent.cost = saturating_add(parent.cost, cost);
    parent.height = std::max(parent.height, height);
  }

  void named(std::uint32_t n, const yaml_char_t* anchor, const yaml_char_t* tag,
             std::optional<YamlDocument::Expansion> expansion) {
    if (tag) {
      std::string& t = doc_.tags[n];
      t = reinterpret_cast<const char*>(tag);
      doc_.bytes += kTableEntryBytes + t.size();
    }
    if (anchor) {
      std::string name = reinterpret_cast<const char*>(anchor);
      doc_.bytes += kTableEntryBytes + name.size();
      // The latest definition of a name wins for the aliases that follow it.
      anchors_.insert_or_assign(std::move(name), n);
      if (expansion) record_expansion(n, *expansion);
    }
  }

  void record_expansion(std::uint32_t n, YamlDocument::Expansion e) {
    doc_.anchored[n] = e;
    doc_.bytes += kTableEntryBytes;
  }

  YamlDocument& doc_;
  std::vector<Open> open_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
};

}  // namespace

// ---- Loading ------------------------------------------------------------------------------------

YamlDocument load_yaml(std::string_view input) {
  YamlDocument doc;
  doc.input = input;
  ParserGuard guard;
  if (!guard.ok) {
    doc.error = ReadError("cannot start the YAML parser", Category::syntax).complete();
    return doc;
  }
  yaml_parser_t& parser = guard.parser;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()), input.size());

  Loader loader(doc);
  bool seen_document = false;
  bool document_done = false;
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      ReadError err = parser_error(parser, input);
      // Once the document has ended its tree is whole, so the error goes to after and no container
      // is marked incomplete.
      if (document_done) doc.after = std::move(err);
      else doc.error = std::move(err);
      break;
    }
    EventGuard event_guard{event};
    bool fits = true;
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        if (seen_document) {
          // Parsing stops at the second document's start, so its nodes never enter the tree.
          doc.after = ReadError(kMoreThanOneDocument, Category::syntax).at(position_of(event.start_mark));
          done = true;
        }
        seen_document = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        document_done = true;
        break;
      case YAML_SCALAR_EVENT:
        fits = loader.scalar(event);
        break;
      case YAML_SEQUENCE_START_EVENT:
        fits = loader.open(event, Kind::sequence);
        break;
      case YAML_MAPPING_START_EVENT:
        fits = loader.open(event, Kind::mapping);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        loader.close();
        break;
      case YAML_ALIAS_EVENT:
        if (!loader.alias(event)) {
          doc.error = ReadError("unknown anchor at " + position_text(position_of(event.start_mark)), Category::syntax)
                          .complete();
          done = true;
        }
        fits = loader.within_budget();
        break;
      default:
        break;
    }
    if (!fits) {
      doc.error = ReadError(std::string(kRepetitionLimit) + " at " + position_text(position_of(event.start_mark)),
                            Category::syntax)
                      .complete();
      done = true;
    }
  }

  if (doc.error) {
    // Sets the incomplete flags, and does so only when error is set. The reader relies on that
    // when it throws *doc_.error for a flagged node.
    loader.break_off();
  } else if (!doc.root) {
    // An empty stream is one empty document: an empty plain scalar.
    doc.kinds.push_back(static_cast<std::uint8_t>(Kind::scalar) | YamlDocument::kPlain);
    doc.data.push_back(static_cast<std::uint32_t>(doc.texts.size()));
    doc.next.push_back(kNone);
    // A zero byte is the length prefix of an empty text.
    doc.texts.push_back('\0');
    doc.root = 0;
  }
  return doc;
}

// ---- Reading ------------------------------------------------------------------------------------

YamlReader::YamlReader(const YamlDocument& document) : doc_(document) {
  // What the tree left of the budget. The minimum keeps the subtraction from wrapping when the
  // tree itself has overrun the limit.
  budget_ = kReadBudgetBytes - std::min<std::uint64_t>(document.bytes, kReadBudgetBytes);
}

// Must pass before other reading calls, which use the root without a check. A stored error is
// thrown here only if there is no root; otherwise the part that was read is still usable and the
// error waits.
void YamlReader::start() {
  if (!doc_.root) {
    if (doc_.error) throw *doc_.error;
    throw ReadError("EOF while parsing a value", Category::eof);
  }
}

void YamlReader::finish() {
  if (doc_.error) throw *doc_.error;
  if (doc_.after) throw *doc_.after;
}

// Pays for an alias in one sum, the full expansion of its target. If a list is repeated by ten
// aliases, its cost is taken ten times, however short the text is. A target that never closed has
// no recorded expansion and counts as unbounded.
void YamlReader::charge(std::uint32_t node, bool via_alias) {
  // Inside an alias everything was paid for when the alias was entered.
  if (via_alias || doc_.kind(node) != Kind::alias) return;
  const std::uint32_t target = doc_.data[node];
  auto it = doc_.anchored.find(target);
  const std::uint64_t cost = it == doc_.anchored.end() ? kUnbounded : it->second.bytes;
  if (!hold(cost)) throw ReadError(kRepetitionLimit, Category::syntax).at(doc_.position(target));
}

void YamlReader::hold_at(std::uint64_t bytes, std::uint32_t node, bool via_alias) {
  // Bytes below an alias are already part of the sum that charge() took, so taking them again
  // would count them twice.
  if (via_alias || hold(bytes)) return;
  throw ReadError(kRepetitionLimit, Category::syntax).at(doc_.position(node));
}

// The node to read now, with an alias replaced by its target. The first call on a value clears
// pending and pays for it, so a peek followed by a read pays once.
std::uint32_t YamlReader::current() {
  if (frame_count_ == 0) {
    root_started_ = true;
    return *doc_.root;
  }
  Frame& f = frames_[frame_count_ - 1];
  if (f.pending) {
    f.pending = false;
    f.started = true;
    charge(f.value, f.via_alias);
  }
  return doc_.target(f.value);
}

bool YamlReader::current_via_alias() const {
  if (frame_count_ == 0) return false;
  const Frame& f = frames_[frame_count_ - 1];
  return f.via_alias || doc_.kind(f.value) == Kind::alias;
}

// Where an error without a position of its own is placed: the value being read, or the container
// while between entries. After a map closes, the parent frame still holds it as its value, so an
// error raised then, such as a missing field, points at the map's start.
std::uint32_t YamlReader::location() const {
  if (frame_count_ == 0) return *doc_.root;
  const Frame& f = frames_[frame_count_ - 1];
  return f.started ? doc_.target(f.value) : f.node;
}

// Opens a container on the frame stack. An empty frame stands for a map written as nothing and
// does not count as a level, which pop() mirrors. Popped frames stay in the vector for reuse, so
// each field that could carry over is reset here; key is left, as it is read only once next_key()
// has set it.
void YamlReader::push(std::uint32_t node, bool map, bool empty, bool via_alias) {
  if (!empty) {
    if (depth_ >= kMaxDepth) throw ReadError(kRecursionLimit, Category::syntax).at(doc_.position(node));
    ++depth_;
  }
  if (frame_count_ == frames_.size()) frames_.emplace_back();
  Frame& f = frames_[frame_count_++];
  f.node = node;
  f.map = map;
  f.empty = empty;
  f.via_alias = via_alias;
  f.pending = false;
  f.started = false;
  f.cursor = empty ? kNone : doc_.data[node];
  f.index = 0;
  f.count = 0;
  f.value = 0;
}

void YamlReader::pop() {
  if (!frames_[frame_count_ - 1].empty) --depth_;
  --frame_count_;
}

void YamlReader::finish_pending(Frame& f) {
  // Skipping still matters: it raises a syntax error or depth error inside the unread value and
  // pays for an alias there.
  if (f.pending) skip();  // the caller left the previous value unread
}

void YamlReader::fail_type(std::uint32_t n, std::string_view expected) const {
  throw ReadError(invalid_type(describe_node(doc_, n), expected)).at(doc_.position(n));
}

// Builds "path: message at line L column C". Frames for key servers, index 2 and key port give
// "servers[2].port: ...". A throw does not pop frames, so the path is still there when the error
// is caught; call this before the reader is used again.
std::string YamlReader::locate(const ReadError& e) {
  if (e.is_complete()) return e.what();
  std::string path;
  for (std::size_t i = 0; i < frame_count_; ++i) {
    const Frame& f = frames_[i];
    // Between entries the key or index belongs to no value being read, so it is left out of the
    // path.
    if (!f.started) continue;
    if (f.map) {
      if (!path.empty()) path += '.';
      path += f.key;
    } else {
      path += '[' + std::to_string(f.index) + ']';
    }
  }
  TextPosition pos = e.position() ? *e.position() : doc_.position(location());
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += e.what();
  out += " at " + position_text(pos);
  return out;
}

ValueKind YamlReader::peek() {
  const std::uint32_t n = current();
  if (doc_.kind(n) == Kind::sequence) return ValueKind::sequence;
  if (doc_.kind(n) == Kind::mapping) return ValueKind::map;
  return resolve(doc_.text(n), doc_.flag(n, YamlDocument::kPlain)).kind;
}

namespace {
bool is_empty_plain(const YamlDocument& doc, std::uint32_t n) {
  return doc.kind(n) == Kind::scalar && doc.flag(n, YamlDocument::kPlain) && doc.text(n).empty();
}
}  // namespace

bool YamlReader::peek_empty() { return is_empty_plain(doc_, current()); }

// Broader than peek_empty(), which accepts only a value that was left out: this also takes the
// null words. A quoted "" or "null" is a present text in both.
bool YamlReader::peek_absent() {
  const std::uint32_t n = current();
  if (doc_.kind(n) != Kind::scalar || !doc_.flag(n, YamlDocument::kPlain)) return false;
  std::string_view s = doc_.text(n);
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::string_view YamlReader::peek_tag() { return doc_.tag(current()); }

void YamlReader::raise_invalid_type(std::string_view expected) { fail_type(current(), expected); }

// Takes the text of a scalar as written, whatever its type: 8080 gives "8080" and ~ gives "~".
// Only sequences and mappings are refused.
std::string YamlReader::read_text(std::string_view expected) {
  const std::uint32_t n = current();
  if (doc_.kind(n) != Kind::scalar) fail_type(n, expected);
  const std::string_view text = doc_.text(n);
  hold_at(sizeof(std::string) + text.size(), n, current_via_alias());
  return std::string(text);
}

namespace {
std::optional<Typed> typed_scalar(const YamlDocument& doc, std::uint32_t n) {
  if (doc.kind(n) != Kind::scalar) return std::nullopt;
  return resolve(doc.text(n), doc.flag(n, YamlDocument::kPlain));
}
}  // namespace

bool YamlReader::read_bool(std::string_view expected) {
  const std::uint32_t n = current();
  if (auto t = typed_scalar(doc_, n); t && t->kind == ValueKind::boolean) return t->b;
  fail_type(n, expected);
}

std::uint64_t YamlReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const std::uint32_t n = current();
  if (auto t = typed_scalar(doc_, n)) {
    if (t->kind == ValueKind::unsigned_integer && t->u <= max) return t->u;
    // An integer out of range has the right type but a wrong value. With max 65535, both 70000 and
    // -1 give "invalid value", while 1.5 gives "invalid type".
    if (t->kind == ValueKind::unsigned_integer || t->kind == ValueKind::signed_integer) {
      throw ReadError(invalid_value(describe_node(doc_, n), expected)).at(doc_.position(n));
    }
  }
  fail_type(n, expected);
}

std::int64_t YamlReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  const std::uint32_t n = current();
  if (auto t = typed_scalar(doc_, n)) {
    if (t->kind == ValueKind::unsigned_integer) {
      // max is tested first because a negative max would become a huge number in the cast and let
      // the value through.
      if (max >= 0 && t->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(t->u);
      throw ReadError(invalid_value(describe_node(doc_, n), expected)).at(doc_.position(n));
    }
    if (t->kind == ValueKind::signed_integer) {
      if (t->i >= min && t->i <= max) return t->i;
      throw ReadError(invalid_value(describe_node(doc_, n), expected)).at(doc_.position(n));
    }
  }
  fail_type(n, expected);
}

double YamlReader::read_float(std::string_view expected) {
  const std::uint32_t n = current();
  if (auto t = typed_scalar(doc_, n)) {
    // Integers are accepted as floating-point values; beyond 2^53 they may be rounded.
    if (t->kind == ValueKind::unsigned_integer) return static_cast<double>(t->u);
    if (t->kind == ValueKind::signed_integer) return static_cast<double>(t->i);
    if (t->kind == ValueKind::floating) return t->d;
  }
  fail_type(n, expected);
}

// Walks an unread node so that errors inside it still surface. The depth test also bounds the
// recursion.
void YamlReader::skip_node(std::uint32_t node, bool via_alias) {
  charge(node, via_alias);
  via_alias = via_alias || doc_.kind(node) == Kind::alias;
  const std::uint32_t n = doc_.target(node);
  if (doc_.kind(n) == Kind::scalar) return;
  // An anchored node was complete and read once already; only its depth here is new.
  if (via_alias) {
    auto it = doc_.anchored.find(n);
    // Without this shortcut, nested aliases would be walked again at each use. If the recorded
    // height does not fit under the limit, the walk goes on so that the error names the node that
    // is too deep.
    if (it != doc_.anchored.end() && depth_ + it->second.height <= kMaxDepth) return;
  }
  if (depth_ >= kMaxDepth) throw ReadError(kRecursionLimit, Category::syntax).at(doc_.position(n));
  ++depth_;
  for (std::uint32_t child = doc_.data[n]; child != kNone; child = doc_.next[child]) skip_node(child, via_alias);
  // Thrown after the children, so a fault within them is reported before the cut at the end.
  if (doc_.flag(n, YamlDocument::kIncomplete)) throw *doc_.error;
  --depth_;
}

void YamlReader::skip() {
  // current() returns the alias's target, from which the alias can no longer be told; the flag has
  // to be passed on or the target's contents would be charged again.
  const bool via_alias = current_via_alias();
  const std::uint32_t n = current();  // paid for here when it is an alias
  skip_node(n, via_alias);
}

// Copies a subtree into a BufferedValue, expanding aliases and keeping duplicate keys in document
// order. Text and containers are charged before they are built, except below an alias.
BufferedValue YamlReader::capture_node(std::uint32_t node, bool via_alias) {
  charge(node, via_alias);
  via_alias = via_alias || doc_.kind(node) == Kind::alias;
  const std::uint32_t n = doc_.target(node);
  const Kind kind = doc_.kind(n);
  if (kind == Kind::scalar) {
    const std::string_view text = doc_.text(n);
    hold_at(kHeldValueBytes + text.size(), n, via_alias);
    switch (Typed t = resolve(text, doc_.flag(n, YamlDocument::kPlain)); t.kind) {
      case ValueKind::null: return BufferedValue();
      case ValueKind::boolean: return BufferedValue(t.b);
      case ValueKind::unsigned_integer: return BufferedValue(t.u);
      case ValueKind::signed_integer: return BufferedValue(t.i);
      case ValueKind::floating: return BufferedValue(t.d);
      default: return BufferedValue(text);
    }
  }
  hold_at(kHeldValueBytes, n, via_alias);
  if (depth_ >= kMaxDepth) throw ReadError(kRecursionLimit, Category::syntax).at(doc_.position(n));
  ++depth_;
  std::size_t count = 0;
  // Counting first lets the vectors reserve their exact size; a mapping has two children for each
  // entry.
  for (std::uint32_t child = doc_.data[n]; child != kNone; child = doc_.next[child]) ++count;
  BufferedValue out;
  if (kind == Kind::sequence) {
    BufferedList list;
    list.reserve(count);
    for (std::uint32_t child = doc_.data[n]; child != kNone; child = doc_.next[child]) {
      list.push_back(capture_node(child, via_alias));
    }
    out = BufferedValue(std::move(list));
  } else {
    BufferedMap map;
    map.reserve(count / 2);
    for (std::uint32_t key = doc_.data[n]; key != kNone && doc_.next[key] != kNone; key = doc_.next[doc_.next[key]]) {
      // The key is captured in a statement of its own because the order in which arguments are
      // evaluated is not fixed; this way an error in the key comes before one in its value.
      BufferedValue k = capture_node(key, via_alias);
      map.emplace_back(std::move(k), capture_node(doc_.next[key], via_alias));
    }
    out = BufferedValue(std::move(map));
  }
  if (doc_.flag(n, YamlDocument::kIncomplete)) throw *doc_.error;
  --depth_;
  return out;
}

BufferedValue YamlReader::capture() {
  const bool via_alias = current_via_alias();
  const std::uint32_t n = current();  // paid for here when it is an alias
  BufferedValue v = capture_node(n, via_alias);
  // Captured values start out as JSON; the YAML mark makes later messages say "unit value" instead
  // of "null".
  v.set_format(Format::yaml);
  return v;
}

void YamlReader::begin_map(std::string_view expected) {
  const bool via_alias = current_via_alias();
  const std::uint32_t n = current();
  if (doc_.kind(n) == Kind::mapping) {
    push(n, true, false, via_alias);
    return;
  }
  // A value left out, as in `env:`, reads as a map without entries. An explicit ~ or null does
  // not, and fails with "unit value".
  if (is_empty_plain(doc_, n)) {
    push(n, true, true, via_alias);
    return;
  }
  fail_type(n, expected);
}

// Moves to the next entry and gives its key; the value may then be read or left. Returns false at
// the end, having popped the frame, so the caller must not close it. Duplicate keys are handed out
// as they come.
bool YamlReader::next_key(std::string& key, std::string_view key_expected) {
  finish_pending(frames_[frame_count_ - 1]);
  Frame& f = frames_[frame_count_ - 1];
  // Until the new value is touched, errors are placed at the map and not at the previous entry.
  f.started = false;
  if (f.empty) {
    pop();
    return false;
  }
  // The cursor stands on a key, whose next is its value and whose next after that is the following
  // key.
  if (f.cursor == kNone || doc_.next[f.cursor] == kNone) {
    if (doc_.flag(f.node, YamlDocument::kIncomplete)) throw *doc_.error;
    pop();
    return false;
  }
  const std::uint32_t key_node = f.cursor;
  f.value = doc_.next[key_node];
  f.cursor = doc_.next[f.value];
  charge(key_node, f.via_alias);
  const std::uint32_t k = doc_.target(key_node);
  // An aliased scalar is a valid key; a sequence or mapping is not.
  if (doc_.kind(k) != Kind::scalar) fail_type(k, key_expected);
  const std::string_view text = doc_.text(k);
  hold_at(sizeof(std::string) + text.size(), k, f.via_alias || doc_.kind(key_node) == Kind::alias);
  key = text;
  f.key = text;
  f.pending = true;
  return true;
}

void YamlReader::begin_sequence(std::string_view expected) {
  const bool via_alias = current_via_alias();
  const std::uint32_t n = current();
  if (doc_.kind(n) != Kind::sequence) fail_type(n, expected);
  push(n, false, false, via_alias);
}

bool YamlReader::next_element() {
  finish_pending(frames_[frame_count_ - 1]);
  Frame& f = frames_[frame_count_ - 1];
  f.started = false;
  if (f.cursor == kNone) {
    if (doc_.flag(f.node, YamlDocument::kIncomplete)) throw *doc_.error;
    pop();
    return false;
  }
  f.value = f.cursor;
  f.cursor = doc_.next[f.cursor];
  // index is the element being read, counted from 0, and count is the number handed out so far.
  f.index = f.count++;
  f.pending = true;
  return true;
}

// A record in YAML is read as a map, so the second argument has no effect and the result is always
// true.
bool YamlReader::begin_record(std::string_view expected, bool) {
  begin_map(expected);
  return true;
}

}  // namespace orvanta::doc
