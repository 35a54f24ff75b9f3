// Per-service overrides of a binary service's environment and arguments, kept by the orchestrator
// apart from the manifest (device-specific settings) and merged into each resolved manifest after
// platform variants are chosen and before templates are rendered.
//
// Document: a JSON object from service name to override, each override an object with "env",
// "env_merge_strategy", "args" and "args_merge_strategy" (all optional when read, all four always
// written, in that order; an array of up to four values in that order is also read). A strategy
// is "merge" (the default: env entries inserted over the service's, args appended) or "replace"
// (the override's env or args stand alone, even when empty). The top-level object is read whole
// before its members are, so every member error is reported after the document; a name given
// twice keeps its last value. Static services are never changed: they get a warning instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "document/json_writer.h"
#include "document/reader.h"
#include "document/schema.h"
#include "document/value.h"
#include "error.h"
#include "manifest/service.h"

namespace orvanta::manifest {

enum class MergeStrategy : std::uint8_t { Merge, Replace };

// "merge" or "replace".
std::string_view to_string(MergeStrategy strategy);
// A strategy from a captured value: the text "merge" or "replace", the index 0 or 1, or an object
// {"merge": null} / {"replace": null}. Throws doc::ReadError with the reader's wording.
MergeStrategy read_merge_strategy(const doc::BufferedValue& value);
doc::Schema merge_strategy_schema();

struct ServiceOverride {
  StringMap env;
  MergeStrategy env_merge_strategy = MergeStrategy::Merge;
  std::vector<std::string> args;
  MergeStrategy args_merge_strategy = MergeStrategy::Merge;

  // Reads one override from a captured value; throws doc::ReadError.
  static ServiceOverride from_value(const doc::BufferedValue& value);
  static ServiceOverride deserialize(doc::Reader& r) { return from_value(r.capture()); }
  // The object with all four members.
  void serialize(doc::JsonWriter& w) const;

  static doc::Schema schema();
  // Appends ("MergeStrategy", merge_strategy_schema()).
  static void schemas(doc::SchemaList& list);

  friend bool operator==(const ServiceOverride&, const ServiceOverride&) = default;
};

struct ServiceOverrides {
  std::unordered_map<std::string, ServiceOverride> services;

  static ServiceOverrides deserialize(doc::Reader& r);
  // The stored document (only white space may follow it).
  static Result<ServiceOverrides, doc::DocError> from_json(std::string_view text);
  // An API request body.
  static Result<ServiceOverrides, doc::DocError> from_request_body(std::string_view body);

  void serialize(doc::JsonWriter& w) const;
  std::string to_json() const;

  static doc::Schema schema();

  friend bool operator==(const ServiceOverrides&, const ServiceOverrides&) = default;
};

// The service's environment after the override: the override's map alone (replace) or the base
// with the override's entries inserted over it (merge).
StringMap merge_override_env(const ServiceOverride& service_override, StringMap base);
// The service's arguments after the override: the override's list alone (replace) or the base
// followed by the override's list (merge).
std::vector<std::string> merge_override_args(const ServiceOverride& service_override, std::vector<std::string> base);

}  // namespace orvanta::manifest
