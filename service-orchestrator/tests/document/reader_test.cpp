// Record-reading conventions shared by JSON and YAML: duplicates, missing fields, null, wrong
// kinds, tags of flattened parts, the array form, positions and precedence.
#include <gtest/gtest.h>

#include "document/reader.h"
#include "document/value.h"
#include "document/test_records.h"

namespace orvanta::doc {
namespace {

using testing::Doc;
using testing::Item;
using testing::json_outcome;
using testing::Numbers;
using testing::yaml_outcome;

// Literals are enough for a row; where an item has to stand inside a document, the test adds the
// surrounding text.
struct Case {
  const char* input;
  const char* expected;
};

// Wraps one item object into a document: {"version":"1","items":{"a":<item>}}.
std::string json_item(std::string_view item) { return R"({"version":"1","items":{"a":)" + std::string(item) + "}}"; }

TEST(JsonRecords, DocumentLevelRules) {
  // The column tells how far the reader had got. A missing field is noticed at the closing brace
  // and a wrong scalar at its last byte, but a wrong container before its bracket is consumed: the
  // list in {"version": ["1"] opens at column 13 and is reported at 12. A duplicate is noticed
  // after the key and the whitespace behind it, so a space before the colon moves the error from
  // column 26 to 27. The array form needs four elements, with null written out for absent optional
  // fields.
  const Case cases[] = {
      {R"({"version": "1.0", "items": {}})", "ok"},
      {R"({})", "missing field `version` at line 1 column 2"},
      {R"({"items": {}})", "missing field `version` at line 1 column 13"},
      {R"({"version": "1"})", "missing field `items` at line 1 column 16"},
      {"{\n  \"version\": \"1\"\n}", "missing field `items` at line 3 column 1"},
      {R"({"version": "1", "items": null})", "invalid type: null, expected a map at line 1 column 30"},
      {R"({"version": 1, "items": {}})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"version": ["1"], "items": {}})", "invalid type: sequence, expected a string at line 1 column 12"},
      {R"({"version": {}, "items": {}})", "invalid type: map, expected a string at line 1 column 12"},
      {R"({"version": true, "items": {}})", "invalid type: boolean `true`, expected a string at line 1 column 16"},
      {R"({"version": 1.5, "items": {}})", "invalid type: floating point `1.5`, expected a string at line 1 column 15"},
      {R"({"version": 2e0, "items": {}})", "invalid type: floating point `2.0`, expected a string at line 1 column 15"},
      {R"({"version": -3, "items": {}})", "invalid type: integer `-3`, expected a string at line 1 column 14"},
      // A duplicate is reported before its value is read, also when the first value was null.
      {R"({"version": "1", "version": "2", "items": {}})", "duplicate field `version` at line 1 column 26"},
      {R"({"version": "1", "version" : "2", "items": {}})", "duplicate field `version` at line 1 column 27"},
      {R"({"source": null, "source": "x"})", "duplicate field `source` at line 1 column 25"},
      // Precedence: the first error in document order wins.
      {R"({"version": "1", "version": tru)", "duplicate field `version` at line 1 column 26"},
      {R"({"version": 1, "version": "2")", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"version": "1", "items": {}, "x": )", "EOF while parsing a value at line 1 column 35"},
      // Null makes optional fields absent; unknown keys are read for well-formedness only.
      {R"({"version": "1", "items": {}, "source": null, "applied_at": null})", "ok"},
      {R"({"version": "1", "items": {}, "extra": [1, {"a": null}, "x"]})", "ok"},
      {R"({"version": "1", "extra": [1, }, "items": {}})", "expected value at line 1 column 31"},
      {R"({"version": "1", "items": {}, "source": 5})", "invalid type: integer `5`, expected a string at line 1 column 41"},
      // Not a record.
      {R"("x")", "invalid type: string \"x\", expected struct Doc at line 1 column 3"},
      {R"(5)", "invalid type: integer `5`, expected struct Doc at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Doc at line 1 column 4"},
      {R"(  false)", "invalid type: boolean `false`, expected struct Doc at line 1 column 7"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
      // The array form.
      {R"(["1", {}, null, null])", "ok"},
      {R"(["1", {}])", "invalid length 2, expected struct Doc with 4 elements at line 1 column 9"},
      {R"([])", "invalid length 0, expected struct Doc with 4 elements at line 1 column 2"},
      {R"(["1", {}, null, null, 5])", "trailing characters at line 1 column 23"},
      {R"(["1", {}, null, null 5])", "trailing characters at line 1 column 22"},
      {R"(["1", {}, null, null,])", "trailing comma at line 1 column 22"},
      {R"(["1", {}, null, null)", "EOF while parsing a list at line 1 column 20"},
      {R"(["1", 5, null, null])", "invalid type: integer `5`, expected a map at line 1 column 7"},
      // Trailing text after the document.
      {R"({"version": "1", "items": {}} x)", "trailing characters at line 1 column 31"},
      {"{\"version\": \"1\", \"items\": {}}\n\n", "ok"},
      // Timestamps.
      {R"({"version": "1", "items": {}, "applied_at": "2025-01-31T09:30:00+01:00"})", "ok"},
      {R"({"version": "1", "items": {}, "applied_at": 5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 45"},
      {R"({"version": "1", "items": {}, "applied_at": "2025-13-01T00:00:00Z"})",
       "input is out of range at line 1 column 66"},
      {R"({"version": "1", "items": {}, "applied_at": "2025-01-01"})", "premature end of input at line 1 column 56"},
  };
  // Each row is read as a complete Doc, so a row expecting "ok" also proves that nothing later in
  // the input was refused.
  for (const auto& c : cases) EXPECT_EQ(json_outcome<Doc>(c.input), c.expected) << c.input;
}

TEST(JsonRecords, FlattenedPartAndItemRules) {
  // The wrapper puts 28 bytes before the item, so {"type":"alpha"}, 16 bytes long, closes at
  // column 44. Fields of the flattened part are captured first and interpreted once the item has
  // ended, so their errors, duplicates included, stand at the item's closing brace: a 41-byte item
  // with port 65536 fails at column 69. The item's own fields are checked as they are met, and a
  // second label fails at its key. A type may be a name or an index: 0 is alpha and 1 is beta,
  // which requires a port.
  const Case cases[] = {
      {R"({"label":"A","type":"alpha"})", "ok"},
      {R"({"type":"alpha","label":"A","note":null,"tags":[]})", "ok"},
      {R"({"type":"alpha"})", "missing field `label` at line 1 column 44"},
      {R"({"label":"A"})", "missing field `type` at line 1 column 41"},
      // The record's own errors come before those of its flattened part, wherever they stand.
      {R"({"type":"gamma"})", "missing field `label` at line 1 column 44"},
      {R"({"label":"A","port":"x"})", "missing field `type` at line 1 column 52"},
      {R"({"label":"A","type":"gamma"})", "unknown variant `gamma`, expected `alpha` or `beta` at line 1 column 56"},
      {R"({"label":"A","type":"Alpha"})", "unknown variant `Alpha`, expected `alpha` or `beta` at line 1 column 56"},
      {R"({"label":"A","port":"x","type":"gamma"})", "unknown variant `gamma`, expected `alpha` or `beta` at line 1 column 67"},
      {R"({"label":"A","type":0})", "ok"},
      {R"({"label":"A","type":1})", "missing field `port` at line 1 column 50"},
      {R"({"label":"A","type":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 50"},
      {R"({"label":"A","type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 53"},
      {R"({"label":"A","type":null})", "invalid type: null, expected variant identifier at line 1 column 53"},
      {R"({"label":"A","type":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 51"},
      {R"({"label":"A","type":"alpha","type":"alpha"})", "duplicate field `type` at line 1 column 71"},
      // Fields of the flattened part: values captured with their JSON kinds.
      {R"({"label":"A","type":"alpha","port":65535})", "ok"},
      {R"({"label":"A","type":"alpha","port":null})", "ok"},
      {R"({"label":"A","type":"alpha","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 69"},
      {R"({"label":"A","type":"alpha","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 66"},
      {R"({"label":"A","type":"alpha","port":"8080"})", "invalid type: string \"8080\", expected u16 at line 1 column 70"},
      {R"({"label":"A","type":"alpha","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 67"},
      {R"({"label":"A","type":"beta","port":null})", "invalid type: null, expected u16 at line 1 column 67"},
      {R"({"label":"A","type":"beta","port":1,"spa":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 77"},
      {R"({"label":"A","type":"alpha","port":1,"port":2})", "duplicate field `port` at line 1 column 74"},
      {R"({"label":"A","type":"alpha","env":null})", "invalid type: null, expected a map at line 1 column 67"},
      {R"({"label":"A","type":"alpha","env":{"K":1}})", "invalid type: integer `1`, expected a string at line 1 column 70"},
      {R"({"label":"A","type":"alpha","env":{"K":"1","K":"2"}})", "ok"},
      {R"({"label":"A","type":"alpha","args":null})", "invalid type: null, expected a sequence at line 1 column 68"},
      {R"({"label":"A","type":"alpha","args":["a",{}]})", "invalid type: map, expected a string at line 1 column 72"},
      // Keys of the other form and unknown keys are ignored.
      {R"({"label":"A","type":"beta","port":1,"args":5,"Port":"x"})", "ok"},
      // Record fields.
      {R"({"label":null,"type":"alpha"})", "invalid type: null, expected a string at line 1 column 41"},
      {R"({"label":"A","label":"B","type":"alpha"})", "duplicate field `label` at line 1 column 48"},
      {R"({"note":null,"note":"x","label":"A","type":"alpha"})", "duplicate field `note` at line 1 column 47"},
      {R"({"label":"A","tags":"x","type":"alpha"})", "invalid type: string \"x\", expected a sequence at line 1 column 51"},
      {R"({"label":"A","tags":[1],"type":"alpha"})", "invalid type: integer `1`, expected a string at line 1 column 50"},
      {R"(["A"])", "invalid type: sequence, expected struct Item at line 1 column 28"},
      {R"(null)", "invalid type: null, expected struct Item at line 1 column 32"},
  };
  // The columns in the table include the wrapper, so a change to its text moves them.
  for (const auto& c : cases) EXPECT_EQ(json_outcome<Doc>(json_item(c.input)), c.expected) << c.input;
}

TEST(JsonRecords, NumbersReadByTheRecord) {
  // The kind is settled by how the number is written, before its range: 1e2 and -0 are floating
  // and refused for an integer field, although their values are whole. The ratio does accept the
  // integer 1. The offset has limits of its own: 1001 fits an i16 and is still refused, with a
  // message that names just the type. One past the largest u64 arrives as a float, so it is a
  // wrong type and not a wrong value.
  const Case cases[] = {
      {R"({"port": 65535, "count": 4294967295, "big": 18446744073709551615, "offset": -1000, "ratio": 1, "flag": false})", "ok"},
      {R"({"port": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 14"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {R"({"port": 1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 12"},
      {R"({"port": 1e2})", "invalid type: floating point `100.0`, expected u16 at line 1 column 12"},
      {R"({"port": -0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 11"},
      {R"({"port": "1"})", "invalid type: string \"1\", expected u16 at line 1 column 12"},
      {R"({"port": null})", "invalid type: null, expected u16 at line 1 column 13"},
      {R"({"port": [1]})", "invalid type: sequence, expected u16 at line 1 column 9"},
      {R"({"count": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"big": 18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 28"},
      {R"({"offset": 1001})", "invalid value: integer `1001`, expected i16 at line 1 column 15"},
      {R"({"offset": -1001})", "invalid value: integer `-1001`, expected i16 at line 1 column 16"},
      {R"({"offset": -9223372036854775808})", "invalid value: integer `-9223372036854775808`, expected i16 at line 1 column 31"},
      {R"({"offset": -9223372036854775809})", "invalid type: floating point `-9223372036854776000.0`, expected i16 at line 1 column 31"},
      {R"({"ratio": "1"})", "invalid type: string \"1\", expected f32 at line 1 column 13"},
      {R"({"flag": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
      {R"({"flag": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 15"},
      {R"({"port": 1, "port": 2})", "duplicate field `port` at line 1 column 18"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_outcome<Numbers>(c.input), c.expected) << c.input;
}

TEST(JsonRecords, ValuesAreRead) {
  // The key "a" appears twice among the items, and the field K twice within env. Both are entries
  // of a map rather than fields of a record, so neither counts as a duplicate field.
  auto r = from_json<Doc>(R"({"version":"2","items":{"a":{"label":"A","note":"n","tags":["x","y"],"type":"alpha",
    "port":80,"binary":"bin/a","env":{"K":"1","K":"2"},"args":["-v"]},"b":{"label":"","type":"beta","port":0,
    "spa":true},"a":{"label":"A2","type":1,"port":1}},"source":"file.json","applied_at":"2025-01-31T09:30:00.250+01:00"})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Doc& d = *r;
  EXPECT_EQ(d.version, "2");
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items.at("a").label, "A2");  // a repeated map key replaces the earlier entry
  // The second "a" gave its type as the number 1, which is stored as the same index that the name
  // beta leads to.
  EXPECT_EQ(d.items.at("a").config.type, 1u);
  EXPECT_EQ(d.items.at("b").config.spa, true);
  EXPECT_EQ(d.source, "file.json");
  // Must hold before the next line reads the optional.
  ASSERT_TRUE(d.applied_at);
  // The time is normalised to UTC: 09:30 at +01:00 is 08:30Z. The fraction keeps its three digits.
  EXPECT_EQ(format_rfc3339(*d.applied_at), "2025-01-31T08:30:00.250Z");

  // Reads the first "a" item again on its own, since the later entry has replaced it in the
  // document above and its fields can no longer be checked there.
  auto first = from_json<Item>(R"({"label":"A","note":"n","tags":["x","y"],"type":"alpha","port":80,
    "binary":"bin/a","env":{"K":"1","K":"2"},"args":["-v"]})");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->note, "n");
  EXPECT_EQ(first->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(first->config.port, 80);
  EXPECT_EQ(first->config.binary, "bin/a");
  // The last value of a repeated key wins inside env as well.
  EXPECT_EQ(first->config.env.at("K"), "2");
  EXPECT_EQ(first->config.args, (std::vector<std::string>{"-v"}));
}

TEST(JsonRecords, BodyModeRecordsPathAndCategory) {
  struct BodyCase {
    const char* input;
    const char* message;
    ReadError::Category category;
    const char* path;
  };
  // A path joins keys with dots and adds list positions in brackets, and "." stands for the
  // top-level record. An error inside a value carries the path of that value, as in
  // items.web.tags[1]. A syntax error between two members belongs to the enclosing record, because
  // the earlier member has already been left: the missing comma after the version is reported at
  // ".", while a broken literal in its place is reported at "version". Values of unknown keys have
  // a path too.
  const BodyCase cases[] = {
      {R"({"version": 1})", "invalid type: integer `1`, expected a string at line 1 column 13",
       ReadError::Category::data, "version"},
      {R"({})", "missing field `version` at line 1 column 2", ReadError::Category::data, "."},
      {R"({"version":"1","version":"1"})", "duplicate field `version` at line 1 column 24", ReadError::Category::data, "."},
      {R"({"version":"1","items":{"web":{"label":5}}})", "invalid type: integer `5`, expected a string at line 1 column 40",
       ReadError::Category::data, "items.web.label"},
      {R"({"version":"1","items":{"web":{"tags":["a",1]}}})", "invalid type: integer `1`, expected a string at line 1 column 44",
       ReadError::Category::data, "items.web.tags[1]"},
      // Errors the record raises itself carry the record's path.
      {R"({"version":"1","items":{"web":{"type":"alpha"}}})", "missing field `label` at line 1 column 46",
       ReadError::Category::data, "items.web"},
      {R"({"version":"1","items":{"web":{"label":"a","label":"b"}}})", "duplicate field `label` at line 1 column 50",
       ReadError::Category::data, "items.web"},
      {R"({"version":"1","items":{"web":{"label":"a","type":"x"}}})",
       "unknown variant `x`, expected `alpha` or `beta` at line 1 column 54", ReadError::Category::data, "items.web"},
      {R"(["1", {}])", "invalid length 2, expected struct Doc with 4 elements at line 1 column 9",
       ReadError::Category::data, "."},
      {R"(["1", 5, null, null])", "invalid type: integer `5`, expected a map at line 1 column 7",
       ReadError::Category::data, "[1]"},
      // Syntax and end-of-input failures.
      {R"({"version": tru})", "expected ident at line 1 column 16", ReadError::Category::syntax, "version"},
      {R"({"version": "1", "items": {"a": {"label": )", "EOF while parsing a value at line 1 column 42",
       ReadError::Category::eof, "items.a.label"},
      {R"({"version": "1" "items": {}})", "expected `,` or `}` at line 1 column 17", ReadError::Category::syntax, "."},
      {R"({"version": "1", "x": [1 2]})", "expected `,` or `]` at line 1 column 26", ReadError::Category::syntax, "x"},
      // Nothing after the document is examined.
      {R"({"version": "1", "items": {}} trailing)", "ok", ReadError::Category::data, ""},
  };
  for (const auto& c : cases) {
    // Body mode stops at the end of the first value, which is why the row with trailing text
    // succeeds. Document mode refuses such text.
    auto r = from_json<Doc>(c.input, JsonMode::body);
    // A successful row has no error to compare, so its category and path are placeholders and the
    // rest of the loop is passed over.
    if (std::string_view(c.message) == "ok") {
      EXPECT_TRUE(r.ok()) << c.input;
      continue;
    }
    // The error may be looked at only after this holds.
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
    EXPECT_EQ(r.error().category, c.category) << c.input;
    EXPECT_EQ(r.error().path, c.path) << c.input;
  }
  // Document mode reports no path.
  auto r = from_json<Doc>(R"({"version": 1})");
  ASSERT_FALSE(r.ok());
  // An empty path means that none was recorded; it differs from ".", which body mode gives for the
  // top-level record.
  EXPECT_EQ(r.error().path, "");
}

TEST(YamlRecords, DocumentLevelRules) {
  const Case cases[] = {
      {"version: 1.0\nitems:\n", "ok"},
      {"version: 1\nitems: {}\n", "ok"},
      {"", "missing field `version` at line 1 column 1"},
      {"# only a comment\n", "missing field `version` at line 1 column 1"},
      {"items: {}\n", "missing field `version` at line 1 column 1"},
      {"version: x\n", "missing field `items` at line 1 column 1"},
      {"version: x\nitems: ~\n", "items: invalid type: unit value, expected a map at line 2 column 8"},
      {"version: x\nitems: null\n", "items: invalid type: unit value, expected a map at line 2 column 8"},
      {"version: x\nitems: ''\n", "items: invalid type: string \"\", expected a map at line 2 column 8"},
      {"version: x\nitems: [1]\n", "items: invalid type: sequence, expected a map at line 2 column 8"},
      {"version: x\nitems: 5\n", "items: invalid type: integer `5`, expected a map at line 2 column 8"},
      {"version: [1]\nitems: {}\n", "version: invalid type: sequence, expected a string at line 1 column 10"},
      {"version: {a: 1}\nitems: {}\n", "version: invalid type: map, expected a string at line 1 column 10"},
      {"version: 1\nversion: 2\nitems: {}\n", "duplicate field `version` at line 1 column 1"},
      {"source: ~\nsource: x\n", "duplicate field `source` at line 1 column 1"},
      // Precedence: a duplicate beats a later syntax error.
      {"version: 1\nversion: 2\nitems: [\n", "duplicate field `version` at line 1 column 1"},
      {"version: 1\nitems: {}\nsource: ~\napplied_at:\nextra: [1, {a: b}]\n", "ok"},
      {"version: 1\nitems: {}\nsource: 'null'\n", "ok"},
      {"version: 1\nitems: {}\nsource: [1]\n", "source: invalid type: sequence, expected a string at line 3 column 9"},
      {"- 1\n- {}\n", "invalid type: sequence, expected struct Doc at line 1 column 1"},
      {"~\n", "invalid type: unit value, expected struct Doc at line 1 column 1"},
      {"just text\n", "invalid type: string \"just text\", expected struct Doc at line 1 column 1"},
      {"'':\n", "missing field `version` at line 1 column 1"},
      {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      {"? {a: 1}\n: 1\n", "invalid type: map, expected field identifier at line 1 column 3"},
      {"version: 1\nitems:\n  [a]: {}\n", "items: invalid type: sequence, expected a string at line 3 column 3"},
      {"version: 1\nitems: {}\napplied_at: 2025-01-31T09:30:00+01:00\n", "ok"},
      {"version: 1\nitems: {}\napplied_at: 5\n", "applied_at: premature end of input at line 3 column 13"},
      {"version: 1\nitems: {}\napplied_at: [5]\n",
       "applied_at: invalid type: sequence, expected an RFC 3339 formatted date and time string at line 3 column 13"},
      {"version: 1\nitems: {}\n---\nversion: 2\n",
       "deserializing from YAML containing more than one document is not supported at line 3 column 1"},
      // Aliases are followed for keys and values.
      {"v: &v version\n*v : &one 1\nitems: {}\nsource: *one\n", "ok"},
      {"version: *nothing\n", "unknown anchor at line 1 column 10"},
  };
  // Reading as Doc also covers what follows the record: the row with a second document has a
  // complete first one and fails at the separator.
  for (const auto& c : cases) EXPECT_EQ(yaml_outcome<Doc>(c.input), c.expected) << c.input;
}

TEST(YamlRecords, FlattenedPartAndItemRules) {
  const Case cases[] = {
      {"label: A\ntype: alpha", "ok"},
      {"label: 123\ntype: alpha\nnote:", "ok"},
      {"type: alpha", "items.a: missing field `label` at line 4 column 5"},
      {"label: A", "items.a: missing field `type` at line 4 column 5"},
      {"label: A\ntype: gamma", "items.a: unknown variant `gamma`, expected `alpha` or `beta` at line 4 column 5"},
      {"label: A\ntype: 0", "ok"},
      {"label: A\ntype: 1", "items.a: missing field `port` at line 4 column 5"},
      {"label: A\ntype: 2", "items.a: invalid value: integer `2`, expected variant index 0 <= i < 2 at line 4 column 5"},
      {"label: A\ntype: true", "items.a: invalid type: boolean `true`, expected variant identifier at line 4 column 5"},
      {"label: A\ntype: ~", "items.a: invalid type: unit value, expected variant identifier at line 4 column 5"},
      {"label: A\ntype:", "items.a: invalid type: unit value, expected variant identifier at line 4 column 5"},
      {"label: A\ntype: alpha\ntype: alpha", "items.a: duplicate field `type` at line 4 column 5"},
      // Plain scalars keep their YAML kinds in the flattened part.
      {"label: A\ntype: alpha\nport: 8080", "ok"},
      {"label: A\ntype: alpha\nport: 0x50", "ok"},
      {"label: A\ntype: alpha\nport: '8080'", "items.a: invalid type: string \"8080\", expected u16 at line 4 column 5"},
      {"label: A\ntype: alpha\nport: 65536", "items.a: invalid value: integer `65536`, expected u16 at line 4 column 5"},
      {"label: A\ntype: alpha\nport: -1", "items.a: invalid value: integer `-1`, expected u16 at line 4 column 5"},
      {"label: A\ntype: alpha\nport: 1.5", "items.a: invalid type: floating point `1.5`, expected u16 at line 4 column 5"},
      {"label: A\ntype: alpha\nport: .inf", "items.a: invalid type: floating point `inf`, expected u16 at line 4 column 5"},
      {"label: A\ntype: alpha\nport:", "ok"},
      {"label: A\ntype: beta\nport:", "items.a: invalid type: unit value, expected u16 at line 4 column 5"},
      {"label: A\ntype: beta\nport: 1\nspa: yes", "items.a: invalid type: string \"yes\", expected a boolean at line 4 column 5"},
      {"label: A\ntype: alpha\nbinary: 123", "items.a: invalid type: integer `123`, expected a string at line 4 column 5"},
      {"label: A\ntype: alpha\nbinary: null", "ok"},
      {"label: A\ntype: alpha\nenv:", "items.a: invalid type: unit value, expected a map at line 4 column 5"},
      {"label: A\ntype: alpha\nenv: ~", "items.a: invalid type: unit value, expected a map at line 4 column 5"},
      {"label: A\ntype: alpha\nenv: {K: true}", "items.a: invalid type: boolean `true`, expected a string at line 4 column 5"},
      {"label: A\ntype: alpha\nenv: {8080: x}", "items.a: invalid type: integer `8080`, expected a string at line 4 column 5"},
      {"label: A\ntype: alpha\nenv: {K: 'true'}", "ok"},
      {"label: A\ntype: alpha\nargs:", "items.a: invalid type: unit value, expected a sequence at line 4 column 5"},
      {"label: A\ntype: alpha\nargs: [a, 1]", "items.a: invalid type: integer `1`, expected a string at line 4 column 5"},
      {"label: A\ntype: alpha\n0: x\ntrue: y", "ok"},
      // Record fields read by the record take any scalar's text.
      {"label: ~\ntype: alpha", "ok"},
      {"label: [1]\ntype: alpha", "items.a.label: invalid type: sequence, expected a string at line 4 column 12"},
      {"label: A\nlabel: B\ntype: alpha", "items.a: duplicate field `label` at line 4 column 5"},
      {"note: ~\nnote: x\nlabel: A\ntype: alpha", "items.a: duplicate field `note` at line 4 column 5"},
      {"label: A\ntype: alpha\ntags: [1, true]", "ok"},
      {"label: A\ntype: alpha\ntags: x", "items.a.tags: invalid type: string \"x\", expected a sequence at line 6 column 11"},
      {"label: A\ntype: alpha\ntags:\n  - [x]", "items.a.tags[0]: invalid type: sequence, expected a string at line 7 column 9"},
  };
  for (const auto& c : cases) {
    // Indent the item under items.a.
    std::string item;
    // Walks through the input as a view, cutting off one line per round, so the table's text is
    // not copied or changed.
    std::string_view rest = c.input;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // When no newline is left, nl is npos and substr takes the remainder, so the last line is
      // indented too. "label: A\ntype: alpha" becomes two lines with four spaces in front, both
      // ending in a newline. Without the equal indentation the lines would not form one mapping
      // under a.
      item += "    " + std::string(rest.substr(0, nl)) + "\n";
      // The check for npos comes first because npos + 1 wraps to 0, and the loop would then repeat
      // the last line without end.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    std::string input = "version: 1\nitems:\n  a:\n" + item;
    EXPECT_EQ(yaml_outcome<Doc>(input), c.expected) << input;
  }
}

TEST(YamlRecords, EmptyAndNullRecords) {
  // Leaving the value out gives a record without fields, which then lacks its label; the position
  // is just behind the colon, column 5. Writing ~, null or an empty quoted string does give a
  // value, of the wrong kind, and it is reported where it starts, at column 6.
  const Case cases[] = {
      {"version: 1\nitems:\n  a:\n", "items.a: missing field `label` at line 3 column 5"},
      {"version: 1\nitems:\n  a: ~\n", "items.a: invalid type: unit value, expected struct Item at line 3 column 6"},
      {"version: 1\nitems:\n  a: null\n", "items.a: invalid type: unit value, expected struct Item at line 3 column 6"},
      {"version: 1\nitems:\n  a: ''\n", "items.a: invalid type: string \"\", expected struct Item at line 3 column 6"},
      {"version: 1\nitems:\n  a: [1]\n", "items.a: invalid type: sequence, expected struct Item at line 3 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_outcome<Doc>(c.input), c.expected) << c.input;
}

TEST(YamlRecords, NumbersReadByTheRecord) {
  // Numeric fields go by the kind of a plain scalar, unlike string fields, so the quoted '5' stays
  // a string and is refused. Octal 0o17 is 15, the hexadecimal number is the largest u64, and a
  // leading plus or a bare .5 is allowed here though JSON refuses both. Booleans may be written
  // TRUE or False, but yes is an ordinary string. Rows with one or two fields pass, so a field
  // left out is no error.
  const Case cases[] = {
      {"port: 65535\ncount: 0o17\nbig: 0xffffffffffffffff\noffset: -1000\nratio: 1\nflag: TRUE\n", "ok"},
      {"port: 70000", "port: invalid value: integer `70000`, expected u16 at line 1 column 7"},
      {"port: -1", "port: invalid value: integer `-1`, expected u16 at line 1 column 7"},
      {"port: +5\nflag: False", "ok"},
      {"port: '5'", "port: invalid type: string \"5\", expected u16 at line 1 column 7"},
      {"port: ~", "port: invalid type: unit value, expected u16 at line 1 column 7"},
      {"port: 1e2", "port: invalid type: floating point `100.0`, expected u16 at line 1 column 7"},
      {"offset: 2000", "offset: invalid value: integer `2000`, expected i16 at line 1 column 9"},
      {"ratio: .5\nflag: false", "ok"},
      {"ratio: x", "ratio: invalid type: string \"x\", expected f32 at line 1 column 8"},
      {"flag: 1", "flag: invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {"flag: yes", "flag: invalid type: string \"yes\", expected a boolean at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_outcome<Numbers>(c.input), c.expected) << c.input;
}

TEST(YamlRecords, ValuesAreRead) {
  // The alias *base replays the anchored item, so b is expected to hold the same fields as a. The
  // version is unquoted on purpose: read as a number, 1.10 would lose its last zero.
  auto r = from_yaml<Doc>(R"(version: 1.10
items:
  a: &base
    label: 123
    note: ~
    tags: [x, 2]
    type: alpha
    port: 80
    env: {K: '1', K: '2'}
    args: ["-v"]
  b: *base
source: 'null'
applied_at: 2025-01-31t09:30:00.000250-01:00
)");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->version, "1.10");
  EXPECT_EQ(r->items.at("a").label, "123");
  // A plain ~ makes the optional note absent.
  EXPECT_FALSE(r->items.at("a").note);
  // The unquoted 2 becomes text, since the item reads its tags itself.
  EXPECT_EQ(r->items.at("b").tags, (std::vector<std::string>{"x", "2"}));
  EXPECT_EQ(r->items.at("b").config.port, 80);
  // The repeated K survives the alias with the same outcome as in JSON: the last value wins.
  EXPECT_EQ(r->items.at("b").config.env.at("K"), "2");
  // Quoting makes null an ordinary string, so the source is present and holds that word.
  EXPECT_EQ(r->source, "null");
  // A lower-case t is accepted between date and time. 09:30 at -01:00 is 10:30Z, and the
  // microsecond fraction is written with six digits where .250 above needed three.
  EXPECT_EQ(format_rfc3339(*r->applied_at), "2025-01-31T10:30:00.000250Z");
}

}  // namespace
}  // namespace orvanta::doc
