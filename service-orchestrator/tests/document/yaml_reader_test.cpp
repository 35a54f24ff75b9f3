// YAML reading: core-schema kinds, null and empty values, tags, anchors and aliases with their
// budget, depth limits, libyaml's syntax errors and the order in which errors surface.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "document/json_reader.h"
#include "document/reader.h"
#include "document/yaml_reader.h"
#include "document/test_records.h"
#include "support/peak_memory.h"

namespace orvanta::doc {
namespace {

using testing::Doc;
using testing::yaml_outcome;

// Reduces a read to "ok" or the full error message, with its path and position, so that a test can
// pin all of it with one string.
std::string outcome(std::string_view input, const std::function<void(Reader&)>& read) {
  auto r = run_yaml(input, read);
  return r.ok() ? "ok" : r.error().message;
}

// Drops the captured value, for tests that only care whether capturing fails.
void capture_it(Reader& r) { (void)r.capture(); }

// Walks nested sequences one element at a time through the reader, which lets an error carry the
// path of the element. Each true from next_element is followed by exactly one consumed value,
// either by recursion or by skip.
void read_nested(Reader& r) {
  if (r.peek() != ValueKind::sequence) {
    r.skip();
    return;
  }
  r.begin_sequence("a sequence");
  while (r.next_element()) read_nested(r);
}

// Reads the values of a top-level map with read_nested, so that aliases in them are followed
// element by element and not skipped or captured as one value.
void read_nested_map(Reader& r) {
  r.begin_map("a map");
  std::string key;
  while (r.next_key(key)) read_nested(r);
}

// Captures a whole document. A failed read is recorded with EXPECT_TRUE, since the ASSERT macros
// cannot be used in a function that returns a value; the test then goes on with whatever v holds.
BufferedValue capture(std::string_view input) {
  BufferedValue v;
  auto r = run_yaml(input, [&](Reader& reader) { v = reader.capture(); });
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return v;
}

std::vector<std::string> describe_items(const BufferedValue& v) {
  std::vector<std::string> out;
  for (const auto& item : v.list()) out.push_back(describe(item));
  return out;
}

TEST(YamlCoreSchema, PlainScalarsAreTyped) {
  // The plain forms at the edges are the point here. 007 is decimal 7, 0o17 is 1 * 8 + 7 = 15, and
  // 0o9 and 0x are not numbers, so they stay strings. 18446744073709551616 is 2^64, one too large
  // for an unsigned 64-bit integer, and falls back to floating point. Quotes, !!str and a bare !
  // each force a string.
  BufferedValue v = capture(
      "[~, null, Null, NULL, '', \"\", true, True, TRUE, false, FALSE, yes, 0, +12, -12, 007, 0o17, 0x1F, 0o9, 0x,"
      " 1.5, .5, 1., 1e3, -1.5E-2, .inf, -.Inf, +.INF, .nan, .NaN, 1_000, 18446744073709551616, 'quoted 5', \"7\","
      " !!str 8, ! 9, -0, a b]");
  EXPECT_EQ(describe_items(v),
            (std::vector<std::string>{
                "unit value", "unit value", "unit value", "unit value", "string \"\"", "string \"\"",
                "boolean `true`", "boolean `true`", "boolean `true`", "boolean `false`", "boolean `false`",
                "string \"yes\"", "integer `0`", "integer `12`", "integer `-12`", "integer `7`", "integer `15`",
                "integer `31`", "string \"0o9\"", "string \"0x\"", "floating point `1.5`", "floating point `0.5`",
                "floating point `1.0`", "floating point `1000.0`", "floating point `-0.015`", "floating point `inf`",
                "floating point `-inf`", "floating point `inf`", "floating point `NaN`", "floating point `NaN`",
                "string \"1_000\"", "floating point `18446744073709552000.0`", "string \"quoted 5\"",
                "string \"7\"", "string \"8\"", "string \"9\"", "integer `0`", "string \"a b\""}));
  // The container and its items both carry the format, because describe is called on single items
  // and words a null by it.
  EXPECT_EQ(v.format(), Format::yaml);
  EXPECT_EQ(v.list()[0].format(), Format::yaml);

  // Keys of captured maps are typed too; block and flow forms agree.
  BufferedValue m = capture("8080: x\ntrue: y\n~: z\nname: w\n");
  ASSERT_EQ(m.map().size(), 4u);
  EXPECT_EQ(describe(m.map()[0].first), "integer `8080`");
  EXPECT_EQ(describe(m.map()[1].first), "boolean `true`");
  EXPECT_EQ(describe(m.map()[2].first), "unit value");
  EXPECT_EQ(describe(m.map()[3].first), "string \"name\"");
}

// Typing belongs to capture, not to read_text: here 1.0 and 0x10 keep their spelling and ~ is just
// a character. Quoting is still undone, so \t in double quotes becomes a tab, and the literal
// block keeps its final line break.
TEST(YamlCoreSchema, TextReadsTakeAnyScalarAsWritten) {
  std::vector<std::string> texts;
  auto read = [&](Reader& r) {
    r.begin_sequence("a sequence");
    while (r.next_element()) texts.push_back(r.read_text());
  };
  ASSERT_TRUE(run_yaml("- 1.0\n- ~\n- 0x10\n- true\n- ''\n- \"a\\tb\"\n- |\n  block\n", read).ok());
  EXPECT_EQ(texts, (std::vector<std::string>{"1.0", "~", "0x10", "true", "", "a\tb", "block\n"}));
}

TEST(YamlCoreSchema, AbsentAndEmptyValues) {
  std::vector<std::pair<bool, bool>> seen;  // (absent, empty)
  auto read = [&](Reader& r) {
    r.begin_map("a map");
    std::string key;
    while (r.next_key(key)) {
      // Neither peek consumes the value, so both can look at the same one and skip is still needed
      // to reach the next key.
      seen.emplace_back(r.peek_absent(), r.peek_empty());
      r.skip();
    }
  };
  // Only a value with nothing written at all is both absent and empty. The four null spellings are
  // absent but not empty. Quoted text, the unlisted spelling nUll and an empty value tagged !!str
  // are strings, so they are neither.
  ASSERT_TRUE(run_yaml("a:\nb: ~\nc: null\nd: Null\ne: NULL\nf: 'null'\ng: ''\nh: nUll\ni: !!str\n", read).ok());
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, true}, {true, false}, {true, false}, {true, false},
                                                      {true, false}, {false, false}, {false, false},
                                                      {false, false}, {false, false}}));
}

TEST(YamlTags, PeekTagReportsTheResolvedTagWithoutConsuming) {
  std::vector<std::string> tags;
  auto read = [&](Reader& r) {
    r.begin_map("a map");
    std::string key;
    while (r.next_key(key)) {
      tags.emplace_back(r.peek_tag());
      r.skip();
    }
  };
  // The tag is known even where no value follows it, as under a. An untagged value gives an empty
  // tag, the alias under g reports the tag of the node it points to, and the lone ! under h is
  // reported as written.
  ASSERT_TRUE(run_yaml("a: !always\nb: !never ~\nc: !!str 5\nd: plain\ne: !limited {x: 1}\nf: &t !x 1\ng: *t\n"
                       "h: ! text\n",
                       read)
                  .ok());
  EXPECT_EQ(tags, (std::vector<std::string>{"!always", "!never", "tag:yaml.org,2002:str", "", "!limited", "!x", "!x",
                                            "!"}));
  // JSON values carry no tags.
  std::string json_tag = "unset";
  // The variable starts as "unset", so an empty result proves that the callback ran and peek_tag
  // set it.
  ASSERT_TRUE(run_json(R"("!always")", JsonMode::document, [&](Reader& r) {
                json_tag = r.peek_tag();
                r.skip();
              }).ok());
  EXPECT_EQ(json_tag, "");
}

TEST(YamlAliases, FollowedForKeysAndValues) {
  // Anchors nest: env is defined inside the node anchored as defaults, and is used both through
  // *defaults and by its own name. The last item has an alias as its key, which resolves to the
  // text "3".
  auto r = from_yaml<Doc>(R"(
defaults: &defaults
  label: shared
  type: alpha
  env: &env {A: '1'}
version: &v "3"
items:
  one: *defaults
  two:
    label: *v
    type: beta
    port: 9
    env: *env
  *v : *defaults
)");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->version, "3");
  EXPECT_EQ(r->items.at("one").label, "shared");
  EXPECT_EQ(r->items.at("one").config.env.at("A"), "1");
  EXPECT_EQ(r->items.at("two").label, "3");
  EXPECT_EQ(r->items.at("3").label, "shared");
}

// Nine levels, each a list of nine aliases of the level before: 9^9 leaves when expanded.
std::string billion_laughs(std::string_view indent = "") {
  // The indent lets the same lines be placed at the top level or inside an item.
  std::string doc = std::string(indent) + "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    // Each level is named by one letter, so the letter before it is the anchor to repeat. For b
    // the loop writes "b: &b [*a, *a, ...]".
    std::string prev(1, static_cast<char>(level - 1));
    doc += std::string(indent) + level + ": &" + level + " [";
    for (int i = 0; i < 9; ++i) doc += (i ? ", *" : "*") + prev;
    doc += "]\n";
  }
  return doc;
}

TEST(YamlAliases, AliasBombFailsFast) {
  // Skipped under unknown keys: the budget runs out at an alias in "f", before expanding it; the
  // error points at the aliased node.
  const std::string bomb = "version: 1\nitems: {}\n" + billion_laughs();
  EXPECT_EQ(yaml_outcome<Doc>(bomb), "f: repetition limit exceeded at line 7 column 4");
  // Captured whole.
  EXPECT_EQ(outcome(bomb, capture_it), "repetition limit exceeded at line 7 column 4");
  // Captured as leftovers of a record with a flattened part.
  const std::string in_item = "version: 1\nitems:\n  x:\n    label: l\n    type: alpha\n" + billion_laughs("    ");
  EXPECT_EQ(yaml_outcome<Doc>(in_item), "items.x.f: repetition limit exceeded at line 10 column 8");
  // Read through known fields.
  EXPECT_EQ(outcome(bomb + "z: *i\n", read_nested_map),
            "f[4]: repetition limit exceeded at line 7 column 4");
}

// Ten megabytes: one anchored list of four million items, aliased ten times as unknown keys of an
// item (captured as leftovers) or of the document (skipped).
std::string byte_bomb(bool in_item) {
  // Both forms are the same document except for where the list hangs, which decides whether it is
  // captured or skipped.
  std::string doc = "version: 1\nitems:\n";
  const std::string indent = in_item ? "    " : "";
  if (in_item) doc += "  x:\n    label: l\n    type: alpha\n";
  else doc += "  {}\n";
  doc += indent + "base: &a [";
  // One allocation up front keeps the string from being regrown while millions of items are
  // appended.
  doc.reserve(10u << 20);
  // Two bytes per item, less the first comma, make 7,999,999 bytes for four million items.
  for (int i = 0; i < 4'000'000; ++i) doc += i ? ",1" : "1";
  doc += "]\n";
  for (int i = 0; i < 10; ++i) doc += indent + "copy" + std::to_string(i) + ": *a\n";
  return doc;
}

TEST(YamlAliases, BudgetCountsBytesNotNodes) {
  struct Case {
    bool in_item;
    const char* expected;
  };
  const Case cases[] = {
      // The anchored list itself is too large to capture.
      {true, "items.x.base: repetition limit exceeded at line 6 column"},
      // Skipped, the list costs nothing; its first alias costs all of it.
      {false, "copy0: repetition limit exceeded at line 4 column 7"},
  };
  for (const Case& c : cases) {
    const std::string doc = byte_bomb(c.in_item);
    ASSERT_LE(doc.size(), 10u << 20);
    // Created after the document has been built, so that the measurement starts right before the
    // read.
    test::PeakMemory memory;
    const std::string result = yaml_outcome<Doc>(doc);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It lets the first case leave the column open.
    EXPECT_EQ(result.rfind(c.expected, 0), 0u) << result;
    EXPECT_TRUE(memory.within(64u << 20)) << memory.growth() << " " << c.expected;
  }
}

// Guards against a budget that is too tight for real use: 200 aliases of a map with 100 keys
// replay 20,000 pairs, and the document must still be read.
TEST(YamlAliases, ModestReuseStaysWithinBudget) {
  std::string doc = "version: 1\nenv: &env {";
  for (int i = 0; i < 100; ++i) doc += (i ? ", K" : "K") + std::to_string(i) + ": v";
  doc += "}\nitems:\n";
  for (int i = 0; i < 200; ++i) doc += "  s" + std::to_string(i) + ": {label: x, type: alpha, env: *env}\n";
  EXPECT_EQ(yaml_outcome<Doc>(doc), "ok");
}

TEST(YamlDepth, LimitHoldsEverywhere) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(outcome(nested(128), read_nested), "ok");
  std::string path;
  for (int i = 0; i < 128; ++i) path += "[0]";
  // The outermost list is column 1, so the 129th bracket is at column 129. The path has one [0]
  // for each of the 128 lists around it; a capture is a single read and adds no path, as the same
  // error shows further down.
  EXPECT_EQ(outcome(nested(129), read_nested), path + ": recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(outcome(nested(128), capture_it), "ok");
  EXPECT_EQ(outcome(nested(129), capture_it), "recursion limit exceeded at line 1 column 129");
  // Unknown keys: the record's own mapping counts.
  EXPECT_EQ(yaml_outcome<Doc>("version: 1\nitems: {}\nx: " + nested(127)), "ok");
  // The record's mapping takes one level, which leaves 127 for the value. With 128 brackets the
  // last one is too deep, and it stands at column 3 + 128 = 131.
  EXPECT_EQ(yaml_outcome<Doc>("version: 1\nitems: {}\nx: " + nested(128)),
            "x: recursion limit exceeded at line 3 column 131");
  // Depth reached through aliases counts too.
  std::string deep = "a: &deep " + nested(100) + "\nb: " + std::string(27, '[') + "*deep" + std::string(27, ']') + "\n";
  // The mapping, 27 brackets and the 100 levels behind the alias add up to exactly 128.
  EXPECT_EQ(outcome(deep, capture_it), "ok");
  deep = "a: &deep " + nested(100) + "\nb: " + std::string(28, '[') + "*deep" + std::string(28, ']') + "\n";
  // One more bracket makes 129. The error points into the anchored text, at its innermost bracket:
  // nine characters of "a: &deep " plus 100 gives column 109.
  EXPECT_EQ(outcome(deep, capture_it), "recursion limit exceeded at line 1 column 109");
  // Skipped through an alias: the depth of the expansion counts.
  deep = "version: 1\nitems: {}\na: &deep " + nested(100) + "\nb: ";
  EXPECT_EQ(yaml_outcome<Doc>(deep + std::string(27, '[') + "*deep" + std::string(27, ']')), "ok");
  EXPECT_EQ(yaml_outcome<Doc>(deep + std::string(28, '[') + "*deep" + std::string(28, ']')),
            "b: recursion limit exceeded at line 3 column 109");
  // An alias inside its own anchor is a cycle: its expansion has no end.
  EXPECT_EQ(outcome("a: &a [*a]\n", capture_it), "repetition limit exceeded at line 1 column 4");
}

TEST(YamlSyntax, LibyamlErrorsKeepTheirTextAndPosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"a: [1, 2\n", "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 4"},
      {"a: b\n  c: d\n", "mapping values are not allowed in this context at line 2 column 4"},
      {"a: 'open\n", "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 column 4"},
      {"\t- x\n", "found character that cannot start any token at line 1 column 1, while scanning for the next token"},
      {"a: \x01\n", "control characters are not allowed at line 1 column 4"},
      {"a: \xff\n", "invalid leading UTF-8 octet at line 1 column 4"},
  };
  // A message gives the problem and its position first, then what was being parsed, which may come
  // without a position. Lines and columns count from one.
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome(input, capture_it), expected) << input;

  // A syntax error surfaces where reading reaches it: an earlier error of the reader wins, a later
  // one does not.
  EXPECT_EQ(yaml_outcome<Doc>("version: [1]\nitems: {}\nbad: [\n"),
            "version: invalid type: sequence, expected a string at line 1 column 10");
  // The version is valid this time, so reading gets as far as the unclosed list and the syntax
  // error is the one reported.
  EXPECT_EQ(yaml_outcome<Doc>("version: 1\nitems: {}\nbad: [\n"),
            "did not find expected node content at line 4 column 1, while parsing a flow node");
  EXPECT_EQ(yaml_outcome<Doc>("version: 1\nitems: {}\n]\n"),
            "did not find expected key at line 3 column 1, while parsing a block mapping at line 1 column 1");
  // One document per stream; an explicit end marker is fine.
  EXPECT_EQ(yaml_outcome<Doc>("---\nversion: 1\nitems: {}\n...\n"), "ok");
  // The second document is noticed only after the first has been read in full, which is why the
  // bad version in the next check is reported in its place.
  EXPECT_EQ(yaml_outcome<Doc>("version: 1\nitems: {}\n---\n"),
            "deserializing from YAML containing more than one document is not supported at line 3 column 1");
  EXPECT_EQ(yaml_outcome<Doc>("version: [1]\nitems: {}\n---\n"),
            "version: invalid type: sequence, expected a string at line 1 column 10");
}

TEST(YamlReader, PathsNameKeysAndPositions) {
  auto read = [](Reader& r) {
    r.begin_map("a map");
    std::string key;
    while (r.next_key(key)) {
      r.begin_sequence("a sequence");
      while (r.next_element()) (void)read_u16(r);
    }
  };
  // Items are numbered from zero, so the second one is ports[1], and column 5 is where its text
  // begins.
  EXPECT_EQ(outcome("ports:\n  - 80\n  - http\n", read),
            "ports[1]: invalid type: string \"http\", expected u16 at line 3 column 5");
  EXPECT_EQ(outcome("- 1\n", read), "invalid type: sequence, expected a map at line 1 column 1");
  auto r = run_yaml("ports: x", read);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path, "");
}

}  // namespace
}  // namespace orvanta::doc
