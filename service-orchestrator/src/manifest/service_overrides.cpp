/*
 * Reads per-service overrides from JSON, writes them back, and merges them into a manifest's
 * services. Reading works on captured values: ServiceOverrides::deserialize buffers the whole
 * object, ServiceOverride::from_value takes each member, and read_field stores one field by its
 * index. Merging starts at Manifest::apply_service_overrides, which looks each service up by name
 * and calls Service::apply_override; that runs the two merge functions over a binary service's env
 * and args. The readers throw ReadError on malformed input, while the merge steps return a Result.
 */
#include "manifest/service_overrides.h"

#include <array>

#include "manifest/manifest.h"
#include "utils/logging.h"

namespace orvanta::manifest {

using doc::BufferedValue;
using doc::ReadError;
using doc::Schema;

namespace {

// A name's position is the index read_field receives, and the array form uses the same positions,
// so reordering changes the meaning of documents that hold arrays. The array's size is also the
// longest list from_value accepts.
constexpr std::array<std::string_view, 4> kOverrideFields = {"env", "env_merge_strategy", "args", "args_merge_strategy"};
// Must follow kOverrideFields position by position: "env" is 0, "args_merge_strategy" is 3. A new
// name needs an enumerator in the same place and a case in read_field, or its value is dropped by
// the default branch.
enum OverrideField { kEnv, kEnvStrategy, kArgs, kArgsStrategy };

// The match is exact, case included, so "Replace" throws. The text form and the single-key map
// form both come through here and accept the same words.
MergeStrategy strategy_from_text(std::string_view text) {
  if (text == "merge") return MergeStrategy::Merge;
  if (text == "replace") return MergeStrategy::Replace;
  throw ReadError(doc::unknown_variant(text, {"merge", "replace"}));
}

// Sets one field and leaves the others alone, so whatever a document omits keeps the struct's
// default: empty env, empty args, Merge.
void read_field(ServiceOverride& out, int field, const BufferedValue& value) {
  switch (field) {
    case kEnv: out.env = doc::as_string_map(value); break;
    case kEnvStrategy: out.env_merge_strategy = read_merge_strategy(value); break;
    case kArgs: out.args = doc::as_string_list(value); break;
    case kArgsStrategy: out.args_merge_strategy = read_merge_strategy(value); break;
    default: break;
  }
}

}  // namespace

// ---- MergeStrategy -------------------------------------------------------------------------

std::string_view to_string(MergeStrategy strategy) { return strategy == MergeStrategy::Replace ? "replace" : "merge"; }

MergeStrategy read_merge_strategy(const BufferedValue& value) {
  switch (value.kind()) {
    case BufferedValue::Kind::text:
      return strategy_from_text(value.text());
    case BufferedValue::Kind::unsigned_integer:
      // Index 0 is Merge and 1 is Replace; 2 and above fall through to the throw below.
      if (value.as_unsigned() < 2) return value.as_unsigned() == 0 ? MergeStrategy::Merge : MergeStrategy::Replace;
      throw ReadError(doc::invalid_value(doc::describe(value), "variant index 0 <= i < 2"));
    // Refused whatever the number is: only an unsigned 0 or 1 selects by index.
    case BufferedValue::Kind::signed_integer:
      throw ReadError(doc::invalid_value(doc::describe(value), "variant index 0 <= i < 2"));
    case BufferedValue::Kind::map: {
      // {"replace": null}: the externally tagged form of a variant without content.
      const auto& members = value.map();
      // Also guards front() below, which needs at least one member.
      if (members.size() != 1) throw ReadError(doc::invalid_value("map", "map with a single key"));
      const auto& [name, content] = members.front();
      if (!name.is_text()) throw ReadError(doc::invalid_type(doc::describe(name), "variant identifier"));
      MergeStrategy strategy = strategy_from_text(name.text());
      // Checked after the name, so {"other": 1} reports the unknown name and {"merge": 1} reports
      // the content.
      if (!content.is_null()) throw ReadError(doc::invalid_type(doc::describe(content), "unit variant"));
      return strategy;
    }
    // An explicit null ends here and throws; only leaving the field out gives the default
    // strategy.
    default:
      throw ReadError(doc::invalid_type(doc::describe(value), "string or map"));
  }
}

// Lists the two words only; the index and map forms that read_merge_strategy also takes are not
// described.
Schema merge_strategy_schema() {
  return Schema::object({{"type", "string"},
                         {"description", "Merge strategy for environment variables and arguments"},
                         {"enum", Schema::array({"merge", "replace"})}});
}

// ---- ServiceOverride -----------------------------------------------------------------------

ServiceOverride ServiceOverride::from_value(const BufferedValue& value) {
  ServiceOverride out;
  if (value.is_map()) {
    doc::LeftoverEntries entries;
    entries.reserve(value.map().size());
    // Captured keys are values themselves, so each is turned into text before it is compared with
    // the field names.
    for (const auto& [key, member] : value.map()) entries.emplace_back(doc::json_key_text(key), member);
    doc::EntriesReader reader(entries, kOverrideFields);
    while (auto field = reader.next()) read_field(out, *field, reader.value());
    return out;
  }
  if (value.is_list()) {
    const auto& items = value.list();
    // Tested before any item is read, so a list of five reports its length even when its first
    // item is malformed too.
    if (items.size() > kOverrideFields.size()) {
      throw ReadError(doc::invalid_length(items.size(), "4 elements in sequence"));
    }
    // A shorter list fills fields from the front: [{"A": "1"}, "replace"] sets env and its
    // strategy, and args stays empty with Merge. An empty list gives the default override.
    for (std::size_t i = 0; i < items.size(); ++i) read_field(out, static_cast<int>(i), items[i]);
    return out;
  }
  // Null is refused as well, so {"web": null} fails the whole document rather than meaning "no
  // override".
  throw ReadError(doc::invalid_type(doc::describe(value), "struct ServiceOverride"));
}

// Env entries come out in hash-map order, so equal overrides can yield different text; compare
// them with operator==, not by their JSON.
void ServiceOverride::serialize(doc::JsonWriter& w) const {
  w.begin_object().key("env").begin_object();
  for (const auto& [key, value] : env) w.key(key).string(value);
  w.end_object().member("env_merge_strategy", to_string(env_merge_strategy)).key("args").begin_array();
  for (const auto& arg : args) w.string(arg);
  w.end_array().member("args_merge_strategy", to_string(args_merge_strategy)).end_object();
}

// Has no "required" list, in line with the reader's defaults. MergeStrategy is only referenced by
// name here; schemas() supplies its definition.
Schema ServiceOverride::schema() {
  Schema string_schema = Schema::object({{"type", "string"}});
  Schema env = Schema::object({{"type", "object"},
                               {"description", "Environment variables to merge or replace"},
                               {"additionalProperties", string_schema},
                               {"propertyNames", string_schema}});
  Schema args = Schema::object({{"type", "array"},
                                {"items", string_schema},
                                {"description", "Command-line arguments to append or replace"}});
  return Schema::object(
      {{"type", "object"},
       {"description", "Service override configuration"},
       {"properties",
        Schema::object({{"env", env},
                        {"env_merge_strategy",
                         doc::schema_ref("MergeStrategy", "Environment merge strategy (merge or replace)")},
                        {"args", args},
                        {"args_merge_strategy",
                         doc::schema_ref("MergeStrategy", "Arguments merge strategy (append or replace)")}})}});
}

void ServiceOverride::schemas(doc::SchemaList& list) { doc::add_schema(list, "MergeStrategy", merge_strategy_schema()); }

// ---- ServiceOverrides ----------------------------------------------------------------------

ServiceOverrides ServiceOverrides::deserialize(doc::Reader& r) {
  // The array form is accepted for a single override only, not for the top-level document.
  if (r.peek() != doc::ValueKind::map) r.fail_invalid_type("struct ServiceOverrides");
  // The whole object first, then its members in document order: a later duplicate name wins.
  BufferedValue document = r.capture();
  ServiceOverrides out;
  for (const auto& [key, value] : document.map()) {
    // An earlier duplicate is still parsed before it is replaced, so an error in it fails the read
    // even when the later one is valid.
    out.services.insert_or_assign(doc::json_key_text(key), ServiceOverride::from_value(value));
  }
  return out;
}

Result<ServiceOverrides, doc::DocError> ServiceOverrides::from_json(std::string_view text) {
  return doc::from_json<ServiceOverrides>(text, doc::JsonMode::document);
}

Result<ServiceOverrides, doc::DocError> ServiceOverrides::from_request_body(std::string_view body) {
  return doc::from_json<ServiceOverrides>(body, doc::JsonMode::body);
}

void ServiceOverrides::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  for (const auto& [name, service_override] : services) {
    w.key(name);
    service_override.serialize(w);
  }
  w.end_object();
}

std::string ServiceOverrides::to_json() const {
  std::string out;
  doc::JsonWriter w(out);
  serialize(w);
  return out;
}

Schema ServiceOverrides::schema() {
  return Schema::object({{"type", "object"},
                         {"description", "Service-specific runtime overrides (device-specific overrides)"},
                         {"additionalProperties", doc::schema_ref("ServiceOverride", "Per-service configuration overrides")}});
}

// ---- Merging -------------------------------------------------------------------------------

StringMap merge_override_env(const ServiceOverride& service_override, StringMap base) {
  // With base {A=1, B=2} and override {B=3, C=4}, replace gives {B=3, C=4} and merge gives {A=1,
  // B=3, C=4}. Replace with an empty env clears the service's environment.
  if (service_override.env_merge_strategy == MergeStrategy::Replace) return service_override.env;
  for (const auto& [key, value] : service_override.env) base.insert_or_assign(key, value);
  return base;
}

std::vector<std::string> merge_override_args(const ServiceOverride& service_override, std::vector<std::string> base) {
  if (service_override.args_merge_strategy == MergeStrategy::Replace) return service_override.args;
  // Nothing is deduplicated: base ["-v"] with override ["-v"] gives ["-v", "-v"]. Applying the
  // same override twice therefore appends its args twice, whereas a repeated env merge changes
  // nothing.
  base.insert(base.end(), service_override.args.begin(), service_override.args.end());
  return base;
}

Result<void> Service::apply_override(const ServiceOverride& service_override) {
  auto* binary = config.as_binary();
  if (!binary) {
    logging::logger("orvanta::manifest::service")
        .warn("Service overrides do not apply to Static services (service: {})", name);
    return {};
  }
  // The old map is moved into the by-value parameter and the result assigned straight back, so the
  // field is never left in its moved-from state. Env and args follow their own strategies
  // independently.
  binary->env = merge_override_env(service_override, std::move(binary->env));
  binary->args = merge_override_args(service_override, std::move(binary->args));
  return {};
}

Result<void> Manifest::apply_service_overrides(const ServiceOverrides& overrides) {
  // The visiting order is unspecified but does not affect the merged values, since each name
  // occurs once and touches only its own service.
  for (const auto& [name, service_override] : overrides.services) {
    auto it = services.find(name);
    // An override for a service the manifest does not contain is skipped without a message.
    if (it == services.end()) continue;
    if (auto applied = it->second.apply_override(service_override); !applied) return applied;
  }
  return {};
}

}  // namespace orvanta::manifest
