/*
 * Assembles the OpenAPI document from a route table and the schemas of the API's types, and serves
 * it as JSON or inside an HTML reference page. ApiDoc::openapi merges two component lists by name,
 * adds the paths built from kRoutes, and returns one schema value. The JSON handler builds the
 * document for each request, while the page handler builds its page once and keeps it. Both hold
 * their data in shared pointers, which the response coroutines take by value so that it outlives a
 * suspended request.
 */
#include "api/openapi.h"

#include <map>
#include <mutex>
#include <memory>
#include <utility>

#include "api/models.h"
#include "manifest/health_check.h"
#include "manifest/manifest.h"
#include "manifest/restart_config.h"
#include "manifest/service.h"
#include "manifest/service_overrides.h"
#include "reconciler/types.h"

namespace orvanta::api {

namespace asio = boost::asio;
using doc::Schema;
using doc::SchemaList;

namespace {

constexpr std::string_view kDocumentDescription = "Local-first, prevention-first service orchestrator API";
constexpr std::string_view kContactUrl = "https://github.com/zentak/orvanta";

// The reference viewer runs on the API's own origin, which may post manifests (that is, start
// programs), so the page names one exact build of it and the browser refuses any other bytes:
// an exact version and file, the file's SHA-384 (taken from that version's npm package, whose
// files the CDN serves unchanged) and an anonymous cross-origin fetch for the integrity check.
constexpr std::string_view kPageTemplate =
    "<!doctype html>\n"
    "<html>\n"
    "  <head>\n"
    "    <title>Scalar</title>\n"
    "    <meta charset=\"utf-8\" />\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
    "  </head>\n"
    "  <body>\n"
    "\n"
    "    <script id=\"api-reference\" type=\"application/json\">\n"
    "    $spec\n"
    "    </script>\n"
    "    <script src=\"https://cdn.jsdelivr.net/npm/@scalar/api-reference@1.72.1/dist/browser/standalone.js\"\n"
    "            integrity=\"sha384-U11tb2XnKvmwt8RlTvnwUnYgrN+ur4Xyh9htLhjajWNR/Oyl5AX5DEz00qRmlrmK\"\n"
    "            crossorigin=\"anonymous\"></script>\n"
    "  </body>\n"
    "</html>\n";

// The third verb is shortened because delete is a C++ keyword; paths() writes it out as "delete".
enum class Verb { get, post, del };

// One documented endpoint. The operation is a function pointer, so its schema is made when paths()
// runs and not at program start. The table describes routes but does not register them, so a route
// added to the router needs its own entry here, and also its schemas in operation_components if it
// refers to components.
struct Route {
  Verb verb;
  std::string_view path;
  std::string_view tag;
  Schema (*operation)();
};

// Registration order: the route order of the router.
const Route kRoutes[] = {
    {Verb::get, "/livez", "health", livez_operation},
    {Verb::get, "/readyz", "health", readyz_operation},
    {Verb::get, "/api/manifest", "Manifest", get_manifest_operation},
    {Verb::post, "/api/manifest", "Manifest", set_manifest_operation},
    {Verb::get, "/api/manifest/history", "Manifest", list_manifests_operation},
    {Verb::post, "/api/manifest/file", "Manifest", set_manifest_from_file_operation},
    {Verb::post, "/api/manifest/url", "Manifest", set_manifest_from_url_operation},
    {Verb::post, "/api/manifest/refresh", "Manifest", refresh_manifest_operation},
    {Verb::get, "/api/services/overrides", "Service Overrides", get_service_overrides_operation},
    {Verb::post, "/api/services/overrides", "Service Overrides", set_service_overrides_operation},
    {Verb::del, "/api/services/overrides", "Service Overrides", clear_service_overrides_operation},
    {Verb::get, "/api/services", "Service Control", list_services_operation},
    {Verb::get, "/api/services/{name}", "Service Control", get_service_operation},
    {Verb::post, "/api/services/{name}/start", "Service Control", start_service_operation},
    {Verb::post, "/api/services/{name}/stop", "Service Control", stop_service_operation},
    {Verb::post, "/api/services/{name}/restart", "Service Control", restart_service_operation},
    {Verb::post, "/api/services/{name}/healthcheck", "Service Control", check_service_health_operation},
    {Verb::get, "/api/services/{name}/logs", "Service Control", list_service_logs_operation},
    {Verb::get, "/api/orchestrator/status", "Orchestrator", get_orchestrator_status_operation},
    {Verb::post, "/api/orchestrator/start", "Orchestrator", start_orchestrator_operation},
    {Verb::post, "/api/orchestrator/stop", "Orchestrator", stop_orchestrator_operation},
    {Verb::post, "/api/orchestrator/restart", "Orchestrator", restart_orchestrator_operation},
    {Verb::post, "/api/orchestrator/reset_database", "Orchestrator", reset_database_operation},
    {Verb::post, "/api/orchestrator/reset_cache", "Orchestrator", reset_cache_operation},
    {Verb::post, "/api/orchestrator/reset_data", "Orchestrator", reset_data_operation},
};

// The operations found for one path. OpenAPI groups verbs under their path, so the GET and POST
// entries of "/api/manifest" fill two slots of the same item; a slot without a value is left out
// of the document.
struct PathItem {
  std::optional<Schema> get, post, del;
};

// Starts a new object so that the tag is set ahead of the operation's own members, which are then
// moved across one by one. The operation is taken by value because this empties it.
Schema tagged(Schema operation, std::string_view tag) {
  Schema out = Schema::object({{"tags", Schema::array({tag})}});
  for (auto& [key, value] : operation.map()) out.set(key.text(), std::move(value));
  return out;
}

Schema info() {
  return Schema::object({
      {"title", "Orvanta API"},
      {"description", kDocumentDescription},
      {"contact", Schema::object({{"name", "ZENTAK Inc."}, {"url", kContactUrl}})},
      {"license", Schema::object({{"name", "MIT"}})},
      {"version", "0.1.0"},
  });
}

Schema paths() {
  // The map sorts paths by bytes, so "/api/manifest" comes before "/livez" although the table
  // lists the health routes first.
  std::map<std::string, PathItem> items;
  for (const auto& route : kRoutes) {
    PathItem& item = items[std::string(route.path)];
    // Refers into the map's item, so assigning to it fills that path's slot. Whatever is neither
    // get nor post lands in del, so a new verb needs a slot and a branch of its own.
    std::optional<Schema>& slot = route.verb == Verb::get ? item.get : route.verb == Verb::post ? item.post : item.del;
    // The first entry for a verb and path wins; a repeated one is ignored and its operation
    // function is not called.
    if (!slot) slot = tagged(route.operation(), route.tag);
  }
  Schema out = Schema::object();
  for (auto& [path, item] : items) {
    // The verbs are set in the fixed order get, post, delete, whatever their order in the table.
    Schema value = Schema::object();
    if (item.get) value.set("get", std::move(*item.get));
    if (item.post) value.set("post", std::move(*item.post));
    if (item.del) value.set("delete", std::move(*item.del));
    out.set(path, std::move(value));
  }
  return out;
}

// Each listed type: its nested collection first, then itself.
SchemaList listed_components(const StatusSchemaSource& status) {
  namespace m = manifest;
  namespace r = reconciler;
  SchemaList list;
  // Copies the name into an owned string and appends without looking for an earlier entry. Repeats
  // are therefore allowed, and openapi() settles them when it merges.
  auto put = [&](std::string_view name, Schema schema) { list.emplace_back(std::string(name), std::move(schema)); };
  put("ErrorResponse", ErrorResponse::schema());
  r::LogEntry::schemas(list);
  put("LogEntry", r::LogEntry::schema());
  put("LogSource", r::log_source_schema());
  // This already adds "Manifest" and its nested types, which are added again further down; in the
  // merge the later entry is the one that stays.
  SetManifestRequest::schemas(list);
  put("SetManifestRequest", SetManifestRequest::schema());
  put("SetManifestFromFileRequest", SetManifestFromFileRequest::schema());
  put("SetManifestFromUrlRequest", SetManifestFromUrlRequest::schema());
  // The three status hooks are optional. An unset one is skipped, and its component is then
  // missing from this list.
  if (status.nested) status.nested(list);
  if (status.status) put("OrchestratorStatus", status.status());
  if (status.status_enum) put("OrchestratorStatusEnum", status.status_enum());
  r::ReconcilerStatus::schemas(list);
  put("ReconcilerStatus", r::ReconcilerStatus::schema());
  put("ReconcilerStatusEnum", r::reconciler_status_enum_schema());
  m::Manifest::schemas(list);
  put("Manifest", m::Manifest::schema());
  m::Service::schemas(list);
  put("Service", m::Service::schema());
  m::ServiceVariant::schemas(list);
  put("ServiceVariant", m::ServiceVariant::schema());
  m::HealthCheckConfig::schemas(list);
  put("HealthCheckConfig", m::HealthCheckConfig::schema());
  put("ResourceConfig", m::ResourceConfig::schema());
  m::RestartConfig::schemas(list);
  put("RestartConfig", m::RestartConfig::schema());
  r::ServiceInstance::schemas(list);
  put("ServiceInstance", r::ServiceInstance::schema());
  r::ServiceStatus::schemas(list);
  put("ServiceStatus", r::ServiceStatus::schema());
  put("ServiceState", r::ServiceStatus::state_schema());
  r::HealthInfo::schemas(list);
  put("HealthInfo", r::HealthInfo::schema());
  put("HealthStatus", r::HealthStatus::schema());
  put("RestartInfo", r::RestartInfo::schema());
  put("ServiceOverrides", m::ServiceOverrides::schema());
  m::ServiceOverride::schemas(list);
  put("ServiceOverride", m::ServiceOverride::schema());
  put("MergeStrategy", m::merge_strategy_schema());
  return list;
}

// Collects the schemas that the operations themselves refer to, one call for each entry of kRoutes
// except the two health probes. An operation that gains a reference to a new type has to add that
// type in its own function, or the reference has no target unless listed_components supplies it.
SchemaList operation_components(const StatusSchemaSource& status) {
  SchemaList list;
  get_manifest_schemas(list);
  set_manifest_schemas(list);
  list_manifests_schemas(list);
  set_manifest_from_file_schemas(list);
  set_manifest_from_url_schemas(list);
  refresh_manifest_schemas(list);
  get_service_overrides_schemas(list);
  set_service_overrides_schemas(list);
  clear_service_overrides_schemas(list);
  list_services_schemas(list);
  get_service_schemas(list);
  start_service_schemas(list);
  stop_service_schemas(list);
  restart_service_schemas(list);
  check_service_health_schemas(list);
  list_service_logs_schemas(list);
  // The status operation also receives the hooks, because the orchestrator status types are
  // described by the caller and not by this code.
  get_orchestrator_status_schemas(list, status);
  start_orchestrator_schemas(list);
  stop_orchestrator_schemas(list);
  restart_orchestrator_schemas(list);
  reset_database_schemas(list);
  reset_cache_schemas(list);
  reset_data_schemas(list);
  return list;
}

// The names have to match the tag texts in kRoutes exactly, since a viewer joins an operation to
// its description by that string. A new tag in the table needs an entry here to get a description.
Schema tags() {
  auto tag = [](std::string_view name, std::string_view description) {
    return Schema::object({{"name", name}, {"description", description}});
  };
  return Schema::array({
      tag("health", "Health check endpoints - Kubernetes-style liveness and readiness probes"),
      tag("Manifest", "Manifest management operations - configure service definitions"),
      tag("Service Overrides", "Service overrides management - device-specific overrides"),
      tag("Service Control", "Service control operations - start, stop, restart, and monitor services"),
      tag("Orchestrator", "Orchestrator control - manage the orchestrator process and data"),
  });
}

Schema servers() {
  return Schema::array({
      Schema::object({{"url", "http://localhost:8080"}, {"description", "Local development server"}}),
      Schema::object({{"url", "http://0.0.0.0:8080"}, {"description", "Local server (all interfaces)"}}),
  });
}

// Coroutines of their own, so that each frame holds what it uses.
asio::awaitable<http::Response> serve_document(std::shared_ptr<const StatusSchemaSource> status) {
  // The document is built and written anew for each request, and the shared pointer in this frame
  // keeps the hooks alive meanwhile.
  co_return json_response(200, doc::write_schema(ApiDoc::openapi(*status)));
}

asio::awaitable<http::Response> serve_page(std::shared_ptr<const std::string> page) {
  co_return http::Response::text(200, *page, "text/html; charset=utf-8");
}

}  // namespace

Schema ApiDoc::openapi(const StatusSchemaSource& status) {
  // A later entry of a name replaces an earlier one; the map keeps names in byte order.
  std::map<std::string, Schema> components;
  // The lists are local temporaries that live until their loop ends, so the schemas can be moved
  // out of them without copying.
  for (auto& [name, schema] : listed_components(status)) components.insert_or_assign(name, std::move(schema));
  Schema path_map = paths();
  // Runs second on purpose: where an operation and the fixed list describe the same name, the
  // operation's schema replaces the listed one. Swapping the two loops would change which version
  // is published.
  for (auto& [name, schema] : operation_components(status)) components.insert_or_assign(name, std::move(schema));
  Schema schemas = Schema::object();
  for (auto& [name, schema] : components) schemas.set(name, std::move(schema));

  return Schema::object({
      {"openapi", "3.1.0"},
      {"info", info()},
      {"servers", servers()},
      {"paths", std::move(path_map)},
      {"components", Schema::object({{"schemas", std::move(schemas)}})},
      {"tags", tags()},
  });
}

// Puts the document into the page template as the text of its JSON script element.
std::string render_reference_page(std::string_view document_json) {
  std::string page(kPageTemplate);
  // Has to be spelled as in kPageTemplate; if the two differ, the loop finds nothing and the page
  // goes out without a document.
  constexpr std::string_view placeholder = "$spec";
  for (auto pos = page.find(placeholder); pos != std::string::npos;
       pos = page.find(placeholder, pos + document_json.size())) {
    page.replace(pos, placeholder.size(), document_json);
  }
  return page;
}

http::Handler openapi_json_handler(StatusSchemaSource status) {
  // Kept behind a shared pointer to const, so the handler and the responses in progress read one
  // copy that nobody changes.
  auto shared = std::make_shared<const StatusSchemaSource>(std::move(status));
  return [shared](http::Request) { return serve_document(shared); };
}

http::Handler reference_page_handler(const StatusSchemaSource& status) {
  // Built at the first visit rather than with the router: building the document costs more than
  // the rest of the API's start, and most runs never show the page.
  struct Page {
    StatusSchemaSource status;
    std::once_flag built;
    // Null until the first build has finished, so it may be read only after call_once has
    // returned.
    std::shared_ptr<const std::string> text;
  };
  auto page = std::make_shared<Page>();
  page->status = status;
  return [page](http::Request) {
    // Visitors that arrive together wait here while one of them builds the page. If the build
    // throws, the exception reaches that visitor and the flag stays unset, so another visit tries
    // again. After a success the text is not rebuilt, and the page keeps showing the document of
    // that first build.
    std::call_once(page->built, [&page] {
      page->text = std::make_shared<const std::string>(render_reference_page(doc::write_schema(ApiDoc::openapi(page->status))));
    });
    // Passes on a pointer to the finished page, so the coroutine does not depend on the handler
    // still existing.
    return serve_page(page->text);
  };
}

}  // namespace orvanta::api
