#include "api/handlers/health.h"

#include <cstdint>
#include <limits>
#include <string>

#include "api/handlers/support.h"
#include "orchestrator/orchestrator.h"

namespace orvanta::api::handlers {

namespace asio = boost::asio;

namespace {

http::Response ok() { return plain_text(200, "ok\n"); }

}  // namespace

http::Response readiness_answer(std::optional<doc::UtcTime> last_reconciliation, doc::UtcTime now) {
  if (!last_reconciliation) return ok();
  std::uint64_t seconds = std::numeric_limits<std::uint64_t>::max();
  if (now >= *last_reconciliation) {
    const auto elapsed = now - *last_reconciliation;
    if (elapsed <= kReadinessWindow) return ok();
    seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
  return plain_text(503, "no successful reconciliation in " + std::to_string(seconds) + "s\n");
}

// Alive means the reconciliation loop is alive (its heartbeat is fresh): a held manifest-refresh
// task alone does not keep a monitor from seeing a dead or hung loop.
asio::awaitable<http::Response> livez(OrchestratorRef orchestrator, http::Request) {
  const bool running = co_await orchestrator->reconciler->is_alive();
  if (running) co_return ok();
  co_return plain_text(503, "not alive\n");
}

asio::awaitable<http::Response> readyz(OrchestratorRef orchestrator, http::Request) {
  const bool running = co_await orchestrator->reconciler->is_alive();
  if (!running) co_return plain_text(503, "orchestrator not running\n");
  auto status = co_await orchestrator->get_status();
  co_return readiness_answer(status.reconciler.last_reconciliation_at, doc::utc_now());
}

}  // namespace orvanta::api::handlers
