/*
 * Maps methods and paths to the supplied handlers in a new router. Slots pass through or_missing,
 * which puts a 501 answer in place of an empty handler, so a partly filled ApiHandlers still gives
 * a complete table. The two documentation routes get handlers made here from the status schemas.
 */
#include "api/routes.h"

#include <string>

#include "api/models.h"
#include "api/openapi.h"

namespace orvanta::api {

namespace asio = boost::asio;

namespace {

// Takes the route by value so that the coroutine frame owns the text it reads when it finally
// runs.
asio::awaitable<http::Response> not_implemented(std::string route) {
  co_return error_response(501, "Not implemented: " + route);
}

http::Handler or_missing(const http::Handler& handler, std::string route) {
  if (handler) return handler;
  return [route = std::move(route)](http::Request) { return not_implemented(route); };
}

}  // namespace

http::Router api_routes(const ApiHandlers& h) {
  http::Router r;
  auto get = [&](const char* path, const http::Handler& handler) {
    // The label is built from method and path; an empty livez slot answers "Not implemented: GET
    // /livez".
    r.get(path, or_missing(handler, std::string("GET ") + path));
  };
  auto post = [&](const char* path, const http::Handler& handler) {
    r.post(path, or_missing(handler, std::string("POST ") + path));
  };
  get("/livez", h.livez);
  get("/readyz", h.readyz);
  // Registered without or_missing because these handlers are created on the spot. The page is
  // rendered during this call, so the status callbacks must be ready by then.
  r.get("/api/docs", reference_page_handler(h.status_schemas));
  r.get("/api/openapi.json", openapi_json_handler(h.status_schemas));
  get("/api/manifest", h.get_manifest);
  post("/api/manifest", h.set_manifest);
  get("/api/manifest/history", h.list_manifests);
  post("/api/manifest/file", h.set_manifest_from_file);
  post("/api/manifest/url", h.set_manifest_from_url);
  post("/api/manifest/refresh", h.refresh_manifest);
  get("/api/services/overrides", h.get_service_overrides);
  post("/api/services/overrides", h.set_service_overrides);
  // The only DELETE route, so its label is written out and must be kept equal to the path.
  r.del("/api/services/overrides", or_missing(h.clear_service_overrides, "DELETE /api/services/overrides"));
  get("/api/services", h.list_services);
  get("/api/services/:name", h.get_service);
  post("/api/services/:name/start", h.start_service);
  post("/api/services/:name/stop", h.stop_service);
  post("/api/services/:name/restart", h.restart_service);
  post("/api/services/:name/healthcheck", h.check_service_health);
  get("/api/services/:name/logs", h.list_service_logs);
  get("/api/orchestrator/status", h.get_orchestrator_status);
  post("/api/orchestrator/start", h.start_orchestrator);
  post("/api/orchestrator/stop", h.stop_orchestrator);
  post("/api/orchestrator/restart", h.restart_orchestrator);
  post("/api/orchestrator/reset_database", h.reset_database);
  post("/api/orchestrator/reset_cache", h.reset_cache);
  post("/api/orchestrator/reset_data", h.reset_data);
  return r;
}

}  // namespace orvanta::api
