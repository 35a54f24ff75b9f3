// The LAN-IP monitor: every interval it probes the host's LAN address and, when it differs from the
// address recorded last (none recorded counts as different), records it and applies the newest
// history manifest again, so templates render with the new address.
//
// Promises:
// - The first check comes one interval after the monitor starts; missed ticks are caught up, not
//   skipped. The token is watched only between checks; a check runs to its end.
// - The recorded address (`last_lan_ip`) is shared by every clone and outlives the task; it is
//   written before the re-application, so a failed application is not retried for that address.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/sync.h"

namespace orvanta::orchestrator {

class Orchestrator;

// One check of the monitor (the loop's step between two ticks).
boost::asio::awaitable<void> ip_monitor_check(const Orchestrator& orchestrator);

// The body of the monitor task; `interval` must be positive.
boost::asio::awaitable<void> ip_monitor_loop(std::shared_ptr<Orchestrator> orchestrator,
                                             std::chrono::nanoseconds interval, async::CancellationToken shutdown);

}  // namespace orvanta::orchestrator
