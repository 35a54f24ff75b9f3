/*
 * Turns a service's records and the current time into one action: start, restart, check health,
 * wait or do nothing. The two decide functions are the entry points, one for a service with an
 * instance and one for a service without; each tests its cases in a fixed order and the first
 * match wins. Policy restarts pass through should_restart, which reads the count and the earliest
 * time that advance_restart_record put into the record for the previous restart. The caller
 * therefore has to store the advanced record, or limits and delays have no effect.
 */
#include "reconciler/policy.h"

#include <fmt/format.h>

#include <limits>

#include "document/duration.h"
#include "reconciler/health.h"
#include "utils/logging.h"

namespace orvanta::reconciler {

using std::chrono::nanoseconds;

namespace {

spdlog::logger& policy_log() { return logging::logger("orvanta::reconciler::policy"); }
spdlog::logger& reconciler_log() { return logging::logger("orvanta::reconciler::reconciler"); }

std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// Compares delta with the room left before the latest time instead of adding first, because a
// signed overflow in the addition would be undefined behaviour.
UtcTime saturating_add(UtcTime time, nanoseconds delta) {
  if (delta > UtcTime::max() - time) return UtcTime::max();
  return time + delta;
}

}  // namespace

// ---- Restart policy -----------------------------------------------------------------------------

bool restarts_exhausted(const manifest::RestartConfig& config, const RestartInfo& info) {
  // With mode Limited and attempts 3, the counts 0 to 2 still allow a restart and count 3 refuses
  // it, so three restarts are made in all.
  return config.mode == manifest::RestartMode::Never ||
         (config.mode == manifest::RestartMode::Limited && info.count >= config.attempts);
}

bool RestartPolicy::should_restart(const manifest::RestartConfig& config, const RestartInfo& info) const {
  return should_restart(config, info, doc::utc_now());
}

bool RestartPolicy::should_restart(const manifest::RestartConfig& config, const RestartInfo& info, UtcTime now) {
  if (restarts_exhausted(config, info)) {
    policy_log().debug("Restarts not allowed: mode={}, attempts={}/{}", manifest::debug_name(config.mode), info.count,
                       config.attempts);
    return false;
  }
  // The moment next_eligible itself is allowed, since only an earlier now is refused. A record
  // without it has no waiting time.
  if (info.next_eligible && now < *info.next_eligible) {
    policy_log().debug("Not eligible for restart until {}", display_utc(*info.next_eligible));
    return false;
  }
  policy_log().info("Service is eligible for restart");
  return true;
}

// With a delay of 15 s and a cap of 300 s, 0 restarts made give 15 s, 3 give 120 s, and 5 give 480
// s, which the final min cuts to 300 s.
nanoseconds restart_backoff(const manifest::RestartConfig& config, std::uint32_t restarts_made) {
  nanoseconds delay = doc::parse_duration_or(config.delay, kDefaultRestartDelay);
  nanoseconds max_delay = doc::parse_duration_or(config.max_delay, kDefaultRestartMaxDelay);
  // A negative delay would put next_eligible before now. With a cap of zero the loop does not run
  // and the result is zero.
  if (delay < nanoseconds::zero()) delay = nanoseconds::zero();
  if (max_delay < nanoseconds::zero()) max_delay = nanoseconds::zero();
  // Doubling stops as soon as the cap is reached, so nothing overflows.
  for (std::uint32_t i = 0; i < restarts_made && delay < max_delay; ++i) {
    delay = delay > nanoseconds::max() / 2 ? nanoseconds::max() : delay * 2;
  }
  return std::min(delay, max_delay);
}

RestartInfo advance_restart_record(const RestartInfo& info, const manifest::RestartConfig& config, UtcTime now) {
  RestartInfo next = info;
  next.count = saturating_increment(info.count);
  next.consecutive_failures = saturating_increment(info.consecutive_failures);
  next.last_restart = now;
  // Takes the count from before the increment: the first restart is followed by the plain delay,
  // the second by twice that.
  next.next_eligible = saturating_add(now, restart_backoff(config, info.count));
  return next;
}

bool unhealthy_beyond_retries(const HealthInfo& health, const manifest::HealthCheckConfig& config) {
  return health.status.is_unhealthy() && health.consecutive_failures >= config.retries;
}

// ---- Dependencies -------------------------------------------------------------------------------

std::optional<std::string> unmet_dependency_reason(std::string_view name,
                                                   const std::optional<ServiceInstance>& dependency) {
  if (!dependency) return fmt::format("dependency '{}' not found", name);
  const ServiceStatus& status = dependency->status;
  if (status.state != ServiceState::Running) {
    return fmt::format("dependency '{}' is not running (state: {})", name, to_string(status.state));
  }
  switch (status.health.status.kind()) {
    case HealthStatus::Kind::Unhealthy:
      return fmt::format("dependency '{}' is unhealthy: {}", name, status.health.status.reason());
    // Unknown blocks as well, so a dependency that has just started holds its dependants back
    // until a check has found it healthy.
    case HealthStatus::Kind::Unknown:
      return fmt::format("dependency '{}' health check pending", name);
    case HealthStatus::Kind::Healthy:
      break;
  }
  return std::nullopt;
}

// ---- Decisions ----------------------------------------------------------------------------------

Decision decide_for_running(const manifest::Service& service, const ServiceInstance& instance, UtcTime now) {
  using Kind = ReconcileAction::Kind;
  const ServiceStatus& status = instance.status;
  // A Failed instance that the policy holds back falls through, and may still get a health check
  // that is due.
  if (status.state == ServiceState::Failed && RestartPolicy::should_restart(service.restart, status.restart, now)) {
    return {{Kind::Restart, {}}, RestartCause::Failed};
  }
  // The clock passed in returns the caller's now, so the tests of one decision all see the same
  // moment.
  if (HealthChecker::is_check_due(status.health, [now] { return now; })) {
    return {{Kind::HealthCheck, {}}, RestartCause::None};
  }
  if (unhealthy_beyond_retries(status.health, service.health_check) &&
      RestartPolicy::should_restart(service.restart, status.restart, now)) {
    return {{Kind::Restart, {}}, RestartCause::Unhealthy};
  }
  return {{Kind::Nothing, {}}, RestartCause::None};
}

Decision decide_for_stopped(const manifest::Service& service, const StoppedFacts& facts, UtcTime now) {
  using Kind = ReconcileAction::Kind;
  if (facts.stopped_by_request) {
    reconciler_log().debug("Service '{}' was intentionally stopped, not auto-restarting", service.name);
    return {{Kind::Nothing, {}}, RestartCause::None};
  }
  if (facts.downloading) {
    reconciler_log().debug("Service '{}' is currently downloading, skipping start", service.name);
    return {{Kind::Nothing, {}}, RestartCause::None};
  }
  if (facts.dependency_reason) {
    reconciler_log().debug("Service '{}' waiting for dependencies: {}", service.name, *facts.dependency_reason);
    return {ReconcileAction::waiting_for_dependency(*facts.dependency_reason), RestartCause::None};
  }
  // Reached only when no dependency is unmet, so a vanished service is not restarted while one it
  // needs is down.
  if (facts.vanished) {
    if (RestartPolicy::should_restart(service.restart, *facts.vanished, now)) {
      return {{Kind::Restart, {}}, RestartCause::Vanished};
    }
    reconciler_log().debug("Service '{}' stopped unexpectedly and its restart policy holds it back", service.name);
    return {{Kind::Nothing, {}}, RestartCause::None};
  }
  return {{Kind::Start, {}}, RestartCause::None};
}

}  // namespace orvanta::reconciler
