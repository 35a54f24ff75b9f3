// The orchestrator routes: GET "/api/orchestrator/status" (always 200, the status report) and the
// POST routes "/api/orchestrator/{start,stop,restart}" and "/api/orchestrator/{reset_database,
// reset_cache,reset_data}". Each POST runs one orchestrator operation and answers 204, or an
// {"error": "<route sentence><error text>"} body: 500 for the control routes; 409 for a reset
// refused because the orchestrator runs (the refusal sentence found in the text), else 500.
// Request paths, queries and bodies are ignored.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace orvanta::orchestrator {
class Orchestrator;
}

namespace orvanta::api::handlers {

using OrchestratorRef = std::shared_ptr<orchestrator::Orchestrator>;

boost::asio::awaitable<http::Response> get_orchestrator_status(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> start_orchestrator(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> stop_orchestrator(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> restart_orchestrator(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> reset_database(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> reset_cache(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> reset_data(OrchestratorRef orchestrator, http::Request request);

// A failed reset's answer: 409 when the text holds `refusal`, else 500; the body is `prefix`
// followed by the text.
http::Response map_reset_error(std::string_view prefix, std::string_view refusal, std::string_view error_text);

}  // namespace orvanta::api::handlers
