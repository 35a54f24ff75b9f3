/*
 * Runs a timed loop that follows the host's LAN address and has the orchestrator apply its latest
 * stored manifest again after a change. ip_monitor_loop waits for a tick or for shutdown, then
 * awaits ip_monitor_check. The check compares and records the address under the shared cell's
 * mutex and applies the manifest only after releasing it.
 */
#include "orchestrator/lan_monitor.h"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/task.h"
#include "orchestrator/orchestrator.h"
#include "utils/logging.h"
#include "utils/platform.h"

namespace orvanta::orchestrator {

namespace asio = boost::asio;
using manifest::Manifest;
using std::chrono::nanoseconds;

namespace {

spdlog::logger& lifecycle_log() { return logging::logger("orvanta::orchestrator::lifecycle"); }

namespace msg {
constexpr const char* kNoAddress = "Failed to detect LAN IP, using 127.0.0.1";
// Passed through fmt::runtime, so the compiler does not match its placeholders to the arguments:
// the old address in debug_form, then the new one.
constexpr const char* kChanged = "LAN IP changed: {} -> {}, reprocessing manifest";
constexpr const char* kReprocessed = "Manifest reprocessed successfully with new IP";
constexpr const char* kReprocessFailed = "Failed to reprocess manifest after IP change: {}";
constexpr const char* kShutdown = "IP monitoring loop shutdown signal received, exiting gracefully";
constexpr const char* kExited = "IP monitoring loop exited cleanly";
}  // namespace msg

constexpr const char* kLoopback = "127.0.0.1";

// None, or Some("<address>").
std::string debug_form(const std::optional<std::string>& recorded) {
  return recorded ? fmt::format("Some(\"{}\")", *recorded) : std::string("None");
}

// Index 0 means the deadline passed, 1 that the token was cancelled; the loop tests for 1, so the
// operand order matters.
asio::awaitable<std::variant<std::monostate, std::monostate>> deadline_or_cancelled(
    async::Clock::time_point deadline, const async::CancellationToken& token) {
  using namespace asio::experimental::awaitable_operators;
  return async::sleep_until(deadline) || token.cancelled();
}

}  // namespace

asio::awaitable<void> ip_monitor_check(const Orchestrator& orchestrator) {
  std::optional<std::string> detected =
      orchestrator.probes.lan_ip ? orchestrator.probes.lan_ip() : platform::detect_lan_ip();
  if (!detected) {
    lifecycle_log().debug(msg::kNoAddress);
    // From here on loopback is treated like a detected address, so losing the network counts as a
    // change too.
    detected = kLoopback;
  }
  std::string address = std::move(*detected);

  auto& cell = *orchestrator.last_lan_ip;
  std::optional<Manifest> to_apply;
  {
    // Held from the comparison until the address is recorded, the history read included.
    auto guard = co_await cell.mutex.lock();
    if (cell.value == address) co_return;
    auto reading = orchestrator.store->get_latest_manifest_async();
    Result<std::optional<Manifest>> latest = co_await std::move(reading);
    if (latest.ok() && latest.value()) {
      lifecycle_log().info(fmt::runtime(msg::kChanged), debug_form(cell.value), address);
      to_apply = std::move(latest.value());
    }
    // Recorded even when the history holds no manifest to apply.
    cell.value = address;
  }
  if (!to_apply) co_return;

  // The guard's scope has ended, so a long application does not keep others from the cell.
  auto applying = orchestrator.apply_manifest(std::move(*to_apply));
  Result<Manifest> applied = co_await std::move(applying);
  if (applied.ok()) {
    lifecycle_log().info(msg::kReprocessed);
  } else {
    lifecycle_log().warn(fmt::runtime(msg::kReprocessFailed), applied.error().to_string());
  }
}

asio::awaitable<void> ip_monitor_loop(std::shared_ptr<Orchestrator> orchestrator, nanoseconds interval,
                                      async::CancellationToken shutdown) {
  const auto period = std::chrono::duration_cast<async::Clock::duration>(interval);
  async::Clock::time_point next_tick = async::Clock::now() + period;
  for (;;) {
    // Looked at before waiting, so a cancelled token ends the loop even when ticks are overdue.
    bool cancelled = shutdown.is_cancelled();
    if (!cancelled) {
      auto waiting = deadline_or_cancelled(next_tick, shutdown);
      auto woke = co_await std::move(waiting);
      cancelled = woke.index() == 1;
    }
    if (cancelled) {
      lifecycle_log().info(msg::kShutdown);
      break;
    }
    // Advances from the planned tick, not from now. With a 5 s period, a check that runs from 5 s
    // to 17 s leaves the ticks at 10 s and 15 s overdue; they run at once, and the loop waits
    // again for 20 s.
    next_tick += period;
    co_await ip_monitor_check(*orchestrator);
  }
  lifecycle_log().info(msg::kExited);
}

}  // namespace orvanta::orchestrator
