// The manifest refresh loop: every interval it reloads the newest history manifest from the source
// it was loaded from (Orchestrator::refresh_manifest) and applies it, counting consecutive failures
// in the orchestrator's `manifest_refresh_failures` and backing off after them.
//
// Promises:
// - The first refresh comes one interval after the loop starts; tick k is due at start + k × interval
//   and ticks missed while a refresh or a backoff ran are delivered one after another (never skipped).
// - After n > 0 failures a tick first waits min(interval × 2^n, 3600 s), computed without overflow.
// - The token is watched only while the loop waits (for a tick or in a backoff); a refresh that has
//   begun runs to its end. Nothing else ends the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/sync.h"

namespace orvanta::orchestrator {

class Orchestrator;

inline constexpr std::chrono::seconds kRefreshBackoffCap{3600};

// min(interval × 2^failures, 3600 s); zero failures give the interval itself.
std::chrono::nanoseconds refresh_backoff(std::chrono::nanoseconds interval, std::uint32_t failures);

// The body of the refresh task; `interval` must be positive.
boost::asio::awaitable<void> manifest_refresh_loop(std::shared_ptr<Orchestrator> orchestrator,
                                                   std::chrono::nanoseconds interval, async::CancellationToken shutdown);

}  // namespace orvanta::orchestrator
