/*
 * Connects the API's route functions to one orchestrator and gathers them in the handler set the
 * server is given. Each route function takes the orchestrator and a request; bind fixes the first
 * argument, leaving a handler that needs only the request. The set also carries functions that
 * produce the status schemas.
 */
#include "api/handlers/handlers.h"

#include <utility>

#include "api/handlers/health.h"
#include "api/handlers/manifest.h"
#include "api/handlers/orchestrator.h"
#include "api/handlers/service_control.h"
#include "api/handlers/service_overrides.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/status.h"

namespace orvanta::api {

namespace {

using handlers::OrchestratorRef;
using RouteFn = boost::asio::awaitable<http::Response> (*)(OrchestratorRef, http::Request);

// The closure copies both the orchestrator reference and the function pointer, so a handler stays
// usable after api_handlers has returned.
http::Handler bind(const OrchestratorRef& orchestrator, RouteFn route) {
  return [orchestrator, route](http::Request request) { return route(orchestrator, std::move(request)); };
}

}  // namespace

StatusSchemaSource status_schema_source() {
  // Holds functions, not finished schemas, so a schema is built only when one of them is called;
  // `nested` adds to the list its caller passes in.
  StatusSchemaSource source;
  source.status = [] { return orchestrator::OrchestratorStatus::schema(); };
  source.nested = [](doc::SchemaList& list) { orchestrator::OrchestratorStatus::schemas(list); };
  source.status_enum = [] { return orchestrator::orchestrator_status_enum_schema(); };
  return source;
}

ApiHandlers api_handlers(std::shared_ptr<orchestrator::Orchestrator> orchestrator) {
  namespace h = handlers;
  const OrchestratorRef& o = orchestrator;
  ApiHandlers set;
  // Route functions share one signature, so the compiler cannot notice two swapped names; each
  // field must be paired with its function by hand.
  set.livez = bind(o, h::livez);
  set.readyz = bind(o, h::readyz);
  set.get_manifest = bind(o, h::get_manifest);
  set.set_manifest = bind(o, h::set_manifest);
  set.list_manifests = bind(o, h::list_manifests);
  set.set_manifest_from_file = bind(o, h::set_manifest_from_file);
  set.set_manifest_from_url = bind(o, h::set_manifest_from_url);
  set.refresh_manifest = bind(o, h::refresh_manifest);
  set.get_service_overrides = bind(o, h::get_service_overrides);
  set.set_service_overrides = bind(o, h::set_service_overrides);
  set.clear_service_overrides = bind(o, h::clear_service_overrides);
  set.list_services = bind(o, h::list_services);
  set.get_service = bind(o, h::get_service);
  set.start_service = bind(o, h::start_service);
  set.stop_service = bind(o, h::stop_service);
  set.restart_service = bind(o, h::restart_service);
  set.check_service_health = bind(o, h::check_service_health);
  set.list_service_logs = bind(o, h::list_service_logs);
  set.get_orchestrator_status = bind(o, h::get_orchestrator_status);
  set.start_orchestrator = bind(o, h::start_orchestrator);
  set.stop_orchestrator = bind(o, h::stop_orchestrator);
  set.restart_orchestrator = bind(o, h::restart_orchestrator);
  set.reset_database = bind(o, h::reset_database);
  set.reset_cache = bind(o, h::reset_cache);
  set.reset_data = bind(o, h::reset_data);
  set.status_schemas = status_schema_source();
  return set;
}

}  // namespace orvanta::api
