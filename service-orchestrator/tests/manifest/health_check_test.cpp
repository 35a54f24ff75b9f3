#include "manifest/health_check.h"

#include <gtest/gtest.h>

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

using Http = HealthCheckMethod::Http;
using Tcp = HealthCheckMethod::Tcp;
using Exec = HealthCheckMethod::Exec;
using LogPattern = HealthCheckMethod::LogPattern;

HealthCheckConfig with_method(HealthCheckMethod method) {
  HealthCheckConfig config;
  config.method = std::move(method);
  return config;
}

TEST(HealthCheckConfig, DefaultBlock) {
  HealthCheckConfig config;
  EXPECT_EQ(config.method, HealthCheckMethod(Http{"/health", std::nullopt}));
  EXPECT_EQ(write_json(config),
            R"({"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3})");
}

TEST(HealthCheckConfig, ReadsJson) {
  expect_rewritten<HealthCheckConfig>({
      {R"({"method":"tcp"})", R"({"method":"tcp","delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
      // The method may stand anywhere; fields of other methods and foreign keys are ignored.
      {R"({"endpoint":"/ready","expected_status":[200,204],"interval":"30s","method":"http"})",
       R"({"method":"http","endpoint":"/ready","expected_status":[200,204],"delay":"0s","interval":"30s","timeout":"3s","retries":3})"},
      {R"({"method":"tcp","endpoint":"/x","Delay":"9s","port":8080})",
       R"({"method":"tcp","port":8080,"delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
      {R"({"method":"http","endpoint":"","expected_status":[]})",
       R"({"method":"http","endpoint":"","expected_status":[],"delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
      {R"({"method":"http","endpoint":"/","expected_status":null})",
       R"({"method":"http","endpoint":"/","delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
      {R"({"method":"tcp","port":null,"retries":0,"delay":""})",
       R"({"method":"tcp","delay":"","interval":"10s","timeout":"3s","retries":0})"},
      {R"({"method":"exec","command":["curl","-f"]})",
       R"({"method":"exec","command":["curl","-f"],"delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
      {R"({"method":"exec","command":[],"expected_exit_code":-2147483648})",
       R"({"method":"exec","command":[],"expected_exit_code":-2147483648,"delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
      {R"({"method":"logpattern","pattern":"ready"})",
       R"({"method":"logpattern","pattern":"ready","indicates_health":true,"delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
      {R"({"timeout":"1s","indicates_health":false,"pattern":"(","method":"logpattern","retries":4294967295})",
       R"({"method":"logpattern","pattern":"(","indicates_health":false,"delay":"0s","interval":"10s","timeout":"1s","retries":4294967295})"},
  });
}

TEST(HealthCheckConfig, RejectsMalformedJson) {
  expect_json_cases<HealthCheckConfig>({
      {"null", "invalid type: null, expected struct HealthCheckConfig"},
      {R"("http")", "invalid type: string \"http\", expected struct HealthCheckConfig"},
      {"[]", "invalid type: sequence, expected struct HealthCheckConfig", ""},
      {"{}", "missing field `method`"},
      {R"({"Method":"tcp"})", "missing field `method`"},
      {R"({"method":"http"})", "missing field `endpoint`"},
      {R"({"method":"exec"})", "missing field `command`"},
      {R"({"method":"logpattern"})", "missing field `pattern`"},
      {R"({"method":"HTTP"})", "unknown variant `HTTP`, expected one of `http`, `tcp`, `exec`, `logpattern`"},
      {R"({"method":"log_pattern","pattern":"x"})",
       "unknown variant `log_pattern`, expected one of `http`, `tcp`, `exec`, `logpattern`"},
      {R"({"method":null})", "invalid type: null, expected variant identifier"},
      {R"({"method":["tcp"]})", "invalid type: sequence, expected variant identifier"},
      {R"({"method":"tcp","method":"tcp"})", "duplicate field `method`"},
      {R"({"method":"tcp","port":1,"port":2})", "duplicate field `port`"},
      {R"({"method":"tcp","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"method":"tcp","port":"8080"})", "invalid type: string \"8080\", expected u16"},
      {R"({"method":"http","endpoint":"/","expected_status":[200,70000]})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"method":"http","endpoint":"/","expected_status":200})", "invalid type: integer `200`, expected a sequence"},
      {R"({"method":"http","endpoint":null})", "invalid type: null, expected a string"},
      {R"({"method":"exec","command":"ls"})", "invalid type: string \"ls\", expected a sequence"},
      {R"({"method":"exec","command":["x"],"expected_exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"method":"logpattern","pattern":"x","indicates_health":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {R"({"method":"logpattern","pattern":"x","indicates_health":null})", "invalid type: null, expected a boolean"},
      // Errors of the timing keys are raised inside the object, before any method error.
      {R"({"method":"nope","retries":-1})", "invalid value: integer `-1`, expected u32", R"({"method":"nope","retries":-1)"},
      {R"({"method":"tcp","delay":null})", "invalid type: null, expected a string", R"({"method":"tcp","delay":null)"},
      {R"({"method":"tcp","delay":30})", "invalid type: integer `30`, expected a string", R"({"method":"tcp","delay":30)"},
      {R"({"delay":"1s","delay":"2s"})", "duplicate field `delay`", R"({"delay":"1s","delay")"},
      {R"({"retries":"3","method":"tcp"})", "invalid type: string \"3\", expected u32", R"({"retries":"3")"},
  });
}

TEST(HealthCheckConfig, ReadsYaml) {
  EXPECT_EQ(read_yaml<HealthCheckConfig>("method: tcp\nport: 8080\n"), with_method(Tcp{8080}));
  HealthCheckConfig text_timing = with_method(Tcp{});
  text_timing.delay = "30";
  text_timing.interval = "~";
  text_timing.timeout = "";
  EXPECT_EQ(read_yaml<HealthCheckConfig>("method: tcp\ndelay: 30\ninterval: ~\ntimeout:\n"), text_timing);
  EXPECT_EQ(read_yaml<HealthCheckConfig>("method: http\nendpoint: /\nexpected_status: [200, 301]\n"),
            with_method(Http{"/", std::vector<std::uint16_t>{200, 301}}));
  EXPECT_EQ(read_yaml<HealthCheckConfig>("method: exec\ncommand:\n  - \"true\"\nexpected_exit_code: -1\n"),
            with_method(Exec{{"true"}, -1}));
  EXPECT_EQ(read_yaml<HealthCheckConfig>("pattern: up\nindicates_health: false\nmethod: logpattern\n"),
            with_method(LogPattern{"up", false}));
}

TEST(HealthCheckConfig, RejectsMalformedYaml) {
  expect_yaml_cases<HealthCheckConfig>({
      {"", "missing field `method` at line 1 column 1"},
      {"~\n", "invalid type: unit value, expected struct HealthCheckConfig at line 1 column 1"},
      {"method: tcp\nport: '8080'\n", "invalid type: string \"8080\", expected u16 at line 1 column 1"},
      {"method: exec\ncommand: [true]\n", "invalid type: boolean `true`, expected a string at line 1 column 1"},
      {"method: tcp\nretries: ~\n", "retries: invalid type: unit value, expected u32 at line 2 column 10"},
      {"method: HTTP\n", "unknown variant `HTTP`, expected one of `http`, `tcp`, `exec`, `logpattern` at line 1 column 1"},
  });
}

TEST(HealthCheckConfig, RoundTrips) {
  HealthCheckConfig timing = with_method(Exec{{"sh", "-c", "exit 0"}, 0});
  timing.delay = "45s";
  timing.interval = "1m";
  timing.timeout = "";
  timing.retries = 0;
  for (const auto& config : {HealthCheckConfig{}, with_method(Http{"/ready", std::vector<std::uint16_t>{}}),
                             with_method(Http{"/", std::vector<std::uint16_t>{200, 65535, 0}}), with_method(Tcp{}),
                             with_method(Tcp{0}), with_method(Exec{{}, std::nullopt}), timing,
                             with_method(LogPattern{"^ready$", true}), with_method(LogPattern{"\"\\", false})}) {
    expect_round_trip(config);
  }
}

TEST(HealthCheckConfig, Components) {
  EXPECT_EQ(
      doc::write_schema(HealthCheckMethod::schema()),
      R"({"oneOf":[)"
      R"({"type":"object","description":"HTTP health check","required":["endpoint","method"],"properties":{)"
      R"js("endpoint":{"type":"string","description":"HTTP endpoint path (e.g., \"/health\", \"/\")"},)js"
      R"("expected_status":{"type":["array","null"],"items":{"type":"integer","format":"int32","minimum":0},)"
      R"js("description":"Expected HTTP status codes (defaults to [200] if not specified)"},)js"
      R"("method":{"type":"string","enum":["http"]}}},)"
      R"({"type":"object","description":"TCP port connectivity check","required":["method"],"properties":{)"
      R"("method":{"type":"string","enum":["tcp"]},)"
      R"js("port":{"type":["integer","null"],"format":"int32","description":"Port to check (defaults to service port if available)","minimum":0}}},)js"
      R"({"type":"object","description":"Execute command for health check","required":["command","method"],"properties":{)"
      R"("command":{"type":"array","items":{"type":"string"},"description":"Command and arguments to execute"},)"
      R"js("expected_exit_code":{"type":["integer","null"],"format":"int32","description":"Expected exit code (defaults to 0)"},)js"
      R"("method":{"type":"string","enum":["exec"]}}},)"
      R"({"type":"object","description":"Log pattern monitoring","required":["pattern","method"],"properties":{)"
      R"js("indicates_health":{"type":"boolean","description":"Whether pattern indicates health (true) or failure (false)"},)js"
      R"("method":{"type":"string","enum":["logpattern"]},)"
      R"("pattern":{"type":"string","description":"Regex pattern to search for in logs"}}}],)"
      R"("description":"Health check method with method-specific configuration"})");

  doc::Schema schema = HealthCheckConfig::schema();
  const auto& all_of = schema.find("allOf")->list();
  ASSERT_EQ(all_of.size(), 2u);
  EXPECT_EQ(doc::write_schema(all_of[0]),
            R"({"$ref":"#/components/schemas/HealthCheckMethod","description":"Health check method and method-specific configuration"})");
  const doc::Schema& timing = all_of[1];
  EXPECT_EQ(timing.find("type")->text(), "object");
  EXPECT_EQ(timing.find("required"), nullptr);
  const doc::Schema& props = *timing.find("properties");
  EXPECT_EQ(doc::write_schema(*props.find("retries")),
            R"js({"type":"integer","format":"int32","description":"Number of retries before marking unhealthy (0 = unlimited)","minimum":0})js");
  EXPECT_TRUE(props.find("delay")->find("description")->text().starts_with(
      "Initial delay before first health check (startup grace period)\n\n"));
  EXPECT_TRUE(props.find("interval")->find("description")->text().starts_with(
      "Time between health checks (periodic check frequency)\n\n"));
  EXPECT_TRUE(props.find("timeout")->find("description")->text().starts_with(
      "Maximum time to wait for health check response\n\n"));
  EXPECT_TRUE(schema.find("description")->text().starts_with("Health check configuration with explicit method selection\n"));

  doc::SchemaList list;
  HealthCheckConfig::schemas(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, "HealthCheckMethod");
}

TEST(HealthCheckConfig, ComponentsAcceptWhatTheWriterProduces) {
  if (!testing::jsonschema_available()) GTEST_SKIP() << "python3 with jsonschema is not installed";
  doc::SchemaList components = {{"HealthCheckConfig", HealthCheckConfig::schema()}};
  HealthCheckConfig::schemas(components);
  std::vector<std::pair<std::string, std::string>> instances = {
      {"HealthCheckConfig", write_json(HealthCheckConfig{})},
      {"HealthCheckConfig", write_json(with_method(Tcp{8080}))},
      {"HealthCheckConfig", write_json(with_method(Exec{{"true"}, 3}))},
      {"HealthCheckConfig", write_json(with_method(LogPattern{"up", false}))},
      {"HealthCheckConfig", R"({"method":"http"})"},
      {"HealthCheckConfig", R"({"method":"nope"})"},
  };
  EXPECT_EQ(testing::validate_instances(components, instances), "VVVVII");
}

}  // namespace
}  // namespace orvanta::manifest
