#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <set>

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

constexpr std::string_view kMinimalService = R"({"label":"a","source":"s","type":"binary"})";

doc::UtcTime utc(std::string_view text) {
  auto parsed = doc::parse_rfc3339(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : doc::UtcTime{};
}

std::set<std::string> names(const ServiceMap& services) {
  std::set<std::string> out;
  for (const auto& [name, service] : services) out.insert(name);
  return out;
}

TEST(Manifest, ReadsJsonAndWritesItBack) {
  expect_rewritten<Manifest>({
      {R"({"version":"1.0","services":{}})", R"({"version":"1.0","services":{}})"},
      {R"( {"services":{},"version":""} )", R"({"version":"","services":{}})"},
      {R"({"version":"1","services":{},"source":null,"applied_at":null})", R"({"version":"1","services":{}})"},
      {R"({"version":"1","services":{},"name":{"deep":[1,{"x":null}]},"Version":2})", R"({"version":"1","services":{}})"},
      {R"({"version":"1","services":{},"source":"/etc/m.yaml"})", R"({"version":"1","services":{},"source":"/etc/m.yaml"})"},
      {R"(["1",{},null,null])", R"({"version":"1","services":{}})"},
      {R"(["1",{},"u","2025-01-31T08:30:00Z"])", R"({"version":"1","services":{},"source":"u","applied_at":"2025-01-31T08:30:00Z"})"},
      // applied_at is converted to UTC and written with 0, 3, 6 or 9 fraction digits.
      {R"({"version":"1","services":{},"applied_at":"2025-01-31T09:30:00+01:00"})",
       R"({"version":"1","services":{},"applied_at":"2025-01-31T08:30:00Z"})"},
      {R"({"version":"1","services":{},"applied_at":"2025-01-31T08:30:00.25Z"})",
       R"({"version":"1","services":{},"applied_at":"2025-01-31T08:30:00.250Z"})"},
      {R"({"version":"1","services":{},"applied_at":"2025-01-31T08:30:00.00025Z"})",
       R"({"version":"1","services":{},"applied_at":"2025-01-31T08:30:00.000250Z"})"},
      {R"({"version":"1","services":{},"applied_at":"2025-01-31T08:30:00.00000025Z"})",
       R"({"version":"1","services":{},"applied_at":"2025-01-31T08:30:00.000000250Z"})"},
      {R"({"version":"1","services":{},"applied_at":"2025-01-31T08:30:00.000Z"})",
       R"({"version":"1","services":{},"applied_at":"2025-01-31T08:30:00Z"})"},
      {R"({"version":"1","services":{},"applied_at":"2025-01-01T00:30:00-02:15"})",
       R"({"version":"1","services":{},"applied_at":"2025-01-01T02:45:00Z"})"},
  });
}

TEST(Manifest, WritesAppliedAtFractions) {
  Manifest m;
  m.version = "1";
  const doc::UtcTime base = utc("2025-01-31T08:30:00Z");
  struct Case {
    std::chrono::nanoseconds offset;
    std::string_view text;
  };
  for (const auto& c : std::vector<Case>{{0ns, "2025-01-31T08:30:00Z"},
                                         {250ms, "2025-01-31T08:30:00.250Z"},
                                         {250us, "2025-01-31T08:30:00.000250Z"},
                                         {250ns, "2025-01-31T08:30:00.000000250Z"},
                                         {1ms + 1ns, "2025-01-31T08:30:00.001000001Z"}}) {
    m.applied_at = base + c.offset;
    EXPECT_EQ(write_json(m), R"({"version":"1","services":{},"applied_at":")" + std::string(c.text) + R"("})");
    expect_round_trip(m);
  }
}

TEST(Manifest, RejectsMalformedJson) {
  expect_json_cases<Manifest>({
      {"{}", "missing field `version`"},
      {R"({"services":{}})", "missing field `version`"},
      {R"({"version":"1"})", "missing field `services`"},
      {R"({"version":"1","services":null})", "invalid type: null, expected a map", R"({"version":"1","services":null)"},
      {R"({"version":"1","services":[]})", "invalid type: sequence, expected a map", R"({"version":"1","services":)"},
      {R"({"version":1,"services":{}})", "invalid type: integer `1`, expected a string", R"({"version":1)"},
      {R"({"version":null,"services":{}})", "invalid type: null, expected a string", R"({"version":null)"},
      {R"({"version":"1","services":{},"source":7})", "invalid type: integer `7`, expected a string",
       R"({"version":"1","services":{},"source":7)"},
      {R"({"version":"1","version":"2"})", "duplicate field `version`", R"({"version":"1","version")"},
      {R"({"version":"1","services":{},"services":{}})", "duplicate field `services`", R"({"version":"1","services":{},"services")"},
      {R"({"source":null,"source":"x"})", "duplicate field `source`", R"({"source":null,"source")"},
      {R"({"applied_at":null,"applied_at":null})", "duplicate field `applied_at`", R"({"applied_at":null,"applied_at")"},
      {R"({"applied_at":5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string",
       R"({"applied_at":5)"},
      {R"({"applied_at":"yesterday"})", "input contains invalid characters", R"({"applied_at":"yesterday")"},
      {R"({"applied_at":"2025-13-01T00:00:00Z"})", "input is out of range", R"({"applied_at":"2025-13-01T00:00:00Z")"},
      {R"({"applied_at":"2025-01-31T08:30"})", "premature end of input", R"({"applied_at":"2025-01-31T08:30")"},
      {R"({"applied_at":"2025-01-31T08:30:00Zx"})", "trailing input", R"({"applied_at":"2025-01-31T08:30:00Zx")"},
      {R"("1.0")", "invalid type: string \"1.0\", expected struct Manifest"},
      {"null", "invalid type: null, expected struct Manifest"},
      {"[]", "invalid length 0, expected struct Manifest with 4 elements"},
      {R"(["1",{}])", "invalid length 2, expected struct Manifest with 4 elements"},
      {R"(["1",{},null,null,5])", "trailing characters", R"(["1",{},null,null,5)"},
      {R"(["1",{},null,7])", "invalid type: integer `7`, expected an RFC 3339 formatted date and time string",
       R"(["1",{},null,7)"},
      {R"({"version":"1","services":{}} x)", "trailing characters", R"({"version":"1","services":{}} x)"},
      {R"({"version":"1","services":{"web":5}})", "invalid type: integer `5`, expected struct Service",
       R"({"version":"1","services":{"web":5)"},
      {R"({"version":"1","services":{"web":{}}})", "missing field `label`", R"({"version":"1","services":{"web":{})"},
      {R"({"version":"1")", "EOF while parsing an object"},
      {R"({"version" 1})", "expected `:`", R"({"version" 1)"},
  });
}

TEST(Manifest, ServicesMapKeepsTheLastOfRepeatedNames) {
  Manifest m = read_json<Manifest>(std::string(R"({"version":"1","services":{"web":)") + std::string(kMinimalService) +
                                   R"(,"db":)" + std::string(kMinimalService) +
                                   R"(,"web":{"label":"b","source":"t","type":"binary"}}})");
  EXPECT_EQ(names(m.services), (std::set<std::string>{"db", "web"}));
  EXPECT_EQ(m.services.at("web").label, "b");
}

TEST(Manifest, ThreeReadersDifferOnlyAroundTheDocument) {
  constexpr std::string_view kText = R"({"version":"1","services":{}} {"more":1})";
  auto body = Manifest::from_request_body(kText);
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(body.value().version, "1");
  auto text = Manifest::from_json(kText);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "trailing characters at line 1 column 31");
  auto stored = Manifest::from_stored_bytes(kText);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message, text.error().message);

  // The body reader names the path of the failing value; record-level errors name the record.
  struct Case {
    std::string_view body;
    std::string_view path;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"version":"1","services":{"web":{"label":5}}})", "services.web.label"},
           {R"({"version":"1","services":{"web":{"label":"a","source":"s","type":"nope"}}})", "services.web"},
           {R"({"version":"1","services":{"web":{"label":"a","source":"s","type":"binary","args":[1]}}})", "services.web"},
           {R"({"version":"1"})", "."},
           {R"({"version":"1","services":{},"applied_at":"x"})", "applied_at"},
           {R"(["1",{},null,false])", "[3]"},
       }) {
    auto result = Manifest::from_request_body(c.body);
    ASSERT_FALSE(result.ok()) << c.body;
    EXPECT_EQ(result.error().path, c.path) << c.body;
  }
}

TEST(Manifest, ReadsYaml) {
  Manifest m = read_yaml<Manifest>("version: 1.0\nservices:\n");
  EXPECT_EQ(m.version, "1.0");
  EXPECT_TRUE(m.services.empty());
  EXPECT_EQ(read_yaml<Manifest>("version: 1\nservices: {}\n").version, "1");
  EXPECT_EQ(read_yaml<Manifest>("version: true\nservices: {}\n").version, "true");
  EXPECT_EQ(read_yaml<Manifest>("version:\nservices: {}\n").version, "");
  EXPECT_EQ(read_yaml<Manifest>("version: 1\nservices: {}\nsource: ~\napplied_at:\n"),
            read_json<Manifest>(R"({"version":"1","services":{}})"));
  EXPECT_EQ(read_yaml<Manifest>("version: 1\nservices: {}\nsource: 'null'\n").source, "null");
  EXPECT_EQ(read_yaml<Manifest>("version: 1\nservices: {}\nsource: NULL\n").source, std::nullopt);
  EXPECT_EQ(read_yaml<Manifest>("version: 1\nservices: {}\napplied_at: 2025-01-31T09:30:00+01:00\n").applied_at,
            utc("2025-01-31T08:30:00Z"));

  Manifest anchored = read_yaml<Manifest>(
      "base: &base\n  label: Web\n  source: https://example.test/web.zip\n  type: static\n  port: 8080\n"
      "version: '2'\n"
      "services:\n  web: *base\n  web: *base\n");
  EXPECT_EQ(names(anchored.services).count("web"), 1u);
  EXPECT_EQ(anchored.services.at("web").config.port(), 8080);
  EXPECT_EQ(anchored.services.at("web").label, "Web");
}

TEST(Manifest, RejectsMalformedYaml) {
  expect_yaml_cases<Manifest>({
      {"", "missing field `version` at line 1 column 1"},
      {"services: {}\n", "missing field `version` at line 1 column 1"},
      {"version: 1\n", "missing field `services` at line 1 column 1"},
      {"- 1\n- {}\n", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
      {"'1.0'\n", "invalid type: string \"1.0\", expected struct Manifest at line 1 column 1"},
      {"version: 1\nservices: ~\n", "services: invalid type: unit value, expected a map at line 2 column 11"},
      {"version: 1\nservices: null\n", "services: invalid type: unit value, expected a map at line 2 column 11"},
      {"version: 1\nservices: []\n", "services: invalid type: sequence, expected a map at line 2 column 11"},
      {"version: 1\nservices: x\n", "services: invalid type: string \"x\", expected a map at line 2 column 11"},
      {"version: [1]\n", "version: invalid type: sequence, expected a string at line 1 column 10"},
      {"version: 1\nversion: 2\n", "duplicate field `version` at line 1 column 1"},
      {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      {"version: 1\nservices:\n  web:\n", "services.web: missing field `label` at line 3 column 7"},
      {"version: 1\nservices:\n  web: ~\n", "services.web: invalid type: unit value, expected struct Service at line 3 column 8"},
      {"version: 1\nservices: {}\napplied_at: 5\n",
       "applied_at: premature end of input at line 3 column 13"},
  });
}

TEST(Manifest, NestingLimits) {
  // JSON: 127 nested objects and arrays, the manifest itself included; YAML: 128.
  auto nested = [](std::string head, int depth, std::string tail) {
    return head + std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') + tail;
  };
  const std::string json_head = R"({"version":"1","services":{},"x":)";
  EXPECT_EQ(testing::json_outcome<Manifest>(nested(json_head, 126, "}")), "");
  EXPECT_EQ(testing::json_outcome<Manifest>(nested(json_head, 127, "}")),
            "recursion limit exceeded at line 1 column " + std::to_string(json_head.size() + 127));
  const std::string yaml_head = "version: '1'\nservices: {}\nx: ";
  EXPECT_EQ(testing::yaml_outcome<Manifest>(nested(yaml_head, 127, "\n")), "");
  EXPECT_EQ(testing::yaml_outcome<Manifest>(nested(yaml_head, 128, "\n")), "x: recursion limit exceeded at line 3 column 131");
}

Manifest varied_manifest() {
  Manifest m = read_json<Manifest>(
      R"({"version":"2.1","source":"https://example.test/manifest.json","applied_at":"2025-06-01T12:00:00.123456Z","services":{)"
      R"("web":{"name":"web","label":"Web","description":"front","source":"https://example.test/web.zip","type":"static","port":8080,)"
      R"("spa_mode":true,"runtime_config":{"API":"http://{{host}}:9000"},"depends_on":["api"],"restart":{"mode":"always"},)"
      R"("variants":{"linux":{"source":"l.zip","type":"static","port":8081},"windows":{}}},)"
      R"("api":{"label":"API","source":"api.tar.gz","type":"binary","port":9000,"binary":"bin/api","env":{"A":"1","B":"2"},)"
      R"("args":["--x"],"health_check":{"method":"exec","command":["true"],"expected_exit_code":0,"retries":1},)"
      R"("resources":{"memory":"256MB","cpu":1.1,"disk":"1GB"},"shutdown_timeout":"10s"},)"
      R"("worker":{"label":"Worker","source":"w.zip","type":"binary","health_check":{"method":"logpattern","pattern":"ok","indicates_health":false}}}})");
  return m;
}

TEST(Manifest, RoundTrips) {
  Manifest empty;
  empty.version = "";
  Manifest with_source;
  with_source.version = "v";
  with_source.source = "/tmp/m.yaml";
  with_source.applied_at = utc("1970-01-01T00:00:00Z");
  for (const auto& m : {empty, with_source, varied_manifest()}) expect_round_trip(m);

  // The YAML reading of a document equals the JSON reading of its written form.
  Manifest from_yaml = read_yaml<Manifest>(
      "version: 3\nservices:\n  db:\n    label: DB\n    source: db.zip\n    type: binary\n    port: 5432\n"
      "    health_check:\n      method: tcp\n      port: 5432\n    variants:\n      linux-amd64:\n        restart: {mode: never}\n");
  EXPECT_EQ(read_json<Manifest>(write_json(from_yaml)), from_yaml);
}

TEST(Manifest, WritesServicesUnderTheirNames) {
  Manifest m = varied_manifest();
  Manifest back = read_json<Manifest>(m.to_json());
  EXPECT_EQ(names(back.services), (std::set<std::string>{"api", "web", "worker"}));
  EXPECT_EQ(back.services.at("api").resources.cpu, 1.1f);
  EXPECT_NE(m.to_json().find(R"("cpu":1.1,)"), std::string::npos);
}

TEST(Manifest, CopiesShareNothing) {
  const Manifest original = varied_manifest();
  Manifest copy = original;
  copy.services.at("api").config.as_binary()->env["A"] = "changed";
  copy.services.at("web").variants->at("linux").source = "other";
  copy.services.erase("worker");
  copy.source.reset();
  EXPECT_EQ(original, varied_manifest());
  EXPECT_EQ(original.services.size(), 3u);
}

TEST(Manifest, Component) {
  constexpr std::string_view kDescription =
      "Manifest after platform filtering and config merging\n\nThis is the resolved form of a manifest after:\n- "
      "Platform-specific services have been selected\n- Templates have been processed\n- Configuration has been "
      "merged\n\nUnlike ManifestWithVariants, this contains only services for the current platform.";
  EXPECT_EQ(kDescription.size(), 296u);
  EXPECT_EQ(
      doc::write_schema(Manifest::schema()),
      R"({"type":"object","description":"Manifest after platform filtering and config merging\n\nThis is the resolved form of a manifest after:\n- Platform-specific services have been selected\n- Templates have been processed\n- Configuration has been merged\n\nUnlike ManifestWithVariants, this contains only services for the current platform.",)"
      R"("required":["version","services"],"properties":{)"
      R"("applied_at":{"type":["string","null"],"format":"date-time","description":"Timestamp when this manifest was applied"},)"
      R"("services":{"type":"object","description":"Services for current platform","additionalProperties":{"$ref":"#/components/schemas/Service"},"propertyNames":{"type":"string"}},)"
      R"("source":{"type":["string","null"],"description":"Source URL or file path where this manifest was loaded from"},)"
      R"("version":{"type":"string","description":"Original manifest version"}}})");

  doc::SchemaList list;
  Manifest::schemas(list);
  std::vector<std::string> listed;
  for (const auto& [name, schema] : list) listed.push_back(name);
  EXPECT_EQ(listed, (std::vector<std::string>{"Service", "ResourceConfig", "HealthCheckConfig", "RestartConfig",
                                              "ServiceVariant", "ServiceConfig", "HealthCheckMethod", "RestartMode",
                                              "ResourceConfig", "HealthCheckConfig", "RestartConfig", "ServiceConfig",
                                              "HealthCheckMethod", "RestartMode"}));

  // A document keeps one entry per name, and every reference of the components resolves in it.
  doc::SchemaList document;
  doc::add_schema(document, "Manifest", Manifest::schema());
  for (auto& [name, schema] : list) doc::add_schema(document, name, schema);
  std::set<std::string> registered;
  std::string all;
  for (const auto& [name, schema] : document) {
    EXPECT_TRUE(registered.insert(name).second) << name;
    all += doc::write_schema(schema);
  }
  EXPECT_EQ(registered, (std::set<std::string>{"Manifest", "Service", "ServiceVariant", "ServiceConfig", "ResourceConfig",
                                               "HealthCheckConfig", "HealthCheckMethod", "RestartConfig", "RestartMode"}));
  constexpr std::string_view kRef = "\"$ref\":\"#/components/schemas/";
  for (auto pos = all.find(kRef); pos != std::string::npos; pos = all.find(kRef, pos + 1)) {
    auto start = pos + kRef.size();
    std::string target = all.substr(start, all.find('"', start) - start);
    EXPECT_TRUE(registered.contains(target)) << target;
  }
}

TEST(Manifest, ComponentsAcceptAndRefuseInstances) {
  if (!testing::jsonschema_available()) GTEST_SKIP() << "python3 with jsonschema is not installed";
  doc::SchemaList components = {{"Manifest", Manifest::schema()}};
  Manifest::schemas(components);
  Manifest resolved = varied_manifest();
  for (auto& [name, service] : resolved.services) service.variants.reset();
  std::vector<std::pair<std::string, std::string>> instances = {
      {"Manifest", R"({"version":"1","services":{}})"},                                                      // V
      {"Manifest", R"({"version":"1"})"},                                                                    // I
      {"Manifest", R"({"services":{}})"},                                                                    // I
      {"Manifest", R"({"version":1,"services":{}})"},                                                        // I
      {"Manifest", R"({"version":"1","services":{},"source":null,"applied_at":null})"},                     // V
      {"Manifest", R"({"version":"1","services":{"web":{"type":"binary","label":"a","source":"s"}}})"},     // V
      {"Manifest", R"({"version":"1","services":{"web":{"type":"binary","label":"a"}}})"},                  // I
      {"Manifest", write_json(resolved)},                                                                    // V
  };
  EXPECT_EQ(testing::validate_instances(components, instances), "VIIIVVIV");
}

}  // namespace
}  // namespace orvanta::manifest
