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
constexpr const char* kRepetitionLimit = "repetition limit exceeded";
constexpr const char* kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

constexpr std::uint32_t kAliasBit = YamlNode::kAliasBit;
constexpr std::uint32_t kIndexMask = ~kAliasBit;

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
    if (context.line != problem.line || context.column != problem.column) text += " at " + position_text(context);
  }
  return ReadError(std::move(text), Category::syntax).complete();
}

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
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool dec_digit(char c) { return c >= '0' && c <= '9'; }
bool oct_digit(char c) { return c >= '0' && c <= '7'; }
bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::uint64_t> parse_radix(std::string_view digits, unsigned radix) {
  std::uint64_t v = 0;
  for (char c : digits) {
    unsigned d = dec_digit(c) ? static_cast<unsigned>(c - '0')
                              : static_cast<unsigned>((c | 0x20) - 'a' + 10);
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

Typed resolve(const YamlNode& n) {
  Typed t;
  if (!n.plain) return t;
  std::string_view s = n.text;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    t.kind = ValueKind::null;
    return t;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    t.kind = ValueKind::boolean;
    t.b = s[0] == 't' || s[0] == 'T';
    return t;
  }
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
    if (all_of(digits, dec_digit)) {
      if (auto v = parse_radix(digits, 10)) {
        if (!negative || *v == 0) {
          t.kind = ValueKind::unsigned_integer;
          t.u = *v;
          return t;
        }
        if (*v <= (std::uint64_t{1} << 63)) {
          t.kind = ValueKind::signed_integer;
          t.i = static_cast<std::int64_t>(0 - *v);
          return t;
        }
      }
      t.kind = ValueKind::floating;
      t.d = std::strtod(n.text.c_str(), nullptr);
      return t;
    }
  }
  if (is_float_text(s)) {
    t.kind = ValueKind::floating;
    t.d = std::strtod(n.text.c_str(), nullptr);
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

std::string describe_node(const YamlNode& n) {
  if (n.type == YamlNode::Type::sequence) return "sequence";
  if (n.type == YamlNode::Type::mapping) return "map";
  Typed t = resolve(n);
  switch (t.kind) {
    case ValueKind::null: return "unit value";
    case ValueKind::boolean: return t.b ? "boolean `true`" : "boolean `false`";
    case ValueKind::unsigned_integer: return "integer `" + std::to_string(t.u) + "`";
    case ValueKind::signed_integer: return "integer `" + std::to_string(t.i) + "`";
    case ValueKind::floating: return describe_float(t.d);
    default: return describe_string(n.text);
  }
}

// The expanded size of a container that just closed: its children are closed too, and an alias
// of a node that is still open is an alias of an ancestor.
void close_node(std::vector<YamlNode>& nodes, std::uint32_t index) {
  constexpr std::uint32_t kTallest = 0xffffffffu;
  std::uint64_t total = 1;
  std::uint32_t height = 0;
  for (std::uint32_t child : nodes[index].children) {
    const YamlNode& c = nodes[child & kIndexMask];
    const bool open = c.expanded == 0;
    total = std::min(total + (open ? YamlNode::kUnbounded : c.expanded), YamlNode::kUnbounded);
    height = std::max(height, open ? kTallest : c.height);
  }
  nodes[index].expanded = total;
  nodes[index].height = height == kTallest ? kTallest : height + 1;
}

struct ParserGuard {
  yaml_parser_t parser;
  bool ok;
  ParserGuard() { ok = yaml_parser_initialize(&parser) != 0; }
  ~ParserGuard() {
    if (ok) yaml_parser_delete(&parser);
  }
};

struct EventGuard {
  yaml_event_t& event;
  ~EventGuard() { yaml_event_delete(&event); }
};

}  // namespace

// ---- Loading ------------------------------------------------------------------------------------

YamlDocument load_yaml(std::string_view input) {
  YamlDocument doc;
  ParserGuard guard;
  if (!guard.ok) {
    doc.error = ReadError("cannot start the YAML parser", Category::syntax).complete();
    return doc;
  }
  yaml_parser_t& parser = guard.parser;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()), input.size());

  std::vector<std::uint32_t> open;
  std::unordered_map<std::string, std::uint32_t> anchors;
  bool seen_document = false;
  bool document_done = false;

  auto add = [&](std::uint32_t edge) {
    if (open.empty()) {
      doc.root = edge & kIndexMask;
    } else {
      doc.nodes[open.back()].children.push_back(edge);
    }
  };
  auto new_node = [&](YamlNode::Type type, const yaml_mark_t& mark, const yaml_char_t* anchor,
                      const yaml_char_t* tag) {
    auto index = static_cast<std::uint32_t>(doc.nodes.size());
    doc.nodes.emplace_back();
    doc.nodes.back().type = type;
    doc.nodes.back().position = position_of(mark);
    if (tag) doc.nodes.back().tag = reinterpret_cast<const char*>(tag);
    if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = index;
    add(index);
    return index;
  };

  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      ReadError err = parser_error(parser, input);
      if (document_done) doc.after = std::move(err);
      else doc.error = std::move(err);
      break;
    }
    EventGuard event_guard{event};
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        if (seen_document) {
          doc.after = ReadError(kMoreThanOneDocument, Category::syntax).at(position_of(event.start_mark));
          done = true;
        }
        seen_document = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        document_done = true;
        break;
      case YAML_SCALAR_EVENT: {
        auto index = new_node(YamlNode::Type::scalar, event.start_mark, event.data.scalar.anchor,
                              event.data.scalar.tag);
        YamlNode& n = doc.nodes[index];
        n.text.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        n.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && !is_string_tag(event.data.scalar.tag);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        open.push_back(new_node(YamlNode::Type::sequence, event.start_mark, event.data.sequence_start.anchor,
                                event.data.sequence_start.tag));
        doc.nodes[open.back()].expanded = 0;
        break;
      case YAML_MAPPING_START_EVENT:
        open.push_back(new_node(YamlNode::Type::mapping, event.start_mark, event.data.mapping_start.anchor,
                                event.data.mapping_start.tag));
        doc.nodes[open.back()].expanded = 0;
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.empty()) {
          close_node(doc.nodes, open.back());
          open.pop_back();
        }
        break;
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(reinterpret_cast<const char*>(event.data.alias.anchor));
        if (it == anchors.end()) {
          doc.error = ReadError("unknown anchor at " + position_text(position_of(event.start_mark)), Category::syntax)
                          .complete();
          done = true;
          break;
        }
        add(it->second | kAliasBit);
        break;
      }
      default:
        break;
    }
  }

  if (doc.error) {
    for (std::uint32_t index : open) {
      YamlNode& n = doc.nodes[index];
      n.incomplete = true;
      if (n.type == YamlNode::Type::mapping && n.children.size() % 2 == 1) n.children.pop_back();
    }
  } else if (!doc.root) {
    // An empty stream is one empty document: an empty plain scalar.
    doc.nodes.emplace_back();
    doc.nodes.back().position = {1, 1};
    doc.root = 0;
  }
  return doc;
}

// ---- Reading ------------------------------------------------------------------------------------

YamlReader::YamlReader(const YamlDocument& document)
    : doc_(document),
      budget_(static_cast<std::int64_t>(std::max(kAliasBudgetFactor * document.nodes.size(), kMinAliasBudget))) {}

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

void YamlReader::charge(std::uint32_t edge, bool via_alias) {
  // Inside an alias everything was paid for when the alias was entered.
  if (via_alias || (edge & kAliasBit) == 0) return;
  const YamlNode& n = doc_.nodes[edge & kIndexMask];
  const std::uint64_t cost = n.expanded == 0 ? YamlNode::kUnbounded : n.expanded;
  if (cost > static_cast<std::uint64_t>(budget_)) throw ReadError(kRepetitionLimit, Category::syntax).at(n.position);
  budget_ -= static_cast<std::int64_t>(cost);
}

const YamlNode& YamlReader::current() {
  if (frame_count_ == 0) {
    root_started_ = true;
    return doc_.nodes[*doc_.root];
  }
  Frame& f = frames_[frame_count_ - 1];
  const YamlNode& n = doc_.nodes[f.value & kIndexMask];
  if (f.pending) {
    f.pending = false;
    f.started = true;
    charge(f.value, f.via_alias);
  }
  return n;
}

bool YamlReader::current_via_alias() const {
  if (frame_count_ == 0) return false;
  const Frame& f = frames_[frame_count_ - 1];
  return f.via_alias || (f.value & kAliasBit) != 0;
}

const YamlNode& YamlReader::location() const {
  if (frame_count_ == 0) return doc_.nodes[*doc_.root];
  const Frame& f = frames_[frame_count_ - 1];
  return doc_.nodes[f.started ? (f.value & kIndexMask) : f.node];
}

void YamlReader::push(std::uint32_t node, bool map, bool empty, bool via_alias) {
  if (!empty) {
    if (depth_ >= kMaxDepth) throw ReadError(kRecursionLimit, Category::syntax).at(doc_.nodes[node].position);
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
  f.next = 0;
  f.index = 0;
  f.value = 0;
}

void YamlReader::pop() {
  if (!frames_[frame_count_ - 1].empty) --depth_;
  --frame_count_;
}

void YamlReader::finish_pending(Frame& f) {
  if (f.pending) skip();  // the caller left the previous value unread
}

void YamlReader::fail_type(const YamlNode& n, std::string_view expected) const {
  throw ReadError(invalid_type(describe_node(n), expected)).at(n.position);
}

std::string YamlReader::locate(const ReadError& e) {
  if (e.is_complete()) return e.what();
  std::string path;
  for (std::size_t i = 0; i < frame_count_; ++i) {
    const Frame& f = frames_[i];
    if (!f.started) continue;
    if (f.map) {
      if (!path.empty()) path += '.';
      path += f.key;
    } else {
      path += '[' + std::to_string(f.index) + ']';
    }
  }
  TextPosition pos = e.position() ? *e.position() : location().position;
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += e.what();
  out += " at " + position_text(pos);
  return out;
}

ValueKind YamlReader::peek() {
  const YamlNode& n = current();
  if (n.type == YamlNode::Type::sequence) return ValueKind::sequence;
  if (n.type == YamlNode::Type::mapping) return ValueKind::map;
  return resolve(n).kind;
}

bool YamlReader::peek_empty() {
  const YamlNode& n = current();
  return n.type == YamlNode::Type::scalar && n.plain && n.text.empty();
}

bool YamlReader::peek_absent() {
  const YamlNode& n = current();
  if (n.type != YamlNode::Type::scalar || !n.plain) return false;
  std::string_view s = n.text;
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::string_view YamlReader::peek_tag() { return current().tag; }

void YamlReader::raise_invalid_type(std::string_view expected) { fail_type(current(), expected); }

std::string YamlReader::read_text(std::string_view expected) {
  const YamlNode& n = current();
  if (n.type != YamlNode::Type::scalar) fail_type(n, expected);
  return n.text;
}

bool YamlReader::read_bool(std::string_view expected) {
  const YamlNode& n = current();
  if (n.type == YamlNode::Type::scalar) {
    Typed t = resolve(n);
    if (t.kind == ValueKind::boolean) return t.b;
  }
  fail_type(n, expected);
}

std::uint64_t YamlReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const YamlNode& n = current();
  if (n.type == YamlNode::Type::scalar) {
    Typed t = resolve(n);
    if (t.kind == ValueKind::unsigned_integer && t.u <= max) return t.u;
    if (t.kind == ValueKind::unsigned_integer || t.kind == ValueKind::signed_integer) {
      throw ReadError(invalid_value(describe_node(n), expected)).at(n.position);
    }
  }
  fail_type(n, expected);
}

std::int64_t YamlReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  const YamlNode& n = current();
  if (n.type == YamlNode::Type::scalar) {
    Typed t = resolve(n);
    if (t.kind == ValueKind::unsigned_integer) {
      if (max >= 0 && t.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(t.u);
      throw ReadError(invalid_value(describe_node(n), expected)).at(n.position);
    }
    if (t.kind == ValueKind::signed_integer) {
      if (t.i >= min && t.i <= max) return t.i;
      throw ReadError(invalid_value(describe_node(n), expected)).at(n.position);
    }
  }
  fail_type(n, expected);
}

double YamlReader::read_float(std::string_view expected) {
  const YamlNode& n = current();
  if (n.type == YamlNode::Type::scalar) {
    Typed t = resolve(n);
    if (t.kind == ValueKind::unsigned_integer) return static_cast<double>(t.u);
    if (t.kind == ValueKind::signed_integer) return static_cast<double>(t.i);
    if (t.kind == ValueKind::floating) return t.d;
  }
  fail_type(n, expected);
}

void YamlReader::skip_node(std::uint32_t edge, bool via_alias) {
  charge(edge, via_alias);
  via_alias = via_alias || (edge & kAliasBit) != 0;
  const YamlNode& n = doc_.nodes[edge & kIndexMask];
  if (n.type == YamlNode::Type::scalar) return;
  // An alias's node was complete and read once already; only its depth here is new.
  if (via_alias && depth_ + n.height <= kMaxDepth) return;
  if (depth_ >= kMaxDepth) throw ReadError(kRecursionLimit, Category::syntax).at(n.position);
  ++depth_;
  for (std::uint32_t child : n.children) skip_node(child, via_alias);
  if (n.incomplete) throw *doc_.error;
  --depth_;
}

void YamlReader::skip() {
  const YamlNode& n = current();  // paid for here when it is an alias
  skip_node(static_cast<std::uint32_t>(&n - doc_.nodes.data()), current_via_alias());
}

BufferedValue YamlReader::capture_node(std::uint32_t edge, bool via_alias) {
  charge(edge, via_alias);
  via_alias = via_alias || (edge & kAliasBit) != 0;
  const YamlNode& n = doc_.nodes[edge & kIndexMask];
  switch (n.type) {
    case YamlNode::Type::scalar: {
      Typed t = resolve(n);
      switch (t.kind) {
        case ValueKind::null: return BufferedValue();
        case ValueKind::boolean: return BufferedValue(t.b);
        case ValueKind::unsigned_integer: return BufferedValue(t.u);
        case ValueKind::signed_integer: return BufferedValue(t.i);
        case ValueKind::floating: return BufferedValue(t.d);
        default: return BufferedValue(n.text);
      }
    }
    case YamlNode::Type::sequence: {
      if (depth_ >= kMaxDepth) throw ReadError(kRecursionLimit, Category::syntax).at(n.position);
      ++depth_;
      BufferedList list;
      list.reserve(n.children.size());
      for (std::uint32_t child : n.children) list.push_back(capture_node(child, via_alias));
      if (n.incomplete) throw *doc_.error;
      --depth_;
      return BufferedValue(std::move(list));
    }
    case YamlNode::Type::mapping: {
      if (depth_ >= kMaxDepth) throw ReadError(kRecursionLimit, Category::syntax).at(n.position);
      ++depth_;
      BufferedMap map;
      map.reserve(n.children.size() / 2);
      for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
        BufferedValue key = capture_node(n.children[i], via_alias);
        map.emplace_back(std::move(key), capture_node(n.children[i + 1], via_alias));
      }
      if (n.incomplete) throw *doc_.error;
      --depth_;
      return BufferedValue(std::move(map));
    }
  }
  return BufferedValue();
}

BufferedValue YamlReader::capture() {
  const YamlNode& n = current();  // paid for here when it is an alias
  BufferedValue v = capture_node(static_cast<std::uint32_t>(&n - doc_.nodes.data()), current_via_alias());
  v.set_format(Format::yaml);
  return v;
}

void YamlReader::begin_map(std::string_view expected) {
  const YamlNode& n = current();
  std::uint32_t index = static_cast<std::uint32_t>(&n - doc_.nodes.data());
  if (n.type == YamlNode::Type::mapping) {
    push(index, true, false, current_via_alias());
    return;
  }
  if (n.type == YamlNode::Type::scalar && n.plain && n.text.empty()) {
    push(index, true, true, current_via_alias());
    return;
  }
  fail_type(n, expected);
}

bool YamlReader::next_key(std::string& key, std::string_view key_expected) {
  finish_pending(frames_[frame_count_ - 1]);
  Frame& f = frames_[frame_count_ - 1];
  f.started = false;
  if (f.empty) {
    pop();
    return false;
  }
  const YamlNode& m = doc_.nodes[f.node];
  if (f.next + 1 >= m.children.size()) {
    if (m.incomplete) throw *doc_.error;
    pop();
    return false;
  }
  std::uint32_t key_edge = m.children[f.next];
  f.value = m.children[f.next + 1];
  f.next += 2;
  charge(key_edge, f.via_alias);
  const YamlNode& k = doc_.nodes[key_edge & kIndexMask];
  if (k.type != YamlNode::Type::scalar) fail_type(k, key_expected);
  key = k.text;
  f.key = k.text;
  f.pending = true;
  return true;
}

void YamlReader::begin_sequence(std::string_view expected) {
  const YamlNode& n = current();
  if (n.type != YamlNode::Type::sequence) fail_type(n, expected);
  push(static_cast<std::uint32_t>(&n - doc_.nodes.data()), false, false, current_via_alias());
}

bool YamlReader::next_element() {
  finish_pending(frames_[frame_count_ - 1]);
  Frame& f = frames_[frame_count_ - 1];
  f.started = false;
  const YamlNode& s = doc_.nodes[f.node];
  if (f.next >= s.children.size()) {
    if (s.incomplete) throw *doc_.error;
    pop();
    return false;
  }
  f.value = s.children[f.next];
  f.index = f.next;
  ++f.next;
  f.pending = true;
  return true;
}

bool YamlReader::begin_record(std::string_view expected, bool) {
  begin_map(expected);
  return true;
}

}  // namespace orvanta::doc
