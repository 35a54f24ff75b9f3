// The orchestrator's status report: `OrchestratorStatus` with `OrchestratorStatusEnum` and
// `HostInfo`, their compact JSON form and their OpenAPI components, and the pure decisions the
// report is assembled from (the refresh schedule, the LAN-IP fallback).
//
// Promises:
// - The JSON form always carries all eight members in declaration order; an absent timestamp is
//   written as null, never left out. Nothing here can fail or does I/O.
// - The report is built for one answer (Orchestrator::get_status) and never kept.
// - The liveness decision is the reconciliation loop's alone: "running" means the loop's task runs
//   and its heartbeat is no older than three reconcile intervals. A held refresh-loop handle does
//   not make a hung or stopped loop look alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "document/json_writer.h"
#include "document/schema.h"
#include "document/time.h"
#include "reconciler/types.h"

namespace orvanta::orchestrator {

// The orchestrator's version, as the status reports it and templates see it (OrchestratorVersion).
inline constexpr std::string_view kOrchestratorVersion = "0.1.2";
// What the status reports when no LAN address is found.
inline constexpr std::string_view kLoopbackLanIp = "127.0.0.1";

enum class OrchestratorStatusEnum : std::uint8_t { Running, Stopped };
// "running", "stopped".
std::string_view to_string(OrchestratorStatusEnum status);
// The "OrchestratorStatusEnum" component.
doc::Schema orchestrator_status_enum_schema();

struct HostInfo {
  std::string platform;  // the platform's os
  std::string arch;
  std::string lan_ip;

  void serialize(doc::JsonWriter& w) const;
  static doc::Schema schema();

  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

struct OrchestratorStatus {
  OrchestratorStatusEnum status = OrchestratorStatusEnum::Stopped;
  std::string version{kOrchestratorVersion};
  doc::UtcTime started_at{};
  HostInfo host;
  reconciler::ReconcilerStatus reconciler;
  bool manifest_refresh_enabled = false;
  std::optional<doc::UtcTime> last_manifest_refresh_at;
  std::optional<doc::UtcTime> next_manifest_refresh_at;

  void serialize(doc::JsonWriter& w) const;
  // The compact JSON answer of GET "/api/orchestrator/status".
  std::string to_json() const;
  static doc::Schema schema();
  // Appends OrchestratorStatusEnum, HostInfo, ReconcilerStatus, then ReconcilerStatus's own.
  static void schemas(doc::SchemaList& list);

  friend bool operator==(const OrchestratorStatus&, const OrchestratorStatus&) = default;
};

// The refresh members of a report, from the configured interval text and the time the latest
// refresh began. Text that does not parse counts as kRefreshIntervalFallback (config.h); the
// refresh is enabled when the interval has whole seconds; the next time is last + interval, only
// when enabled and a refresh has begun, and none when the sum leaves the representable times.
struct RefreshSchedule {
  bool enabled = false;
  std::optional<doc::UtcTime> next;

  friend bool operator==(const RefreshSchedule&, const RefreshSchedule&) = default;
};
RefreshSchedule manifest_refresh_schedule(std::string_view interval_text, std::optional<doc::UtcTime> last_refresh);

// Whole seconds of the text's interval (or of the fallback when it does not parse) are not zero.
bool manifest_refresh_enabled(std::string_view interval_text);

// "running" exactly when the reconciliation loop is alive.
OrchestratorStatusEnum status_from_liveness(bool reconciliation_loop_alive);

// The detected address, or kLoopbackLanIp.
std::string lan_ip_or_loopback(std::optional<std::string> detected);

}  // namespace orvanta::orchestrator
