/*
 * Checks how overrides change the environment and arguments of services, and how the override
 * document is read, written and described. An override reaches a service by name through the
 * manifest, is merged into a binary configuration according to its two strategies, and is skipped
 * with a warning for a static one. Platform variants have to be selected before overrides are
 * applied, because a variant can change the type of the service. Reading tests compare complete
 * error messages including the column.
 */
#include "manifest/service_overrides.h"

#include <gtest/gtest.h>

#include "manifest/manifest.h"
#include "manifest/platform_variants.h"
#include "utils/logging.h"

namespace orvanta::manifest {
namespace {

// The parameters follow the order of the positional array form: env, its strategy, args, its
// strategy. Members are assigned one by one, so the result does not depend on their declaration
// order.
ServiceOverride override_of(StringMap env, MergeStrategy env_strategy, std::vector<std::string> args, MergeStrategy args_strategy) {
  ServiceOverride o;
  o.env = std::move(env);
  o.env_merge_strategy = env_strategy;
  o.args = std::move(args);
  o.args_merge_strategy = args_strategy;
  return o;
}

TEST(ServiceOverrides, MergeStrategies) {
  const StringMap base_env = {{"A", "1"}, {"B", "2"}};
  const std::vector<std::string> base_args = {"--a", "--b"};
  using enum MergeStrategy;
  struct Case {
    std::string name;
    ServiceOverride o;
    StringMap env;
    std::vector<std::string> args;
  };
  // Merging env works by key and the override wins: B goes from 2 to 3, C is added and A stays.
  // Merging args appends without removing repeats, so "--b" appears twice. Replacing with an empty
  // collection clears the base, while merging an empty one leaves it alone. A default override
  // changes nothing, which also shows that both strategies default to Merge.
  const Case cases[] = {
      {"merge both", override_of({{"B", "3"}, {"C", "4"}}, Merge, {"--b", "--c"}, Merge),
       {{"A", "1"}, {"B", "3"}, {"C", "4"}}, {"--a", "--b", "--b", "--c"}},
      {"replace both", override_of({{"B", "3"}, {"C", "4"}}, Replace, {"--b", "--c"}, Replace), {{"B", "3"}, {"C", "4"}},
       {"--b", "--c"}},
      {"empty override", ServiceOverride{}, base_env, base_args},
      {"replace env with nothing", override_of({}, Replace, {}, Merge), {}, base_args},
      {"replace args with nothing", override_of({}, Merge, {}, Replace), base_env, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same case runs through the free merge functions and then through a whole service, so the
    // two routes cannot drift apart.
    EXPECT_EQ(merge_override_env(c.o, base_env), c.env);
    EXPECT_EQ(merge_override_args(c.o, base_args), c.args);

    Service s;
    s.name = "svc";
    // A default-constructed Service holds a binary configuration, so as_binary() can be
    // dereferenced here without setting a type first.
    s.config.as_binary()->env = base_env;
    s.config.as_binary()->args = base_args;
    ASSERT_TRUE(s.apply_override(c.o).ok());
    EXPECT_EQ(s.config.as_binary()->env, c.env);
    EXPECT_EQ(s.config.as_binary()->args, c.args);
  }
}

Manifest two_services() {
  auto m = Manifest::from_json(
      R"({"version":"1","services":{)"
      R"("api":{"name":"api","label":"","source":"s","type":"binary","env":{"A":"1"},"args":["--a"]},)"
      R"("site":{"name":"site","label":"","source":"s","type":"static","port":8080,"runtime_config":{"K":"v"}}}})");
  // EXPECT is used because the ASSERT macros return without a value and so cannot be used in a
  // function that returns a Manifest.
  EXPECT_TRUE(m.ok()) << m.error().message;
  return *m;
}

TEST(ServiceOverrides, ManifestSkipsUnknownNamesAndWarnsForStaticSites) {
  Manifest m = two_services();
  // An untouched copy serves both as the starting point of each round and as the reference for the
  // static service.
  const Manifest before = m;
  ServiceOverrides overrides;
  overrides.services["api"].env = {{"B", "2"}};
  overrides.services["site"].env = {{"X", "y"}};
  overrides.services["ghost"].args = {"--boo"};

  // Each round gets a fresh manifest and a fresh capture, so the record count belongs to that
  // round alone. A warning given just once per process would fail the second round.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Manifest copy = before;
    // The capture has to exist before the overrides are applied, or the warning would not be among
    // its records.
    logging::Capture capture;
    ASSERT_TRUE(copy.apply_service_overrides(overrides).ok());
    EXPECT_EQ(copy.services.at("api").config.as_binary()->env, (StringMap{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(copy.services.at("site"), before.services.at("site"));
    EXPECT_FALSE(copy.services.contains("ghost"));
    // The warning comes every time; the unknown name produces no message at all.
    std::vector<logging::Record> records = capture.records();
    // Exactly one record shows that ghost was skipped silently, and it makes the index 0 below
    // valid.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].target, "orvanta::manifest::service");
    EXPECT_EQ(records[0].message, "Service overrides do not apply to Static services (service: site)");
  }
}

TEST(ServiceOverrides, ApplyAfterTheVariantDecidesTheType) {
  auto m = Manifest::from_json(
      R"({"version":"1","services":{)"
      R"("to-static":{"label":"","source":"s","type":"binary","env":{"A":"1"},"variants":{"linux":{"type":"static","port":80}}},)"
      R"("to-binary":{"label":"","source":"s","type":"static","port":80,"variants":{"linux":{"type":"binary","env":{"V":"1"}}}}}})");
  ASSERT_TRUE(m.ok()) << m.error().message;
  // Selection comes first so that overrides meet the final types. to-static starts as binary and
  // becomes static, so its override is skipped with a warning; to-binary goes the other way and
  // accepts its override. In the opposite order the base types would decide, and both outcomes
  // would be reversed.
  m->select_platform_variants({"linux", "amd64"});
  ServiceOverrides overrides;
  overrides.services["to-static"].env = {{"B", "2"}};
  overrides.services["to-binary"].env = {{"B", "2"}};
  logging::Capture capture;
  ASSERT_TRUE(m->apply_service_overrides(overrides).ok());
  EXPECT_TRUE(capture.contains("orvanta::manifest::service", spdlog::level::warn,
                               "Service overrides do not apply to Static services (service: to-static)"));
  // The variant's V and the override's B are both present, so the override was merged into the
  // environment that came from the variant.
  EXPECT_EQ(m->services.at("to-binary").config.as_binary()->env, (StringMap{{"V", "1"}, {"B", "2"}}));
}

std::string read_outcome(std::string_view json) {
  // Success is mapped to an empty string, which lets one comparison per row cover accepted and
  // refused input alike.
  auto read = ServiceOverrides::from_json(json);
  return read ? std::string() : read.error().message;
}

// Member errors are raised after the whole document was read.
std::string at_end(std::string_view message, std::string_view input) {
  // The inputs are single lines, so the column at the end equals the byte length. For
  // {"a":{"env":null}} that is 18.
  return std::string(message) + " at line 1 column " + std::to_string(input.size());
}

TEST(ServiceOverrides, ReadingErrors) {
  struct Case {
    std::string_view input;
    std::string error;  // empty: accepted
  };
  // These inputs are named because each is used twice, as the text to read and as the length from
  // which its expected column is computed.
  const std::string_view strategy_capital = R"({"a":{"env_merge_strategy":"Replace"}})";
  const std::string_view duplicate_env = R"({"a":{"env":{},"env":{}}})";
  const std::string_view index_two = R"({"a":{"args_merge_strategy":2}})";
  const std::string_view null_strategy = R"({"a":{"env_merge_strategy":null}})";
  const std::string_view null_env = R"({"a":{"env":null}})";
  const std::string_view number_arg = R"({"a":{"args":[1]}})";
  const std::string_view five = R"({"a":[{},"merge",[],"merge",1]})";
  const std::string_view not_record = R"({"a":"text"})";
  const std::string_view bad_after_good = R"({"a":{"env":{"A":"1"}},"b":{"args":"x"}})";
  // A strategy may be a name, an index (0 for merge, 1 for replace) or a one-key map holding null.
  // An array may be shorter than four elements, even empty, but not longer. One bad entry refuses
  // the document even after a good one. A wrong top-level value is reported where it is met:
  // column 0 for an array, column 3 just after "x". In the last row the stray x is the tenth
  // character.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"a":{},"b":{"unknown":[1,2]}})", ""},
      {R"({"a":{"env_merge_strategy":1,"args_merge_strategy":0}})", ""},
      {R"({"a":{"env_merge_strategy":{"replace":null}}})", ""},
      {R"({"a":[{"K":"v"},"replace"]})", ""},
      {R"({"a":[]})", ""},
      {strategy_capital, at_end("unknown variant `Replace`, expected `merge` or `replace`", strategy_capital)},
      {duplicate_env, at_end("duplicate field `env`", duplicate_env)},
      {index_two, at_end("invalid value: integer `2`, expected variant index 0 <= i < 2", index_two)},
      {null_strategy, at_end("invalid type: null, expected string or map", null_strategy)},
      {null_env, at_end("invalid type: null, expected a map", null_env)},
      {number_arg, at_end("invalid type: integer `1`, expected a string", number_arg)},
      {five, at_end("invalid length 5, expected 4 elements in sequence", five)},
      {not_record, at_end("invalid type: string \"text\", expected struct ServiceOverride", not_record)},
      {bad_after_good, at_end("invalid type: string \"x\", expected a sequence", bad_after_good)},
      {R"([1])", "invalid type: sequence, expected struct ServiceOverrides at line 1 column 0"},
      {R"("x")", "invalid type: string \"x\", expected struct ServiceOverrides at line 1 column 3"},
      {R"({"a":{}} x)", "trailing characters at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.input), c.error) << c.input;
}

TEST(ServiceOverrides, ReadsValuesAndKeepsTheLastOfRepeatedNames) {
  auto read = ServiceOverrides::from_json(
      R"({"api":{"env":{"A":"1"},"args":["--x"]},"api":{"env_merge_strategy":"replace","args":["--y"],"ignored":true}})");
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read->services.size(), 1u);
  // The second api entry replaces the first as a whole; nothing is merged between them. The env
  // with A is gone and the args are just "--y". A repeated member inside one entry is an error
  // instead.
  EXPECT_EQ(read->services.at("api"), override_of({}, MergeStrategy::Replace, {"--y"}, MergeStrategy::Merge));

  // The 1 in second place is the index form of replace, so the env strategy and the args strategy
  // end up the same.
  auto array_form = ServiceOverrides::from_json(R"({"api":[{"K":"v"},1,["a"],"replace"]})");
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(array_form->services.at("api"), override_of({{"K", "v"}}, MergeStrategy::Replace, {"a"}, MergeStrategy::Replace));

  // A request body: text after the document is not examined.
  EXPECT_TRUE(ServiceOverrides::from_request_body(R"({"api":{}} trailing)").ok());
}

TEST(ServiceOverrides, WritesEveryMemberAndRoundTrips) {
  auto read = ServiceOverrides::from_json(R"({"svc":{}})");
  ASSERT_TRUE(read.ok());
  // Defaults are written out in full, so an empty entry comes back with all four members.
  EXPECT_EQ(read->to_json(), R"({"svc":{"env":{},"env_merge_strategy":"merge","args":[],"args_merge_strategy":"merge"}})");
  EXPECT_EQ(ServiceOverrides{}.to_json(), "{}");

  ServiceOverrides full;
  // The values contain quotes and a non-ASCII letter, so the round trip also covers escaping and
  // multi-byte text.
  full.services["a"] = override_of({{"K", "v \"q\""}}, MergeStrategy::Replace, {"--x", "ü"}, MergeStrategy::Merge);
  full.services["b"] = override_of({}, MergeStrategy::Merge, {}, MergeStrategy::Replace);
  auto again = ServiceOverrides::from_json(full.to_json());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, full);
}

TEST(ServiceOverrides, Components) {
  // The j delimiter is needed because descriptions end in a parenthesis directly followed by a
  // quote, which would close a plain raw string.
  EXPECT_EQ(doc::write_schema(ServiceOverrides::schema()),
            R"j({"type":"object","description":"Service-specific runtime overrides (device-specific overrides)",)j"
            R"j("additionalProperties":{"$ref":"#/components/schemas/ServiceOverride",)j"
            R"j("description":"Per-service configuration overrides"}})j");
  // There is no required list, in line with the reader, which accepts an empty entry.
  EXPECT_EQ(doc::write_schema(ServiceOverride::schema()),
            R"j({"type":"object","description":"Service override configuration","properties":{)j"
            R"j("args":{"type":"array","items":{"type":"string"},"description":"Command-line arguments to append or replace"},)j"
            R"j("args_merge_strategy":{"$ref":"#/components/schemas/MergeStrategy",)j"
            R"j("description":"Arguments merge strategy (append or replace)"},)j"
            R"j("env":{"type":"object","description":"Environment variables to merge or replace",)j"
            R"j("additionalProperties":{"type":"string"},"propertyNames":{"type":"string"}},)j"
            R"j("env_merge_strategy":{"$ref":"#/components/schemas/MergeStrategy",)j"
            R"j("description":"Environment merge strategy (merge or replace)"}}})j");
  doc::SchemaList list;
  // The operation adds the components that ServiceOverride refers to, not ServiceOverride itself.
  // Both strategy fields point to MergeStrategy, yet it is listed once.
  ServiceOverride::schemas(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, "MergeStrategy");
  EXPECT_EQ(doc::write_schema(list[0].second),
            R"j({"type":"string","description":"Merge strategy for environment variables and arguments",)j"
            R"j("enum":["merge","replace"]})j");
}

}  // namespace
}  // namespace orvanta::manifest
