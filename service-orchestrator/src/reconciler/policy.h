// Restart policy and the other decisions of the reconciler, as pure functions of records and the
// clock: no I/O, no locks, nothing kept between calls (the only effect is a log line). The
// reconciler gathers the facts (markers, the stop set, download states, dependencies) and asks
// these functions what to do.
//
// Restart records. A restart made because of the policy (a failed, unhealthy or vanished instance)
// advances the service's restart record: count + 1, last_restart = now, consecutive_failures + 1,
// next_eligible = now + min(delay × 2^count, max_delay), count being the restarts made before this
// one. A healthy check ends a run of failures (consecutive_failures back to 0); a changed runtime
// hash starts a fresh record. should_restart() reads the record as "restarts made so far" and "the
// earliest time of the next one".
//
// Health. A failed probe makes the record Unhealthy at once, but the service only counts as
// unhealthy, and becomes a restart candidate, once its consecutive failures reach the check's
// `retries`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/health_check.h"
#include "manifest/restart_config.h"
#include "manifest/service.h"
#include "reconciler/types.h"

namespace orvanta::reconciler {

// Used when a restart delay text does not parse (manifest validation normally refuses it).
inline constexpr std::chrono::seconds kDefaultRestartDelay{15};
inline constexpr std::chrono::minutes kDefaultRestartMaxDelay{5};

class RestartPolicy {
 public:
  // Whether a restart is allowed now: refused for mode Never, for mode Limited once count has
  // reached attempts, and before next_eligible; allowed otherwise. Logs its verdict under
  // "orvanta::reconciler::policy".
  bool should_restart(const manifest::RestartConfig& config, const RestartInfo& info) const;
  static bool should_restart(const manifest::RestartConfig& config, const RestartInfo& info, UtcTime now);
};

// Whether the policy will never restart again: mode Never, or mode Limited with its attempts used.
bool restarts_exhausted(const manifest::RestartConfig& config, const RestartInfo& info);

// min(delay × 2^restarts_made, max_delay), saturating; never negative.
std::chrono::nanoseconds restart_backoff(const manifest::RestartConfig& config, std::uint32_t restarts_made);

// The record after one more restart made by the policy at `now` (see above).
RestartInfo advance_restart_record(const RestartInfo& info, const manifest::RestartConfig& config, UtcTime now);

// Whether the record makes the service unhealthy: status Unhealthy with at least `retries`
// consecutive failures.
bool unhealthy_beyond_retries(const HealthInfo& health, const manifest::HealthCheckConfig& config);

// Why a dependency is not ready, or nothing when it is running and healthy. `dependency` is the
// dependency as the service lookup returns it.
std::optional<std::string> unmet_dependency_reason(std::string_view name,
                                                   const std::optional<ServiceInstance>& dependency);

// Why the reconciler restarts a running service.
enum class RestartCause : std::uint8_t {
  None,
  ConfigChanged,  // a new runtime hash: the record starts afresh
  Failed,         // the instance is in state Failed
  Unhealthy,      // its health check failed `retries` times in a row
  Vanished,       // it was running and is gone without being stopped
};

// Whether a restart for this cause is the policy's, and so advances the restart record.
inline bool is_policy_restart(RestartCause cause) {
  return cause != RestartCause::None && cause != RestartCause::ConfigChanged;
}

struct Decision {
  ReconcileAction action;
  RestartCause cause = RestartCause::None;

  bool policy_restart() const { return is_policy_restart(cause); }
  friend bool operator==(const Decision&, const Decision&) = default;
};

// The decision for a service with a running instance, after the runtime hash was found unchanged:
// a Failed instance restarts when the policy allows; else a due check runs; else an instance
// unhealthy beyond its retries restarts when the policy allows; else nothing.
Decision decide_for_running(const manifest::Service& service, const ServiceInstance& instance, UtcTime now);

// What the reconciler knows about a service that has no running instance.
struct StoppedFacts {
  bool stopped_by_request = false;
  bool downloading = false;
  // The first unmet dependency's reason (only looked up when the two above are false).
  std::optional<std::string> dependency_reason;
  // The restart record of an instance that was running and vanished without a stop, when its
  // runtime hash is still the desired one.
  std::optional<RestartInfo> vanished;
};

// Stopped by request or downloading: nothing; an unmet dependency: wait; a vanished instance:
// restart when the policy allows, else nothing; otherwise start. Logs the reason of a hold-back.
Decision decide_for_stopped(const manifest::Service& service, const StoppedFacts& facts, UtcTime now);

}  // namespace orvanta::reconciler
