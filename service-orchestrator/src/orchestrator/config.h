// OrchestratorConfig: the orchestrator's settings with their defaults in code, and the interval
// rules of its two background loops.
//
// Promises:
// - defaults() never fails: without a home or known folder the directories fall back to the
//   relative paths "./data" and "./cache".
// - Duration texts stay text in the record; the accessors parse them and return the parser's
//   error unchanged. The loops' callers apply the fallbacks (300 s for the manifest refresh, 5 s
//   for the LAN-IP check) and treat an interval without whole seconds as "disabled".
// - generate_host_transient_secret() draws from the operating system's cryptographic random source.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "reconciler/config.h"

namespace orvanta::orchestrator {

inline constexpr std::chrono::seconds kRefreshIntervalFallback{300};
inline constexpr std::chrono::seconds kIpCheckIntervalFallback{5};

struct OrchestratorConfig {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::string reconcile_interval = "5s";
  std::string manifest_refresh_interval = "5m";
  std::string ip_check_interval = "5s";
  std::string forced_shutdown_timeout = "30s";
  std::size_t max_parallel_downloads = 3;

  // The defaults above with default_data_dir() and default_cache_dir().
  static OrchestratorConfig defaults();

  // The five settings the reconciler takes.
  reconciler::ReconcilerConfig reconciler_config() const;

  friend bool operator==(const OrchestratorConfig&, const OrchestratorConfig&) = default;
};

// <roaming data>/orvanta/data ($XDG_DATA_HOME or ~/.local/share), else "./data".
std::filesystem::path default_data_dir();
// <local data>/orvanta/cache ($XDG_CACHE_HOME or ~/.cache), else "./cache".
std::filesystem::path default_cache_dir();

// The configured texts parsed, or the parser's error text.
Result<std::chrono::nanoseconds, std::string> parse_manifest_refresh_interval(const OrchestratorConfig& config);
Result<std::chrono::nanoseconds, std::string> parse_ip_check_interval(const OrchestratorConfig& config);

// The period a loop runs with: the parsed text, or `fallback` when it does not parse (silently);
// nothing when the period has no whole second (the loop is disabled).
std::optional<std::chrono::nanoseconds> loop_period(std::string_view text, std::chrono::nanoseconds fallback);

// A version 4 UUID, 36 lower-case characters (8-4-4-4-12).
std::string generate_host_transient_secret();

}  // namespace orvanta::orchestrator
