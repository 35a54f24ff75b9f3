// YAML documents: load_yaml turns text into a node tree through libyaml's event API, and
// YamlReader reads that tree through the doc::Reader interface (see reader.h for the wording of
// errors, paths and positions).
//
// Scalars are typed by the YAML 1.2 core schema when a reader asks for a kind (peek, capture,
// numbers, booleans): only plain scalars are typed: ~, null, Null, NULL and the empty scalar are
// null; true/True/TRUE/false/False/FALSE booleans; [-+]?[0-9]+, 0o[0-7]+ and 0x[0-9a-fA-F]+ integers
// (beyond 64 bits: floating point); [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf
// (any of .inf .Inf .INF) and .nan/.NaN/.NAN floating point; everything else, quoted scalars and
// scalars tagged !!str or ! are text. read_text takes any scalar's text as written.
//
// Loading never expands aliases: an alias is an edge to its anchored node, and every node knows how
// many nodes it stands for once its aliases are expanded. Reading charges that number against the
// alias budget when it enters an alias, so an alias bomb fails at once, before any expansion; an
// alias of a node that contains it (a cycle) exceeds any budget. A syntax error stops
// loading but is raised only when reading reaches the point where the document broke off, so an
// earlier error of the reader's own wins, as in JSON. A second document in the stream is refused
// once the first was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/reader.h"

namespace orvanta::doc {

struct YamlNode {
  enum class Type : std::uint8_t { scalar, sequence, mapping };
  static constexpr std::uint32_t kAliasBit = 0x80000000u;
  static constexpr std::uint64_t kUnbounded = std::uint64_t{1} << 62;

  Type type = Type::scalar;
  bool plain = true;        // scalar written without quotes and without a string tag
  bool incomplete = false;  // container: loading stopped inside it
  TextPosition position;    // start of the node, both from 1
  // Nodes visited when the node is read with its aliases expanded (itself included), saturating;
  // kUnbounded for a node that contains an alias of one of its ancestors. 0 while still open.
  std::uint64_t expanded = 1;
  // Levels of containers in the node with its aliases expanded (a scalar 0), saturating.
  std::uint32_t height = 0;
  std::string text;         // scalar value
  std::string tag;          // the tag as libyaml resolved it ("!always", "tag:yaml.org,2002:str"), or ""
  // Sequence: the items; mapping: key, value, key, value, ... Each entry is a node index, with
  // kAliasBit set when the entry is an alias of that node.
  std::vector<std::uint32_t> children;
};

struct YamlDocument {
  std::vector<YamlNode> nodes;
  std::optional<std::uint32_t> root;
  std::optional<ReadError> error;  // syntax error that stopped loading (complete text)
  std::optional<ReadError> after;  // a fault after the document (a second document)
};

YamlDocument load_yaml(std::string_view input);

class YamlReader final : public Reader {
 public:
  static constexpr std::size_t kMaxDepth = 128;
  static constexpr std::size_t kAliasBudgetFactor = 10;
  static constexpr std::size_t kMinAliasBudget = 100000;

  explicit YamlReader(const YamlDocument& document);

  // Raises the loading error when the document has no node at all.
  void start();
  // Raises a fault found after the document's root node.
  void finish();

  Format format() const override { return Format::yaml; }
  ValueKind peek() override;
  bool peek_empty() override;
  bool peek_absent() override;
  std::string_view peek_tag() override;
  std::string read_text(std::string_view expected = "a string") override;
  bool read_bool(std::string_view expected = "a boolean") override;
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) override;
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected) override;
  double read_float(std::string_view expected) override;
  void skip() override;
  BufferedValue capture() override;
  void begin_map(std::string_view expected) override;
  bool next_key(std::string& key, std::string_view key_expected = "field identifier") override;
  void begin_sequence(std::string_view expected) override;
  bool next_element() override;
  bool begin_record(std::string_view expected, bool sequence_allowed) override;
  std::string locate(const ReadError& e) override;

 private:
  [[noreturn]] void raise_invalid_type(std::string_view expected) override;
  struct Frame {
    std::uint32_t node = 0;
    bool map = true;
    bool empty = false;      // an empty plain scalar read as an empty mapping
    bool via_alias = false;  // reached through an alias
    bool pending = false;    // the current value is due and nothing of it was read
    bool started = false;    // the current value is being read
    std::size_t next = 0;    // next child position
    std::size_t index = 0;   // sequence: position of the current element
    std::uint32_t value = 0; // current value edge
    std::string key;         // mapping: the current key's text
  };

  // The value that is due or being read, marked as being read.
  const YamlNode& current();
  bool current_via_alias() const;
  const YamlNode& location() const;
  // Pays for entering `edge` from a place reached through aliases or not.
  void charge(std::uint32_t edge, bool via_alias);
  void push(std::uint32_t node, bool map, bool empty, bool via_alias);
  void pop();
  void finish_pending(Frame& f);
  [[noreturn]] void fail_type(const YamlNode& n, std::string_view expected) const;
  void skip_node(std::uint32_t edge, bool via_alias);
  BufferedValue capture_node(std::uint32_t edge, bool via_alias);

  const YamlDocument& doc_;
  std::vector<Frame> frames_;
  std::size_t frame_count_ = 0;
  bool root_started_ = false;
  std::size_t depth_ = 0;
  std::int64_t budget_;
};

}  // namespace orvanta::doc
