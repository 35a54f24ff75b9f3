#include "api/openapi.h"

#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <regex>

#include "api/server.h"
#include "async/runtime.h"
#include "async/task.h"
#include "http/server.h"
#include "http/support.h"
#include "reconciler/types.h"

namespace orvanta::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using doc::Schema;

// Stand-ins for the orchestrator's status components, shaped as the real ones refer to others.
StatusSchemaSource status_source() {
  StatusSchemaSource s;
  // The source holds functions instead of finished schemas, so each build of the document asks for
  // fresh values.
  s.status = [] {
    return Schema::object({{"type", "object"},
                           {"properties", Schema::object({{"status", doc::schema_ref("OrchestratorStatusEnum")},
                                                          {"host", doc::schema_ref("HostInfo")},
                                                          {"reconciler", doc::schema_ref("ReconcilerStatus")}})}});
  };
  s.status_enum = [] { return Schema::object({{"type", "string"}}); };
  // Appends name and schema pairs for the components that the status schema refers to. A name left
  // out here would leave a dangling reference, which the reference test reports. The order of
  // appending is free: HostInfo is added after OrchestratorStatusEnum but is expected before it in
  // the document.
  s.nested = [](doc::SchemaList& list) {
    list.emplace_back("OrchestratorStatusEnum", Schema::object({{"type", "string"}}));
    list.emplace_back("HostInfo", Schema::object({{"type", "object"}}));
    list.emplace_back("ReconcilerStatus", reconciler::ReconcilerStatus::schema());
    // Adds the components that ReconcilerStatus refers to in turn; the line above adds just the
    // type itself.
    reconciler::ReconcilerStatus::schemas(list);
  };
  return s;
}

// Builds the document anew for each test and holds it in two forms: document_ for byte-exact
// searches and file_ for jq filters.
class OpenApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    document_ = doc::write_schema(ApiDoc::openapi(status_source()));
    file_ = dir_.path() / "openapi.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // jq opens it.
    std::ofstream(file_, std::ios::binary) << document_;
  }
  // jq's compact answer for a filter over the document.
  std::string jq(const std::string& filter) {
    // A failing filter is reported with jq's error text but does not stop the test; the caller
    // then compares whatever output there was.
    auto r = test::run_command({"jq", "-c", filter, file_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // jq ends its answer with a newline, which is cut so that callers can compare with plain
    // literals.
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  bool contains(const std::string& text) const { return document_.find(text) != std::string::npos; }

  test::TempDir dir_;
  std::filesystem::path file_;
  std::string document_;
};

TEST_F(OpenApiTest, IsValidJsonWithEveryReferenceResolved) {
  EXPECT_EQ(jq("type"), "\"object\"");
  // keys_unsorted keeps the order of the document, whereas jq's keys would sort and hide a wrong
  // order.
  EXPECT_EQ(jq("keys_unsorted"), R"(["openapi","info","servers","paths","components","tags"])");
  // Collects each $ref at any depth and keeps those that do not point into the component schemas;
  // none may be left. This has to hold for the next check, which strips that prefix.
  EXPECT_EQ(jq(R"(. as $d | [.. | objects | select(has("$ref")) | ."$ref"] | unique
                 | map(select(startswith("#/components/schemas/") | not)))"), "[]");
  // Cuts the prefix, so "#/components/schemas/Manifest" becomes "Manifest", and subtracts the
  // defined names. What remains would be references without a target.
  EXPECT_EQ(jq(R"(. as $d | [.. | objects | select(has("$ref")) | ."$ref" | ltrimstr("#/components/schemas/")]
                 | unique - ($d.components.schemas | keys))"), "[]");
  EXPECT_EQ(doc::write_schema(ApiDoc::openapi(status_source())), document_);  // no state between builds
}

TEST_F(OpenApiTest, PathsAndComponentsComeInByteOrder) {
  // Byte order puts /api/services/overrides before /api/services/{name}, since "o" is 0x6F and "{"
  // is 0x7B. A path also comes before the longer ones that begin with it, as /api/manifest does
  // before /api/manifest/file.
  EXPECT_EQ(jq(".paths | keys_unsorted"),
            R"(["/api/manifest","/api/manifest/file","/api/manifest/history","/api/manifest/refresh",)"
            R"("/api/manifest/url","/api/orchestrator/reset_cache","/api/orchestrator/reset_data",)"
            R"("/api/orchestrator/reset_database","/api/orchestrator/restart","/api/orchestrator/start",)"
            R"("/api/orchestrator/status","/api/orchestrator/stop","/api/services","/api/services/overrides",)"
            R"("/api/services/{name}","/api/services/{name}/healthcheck","/api/services/{name}/logs",)"
            R"("/api/services/{name}/restart","/api/services/{name}/start","/api/services/{name}/stop",)"
            R"("/livez","/readyz"])");
  EXPECT_EQ(jq(R"(.paths["/api/manifest"] | keys_unsorted)"), R"(["get","post"])");
  // Methods within a path are not sorted by name: delete comes after get and post.
  EXPECT_EQ(jq(R"(.paths["/api/services/overrides"] | keys_unsorted)"), R"(["get","post","delete"])");
  EXPECT_EQ(jq(".components | keys_unsorted"), R"(["schemas"])");
  // A new schema has to be entered here at its sorted place. Case and length both count: Service
  // precedes ServiceConfig, and SetManifestFromUrlRequest precedes SetManifestRequest because "F"
  // is less than "R".
  EXPECT_EQ(jq(".components.schemas | keys_unsorted"),
            R"(["ErrorResponse","HealthCheckConfig","HealthCheckMethod","HealthInfo","HealthStatus","HostInfo",)"
            R"("LogEntry","LogSource","Manifest","MergeStrategy","OrchestratorStatus","OrchestratorStatusEnum",)"
            R"("PaginatedResponse_LogEntry","PaginatedResponse_Manifest","PaginatedResponse_ServiceInstance",)"
            R"("ReconcilerStatus","ReconcilerStatusEnum","ResourceConfig","RestartConfig","RestartInfo",)"
            R"("RestartMode","Service","ServiceConfig","ServiceInstance","ServiceOverride","ServiceOverrides",)"
            R"("ServiceState","ServiceStatus","ServiceVariant","SetManifestFromFileRequest",)"
            R"("SetManifestFromUrlRequest","SetManifestRequest"])");
  // unique sorts its result, and lower-case letters follow upper-case ones, so health is last.
  // Each inner list has one entry, which means that an operation carries exactly one tag.
  EXPECT_EQ(jq("[.paths[][] | .tags] | unique"),
            R"([["Manifest"],["Orchestrator"],["Service Control"],["Service Overrides"],["health"]])");
  // Counts operations, not paths: there are 22 paths, /api/manifest has one extra method and
  // /api/services/overrides has two, which makes 25.
  EXPECT_EQ(jq("[.paths[][]] | length"), "25");
  EXPECT_EQ(jq("has(\"security\")"), "false");
}

TEST_F(OpenApiTest, FixedTextsAreWrittenExactly) {
  // rfind with position 0 can match just at the very start, so this is a prefix test that does not
  // scan the document.
  EXPECT_EQ(document_.rfind(R"({"openapi":"3.1.0","info":{"title":"Orvanta API","description":")", 0), 0u);
  // The last piece uses the delimiter J because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_TRUE(contains(
      R"("contact":{"name":"ZENTAK Inc.","url":"https://github.com/zentak/orvanta"},"license":{"name":"MIT"},"version":"0.1.0"},)"
      R"("servers":[{"url":"http://localhost:8080","description":"Local development server"},)"
      R"J({"url":"http://0.0.0.0:8080","description":"Local server (all interfaces)"}],"paths":{)J"));
  // The tag list closes the document and keeps its own order, health first, unlike the sorted
  // paths and schemas.
  EXPECT_TRUE(document_.ends_with(
      R"("tags":[{"name":"health","description":"Health check endpoints - Kubernetes-style liveness and readiness probes"},)"
      R"({"name":"Manifest","description":"Manifest management operations - configure service definitions"},)"
      R"({"name":"Service Overrides","description":"Service overrides management - device-specific overrides"},)"
      R"({"name":"Service Control","description":"Service control operations - start, stop, restart, and monitor services"},)"
      R"({"name":"Orchestrator","description":"Orchestrator control - manage the orchestrator process and data"}]})"));

  // Content object shared by the error responses below; its braces are balanced, so each use still
  // has to close the response around it.
  const std::string error_body = R"({"application/json":{"schema":{"$ref":"#/components/schemas/ErrorResponse"}}})";
  // The four closing braces end the 500 response, the responses, the post operation and the path
  // entry. The match therefore also shows that nothing follows these members.
  EXPECT_TRUE(contains(
      R"("/api/services/{name}/start":{"post":{"tags":["Service Control"],"summary":"Start a service",)"
      R"("operationId":"start_service","parameters":[{"name":"name","in":"path","description":"Service name to start",)"
      R"("required":true,"schema":{"type":"string"}}],"responses":{"204":{"description":"Service started successfully"},)"
      R"("404":{"description":"Service not found","content":)" + error_body +
      R"(},"409":{"description":"Service state conflict","content":)" + error_body +
      R"(},"422":{"description":"Service cannot be started","content":)" + error_body +
      R"(},"500":{"description":"Internal server error","content":)" + error_body + "}}}}"));
  // An optional query value is described twice over: required is false and the type admits null.
  // The minimum of 0 excludes negative counts.
  EXPECT_TRUE(contains(
      R"("/api/services/{name}/logs":{"get":{"tags":["Service Control"],"summary":"List service logs",)"
      R"("operationId":"list_service_logs","parameters":[{"name":"name","in":"path","description":"Service name",)"
      R"("required":true,"schema":{"type":"string"}},{"name":"lines","in":"query",)"
      R"("description":"Number of log lines to return","required":false,"schema":{"type":["integer","null"],"minimum":0}}],)"
      R"("responses":{"200":{"description":"Service logs retrieved","content":{"application/json":{"schema":)"
      R"({"$ref":"#/components/schemas/PaginatedResponse_LogEntry"}}}},)"));
  // Covers the end of get and the start of post in one fragment, so their order is fixed too. It
  // stops at the first post response and leaves the rest of that operation open.
  EXPECT_TRUE(contains(
      R"("/api/manifest":{"get":{"tags":["Manifest"],"summary":"Get the resolved manifest for current platform",)"
      R"("operationId":"get_manifest","responses":{"200":{"description":"Current resolved manifest","content":)"
      R"({"application/json":{"schema":{"$ref":"#/components/schemas/Manifest"}}}},"404":{"description":)"
      R"("No manifest available","content":)" + error_body + R"(},"500":{"description":"Internal server error",)"
      R"("content":)" + error_body + R"(}}},"post":{"tags":["Manifest"],"summary":"Set manifest from JSON payload",)"
      R"("operationId":"set_manifest","requestBody":{"content":{"application/json":{"schema":)"
      R"({"$ref":"#/components/schemas/Manifest"}}},"required":true},"responses":{"200":)"));
  EXPECT_TRUE(contains(
      R"("/api/orchestrator/reset_cache":{"post":{"tags":["Orchestrator"],"summary":)"
      R"J("Reset cache directory (requires orchestrator to be stopped)","operationId":"reset_cache","responses":)J"
      R"({"204":{"description":"Cache reset successfully"},"409":{"description":"Cannot reset while orchestrator is running",)"
      R"("content":)" + error_body + R"(},"500":{"description":"Failed to reset cache","content":)" + error_body + "}}}}"));
  // Inside a raw string \n and \" stay as two characters each, which is how the JSON text holds
  // them. A real line break here would not match.
  EXPECT_TRUE(contains(
      R"("/livez":{"get":{"tags":["health"],"summary":"Liveness probe endpoint","description":"Indicates whether the )"
      R"(application is alive and running.\nThis endpoint checks:\n1. Reconciliation task exists and hasn't finished\n)"
      R"(2. Heartbeat is recent (loop is actively running, not hung/deadlocked)\n\nThis detects \"zombie state\" where )"
      R"(the process is alive but reconciliation\nis deadlocked/hung. If this endpoint fails, the container should be )"
      R"(restarted.\n\nReturns:\n- 200 OK: Application is alive and reconciliation loop is healthy\n- 503 Service )"
      R"(Unavailable: Application is not alive or loop is hung","operationId":"livez","responses":{"200":)"
      R"({"description":"Application is alive and reconciliation loop is healthy"},"503":{"description":)"
      R"("Application is not alive or reconciliation loop is hung"}}}})"));
  // jq counts the characters of the decoded string, so an escaped line break counts as one.
  EXPECT_EQ(jq(R"(.paths["/livez"].get.description | length)"), "496");
  EXPECT_EQ(jq(R"(.paths["/readyz"].get.description | length)"), "288");
  // Properties are in name order, details before error, although error is the required one.
  EXPECT_TRUE(contains(
      R"("ErrorResponse":{"type":"object","description":"Standard error response","required":["error"],)"
      R"("properties":{"details":{"type":["string","null"],"description":"Optional error details"},)"
      R"("error":{"type":"string","description":"Error message"}}})"));
  // The reference has a description beside it, which OpenAPI 3.1 allows; earlier versions ignore
  // such neighbours.
  EXPECT_TRUE(contains(
      R"("SetManifestRequest":{"type":"object","description":"Request body for setting manifest from JSON",)"
      R"("required":["manifest"],"properties":{"manifest":{"$ref":"#/components/schemas/Manifest",)"
      R"("description":"Manifest in JSON format"}}})"));
}

TEST_F(OpenApiTest, ListWrappersCarryTheFullItemSchema) {
  for (std::string item : {"Manifest", "ServiceInstance", "LogEntry"}) {
    const std::string wrapper = ".components.schemas.PaginatedResponse_" + item;
    // The items hold a copy of the schema, not a $ref to it. jq compares by value, so a wrapper
    // that drifts from its component fails here whatever the key order.
    EXPECT_EQ(jq(wrapper + ".properties.data.items == .components.schemas." + item), "true") << item;
    EXPECT_EQ(jq(wrapper + ".properties.total"),
              R"({"type":"integer","description":"Total number of items available","minimum":0})");
    EXPECT_EQ(jq(wrapper + ".required"), R"(["data","total"])");
  }
  // The operations come out in path order, so this list also says which routes declare a request
  // body.
  EXPECT_EQ(jq(R"([.paths[][] | select(has("requestBody")) | .operationId])"),
            R"(["set_manifest","set_manifest_from_file","set_manifest_from_url","set_service_overrides"])");
  // Responses without content are those that declare no body type, among them the 204 answers and
  // both answers of /livez. A new route with such a response changes the number.
  EXPECT_EQ(jq(R"([.paths[][] | .responses[] | select(has("content") | not) | .description] | length)"), "15");
}

TEST(ReferencePage, CarriesTheDocumentAndIsServedBesideIt) {
  // Declared first and so destroyed last, after the server and the task that run on it.
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  ApiHandlers handlers;
  // The other handlers stay unset; the document route needs just the schema source.
  handlers.status_schemas = status_source();
  auto router = build_api_router(ApiServerConfig::defaults(), handlers);
  ASSERT_TRUE(router.ok());
  // Port 0 lets the system pick a free one, and local_endpoint() reports it once the server is
  // bound.
  auto bound = http::Server::bind(runtime.executor(), http::tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                  std::make_shared<const http::Handler>(std::move(router).value()));
  ASSERT_TRUE(bound.ok());
  auto server = bound.value();
  auto task = async::spawn(runtime.executor(), server->run());
  std::string base = "http://127.0.0.1:" + std::to_string(server->local_endpoint().port());

  auto first = test::fetch(base + "/api/openapi.json");
  auto second = test::fetch(base + "/api/openapi.json");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "application/json");
  // Two requests must yield the same bytes, so building or caching the document may not depend on
  // earlier calls.
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(first.body, doc::write_schema(ApiDoc::openapi(status_source())));

  auto page = test::fetch(base + "/api/docs");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, render_reference_page(first.body));
  EXPECT_TRUE(page.body.starts_with("<!doctype html>\n<html>\n"));
  EXPECT_NE(page.body.find("<title>Scalar</title>"), std::string::npos);
  // The document sits unescaped inside a script element of type application/json, where the viewer
  // can read it and the browser does not run it.
  EXPECT_NE(page.body.find("<script id=\"api-reference\" type=\"application/json\">\n    " + first.body + "\n"),
            std::string::npos);
  // The viewer script is one exact build, checked by the browser: an exact version and file, a
  // SHA-384 integrity value and an anonymous cross-origin fetch; no other script is loaded.
  std::smatch tag;
  // The delimiter re is needed because the pattern contains a closing parenthesis followed by a
  // quote. Group 1 takes the address and group 2 the integrity value; \s+ lets the attributes
  // stand on separate lines.
  ASSERT_TRUE(std::regex_search(page.body, tag, std::regex(R"re(<script src="([^"]*)"\s+integrity="([^"]*)"\s+)re"
                                                           R"re(crossorigin="anonymous"></script>)re")))
      << page.body.substr(page.body.size() - 400);
  EXPECT_TRUE(std::regex_match(tag[1].str(), std::regex(R"(https://[^/]+/npm/@scalar/api-reference@\d+\.\d+\.\d+/.+\.js)")))
      << tag[1];
  // A SHA-384 digest has 48 bytes, which base64 turns into 64 characters without padding.
  EXPECT_TRUE(std::regex_match(tag[2].str(), std::regex(R"(sha384-[A-Za-z0-9+/]{64})"))) << tag[2];
  std::size_t scripts = 0;
  // Closing tags do not match "<script", so this counts elements: the embedded document and the
  // viewer.
  for (auto pos = page.body.find("<script"); pos != std::string::npos; pos = page.body.find("<script", pos + 1)) ++scripts;
  EXPECT_EQ(scripts, 2u);
  EXPECT_TRUE(page.body.ends_with("</html>\n"));
  EXPECT_EQ(page.body.find("$spec"), std::string::npos);

  // The server is stopped and its task awaited while the runtime still exists; the limit makes a
  // hanging shutdown a failure instead of a stuck test.
  server->shutdown();
  EXPECT_TRUE(runtime.block_on(task.join_for(5s)));
}

}  // namespace
}  // namespace orvanta::api
