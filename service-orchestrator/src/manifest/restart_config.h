// Restart and resource settings of a service: `RestartConfig` (with `RestartMode`) and
// `ResourceConfig`. Plain values read from JSON and YAML manifests through the document layer,
// written back as compact JSON and described by their OpenAPI components.
//
// A restart block takes a per-field default for every missing key; in JSON it may also be an array
// of its values in field order (missing trailing values take their defaults). A resource block has
// three optional settings and is never null in a service; in JSON it may be an array of exactly
// its three values. Nothing here interprets the duration texts or the resource amounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "document/json_writer.h"
#include "document/reader.h"
#include "document/schema.h"
#include "error.h"

namespace orvanta::manifest {

enum class RestartMode : std::uint8_t { Never, Limited, Always };

// "never", "limited", "always": the form used in documents and JSON output.
std::string_view to_string(RestartMode mode);
// "Never", "Limited", "Always": the form log texts show.
std::string_view debug_name(RestartMode mode);

// A mode: the text "never", "limited" or "always"; in JSON also the object {"<mode>": null}, in
// YAML also a tag naming the mode on an empty or null value (`mode: !always`).
RestartMode read_restart_mode(doc::Reader& r);
doc::Schema restart_mode_schema();

std::string default_restart_delay();      // "15s"
std::string default_restart_max_delay();  // "5m"

struct RestartConfig {
  RestartMode mode = RestartMode::Limited;
  std::uint32_t attempts = 3;
  std::string delay = default_restart_delay();
  std::string max_delay = default_restart_max_delay();

  static RestartConfig deserialize(doc::Reader& r);
  // {"mode":..,"attempts":..,"delay":..,"max_delay":..}, always all four.
  void serialize(doc::JsonWriter& w) const;

  static doc::Schema schema();
  // Appends ("RestartMode", restart_mode_schema()).
  static void schemas(doc::SchemaList& list);

  // Both delays must be duration texts; a failure is a Config error naming the field and value
  // (defined in manifest/processing.cpp).
  Result<void> validate() const;

  friend bool operator==(const RestartConfig&, const RestartConfig&) = default;
};

struct ResourceConfig {
  std::optional<std::string> memory;
  std::optional<float> cpu;
  std::optional<std::string> disk;

  static ResourceConfig deserialize(doc::Reader& r);
  // The present settings only; {} when none is set. A cpu that is not finite is written as null.
  void serialize(doc::JsonWriter& w) const;

  static doc::Schema schema();

  friend bool operator==(const ResourceConfig&, const ResourceConfig&) = default;
};

}  // namespace orvanta::manifest
