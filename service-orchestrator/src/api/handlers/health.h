// The probe routes: GET "/livez" and GET "/readyz", answered in plain text ("ok\n" or the reason,
// "text/plain; charset=utf-8") with 200 or 503 only; whatever the request carries is ignored.
//
// Liveness is the reconciliation loop's liveness (its task runs and its heartbeat is at most three
// intervals old), whether or not a manifest-refresh task is held. Readiness also asks for a
// reconciliation cycle that began within the last 120 s (taken from the status report); before the
// first cycle it is ready.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "document/time.h"
#include "http/message.h"

namespace orvanta::orchestrator {
class Orchestrator;
}

namespace orvanta::api::handlers {

using OrchestratorRef = std::shared_ptr<orchestrator::Orchestrator>;

// The longest time since the last cycle began that still counts as ready (inclusive).
inline constexpr std::chrono::seconds kReadinessWindow{120};

boost::asio::awaitable<http::Response> livez(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> readyz(OrchestratorRef orchestrator, http::Request request);

// The answer of a running orchestrator from the time its last cycle began: 200 "ok\n", or 503
// "no successful reconciliation in <s>s\n" with the whole seconds elapsed (18446744073709551615
// when the time lies in the future).
http::Response readiness_answer(std::optional<doc::UtcTime> last_reconciliation, doc::UtcTime now);

}  // namespace orvanta::api::handlers
