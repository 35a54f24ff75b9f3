// JsonReader: the pull reader behind doc::run_json. It reads the input in one pass without building
// a tree, checks the grammar of everything it passes (skipped and captured values included),
// validates the UTF-8 of every string and reports errors with the wording and positions described
// in reader.h. Numbers: digits without sign, fraction or exponent are unsigned 64-bit integers, with
// a leading '-' signed 64-bit integers ("-0" is the floating-point -0.0), and everything else, or
// an integer beyond 64 bits, a double; a magnitude beyond the double range is
// "number out of range".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "document/reader.h"

namespace orvanta::doc {

class JsonReader final : public Reader {
 public:
  static constexpr std::size_t kMaxDepth = 127;

  JsonReader(std::string_view input, JsonMode mode);

  Format format() const override { return Format::json; }
  ValueKind peek() override;
  bool peek_absent() override;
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
  void end_sequence() override;
  bool begin_record(std::string_view expected, bool sequence_allowed) override;
  std::string locate(const ReadError& e) override;
  std::string failing_path() const override;

  // After the document's value (document mode): only whitespace may follow.
  void finish();

 private:
  [[noreturn]] void raise_invalid_type(std::string_view expected) override;
  struct Number {
    ValueKind kind = ValueKind::unsigned_integer;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    const char* end = nullptr;
  };
  struct Frame {
    bool map = false;
    bool first = true;    // no element/member seen yet
    bool pending = false; // an element/member value is due and nothing of it was read yet
    bool started = false; // the current element/member value is being read
    std::size_t index = 0;
    std::string key;      // body mode: the current member's key
  };

  void before_value();
  void skip_ws() {
    while (cur_ < end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\t' || *cur_ == '\r')) ++cur_;
  }
  // Skips whitespace; fails with "EOF while parsing a value" at the end of the input.
  char next_byte();
  [[noreturn]] void fail_at(const char* p, const char* message,
                            ReadError::Category category = ReadError::Category::syntax) const;
  // A syntax error at the byte p (counted as read).
  [[noreturn]] void fail_byte(const char* p, const char* message,
                              ReadError::Category category = ReadError::Category::syntax) const;
  TextPosition position_of(const char* p) const;
  // Charges memory that reading hands out; past the budget, "repetition limit exceeded" here.
  void hold_here(std::uint64_t bytes);

  void check_literal(const char* p, std::string_view word) const;
  void consume_literal(std::string_view word);
  const Number& number();
  Number scan_number(const char* p) const;
  void parse_string(std::string& out);
  void parse_escape(std::string& out);
  std::uint32_t hex4();
  void open(bool map);
  bool object_continues(bool& first);
  bool list_continues(bool& first);
  void skip_value();
  BufferedValue capture_value();

  const char* begin_;
  const char* cur_;
  const char* end_;
  bool track_path_;
  std::size_t depth_ = 0;
  std::vector<Frame> frames_;
  std::size_t frame_count_ = 0;  // frames_ in use (kept allocated for reuse)
  Number cached_;
  const char* cached_at_ = nullptr;
  std::string scratch_;
};

}  // namespace orvanta::doc
