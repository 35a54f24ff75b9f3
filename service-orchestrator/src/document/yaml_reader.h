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
// Loading never expands aliases: an alias is a node that points at its anchored node, and every
// anchored node knows what it costs once its aliases are expanded (the bytes it would take
// captured, and its height). Reading charges that cost against the read's memory budget when it
// enters an alias, so an alias bomb fails at once, before any expansion; an alias of a node that
// contains it (a cycle) exceeds any budget. The tree itself is compact (nine bytes a node plus the
// scalar texts) and counts against the same budget; a document whose tree alone exceeds it stops
// loading with "repetition limit exceeded". Positions are not stored: the rare error that needs
// one parses the text again up to its node. A syntax error stops loading but is raised only when
// reading reaches the point where the document broke off, so an earlier error of the reader's own
// wins, as in JSON. A second document in the stream is refused once the first was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "document/reader.h"

namespace orvanta::doc {

// The node tree of one document, one entry per node in document order (scalars, containers and
// aliases as libyaml reports them), kept as parallel arrays.
struct YamlDocument {
  enum class Kind : std::uint8_t { scalar, sequence, mapping, alias };
  static constexpr std::uint8_t kKindMask = 0x03;
  static constexpr std::uint8_t kPlain = 0x04;       // scalar written without quotes and without a string tag
  static constexpr std::uint8_t kIncomplete = 0x08;  // container: loading stopped inside it
  static constexpr std::uint32_t kNone = 0xffffffffu;
  static constexpr std::uint64_t kUnbounded = std::uint64_t{1} << 62;

  // What an anchored node costs expanded: bytes held when captured (kUnbounded for a node that
  // contains an alias of one of its ancestors) and levels of containers (a scalar 0).
  struct Expansion {
    std::uint64_t bytes = 0;
    std::uint32_t height = 0;
  };

  std::vector<std::uint8_t> kinds;  // Kind | flags
  // scalar: offset of its text in `texts`; container: first child (kNone when empty); alias: the
  // anchored node.
  std::vector<std::uint32_t> data;
  std::vector<std::uint32_t> next;  // next sibling (mapping: key, value, key, ...) or kNone
  std::string texts;                // each scalar's text: its length as LEB128, then the bytes
  std::unordered_map<std::uint32_t, std::string> tags;  // as libyaml resolved them ("!always")
  std::unordered_map<std::uint32_t, Expansion> anchored;
  std::uint64_t bytes = 0;          // memory the tree holds
  std::optional<std::uint32_t> root;
  std::optional<ReadError> error;  // syntax error that stopped loading (complete text)
  std::optional<ReadError> after;  // a fault after the document (a second document)
  std::string_view input;          // the text, which must outlive the document

  Kind kind(std::uint32_t n) const { return static_cast<Kind>(kinds[n] & kKindMask); }
  bool flag(std::uint32_t n, std::uint8_t f) const { return (kinds[n] & f) != 0; }
  // The node an alias stands for; any other node itself.
  std::uint32_t target(std::uint32_t n) const { return kind(n) == Kind::alias ? data[n] : n; }
  std::string_view text(std::uint32_t n) const;
  std::string_view tag(std::uint32_t n) const;
  // The start of the node, both from 1.
  TextPosition position(std::uint32_t n) const;
};

YamlDocument load_yaml(std::string_view input);

class YamlReader final : public Reader {
 public:
  static constexpr std::size_t kMaxDepth = 128;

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
    std::uint32_t cursor = 0;  // next child, or kNone
    std::size_t index = 0;   // sequence: position of the current element
    std::size_t count = 0;   // sequence: elements begun
    std::uint32_t value = 0; // current value (an alias node when it is one)
    std::string key;         // mapping: the current key's text
  };

  // The value that is due or being read (aliases followed), marked as being read.
  std::uint32_t current();
  bool current_via_alias() const;
  std::uint32_t location() const;
  // Pays for entering `node` from a place reached through aliases or not.
  void charge(std::uint32_t node, bool via_alias);
  // Pays for memory that reading hands out (texts, captured values); free inside an alias.
  void hold_at(std::uint64_t bytes, std::uint32_t node, bool via_alias);
  void push(std::uint32_t node, bool map, bool empty, bool via_alias);
  void pop();
  void finish_pending(Frame& f);
  [[noreturn]] void fail_type(std::uint32_t n, std::string_view expected) const;
  void skip_node(std::uint32_t node, bool via_alias);
  BufferedValue capture_node(std::uint32_t node, bool via_alias);

  const YamlDocument& doc_;
  std::vector<Frame> frames_;
  std::size_t frame_count_ = 0;
  bool root_started_ = false;
  std::size_t depth_ = 0;
};

}  // namespace orvanta::doc
