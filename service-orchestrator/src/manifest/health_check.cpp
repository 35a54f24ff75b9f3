/*
 * Turns health-check settings into typed values, writes them back as JSON and builds the matching
 * schemas. HealthCheckConfig::deserialize walks the reader once, captures the keys that are not
 * its own and passes them to HealthCheckMethod::deserialize, which picks a read function by tag.
 * Writing goes the other way: the config opens one object and lets the method add its fields
 * before the timing keys. Field tables, tag lists and the variant's alternatives are tied together
 * by position, so a change to one has to be carried to the others.
 */
#include "manifest/health_check.h"

#include <array>
#include <limits>

namespace orvanta::manifest {
namespace {

using doc::BufferedValue;
using doc::Schema;

// ---- Reading the method's fields from captured values ------------------------------------------

std::int32_t as_i32(const BufferedValue& v) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  switch (v.kind()) {
    case BufferedValue::Kind::unsigned_integer:
      // The comparison is done in 64 bits, before the cast, so a large value cannot wrap into
      // range: 2147483647 passes and 2147483648 throws.
      if (v.as_unsigned() > static_cast<std::uint64_t>(kMax)) throw doc::ReadError(doc::invalid_value(doc::describe(v), "i32"));
      return static_cast<std::int32_t>(v.as_unsigned());
    case BufferedValue::Kind::signed_integer:
      // -2147483648 still passes; -2147483649 throws.
      if (v.as_signed() < kMin) throw doc::ReadError(doc::invalid_value(doc::describe(v), "i32"));
      return static_cast<std::int32_t>(v.as_signed());
    default:
      // A value that is not an integer is reported as a wrong type, whereas the cases above report
      // a wrong value.
      throw doc::ReadError(doc::invalid_type(doc::describe(v), "i32"));
  }
}

// An empty list gives an empty vector, which the caller stores as a set value; that differs from
// an absent or null key, which leaves the optional unset.
std::vector<std::uint16_t> as_u16_list(const BufferedValue& v) {
  if (!v.is_list()) throw doc::ReadError(doc::invalid_type(doc::describe(v), "a sequence"));
  std::vector<std::uint16_t> out;
  out.reserve(v.list().size());
  for (const auto& item : v.list()) out.push_back(doc::as_u16(item));
  return out;
}

// The position of a name in its table is the number the read functions below compare *field with,
// and also the number given to finish(). Reordering a table without changing those numbers would
// put values into the wrong members.
constexpr std::array<std::string_view, 2> kHttpFields = {"endpoint", "expected_status"};
constexpr std::array<std::string_view, 1> kTcpFields = {"port"};
constexpr std::array<std::string_view, 2> kExecFields = {"command", "expected_exit_code"};
constexpr std::array<std::string_view, 2> kLogPatternFields = {"pattern", "indicates_health"};

HealthCheckMethod::Http read_http(const doc::LeftoverEntries& entries) {
  doc::EntriesReader e(entries, kHttpFields);
  HealthCheckMethod::Http out;
  while (auto field = e.next()) {
    if (*field == 0) out.endpoint = doc::as_string(e.value());
    // An explicit null is skipped and so reads the same as a missing key. The schema lists "null"
    // as an allowed type for this reason.
    if (*field == 1 && !e.value().is_null()) out.expected_status = as_u16_list(e.value());
  }
  // Index 0 is "endpoint", which the schema lists as required next to the tag; "expected_status"
  // is left out because it may be missing.
  e.finish({0});
  return out;
}

// Has no finish() call because its only field is optional: a block with nothing but the tag gives
// a Tcp whose port is unset.
HealthCheckMethod::Tcp read_tcp(const doc::LeftoverEntries& entries) {
  doc::EntriesReader e(entries, kTcpFields);
  HealthCheckMethod::Tcp out;
  while (auto field = e.next()) {
    if (*field == 0 && !e.value().is_null()) out.port = doc::as_u16(e.value());
  }
  return out;
}

HealthCheckMethod::Exec read_exec(const doc::LeftoverEntries& entries) {
  doc::EntriesReader e(entries, kExecFields);
  HealthCheckMethod::Exec out;
  while (auto field = e.next()) {
    if (*field == 0) out.command = doc::as_string_list(e.value());
    // The exit code goes through as_i32, so negative numbers are accepted, unlike the port and
    // status codes, which are read as 16-bit unsigned values.
    if (*field == 1 && !e.value().is_null()) out.expected_exit_code = as_i32(e.value());
  }
  e.finish({0});
  return out;
}

HealthCheckMethod::LogPattern read_log_pattern(const doc::LeftoverEntries& entries) {
  doc::EntriesReader e(entries, kLogPatternFields);
  HealthCheckMethod::LogPattern out;
  while (auto field = e.next()) {
    if (*field == 0) out.pattern = doc::as_string(e.value());
    // Without this key the member keeps its initial value, true. Null is not skipped here as it is
    // for the optional fields, and the schema accordingly allows only a boolean.
    if (*field == 1) out.indicates_health = doc::as_boolean(e.value());
  }
  e.finish({0});
  return out;
}

// ---- Component texts -----------------------------------------------------------------------------

constexpr std::string_view kConfigDescription =
    "Health check configuration with explicit method selection\n"
    "\n"
    "## Purpose\n"
    "\n"
    "Health checks proactively monitor running services to detect failures early.\n"
    "They report the service status; the restart policy decides the recovery actions.\n"
    "\n"
    "## Timing Configuration\n"
    "\n"
    "### `delay`\n"
    "Time before the first health check (startup grace period).\n"
    "- Fast-start web service: `\"0s\"`\n"
    "- Slow-start database: `\"30s\"`\n"
    "- Heavy application: `\"60s\"`\n"
    "\n"
    "### `interval`\n"
    "Time between later health checks.\n"
    "- Critical service: `\"5s\"`\n"
    "- Stable service: `\"30s\"`\n"
    "- Resource-intensive check: `\"60s\"`\n"
    "\n"
    "### `timeout`\n"
    "How long to wait for a health check response.\n"
    "- Fast HTTP check: `\"3s\"`\n"
    "- Slow command: `\"10s\"`\n"
    "\n"
    "## Scenarios\n"
    "\n"
    "### Fast static web app\n"
    "```yaml\n"
    "health_check:\n"
    "  method: http\n"
    "  delay: \"0s\"      # ready almost immediately\n"
    "  interval: \"10s\"  # regular checks\n"
    "  timeout: \"3s\"    # a static file answers fast\n"
    "```\n"
    "\n"
    "### Slow database service\n"
    "```yaml\n"
    "health_check:\n"
    "  method: tcp\n"
    "  delay: \"45s\"     # give the database time to start\n"
    "  interval: \"30s\"  # stable once running\n"
    "  timeout: \"5s\"    # connections may be slow under load\n"
    "```\n"
    "\n"
    "### Microservice with dependencies\n"
    "```yaml\n"
    "health_check:\n"
    "  method: http\n"
    "  endpoint: \"/health\"\n"
    "  delay: \"15s\"     # wait for dependencies to come up\n"
    "  interval: \"10s\"  # detect failures quickly\n"
    "  timeout: \"3s\"    # the health endpoint should answer fast\n"
    "```";

// This text and the next two become the property descriptions in HealthCheckConfig::schema().
// Their durations are samples; the defaults are the member initializers of HealthCheckConfig.
constexpr std::string_view kDelayDescription =
    "Initial delay before first health check (startup grace period)\n"
    "\n"
    "Gives the service time to initialize before it is checked for the first time.\n"
    "Use \"0s\" for fast-start services and longer values for databases and heavy applications.\n"
    "\n"
    "Examples: \"0s\", \"15s\", \"30s\", \"60s\"";

constexpr std::string_view kIntervalDescription =
    "Time between health checks (periodic check frequency)\n"
    "\n"
    "Sets how often the service's health is probed after the first check,\n"
    "balancing fast failure detection against resource usage.\n"
    "\n"
    "Examples: \"5s\", \"10s\", \"30s\", \"1m\"";

constexpr std::string_view kTimeoutDescription =
    "Maximum time to wait for health check response\n"
    "\n"
    "A check that does not complete within the timeout counts as failed.\n"
    "\n"
    "Examples: \"3s\", \"5s\", \"10s\"";

// An enum with a single value ties a schema branch to one tag. Since each branch also requires
// "method", an object can match only one branch of the oneOf; without the enum, an http block
// would match the tcp branch too.
Schema tag_property(std::string_view tag) {
  return Schema::object({{"type", "string"}, {"enum", Schema::array({tag})}});
}

// The required names are copied one by one into a schema array, because the initializer list
// cannot be placed in the object directly.
Schema method_item(std::string_view description, std::initializer_list<std::string_view> required, Schema properties) {
  Schema req = Schema::array();
  for (auto name : required) req.push(name);
  return Schema::object({{"type", "object"}, {"description", description}, {"required", req}, {"properties", properties}});
}

}  // namespace

// ---- HealthCheckMethod -------------------------------------------------------------------------

std::string_view HealthCheckMethod::tag() const {
  // Indexed by the variant's active alternative, so the order must follow the declaration of form:
  // Http is 0 and LogPattern is 3.
  static constexpr std::array<std::string_view, 4> kTags = {"http", "tcp", "exec", "logpattern"};
  return kTags[form.index()];
}

HealthCheckMethod HealthCheckMethod::deserialize(const doc::LeftoverEntries& entries) {
  doc::LeftoverEntries rest;
  // The case numbers are positions in the tag list passed here, so "tcp" leads to case 1 and the
  // default branch serves "logpattern" at position 3. The other entries arrive in rest, which the
  // chosen function reads.
  switch (doc::find_tag(entries, "method", {"http", "tcp", "exec", "logpattern"}, rest)) {
    case 0: return read_http(rest);
    case 1: return read_tcp(rest);
    case 2: return read_exec(rest);
    default: return read_log_pattern(rest);
  }
}

void HealthCheckMethod::serialize_fields(doc::JsonWriter& w) const {
  w.member("method", tag());
  if (const auto* http = std::get_if<Http>(&form)) {
    w.member("endpoint", http->endpoint);
    // An unset optional is left out rather than written as null, while a set but empty list is
    // written as []. Reading the output back therefore restores the same state.
    if (http->expected_status) {
      w.key("expected_status").begin_array();
      for (auto code : *http->expected_status) w.number(code);
      w.end_array();
    }
  } else if (const auto* tcp = std::get_if<Tcp>(&form)) {
    if (tcp->port) w.member("port", *tcp->port);
  } else if (const auto* exec = std::get_if<Exec>(&form)) {
    w.key("command").begin_array();
    // Each argument stays a separate string, so one containing spaces is not split when it is read
    // back.
    for (const auto& part : exec->command) w.string(part);
    w.end_array();
    if (exec->expected_exit_code) w.member("expected_exit_code", *exec->expected_exit_code);
  } else if (const auto* log = std::get_if<LogPattern>(&form)) {
    w.member("pattern", log->pattern).member("indicates_health", log->indicates_health);
  }
}

Schema HealthCheckMethod::schema() {
  Schema status_item = Schema::object({{"type", "integer"}, {"format", "int32"}, {"minimum", 0}});
  Schema http = method_item(
      "HTTP health check", {"endpoint", "method"},
      Schema::object({{"endpoint", doc::typed("string", "HTTP endpoint path (e.g., \"/health\", \"/\")")},
                      {"expected_status", Schema::object({{"type", Schema::array({"array", "null"})},
                                                          {"items", status_item},
                                                          {"description", "Expected HTTP status codes (defaults to [200] if not specified)"}})},
                      {"method", tag_property("http")}}));
  // Only the tag is required, in line with read_tcp, which accepts a block without a port.
  Schema tcp = method_item(
      "TCP port connectivity check", {"method"},
      Schema::object({{"port", Schema::object({{"type", Schema::array({"integer", "null"})},
                                               {"format", "int32"},
                                               {"description", "Port to check (defaults to service port if available)"},
                                               {"minimum", 0}})},
                      {"method", tag_property("tcp")}}));
  Schema exec = method_item(
      "Execute command for health check", {"command", "method"},
      Schema::object({{"command", Schema::object({{"type", "array"},
                                                  {"items", Schema::object({{"type", "string"}})},
                                                  {"description", "Command and arguments to execute"}})},
                      {"expected_exit_code", Schema::object({{"type", Schema::array({"integer", "null"})},
                                                             {"format", "int32"},
                                                             {"description", "Expected exit code (defaults to 0)"}})},
                      {"method", tag_property("exec")}}));
  Schema log = method_item(
      "Log pattern monitoring", {"pattern", "method"},
      Schema::object({{"pattern", doc::typed("string", "Regex pattern to search for in logs")},
                      {"indicates_health", doc::typed("boolean", "Whether pattern indicates health (true) or failure (false)")},
                      {"method", tag_property("logpattern")}}));
  // The branches are told apart by the one-value enum that tag_property() puts on "method".
  return Schema::object({{"oneOf", Schema::array({http, tcp, exec, log})},
                         {"description", "Health check method with method-specific configuration"}});
}

// ---- HealthCheckConfig -------------------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 4> kConfigFields = {"delay", "interval", "timeout", "retries"};
// The enumerators number the entries of kConfigFields, and deserialize switches on them. A new key
// needs a place in both, at the same position, or it would be treated as a method field.
enum ConfigField { kDelay, kInterval, kTimeout, kRetries };
}  // namespace

HealthCheckConfig HealthCheckConfig::deserialize(doc::Reader& r) {
  doc::RecordReader rec(r, "HealthCheckConfig", kConfigFields);
  // The members start with their defaults and no timing key is demanded afterwards, so a block
  // with only "method: tcp" keeps delay "0s", interval "10s", timeout "3s" and 3 retries.
  HealthCheckConfig out;
  doc::LeftoverEntries held;
  while (auto field = rec.next()) {
    switch (*field) {
      case kDelay: out.delay = r.read_text(); break;
      case kInterval: out.interval = r.read_text(); break;
      case kTimeout: out.timeout = r.read_text(); break;
      case kRetries: out.retries = doc::read_u32(r); break;
      // The tag may come after the fields it governs, so these values are captured until the whole
      // object has been read. With {"port":5432,"delay":"5s","method":"tcp"}, port and method are
      // held, delay is stored at once, and read_tcp gets the port after the loop.
      default: held.emplace_back(rec.key(), r.capture()); break;
    }
  }
  out.method = HealthCheckMethod::deserialize(held);
  return out;
}

void HealthCheckConfig::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  // Must run between begin_object() and end_object(), since it writes members without opening an
  // object. A default config comes out as
  // {"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3}.
  method.serialize_fields(w);
  w.member("delay", delay).member("interval", interval).member("timeout", timeout).member("retries", retries);
  w.end_object();
}

Schema HealthCheckConfig::schema() {
  // Carries no "required" list, because each of the four keys has a default when it is missing.
  Schema timing = Schema::object(
      {{"type", "object"},
       {"properties", Schema::object({{"delay", doc::typed("string", kDelayDescription)},
                                      {"interval", doc::typed("string", kIntervalDescription)},
                                      {"timeout", doc::typed("string", kTimeoutDescription)},
                                      {"retries", Schema::object({{"type", "integer"},
                                                                  {"format", "int32"},
                                                                  {"description", "Number of retries before marking unhealthy (0 = unlimited)"},
                                                                  {"minimum", 0}})}})}});
  // allOf applies both parts to the same object, which matches the flat layout. Neither part
  // forbids additional properties, so each tolerates the keys described by the other.
  return Schema::object(
      {{"allOf", Schema::array({doc::schema_ref("HealthCheckMethod", "Health check method and method-specific configuration"), timing})},
       {"description", kConfigDescription}});
}

// The name must equal the one given to schema_ref() in schema(), or that reference would point to
// no component.
void HealthCheckConfig::schemas(doc::SchemaList& list) { list.emplace_back("HealthCheckMethod", HealthCheckMethod::schema()); }

}  // namespace orvanta::manifest
