// The whole handler set of the API for one orchestrator: every route's handler as a closure over
// the shared orchestrator, and the status components of the OpenAPI document. Hand the result to
// build_api_router or serve_api.
#pragma once

#include <memory>

#include "api/operations.h"
#include "api/routes.h"

namespace orvanta::orchestrator {
class Orchestrator;
}

namespace orvanta::api {

ApiHandlers api_handlers(std::shared_ptr<orchestrator::Orchestrator> orchestrator);

// OrchestratorStatus, what it refers to, and OrchestratorStatusEnum.
StatusSchemaSource status_schema_source();

}  // namespace orvanta::api
