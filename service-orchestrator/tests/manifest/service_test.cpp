/*
 * Checks the reading, writing, copying and schema of Service, of its type-specific ServiceConfig
 * and of the per-platform ServiceVariant. A service's own fields are read while its object is
 * parsed, whereas the type keys sharing that object are interpreted after it ends, which decides
 * which error is reported first and at what position. A service fails on a bad type configuration,
 * but a variant drops it silently. Small helpers build the service text around a few keys, so each
 * table row shows just what it varies. Written text is compared literally, so key order and
 * defaults matter.
 */
#include "manifest/service.h"

#include <gtest/gtest.h>

#include "manifest/record_test_support.h"

namespace orvanta::manifest {
namespace {

using namespace std::chrono_literals;
using testing::expect_json_cases;
using testing::expect_rewritten;
using testing::expect_round_trip;
using testing::expect_yaml_cases;
using testing::read_json;
using testing::read_yaml;
using testing::write_json;

// This is the text a service writes for these four parts when the input leaves them out. It has no
// comma at either end, so the surrounding text must supply both. A changed default in any of these
// records has to be repeated here.
constexpr std::string_view kDefaultBlocks =
    R"("resources":{},)"
    R"("health_check":{"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3},)"
    R"("restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},)"
    R"("shutdown_timeout":"5s")";

// The type configuration's entries as a service writes them, wrapped in braces.
std::string config_json(const ServiceConfig& config) {
  // serialize writes members without braces, so the object must be opened before the call and
  // closed after it to give a complete document.
  std::string out;
  doc::JsonWriter w(out);
  w.begin_object();
  config.serialize(w);
  w.end_object();
  return out;
}

std::string service_with(std::string_view config_keys) {
  // The label and source are supplied because their absence is reported before any type error and
  // would hide it. The passed keys must not be empty, or the text would end in a comma before the
  // brace.
  return R"({"label":"a","source":"s",)" + std::string(config_keys) + "}";
}

// ---- Type configuration ------------------------------------------------------------------------

TEST(ServiceConfig, ReadsBothFormsWithDefaults) {
  struct Case {
    std::string_view keys;  // the service's type keys
    std::string_view written;
  };
  // The tag can stand anywhere among the keys and can be an index, 0 for binary and 1 for static.
  // A null port or binary counts as absent in the binary form, while port 0 is a real value and is
  // written. In an env map a repeated key is allowed and the last value wins, so A ends as "2".
  // Keys of the other form are skipped without a type check, which is why a static service may
  // carry "env":1.
  const std::vector<Case> cases = {
      {R"("type":"binary")", R"({"type":"binary","env":{},"args":[]})"},
      {R"("type":"static","port":8080)",
       R"({"type":"static","port":8080,"root_path":"/","index_file":"index.html","spa_mode":false,"runtime_config":{}})"},
      {R"("port":8080,"type":"static")",
       R"({"type":"static","port":8080,"root_path":"/","index_file":"index.html","spa_mode":false,"runtime_config":{}})"},
      {R"("type":"binary","port":null,"binary":null)", R"({"type":"binary","env":{},"args":[]})"},
      {R"("args":["-v",""],"env":{"A":"1","A":"2"},"binary":"bin/app","port":0,"type":"binary")",
       R"({"type":"binary","port":0,"binary":"bin/app","env":{"A":"2"},"args":["-v",""]})"},
      {R"("type":"binary","port":65535,"env":{},"args":[])", R"({"type":"binary","port":65535,"env":{},"args":[]})"},
      {R"("type":0)", R"({"type":"binary","env":{},"args":[]})"},
      {R"("type":1,"port":1)",
       R"({"type":"static","port":1,"root_path":"/","index_file":"index.html","spa_mode":false,"runtime_config":{}})"},
      // Keys of the other form, misspelt keys and keys of the service are skipped.
      {R"("type":"binary","root_path":"/x","spa_mode":"no","Port":"x","depend_on":5)",
       R"({"type":"binary","env":{},"args":[]})"},
      {R"("type":"static","port":80,"args":null,"env":1,"index_files":2,"root_path":"/www","spa_mode":true,"runtime_config":{"API":"x"},"index_file":"")",
       R"({"type":"static","port":80,"root_path":"/www","index_file":"","spa_mode":true,"runtime_config":{"API":"x"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keys));
    // The whole service is read, but just its type configuration is written back, which keeps the
    // service's own fields out of the expected text.
    EXPECT_EQ(config_json(read_json<Service>(service_with(c.keys)).config), c.written);
  }
}

TEST(ServiceConfig, ReportsTagAndFieldErrorsAfterTheServiceObject) {
  struct Case {
    std::string_view keys;
    std::string_view error;
  };
  // A negative index is a wrong type, whereas 2 is a wrong value because only 0 and 1 exist. The
  // tag does not accept the one-key map form that restart modes do. Null is fine for a binary port
  // but not for a static one, and 80.0 is refused although it is a whole number. Even a null port
  // counts towards a duplicate.
  const std::vector<Case> cases = {
      {R"("port":"8080")", "missing field `type`"},
      {R"("type":"binary","type":"binary")", "duplicate field `type`"},
      {R"("type":"Binary")", "unknown variant `Binary`, expected `binary` or `static`"},
      {R"("type":2)", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"("type":true)", "invalid type: boolean `true`, expected variant identifier"},
      {R"("type":null)", "invalid type: null, expected variant identifier"},
      {R"("type":-1)", "invalid type: integer `-1`, expected variant identifier"},
      {R"("type":{"binary":null})", "invalid type: map, expected variant identifier"},
      // The tag is searched first, so a tag fault wins over an earlier field fault.
      {R"("port":"bad","type":"nope")", "unknown variant `nope`, expected `binary` or `static`"},
      {R"("type":"static")", "missing field `port`"},
      {R"("type":"static","port":null)", "invalid type: null, expected u16"},
      {R"("type":"binary","port":65536)", "invalid value: integer `65536`, expected u16"},
      {R"("type":"binary","port":-1)", "invalid value: integer `-1`, expected u16"},
      {R"("type":"binary","port":"8080")", "invalid type: string \"8080\", expected u16"},
      {R"("type":"binary","port":80.0)", "invalid type: floating point `80.0`, expected u16"},
      {R"("type":"binary","port":null,"port":1)", "duplicate field `port`"},
      {R"("type":"binary","env":null)", "invalid type: null, expected a map"},
      {R"("type":"binary","args":null)", "invalid type: null, expected a sequence"},
      {R"("type":"static","port":1,"runtime_config":null)", "invalid type: null, expected a map"},
      {R"("type":"binary","env":{"PORT":8080})", "invalid type: integer `8080`, expected a string"},
      {R"("type":"binary","env":{"DEBUG":true})", "invalid type: boolean `true`, expected a string"},
      {R"("type":"binary","env":[])", "invalid type: sequence, expected a map"},
      {R"("type":"binary","args":"-v")", "invalid type: string \"-v\", expected a sequence"},
      {R"("type":"binary","args":["a",1])", "invalid type: integer `1`, expected a string"},
      {R"("type":"binary","binary":5)", "invalid type: integer `5`, expected a string"},
      {R"("type":"static","port":1,"root_path":null)", "invalid type: null, expected a string"},
      {R"("type":"static","port":1,"index_file":["x"])", "invalid type: sequence, expected a string"},
      {R"("type":"static","port":1,"spa_mode":"true")", "invalid type: string \"true\", expected a boolean"},
      {R"("type":"static","port":1,"spa_mode":1)", "invalid type: integer `1`, expected a boolean"},
      {R"("type":"static","port":1,"spa_mode":null)", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    std::string input = service_with(c.keys);
    SCOPED_TRACE(input);
    // No consumed prefix is passed, because these faults are found once the whole object has been
    // read and not at the offending key.
    EXPECT_EQ(testing::json_outcome<Service>(input), testing::expected_json_error({input, c.error}));
  }
}

TEST(ServiceConfig, YamlValuesKeepTheirScalarTypes) {
  constexpr std::string_view kHead = "label: a\nsource: s\n";
  struct Case {
    std::string_view keys;
    std::string_view written;  // or the error, when it starts with "!"
  };
  const std::vector<Case> cases = {
      {"type: binary\nport: 8080\nenv:\n  A: '8080'\nargs: [\"true\"]\n0: x\ntrue: y\n",
       R"({"type":"binary","port":8080,"env":{"A":"8080"},"args":["true"]})"},
      {"type: static\nport: 80\nspa_mode: true\n",
       R"({"type":"static","port":80,"root_path":"/","index_file":"index.html","spa_mode":true,"runtime_config":{}})"},
      {"type: binary\nenv:\n  A: 8080\n", "!invalid type: integer `8080`, expected a string at line 1 column 1"},
      {"type: binary\nenv:\n  A: true\n", "!invalid type: boolean `true`, expected a string at line 1 column 1"},
      {"type: binary\nenv:\n", "!invalid type: unit value, expected a map at line 1 column 1"},
      {"type: binary\nenv: ~\n", "!invalid type: unit value, expected a map at line 1 column 1"},
      {"type: binary\nargs: [1]\n", "!invalid type: integer `1`, expected a string at line 1 column 1"},
      {"type: binary\nbinary: 123\n", "!invalid type: integer `123`, expected a string at line 1 column 1"},
      {"type: static\nport: '8080'\n", "!invalid type: string \"8080\", expected u16 at line 1 column 1"},
      {"type: static\nport: ~\n", "!invalid type: unit value, expected u16 at line 1 column 1"},
      {"type: ~\n", "!invalid type: unit value, expected variant identifier at line 1 column 1"},
  };
  for (const auto& c : cases) {
    std::string input = std::string(kHead) + std::string(c.keys);
    SCOPED_TRACE(input);
    // The mark selects the error route, and substr(1) removes it before the comparison.
    if (c.written.starts_with("!")) {
      EXPECT_EQ(testing::yaml_outcome<Service>(input), c.written.substr(1));
    } else {
      EXPECT_EQ(config_json(read_yaml<Service>(input).config), c.written);
    }
  }
}

TEST(ServiceConfig, OptionalFormGivesAbsentOnAnyFailure) {
  using Entries = doc::LeftoverEntries;
  // No detail of the failure is returned: no tag, a static form without a port, an unknown tag, a
  // repeated tag and a badly typed field all give the same absent result.
  EXPECT_EQ(ServiceConfig::deserialize_optional(Entries{}), std::nullopt);
  EXPECT_EQ(ServiceConfig::deserialize_optional(Entries{{"port", 9000}}), std::nullopt);
  EXPECT_EQ(ServiceConfig::deserialize_optional(Entries{{"type", "static"}}), std::nullopt);
  EXPECT_EQ(ServiceConfig::deserialize_optional(Entries{{"type", "nope"}}), std::nullopt);
  EXPECT_EQ(ServiceConfig::deserialize_optional(Entries{{"type", "binary"}, {"type", "binary"}}), std::nullopt);
  EXPECT_EQ(ServiceConfig::deserialize_optional(Entries{{"type", "binary"}, {"args", 5}}), std::nullopt);
  // label does not belong to the type configuration, so its wrong type is ignored and the result
  // is the default binary form.
  EXPECT_EQ(ServiceConfig::deserialize_optional(Entries{{"type", "binary"}, {"label", 5}}), ServiceConfig{});
  ServiceConfig::Static site;
  site.port = 8080;
  // The port comes before the tag here, so the entries have to be searched for the tag before the
  // other fields are interpreted.
  EXPECT_EQ(ServiceConfig::deserialize_optional(Entries{{"port", 8080}, {"type", "static"}}), ServiceConfig(site));
}

TEST(ServiceConfig, KindAndPort) {
  // A default configuration is binary without a port. Other tests rely on this when they call
  // as_binary() on a new service or expect ServiceConfig{}.
  ServiceConfig binary;
  EXPECT_EQ(binary.service_type(), ServiceType::Binary);
  EXPECT_EQ(to_string(binary.service_type()), "binary");
  EXPECT_EQ(binary.port(), std::nullopt);
  ServiceConfig::Static site;
  site.port = 3000;
  ServiceConfig config(site);
  EXPECT_EQ(config.service_type(), ServiceType::Static);
  EXPECT_EQ(to_string(config.service_type()), "static");
  // port() gives an optional for both forms, although a static service must have one in its input.
  EXPECT_EQ(config.port(), 3000);
  EXPECT_EQ(default_root_path(), "/");
  EXPECT_EQ(default_index_file(), "index.html");
}

TEST(ServiceConfig, Component) {
  constexpr std::string_view kDescription =
      "Service type-specific configuration\n\nThis enum contains the configuration fields specific to each "
      "service type.\nIt ensures type safety by preventing invalid combinations of fields.";
  constexpr std::string_view kRuntimeConfig =
      "Runtime configuration for static services (served at /config.json)\nSupports environment variable "
      "substitution: ${VAR_NAME:-default_value}";
  // The descriptions are split over several literals, and the exact lengths reveal a space or line
  // break lost at a join.
  EXPECT_EQ(kDescription.size(), 180u);
  EXPECT_EQ(kRuntimeConfig.size(), 137u);
  // The two alternatives differ in what they require: binary needs just the type, static also
  // needs the port. Nullable types follow the reader, so a binary port may be null and a static
  // one may not. Pieces containing a parenthesis followed by a quote use the js delimiter so that
  // they do not end early.
  EXPECT_EQ(
      doc::write_schema(ServiceConfig::schema()),
      R"({"oneOf":[)"
      R"({"type":"object","description":"Binary executable service configuration","required":["type"],"properties":{)"
      R"("args":{"type":"array","items":{"type":"string"},"description":"Command-line arguments"},)"
      R"("binary":{"type":["string","null"],"description":"Binary path within source"},)"
      R"("env":{"type":"object","description":"Environment variables","additionalProperties":{"type":"string"},"propertyNames":{"type":"string"}},)"
      R"js("port":{"type":["integer","null"],"format":"int32","description":"Port number (optional for binary services)","minimum":0},)js"
      R"("type":{"type":"string","enum":["binary"]}}},)"
      R"({"type":"object","description":"Static file serving service configuration","required":["port","type"],"properties":{)"
      R"("index_file":{"type":"string","description":"Index file for static serving"},)"
      R"js("port":{"type":"integer","format":"int32","description":"Port number (required for static services)","minimum":0},)js"
      R"("root_path":{"type":"string","description":"Root path for static file serving"},)"
      R"("runtime_config":{"type":"object","description":"Runtime configuration for static services (served at /config.json)\nSupports environment variable substitution: ${VAR_NAME:-default_value}","additionalProperties":{"type":"string"},"propertyNames":{"type":"string"}},)"
      R"("spa_mode":{"type":"boolean","description":"SPA mode for client-side routing"},)"
      R"("type":{"type":"string","enum":["static"]}}}],)"
      R"("description":"Service type-specific configuration\n\nThis enum contains the configuration fields specific to each service type.\nIt ensures type safety by preventing invalid combinations of fields."})");
  // Two separate calls must build equal schemas, so the result may not depend on an earlier call.
  EXPECT_EQ(ServiceConfig::schema(), ServiceConfig::schema());
}

TEST(ServiceConfig, ComponentAcceptsAndRefusesInstances) {
  // Validation needs an external Python package. Without it the test is reported as skipped rather
  // than failed.
  if (!testing::jsonschema_available()) GTEST_SKIP() << "python3 with jsonschema is not installed";
  doc::SchemaList components = {{"ServiceConfig", ServiceConfig::schema()}};
  // The schema is looser than the reader in one respect: port 70000 is valid here because no
  // maximum is stated, while reading refuses anything above 65535.
  std::vector<std::pair<std::string, std::string>> instances = {
      {"ServiceConfig", R"({"type":"binary"})"},                          // V
      {"ServiceConfig", R"({"type":"static","port":8080})"},              // V
      {"ServiceConfig", R"({"type":"static"})"},                          // I: no port
      {"ServiceConfig", R"({"type":"binary","port":null})"},              // V
      {"ServiceConfig", R"({"type":"static","port":null})"},              // I
      {"ServiceConfig", R"({"type":"other"})"},                           // I
      {"ServiceConfig", R"({"type":"static","port":70000})"},             // V: no maximum
      {"ServiceConfig", R"({"type":"binary","port":-1})"},                // I: minimum 0
      {"ServiceConfig", R"({"port":1})"},                                 // I: no tag
      {"ServiceConfig", config_json(read_json<Service>(service_with(R"("type":"static","port":1)")).config)},  // V
  };
  EXPECT_EQ(testing::validate_instances(components, instances), "VVIVIIVIIV");
}

// ---- Platform variants -------------------------------------------------------------------------

TEST(ServiceVariant, ReadsJson) {
  // Null means no override for the four named parts. An empty restart object or array, by
  // contrast, is a present override filled with the full defaults, so it is written out. Keys that
  // belong to a service but not to a variant, such as label and depends_on, are skipped, and so is
  // "Source" because of its capital letter.
  expect_rewritten<ServiceVariant>({
      {"{}", "{}"},
      {R"({"source":null,"resources":null,"health_check":null,"restart":null})", "{}"},
      {R"({"type":"binary"})", R"({"type":"binary","env":{},"args":[]})"},
      {R"({"type":"static","port":8080})",
       R"({"type":"static","port":8080,"root_path":"/","index_file":"index.html","spa_mode":false,"runtime_config":{}})"},
      {R"({"port":8080,"type":"static"})",
       R"({"type":"static","port":8080,"root_path":"/","index_file":"index.html","spa_mode":false,"runtime_config":{}})"},
      // A malformed type configuration leaves the variant without one, silently.
      {R"({"type":"static","root_path":"/www"})", "{}"},
      {R"({"port":9000})", "{}"},
      {R"({"type":"nope","port":1})", "{}"},
      {R"({"type":"binary","args":[1]})", "{}"},
      {R"({"health_check":{"method":"tcp"}})",
       R"({"health_check":{"method":"tcp","delay":"0s","interval":"10s","timeout":"3s","retries":3}})"},
      {R"({"restart":{}})", R"({"restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"}})"},
      {R"({"restart":{"mode":"always"}})", R"({"restart":{"mode":"always","attempts":3,"delay":"15s","max_delay":"5m"}})"},
      {R"({"label":"X","depends_on":["a"],"Source":"x"})", "{}"},
      // Written order: source, resources, health_check, restart, then the type configuration.
      {R"({"type":"binary","restart":[],"resources":{"cpu":2},"source":"u"})",
       R"({"source":"u","resources":{"cpu":2.0},"restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},"type":"binary","env":{},"args":[]})"},
  });
}

TEST(ServiceVariant, RejectsMalformedJson) {
  // Only faults in the type configuration are forgiven; a bad value in source, resources,
  // health_check or restart still fails the variant. The empty third string for [] means the array
  // is refused before any of it is consumed. A null source still counts as the first occurrence,
  // so a second one is a duplicate.
  expect_json_cases<ServiceVariant>({
      {"null", "invalid type: null, expected struct ServiceVariant"},
      {"[]", "invalid type: sequence, expected struct ServiceVariant", ""},
      {R"("linux")", "invalid type: string \"linux\", expected struct ServiceVariant"},
      {R"({"source":null,"source":"x"})", "duplicate field `source`", R"({"source":null,"source")"},
      {R"({"restart":null,"restart":{}})", "duplicate field `restart`", R"({"restart":null,"restart")"},
      {R"({"source":5})", "invalid type: integer `5`, expected a string", R"({"source":5)"},
      {R"({"health_check":{}})", "missing field `method`", R"({"health_check":{})"},
      {R"({"resources":"1G"})", "invalid type: string \"1G\", expected struct ResourceConfig", R"({"resources":"1G")"},
      {R"({"restart":{"mode":"Always"}})", "unknown variant `Always`, expected one of `never`, `limited`, `always`",
       R"({"restart":{"mode":"Always")"},
  });
}

TEST(ServiceVariant, ReadsYaml) {
  EXPECT_EQ(read_yaml<ServiceVariant>(""), ServiceVariant{});
  // An empty value, ~ and null each leave an optional part unset, so none of the three nested
  // records is created. The number 123 is taken as text because source is a string.
  ServiceVariant v = read_yaml<ServiceVariant>("source: 123\nhealth_check:\nrestart: ~\nresources: null\ntype: binary\n");
  EXPECT_EQ(write_json(v), R"({"source":"123","type":"binary","env":{},"args":[]})");
  // A quoted empty string is a string and not an empty document, so it is refused while "" is read
  // as an empty variant. An empty map for health_check is also not the same as no value: it starts
  // a record and then lacks its method. "health_check: " is 14 characters, which puts the map at
  // column 15.
  expect_yaml_cases<ServiceVariant>({
      {"~\n", "invalid type: unit value, expected struct ServiceVariant at line 1 column 1"},
      {"''\n", "invalid type: string \"\", expected struct ServiceVariant at line 1 column 1"},
      {"- a\n", "invalid type: sequence, expected struct ServiceVariant at line 1 column 1"},
      {"health_check: {}\n", "health_check: missing field `method` at line 1 column 15"},
  });
}

TEST(ServiceVariant, MapKeepsTheLastOfRepeatedKeys) {
  // Map keys follow another rule than record fields: a repeated platform is not an error, and the
  // later entry replaces the earlier one completely. Three entries therefore leave two keys.
  Service s = read_json<Service>(
      R"({"label":"a","source":"s","type":"binary","variants":{"linux":{"source":"1"},"linux-amd64":{},"linux":{"source":"2"}}})");
  // Asserted because the lines below dereference the optional.
  ASSERT_TRUE(s.variants.has_value());
  EXPECT_EQ(s.variants->size(), 2u);
  EXPECT_EQ(s.variants->at("linux").source, "2");
  EXPECT_EQ(s.variants->at("linux-amd64"), ServiceVariant{});
}

TEST(ServiceVariant, MapRejectsMalformedEntries) {
  struct Case {
    std::string_view variants;
    std::string_view error;
    std::string_view consumed_in_variants;  // empty: up to the end of the variants value; "!": none of it
  };
  // A scalar is consumed before it is refused and an array is not. That is why the prefix for
  // {"linux":"x"} includes "x" while the one for {"linux":[]} stops at the colon.
  const std::vector<Case> cases = {
      {R"("linux")", "invalid type: string \"linux\", expected a map", {}},
      {R"([])", "invalid type: sequence, expected a map", "!"},
      {R"({"linux":null})", "invalid type: null, expected struct ServiceVariant", R"({"linux":null)"},
      {R"({"linux":[]})", "invalid type: sequence, expected struct ServiceVariant", R"({"linux":)"},
      {R"({"linux":"x"})", "invalid type: string \"x\", expected struct ServiceVariant", R"({"linux":"x")"},
  };
  constexpr std::string_view kHead = R"({"label":"a","source":"s","type":"binary","variants":)";
  for (const auto& c : cases) {
    std::string input = std::string(kHead) + std::string(c.variants) + "}";
    // An empty prefix stands for the whole variants value, so the common case needs no repeated
    // text. The mark "!" is needed to express that nothing of the value was consumed, in which
    // case the expected prefix is just kHead.
    std::string_view in_variants = c.consumed_in_variants.empty() ? c.variants : c.consumed_in_variants;
    std::string consumed = std::string(kHead) + std::string(in_variants == "!" ? "" : in_variants);
    SCOPED_TRACE(input);
    EXPECT_EQ(testing::json_outcome<Service>(input), testing::expected_json_error({input, c.error, consumed}));
  }
}

TEST(ServiceVariant, RoundTrips) {
  ServiceVariant full;
  full.source = "https://example.test/a.zip";
  full.resources = ResourceConfig{"1G", 0.5f, std::nullopt};
  // The optional record has to be created before its method can be set through the arrow on the
  // next line.
  full.health_check = HealthCheckConfig{};
  full.health_check->method = HealthCheckMethod::Tcp{9000};
  full.restart = RestartConfig{RestartMode::Never, 0, "1s", "2s"};
  ServiceConfig::Static site;
  site.port = 8080;
  site.runtime_config = {{"API_URL", "http://localhost:1"}};
  full.config = site;
  ServiceVariant only_config;
  only_config.config = ServiceConfig{};
  // An empty variant and one holding a default configuration must stay different: the first writes
  // {}, the second writes the binary type with empty env and args, and that is what brings the
  // configuration back.
  for (const auto& variant : {ServiceVariant{}, full, only_config}) expect_round_trip(variant);
}

// ---- Service record ----------------------------------------------------------------------------

TEST(Service, MinimalBinaryServiceTakesEveryDefault) {
  Service s = read_json<Service>(R"({"label":"a","source":"s","type":"binary"})");
  // Just the label and source are set, because a new Service already has the binary form and the
  // other defaults. The comparison therefore ties the reader's defaults to those of the
  // constructed record.
  Service expected;
  expected.label = "a";
  expected.source = "s";
  EXPECT_EQ(s, expected);
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.description, std::nullopt);
  EXPECT_EQ(s.health_check, HealthCheckConfig{});
  EXPECT_EQ(s.restart, RestartConfig{});
  EXPECT_EQ(s.shutdown_timeout, "5s");
  EXPECT_EQ(s.variants, std::nullopt);
  EXPECT_EQ(s.service_type(), ServiceType::Binary);
  // The name is written even when empty, whereas an absent description, absent variants and an
  // empty depends_on leave no key. The comma before "type" is added here because kDefaultBlocks
  // does not end with one.
  EXPECT_EQ(write_json(s), R"({"name":"","label":"a","source":"s",)" + std::string(kDefaultBlocks) +
                               R"(,"type":"binary","env":{},"args":[]})");
}

TEST(Service, WritesOptionalPartsOnlyWhenPresent) {
  // An empty description is kept because it is present, while null removes it. Repeated names in
  // depends_on are neither merged nor refused. Input order does not matter: the service's own
  // fields are written in a fixed order and the type configuration follows as the last part.
  expect_rewritten<Service>({
      {R"({"type":"static","port":80,"label":"L","source":"s","name":"web","description":""})",
       R"({"name":"web","label":"L","description":"","source":"s",)"
       R"("resources":{},"health_check":{"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3},)"
       R"("restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},"shutdown_timeout":"5s",)"
       R"("type":"static","port":80,"root_path":"/","index_file":"index.html","spa_mode":false,"runtime_config":{}})"},
      // An empty depends_on is left out; an empty variants map is kept; null description is absent.
      {R"({"label":"","source":"","type":"binary","depends_on":[],"variants":{},"description":null,"resources":{}})",
       R"({"name":"","label":"","source":"",)"
       R"("resources":{},"health_check":{"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3},)"
       R"("restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},"shutdown_timeout":"5s",)"
       R"("variants":{},"type":"binary","env":{},"args":[]})"},
      {R"({"depends_on":["db","db"],"variants":null,"shutdown_timeout":"30s","label":"a","source":"s","type":"binary","resources":{"memory":"1G"},"restart":{"mode":"never"},"health_check":{"method":"tcp"}})",
       R"({"name":"","label":"a","source":"s","resources":{"memory":"1G"},)"
       R"("health_check":{"method":"tcp","delay":"0s","interval":"10s","timeout":"3s","retries":3},)"
       R"("restart":{"mode":"never","attempts":3,"delay":"15s","max_delay":"5m"},"shutdown_timeout":"30s",)"
       R"("depends_on":["db","db"],"type":"binary","env":{},"args":[]})"},
      // Unrecognised keys, repeated or not, are dropped.
      {R"({"x":1,"label":"a","x":[2],"source":"s","Label":"b","type":"binary"})",
       R"({"name":"","label":"a","source":"s",)"
       R"("resources":{},"health_check":{"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3},)"
       R"("restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},"shutdown_timeout":"5s",)"
       R"("type":"binary","env":{},"args":[]})"},
  });
}

TEST(Service, RejectsMalformedJsonInTheDocumentedOrder) {
  // Faults met while the object is being read come first. After its end the checks go on to label,
  // then source, then the type keys, so {"port":"x","type":"nope","source":"s"} reports the
  // missing label. A repeated label fails at its second key, but a repeated port is noticed only
  // after the object. Null is refused for resources, health_check, restart and depends_on,
  // although the same null in a variant means no override for the first three.
  expect_json_cases<Service>({
      {"{}", "missing field `label`"},
      {R"({"label":"a"})", "missing field `source`"},
      {R"({"label":"a","source":"s"})", "missing field `type`"},
      {R"({"source":"s"})", "missing field `label`"},
      {R"({"Label":"a","source":"s","type":"binary"})", "missing field `label`"},
      {R"({"label":"a","source":"s","port":"x"})", "missing field `type`"},
      {R"({"port":"x","type":"nope","source":"s"})", "missing field `label`"},
      {R"({"port":"x","type":"nope","label":"a"})", "missing field `source`"},
      {R"({"label":"a","label":"b"})", "duplicate field `label`", R"({"label":"a","label")"},
      {R"({"description":null,"description":"x"})", "duplicate field `description`", R"({"description":null,"description")"},
      {R"({"label":"a","source":"s","type":"binary","port":1,"port":2})", "duplicate field `port`"},
      // Errors inside the object come first, whatever else is wrong.
      {R"({"type":"nope","restart":5})", "invalid type: integer `5`, expected struct RestartConfig", R"({"type":"nope","restart":5)"},
      {R"({"label":123,"source":"s","type":"binary"})", "invalid type: integer `123`, expected a string", R"({"label":123)"},
      {R"({"name":null})", "invalid type: null, expected a string", R"({"name":null)"},
      {R"({"shutdown_timeout":30})", "invalid type: integer `30`, expected a string", R"({"shutdown_timeout":30)"},
      {R"({"description":false})", "invalid type: boolean `false`, expected a string", R"({"description":false)"},
      {R"({"depends_on":"db"})", "invalid type: string \"db\", expected a sequence", R"({"depends_on":"db")"},
      {R"({"depends_on":null})", "invalid type: null, expected a sequence", R"({"depends_on":null)"},
      {R"({"depends_on":["db",1]})", "invalid type: integer `1`, expected a string", R"({"depends_on":["db",1)"},
      {R"({"resources":null})", "invalid type: null, expected struct ResourceConfig", R"({"resources":null)"},
      {R"({"resources":"x"})", "invalid type: string \"x\", expected struct ResourceConfig", R"({"resources":"x")"},
      {R"({"health_check":null})", "invalid type: null, expected struct HealthCheckConfig", R"({"health_check":null)"},
      {R"({"health_check":[]})", "invalid type: sequence, expected struct HealthCheckConfig", R"({"health_check":)"},
      {R"({"health_check":{}})", "missing field `method`", R"({"health_check":{})"},
      {R"({"restart":null})", "invalid type: null, expected struct RestartConfig", R"({"restart":null)"},
      {R"({"restart":true})", "invalid type: boolean `true`, expected struct RestartConfig", R"({"restart":true)"},
      {R"({"variants":"x"})", "invalid type: string \"x\", expected a map", R"({"variants":"x")"},
      {"null", "invalid type: null, expected struct Service"},
      {"[]", "invalid type: sequence, expected struct Service", ""},
      {"7", "invalid type: integer `7`, expected struct Service"},
  });
}

TEST(Service, ReadsYamlTextsAsWritten) {
  // The type of the field decides how ~ is read: the required source keeps it as the text "~",
  // while the optional description becomes absent. A bare "name:" gives an empty string, and a
  // bare "resources:" or "restart:" gives the default record. List elements are taken as text too,
  // so 1 and true become "1" and "true".
  Service s = read_yaml<Service>(
      "label: 123\nsource: ~\nshutdown_timeout: 30\nname:\ndescription: ~\ntype: binary\n"
      "resources:\nrestart:\ndepends_on: [1, true]\n");
  EXPECT_EQ(s.label, "123");
  EXPECT_EQ(s.source, "~");
  EXPECT_EQ(s.shutdown_timeout, "30");
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.description, std::nullopt);
  EXPECT_EQ(s.resources, ResourceConfig{});
  EXPECT_EQ(s.restart, RestartConfig{});
  EXPECT_EQ(s.depends_on, (std::vector<std::string>{"1", "true"}));
  EXPECT_EQ(read_yaml<Service>("label: a\nsource: s\ntype: binary\ndescription:\n").description, std::nullopt);
  // Quotes make the difference here: '' is a present, empty description, while the bare key in the
  // line above leaves it unset.
  EXPECT_EQ(read_yaml<Service>("label: a\nsource: s\ntype: binary\ndescription: ''\n").description, "");
  EXPECT_EQ(read_yaml<Service>("label: a\nsource: s\ntype: binary\nvariants:\n").variants, std::nullopt);
  // Inside the map a platform without a value becomes an empty variant, whereas a bare "variants:"
  // means there is no map at all.
  EXPECT_EQ(read_yaml<Service>("label: a\nsource: s\ntype: binary\nvariants:\n  linux:\n").variants,
            (VariantMap{{"linux", ServiceVariant{}}}));
}

TEST(Service, RejectsMalformedYaml) {
  // An empty document is a service without keys, so it fails on the first required field and not
  // on its type. An explicit ~ is refused for resources and restart although a bare key is
  // accepted. Nested faults carry the full path, as in variants.linux, and the position of the
  // value: in "  linux: ~" the ~ is the tenth character. With no value, the position is just after
  // the colon, column 14 for "health_check:".
  expect_yaml_cases<Service>({
      {"", "missing field `label` at line 1 column 1"},
      {"~\n", "invalid type: unit value, expected struct Service at line 1 column 1"},
      {"- a\n", "invalid type: sequence, expected struct Service at line 1 column 1"},
      {"label: a\nsource: s\ntype: binary\nhealth_check:\n", "health_check: missing field `method` at line 4 column 14"},
      {"label: a\nsource: s\ntype: binary\nresources: ~\n",
       "resources: invalid type: unit value, expected struct ResourceConfig at line 4 column 12"},
      {"label: a\nsource: s\ntype: binary\nrestart: null\n",
       "restart: invalid type: unit value, expected struct RestartConfig at line 4 column 10"},
      {"label: a\nlabel: b\n", "duplicate field `label` at line 1 column 1"},
      {"label: [a]\n", "label: invalid type: sequence, expected a string at line 1 column 8"},
      {"label: a\nsource: s\ntype: binary\nvariants:\n  linux: ~\n",
       "variants.linux: invalid type: unit value, expected struct ServiceVariant at line 5 column 10"},
  });
}

TEST(Service, ShutdownTimeoutDuration) {
  struct Case {
    std::string_view text;
    std::chrono::nanoseconds expected;
  };
  // Text that cannot be parsed as a duration falls back to 5 seconds instead of failing, and so do
  // empty and negative texts. A bare "0" is a valid zero and does not fall back, but any other
  // number needs a unit, so "30" gives 5s and not 30s. Parts are added together: "1m 30s" is 60 +
  // 30 = 90 seconds.
  const std::vector<Case> cases = {
      {"30s", 30s}, {"5s", 5s}, {"0", 0s}, {"1m 30s", 90s}, {"250ms", 250ms},
      {"", 5s},     {"abc", 5s}, {"30", 5s}, {"10 parsecs", 5s}, {"-1s", 5s},
  };
  for (const auto& c : cases) {
    Service s;
    s.shutdown_timeout = std::string(c.text);
    EXPECT_EQ(s.shutdown_timeout_duration(), c.expected) << c.text;
  }
}

TEST(Service, InlineFormContinuesTheCallersObject) {
  Service s = read_json<Service>(R"({"label":"a","source":"s","type":"binary","port":1})");
  std::string out;
  doc::JsonWriter w(out);
  // The object stays open after the first member, because serialize_fields adds its entries to an
  // object that the caller has begun.
  w.begin_object().member("before", 1);
  // No braces are written here, and the writer must keep track of commas across the call so that
  // "status" can follow the last type key directly. The caller remains responsible for closing the
  // object.
  s.serialize_fields(w);
  w.member("status", "Running").end_object();
  EXPECT_EQ(out, R"({"before":1,"name":"","label":"a","source":"s",)" + std::string(kDefaultBlocks) +
                     R"(,"type":"binary","port":1,"env":{},"args":[],"status":"Running"})");
}

Service varied_service() {
  // Gives each part of a service a value other than its default, so that a field forgotten in
  // reading, writing, copying or comparing is noticed. Each call builds a new, equal value, and
  // the copy test depends on that.
  Service s;
  s.name = "api";
  s.label = "API \"server\"";
  // Quotes, a line break, a tab and a non-ASCII letter put the escaping of text to the test.
  s.description = "line one\nline two\t\u00e9";
  s.source = "https://example.test/api-1.2.3.tar.gz";
  s.resources = ResourceConfig{"512MB", 1.1f, "1GB"};
  s.health_check.method = HealthCheckMethod::Http{"/ready", std::vector<std::uint16_t>{200, 204}};
  s.health_check.interval = "30s";
  s.restart = RestartConfig{RestartMode::Always, 0, "5s", "1m"};
  s.shutdown_timeout = "30s";
  s.depends_on = {"db", "cache"};
  ServiceConfig::Binary binary;
  binary.port = 8080;
  binary.binary = "bin/api";
  // The braces in {{port}} are ordinary text at this level and must come back unchanged.
  binary.env = {{"PORT", "{{port}}"}, {"MODE", "prod"}};
  binary.args = {"--listen", "0.0.0.0:8080", ""};
  // The configuration is assigned once the local record is complete; later changes to that local
  // would not reach the service.
  s.config = binary;
  ServiceVariant linux;
  linux.source = "https://example.test/api-linux.tar.gz";
  // As the optional starts empty, a default record is stored first so that the next line can set
  // its method.
  linux.health_check = HealthCheckConfig{};
  linux.health_check->method = HealthCheckMethod::LogPattern{"listening", true};
  ServiceVariant windows;
  ServiceConfig::Static site;
  site.port = 9000;
  site.spa_mode = true;
  windows.config = site;
  // The linux and darwin variants have no type configuration. They are read and written normally,
  // but they make the service as a whole fail schema validation further down.
  s.variants = VariantMap{{"linux", linux}, {"windows-amd64", windows}, {"darwin", ServiceVariant{}}};
  return s;
}

TEST(Service, RoundTrips) {
  // The source stays empty but is still written, so the required key is present when the text is
  // read back.
  Service minimal;
  minimal.label = "m";
  Service empty_variants = minimal;
  // An empty map is not the same as no map, and the round trip has to keep the two apart.
  empty_variants.variants = VariantMap{};
  Service site = minimal;
  ServiceConfig::Static static_config;
  // Zero is a valid static port, and the empty root path must not be replaced by the default "/"
  // on reading.
  static_config.port = 0;
  static_config.root_path = "";
  static_config.index_file = "app.html";
  static_config.runtime_config = {{"A", "1"}, {"B", ""}};
  site.config = static_config;
  Service exec = minimal;
  exec.health_check.method = HealthCheckMethod::Exec{{"pg_isready", "-q"}, 2};
  // Between them these services cover both configuration forms and a service with and without
  // variants.
  for (const auto& s : {minimal, empty_variants, site, exec, varied_service()}) expect_round_trip(s);
}

TEST(Service, CopiesShareNothing) {
  // The original is const, so a change to it could come only through storage shared with the copy.
  const Service original = varied_service();
  Service copy = original;
  // The changes reach into nested parts, a map entry, a record inside a variant and a list,
  // because that is where shared storage would show.
  copy.config.as_binary()->env["PORT"] = "1";
  copy.variants->at("linux").health_check->method = HealthCheckMethod::Tcp{};
  copy.variants->erase("darwin");
  copy.depends_on.clear();
  // Comparing with a newly built value exposes any change that leaked into the original, and the
  // line after it confirms that the edits did alter the copy.
  EXPECT_EQ(original, varied_service());
  EXPECT_NE(copy, original);
}

TEST(Service, Components) {
  constexpr std::string_view kServiceDescription =
      "Service ready for execution\n\nThis is the resolved form of a service after:\n- Platform-specific variant "
      "selection\n- Template variable substitution\n- Configuration merging\n\nUnlike ServiceWithVariants, this "
      "type has no variants - it's ready to run.";
  constexpr std::string_view kDependsOn =
      "Services that must be healthy before this service starts\n\nDuring reconciliation, the orchestrator will "
      "wait for all\ndependencies to be healthy before starting this service.\nDependencies are specified by "
      "service name.";
  constexpr std::string_view kVariantDescription =
      "Platform-specific service variant\n\nVariants allow platform-specific overrides of service "
      "configuration.\nAll fields are optional - if not provided, the base service configuration is used.";
  // As for the type configuration, exact lengths guard the joined literals against a lost space or
  // line break.
  EXPECT_EQ(kServiceDescription.size(), 245u);
  EXPECT_EQ(kDependsOn.size(), 216u);
  EXPECT_EQ(kVariantDescription.size(), 186u);
  EXPECT_EQ(std::string_view("Graceful shutdown timeout (default: \"5s\")").size(), 41u);

  // The type keys share the object with the service's own fields, so the schema combines both
  // through allOf instead of nesting one in the other. Name is not required, since the reader
  // defaults it to an empty string. Variants may be null, while resources, health_check and
  // restart may not, which matches what the JSON reader accepts.
  EXPECT_EQ(
      doc::write_schema(Service::schema()),
      R"({"allOf":[{"$ref":"#/components/schemas/ServiceConfig","description":"Type-specific configuration"},)"
      R"({"type":"object","required":["label","source"],"properties":{)"
      R"("depends_on":{"type":"array","items":{"type":"string"},"description":"Services that must be healthy before this service starts\n\nDuring reconciliation, the orchestrator will wait for all\ndependencies to be healthy before starting this service.\nDependencies are specified by service name."},)"
      R"("description":{"type":["string","null"],"description":"Service description"},)"
      R"("health_check":{"$ref":"#/components/schemas/HealthCheckConfig","description":"Health check configuration"},)"
      R"js("label":{"type":"string","description":"Display label (from manifest or auto-generated)"},)js"
      R"js("name":{"type":"string","description":"Service name (key from manifest)"},)js"
      R"("resources":{"$ref":"#/components/schemas/ResourceConfig","description":"Resource constraints"},)"
      R"("restart":{"$ref":"#/components/schemas/RestartConfig","description":"Restart policy"},)"
      R"js("shutdown_timeout":{"type":"string","description":"Graceful shutdown timeout (default: \"5s\")"},)js"
      R"("source":{"type":"string","description":"Source URL or path"},)"
      R"js("variants":{"type":["object","null"],"description":"Platform variants (optional - None means resolved)",)js"
      R"("additionalProperties":{"$ref":"#/components/schemas/ServiceVariant"},"propertyNames":{"type":"string"}}}}],)"
      R"("description":"Service ready for execution\n\nThis is the resolved form of a service after:\n- Platform-specific variant selection\n- Template variable substitution\n- Configuration merging\n\nUnlike ServiceWithVariants, this type has no variants - it's ready to run."})");

  // Each optional record is a choice between null and a reference. For the first item of allOf
  // that choice applies to the variant object itself, which can never be null, so a variant
  // satisfies this schema only with a valid type configuration.
  EXPECT_EQ(
      doc::write_schema(ServiceVariant::schema()),
      R"({"allOf":[{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ServiceConfig","description":"Type-specific configuration overrides"}]},)"
      R"({"type":"object","properties":{)"
      R"("health_check":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/HealthCheckConfig","description":"Health check override"}]},)"
      R"("resources":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ResourceConfig","description":"Resource constraints override"}]},)"
      R"("restart":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/RestartConfig","description":"Restart policy override"}]},)"
      R"("source":{"type":["string","null"],"description":"Source override"}}}],)"
      R"("description":"Platform-specific service variant\n\nVariants allow platform-specific overrides of service configuration.\nAll fields are optional - if not provided, the base service configuration is used."})");

  // Takes a pointer to a static function that adds to a list, runs it on an empty list and keeps
  // just the names, in order and with repeats.
  auto names = [](void (*list_op)(doc::SchemaList&)) {
    doc::SchemaList list;
    list_op(list);
    std::vector<std::string> out;
    for (const auto& [name, schema] : list) out.push_back(name);
    return out;
  };
  // The five components a service refers to directly come first, followed by HealthCheckMethod and
  // RestartMode, which are needed by the nested records. The last six names are exactly the list
  // that ServiceVariant gives below. Repeats are not removed, so code using the list has to cope
  // with a name that occurs twice.
  EXPECT_EQ(names(&Service::schemas),
            (std::vector<std::string>{"ResourceConfig", "HealthCheckConfig", "RestartConfig", "ServiceVariant",
                                      "ServiceConfig", "HealthCheckMethod", "RestartMode", "ResourceConfig",
                                      "HealthCheckConfig", "RestartConfig", "ServiceConfig", "HealthCheckMethod",
                                      "RestartMode"}));
  EXPECT_EQ(names(&ServiceVariant::schemas),
            (std::vector<std::string>{"ResourceConfig", "HealthCheckConfig", "RestartConfig", "ServiceConfig",
                                      "HealthCheckMethod", "RestartMode"}));
}

TEST(Service, ComponentsAcceptAndRefuseInstances) {
  if (!testing::jsonschema_available()) GTEST_SKIP() << "python3 with jsonschema is not installed";
  // Service has to be entered by hand because its own schemas operation lists just the components
  // it refers to.
  doc::SchemaList components = {{"Service", Service::schema()}};
  // Adds to the list that already holds Service, so that each $ref in the instances' schemas finds
  // its target.
  Service::schemas(components);
  Service resolved = varied_service();
  // The variants are removed because two of them lack a type configuration and would make the
  // instance invalid. The last row validates the same service with them still in place.
  resolved.variants.reset();
  std::vector<std::pair<std::string, std::string>> instances = {
      {"Service", R"({"type":"binary","label":"a","source":"s"})"},                     // V: name may be absent
      {"Service", R"({"label":"a","source":"s"})"},                                     // I: no tag
      {"Service", R"({"type":"binary","source":"s"})"},                                 // I: no label
      {"Service", R"({"type":"binary","label":"a"})"},                                  // I: no source
      {"Service", R"({"type":"binary","label":"a","source":"s","resources":null})"},     // I
      {"Service", R"({"type":"binary","label":"a","source":"s","health_check":null})"},  // I
      {"Service", R"({"type":"binary","label":"a","source":"s","restart":null})"},       // I
      {"Service", R"({"type":"binary","label":"a","source":"s","variants":null})"},      // V
      {"ServiceVariant", R"({"type":"binary","resources":null,"health_check":null,"restart":null})"},  // V
      {"ServiceVariant", R"({"source":"x"})"},  // I: neither alternative of the first item
      {"ServiceVariant", R"({"type":"static","port":1,"source":null})"},  // V
      {"Service", write_json(resolved)},                                  // V
      // A variant without a type configuration is read, but the component refuses it.
      {"Service", write_json(varied_service())},                          // I
  };
  // The thirteen letters match the instances in order. Rows 2 to 7 fail for a missing required key
  // or a null that is not allowed, row 10 because its variant has no type, and row 13 because such
  // variants are nested in a service.
  EXPECT_EQ(testing::validate_instances(components, instances), "VIIIIIIVVIVVI");
}

}  // namespace
}  // namespace orvanta::manifest
