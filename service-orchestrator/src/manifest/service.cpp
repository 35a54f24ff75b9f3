/*
 * Reads, writes and describes services, their platform variants and the type-specific part both
 * carry. That part is flattened: its keys sit directly beside those of the service, so reading
 * takes two passes. The first handles the known fields and buffers every other key with its value;
 * the second finds `type` among the buffered entries and reads the rest as a binary or static
 * config. A service must have a valid config, whereas a variant simply goes without one. Writing
 * mirrors this by adding the config's members to the object its owner has already opened.
 */
#include "manifest/service.h"

#include <array>

#include "document/duration.h"

namespace orvanta::manifest {
namespace {

using doc::BufferedValue;
using doc::Schema;

Schema string_schema() { return Schema::object({{"type", "string"}}); }

// Widens a plain type so that null matches too: "integer" becomes ["integer", "null"].
Schema nullable(std::string_view type) { return Schema::array({type, "null"}); }

Schema string_map_schema(std::string_view description) {
  return Schema::object({{"type", "object"},
                         {"description", description},
                         {"additionalProperties", string_schema()},
                         {"propertyNames", string_schema()}});
}

// {"oneOf": [{"type": "null"}, {"$ref": .., "description": ..}]}: the description stays on the
// reference, where the field's documentation belongs.
Schema null_or_ref(std::string_view name, std::string_view description) {
  // A reference has no type of its own that could be widened as `nullable` does, so null becomes a
  // separate branch.
  return Schema::object({{"oneOf", Schema::array({Schema::object({{"type", "null"}}), doc::schema_ref(name, description)})}});
}

// Needs an open object in the writer, since it adds one member to it. An empty map is still
// written, as {}.
void write_string_map(doc::JsonWriter& w, std::string_view key, const StringMap& map) {
  w.key(key).begin_object();
  for (const auto& [k, v] : map) w.member(k, v);
  w.end_object();
}

void write_string_list(doc::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& item : list) w.string(item);
  w.end_array();
}

// ---- ServiceConfig reading ---------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kBinaryFields = {"port", "binary", "env", "args"};
// The enumerators are unscoped and share one namespace with the other field enums here, which is
// why they carry a prefix: `port` needs both `kBinaryPort` and `kStaticPort`. Their order has to
// match the name table above.
enum BinaryField { kBinaryPort, kBinaryPath, kBinaryEnv, kBinaryArgs };
constexpr std::array<std::string_view, 5> kStaticFields = {"port", "root_path", "index_file", "spa_mode",
                                                           "runtime_config"};
enum StaticField { kStaticPort, kRootPath, kIndexFile, kSpaMode, kRuntimeConfig };

// Works on buffered entries, not on the live reader, so an ignored entry needs no skip. No field
// is required: a binary service with only its `type` gets a config made of defaults.
ServiceConfig::Binary visit_binary_config(const doc::LeftoverEntries& entries) {
  doc::EntriesReader e(entries, kBinaryFields);
  ServiceConfig::Binary out;
  while (auto field = e.next()) {
    const BufferedValue& v = e.value();
    switch (*field) {
      // Null means no port here, unlike in the static form. The value is wrapped in an optional
      // because both branches of the conditional need a common type.
      case kBinaryPort: out.port = v.is_null() ? std::nullopt : std::optional(doc::as_u16(v)); break;
      case kBinaryPath: out.binary = v.is_null() ? std::nullopt : std::optional(doc::as_string(v)); break;
      case kBinaryEnv: out.env = doc::as_string_map(v); break;
      case kBinaryArgs: out.args = doc::as_string_list(v); break;
      default: break;  // keys of the containing record or of the other form
    }
  }
  return out;
}

// Differs from the binary form in that the port is mandatory and null gets no special treatment in
// any field. Omitted fields keep the defaults of `Static`.
ServiceConfig::Static visit_static_config(const doc::LeftoverEntries& entries) {
  doc::EntriesReader e(entries, kStaticFields);
  ServiceConfig::Static out;
  while (auto field = e.next()) {
    const BufferedValue& v = e.value();
    switch (*field) {
      case kStaticPort: out.port = doc::as_u16(v); break;
      case kRootPath: out.root_path = doc::as_string(v); break;
      case kIndexFile: out.index_file = doc::as_string(v); break;
      case kSpaMode: out.spa_mode = doc::as_boolean(v); break;
      case kRuntimeConfig: out.runtime_config = doc::as_string_map(v); break;
      default: break;
    }
  }
  // Can only run after the loop, when it is known which fields occurred. Without it a static
  // config lacking a port would pass with the member's initial value.
  e.finish({kStaticPort});
  return out;
}

// ---- Component texts -----------------------------------------------------------------------------

constexpr std::string_view kServiceConfigDescription =
    "Service type-specific configuration\n"
    "\n"
    "This enum contains the configuration fields specific to each service type.\n"
    "It ensures type safety by preventing invalid combinations of fields.";

constexpr std::string_view kRuntimeConfigDescription =
    "Runtime configuration for static services (served at /config.json)\n"
    "Supports environment variable substitution: ${VAR_NAME:-default_value}";

constexpr std::string_view kServiceDescription =
    "Service ready for execution\n"
    "\n"
    "This is the resolved form of a service after:\n"
    "- Platform-specific variant selection\n"
    "- Template variable substitution\n"
    "- Configuration merging\n"
    "\n"
    "Unlike ServiceWithVariants, this type has no variants - it's ready to run.";

constexpr std::string_view kDependsOnDescription =
    "Services that must be healthy before this service starts\n"
    "\n"
    "During reconciliation, the orchestrator will wait for all\n"
    "dependencies to be healthy before starting this service.\n"
    "Dependencies are specified by service name.";

constexpr std::string_view kVariantDescription =
    "Platform-specific service variant\n"
    "\n"
    "Variants allow platform-specific overrides of service configuration.\n"
    "All fields are optional - if not provided, the base service configuration is used.";

}  // namespace

// These words are also the tags `ServiceConfig::deserialize` looks for, so a written `type` can be
// read back.
std::string_view to_string(ServiceType type) { return type == ServiceType::Binary ? "binary" : "static"; }

std::string default_root_path() { return "/"; }
std::string default_index_file() { return "index.html"; }

// ---- ServiceConfig -----------------------------------------------------------------------------

std::optional<std::uint16_t> ServiceConfig::port() const {
  // A config holds one of two forms, so a null from `as_binary` means `as_static` is valid. The
  // result is empty only for a binary service without a port; a static one always has a value.
  if (const auto* b = as_binary()) return b->port;
  return as_static()->port;
}

// The position of `type` among the keys does not matter, because all entries are buffered before
// this runs. For `port: 8080` followed by `type: static`, the tag is found first and the port is
// then read from `rest`.
ServiceConfig ServiceConfig::deserialize(const doc::LeftoverEntries& entries) {
  doc::LeftoverEntries rest;
  // The result is the position in the list of names, so 0 stands for "binary" and the order of
  // that list decides which reader runs. `rest` is filled by this call and must not be used before
  // it.
  if (doc::find_tag(entries, "type", {"binary", "static"}, rest) == 0) return visit_binary_config(rest);
  return visit_static_config(rest);
}

// Turns any read error into "no config": a missing `type`, an unknown one and a bad field value
// all give the same empty result. Other exceptions pass through.
std::optional<ServiceConfig> ServiceConfig::deserialize_optional(const doc::LeftoverEntries& entries) {
  try {
    return deserialize(entries);
  } catch (const doc::ReadError&) {
    return std::nullopt;
  }
}

// Writes members only, without opening or closing an object, so the caller must have one open.
// This keeps the keys on the level where `deserialize` expects them.
void ServiceConfig::serialize(doc::JsonWriter& w) const {
  w.member("type", to_string(service_type()));
  if (const auto* b = as_binary()) {
    // An unset port or binary is omitted, while `env` and `args` are written even when empty.
    if (b->port) w.member("port", *b->port);
    if (b->binary) w.member("binary", *b->binary);
    write_string_map(w, "env", b->env);
    write_string_list(w, "args", b->args);
  } else {
    const Static& s = *as_static();
    w.member("port", s.port).member("root_path", s.root_path).member("index_file", s.index_file);
    w.member("spa_mode", s.spa_mode);
    write_string_map(w, "runtime_config", s.runtime_config);
  }
}

// Two alternatives told apart by `type`, whose enum holds a single word in each. The required
// lists follow the readers: `type` alone for binary, `type` and `port` for static.
Schema ServiceConfig::schema() {
  Schema binary = Schema::object(
      {{"type", "object"},
       {"description", "Binary executable service configuration"},
       {"required", Schema::array({"type"})},
       {"properties", Schema::object({{"port", Schema::object({{"type", nullable("integer")},
                                                               {"format", "int32"},
                                                               {"description", "Port number (optional for binary services)"},
                                                               {"minimum", 0}})},
                                      {"binary", doc::typed(nullable("string"), "Binary path within source")},
                                      {"env", string_map_schema("Environment variables")},
                                      {"args", Schema::object({{"type", "array"},
                                                               {"items", string_schema()},
                                                               {"description", "Command-line arguments"}})},
                                      {"type", Schema::object({{"type", "string"}, {"enum", Schema::array({"binary"})}})}})}});
  Schema site = Schema::object(
      {{"type", "object"},
       {"description", "Static file serving service configuration"},
       {"required", Schema::array({"port", "type"})},
       {"properties", Schema::object({{"port", Schema::object({{"type", "integer"},
                                                               {"format", "int32"},
                                                               {"description", "Port number (required for static services)"},
                                                               {"minimum", 0}})},
                                      {"root_path", doc::typed("string", "Root path for static file serving")},
                                      {"index_file", doc::typed("string", "Index file for static serving")},
                                      {"spa_mode", doc::typed("boolean", "SPA mode for client-side routing")},
                                      {"runtime_config", string_map_schema(kRuntimeConfigDescription)},
                                      {"type", Schema::object({{"type", "string"}, {"enum", Schema::array({"static"})}})}})}});
  return Schema::object({{"oneOf", Schema::array({binary, site})}, {"description", kServiceConfigDescription}});
}

// ---- ServiceVariant ----------------------------------------------------------------------------

namespace {
// Keys that are not listed here go to the config reader. Adding a name that a config also uses,
// such as `port`, would keep it from ever reaching the config.
constexpr std::array<std::string_view, 4> kVariantFields = {"source", "resources", "health_check", "restart"};
enum VariantField { kVariantSource, kVariantResources, kVariantHealthCheck, kVariantRestart };

// An optional block: absent for null (in YAML also an empty value and the null words).
template <typename T>
std::optional<T> read_optional_block(doc::Reader& r) {
  // The check comes first so that null gives an absent block and is not handed to the block's own
  // reader. Peeking consumes nothing, hence the skip.
  if (r.peek_absent()) {
    r.skip();
    return std::nullopt;
  }
  return T::deserialize(r);
}
}  // namespace

// Nothing is required, so an empty variant is valid and overrides nothing. A block that is present
// starts from its own defaults, not from the base service: a variant with only `restart:
// {attempts: 5}` also carries mode Limited and the default delays.
ServiceVariant ServiceVariant::deserialize(doc::Reader& r) {
  doc::RecordReader rec(r, "ServiceVariant", kVariantFields);
  ServiceVariant out;
  doc::LeftoverEntries leftovers;
  while (auto field = rec.next()) {
    switch (*field) {
      case kVariantSource: out.source = doc::read_optional_string(r); break;
      case kVariantResources: out.resources = read_optional_block<ResourceConfig>(r); break;
      case kVariantHealthCheck: out.health_check = read_optional_block<HealthCheckConfig>(r); break;
      case kVariantRestart: out.restart = read_optional_block<RestartConfig>(r); break;
      // The value is captured while the reader stands on it, since the config can be read only
      // once all keys have been seen.
      default: leftovers.emplace_back(rec.key(), r.capture()); break;
    }
  }
  // Type-specific overrides count only together with `type`. A variant that sets just `env` has no
  // tag to select a form, so it gets no config and the `env` entry is dropped.
  out.config = ServiceConfig::deserialize_optional(leftovers);
  return out;
}

// Only what is set is written, with the config's members last and on the same level as the others.
// A variant with nothing set gives {}.
void ServiceVariant::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  if (source) w.member("source", *source);
  if (resources) resources->serialize(w.key("resources"));
  if (health_check) health_check->serialize(w.key("health_check"));
  if (restart) restart->serialize(w.key("restart"));
  if (config) config->serialize(w);
  w.end_object();
}

// Expects a map; the caller deals with null beforehand. The keys are taken as they are, with no
// check against known platforms.
VariantMap deserialize_variant_map(doc::Reader& r) {
  r.begin_map("a map");
  VariantMap out;
  std::string key;
  while (r.next_key(key, "a string")) {
    ServiceVariant variant = ServiceVariant::deserialize(r);
    // A platform that occurs twice keeps the later variant as a whole; the two are not merged. The
    // key is not moved from, because the loop reads the next one into the same string.
    out.insert_or_assign(key, std::move(variant));
  }
  return out;
}

Schema ServiceVariant::schema() {
  Schema item = Schema::object(
      {{"type", "object"},
       {"properties", Schema::object({{"source", doc::typed(nullable("string"), "Source override")},
                                      {"resources", null_or_ref("ResourceConfig", "Resource constraints override")},
                                      {"health_check", null_or_ref("HealthCheckConfig", "Health check override")},
                                      {"restart", null_or_ref("RestartConfig", "Restart policy override")}})}});
  // `allOf` expresses the flattening: one object has to satisfy the config part and the variant's
  // own properties at once. The config part admits null because a variant may have none.
  return Schema::object(
      {{"allOf", Schema::array({null_or_ref("ServiceConfig", "Type-specific configuration overrides"), item})},
       {"description", kVariantDescription}});
}

// Adds the targets of the references in `schema`, followed by the components those blocks refer to
// in turn. `ServiceVariant` itself is left to the caller.
void ServiceVariant::schemas(doc::SchemaList& list) {
  list.emplace_back("ResourceConfig", ResourceConfig::schema());
  list.emplace_back("HealthCheckConfig", HealthCheckConfig::schema());
  list.emplace_back("RestartConfig", RestartConfig::schema());
  list.emplace_back("ServiceConfig", ServiceConfig::schema());
  HealthCheckConfig::schemas(list);
  RestartConfig::schemas(list);
}

// ---- Service -----------------------------------------------------------------------------------

namespace {
// The order must match `ServiceField` below, from `name` at 0 to `variants` at 9, because the
// record reader reports fields by position.
constexpr std::array<std::string_view, 10> kServiceFields = {
    "name", "label", "description", "source", "resources", "health_check", "restart", "shutdown_timeout",
    "depends_on", "variants"};
enum ServiceField {
  kName, kLabel, kDescription, kSource, kResources, kHealthCheck, kRestart, kShutdownTimeout, kDependsOn, kVariants
};
}  // namespace

// Strict where a variant is lenient: the config must be readable, and `resources`, `health_check`
// and `restart` go straight to their readers without a null check. Blocks that do not occur keep
// their defaults.
Service Service::deserialize(doc::Reader& r) {
  doc::RecordReader rec(r, "Service", kServiceFields);
  Service out;
  doc::LeftoverEntries leftovers;
  while (auto field = rec.next()) {
    switch (*field) {
      case kName: out.name = r.read_text(); break;
      case kLabel: out.label = r.read_text(); break;
      case kDescription: out.description = doc::read_optional_string(r); break;
      case kSource: out.source = r.read_text(); break;
      case kResources: out.resources = ResourceConfig::deserialize(r); break;
      case kHealthCheck: out.health_check = HealthCheckConfig::deserialize(r); break;
      case kRestart: out.restart = RestartConfig::deserialize(r); break;
      case kShutdownTimeout: out.shutdown_timeout = r.read_text(); break;
      case kDependsOn: out.depends_on = doc::read_string_list(r); break;
      case kVariants:
        // Null and a missing key both leave `variants` unset. An empty map is different: it is
        // stored and written back as {}.
        if (r.peek_absent()) {
          r.skip();
        } else {
          out.variants = deserialize_variant_map(r);
        }
        break;
      default: leftovers.emplace_back(rec.key(), r.capture()); break;
    }
  }
  // `name` is not required, so a block without one keeps the member's default. The check runs
  // before the config is read, so a missing label or source is reported ahead of an error in the
  // type-specific fields.
  rec.finish({kLabel, kSource});
  out.config = ServiceConfig::deserialize(leftovers);
  return out;
}

void Service::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  serialize_fields(w);
  w.end_object();
}

// Split from `serialize` so that the members can also be written into an object that someone else
// opens and closes. An object must be open when it is called.
void Service::serialize_fields(doc::JsonWriter& w) const {
  w.member("name", name).member("label", label);
  if (description) w.member("description", *description);
  w.member("source", source);
  resources.serialize(w.key("resources"));
  health_check.serialize(w.key("health_check"));
  restart.serialize(w.key("restart"));
  w.member("shutdown_timeout", shutdown_timeout);
  // An empty dependency list is left out entirely, unlike the empty `env` and `args` of a binary
  // config.
  if (!depends_on.empty()) write_string_list(w, "depends_on", depends_on);
  if (variants) {
    w.key("variants").begin_object();
    for (const auto& [platform, variant] : *variants) variant.serialize(w.key(platform));
    w.end_object();
  }
  // The config goes directly into the service's object, with no key of its own. Its member names
  // therefore must not clash with those written above.
  config.serialize(w);
}

// The writer appends to `out`, so the string has to outlive it and is complete only once
// `serialize` has returned.
std::string Service::to_json() const {
  std::string out;
  doc::JsonWriter w(out);
  serialize(w);
  return out;
}

// The text is parsed on each call and not checked when the service is read. One that is not a
// valid duration gives 5 seconds here instead of an error.
std::chrono::nanoseconds Service::shutdown_timeout_duration() const {
  return doc::parse_duration_or(shutdown_timeout, std::chrono::seconds(5));
}

// The properties are set one by one so that each required name is pushed right beside its
// property. The result must agree with the `finish` call in `deserialize`: `label` and `source`,
// but not `name`.
Schema Service::schema() {
  Schema required = Schema::array();
  Schema props = Schema::object();
  props.set("name", doc::typed("string", "Service name (key from manifest)"));
  props.set("label", doc::typed("string", "Display label (from manifest or auto-generated)"));
  required.push("label");
  props.set("description", doc::typed(nullable("string"), "Service description"));
  props.set("source", doc::typed("string", "Source URL or path"));
  required.push("source");
  props.set("resources", doc::schema_ref("ResourceConfig", "Resource constraints"));
  props.set("health_check", doc::schema_ref("HealthCheckConfig", "Health check configuration"));
  props.set("restart", doc::schema_ref("RestartConfig", "Restart policy"));
  props.set("shutdown_timeout", doc::typed("string", "Graceful shutdown timeout (default: \"5s\")"));
  props.set("depends_on", Schema::object({{"type", "array"}, {"items", string_schema()}, {"description", kDependsOnDescription}}));
  props.set("variants", Schema::object({{"type", nullable("object")},
                                        {"description", "Platform variants (optional - None means resolved)"},
                                        {"additionalProperties", doc::schema_ref("ServiceVariant")},
                                        {"propertyNames", string_schema()}}));
  // As for a variant, `allOf` joins the config and the service's own fields in one flat object.
  // Here the config is a plain reference without a null branch, because a service cannot do
  // without it.
  Schema item = Schema::object({{"type", "object"}, {"required", required}, {"properties", props}});
  return Schema::object({{"allOf", Schema::array({doc::schema_ref("ServiceConfig", "Type-specific configuration"), item})},
                         {"description", kServiceDescription}});
}

// Some names are appended more than once: `ServiceVariant::schemas` adds `ResourceConfig`,
// `HealthCheckConfig`, `RestartConfig` and `ServiceConfig` again, and `RestartMode` comes in
// through both paths. The repeated entries are built by the same functions, but code that consumes
// the list has to expect them.
void Service::schemas(doc::SchemaList& list) {
  list.emplace_back("ResourceConfig", ResourceConfig::schema());
  list.emplace_back("HealthCheckConfig", HealthCheckConfig::schema());
  list.emplace_back("RestartConfig", RestartConfig::schema());
  list.emplace_back("ServiceVariant", ServiceVariant::schema());
  list.emplace_back("ServiceConfig", ServiceConfig::schema());
  HealthCheckConfig::schemas(list);
  RestartConfig::schemas(list);
  ServiceVariant::schemas(list);
}

}  // namespace orvanta::manifest
