/*
 * Runs one orchestrator operation per request and maps its result to an HTTP answer. Start, stop
 * and restart share a mapping to 204 or 500, while the resets use one that can also give 409. A
 * reset refusal is recognised by its wording, so the sentences passed here have to agree with the
 * orchestrator's error text.
 */
#include "api/handlers/orchestrator.h"

#include <string>

#include "api/handlers/support.h"
#include "api/models.h"
#include "orchestrator/orchestrator.h"

namespace orvanta::api::handlers {

namespace asio = boost::asio;

namespace {

// A control operation's answer: 204, or 500 with the route's sentence before the error text.
http::Response control_answer(const Result<void>& done, std::string_view prefix) {
  if (done.ok()) return no_content();
  return error_response(500, std::string(prefix) + done.error().to_string());
}

// Success is settled here, so map_reset_error is given the text of failures alone.
http::Response reset_answer(const Result<void>& done, std::string_view prefix, std::string_view refusal) {
  if (done.ok()) return no_content();
  return map_reset_error(prefix, refusal, done.error().to_string());
}

}  // namespace

http::Response map_reset_error(std::string_view prefix, std::string_view refusal, std::string_view error_text) {
  // The refusal may stand anywhere in the text, so words placed around it by the error's
  // formatting do not matter: "x: Cannot reset cache while orchestrator is running" gives 409 for
  // the cache sentence, and "disk full" gives 500. An empty refusal would match every text and
  // give 409.
  const int status = error_text.find(refusal) != std::string_view::npos ? 409 : 500;
  return error_response(status, std::string(prefix) + std::string(error_text));
}

asio::awaitable<http::Response> get_orchestrator_status(OrchestratorRef orchestrator, http::Request) {
  // The report comes back as a plain value rather than a result, so there is no error branch here.
  auto status = co_await orchestrator->get_status();
  co_return json_answer(200, status);
}

asio::awaitable<http::Response> start_orchestrator(OrchestratorRef orchestrator, http::Request) {
  auto done = co_await orchestrator->start();
  co_return control_answer(done, "Failed to start orchestrator: ");
}

asio::awaitable<http::Response> stop_orchestrator(OrchestratorRef orchestrator, http::Request) {
  auto done = co_await orchestrator->stop();
  co_return control_answer(done, "Failed to stop orchestrator: ");
}

asio::awaitable<http::Response> restart_orchestrator(OrchestratorRef orchestrator, http::Request) {
  auto done = co_await orchestrator->restart();
  co_return control_answer(done, "Failed to restart orchestrator: ");
}

asio::awaitable<http::Response> reset_database(OrchestratorRef orchestrator, http::Request) {
  auto done = co_await orchestrator->reset_database();
  // The second sentence is a search key and is not added to the answer. If the orchestrator's
  // wording changes without this one, a refusal turns from 409 into 500.
  co_return reset_answer(done, "Failed to reset database: ", "Cannot reset database while orchestrator is running");
}

asio::awaitable<http::Response> reset_cache(OrchestratorRef orchestrator, http::Request) {
  auto done = co_await orchestrator->reset_cache();
  co_return reset_answer(done, "Failed to reset cache: ", "Cannot reset cache while orchestrator is running");
}

asio::awaitable<http::Response> reset_data(OrchestratorRef orchestrator, http::Request) {
  auto done = co_await orchestrator->reset_data();
  co_return reset_answer(done, "Failed to reset data: ", "Cannot reset data while orchestrator is running");
}

}  // namespace orvanta::api::handlers
