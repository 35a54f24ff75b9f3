/*
 * Reloads the newest stored manifest from its recorded source on a fixed schedule until a
 * cancellation token fires. Each round waits for its tick, backs off if earlier refreshes failed,
 * calls refresh_manifest, and then updates the shared failure count that the next round reads.
 * That count and the time of the last refresh live on the orchestrator behind async mutexes, which
 * are released before any long wait or load.
 */
#include "orchestrator/refresh.h"

#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/task.h"
#include "orchestrator/orchestrator.h"
#include "utils/downloader.h"
#include "utils/logging.h"

namespace orvanta::orchestrator {

namespace asio = boost::asio;
using manifest::Manifest;
using std::chrono::nanoseconds;

namespace {

spdlog::logger& lifecycle_log() { return logging::logger("orvanta::orchestrator::lifecycle"); }
spdlog::logger& manifest_log() { return logging::logger("orvanta::orchestrator::manifest"); }

namespace msg {
constexpr const char* kNoManifest = "No manifest currently loaded";
constexpr const char* kNoSourceLine = "No manifest source tracked, cannot refresh";
constexpr const char* kNoSource = "Cannot refresh manifest: no source URL available";
constexpr const char* kFromUrl = "Refreshing manifest from URL: {}";
constexpr const char* kFromFile = "Refreshing manifest from file: {}";
constexpr const char* kShutdown = "Manifest refresh loop shutdown signal received, exiting gracefully";
constexpr const char* kBackoff = "Manifest refresh backoff active: waiting {} seconds (failure count: {})";
constexpr const char* kShutdownInBackoff = "Manifest refresh loop shutdown during backoff";
constexpr const char* kRecovered = "Manifest refresh recovered after {} failures";
constexpr const char* kRefreshed = "Manifest refreshed successfully: version {}";
constexpr const char* kFailed = "Manifest refresh failed (attempt {}): {}";
constexpr const char* kExited = "Manifest refresh loop exited cleanly";
}  // namespace msg

// The match is case-sensitive and looks at the prefix alone; a source that fails it is loaded as a
// file path.
bool is_url(std::string_view source) { return source.starts_with("http://") || source.starts_with("https://"); }

// Index 0: the deadline passed; 1: the token was cancelled. A plain function, so no temporary of
// the operator lives inside a co_await expression.
asio::awaitable<std::variant<std::monostate, std::monostate>> deadline_or_cancelled(
    async::Clock::time_point deadline, const async::CancellationToken& token) {
  using namespace asio::experimental::awaitable_operators;
  // The caller keeps its token in its own coroutine frame until this awaitable finishes, so
  // anything the awaitable refers to in the token stays valid.
  return async::sleep_until(deadline) || token.cancelled();
}

// True when the token ended the wait.
asio::awaitable<bool> wait_until_or_cancelled(async::Clock::time_point deadline, async::CancellationToken token) {
  // Cancellation is tested first so that it wins over a deadline already in the past, as happens
  // when late ticks are caught up.
  if (token.is_cancelled()) co_return true;
  auto waiting = deadline_or_cancelled(deadline, token);
  auto woke = co_await std::move(waiting);
  co_return woke.index() == 1;
}

}  // namespace

// Doubles the interval once per failure by shifting. An interval of 60 s gives 480 s after 3
// failures; 6 failures would give 3840 s, so the cap of 3600 s is returned.
nanoseconds refresh_backoff(nanoseconds interval, std::uint32_t failures) {
  const nanoseconds cap = kRefreshBackoffCap;
  if (interval >= cap) return cap;
  // Tested before the failure count, so a zero interval stays zero even after 64 failures, and a
  // negative one never reaches the unsigned cast.
  if (interval <= nanoseconds::zero()) return nanoseconds::zero();
  // interval < cap, so 64 doublings always pass the cap; below that the shift cannot overflow.
  if (failures >= 64) return cap;
  // The interval is below 3.6e12 ns, which fits in 42 bits, and the shift is at most 63, so the
  // product needs at most 105 bits.
  unsigned __int128 product = static_cast<unsigned __int128>(interval.count()) << failures;
  if (product >= static_cast<unsigned __int128>(cap.count())) return cap;
  return nanoseconds(static_cast<nanoseconds::rep>(product));
}

asio::awaitable<Result<Manifest>> Orchestrator::refresh_manifest() const {
  {
    // The time is taken before anything is loaded, so it marks the start of an attempt, including
    // one that fails. The block frees the mutex before the store is read.
    auto guard = co_await last_manifest_refresh_at->mutex.lock();
    last_manifest_refresh_at->value = doc::utc_now();
  }
  auto reading = store->get_latest_manifest_async();
  Result<std::optional<Manifest>> latest = co_await std::move(reading);
  if (!latest.ok()) co_return std::move(latest).error();
  if (!latest.value()) {
    manifest_log().debug(msg::kNoManifest);
    co_return OrchestratorError::config(msg::kNoManifest);
  }
  // A manifest can be stored without a source; that is reported as a config error, separate from
  // an empty history.
  if (!latest.value()->source) {
    manifest_log().debug(msg::kNoSourceLine);
    co_return OrchestratorError::config(msg::kNoSource);
  }
  std::string source = *latest.value()->source;
  if (is_url(source)) {
    // Only the log line gets the redacted form; the load needs the source exactly as it was
    // stored.
    manifest_log().debug(fmt::runtime(msg::kFromUrl), redact_url(source));
    co_return co_await load_manifest_from_url(std::move(source));
  }
  manifest_log().debug(fmt::runtime(msg::kFromFile), source);
  co_return co_await load_manifest_from_file(std::move(source));
}

// The parameters are taken by value so that they live in the coroutine frame. The shared pointer
// keeps the orchestrator alive while the loop runs, which also keeps the failures reference below
// valid.
asio::awaitable<void> manifest_refresh_loop(std::shared_ptr<Orchestrator> orchestrator, nanoseconds interval,
                                            async::CancellationToken shutdown) {
  const auto period = std::chrono::duration_cast<async::Clock::duration>(interval);
  // The schedule is fixed: tick k at start + k × period, and late ticks are caught up one by one.
  async::Clock::time_point next_tick = async::Clock::now() + period;
  auto& failures = *orchestrator->manifest_refresh_failures;
  for (;;) {
    if (co_await wait_until_or_cancelled(next_tick, shutdown)) {
      lifecycle_log().info(msg::kShutdown);
      break;
    }
    // Advanced before the backoff and the refresh, so their duration never shifts the schedule.
    // With a 60 s interval, a refresh running from 60 s to 210 s leaves the ticks at 120 s and 180
    // s due at once.
    next_tick += period;

    std::uint32_t count = 0;
    {
      // The count is copied and the lock dropped at the end of the block; holding it through the
      // backoff would block other users of the counter.
      auto guard = co_await failures.mutex.lock();
      count = failures.value;
    }
    if (count > 0) {
      nanoseconds backoff = refresh_backoff(interval, count);
      lifecycle_log().info(fmt::runtime(msg::kBackoff),
                           std::chrono::duration_cast<std::chrono::seconds>(backoff).count(), count);
      // The backoff runs from now, on top of the tick already waited for: with a 60 s interval and
      // 2 failures the refresh starts 240 s later.
      auto until = async::Clock::now() + std::chrono::duration_cast<async::Clock::duration>(backoff);
      if (co_await wait_until_or_cancelled(until, shutdown)) {
        lifecycle_log().info(msg::kShutdownInBackoff);
        break;
      }
    }

    Result<Manifest> refreshed = co_await orchestrator->refresh_manifest();
    // Taken only after the refresh has finished, and held to the end of the round so that the
    // logged count is the stored one.
    auto guard = co_await failures.mutex.lock();
    if (refreshed.ok()) {
      if (failures.value != 0) {
        lifecycle_log().info(fmt::runtime(msg::kRecovered), failures.value);
        failures.value = 0;
      }
      lifecycle_log().debug(fmt::runtime(msg::kRefreshed), refreshed.value().version);
    } else {
      // The count stops at its maximum, since wrapping to zero would read as a recovery and skip
      // the backoff.
      if (failures.value != std::numeric_limits<std::uint32_t>::max()) ++failures.value;
      lifecycle_log().warn(fmt::runtime(msg::kFailed), failures.value, refreshed.error().to_string());
    }
  }
  lifecycle_log().info(msg::kExited);
}

}  // namespace orvanta::orchestrator
