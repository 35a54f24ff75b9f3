// `Manifest`: the root record of a manifest document (version, services by name, where it was
// loaded from, when it was applied). One record serves the raw form an author writes and the
// resolved form the reconciler runs. A plain value; every copy is deep.
//
// Three readers share one set of record rules: manifest text (JSON, or YAML) and stored bytes must
// hold nothing but the document ("trailing characters" otherwise); request bodies are not examined
// past the document and record the path of a failing value. In JSON the record may also be an
// array [version, services, source, applied_at]. The writer produces compact JSON with absent
// fields left out and `applied_at` in UTC ("Z"). Only form and types are checked here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "document/json_writer.h"
#include "document/reader.h"
#include "document/schema.h"
#include "document/time.h"
#include "error.h"
#include "manifest/service.h"

namespace orvanta::manifest {

// Service name to service. Unordered: later duplicate keys replace earlier ones, and the order in
// which services are written or visited is unspecified.
using ServiceMap = std::unordered_map<std::string, Service>;

struct ManifestContext;   // manifest/processing.h
struct ServiceOverrides;  // manifest/service_overrides.h

ServiceMap deserialize_service_map(doc::Reader& r);

struct Manifest {
  std::string version;
  ServiceMap services;
  std::optional<std::string> source;       // file path or URL it was loaded from
  std::optional<doc::UtcTime> applied_at;  // set when saved in the history

  static Manifest deserialize(doc::Reader& r);

  // Manifest text and stored bytes: the whole input must be one JSON document.
  static Result<Manifest, doc::DocError> from_json(std::string_view text);
  static Result<Manifest, doc::DocError> from_stored_bytes(std::string_view bytes) { return from_json(bytes); }
  // Manifest text in YAML.
  static Result<Manifest, doc::DocError> from_yaml(std::string_view text);
  // An API request body: text after the document is not examined; the error carries the path.
  static Result<Manifest, doc::DocError> from_request_body(std::string_view body);

  void serialize(doc::JsonWriter& w) const;
  std::string to_json() const;

  static doc::Schema schema();
  // Appends ("Service", ..) and everything Service::schemas appends.
  static void schemas(doc::SchemaList& list);

  // ---- Processing (manifest/processing.cpp, platform_variants.cpp, rendering.cpp,
  // service_overrides.cpp) ----

  // Manifest text (JSON, else YAML) to a validated manifest; empty service names take their keys.
  static Result<Manifest> parse(std::string_view text);
  // Structural checks: version, service names, services, dependencies, cycles (Manifest errors).
  Result<void> validate() const;
  // Fills empty names and labels and applies every service's variant for `platform`.
  Manifest& select_platform_variants(const Platform& platform);
  // Merges the overrides into the services they name; unknown names are skipped.
  Result<void> apply_service_overrides(const ServiceOverrides& overrides);
  // Renders every service's template fields with the context's host and orchestrator values.
  Result<void> render_templates(const ManifestContext& context);

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace orvanta::manifest
