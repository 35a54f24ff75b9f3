// Runtime records of the reconciler: the instance marker persisted for every running service
// (`InstanceMarker` with `ProcessInfo`, `StaticInfo`, `HealthInfo`, `RestartInfo`) and the status
// records the API returns (`ServiceStatus`, `ServiceInstance`, `ReconcilerStatus`, `LogEntry`).
//
// Records are plain values: copies are deep and nothing here does I/O. The marker's file form is
// the pretty JSON of `write_marker_json` and is read by `parse_marker_json`; writing then reading
// gives back an equal marker, timestamps to the nanosecond. Paths are written as JSON strings of
// their bytes; a path that is not valid UTF-8 makes the whole write fail with
// "path contains invalid UTF-8 characters" and no partial output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "document/json_writer.h"
#include "document/reader.h"
#include "document/schema.h"
#include "document/time.h"
#include "document/utf8.h"
#include "error.h"
#include "manifest/manifest.h"
#include "manifest/service.h"

namespace orvanta::reconciler {

using doc::UtcTime;

// Raised by the writers of records that hold paths when a path is not valid UTF-8. The entry
// points that return text (write_marker_json, ServiceInstance::to_json, ...) turn it into their
// error; callers of the serialize() members must catch it and discard the partial output.
class InvalidPathText : public std::runtime_error {
 public:
  InvalidPathText() : std::runtime_error("path contains invalid UTF-8 characters") {}
};

// The failure of a JSON writer that returns text.
struct WriteError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// A path as a JSON string; throws InvalidPathText.
void write_path(doc::JsonWriter& w, std::string_view path);

// Strict UTF-8 (doc::is_valid_utf8) and the debug form of a text in double quotes (doc::debug_quote).
using doc::debug_quote;
using doc::is_valid_utf8;

// Service names are used as one path component: the manifest's rule (manifest::service_name_fault),
// checked again by every path builder. A failure is a Manifest error
// "Invalid service name "<debug form>": <fault>".
Result<void> check_service_name(std::string_view name);

// ---- Health record ------------------------------------------------------------------------------

class HealthStatus {
 public:
  enum class Kind : std::uint8_t { Unknown, Healthy, Unhealthy };

  HealthStatus() = default;
  static HealthStatus unknown() { return {}; }
  static HealthStatus healthy() { return HealthStatus(Kind::Healthy, {}); }
  static HealthStatus unhealthy(std::string reason) { return HealthStatus(Kind::Unhealthy, std::move(reason)); }

  Kind kind() const { return kind_; }
  bool is_healthy() const { return kind_ == Kind::Healthy; }
  bool is_unhealthy() const { return kind_ == Kind::Unhealthy; }
  // The reason of an unhealthy status; empty otherwise.
  const std::string& reason() const { return reason_; }
  // "unknown", "healthy" or "unhealthy".
  std::string_view word() const;

  // Reads the status from the members "status" and "status_reason" set aside by the HealthInfo
  // reader (other members are ignored). Throws doc::ReadError.
  static HealthStatus deserialize(const doc::LeftoverEntries& members);
  // Unknown, Healthy, Unhealthy("reason").
  std::string debug_string() const;
  static doc::Schema schema();

  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;

 private:
  HealthStatus(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_ = Kind::Unknown;
  std::string reason_;
};

struct HealthInfo {
  HealthStatus status;
  std::uint32_t consecutive_failures = 0;
  std::optional<UtcTime> last_check;
  std::optional<UtcTime> next_check;  // absent: a check is due at once

  // "status", "status_reason" (unhealthy only), "consecutive_failures", "last_check", "next_check".
  void serialize(doc::JsonWriter& w) const;
  static HealthInfo deserialize(doc::Reader& r);
  // HealthInfo { status: Healthy, consecutive_failures: 0, last_check: Some(...), next_check: None }
  std::string debug_string() const;
  static doc::Schema schema();
  // Appends ("HealthStatus", HealthStatus::schema()).
  static void schemas(doc::SchemaList& list);

  friend bool operator==(const HealthInfo&, const HealthInfo&) = default;
};

// ---- Restart record -----------------------------------------------------------------------------

struct RestartInfo {
  std::uint32_t count = 0;
  std::optional<UtcTime> last_restart;
  std::optional<UtcTime> next_eligible;
  std::uint32_t consecutive_failures = 0;

  void serialize(doc::JsonWriter& w) const;
  // An object, or a list of the four values in field order.
  static RestartInfo deserialize(doc::Reader& r);
  static doc::Schema schema();

  friend bool operator==(const RestartInfo&, const RestartInfo&) = default;
};

// ---- Process and static-site records ------------------------------------------------------------

// The paths are kept as text: a std::filesystem::path holds each of its components in an
// allocation of its own, and every running service's record is held (and copied) for as long as
// it runs.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint16_t> port;
  std::string binary_path;
  std::map<std::string, std::string> env;  // sorted, so a marker's text is stable
  std::vector<std::string> args;
  UtcTime started_at{};
  std::string stdout_path;
  std::string stderr_path;

  // Throws InvalidPathText.
  void serialize(doc::JsonWriter& w) const;
  // An object, or a list of the eight values in field order.
  static ProcessInfo deserialize(doc::Reader& r);
  ProcessInfo clone() const { return *this; }

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

struct StaticInfo {
  std::uint16_t port = 0;
  std::filesystem::path extracted_path;
  std::string root_path;
  UtcTime mounted_at{};

  // Throws InvalidPathText.
  void serialize(doc::JsonWriter& w) const;
  static StaticInfo deserialize(doc::Reader& r);

  friend bool operator==(const StaticInfo&, const StaticInfo&) = default;
};

// ---- Instance marker ------------------------------------------------------------------------------

// Field identifiers of the marker readers, in declaration order; `ignore` for any other key.
enum class MarkerField : int {
  service_name, service_type, service_runtime_hash, process, static_info, health, restart, created_at,
  updated_at, ignore = -1,
};
enum class ProcessInfoField : int {
  pid, port, binary_path, env, args, started_at, stdout_path, stderr_path, ignore = -1,
};
enum class StaticInfoField : int { port, extracted_path, root_path, mounted_at, ignore = -1 };

// Exact, case-sensitive key matching; never fails.
MarkerField visit_instance_marker_field(std::string_view key);
ProcessInfoField visit_process_info_field(std::string_view key);
StaticInfoField visit_static_info_field(std::string_view key);

struct InstanceMarker {
  std::string service_name;
  std::string service_type;  // "binary" or "static"; free text so that validate() decides
  std::string service_runtime_hash;
  std::optional<ProcessInfo> process;
  std::optional<StaticInfo> static_info;
  HealthInfo health;
  RestartInfo restart;
  UtcTime created_at{};
  UtcTime updated_at{};

  // The first failing consistency rule's message.
  Result<void, std::string> validate() const;
  bool is_binary() const { return service_type == "binary" && process.has_value(); }
  bool is_static() const { return service_type == "static" && static_info.has_value(); }
  // updated_at := now (UTC).
  void touch();
  InstanceMarker clone() const { return *this; }

  // Throws InvalidPathText.
  void serialize(doc::JsonWriter& w) const;
  // An object, or a list of the nine values in field order.
  static InstanceMarker deserialize(doc::Reader& r);

  friend bool operator==(const InstanceMarker&, const InstanceMarker&) = default;
};

using MarkerMap = std::unordered_map<std::string, InstanceMarker>;

// <base_dir>/services/<name>/instance.json; refuses a name that is not one plain path component.
Result<std::filesystem::path> marker_path(const std::filesystem::path& base_dir, std::string_view service_name);
// The bytes of a marker file: pretty JSON (two spaces), no byte-order mark, no final newline.
// Fails only with "path contains invalid UTF-8 characters".
Result<std::string, WriteError> write_marker_json(const InstanceMarker& marker);
// Reads the whole text of a marker file; only whitespace may follow the object.
Result<InstanceMarker, doc::DocError> parse_marker_json(std::string_view text);
MarkerMap clone_marker_map(const MarkerMap& map);

// ---- Service state, status and instance ----------------------------------------------------------

enum class ServiceState : std::uint8_t { Stopped, Downloading, Starting, Running, Stopping, Failed };

// "Stopped", "Downloading", "Starting", "Running", "Stopping", "Failed".
std::string_view to_string(ServiceState state);

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  std::optional<UtcTime> started_at;
  std::optional<UtcTime> stopped_at;
  std::optional<std::string> error_message;
  HealthInfo health;
  RestartInfo restart;
  std::optional<std::filesystem::path> stdout_path;
  std::optional<std::filesystem::path> stderr_path;

  // A freshly spawned process: Running, with `port` as given (the ProcessInfo's own port is not
  // read), fresh health and restart records.
  static ServiceStatus from_process(const ProcessInfo& process, std::optional<std::uint16_t> port);
  // An adopted marker: Running, with the marker's health and restart records. Does not validate.
  static ServiceStatus from_marker(const InstanceMarker& marker);

  // Compact object; absent log paths are left out, every other absent member is null.
  // Throws InvalidPathText.
  void serialize(doc::JsonWriter& w) const;
  static doc::Schema schema();
  // Appends ServiceState, HealthInfo, RestartInfo, then what HealthInfo refers to.
  static void schemas(doc::SchemaList& list);
  static doc::Schema state_schema();

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The per-service decision of one reconciliation cycle.
struct ReconcileAction {
  enum class Kind : std::uint8_t { Start, Stop, Restart, HealthCheck, Nothing, WaitingForDependency };
  Kind kind = Kind::Nothing;
  std::string reason;  // WaitingForDependency only

  static ReconcileAction waiting_for_dependency(std::string reason) {
    return {Kind::WaitingForDependency, std::move(reason)};
  }
  // Start, ..., Nothing, WaitingForDependency("reason").
  std::string debug_string() const;

  friend bool operator==(const ReconcileAction&, const ReconcileAction&) = default;
};

struct ServiceInstance {
  manifest::Service service;
  ServiceStatus status;

  // A service without a running instance: state Stopped or Downloading, the configured port,
  // fresh health and restart records, everything else absent.
  static ServiceInstance from_service(const manifest::Service& service, ServiceState state = ServiceState::Stopped);

  // The service's members flattened into one object, then "status". Throws InvalidPathText.
  void serialize(doc::JsonWriter& w) const;
  // Compact JSON, or "path contains invalid UTF-8 characters".
  Result<std::string, WriteError> to_json() const;
  static doc::Schema schema();
  // Appends Service, ServiceStatus, then what each of them refers to.
  static void schemas(doc::SchemaList& list);

  friend bool operator==(const ServiceInstance&, const ServiceInstance&) = default;
};

// One entry of a cycle's work list: a copy of the name, of the discovered instance (if any) and
// of the manifest's service.
struct WorkItem {
  std::string name;
  std::optional<ServiceInstance> instance;
  manifest::Service service;
};
std::vector<WorkItem> collect_work_list(const manifest::Manifest& manifest,
                                        const std::unordered_map<std::string, ServiceInstance>& discovered);

// ---- Reconciler status and log entries -----------------------------------------------------------

enum class ReconcilerStatusEnum : std::uint8_t { Running, Stopped };
std::string_view to_string(ReconcilerStatusEnum status);  // "running", "stopped"
doc::Schema reconciler_status_enum_schema();

struct ReconcilerStatus {
  ReconcilerStatusEnum status = ReconcilerStatusEnum::Stopped;
  std::optional<std::string> manifest_version;
  std::optional<UtcTime> last_reconciliation_at;
  std::optional<UtcTime> next_reconciliation_at;
  std::uint64_t services_total = 0;
  std::uint64_t services_running = 0;
  std::uint64_t services_stopped = 0;
  std::uint64_t services_failed = 0;
  std::uint64_t services_starting = 0;
  std::uint64_t services_downloading = 0;
  std::uint64_t services_initializing = 0;
  std::uint64_t services_not_supported = 0;

  // The object value; every member is written, absent ones as null.
  void serialize(doc::JsonWriter& w) const;
  static doc::Schema schema();
  // Appends ("ReconcilerStatusEnum", its schema).
  static void schemas(doc::SchemaList& list);

  friend bool operator==(const ReconcilerStatus&, const ReconcilerStatus&) = default;
};

enum class LogSource : std::uint8_t { Stdout, Stderr, System };
std::string_view to_string(LogSource source);  // "stdout", "stderr", "system"
doc::Schema log_source_schema();

struct LogEntry {
  UtcTime timestamp{};
  std::string level;
  std::string message;
  LogSource source = LogSource::Stdout;

  void serialize(doc::JsonWriter& w) const;
  static doc::Schema schema();
  // Appends ("LogSource", log_source_schema()).
  static void schemas(doc::SchemaList& list);

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// A compact JSON array of entries ("[]" when empty).
std::string log_entries_json(const std::vector<LogEntry>& entries);

}  // namespace orvanta::reconciler
