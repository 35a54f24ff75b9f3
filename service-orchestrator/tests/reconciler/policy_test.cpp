/*
 * Pins down the restart policy and the decision functions built on it, using tables of inputs and
 * expected answers measured against one fixed instant. Small builders assemble configs, restart
 * records, health data and stopped facts so that a case states only what matters to it. The lower
 * layers come first: the policy's yes or no with its log line, the backoff and record arithmetic,
 * the health verdict and the dependency reason. The decision tests then combine these inputs, and
 * many of their cases satisfy several conditions at once to fix which one wins. The current time
 * is passed in as an argument, so no test waits on a real clock.
 */
#include "reconciler/policy.h"

#include <gtest/gtest.h>

#include "document/time.h"
#include "utils/logging.h"

namespace orvanta::reconciler {
namespace {

using namespace std::chrono_literals;
using manifest::RestartConfig;
using manifest::RestartMode;
using manifest::Service;
using spdlog::level::level_enum;

// These strings are matched against the target of captured log records, so renaming a log target
// in the code under test breaks the log assertions here.
constexpr std::string_view kPolicy = "orvanta::reconciler::policy";
constexpr std::string_view kReconciler = "orvanta::reconciler::reconciler";

// Deadlines are written as offsets from this instant, and some expected messages spell out the
// result, such as 08:30:01 for kNow + 1s. Changing the literal means changing those strings too.
const UtcTime kNow = *doc::parse_rfc3339("2025-01-31T08:30:00Z");

// Delays stay as text because turning them into durations, including the fallback for unreadable
// text, belongs to the code under test. The default texts equal the fallback values of 15 s and 5
// min.
RestartConfig restart_config(RestartMode mode, std::uint32_t attempts, std::string delay = "15s",
                             std::string max_delay = "5m") {
  RestartConfig config;
  config.mode = mode;
  config.attempts = attempts;
  config.delay = std::move(delay);
  config.max_delay = std::move(max_delay);
  return config;
}

// Leaving next_eligible empty means no waiting time applies, so mode and count alone settle the
// answer.
RestartInfo restart_record(std::uint32_t count, std::optional<UtcTime> next_eligible = std::nullopt) {
  RestartInfo info;
  info.count = count;
  info.next_eligible = next_eligible;
  return info;
}

// ---- should_restart ---------------------------------------------------------------------------------

TEST(RestartPolicyTest, AnswersFromModeCountAndEligibility) {
  struct Case {
    const char* label;
    RestartConfig config;
    RestartInfo info;
    bool allowed;
    level_enum level;
    std::string line;
  };
  // Mode and count are judged before time. With Limited, a restart needs count < attempts: 2 of 3
  // passes, 3 of 3 and 0 of 0 do not. Always ignores attempts (50 restarts against 1 still passes)
  // but still respects next_eligible. The deadline is inclusive, so a record eligible exactly at
  // kNow is allowed. The last case fails both tests, and its expected message shows that the limit
  // is the one reported.
  const std::vector<Case> cases = {
      {"never, fresh record", restart_config(RestartMode::Never, 3), restart_record(0), false, level_enum::debug,
       "Restarts not allowed: mode=Never, attempts=0/3"},
      {"limited with no attempts", restart_config(RestartMode::Limited, 0), restart_record(0), false, level_enum::debug,
       "Restarts not allowed: mode=Limited, attempts=0/0"},
      {"limited below the limit", restart_config(RestartMode::Limited, 3), restart_record(2), true, level_enum::info,
       "Service is eligible for restart"},
      {"limited at the limit", restart_config(RestartMode::Limited, 3), restart_record(3), false, level_enum::debug,
       "Restarts not allowed: mode=Limited, attempts=3/3"},
      {"always ignores the count", restart_config(RestartMode::Always, 1), restart_record(50), true, level_enum::info,
       "Service is eligible for restart"},
      {"eligible one second from now", restart_config(RestartMode::Always, 3), restart_record(0, kNow + 1s), false,
       level_enum::debug, "Not eligible for restart until 2025-01-31 08:30:01 UTC"},
      {"fraction shown when not zero", restart_config(RestartMode::Limited, 3), restart_record(1, kNow + 250ms), false,
       level_enum::debug, "Not eligible for restart until 2025-01-31 08:30:00.250 UTC"},
      {"eligible exactly now", restart_config(RestartMode::Limited, 3), restart_record(1, kNow), true, level_enum::info,
       "Service is eligible for restart"},
      {"eligible one second ago", restart_config(RestartMode::Limited, 3), restart_record(1, kNow - 1s), true,
       level_enum::info, "Service is eligible for restart"},
      {"limit checked before the time", restart_config(RestartMode::Limited, 1), restart_record(1, kNow + 1h), false,
       level_enum::debug, "Restarts not allowed: mode=Limited, attempts=1/1"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps the record count below from including lines logged by earlier
    // cases.
    logging::Capture capture;
    EXPECT_EQ(RestartPolicy::should_restart(c.config, c.info, kNow), c.allowed) << c.label;
    EXPECT_TRUE(capture.contains(kPolicy, c.level, c.line)) << c.label;
    // One call must log exactly one line, so a refusal reports a single reason even when several
    // apply.
    EXPECT_EQ(capture.records().size(), 1u) << c.label;
  }
}

// ---- Restart records --------------------------------------------------------------------------------

TEST(RestartRecordTest, BackoffDoublesUpToTheCap) {
  struct Case {
    std::string delay;
    std::string max_delay;
    // The number of doublings applied to delay, counted before the restart being spaced; 0 gives
    // the plain delay.
    std::uint32_t restarts_made;
    std::chrono::nanoseconds expected;
  };
  // The wait is delay * 2^restarts_made, limited to max_delay. From 15s, four doublings give 240s;
  // a fifth would give 480s and is cut to 300s. The count of 4000000000 must reach the cap without
  // the doubling overflowing. The cap also applies with no doublings, so 10m becomes 300s, while a
  // zero delay stays zero however often it is doubled.
  const std::vector<Case> cases = {
      {"15s", "5m", 0, 15s},
      {"15s", "5m", 1, 30s},
      {"15s", "5m", 4, 240s},
      {"15s", "5m", 5, 300s},
      {"15s", "5m", 4000000000u, 300s},
      {"200ms", "1s", 2, 800ms},
      {"10m", "5m", 0, 300s},
      {"0s", "5m", 7, 0s},
      {"nonsense", "also", 1, 30s},  // texts that do not parse take the defaults, 15 s and 5 min
  };
  // The attempts value of 3 has no bearing here: counts of 4 and more still yield a wait, since
  // enforcing the limit is left to should_restart.
  for (const auto& c : cases) {
    EXPECT_EQ(restart_backoff(restart_config(RestartMode::Limited, 3, c.delay, c.max_delay), c.restarts_made),
              c.expected)
        << c.delay << " " << c.max_delay << " " << c.restarts_made;
  }
}

// The wait is taken from the counters as they stood before the increment: the first restart waits
// 10s * 2^0 = 10s, the second 10s * 2^1 = 20s.
TEST(RestartRecordTest, AdvancingCountsTheRestartAndSpacesTheNext) {
  const RestartConfig config = restart_config(RestartMode::Limited, 3, "10s", "1m");
  RestartInfo record;
  record = advance_restart_record(record, config, kNow);
  EXPECT_EQ(record.count, 1u);
  EXPECT_EQ(record.consecutive_failures, 1u);
  EXPECT_EQ(record.last_restart, kNow);
  EXPECT_EQ(record.next_eligible, kNow + 10s);

  const UtcTime later = kNow + 30s;
  // The new deadline is measured from the time passed in, not from the previous deadline. The old
  // one was kNow + 10s, yet the next is later + 20s.
  record = advance_restart_record(record, config, later);
  EXPECT_EQ(record.count, 2u);
  EXPECT_EQ(record.consecutive_failures, 2u);
  EXPECT_EQ(record.last_restart, later);
  EXPECT_EQ(record.next_eligible, later + 20s);

  // The advanced record is what the policy then judges.
  EXPECT_FALSE(RestartPolicy::should_restart(config, record, later + 19s));
  EXPECT_TRUE(RestartPolicy::should_restart(config, record, later + 20s));
  // This third restart brings the count to 3 of 3. Its own wait would be 40s, so one hour later
  // the time condition has long been met and only the limit can cause the refusal.
  record = advance_restart_record(record, config, later + 20s);
  EXPECT_FALSE(RestartPolicy::should_restart(config, record, later + 1h));

  // Counters saturate, and a deadline beyond the clock's range stays at its end.
  RestartInfo full;
  full.count = UINT32_MAX;
  full.consecutive_failures = UINT32_MAX;
  // The backoff for a full counter is the 1m cap, but just one second is left before the end of
  // the time range. Adding it plainly would overflow, so the deadline is expected to stop at
  // UtcTime::max().
  RestartInfo after = advance_restart_record(full, config, UtcTime::max() - 1s);
  EXPECT_EQ(after.count, UINT32_MAX);
  EXPECT_EQ(after.consecutive_failures, UINT32_MAX);
  EXPECT_EQ(after.next_eligible, UtcTime::max());
}

// ---- Health and dependencies ------------------------------------------------------------------------

HealthInfo health(HealthStatus status, std::uint32_t failures, std::optional<UtcTime> next_check = std::nullopt) {
  HealthInfo info;
  info.status = std::move(status);
  info.consecutive_failures = failures;
  info.next_check = next_check;
  return info;
}

// The verdict needs both an unhealthy status and failures >= retries. Against 3 retries, 2
// failures are tolerated and 3 are not. A healthy or unknown status is never beyond retries here,
// whatever the failure count, even with retries at 0.
TEST(HealthVerdictTest, UnhealthyOnlyOnceFailuresReachTheRetries) {
  struct Case {
    HealthInfo health;
    std::uint32_t retries;
    bool expected;
  };
  const std::vector<Case> cases = {
      {health(HealthStatus::unhealthy("refused"), 2, {}), 3, false},
      {health(HealthStatus::unhealthy("refused"), 3, {}), 3, true},
      {health(HealthStatus::unhealthy("refused"), 7, {}), 3, true},
      {health(HealthStatus::unhealthy("refused"), 1, {}), 0, true},
      {health(HealthStatus::healthy(), 5, {}), 3, false},
      {health(HealthStatus::unknown(), 5, {}), 0, false},
  };
  for (const auto& c : cases) {
    manifest::HealthCheckConfig config;
    config.retries = c.retries;
    EXPECT_EQ(unhealthy_beyond_retries(c.health, config), c.expected)
        << c.health.debug_string() << " retries=" << c.retries;
  }
}

// The instance is named "db" to match the dependency messages. The running decisions reuse it
// beside a service named "web", so their expected results do not rest on the two names agreeing.
ServiceInstance instance_in(ServiceState state, HealthInfo health_info, RestartInfo restart = {}) {
  ServiceInstance instance;
  instance.service.name = "db";
  instance.status.state = state;
  instance.status.health = std::move(health_info);
  instance.status.restart = restart;
  return instance;
}

// Conditions are tested in order: existence, running state, then health. A Failed instance with
// healthy data is therefore reported by its state. Default health data on a running instance
// counts as pending, which blocks the dependent just as an unhealthy status does. An empty result
// means the dependency is met.
TEST(DependencyTest, TheFirstUnmetConditionNamesTheReason) {
  struct Case {
    std::optional<ServiceInstance> dependency;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "dependency 'db' not found"},
      {instance_in(ServiceState::Stopped, {}), "dependency 'db' is not running (state: Stopped)"},
      {instance_in(ServiceState::Downloading, {}), "dependency 'db' is not running (state: Downloading)"},
      {instance_in(ServiceState::Failed, health(HealthStatus::healthy(), 0)),
       "dependency 'db' is not running (state: Failed)"},
      {instance_in(ServiceState::Running, health(HealthStatus::unhealthy("connection refused"), 1)),
       "dependency 'db' is unhealthy: connection refused"},
      {instance_in(ServiceState::Running, {}), "dependency 'db' health check pending"},
      {instance_in(ServiceState::Running, health(HealthStatus::healthy(), 0)), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unmet_dependency_reason("db", c.dependency), c.reason) << c.reason.value_or("met");
  }
}

// ---- Decisions --------------------------------------------------------------------------------------

Service service_with(RestartConfig restart, std::uint32_t retries = 3) {
  // The default of 3 retries is what the running cases are built around: 3 failures reach it, 1
  // does not.
  Service service;
  service.name = "web";
  service.restart = std::move(restart);
  service.health_check.retries = retries;
  return service;
}

// Leaves the action's second member empty, which suits kinds that carry no text. The waiting case
// builds its Decision by hand because its reason is part of the compared value.
Decision decision(ReconcileAction::Kind kind, RestartCause cause = RestartCause::None) { return {{kind, {}}, cause}; }

// An empty vanished means the service did not disappear unexpectedly, so the restart policy has no
// say. When present, it carries the restart record that the policy judges.
StoppedFacts facts(bool stopped_by_request, bool downloading, std::optional<std::string> dependency_reason = {},
                   std::optional<RestartInfo> vanished = {}) {
  StoppedFacts out;
  out.stopped_by_request = stopped_by_request;
  out.downloading = downloading;
  out.dependency_reason = std::move(dependency_reason);
  out.vanished = std::move(vanished);
  return out;
}

// A failed instance is first offered to the restart policy; if refused, it falls through to the
// health check instead of ending there. A due check comes next, and only when none is due can
// failures beyond the retries lead to a restart. A refused restart at that last step leaves
// nothing to do.
TEST(DecisionTest, RunningInstanceTakesOneActionInOrder) {
  using K = ReconcileAction::Kind;
  const RestartConfig limited = restart_config(RestartMode::Limited, 3);
  const RestartConfig never = restart_config(RestartMode::Never, 3);
  // Due exactly at kNow, which shows that the check time is inclusive. A missing check time also
  // counts as due, as the HealthInfo{} case expects.
  const HealthInfo due = health(HealthStatus::healthy(), 0, kNow);
  const HealthInfo not_due = health(HealthStatus::healthy(), 0, kNow + 5s);
  // The next check is still 5s away, so this value gets past the health check step and reaches the
  // restart step. sick_due differs only in being overdue, and there the check wins, so a restart
  // is not based on an outdated result.
  const HealthInfo sick = health(HealthStatus::unhealthy("HTTP 500"), 3, kNow + 5s);
  const HealthInfo sick_due = health(HealthStatus::unhealthy("HTTP 500"), 3, kNow - 1s);
  const HealthInfo wobbly = health(HealthStatus::unhealthy("HTTP 500"), 1, kNow + 5s);

  struct Case {
    const char* label;
    Service service;
    ServiceInstance instance;
    Decision expected;
  };
  const std::vector<Case> cases = {
      {"failed, policy allows", service_with(limited), instance_in(ServiceState::Failed, not_due),
       decision(K::Restart, RestartCause::Failed)},
      {"failed, policy refuses, check due", service_with(never), instance_in(ServiceState::Failed, due),
       decision(K::HealthCheck)},
      {"failed, policy refuses, no check due", service_with(never), instance_in(ServiceState::Failed, not_due),
       decision(K::Nothing)},
      {"no check time yet", service_with(limited), instance_in(ServiceState::Running, HealthInfo{}),
       decision(K::HealthCheck)},
      {"check due", service_with(limited), instance_in(ServiceState::Running, due), decision(K::HealthCheck)},
      {"due check before an unhealthy restart", service_with(limited), instance_in(ServiceState::Running, sick_due),
       decision(K::HealthCheck)},
      {"unhealthy beyond retries, allowed", service_with(limited), instance_in(ServiceState::Running, sick),
       decision(K::Restart, RestartCause::Unhealthy)},
      {"unhealthy beyond retries, limit reached", service_with(limited),
       instance_in(ServiceState::Running, sick, restart_record(3)), decision(K::Nothing)},
      {"unhealthy beyond retries, not yet eligible", service_with(limited),
       instance_in(ServiceState::Running, sick, restart_record(1, kNow + 10s)), decision(K::Nothing)},
      {"unhealthy below retries", service_with(limited), instance_in(ServiceState::Running, wobbly),
       decision(K::Nothing)},
      {"healthy", service_with(limited), instance_in(ServiceState::Running, not_due), decision(K::Nothing)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_for_running(c.service, c.instance, kNow), c.expected) << c.label;
  }
}

// A requested stop outranks both a download and an unmet dependency. A dependency outranks a
// vanished record: the waiting case holds a record with count 0 that the policy would allow, yet
// the result is to wait. With nothing in the way, a vanished service becomes a Restart if the
// policy agrees, and one that did not vanish gets a plain Start without consulting it.
TEST(DecisionTest, ServiceWithoutInstanceStartsUnlessHeldBack) {
  using K = ReconcileAction::Kind;
  const RestartConfig limited = restart_config(RestartMode::Limited, 3);
  const std::string reason = "dependency 'db' health check pending";

  struct Case {
    const char* label;
    StoppedFacts facts;
    RestartConfig restart;
    Decision expected;
    std::string line;  // DEBUG under the reconciler's target; empty: none
  };
  const std::vector<Case> cases = {
      {"nothing holds it back", facts(false, false), limited, decision(K::Start), ""},
      {"stopped by request, even while downloading", facts(true, true, reason), limited, decision(K::Nothing),
       "Service 'web' was intentionally stopped, not auto-restarting"},
      {"downloading", facts(false, true), limited, decision(K::Nothing),
       "Service 'web' is currently downloading, skipping start"},
      {"waiting for a dependency",
       facts(false, false, reason, restart_record(0)),
       limited,
       {ReconcileAction::waiting_for_dependency(reason), RestartCause::None},
       "Service 'web' waiting for dependencies: " + reason},
      {"vanished, policy allows", facts(false, false, {}, restart_record(1, kNow - 1s)), limited,
       decision(K::Restart, RestartCause::Vanished), ""},
      {"vanished, limit reached", facts(false, false, {}, restart_record(3)), limited, decision(K::Nothing),
       "Service 'web' stopped unexpectedly and its restart policy holds it back"},
      {"vanished, backing off", facts(false, false, {}, restart_record(1, kNow + 1s)), limited, decision(K::Nothing),
       "Service 'web' stopped unexpectedly and its restart policy holds it back"},
      {"vanished, never restarted", facts(false, false, {}, restart_record(0)), restart_config(RestartMode::Never, 3),
       decision(K::Nothing), "Service 'web' stopped unexpectedly and its restart policy holds it back"},
  };
  for (const auto& c : cases) {
    logging::Capture capture;
    EXPECT_EQ(decide_for_stopped(service_with(c.restart), c.facts, kNow), c.expected) << c.label;
    if (!c.line.empty()) {
      // Only the presence of the line is checked, not the number of records, so other messages may
      // be captured beside it.
      EXPECT_TRUE(capture.contains(kReconciler, level_enum::debug, c.line)) << c.label;
    }
  }
}

// The answer depends on the cause and not on the kind alone: a Restart caused by a changed
// configuration gives false, while the same kind with a failed, unhealthy or vanished cause gives
// true.
TEST(DecisionTest, PolicyRestartsAreTheOnesThatAdvanceTheRecord) {
  EXPECT_FALSE(decision(ReconcileAction::Kind::Restart, RestartCause::ConfigChanged).policy_restart());
  EXPECT_FALSE(decision(ReconcileAction::Kind::Start).policy_restart());
  for (auto cause : {RestartCause::Failed, RestartCause::Unhealthy, RestartCause::Vanished}) {
    EXPECT_TRUE(decision(ReconcileAction::Kind::Restart, cause).policy_restart());
  }
}

}  // namespace
}  // namespace orvanta::reconciler
