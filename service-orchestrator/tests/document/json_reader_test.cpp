// JSON grammar: syntax messages and their positions, strings, numbers, depth limits, capture and
// skip.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "document/json_reader.h"
#include "document/reader.h"
#include "support/peak_memory.h"

namespace orvanta::doc {
namespace {

// Runs a callback over the input and reduces the result to its message, or "ok". In the default
// document mode the text after the value is checked too, which is what makes "1 2" fail.
std::string outcome(std::string_view input, const std::function<void(Reader&)>& read,
                    JsonMode mode = JsonMode::document) {
  auto r = run_json(input, mode, read);
  return r.ok() ? "ok" : r.error().message;
}

// The captured value is thrown away, since the syntax tables look at the error alone.
void capture_it(Reader& r) { (void)r.capture(); }
void skip_it(Reader& r) { r.skip(); }

// Descends with one C++ call per nesting level, the way a typed reader of nested lists would. The
// reader itself has to stop the descent, as nothing here counts levels. Anything that is not a
// sequence is skipped whole.
void read_nested(Reader& r) {
  if (r.peek() != ValueKind::sequence) {
    r.skip();
    return;
  }
  r.begin_sequence("a sequence");
  while (r.next_element()) read_nested(r);
}

struct Case {
  std::string input;
  const char* expected;
};

TEST(JsonSyntax, MessagesAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"}", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n}", "trailing characters at line 2 column 1"},
      {"{\n  \"a\": [1,\n    2,\n  ]\n}", "trailing comma at line 4 column 3"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "expected `,` or `}` at line 3 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.input, capture_it), c.expected) << c.input;
    // Skipping checks the same grammar.
    EXPECT_EQ(outcome(c.input, skip_it), c.expected) << c.input;
  }
}

TEST(JsonSyntax, Numbers) {
  // Running out of input inside a number is an end-of-input error, while a wrong byte is an
  // invalid number at that byte: "1e" against "1ex". A magnitude too large for a double fails at
  // the last digit, column 5 for 1e400; one too small, such as 1e-400, is accepted as zero.
  const Case cases[] = {
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1e-400", "ok"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"0.5e-3", "ok"},
      {"-0", "ok"},
      {"18446744073709551616", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input, capture_it), c.expected) << c.input;

  // Captures a number and describes it, which shows both the kind chosen for it and the value that
  // was kept.
  auto kind_of = [](std::string_view input) {
    BufferedValue v;
    EXPECT_TRUE(run_json(input, JsonMode::document, [&](Reader& r) { v = r.capture(); }).ok()) << input;
    return describe(v);
  };
  // Integers stay exact from -2^63 to 2^64-1. One step outside that range the number becomes a
  // double, so 18446744073709551616 is described by the shortest digits that identify the double,
  // padded with zeros to 18446744073709552000.0.
  EXPECT_EQ(kind_of("18446744073709551615"), "integer `18446744073709551615`");
  EXPECT_EQ(kind_of("18446744073709551616"), "floating point `18446744073709552000.0`");
  EXPECT_EQ(kind_of("-9223372036854775808"), "integer `-9223372036854775808`");
  EXPECT_EQ(kind_of("-9223372036854775809"), "floating point `-9223372036854776000.0`");
  // An integer has no negative zero, so -0 becomes floating to keep its sign.
  EXPECT_EQ(kind_of("-0"), "floating point `-0.0`");
  EXPECT_EQ(kind_of("0"), "integer `0`");
  EXPECT_EQ(kind_of("1E2"), "floating point `100.0`");
  // Descriptions write floats without an exponent, however long that gets. This differs from
  // format_f64 of the writer, which turns 1e16 into "1e16".
  EXPECT_EQ(kind_of("1e20"), "floating point `100000000000000000000.0`");
  EXPECT_EQ(kind_of("1.5e-7"), "floating point `0.00000015`");
  EXPECT_EQ(kind_of("1e-400"), "floating point `0.0`");
}

TEST(JsonSyntax, Strings) {
  const Case cases[] = {
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"abc\xe2\x82\"", "invalid unicode code point at line 1 column 7"},
      {"{\"k\xff\": 1}", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.input, capture_it), c.expected) << c.input;
    EXPECT_EQ(outcome(c.input, skip_it), c.expected) << c.input;
  }

  std::string text;
  auto read = [&](Reader& r) { text = r.read_text(); };
  ASSERT_TRUE(run_json(R"("a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u20ac\uD83D\uDE00\u0000")", JsonMode::document, read).ok());
  EXPECT_EQ(text, std::string("a\"b\\c/d\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0", 23));
  // Unescaped multi-byte characters stand in front of a long plain run, so the scan meets both
  // kinds of bytes in one text.
  ASSERT_TRUE(run_json("\"caf\xc3\xa9 \xf0\x9f\x98\x80 long enough to pass the word-wise scan\"", JsonMode::document, read).ok());
  EXPECT_EQ(text, "caf\xc3\xa9 \xf0\x9f\x98\x80 long enough to pass the word-wise scan");
}

TEST(JsonSyntax, DepthLimitHoldsEverywhere) {
  // Builds depth opening brackets followed by as many closing ones, so the innermost list is
  // empty. The 128th opening bracket is the one refused, which is why the error stands at column
  // 128 and 127 levels pass.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Known containers read one by one.
  EXPECT_EQ(outcome(nested(127), read_nested), "ok");
  EXPECT_EQ(outcome(nested(128), read_nested), "recursion limit exceeded at line 1 column 128");
  // Captured values.
  EXPECT_EQ(outcome(nested(127), capture_it), "ok");
  EXPECT_EQ(outcome(nested(128), capture_it), "recursion limit exceeded at line 1 column 128");
  // Skipped values of unknown keys count from the enclosing object.
  auto under_key = [&](std::size_t depth) { return "{\"x\":" + nested(depth) + "}"; };
  auto skip_unknown = [](Reader& r) {
    r.begin_map("a map");
    std::string key;
    while (r.next_key(key)) r.skip();
  };
  EXPECT_EQ(outcome(under_key(126), skip_unknown), "ok");
  // The object is level one, so 126 lists below it reach 127 and pass. With 127 lists the last
  // bracket is level 128; it follows the five bytes of {"x": and therefore stands at column 5 +
  // 127 = 132.
  EXPECT_EQ(outcome(under_key(127), skip_unknown), "recursion limit exceeded at line 1 column 132");
  // Objects count as well.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  // One level takes the five bytes of {"a": here, so the 128th brace is at 127 * 5 + 1 = 636.
  EXPECT_EQ(outcome(objects, capture_it), "recursion limit exceeded at line 1 column 636");
  // Very deep input fails at the limit without exhausting the stack.
  EXPECT_EQ(outcome(std::string(100000, '['), skip_it), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, CaptureKeepsKindsOrderAndDuplicates) {
  BufferedValue v;
  ASSERT_TRUE(run_json(R"({"a": [null, true, 1, -1, 1.5, "s", {}], "a": 2, "b": {"c": []}})", JsonMode::document,
                       [&](Reader& r) { v = r.capture(); })
                  .ok());
  ASSERT_TRUE(v.is_map());
  // A captured map is an ordered list of pairs, not a lookup table: the repeated key "a" gives two
  // entries, and position 0 still holds the first value.
  ASSERT_EQ(v.map().size(), 3u);
  EXPECT_EQ(v.map()[0].first.text(), "a");
  EXPECT_EQ(v.map()[1].first.text(), "a");
  const BufferedList& items = v.map()[0].second.list();
  std::vector<std::string> described;
  for (const auto& item : items) described.push_back(describe(item));
  EXPECT_EQ(described, (std::vector<std::string>{"null", "boolean `true`", "integer `1`", "integer `-1`",
                                                 "floating point `1.5`", "string \"s\"", "map"}));
  // The value remembers which format it was read from.
  EXPECT_EQ(v.format(), Format::json);
}

TEST(JsonReader, PeekTellsKindsWithoutConsuming) {
  std::vector<ValueKind> kinds;
  auto read = [&](Reader& r) {
    r.begin_sequence("a sequence");
    while (r.next_element()) {
      // The skip that follows must still find the complete value; a peek that consumed bytes would
      // upset the next element. Telling 7 from 7.5 needs more than the first byte, so the number
      // kinds in the list matter.
      kinds.push_back(r.peek());
      r.skip();
    }
  };
  ASSERT_TRUE(run_json(R"([null, false, 7, -7, 7.5, "t", [], {}])", JsonMode::document, read).ok());
  EXPECT_EQ(kinds, (std::vector<ValueKind>{ValueKind::null, ValueKind::boolean, ValueKind::unsigned_integer,
                                           ValueKind::signed_integer, ValueKind::floating, ValueKind::text,
                                           ValueKind::sequence, ValueKind::map}));
  // A broken literal surfaces on peek, at the offending byte.
  EXPECT_EQ(outcome("[nulL]", [](Reader& r) {
              r.begin_sequence("a sequence");
              r.next_element();
              // The result of peek is ignored, yet its failure still reaches the outcome. Column 5
              // is the L, after the bracket and three good letters.
              r.peek();
            }),
            "expected ident at line 1 column 5");
}

TEST(JsonReader, UnreadValuesAreSkippedBeforeTheNextKey) {
  // A caller that does not read a member's value still gets every error of that value.
  auto ignore_values = [](Reader& r) {
    r.begin_map("a map");
    std::string key;
    // The empty body leaves the value unread, so next_key has to get past it itself before it can
    // look for a comma or the closing brace. It applies the full grammar while doing so, and also
    // checks the colon.
    while (r.next_key(key)) {
    }
  };
  EXPECT_EQ(outcome(R"({"a": [1, 2], "b": {"c": 3}})", ignore_values), "ok");
  EXPECT_EQ(outcome(R"({"a": [1 2]})", ignore_values), "expected `,` or `]` at line 1 column 10");
  EXPECT_EQ(outcome(R"({"a" [1]})", ignore_values), "expected `:` at line 1 column 6");
}

}  // namespace
}  // namespace orvanta::doc

namespace orvanta::doc {
namespace {

// Ten megabytes of small values: what they cost held, not their count or nesting, is bounded.
TEST(JsonReader, HeldValuesStayWithinTheBudget) {
  // Builds a document of just under 10 MiB by repeating an item that ends in a comma. With head
  // "[" and item "0," the result is [0,0,...,0]; the loop leaves room for the tail, so the
  // reserved size is not exceeded.
  auto body = [](std::string_view head, std::string_view item, std::string_view tail) {
    std::string s(head);
    s.reserve(10u << 20);
    while (s.size() + item.size() + tail.size() < (10u << 20)) s.append(item);
    s.back() = ']';  // the last item's comma becomes the list's end
    return s.append(tail);
  };
  auto read_texts = [](Reader& r) { (void)read_string_list(r); };
  // Hides the outer Case for this test, as a row also needs its own read function.
  struct Case {
    std::string input;
    std::function<void(Reader&)> read;
    const char* prefix;
  };
  // A two-byte item gives about 5.2 million elements. Within the 64 MiB allowed below, that leaves
  // under 13 bytes for an element, so holding them all as values has to be refused part way.
  // Skipping the same input must succeed.
  const Case cases[] = {
      {body("[", "0,", ""), capture_it, "repetition limit exceeded at line 1 column "},
      {body("{\"a\":[", "[],", "}"), capture_it, "repetition limit exceeded at line 1 column "},
      {body("[", "\"\",", ""), read_texts, "repetition limit exceeded at line 1 column "},
      // Skipped values hold nothing.
      {body("[", "0,", ""), skip_it, "ok"},
  };
  for (const Case& c : cases) {
    // Created after the inputs are built and once per row, so the bound applies to a single read.
    test::PeakMemory memory;
    const std::string result = outcome(c.input, c.read);
    // Compares the beginning of the message alone, because the column at which the budget runs out
    // depends on what a held value costs.
    EXPECT_EQ(result.rfind(c.prefix, 0), 0u) << result;
    EXPECT_TRUE(memory.within(64u << 20)) << memory.growth() << " " << c.prefix;
  }
  // Ten megabytes of ordinary texts fit.
  EXPECT_EQ(outcome(body("[", "\"some text\",", ""), read_texts), "ok");
}

}  // namespace
}  // namespace orvanta::doc
