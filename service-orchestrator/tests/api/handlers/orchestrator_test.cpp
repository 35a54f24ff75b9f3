/*
 * Exercises the orchestrator's control routes: status, start, stop, restart and the three resets.
 * One test calls the reset error mapping directly; the rest send requests through the fixture and
 * compare status codes, JSON text and what is left in the cache and data directories. The order of
 * requests carries the meaning: a reset is expected to answer 409 after a start and 204 after a
 * stop. Several tests therefore begin by creating state, so that its survival or loss afterwards
 * proves something.
 */
#include "api/handlers/orchestrator.h"

#include <gtest/gtest.h>

#include "api/handlers/api_fixture.h"

namespace orvanta::api::handlers {
namespace {

using testing_support::ApiFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string body_of(const http::Response& r) { return std::get<std::string>(r.body); }

// The status depends on whether the refusal sentence occurs in the error text, whatever surrounds
// it. The second case has another prefix and trailing words and still gives 409, while the third
// differs by one lower-case letter and gives 500.
TEST(ResetErrors, TheRefusalSentenceAloneMakesAConflict) {
  constexpr std::string_view kRefusal = "Cannot reset cache while orchestrator is running";
  struct Case {
    std::string text;
    int status;
  };
  const Case cases[] = {
      {"State error: Cannot reset cache while orchestrator is running", 409},
      {"I/O error: Cannot reset cache while orchestrator is running, it said", 409},
      {"State error: cannot reset cache while orchestrator is running", 500},
      {"State error: Failed to remove cache directory: Permission denied (os error 13)", 500},
  };
  for (const auto& c : cases) {
    auto r = map_reset_error("Failed to reset cache: ", kRefusal, c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    // The full error text follows the prefix in the body for both statuses, so a client sees the
    // cause of a 500 as well.
    EXPECT_EQ(body_of(r), R"({"error":"Failed to reset cache: )" + c.text + R"("})");
  }
}

class OrchestratorRoutes : public ApiFixture {};

TEST_F(OrchestratorRoutes, StatusHasItsFixedShapeWhetherRunningOrNot) {
  auto stopped = get("/api/orchestrator/status?verbose=1");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.header("content-type"), "application/json");
  // The match ends at the opening quote of started_at, because the time after it differs from run
  // to run.
  EXPECT_TRUE(stopped.body.starts_with(R"({"status":"stopped","version":"0.1.2","started_at":")")) << stopped.body;
  // Before a manifest or a cycle exists, the fields are present as null instead of being left out,
  // so clients can rely on the same keys.
  EXPECT_NE(stopped.body.find(R"("reconciler":{"status":"stopped","manifest_version":null,)"
                              R"("last_reconciliation_at":null,"next_reconciliation_at":null,"services_total":0,)"),
            std::string::npos)
      << stopped.body;
  // Matching the end of the body also pins that no field comes after these.
  EXPECT_TRUE(stopped.body.ends_with(
      R"("manifest_refresh_enabled":false,"last_manifest_refresh_at":null,"next_manifest_refresh_at":null})"))
      << stopped.body;

  ASSERT_EQ(post("/api/orchestrator/start").status, 204);
  EXPECT_EQ(post("/api/orchestrator/start").status, 204) << "a second start is no error";
  auto running = get("/api/orchestrator/status");
  EXPECT_TRUE(running.body.starts_with(R"({"status":"running",)")) << running.body;
}

TEST_F(OrchestratorRoutes, ResetsAreRefusedWhileRunning) {
  // This file is the witness for the last check: a refused reset must not have deleted it.
  tmp_.write("cache/services/x/file", "cached");
  ASSERT_EQ(post("/api/orchestrator/start").status, 204);
  // The loop variable is a std::string on purpose: with the list's plain char pointers, the
  // concatenations below would not compile.
  for (const std::string what : {"database", "cache", "data"}) {
    auto r = post("/api/orchestrator/reset_" + what);
    EXPECT_EQ(r.status, 409) << what;
    EXPECT_EQ(r.body, R"({"error":"Failed to reset )" + what + ": State error: Cannot reset " + what +
                          R"( while orchestrator is running"})");
  }
  EXPECT_TRUE(fs::exists(cache_dir_ / "services/x/file"));
}

TEST_F(OrchestratorRoutes, ResetsAfterAStopWipeTheirOwnState) {
  // A manifest and an overrides record are stored first. Without them the two 404 answers after
  // the database reset would prove nothing.
  apply(R"({"version":"1","services":{}})");
  ASSERT_EQ(post_json("/api/services/overrides", "{}").status, 204);
  tmp_.write("cache/services/x/file", "cached");
  ASSERT_EQ(post("/api/orchestrator/start").status, 204);
  ASSERT_EQ(post("/api/orchestrator/stop").status, 204);

  auto database = post("/api/orchestrator/reset_database");
  EXPECT_EQ(database.status, 204);
  EXPECT_EQ(database.body, "");
  EXPECT_EQ(get("/api/manifest").status, 404);
  EXPECT_EQ(get("/api/services/overrides").status, 404);
  EXPECT_TRUE(fs::exists(cache_dir_ / "services/x/file")) << "the database reset leaves the directories alone";

  EXPECT_EQ(post("/api/orchestrator/reset_cache").status, 204);
  EXPECT_TRUE(fs::is_directory(cache_dir_));
  EXPECT_TRUE(fs::is_empty(cache_dir_));

  // The reset has to cope with a directory that is gone as well as with a full one, and leaves an
  // existing directory in both cases.
  fs::remove_all(cache_dir_);
  EXPECT_EQ(post("/api/orchestrator/reset_cache").status, 204) << "a missing directory is created";
  EXPECT_TRUE(fs::is_directory(cache_dir_));

  tmp_.write("data/leftover", "x");
  EXPECT_EQ(post("/api/orchestrator/reset_data").status, 204);
  EXPECT_FALSE(fs::exists(data_dir_ / "leftover"));
  // The database still works after its directory was replaced.
  apply(R"({"version":"2","services":{}})");
  EXPECT_EQ(get("/api/manifest").status, 200);
}

// After either reset the system keeps working: started again, it runs a newly applied service.
TEST_F(OrchestratorRoutes, AfterAResetTheNextStartRunsServicesAgain) {
  auto archive = testing_support::server_archive(tmp_.path(), {"web"});
  // Both rounds run on the same fixture, so the second begins with whatever the first left behind.
  // That is why each round ends with a stop.
  for (const std::string reset : {"reset_data", "reset_cache"}) {
    SCOPED_TRACE(reset);
    const std::uint16_t port = testing_support::free_port();
    ASSERT_EQ(post("/api/orchestrator/start").status, 204);
    apply(R"({"version":"1","services":{)" + testing_support::server_service_json("web", archive, port) + "}}");
    ASSERT_TRUE(test::eventually([&] { return test::port_accepts(port); }, 15s));
    ASSERT_EQ(post("/api/orchestrator/stop").status, 204);
    ASSERT_EQ(post("/api/orchestrator/" + reset).status, 204);

    // A newly drawn port ties the answer to the manifest applied after the reset, not to something
    // left from the first start.
    const std::uint16_t next_port = testing_support::free_port();
    ASSERT_EQ(post("/api/orchestrator/start").status, 204);
    apply(R"({"version":"2","services":{)" + testing_support::server_service_json("web", archive, next_port) + "}}");
    EXPECT_TRUE(test::eventually([&] { return test::port_accepts(next_port); }, 15s));
    auto listed = get("/api/services/web");
    EXPECT_NE(listed.body.find(R"("state":"Running")"), std::string::npos) << listed.body;
    ASSERT_EQ(post("/api/orchestrator/stop").status, 204);
  }
}

TEST_F(OrchestratorRoutes, RestartStopsAndStartsAgain) {
  ASSERT_EQ(post("/api/orchestrator/start").status, 204);
  EXPECT_EQ(post("/api/orchestrator/restart").status, 204);
  EXPECT_EQ(get("/livez").status, 200);
  EXPECT_EQ(post("/api/orchestrator/stop").status, 204);
  EXPECT_EQ(post("/api/orchestrator/stop").status, 204) << "stopping a stopped orchestrator succeeds";
  // Here the orchestrator is already stopped, so the restart has nothing to stop and must still
  // start it.
  EXPECT_EQ(post("/api/orchestrator/restart").status, 204);
  EXPECT_EQ(get("/livez").status, 200);
}

// A restart stops first and starts only if that worked. The 503 from /livez shows that the start
// was not attempted after the failure.
TEST_F(OrchestratorRoutes, AFailedStopFailsTheRestartWithoutStarting) {
  // Discovery cannot list a services folder that is a file.
  fs::remove_all(data_dir_ / "services");
  tmp_.write("data/services", "not a directory");
  auto r = post("/api/orchestrator/restart");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Failed to restart orchestrator: )")) << r.body;
  EXPECT_EQ(get("/livez").status, 503);
  // The folder is put back as a directory before the fixture is torn down.
  fs::remove(data_dir_ / "services");
  fs::create_directories(data_dir_ / "services");
}

// The handler set carries the status components into the served document.
TEST_F(OrchestratorRoutes, TheDocumentDescribesTheStatusAndTheServiceRoutes) {
  auto document = get("/api/openapi.json");
  EXPECT_EQ(document.status, 200);
  // The parts are raw fragments of the JSON text, so they depend on key order and spacing: the
  // logs route must list its get operation first, with tags leading.
  for (const char* part : {R"("OrchestratorStatus":{)", R"("OrchestratorStatusEnum":{)", R"("HostInfo":{)",
                           R"("/api/services/{name}/logs":{"get":{"tags":["Service Control"])",
                           R"("PaginatedResponse_LogEntry":{)"}) {
    EXPECT_NE(document.body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(get("/api/docs").status, 200);
}

}  // namespace
}  // namespace orvanta::api::handlers
