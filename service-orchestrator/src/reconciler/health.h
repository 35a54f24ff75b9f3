// HealthChecker: runs one health check of a running service instance (an HTTP GET, a TCP connect,
// a local command or a search of the service's standard-output log) and turns the outcome into the
// instance's new HealthInfo; it also decides when the next check falls due.
//
// Promises:
// - A failed probe is not an error: it yields HealthStatus::Unhealthy with a short reason. Only a
//   check that cannot be carried out fails (the HTTP client cannot be built: Network; the log file
//   cannot be opened or read: Io), and then no health record is built.
// - The HTTP probe only ever starts at http://localhost:<service port>: an endpoint that would
//   name another host, port or user is a failed check, and redirects stay on http and https.
// - The command probe runs an argument vector, never a shell. Its output is read and discarded,
//   so a command that prints neither fails on a closed pipe nor blocks on a full one. A command
//   still running at the time-out, or when the check is abandoned, is killed with its process
//   group and reaped.
// - The log probe reads at most the last kLogTailBytes of the file (the rotation size), searches
//   its last 1000 lines, and decodes invalid UTF-8 as U+FFFD rather than rejecting the log.
// - Every wait is cancellable; blocking work (curl, file reads, reaping) runs on the runtime's
//   blocking pool. Nothing is kept between checks and no lock is taken, so checks may run side by
//   side. The checker holds no data.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "manifest/health_check.h"
#include "reconciler/types.h"

namespace orvanta::reconciler {

// The part of a service's standard-output log the pattern probe reads: its rotation size.
inline constexpr std::uint64_t kLogTailBytes = 10'485'760;
// The number of most recent log lines the pattern probe searches.
inline constexpr std::size_t kLogWindowLines = 1000;
// Used when the configured texts do not parse.
inline constexpr std::chrono::seconds kDefaultCheckTimeout{3};
inline constexpr std::chrono::seconds kDefaultCheckInterval{10};

// The check's time-out: the parsed `timeout`, else 3 seconds.
std::chrono::nanoseconds check_timeout(const manifest::HealthCheckConfig& config);

// The probe's word in events: "http", "tcp", "exec" or "log_pattern".
std::string_view method_word(const manifest::HealthCheckMethod& method);

// "http://localhost:<port><endpoint>" for the http form (the endpoint appended as configured),
// nothing for the other forms.
std::optional<std::string> health_check_url(const manifest::HealthCheckMethod& method, std::uint16_t port);

// A time as the schedule's events show it: "2026-01-22 10:15:30.250 UTC".
std::string display_utc(UtcTime time);

// ---- Probes ----------------------------------------------------------------------------------
// Each runs once in the calling task. Arguments are taken by value so a probe never refers to
// its caller's objects.

// GET on the service's port; healthy when the final status is one of expected_status (200 when
// absent). Fails only when the HTTP client cannot be built.
boost::asio::awaitable<Result<HealthStatus>> check_http(std::string endpoint,
                                                        std::optional<std::vector<std::uint16_t>> expected_status,
                                                        ServiceInstance instance, std::chrono::nanoseconds timeout);

// TCP connect to 127.0.0.1 on `port`, else on the service's port.
boost::asio::awaitable<HealthStatus> check_tcp(std::optional<std::uint16_t> port, ServiceInstance instance,
                                               std::chrono::nanoseconds timeout);

// Runs command[0] with the other elements as its arguments (a bare name is looked up on PATH);
// healthy when it exits with expected_exit_code (0 when absent). A process ended by a signal
// counts as exit code 128 + the signal's number.
boost::asio::awaitable<HealthStatus> check_exec(std::vector<std::string> command,
                                                std::optional<std::int32_t> expected_exit_code,
                                                std::chrono::nanoseconds timeout);

// Searches the last lines of the service's stdout log for an RE2 pattern; healthy when whether it
// was found equals indicates_health. Fails (Io) when the log cannot be opened or read.
boost::asio::awaitable<Result<HealthStatus>> check_log_pattern(ServiceInstance instance, std::string pattern,
                                                               bool indicates_health);

// ---- The checker -----------------------------------------------------------------------------

class HealthChecker {
 public:
  using UtcClock = std::function<UtcTime()>;

  // Runs the probe of config.method once and builds the new record: the verdict, the failure
  // count (0 when healthy, the instance's count + 1 otherwise), last_check (when the probe ended)
  // and next_check (next_check_time right after). The instance's state is not looked at.
  boost::asio::awaitable<Result<HealthInfo>> perform_check(ServiceInstance instance,
                                                           manifest::HealthCheckConfig config) const;

  // Whether a check is due: no next_check, or the clock has reached it. Reads the clock at most
  // once, and not at all without next_check.
  bool is_check_due(const HealthInfo& health) const;
  static bool is_check_due(const HealthInfo& health, const UtcClock& clock);

  // The moment the next check falls due: now + the parsed `interval` (10 s when it does not
  // parse), saturated at the latest representable time.
  UtcTime next_check_time(const manifest::HealthCheckConfig& config) const;
  static UtcTime next_check_time(const manifest::HealthCheckConfig& config, UtcTime now);
};

}  // namespace orvanta::reconciler
