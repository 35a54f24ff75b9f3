/*
 * Checks how RestartConfig and ResourceConfig are read from JSON and YAML, written back as JSON
 * and described as schemas. Accepting tests turn text into a record and compare it with an
 * expected value or with the rewritten text, while rejecting tests compare the exact message and
 * position of the error. Many expected records are given as a default-constructed value, so the
 * test that pins the RestartConfig defaults anchors the tables after it. The tests share no
 * mutable state and can run in any order.
 */
#include "manifest/restart_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "manifest/record_test_support.h"

namespace orvanta::manifest {
namespace {

using testing::expect_json_cases;
using testing::expect_rewritten;
using testing::expect_round_trip;
using testing::expect_yaml_cases;
using testing::read_json;
using testing::read_yaml;
using testing::write_json;

// Fills the four fields by position, so the argument order must match the member order of
// RestartConfig. Both durations are strings, so swapping them would still compile and would only
// show up as a failed comparison.
RestartConfig restart(RestartMode mode, std::uint32_t attempts, std::string delay, std::string max_delay) {
  return RestartConfig{mode, attempts, std::move(delay), std::move(max_delay)};
}

// ---- RestartConfig -----------------------------------------------------------------------------

TEST(RestartConfig, DefaultIsLimitedThreeTimesWithBackoff) {
  // Spells the defaults out as literals. Later rows that expect RestartConfig{} would follow a
  // changed default without noticing; this comparison and the exact text below would not.
  EXPECT_EQ(RestartConfig{}, restart(RestartMode::Limited, 3, "15s", "5m"));
  EXPECT_EQ(write_json(RestartConfig{}), R"({"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"})");
  EXPECT_EQ(read_json<RestartConfig>(write_json(RestartConfig{})), RestartConfig{});
}

// A missing field keeps its own default and does not disturb the others:
// {"attempts":0,"mode":"always"} gives Always with 0 attempts but still "15s" and "5m".
TEST(RestartConfig, ReadsJsonWithPerFieldDefaults) {
  struct Case {
    std::string_view input;
    RestartConfig expected;
  };
  // Three input shapes are accepted. Objects may list keys in any order, and an unknown key such
  // as backoff is skipped with its nested value. Arrays fill fields by position and may stop
  // early, so ["always",5] sets mode and attempts and leaves both durations at their defaults. A
  // mode may also be a one-key map holding null. Durations are not parsed here, so "soon" and ""
  // are kept as they stand. 4294967295 is 2^32 - 1, the largest value attempts can hold.
  const std::vector<Case> cases = {
      {"{}", RestartConfig{}},
      {R"({"mode":"always"})", restart(RestartMode::Always, 3, "15s", "5m")},
      {R"({"backoff":{"x":[1]},"mode":"never"})", restart(RestartMode::Never, 3, "15s", "5m")},
      {R"({"attempts":0,"mode":"always"})", restart(RestartMode::Always, 0, "15s", "5m")},
      {R"({"attempts":4294967295})", restart(RestartMode::Limited, 4294967295u, "15s", "5m")},
      {R"({"delay":"soon","max_delay":""})", restart(RestartMode::Limited, 3, "soon", "")},
      {R"({"max_delay":"10m","delay":"1s","attempts":7,"mode":"never"})", restart(RestartMode::Never, 7, "1s", "10m")},
      {R"(["always",5])", restart(RestartMode::Always, 5, "15s", "5m")},
      {R"([])", RestartConfig{}},
      {R"(["never",1,"1s","2s"])", restart(RestartMode::Never, 1, "1s", "2s")},
      {R"({"mode":{"always":null}})", restart(RestartMode::Always, 3, "15s", "5m")},
  };
  for (const auto& c : cases) {
    // Attaches the input text to a failure, since the comparison alone would not tell which row
    // broke.
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(read_json<RestartConfig>(c.input), c.expected);
  }
}

TEST(RestartConfig, RejectsMalformedJson) {
  // The optional third string is the part of the input consumed when the error is raised, which
  // fixes the reported position. A duplicate is noticed at the second key, before its value is
  // read, so that prefix ends with "mode". A fifth array element is refused at its first
  // character, hence the prefix ending in n. Mode names are case-sensitive, and 4294967296 is one
  // past the range of attempts.
  expect_json_cases<RestartConfig>({
      {"null", "invalid type: null, expected struct RestartConfig"},
      {R"("always")", "invalid type: string \"always\", expected struct RestartConfig"},
      {"5", "invalid type: integer `5`, expected struct RestartConfig"},
      {R"({"mode":"Always"})", "unknown variant `Always`, expected one of `never`, `limited`, `always`",
       R"({"mode":"Always")"},
      {R"({"mode":"LIMITED"})", "unknown variant `LIMITED`, expected one of `never`, `limited`, `always`",
       R"({"mode":"LIMITED")"},
      {R"({"mode":5})", "invalid type: integer `5`, expected variant identifier", R"({"mode":5)"},
      {R"({"mode":{"always":5}})", "invalid type: integer `5`, expected unit", R"({"mode":{"always":5)"},
      {R"({"mode":"never","mode":"always"})", "duplicate field `mode`", R"({"mode":"never","mode")"},
      {R"({"attempts":-1})", "invalid value: integer `-1`, expected u32", R"({"attempts":-1)"},
      {R"({"attempts":4294967296})", "invalid value: integer `4294967296`, expected u32",
       R"({"attempts":4294967296)"},
      {R"({"attempts":1.5})", "invalid type: floating point `1.5`, expected u32", R"({"attempts":1.5)"},
      {R"({"attempts":"3"})", "invalid type: string \"3\", expected u32", R"({"attempts":"3")"},
      {R"({"delay":30})", "invalid type: integer `30`, expected a string", R"({"delay":30)"},
      {R"({"max_delay":null})", "invalid type: null, expected a string", R"({"max_delay":null)"},
      {R"(["never",1,"1s","2s",null])", "trailing characters", R"(["never",1,"1s","2s",n)"},
  });
}

TEST(RestartConfig, ReadsYaml) {
  // An empty document counts as a record with no keys and yields the defaults, whereas an explicit
  // null document is refused in the malformed table below.
  EXPECT_EQ(read_yaml<RestartConfig>(""), RestartConfig{});
  EXPECT_EQ(read_yaml<RestartConfig>("mode: always\n"), restart(RestartMode::Always, 3, "15s", "5m"));
  // A plain 30 is taken as the text "30" because the field is a string; the same number in JSON is
  // an error.
  EXPECT_EQ(read_yaml<RestartConfig>("delay: 30\nmax_delay: 2m\nbackoff: [1, 2]\n"),
            restart(RestartMode::Limited, 3, "30", "2m"));
  // A key that is present without a value gives an empty string, not the default "15s". Only
  // leaving the key out keeps the default.
  EXPECT_EQ(read_yaml<RestartConfig>("delay:\nattempts: 0\n"), restart(RestartMode::Limited, 0, "", "5m"));
  // The key base is unknown and skipped, yet the anchor on its value must still be recorded so
  // that the alias can resolve to never.
  EXPECT_EQ(read_yaml<RestartConfig>("base: &m never\nmode: *m\n"), restart(RestartMode::Never, 3, "15s", "5m"));
  // A tag may name the mode in place of its text, on an empty or null value.
  EXPECT_EQ(read_yaml<RestartConfig>("mode: !always\nattempts: 5\n"), restart(RestartMode::Always, 5, "15s", "5m"));
  EXPECT_EQ(read_yaml<RestartConfig>("mode: !never ~\n"), restart(RestartMode::Never, 3, "15s", "5m"));
  EXPECT_EQ(read_yaml<RestartConfig>("mode: !limited null\n"), RestartConfig{});
  // The alias brings the tag along with the anchored empty value, so the mode comes from the tag
  // just as if it had been written in place.
  EXPECT_EQ(read_yaml<RestartConfig>("m: &m !always\nmode: *m\n"), restart(RestartMode::Always, 3, "15s", "5m"));
  // A standard tag does not name a mode: the text does.
  EXPECT_EQ(read_yaml<RestartConfig>("mode: !!str never\n"), restart(RestartMode::Never, 3, "15s", "5m"));
}

TEST(RestartConfig, RejectsMalformedYaml) {
  // Messages start with the path of the field, and the position is where the value starts: "mode:
  // " is six characters, so the value is at column 7. With no value it is the column just after
  // the colon, 6 for "mode:" and 10 for "attempts:". A duplicate has no path and points at the
  // start of the mapping. A tagged mode accepts only an empty or null value, so even a quoted
  // empty string is refused, and the one-key map form that JSON allows is an error here.
  expect_yaml_cases<RestartConfig>({
      {"~\n", "invalid type: unit value, expected struct RestartConfig at line 1 column 1"},
      {"null\n", "invalid type: unit value, expected struct RestartConfig at line 1 column 1"},
      {"- always\n", "invalid type: sequence, expected struct RestartConfig at line 1 column 1"},
      {"mode:\n", "mode: unknown variant ``, expected one of `never`, `limited`, `always` at line 1 column 6"},
      {"mode: Always\n", "mode: unknown variant `Always`, expected one of `never`, `limited`, `always` at line 1 column 7"},
      {"attempts:\n", "attempts: invalid type: unit value, expected u32 at line 1 column 10"},
      {"attempts: 4294967296\n", "attempts: invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
      {"mode: never\nmode: always\n", "duplicate field `mode` at line 1 column 1"},
      {"mode: !Always\n", "mode: unknown variant `Always`, expected one of `never`, `limited`, `always` at line 1 column 7"},
      {"mode: !always never\n", "mode: invalid type: string \"never\", expected unit at line 1 column 7"},
      {"mode: !always ''\n", "mode: invalid type: string \"\", expected unit at line 1 column 7"},
      {"mode: !always [1]\n", "mode: invalid type: sequence, expected unit at line 1 column 7"},
      {"mode: {always: ~}\n", "mode: invalid type: map, expected variant identifier at line 1 column 7"},
  });
}

TEST(RestartConfig, RoundTripsAndWritesAllFourKeys) {
  // Covers both ends of the attempts range, empty durations and a text with quotes that must be
  // escaped on writing and restored on reading.
  for (const auto& config : {RestartConfig{}, restart(RestartMode::Never, 0, "", ""),
                             restart(RestartMode::Always, 4294967295u, "1h30m", "soon \"quoted\"")}) {
    expect_round_trip(config);
  }
  // The key order is part of the expected text, and attempts and both durations are written even
  // when the mode is never.
  EXPECT_EQ(write_json(restart(RestartMode::Never, 0, "1s", "2s")),
            R"({"mode":"never","attempts":0,"delay":"1s","max_delay":"2s"})");
}

// The two spellings must stay apart: the lower-case form is the one used in documents, and the
// readers above refuse the capitalised one.
TEST(RestartMode, TextAndDiagnosticForms) {
  EXPECT_EQ(to_string(RestartMode::Never), "never");
  EXPECT_EQ(to_string(RestartMode::Limited), "limited");
  EXPECT_EQ(to_string(RestartMode::Always), "always");
  EXPECT_EQ(debug_name(RestartMode::Never), "Never");
  EXPECT_EQ(debug_name(RestartMode::Limited), "Limited");
  EXPECT_EQ(debug_name(RestartMode::Always), "Always");
}

TEST(RestartConfig, Components) {
  EXPECT_EQ(doc::write_schema(restart_mode_schema()),
            R"({"type":"string","description":"Restart mode determines when and how services should be restarted",)"
            R"("enum":["never","limited","always"]})");

  doc::Schema schema = RestartConfig::schema();
  // Stops the test if the key is absent, because the next line dereferences the pointer that find
  // returns.
  ASSERT_NE(schema.find("type"), nullptr);
  EXPECT_EQ(schema.find("type")->text(), "object");
  // With a default for each field nothing is required, and the defaults themselves are not stated
  // in the schema.
  EXPECT_EQ(schema.find("required"), nullptr);
  EXPECT_EQ(schema.find("default"), nullptr);
  EXPECT_EQ(schema.find("example"), nullptr);
  EXPECT_TRUE(schema.find("description")->text().starts_with(
      "Restart policy configuration with exponential backoff for crash loop protection\n\n"));

  // This is a reference into schema, so schema has to stay alive and unchanged while props is
  // used.
  const doc::Schema& props = *schema.find("properties");
  // The last literal needs the js delimiter because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(doc::write_schema(*props.find("attempts")),
            R"({"type":"integer","format":"int32","description":"Number of restart attempts before giving up )"
            R"((only used when mode=limited)\n\n**Examples:**\n- Database: `10` (critical, try many times)\n)"
            R"js(- Web service: `3` (fail fast if broken)\n- Background job: `5` (moderate retry)","minimum":0})js");
  EXPECT_EQ(doc::write_schema(*props.find("mode")),
            R"({"$ref":"#/components/schemas/RestartMode","description":"Restart mode (never, limited, always)\n\n)"
            R"(**Values:**\n- `never` = No restarts\n- `limited` = Restart up to `attempts` times\n)"
            R"(- `always` = Infinite restarts"})");
  EXPECT_TRUE(props.find("delay")->find("description")->text().starts_with(
      "Initial restart delay (base for exponential backoff)\n\nTime to wait before the first restart. Also serves "
      "as the base\nfor exponential backoff calculation: `delay * 2^attempt_number`\n\n**Examples:**\n"));
  EXPECT_TRUE(props.find("max_delay")->find("description")->text().starts_with(
      "Maximum restart delay (caps exponential backoff growth)\n\nPrevents exponential backoff from growing "
      "infinitely large.\nOnce reached, all subsequent delays use this value.\n\n**Examples:**\n"));

  // Properties come out in name order.
  std::string written = doc::write_schema(schema);
  // The leading quote keeps "delay" from matching inside "max_delay", and the trailing colon and
  // brace keep the search from stopping at a mention in a description.
  auto at = [&](std::string_view key) { return written.find("\"" + std::string(key) + "\":{"); };
  EXPECT_LT(at("attempts"), at("delay"));
  EXPECT_LT(at("delay"), at("max_delay"));
  EXPECT_LT(at("max_delay"), at("mode"));

  doc::SchemaList list;
  RestartConfig::schemas(list);
  // The size is asserted first so that indexing element 0 below is valid.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, "RestartMode");
  EXPECT_EQ(list[0].second, restart_mode_schema());
}

// ---- ResourceConfig ----------------------------------------------------------------------------

TEST(ResourceConfig, ReadsJsonAndWritesOnlyPresentSettings) {
  // Each left text is read and written again, and the result must equal the right text. Null means
  // unset and unset settings are left out. The output order is memory, cpu, disk whatever the
  // input order, whole numbers gain ".0", and 1.1 must come out as 1.1 rather than with the extra
  // digits of its float value. Negative cpu is accepted. Keys are case-sensitive, so "Memory" is
  // skipped as unknown.
  expect_rewritten<ResourceConfig>({
      {"{}", "{}"},
      {R"({"memory":"512MB","cpu":0.5})", R"({"memory":"512MB","cpu":0.5})"},
      {R"({"disk":"1GB","cpu":1,"memory":null})", R"({"cpu":1.0,"disk":"1GB"})"},
      {R"({"cpu":1.1})", R"({"cpu":1.1})"},
      {R"({"cpu":-2})", R"({"cpu":-2.0})"},
      {R"({"cpu":0})", R"({"cpu":0.0})"},
      {R"({"cpu":null,"disk":null})", "{}"},
      {R"({"gpu":"x","Memory":"1G"})", "{}"},
      {R"(["1G",0.25,"2G"])", R"({"memory":"1G","cpu":0.25,"disk":"2G"})"},
      {R"([null,null,null])", "{}"},
  });
}

TEST(ResourceConfig, RejectsMalformedJson) {
  // The array form needs exactly three elements even though each setting may be null, unlike
  // RestartConfig, which accepts shorter arrays. A null still counts as the first occurrence of a
  // field, so a second memory key is a duplicate.
  expect_json_cases<ResourceConfig>({
      {"null", "invalid type: null, expected struct ResourceConfig"},
      {R"("x")", "invalid type: string \"x\", expected struct ResourceConfig"},
      {"true", "invalid type: boolean `true`, expected struct ResourceConfig"},
      {R"({"cpu":"0.5"})", "invalid type: string \"0.5\", expected f32", R"({"cpu":"0.5")"},
      {R"({"memory":512})", "invalid type: integer `512`, expected a string", R"({"memory":512)"},
      {R"({"memory":null,"memory":"1G"})", "duplicate field `memory`", R"({"memory":null,"memory")"},
      {R"(["1G",0.5])", "invalid length 2, expected struct ResourceConfig with 3 elements"},
      {R"([])", "invalid length 0, expected struct ResourceConfig with 3 elements"},
      {R"(["1G",0.5,"2G","3G"])", "trailing characters", R"(["1G",0.5,"2G",")"},
  });
}

TEST(ResourceConfig, ReadsYaml) {
  EXPECT_EQ(read_yaml<ResourceConfig>(""), ResourceConfig{});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // The unquoted 512 becomes the text "512".
  EXPECT_EQ(read_yaml<ResourceConfig>("memory: 512\ncpu: 0.5\ngpu: 1\n"), (ResourceConfig{"512", 0.5f, std::nullopt}));
  EXPECT_EQ(read_yaml<ResourceConfig>("memory: ~\ncpu:\ndisk: 1GB\n"), (ResourceConfig{std::nullopt, std::nullopt, "1GB"}));
  expect_yaml_cases<ResourceConfig>({
      {"~\n", "invalid type: unit value, expected struct ResourceConfig at line 1 column 1"},
      {"[1, 2, 3]\n", "invalid type: sequence, expected struct ResourceConfig at line 1 column 1"},
      {"cpu: '0.5'\n", "cpu: invalid type: string \"0.5\", expected f32 at line 1 column 6"},
      {"disk: 1\ndisk: 2\n", "duplicate field `disk` at line 1 column 1"},
  });
}

TEST(ResourceConfig, WritesNonFiniteCpuAsNullWhichReadsBackUnset) {
  // JSON has no notation for NaN or infinity. The setting is present, so its key is still written,
  // but with null, and reading that gives an unset cpu: such a value does not survive a round
  // trip.
  ResourceConfig config{std::nullopt, std::numeric_limits<float>::quiet_NaN(), std::nullopt};
  EXPECT_EQ(write_json(config), R"({"cpu":null})");
  EXPECT_EQ(read_json<ResourceConfig>(write_json(config)), ResourceConfig{});
  config.cpu = std::numeric_limits<float>::infinity();
  EXPECT_EQ(write_json(config), R"({"cpu":null})");
}

TEST(ResourceConfig, RoundTrips) {
  // An empty memory string must come back as present and empty, not as unset. 1.1 and 1e-7 check
  // that the written digits identify the same float, and the last disk text needs correct handling
  // of a non-ASCII letter and a newline.
  for (const auto& config : {ResourceConfig{}, ResourceConfig{"512MB", 0.5f, std::nullopt},
                             ResourceConfig{"", 1.1f, "1GB"}, ResourceConfig{std::nullopt, -3.0f, "\u00e9\n"},
                             ResourceConfig{std::nullopt, 1e-7f, std::nullopt}}) {
    expect_round_trip(config);
  }
}

TEST(ResourceConfig, Component) {
  // Schema properties are in name order, cpu, disk, memory, which differs from the order used when
  // a record is written. Null is listed as a type for each because the JSON reader accepts it.
  EXPECT_EQ(doc::write_schema(ResourceConfig::schema()),
            R"js({"type":"object","description":"Resource constraints (future-ready)","properties":{)js"
            R"js("cpu":{"type":["number","null"],"format":"float","description":"CPU limit (e.g., 0.5 for 50% of one core)"},)js"
            R"js("disk":{"type":["string","null"],"description":"Disk usage limit (e.g., \"1GB\")"},)js"
            R"js("memory":{"type":["string","null"],"description":"Memory limit (e.g., \"512MB\")"}}})js");
}

}  // namespace
}  // namespace orvanta::manifest
