/*
 * Builds the OpenAPI operation objects by hand and gathers the component schemas they refer to. An
 * operation builder fills an Op and a list of Resp; operation() and responses() turn these into
 * JSON objects, and component names in them become "$ref" pointers through json_content() and
 * ref(). The matching "_schemas" collector appends the components behind those pointers to the
 * caller's list. Only the name text ties the two halves together, so a body changed in a builder
 * needs the same change in its collector. No state is kept between calls, and builders and
 * collectors can run in either order.
 */
#include "api/operations.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/models.h"
#include "manifest/manifest.h"
#include "manifest/service_overrides.h"
#include "reconciler/types.h"

namespace orvanta::api {

using doc::Schema;
using doc::SchemaList;

namespace {

constexpr std::string_view kInternalError = "Internal server error";

// "Manifest" becomes {"$ref": "#/components/schemas/Manifest"}. The name is not checked here; a
// collector has to append a component under exactly this text or the pointer leads nowhere.
Schema ref(std::string_view name) { return Schema::object({{"$ref", "#/components/schemas/" + std::string(name)}}); }

// Wraps the reference in a media type map with JSON as its one entry. Request bodies and response
// bodies share this shape, so both go through here.
Schema json_content(std::string_view schema_name) {
  return Schema::object({{"application/json", Schema::object({{"schema", ref(schema_name)}})}});
}

// Holds views only. A computed component name must outlive the responses() call, which copies the
// body name into the "$ref" string.
struct Resp {
  std::string_view code;
  std::string_view description;
  std::string_view body;  // component name, empty for none
};

// Keys the responses by status code as text, such as "204", because OpenAPI uses strings there,
// and adds them in the order of the list.
Schema responses(std::initializer_list<Resp> list) {
  Schema out = Schema::object();
  for (const auto& r : list) {
    Schema resp = Schema::object({{"description", r.description}});
    // Without a body name the "content" member is left out entirely, so a 204 or a probe answer
    // consists of its description alone.
    if (!r.body.empty()) resp.set("content", json_content(r.body));
    out.set(r.code, std::move(resp));
  }
  return out;
}

// Filled by position in the builders, so the order of the fields matters: summary, description,
// id, parameters, body. An {} gives an empty view, or no value for parameters, and operation()
// then omits that member.
struct Op {
  std::string_view summary;
  std::string_view description;  // empty: no member
  std::string_view operation_id;
  std::optional<Schema> parameters;
  std::string_view request_body;  // component name, empty: no member
};

// Assembles the operation in a fixed member order and leaves out what the Op does not supply, so
// no empty description or parameter list appears. The responses are always set.
Schema operation(const Op& op, Schema resps) {
  Schema out = Schema::object({{"summary", op.summary}});
  if (!op.description.empty()) out.set("description", op.description);
  out.set("operationId", op.operation_id);
  if (op.parameters) out.set("parameters", *op.parameters);
  if (!op.request_body.empty()) {
    // A named body is always marked as required; an operation whose body may be missing cannot be
    // expressed through Op as it stands.
    out.set("requestBody", Schema::object({{"content", json_content(op.request_body)}, {"required", true}}));
  }
  out.set("responses", std::move(resps));
  return out;
}

// The parameter is literally called "name" and has to agree with the ":name" segment of the
// service routes. OpenAPI demands "required": true for path parameters, so this is no choice of
// the caller.
Schema path_name(std::string_view description) {
  return Schema::object({{"name", "name"},
                         {"in", "path"},
                         {"description", description},
                         {"required", true},
                         {"schema", Schema::object({{"type", "string"}})}});
}

// Describes an optional count. The type list ["integer", "null"] is how OpenAPI 3.1 writes a
// nullable integer, and "minimum" constrains numbers only: 0 and null fit the schema, -1 does not.
// This documents the range; it enforces nothing on a request.
Schema query_count(std::string_view name, std::string_view description) {
  return Schema::object({{"name", name},
                         {"in", "query"},
                         {"description", description},
                         {"required", false},
                         {"schema", Schema::object({{"type", Schema::array({"integer", "null"})}, {"minimum", 0}})}});
}

// Appends one entry per error response of the operation, so times equals the number of Resp rows
// naming "ErrorResponse"; a reset with 409 and 500 passes 2. Since the document keeps one entry
// per name, the exact count does not change the result as long as it is at least 1.
void error_response_n(SchemaList& list, int times) {
  for (int i = 0; i < times; ++i) list.emplace_back("ErrorResponse", ErrorResponse::schema());
}

// Adds the Manifest component first and then whatever Manifest::schemas appends to the same list.
// Collectors call it once for each use of Manifest as a plain body.
void manifest_group(SchemaList& list) {
  list.emplace_back("Manifest", manifest::Manifest::schema());
  manifest::Manifest::schemas(list);
}

// The pieces join into one string, so each "\n" has to be written out or two lines run together.
// OpenAPI descriptions are CommonMark, which makes the numbered and dashed lines show up as lists.
constexpr std::string_view kLivezDescription =
    "Indicates whether the application is alive and running.\n"
    "This endpoint checks:\n"
    "1. Reconciliation task exists and hasn't finished\n"
    "2. Heartbeat is recent (loop is actively running, not hung/deadlocked)\n"
    "\n"
    "This detects \"zombie state\" where the process is alive but reconciliation\n"
    "is deadlocked/hung. If this endpoint fails, the container should be restarted.\n"
    "\n"
    "Returns:\n"
    "- 200 OK: Application is alive and reconciliation loop is healthy\n"
    "- 503 Service Unavailable: Application is not alive or loop is hung";

constexpr std::string_view kReadyzDescription =
    "Indicates whether the application is ready to serve traffic.\n"
    "This endpoint should verify that all dependencies are available and\n"
    "the application can handle requests successfully.\n"
    "\n"
    "Returns:\n"
    "- 200 OK: Application is ready to serve traffic\n"
    "- 503 Service Unavailable: Application is not ready";

// Shared by the three reset operations, whose 409 stands for the same condition.
constexpr std::string_view kResetConflict = "Cannot reset while orchestrator is running";

}  // namespace

// ---- Probes and orchestrator control ------------------------------------------------------------

Schema livez_operation() {
  // Neither answer names a body, so this operation refers to no component and has no collector to
  // go with it. The same holds for the readiness probe.
  return operation({"Liveness probe endpoint", kLivezDescription, "livez", {}, {}},
                   responses({{"200", "Application is alive and reconciliation loop is healthy", {}},
                              {"503", "Application is not alive or reconciliation loop is hung", {}}}));
}

Schema readyz_operation() {
  return operation({"Readiness probe endpoint", kReadyzDescription, "readyz", {}, {}},
                   responses({{"200", "Application is ready to serve traffic", {}},
                              {"503", "Application is not ready", {}}}));
}

Schema get_orchestrator_status_operation() {
  // The "OrchestratorStatus" named here is not defined in this layer; its schema comes in through
  // the StatusSchemaSource given to the collector.
  return operation({"Get orchestrator status", {}, "get_orchestrator_status", {}, {}},
                   responses({{"200", "Orchestrator status retrieved successfully", "OrchestratorStatus"},
                              {"500", kInternalError, "ErrorResponse"}}));
}

Schema start_orchestrator_operation() {
  return operation({"Start the orchestrator reconciliation loop", {}, "start_orchestrator", {}, {}},
                   responses({{"204", "Orchestrator started successfully", {}},
                              {"500", "Failed to start orchestrator", "ErrorResponse"}}));
}

Schema stop_orchestrator_operation() {
  return operation({"Stop the orchestrator reconciliation loop", {}, "stop_orchestrator", {}, {}},
                   responses({{"204", "Orchestrator stopped successfully", {}},
                              {"500", "Failed to stop orchestrator", "ErrorResponse"}}));
}

Schema restart_orchestrator_operation() {
  return operation({"Restart the orchestrator (stop then start)", {}, "restart_orchestrator", {}, {}},
                   responses({{"204", "Orchestrator restarted successfully", {}},
                              {"500", "Failed to restart orchestrator", "ErrorResponse"}}));
}

Schema reset_database_operation() {
  // The three resets document a 409 beside the 500, which sets the refusal while the orchestrator
  // runs apart from a reset that was tried and failed.
  return operation({"Reset database state (requires orchestrator to be stopped)", {}, "reset_database", {}, {}},
                   responses({{"204", "Database reset successfully", {}},
                              {"409", kResetConflict, "ErrorResponse"},
                              {"500", "Failed to reset database", "ErrorResponse"}}));
}

Schema reset_cache_operation() {
  return operation({"Reset cache directory (requires orchestrator to be stopped)", {}, "reset_cache", {}, {}},
                   responses({{"204", "Cache reset successfully", {}},
                              {"409", kResetConflict, "ErrorResponse"},
                              {"500", "Failed to reset cache", "ErrorResponse"}}));
}

Schema reset_data_operation() {
  return operation({"Reset entire data directory (requires orchestrator to be stopped)", {}, "reset_data", {}, {}},
                   responses({{"204", "Data reset successfully", {}},
                              {"409", kResetConflict, "ErrorResponse"},
                              {"500", "Failed to reset data", "ErrorResponse"}}));
}

// Both callbacks are tested first because calling an empty std::function throws
// std::bad_function_call. An empty one just adds nothing, so the source must supply the status
// schema for the operation's "$ref" to resolve.
void get_orchestrator_status_schemas(SchemaList& list, const StatusSchemaSource& status) {
  if (status.status) list.emplace_back("OrchestratorStatus", status.status());
  if (status.nested) status.nested(list);
  error_response_n(list, 1);
}
void start_orchestrator_schemas(SchemaList& list) { error_response_n(list, 1); }
void stop_orchestrator_schemas(SchemaList& list) { error_response_n(list, 1); }
void restart_orchestrator_schemas(SchemaList& list) { error_response_n(list, 1); }
// Two entries, for the 409 and the 500; start, stop and restart above document only a 500.
void reset_database_schemas(SchemaList& list) { error_response_n(list, 2); }
void reset_cache_schemas(SchemaList& list) { error_response_n(list, 2); }
void reset_data_schemas(SchemaList& list) { error_response_n(list, 2); }

// ---- Manifest and service overrides -------------------------------------------------------------

Schema get_manifest_operation() {
  return operation({"Get the resolved manifest for current platform", {}, "get_manifest", {}, {}},
                   responses({{"200", "Current resolved manifest", "Manifest"},
                              {"404", "No manifest available", "ErrorResponse"},
                              {"500", kInternalError, "ErrorResponse"}}));
}

Schema list_manifests_operation() {
  // The local string keeps the generated name alive while Resp holds a view of it. The collector
  // must call the same function with the same argument so that reference and component key agree.
  std::string list_name = paginated_component_name("Manifest");
  return operation({"List all manifests in history", {}, "list_manifests", {}, {}},
                   responses({{"200", "List of manifests", list_name}, {"500", kInternalError, "ErrorResponse"}}));
}

Schema set_manifest_operation() {
  // Manifest is both the request body and the 200 body, which is why the collector adds its group
  // twice.
  return operation({"Set manifest from JSON payload", {}, "set_manifest", {}, "Manifest"},
                   responses({{"200", "Manifest updated successfully", "Manifest"},
                              {"400", "Invalid manifest format or validation failed", "ErrorResponse"}}));
}

Schema set_manifest_from_file_operation() {
  // The request body is a small request record while the answer is the loaded Manifest, so the
  // collector brings in two different components besides the error. The URL variant follows the
  // same pattern.
  return operation({"Load manifest from a file path", {}, "set_manifest_from_file", {}, "SetManifestFromFileRequest"},
                   responses({{"200", "Manifest loaded successfully from file", "Manifest"},
                              {"400", "File not found or invalid manifest", "ErrorResponse"}}));
}

Schema set_manifest_from_url_operation() {
  return operation({"Load manifest from a URL", {}, "set_manifest_from_url", {}, "SetManifestFromUrlRequest"},
                   responses({{"200", "Manifest loaded successfully from URL", "Manifest"},
                              {"400", "Failed to fetch URL or invalid manifest", "ErrorResponse"}}));
}

Schema refresh_manifest_operation() {
  // Takes no request body, and a missing source is documented under the same 500 as a failed
  // refresh.
  return operation({"Refresh manifest from its original source (file or URL)", {}, "refresh_manifest", {}, {}},
                   responses({{"200", "Manifest refreshed successfully", "Manifest"},
                              {"500", "Failed to refresh manifest or no source configured", "ErrorResponse"}}));
}

Schema get_service_overrides_operation() {
  return operation({"Get current service overrides", {}, "get_service_overrides", {}, {}},
                   responses({{"200", "Service overrides retrieved successfully", "ServiceOverrides"},
                              {"404", "No service overrides found", "ErrorResponse"},
                              {"500", kInternalError, "ErrorResponse"}}));
}

Schema set_service_overrides_operation() {
  // Success is a 204 without content, so ServiceOverrides appears only as the request body here,
  // whereas the get operation returns it.
  return operation({"Set service overrides", {}, "set_service_overrides", {}, "ServiceOverrides"},
                   responses({{"204", "Service overrides set successfully", {}},
                              {"400", "Invalid service overrides", "ErrorResponse"},
                              {"500", kInternalError, "ErrorResponse"}}));
}

Schema clear_service_overrides_operation() {
  return operation({"Clear service overrides", {}, "clear_service_overrides", {}, {}},
                   responses({{"204", "Service overrides cleared successfully", {}},
                              {"500", kInternalError, "ErrorResponse"}}));
}

void get_manifest_schemas(SchemaList& list) {
  manifest_group(list);
  error_response_n(list, 2);
}

void list_manifests_schemas(SchemaList& list) {
  manifest_group(list);
  // The key comes from paginated_component_name, just as in list_manifests_operation. The page
  // component is added beside the plain Manifest one, which manifest_group has already appended.
  list.emplace_back(paginated_component_name("Manifest"),
                    paginated_response_schema("Manifest", manifest::Manifest::schema()));
  // Repeats the nested schemas for the page, which manifest_group has already added for the item.
  // The repeats are harmless because the document keeps one entry per name.
  manifest::Manifest::schemas(list);
  error_response_n(list, 1);
}

void set_manifest_schemas(SchemaList& list) {
  // The first group belongs to the request body, the second to the 200 response.
  manifest_group(list);
  manifest_group(list);
  error_response_n(list, 1);
}

void set_manifest_from_file_schemas(SchemaList& list) {
  list.emplace_back("SetManifestFromFileRequest", SetManifestFromFileRequest::schema());
  manifest_group(list);
  error_response_n(list, 1);
}

void set_manifest_from_url_schemas(SchemaList& list) {
  list.emplace_back("SetManifestFromUrlRequest", SetManifestFromUrlRequest::schema());
  manifest_group(list);
  error_response_n(list, 1);
}

void refresh_manifest_schemas(SchemaList& list) {
  manifest_group(list);
  error_response_n(list, 1);
}

void get_service_overrides_schemas(SchemaList& list) {
  // ServiceOverrides is appended alone, with no call for nested schemas as Manifest has; a new
  // component reference inside it would need an entry here and in the set collector.
  list.emplace_back("ServiceOverrides", manifest::ServiceOverrides::schema());
  error_response_n(list, 2);
}

void set_service_overrides_schemas(SchemaList& list) {
  list.emplace_back("ServiceOverrides", manifest::ServiceOverrides::schema());
  error_response_n(list, 2);
}

void clear_service_overrides_schemas(SchemaList& list) { error_response_n(list, 1); }

// ---- Services -----------------------------------------------------------------------------------

Schema list_services_operation() {
  std::string list_name = paginated_component_name("ServiceInstance");
  // Limit and offset are both optional, so a plain request without a query matches the
  // documentation too.
  return operation({"List all services with pagination support", {}, "list_services",
                    Schema::array({query_count("limit", "Number of items to return (limit)"),
                                   query_count("offset", "Number of items to skip (offset)")}),
                    {}},
                   responses({{"200", "List of services", list_name}, {"500", kInternalError, "ErrorResponse"}}));
}

Schema get_service_operation() {
  return operation({"Get a specific service by name", {}, "get_service", Schema::array({path_name("Service name")}), {}},
                   responses({{"200", "Service details", "ServiceInstance"},
                              {"404", "Service not found", "ErrorResponse"},
                              {"500", kInternalError, "ErrorResponse"}}));
}

namespace {

// Common form of start, stop and restart: "done" becomes the 204 text and "refused" the 422 text,
// while 404, 409 and 500 are fixed. All five arguments are string views, so the compiler does not
// notice two of them swapped. Changing the set of errors here affects all three operations and the
// counts in their collectors.
Schema service_action(std::string_view summary, std::string_view id, std::string_view name_description,
                      std::string_view done, std::string_view refused) {
  return operation({summary, {}, id, Schema::array({path_name(name_description)}), {}},
                   responses({{"204", done, {}},
                              {"404", "Service not found", "ErrorResponse"},
                              {"409", "Service state conflict", "ErrorResponse"},
                              {"422", refused, "ErrorResponse"},
                              {"500", kInternalError, "ErrorResponse"}}));
}

}  // namespace

Schema start_service_operation() {
  return service_action("Start a service", "start_service", "Service name to start", "Service started successfully",
                        "Service cannot be started");
}

Schema stop_service_operation() {
  return service_action("Stop a service", "stop_service", "Service name to stop", "Service stopped successfully",
                        "Service cannot be stopped");
}

Schema restart_service_operation() {
  return service_action("Restart a service", "restart_service", "Service name to restart",
                        "Service restarted successfully", "Service cannot be restarted");
}

Schema check_service_health_operation() {
  // Not built with service_action, because a check answers 200 with a HealthInfo body and has no
  // 409.
  return operation({"Check service health", {}, "check_service_health",
                    Schema::array({path_name("Service name to check")}), {}},
                   responses({{"200", "Health check completed", "HealthInfo"},
                              {"404", "Service not found", "ErrorResponse"},
                              {"422", "Service is not running or health check failed", "ErrorResponse"},
                              {"500", kInternalError, "ErrorResponse"}}));
}

Schema list_service_logs_operation() {
  std::string list_name = paginated_component_name("LogEntry");
  // Combines the path parameter with an optional query parameter; the array order is the order in
  // which they appear in the document.
  return operation({"List service logs", {}, "list_service_logs",
                    Schema::array({path_name("Service name"), query_count("lines", "Number of log lines to return")}),
                    {}},
                   responses({{"200", "Service logs retrieved", list_name},
                              {"404", "Service not found", "ErrorResponse"},
                              {"500", kInternalError, "ErrorResponse"}}));
}

void list_services_schemas(SchemaList& list) {
  list.emplace_back("ServiceInstance", reconciler::ServiceInstance::schema());
  reconciler::ServiceInstance::schemas(list);
  // ServiceInstance needs its own entry as well as the page entry, since get_service refers to the
  // single item by its plain name.
  list.emplace_back(paginated_component_name("ServiceInstance"),
                    paginated_response_schema("ServiceInstance", reconciler::ServiceInstance::schema()));
  reconciler::ServiceInstance::schemas(list);
  error_response_n(list, 1);
}

void get_service_schemas(SchemaList& list) {
  list.emplace_back("ServiceInstance", reconciler::ServiceInstance::schema());
  reconciler::ServiceInstance::schemas(list);
  error_response_n(list, 2);
}

// Four entries for the 404, 409, 422 and 500 that service_action documents. The 204 has no body,
// so no other component is needed.
void start_service_schemas(SchemaList& list) { error_response_n(list, 4); }
void stop_service_schemas(SchemaList& list) { error_response_n(list, 4); }
void restart_service_schemas(SchemaList& list) { error_response_n(list, 4); }

void check_service_health_schemas(SchemaList& list) {
  list.emplace_back("HealthInfo", reconciler::HealthInfo::schema());
  reconciler::HealthInfo::schemas(list);
  // Three entries, for the 404, 422 and 500.
  error_response_n(list, 3);
}

void list_service_logs_schemas(SchemaList& list) {
  list.emplace_back("LogEntry", reconciler::LogEntry::schema());
  reconciler::LogEntry::schemas(list);
  // As with the other lists, the page name is generated from the item name, so renaming "LogEntry"
  // means changing the operation and both entries here together.
  list.emplace_back(paginated_component_name("LogEntry"),
                    paginated_response_schema("LogEntry", reconciler::LogEntry::schema()));
  reconciler::LogEntry::schemas(list);
  error_response_n(list, 2);
}

}  // namespace orvanta::api
