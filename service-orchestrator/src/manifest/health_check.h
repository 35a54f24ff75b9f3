// Health-check settings of a service: `HealthCheckConfig` with its probe `HealthCheckMethod`
// (http, tcp, exec, logpattern). Plain values read from JSON and YAML through the document layer,
// written back as compact JSON and described by their OpenAPI components.
//
// The method is flattened: its tag "method" and its fields stand in the same object as the timing
// keys. The timing keys are read first, everything else is held in document order and handed to
// the method's reader afterwards, so errors inside the object come before the method's errors.
// A given block must name its method; only a block that is missing as a whole is the default.
// Nothing here parses the duration texts or runs a probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "document/json_writer.h"
#include "document/reader.h"
#include "document/schema.h"
#include "document/value.h"

namespace orvanta::manifest {

struct HealthCheckMethod {
  struct Http {
    std::string endpoint;
    std::optional<std::vector<std::uint16_t>> expected_status;
    friend bool operator==(const Http&, const Http&) = default;
  };
  struct Tcp {
    std::optional<std::uint16_t> port;
    friend bool operator==(const Tcp&, const Tcp&) = default;
  };
  struct Exec {
    std::vector<std::string> command;
    std::optional<std::int32_t> expected_exit_code;
    friend bool operator==(const Exec&, const Exec&) = default;
  };
  struct LogPattern {
    std::string pattern;
    bool indicates_health = true;
    friend bool operator==(const LogPattern&, const LogPattern&) = default;
  };

  std::variant<Http, Tcp, Exec, LogPattern> form;

  HealthCheckMethod() : form(Http{"/health", std::nullopt}) {}
  HealthCheckMethod(Http m) : form(std::move(m)) {}
  HealthCheckMethod(Tcp m) : form(std::move(m)) {}
  HealthCheckMethod(Exec m) : form(std::move(m)) {}
  HealthCheckMethod(LogPattern m) : form(std::move(m)) {}

  // "http", "tcp", "exec" or "logpattern".
  std::string_view tag() const;

  // Reads the tag "method" and the chosen form's fields from the entries the containing block did
  // not claim; entries the form does not use are ignored.
  static HealthCheckMethod deserialize(const doc::LeftoverEntries& entries);
  // Writes "method" and the form's fields into the object the caller has open.
  void serialize_fields(doc::JsonWriter& w) const;

  static doc::Schema schema();

  friend bool operator==(const HealthCheckMethod&, const HealthCheckMethod&) = default;
};

struct HealthCheckConfig {
  // Default-constructed: http on "/health", delay "0s", interval "10s", timeout "3s", 3 retries.
  HealthCheckMethod method;
  std::string delay = "0s";
  std::string interval = "10s";
  std::string timeout = "3s";
  std::uint32_t retries = 3;

  static HealthCheckConfig deserialize(doc::Reader& r);
  // {"method":..,<method fields>,"delay":..,"interval":..,"timeout":..,"retries":..}
  void serialize(doc::JsonWriter& w) const;

  static doc::Schema schema();
  // Appends ("HealthCheckMethod", HealthCheckMethod::schema()).
  static void schemas(doc::SchemaList& list);

  friend bool operator==(const HealthCheckConfig&, const HealthCheckConfig&) = default;
};

}  // namespace orvanta::manifest
