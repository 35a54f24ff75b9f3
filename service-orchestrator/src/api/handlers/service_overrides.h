// The service-overrides routes on "/api/services/overrides": GET answers the stored document
// (every entry with all four members; 404 "No service overrides found" when none is stored),
// POST replaces it with the body and DELETE removes it; both answer 204 and re-apply the newest
// history manifest when the reconciliation loop is alive (Orchestrator::set_service_overrides /
// clear_service_overrides). Operation failures answer 500 with the route's sentence and the
// error text. The POST body is read the plain way: its rejections are plain text (415, 413, 400,
// 422; see support.h) and store nothing.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace orvanta::orchestrator {
class Orchestrator;
}

namespace orvanta::api::handlers {

using OrchestratorRef = std::shared_ptr<orchestrator::Orchestrator>;

boost::asio::awaitable<http::Response> get_service_overrides(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> set_service_overrides(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> clear_service_overrides(OrchestratorRef orchestrator, http::Request request);

}  // namespace orvanta::api::handlers
