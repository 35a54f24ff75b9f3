// The route table of the API. The handlers arrive as a set of plain HTTP handlers, so the table
// can be built before (and without) the orchestrator: the handler layer fills an ApiHandlers with
// closures over the shared orchestrator and hands it here. A slot left empty answers 501 with an
// {"error": ...} body naming the route.
//
// Paths: ":name" matches one segment; the literal "/api/services/overrides" wins over
// "/api/services/:name". The two documentation routes need nothing of the handler set except the
// status schemas of the document.
#pragma once

#include "api/operations.h"
#include "http/router.h"

namespace orvanta::api {

struct ApiHandlers {
  http::Handler livez, readyz;
  http::Handler get_manifest, set_manifest, list_manifests, set_manifest_from_file, set_manifest_from_url,
      refresh_manifest;
  http::Handler get_service_overrides, set_service_overrides, clear_service_overrides;
  http::Handler list_services, get_service, start_service, stop_service, restart_service, check_service_health,
      list_service_logs;
  http::Handler get_orchestrator_status, start_orchestrator, stop_orchestrator, restart_orchestrator, reset_database,
      reset_cache, reset_data;
  // The orchestrator-status components of the OpenAPI document.
  StatusSchemaSource status_schemas;
};

// The 27 routes in mounting order, without layers.
http::Router api_routes(const ApiHandlers& handlers);

}  // namespace orvanta::api
