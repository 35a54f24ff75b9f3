/*
 * Reads, replaces and clears the stored service overrides through the orchestrator, one operation
 * per request. A failed operation becomes a 500 with the route's sentence, and a successful change
 * answers 204 without a body.
 */
#include "api/handlers/service_overrides.h"

#include <string>
#include <utility>

#include "api/handlers/support.h"
#include "api/models.h"
#include "orchestrator/orchestrator.h"

namespace orvanta::api::handlers {

namespace asio = boost::asio;
using manifest::ServiceOverrides;

namespace {

// Gives plain_json_body a plain function to call for turning the body into overrides, with parse
// failures returned as a document error.
Result<ServiceOverrides, doc::DocError> read_overrides(std::string_view body) {
  return ServiceOverrides::from_request_body(body);
}

}  // namespace

asio::awaitable<http::Response> get_service_overrides(OrchestratorRef orchestrator, http::Request) {
  auto stored = co_await orchestrator->get_service_overrides();
  if (!stored.ok()) co_return error_response(500, "Failed to get service overrides: " + stored.error().to_string());
  // A read that succeeds but finds nothing stored is a 404, distinct from the failed read above.
  if (!stored.value()) co_return error_response(404, "No service overrides found");
  co_return json_answer(200, *stored.value());
}

asio::awaitable<http::Response> set_service_overrides(OrchestratorRef orchestrator, http::Request request) {
  auto body = plain_json_body<ServiceOverrides>(request, read_overrides);
  // The rejection is returned before the orchestrator is called, so an unreadable body leaves the
  // stored overrides as they were.
  if (!body.ok()) co_return std::move(body).error();
  auto done = co_await orchestrator->set_service_overrides(std::move(body).value());
  if (!done.ok()) co_return error_response(500, "Failed to set service overrides: " + done.error().to_string());
  co_return no_content();
}

asio::awaitable<http::Response> clear_service_overrides(OrchestratorRef orchestrator, http::Request) {
  // Whether anything was stored is not looked up first; the operation's result alone decides
  // between 204 and 500.
  auto done = co_await orchestrator->clear_service_overrides();
  if (!done.ok()) co_return error_response(500, "Failed to clear service overrides: " + done.error().to_string());
  co_return no_content();
}

}  // namespace orvanta::api::handlers
