// The service records of a manifest: `Service`, its type configuration `ServiceConfig` (binary or
// static) and its per-platform `ServiceVariant`s. Plain values that own all their parts (every
// copy is deep), read from JSON and YAML through the document layer, written as compact JSON with
// keys in declaration order, and described by their OpenAPI components.
//
// The type configuration has no object of its own: its tag "type" and its fields stand among the
// service's (or variant's) keys. Readers take their own keys and hand every other entry, in order,
// to ServiceConfig::deserialize. A service's configuration is required; a variant whose type keys
// do not form a valid configuration simply has none. Errors of a service therefore come in this
// order: errors inside the object, missing "label", missing "source", configuration errors.
//
// The readers check form and types only; names, ports and dependencies are validated later.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "document/json_writer.h"
#include "document/reader.h"
#include "document/schema.h"
#include "document/value.h"
#include "error.h"
#include "manifest/health_check.h"
#include "manifest/restart_config.h"

namespace orvanta::manifest {

struct Platform;         // manifest/platform_variants.h
struct TemplateContext;  // manifest/rendering.h
struct ServiceOverride;  // manifest/service_overrides.h

enum class ServiceType : std::uint8_t { Binary, Static };

// "binary" or "static", the same words as the tag.
std::string_view to_string(ServiceType type);

std::string default_root_path();   // "/"
std::string default_index_file();  // "index.html"

// Entries are unordered; nothing may rely on the order in which they are written or visited.
using StringMap = std::unordered_map<std::string, std::string>;

struct ServiceConfig {
  struct Binary {
    std::optional<std::uint16_t> port;
    std::optional<std::string> binary;  // executable path within the extracted source
    StringMap env;
    std::vector<std::string> args;
    friend bool operator==(const Binary&, const Binary&) = default;
  };
  struct Static {
    std::uint16_t port = 0;
    std::string root_path = default_root_path();
    std::string index_file = default_index_file();
    bool spa_mode = false;
    StringMap runtime_config;  // published to the site as "/config.json"
    friend bool operator==(const Static&, const Static&) = default;
  };

  std::variant<Binary, Static> form;

  ServiceConfig() = default;  // binary, every field at its default
  ServiceConfig(Binary b) : form(std::move(b)) {}
  ServiceConfig(Static s) : form(std::move(s)) {}

  ServiceType service_type() const { return form.index() == 0 ? ServiceType::Binary : ServiceType::Static; }
  const Binary* as_binary() const { return std::get_if<Binary>(&form); }
  Binary* as_binary() { return std::get_if<Binary>(&form); }
  const Static* as_static() const { return std::get_if<Static>(&form); }
  Static* as_static() { return std::get_if<Static>(&form); }
  // The configured port: optional for a binary service, always present for a static site.
  std::optional<std::uint16_t> port() const;

  // The required form: finds "type" anywhere among the entries (tag errors come before any field
  // error), then reads that form's fields; entries the form does not use are ignored.
  static ServiceConfig deserialize(const doc::LeftoverEntries& entries);
  // The optional form: any failure gives absent, and its message is dropped.
  static std::optional<ServiceConfig> deserialize_optional(const doc::LeftoverEntries& entries);
  // Writes "type" and the form's fields into the object the caller has open.
  void serialize(doc::JsonWriter& w) const;

  static doc::Schema schema();

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// A partial service for one platform: each present field replaces the service's field as a whole.
struct ServiceVariant {
  std::optional<std::string> source;
  std::optional<ResourceConfig> resources;
  std::optional<HealthCheckConfig> health_check;
  std::optional<RestartConfig> restart;
  std::optional<ServiceConfig> config;  // flattened

  static ServiceVariant deserialize(doc::Reader& r);
  void serialize(doc::JsonWriter& w) const;

  static doc::Schema schema();
  static void schemas(doc::SchemaList& list);

  friend bool operator==(const ServiceVariant&, const ServiceVariant&) = default;
};

// Platform key ("linux", "linux-amd64", ...) to variant. Keys are not validated.
using VariantMap = std::unordered_map<std::string, ServiceVariant>;

// The value of "variants": a map whose later duplicate keys replace earlier ones.
VariantMap deserialize_variant_map(doc::Reader& r);

struct Service {
  std::string name;  // may be empty in a document; filled from the map key later
  std::string label;
  std::optional<std::string> description;
  std::string source;
  ResourceConfig resources;
  HealthCheckConfig health_check;
  RestartConfig restart;
  std::string shutdown_timeout = "5s";
  std::vector<std::string> depends_on;
  std::optional<VariantMap> variants;  // absent in a resolved service; present and empty is kept
  ServiceConfig config;                // flattened, written last

  static Service deserialize(doc::Reader& r);
  // The service as one object.
  void serialize(doc::JsonWriter& w) const;
  // The same entries into an object the caller has open and closes itself.
  void serialize_fields(doc::JsonWriter& w) const;
  std::string to_json() const;

  ServiceType service_type() const { return config.service_type(); }
  // The shutdown timeout as a duration; 5 seconds when the text does not parse.
  std::chrono::nanoseconds shutdown_timeout_duration() const;

  static doc::Schema schema();
  static void schemas(doc::SchemaList& list);

  // ---- Processing (manifest/processing.cpp, platform_variants.cpp, hashes.cpp, rendering.cpp,
  // service_overrides.cpp) ----

  // Structural checks of one service (Manifest errors, first failure wins).
  Result<void> validate() const;
  // A copy with the variant for `platform` applied and no variants left.
  Service resolve_for_platform(const Platform& platform) const;
  // Lower-case hex SHA-256 of source, type and type configuration (64 characters).
  std::string runtime_hash() const;
  // The first 16 hex digits of the SHA-256 of `source`.
  std::string source_hash() const;
  // Renders the template fields in place; the first failure is a Template error naming the field.
  Result<void> render_templates(const TemplateContext& context);
  // Merges an override into a binary service; a static service is left alone with a warning.
  Result<void> apply_override(const ServiceOverride& service_override);

  friend bool operator==(const Service&, const Service&) = default;
};

}  // namespace orvanta::manifest
