// The OpenAPI operation object of every documented route and the schema collector that brings
// the components it names into the document. An operation builder returns a fresh object without
// "tags" (the document adds the route's one tag); a collector appends (component name, schema)
// pairs, repeats included, and the document keeps one entry per name.
//
// The orchestrator's status record lives in the orchestrator layer, which this layer sits above;
// its schemas therefore arrive through StatusSchemaSource, filled in by whoever builds the route
// table with the orchestrator's own functions.
#pragma once

#include <functional>

#include "document/schema.h"

namespace orvanta::api {

struct StatusSchemaSource {
  std::function<doc::Schema()> status;               // the OrchestratorStatus component
  std::function<void(doc::SchemaList&)> nested;      // what OrchestratorStatus refers to
  std::function<doc::Schema()> status_enum;          // the OrchestratorStatusEnum component
};

// Probes and orchestrator control.
doc::Schema livez_operation();
doc::Schema readyz_operation();
doc::Schema get_orchestrator_status_operation();
doc::Schema start_orchestrator_operation();
doc::Schema stop_orchestrator_operation();
doc::Schema restart_orchestrator_operation();
doc::Schema reset_database_operation();
doc::Schema reset_cache_operation();
doc::Schema reset_data_operation();
void get_orchestrator_status_schemas(doc::SchemaList& list, const StatusSchemaSource& status);
void start_orchestrator_schemas(doc::SchemaList& list);
void stop_orchestrator_schemas(doc::SchemaList& list);
void restart_orchestrator_schemas(doc::SchemaList& list);
void reset_database_schemas(doc::SchemaList& list);
void reset_cache_schemas(doc::SchemaList& list);
void reset_data_schemas(doc::SchemaList& list);

// Manifest and service overrides.
doc::Schema get_manifest_operation();
doc::Schema list_manifests_operation();
doc::Schema set_manifest_operation();
doc::Schema set_manifest_from_file_operation();
doc::Schema set_manifest_from_url_operation();
doc::Schema refresh_manifest_operation();
doc::Schema get_service_overrides_operation();
doc::Schema set_service_overrides_operation();
doc::Schema clear_service_overrides_operation();
void get_manifest_schemas(doc::SchemaList& list);
void list_manifests_schemas(doc::SchemaList& list);
void set_manifest_schemas(doc::SchemaList& list);
void set_manifest_from_file_schemas(doc::SchemaList& list);
void set_manifest_from_url_schemas(doc::SchemaList& list);
void refresh_manifest_schemas(doc::SchemaList& list);
void get_service_overrides_schemas(doc::SchemaList& list);
void set_service_overrides_schemas(doc::SchemaList& list);
void clear_service_overrides_schemas(doc::SchemaList& list);

// Services.
doc::Schema list_services_operation();
doc::Schema get_service_operation();
doc::Schema start_service_operation();
doc::Schema stop_service_operation();
doc::Schema restart_service_operation();
doc::Schema check_service_health_operation();
doc::Schema list_service_logs_operation();
void list_services_schemas(doc::SchemaList& list);
void get_service_schemas(doc::SchemaList& list);
void start_service_schemas(doc::SchemaList& list);
void stop_service_schemas(doc::SchemaList& list);
void restart_service_schemas(doc::SchemaList& list);
void check_service_health_schemas(doc::SchemaList& list);
void list_service_logs_schemas(doc::SchemaList& list);

}  // namespace orvanta::api
