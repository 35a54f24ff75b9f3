// The service routes: GET "/api/services" (paged), GET "/api/services/:name", POST
// "/api/services/:name/{start,stop,restart,healthcheck}" and GET "/api/services/:name/logs".
//
// Every route that names a service first looks it up (Reconciler::load_service): nothing found
// answers 404 {"error": "Service '<name>' not found"} and runs nothing. Failed actions answer 409
// or 422, chosen from the words of the error text (map_service_action_error), never 500; a failed
// health check answers 422. The logs answer 404 when the text says "not found" or "No manifest",
// else 500. Lists are wrapped as {"data": [...], "total": n}; only the service list is paged, and
// its "total" counts every instance. The handlers keep nothing between requests and log nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace orvanta::orchestrator {
class Orchestrator;
}

namespace orvanta::api::handlers {

using OrchestratorRef = std::shared_ptr<orchestrator::Orchestrator>;

// The pause between the stop and the start of a restart.
inline constexpr std::chrono::milliseconds kRestartPause{100};
// Lines per log file when the request names no count.
inline constexpr std::uint64_t kDefaultLogLines = 100;

boost::asio::awaitable<http::Response> list_services(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> get_service(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> start_service(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> stop_service(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> restart_service(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> check_service_health(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> list_service_logs(OrchestratorRef orchestrator, http::Request request);

// The failed action's answer, from its display text:
//   contains "already", "state" or "transition"         409 "Service '<name>' cannot be <participle>: <e>"
//   contains "No manifest", "not found" or "not configured" 422 "Service '<name>' cannot be <participle>: <e>"
//   anything else                                         422 "Failed to <verb> service '<name>': <e>"
http::Response map_service_action_error(std::string_view name, std::string_view participle, std::string_view verb,
                                        std::string_view error_text);

// The logs' failure answer: 404 when the text contains "not found" or "No manifest", else 500.
http::Response map_logs_error(std::string_view name, std::string_view error_text);

// The positions [offset, offset + limit) of a list of `total` items, clipped to the list.
struct Page {
  std::size_t first = 0;
  std::size_t count = 0;
};
Page page_of(std::size_t total, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);

}  // namespace orvanta::api::handlers
