/*
 * Tests the service control handlers at two levels. The first group calls the error mapping,
 * paging and query parsing functions directly with tables of inputs and expected results. The
 * second group sends HTTP requests to a running API and compares exact statuses and bodies, so the
 * wording of the errors is part of what is checked. Route tests apply a manifest to declare the
 * services they ask about, and the one that runs a real process also waits for its artifact before
 * starting it. Process results are read from the instance marker on disk and from the platform,
 * not just from the responses.
 */
#include "api/handlers/service_control.h"

#include <gtest/gtest.h>

#include <array>

#include "api/handlers/api_fixture.h"
#include "api/handlers/support.h"
#include "support/http_peer.h"
#include "utils/platform.h"

namespace orvanta::api::handlers {
namespace {

using testing_support::ApiFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::free_port;
using testing_support::server_archive;
using testing_support::server_service_json;

// std::get throws std::bad_variant_access when the body holds something other than a string, so
// such a response fails the test.
std::string body_of(const http::Response& r) { return std::get<std::string>(r.body); }
// The text goes in without JSON escaping, so it must hold no double quote, backslash or control
// character. Single quotes, as in 'web', are fine.
std::string error_body(const std::string& text) { return R"({"error":")" + text + R"("})"; }

// ---- Decisions ----------------------------------------------------------------------------------

TEST(ServiceActionErrors, StatusFollowsTheWordsInTheirOrder) {
  struct Case {
    std::string text;
    int status;
    std::string error;
  };
  // Several texts match more than one rule, which pins the order. "already in use and not found"
  // must give 409, so the conflict words are tested before "not found". Among the 422 cases the
  // wording differs: a missing service, manifest or configuration reads "cannot be started",
  // anything else reads "Failed to start service". "State error" with a capital S stays 422, while
  // the lower-case "state" in 'statesync' below is enough for 409.
  const Case cases[] = {
      {"Service 'web' error: Failed to start: Service 'web' error: Service is already running", 409,
       "Service 'web' cannot be started: Service 'web' error: Failed to start: Service 'web' error: Service is "
       "already running"},
      {"Port 8080 is already in use and not found", 409, "Service 'web' cannot be started: Port 8080 is already in "
                                                         "use and not found"},
      {"Invalid state transition: x", 409, "Service 'web' cannot be started: Invalid state transition: x"},
      {"bad transition", 409, "Service 'web' cannot be started: bad transition"},
      {"State error: broken", 422, "Failed to start service 'web': State error: broken"},
      {"Service 'web' error: Failed to start: Service 'web' not found", 422,
       "Service 'web' cannot be started: Service 'web' error: Failed to start: Service 'web' not found"},
      {"Manifest error: No manifest loaded", 422, "Service 'web' cannot be started: Manifest error: No manifest loaded"},
      {"health check not configured", 422, "Service 'web' cannot be started: health check not configured"},
      {"Service 'web' error: Failed to start: Process error: spawn failed", 422,
       "Failed to start service 'web': Service 'web' error: Failed to start: Process error: spawn failed"},
  };
  for (const auto& c : cases) {
    // The two verb forms fill different messages: "started" completes "cannot be started", and
    // "start" completes "Failed to start service".
    auto r = map_service_action_error("web", "started", "start", c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(body_of(r), error_body(c.error)) << c.text;
  }
  // The whole text is tested, the name included.
  EXPECT_EQ(map_service_action_error("statesync", "stopped", "stop", "Service 'statesync' error: x").status, 409);
}

TEST(LogsErrors, NotFoundAndMissingManifestAre404) {
  EXPECT_EQ(map_logs_error("w", "Manifest error: No manifest loaded").status, 404);
  EXPECT_EQ(map_logs_error("w", "Service 'w' error: Service not found in manifest").status, 404);
  // A text that matches neither 404 wording falls through to 500, and the original error is kept
  // whole behind the prefix.
  auto other = map_logs_error("w", "I/O error: Permission denied (os error 13)");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(body_of(other), error_body("Failed to get logs for service 'w': I/O error: Permission denied (os error 13)"));
}

TEST(Paging, ClipsToTheList) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::uint64_t> offset, limit;
    std::size_t first, count;
  };
  // The list has 5 entries. An offset past the end is clipped to 5, so 99 gives first 5 and count
  // 0. The count is the smaller of the limit and what remains: offset 4 with limit 10 gives 1.
  // Offset 1 with the largest limit must give 4, although adding the two in 64 bits would wrap to
  // 0.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, 5}, {2, 2, 2, 2},   {5, std::nullopt, 5, 0}, {99, 1, 5, 0},
      {0, 0, 0, 0},                       {1, kMax, 1, 4}, {kMax, kMax, 5, 0},      {4, 10, 4, 1},
  };
  for (const auto& c : cases) {
    auto page = page_of(5, c.offset, c.limit);
    EXPECT_EQ(page.first, c.first);
    EXPECT_EQ(page.count, c.count);
  }
}

TEST(QueryStrings, ReadIntoCountsByTheFormRules) {
  // The order of the keys fixes the order of the results: slot 0 is the limit and slot 1 the
  // offset, as the checks at the end of the loop read them.
  constexpr std::array<std::string_view, 2> keys{"limit", "offset"};
  struct Case {
    std::optional<std::string> query;
    std::optional<std::uint64_t> limit, offset;
    std::string error;
  };
  // Keys and values are percent-decoded before use, so "%2B3" becomes "+3" and parses as 3, while
  // a bare "+3" becomes " 3" and fails. Empty pairs are skipped, and unknown keys are ignored
  // without parsing their values; "Limit" counts as unknown. Digits are read from left to right
  // and the first problem wins: twenty nines followed by x overflow before the x is reached, but
  // "1x" fails on the x. Likewise "limit=x&limit=2" reports the bad digit, not the duplicate.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"", std::nullopt, std::nullopt, ""},
      {"limit=2&offset=3", 2, 3, ""},
      {"&&limit=007&", 7, std::nullopt, ""},
      {"limit=%2B3", 3, std::nullopt, ""},
      {"limit=%33", 3, std::nullopt, ""},
      {"limit=18446744073709551615", std::numeric_limits<std::uint64_t>::max(), std::nullopt, ""},
      {"Limit=x&page=-1&lines=y", std::nullopt, std::nullopt, ""},
      {"limit=-1", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"limit=", std::nullopt, std::nullopt, "cannot parse integer from empty string"},
      {"limit", std::nullopt, std::nullopt, "cannot parse integer from empty string"},
      {"limit=+", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"limit=+3", std::nullopt, std::nullopt, "invalid digit found in string"},  // "+" is a space here
      {"offset=18446744073709551616", std::nullopt, std::nullopt, "number too large to fit in target type"},
      {"offset=99999999999999999999x", std::nullopt, std::nullopt, "number too large to fit in target type"},
      {"offset=1x99999999999999999999", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"limit=1&limit=2", std::nullopt, std::nullopt, "duplicate field `limit`"},
      {"limit=x&limit=2", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"li%6Dit=4", 4, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto read = read_query_counts(c.query, keys);
    // Keeps a missing query apart from an empty one in failure messages.
    const std::string label = c.query.value_or("<none>");
    // An empty error marks a case that must succeed. Failing cases leave the loop body here, since
    // they have no counts to compare.
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok()) << label;
      EXPECT_EQ(read.error(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(read.ok()) << label << ": " << read.error();
    EXPECT_EQ(read.value()[0], c.limit) << label;
    EXPECT_EQ(read.value()[1], c.offset) << label;
  }
}

// ---- Routes -------------------------------------------------------------------------------------

class ServiceRoutes : public ApiFixture {
 protected:
  // Services whose artifact does not exist: listed, never started.
  void apply_idle(const std::vector<std::string>& names) {
    // For the names a and b this collects "a":{...},"b":{...}, with the comma put before each
    // entry but the first. Names are inserted unescaped, so they must be plain text.
    std::string services;
    for (const auto& name : names) {
      if (!services.empty()) services += ",";
      services += "\"" + name + R"(":{"label":")" + name + R"(","source":"/nonexistent/)" + name +
                  R"(.tar.gz","type":"binary","port":)" + std::to_string(free_port()) + "}";
    }
    apply(R"({"version":"1","services":{)" + services + "}}");
  }

  // Waits until the service's artifact is unpacked (the first call starts the download), since
  // a start by request does not wait for a download.
  void await_artifact(const std::string& name) {
    auto manifest = run(orchestrator_->reconciler->get_manifest());
    // A failed ASSERT in a helper returns from the helper alone; the calling test goes on and
    // fails at its own next check.
    ASSERT_TRUE(manifest);
    const manifest::Service service = manifest->services.at(name);
    auto controller = orchestrator_->reconciler->controller();
    ASSERT_TRUE(test::eventually([&] { return run(controller->ensure_downloaded(service)).ok(); }, 10s));
  }

  // Reads the pid from the service's instance.json, so it can be compared with what the API
  // reports. Gives 0 when there is no readable marker or the marker records no process.
  std::uint32_t pid_of(const std::string& name) const {
    auto marker = reconciler::InstanceStore::read_marker_file(data_dir_ / "services" / name / "instance.json");
    return marker && marker->process ? marker->process->pid : 0;
  }
};

TEST_F(ServiceRoutes, ListPagesEveryInstanceAndCountsThemAll) {
  // Asked before any manifest is applied: the empty list is a normal answer, not an error.
  EXPECT_EQ(get("/api/services").body, R"({"data":[],"total":0})");
  apply_idle({"a", "b", "c", "d", "e"});
  auto all = get("/api/services");
  ASSERT_EQ(all.status, 200);
  EXPECT_TRUE(all.body.ends_with(R"(],"total":5})")) << all.body;
  // The names in list order, as the full list gives them.
  std::vector<std::string> order;
  // The search text is 9 characters long, so the name starts at pos + 9. One character is taken,
  // which is why the services have one-letter names. Searching on from pos + 1 steps past the
  // current match.
  for (auto pos = all.body.find(R"({"name":")"); pos != std::string::npos; pos = all.body.find(R"({"name":")", pos + 1)) {
    order.push_back(all.body.substr(pos + 9, 1));
  }
  ASSERT_EQ(order.size(), 5u) << all.body;
  EXPECT_NE(all.body.find(R"("status":{"state":"Stopped")"), std::string::npos);

  // Offset 2 with limit 2 covers order[2] and order[3] and must stop before order[4], while the
  // total stays 5. The order comes from the full list above, so no sorting is assumed. "lines" is
  // not a key of this route, so its bad value is ignored.
  auto page = get("/api/services?offset=2&limit=2&lines=x");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(page.body.ends_with(R"(],"total":5})"));
  EXPECT_NE(page.body.find(R"({"name":")" + order[2]), std::string::npos);
  EXPECT_NE(page.body.find(R"({"name":")" + order[3]), std::string::npos);
  EXPECT_EQ(page.body.find(R"({"name":")" + order[4]), std::string::npos);
  EXPECT_EQ(get("/api/services?offset=5").body, R"({"data":[],"total":5})");
  EXPECT_EQ(get("/api/services?limit=0").body, R"({"data":[],"total":5})");

  struct Bad {
    std::string query;
    std::string message;
  };
  const Bad bad[] = {
      {"limit=-1", "invalid digit found in string"},
      {"limit=", "cannot parse integer from empty string"},
      {"limit=+3", "invalid digit found in string"},
      {"offset=18446744073709551616", "number too large to fit in target type"},
      {"limit=1&limit=2", "duplicate field `limit`"},
  };
  // Query errors are answered as plain text, unlike the JSON error object the handlers use
  // elsewhere.
  for (const auto& b : bad) {
    auto r = get("/api/services?" + b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(r.body, "Failed to deserialize query string: " + b.message) << b.query;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ServiceRoutes, UnknownNamesAre404OnEveryRoute) {
  apply_idle({"a"});
  // The escaped space must be decoded before the lookup, since the message names 'ghost x'.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/services/ghost%20x"},
           {"POST", "/api/services/ghost%20x/start"},
           {"POST", "/api/services/ghost%20x/stop"},
           {"POST", "/api/services/ghost%20x/restart"},
           {"POST", "/api/services/ghost%20x/healthcheck"}}) {
    auto r = test::fetch(url(path), {"-X", method});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, error_body("Service 'ghost x' not found")) << path;
  }
  // The byte FF never occurs in valid UTF-8, so the path is refused with 400 before it can count
  // as an unknown name.
  auto bad_name = get("/api/services/%FF");
  EXPECT_EQ(bad_name.status, 400);

  // The declared name answers 200 on the same route, which shows that the 404s above come from the
  // name and not from the path.
  auto one = get("/api/services/a");
  EXPECT_EQ(one.status, 200);
  EXPECT_TRUE(one.body.starts_with(R"({"name":"a","label":"a",)")) << one.body;
}

TEST_F(ServiceRoutes, StartStopRestartAndHealthOfARealService) {
  auto archive = server_archive(tmp_.path(), {"web"});
  const std::uint16_t port = free_port();
  apply(R"({"version":"1","services":{)" + server_service_json("web", archive, port) + "}}");

  await_artifact("web");
  auto started = post("/api/services/web/start");
  ASSERT_EQ(started.status, 204) << started.body;
  EXPECT_EQ(started.body, "");
  // Read straight after the 204 without polling, so the marker must already be written when the
  // start is answered.
  const std::uint32_t first_pid = pid_of("web");
  ASSERT_NE(first_pid, 0u);
  // A started process may not be listening yet. The health check below needs the port open, so
  // wait for it here.
  ASSERT_TRUE(test::eventually([&] { return test::port_accepts(port); }, 10s));

  // The first process still runs, so a second start is refused with the nested error text, and the
  // pid checked next must still be the first one.
  auto again = post("/api/services/web/start");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error_body("Service 'web' cannot be started: Service 'web' error: Failed to start: "
                                   "Service 'web' error: Service is already running"));

  auto instance = get("/api/services/web");
  EXPECT_EQ(instance.status, 200);
  EXPECT_NE(instance.body.find(R"("status":{"state":"Running","pid":)" + std::to_string(first_pid)),
            std::string::npos)
      << instance.body;

  auto health = post("/api/services/web/healthcheck");
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(health.body.starts_with(R"({"status":"healthy")")) << health.body;

  auto restarted = post("/api/services/web/restart");
  EXPECT_EQ(restarted.status, 204) << restarted.body;
  const std::uint32_t second_pid = pid_of("web");
  EXPECT_NE(second_pid, 0u);
  EXPECT_NE(second_pid, first_pid);
  // Checked once, without waiting: the old process must have ended by the time the restart is
  // answered. The stop below is held to the same rule.
  EXPECT_EQ(platform::process_state(first_pid), platform::ProcessState::Ended);

  auto stopped = post("/api/services/web/stop");
  EXPECT_EQ(stopped.status, 204) << stopped.body;
  EXPECT_EQ(platform::process_state(second_pid), platform::ProcessState::Ended);
  EXPECT_TRUE(get("/api/services/web").body.find(R"("state":"Stopped")") != std::string::npos);

  // A stopped service is still checked; the check finds it unhealthy and answers 200.
  auto unhealthy = post("/api/services/web/healthcheck");
  EXPECT_EQ(unhealthy.status, 200);
  EXPECT_TRUE(unhealthy.body.starts_with(R"({"status":"unhealthy")")) << unhealthy.body;
}

TEST_F(ServiceRoutes, AStartOnAPortInUseIsAConflict) {
  auto archive = server_archive(tmp_.path(), {"web"});
  // Must stay alive until the request has been answered, as its open port is what causes the
  // conflict. The artifact is not awaited here: the port conflict is the expected answer either
  // way.
  test::HttpPeer holder;  // holds a loopback port
  const auto port = static_cast<std::uint16_t>(holder.port());
  apply(R"({"version":"1","services":{)" + server_service_json("web", archive, port) + "}}");
  auto r = post("/api/services/web/start");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Service 'web' cannot be started: Service 'web' error: Failed to start: )"))
      << r.body;
  EXPECT_NE(r.body.find("already in use"), std::string::npos) << r.body;
}

TEST_F(ServiceRoutes, LogsAreAnsweredWholeWithTheirOwnErrors) {
  // Asked before any manifest is applied, which gives a different message from the undeclared name
  // further down, though both are 404.
  auto no_manifest = get("/api/services/web/logs");
  EXPECT_EQ(no_manifest.status, 404);
  EXPECT_EQ(no_manifest.body, error_body("Failed to get logs for service 'web': Manifest error: No manifest loaded"));

  apply_idle({"web"});
  EXPECT_EQ(get("/api/services/web/logs").body, R"({"data":[],"total":0})") << "never ran: no files";
  auto outside = get("/api/services/ghost/logs");
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body, error_body("Failed to get logs for service 'ghost': Service 'ghost' error: Service not "
                                     "found in manifest"));
  auto bad_query = get("/api/services/ghost/logs?lines=x");
  EXPECT_EQ(bad_query.status, 400) << "the query is judged before the name";
  EXPECT_EQ(bad_query.body, "Failed to deserialize query string: invalid digit found in string");

  // Written straight into the service's log directory, so no process has to run. Stdout holds 5
  // lines: the "\r\n" after four must not leave a carriage return in the message, and five counts
  // without a final newline. Stderr holds 3, the empty middle line included.
  tmp_.write("data/services/web/stdout.log", "one\ntwo\nthree\nfour\r\nfive");
  tmp_.write("data/services/web/stderr.log", "e1\n\ne3\n");
  // The limit applies to each file separately: the last 2 of stdout and the last 2 of stderr make
  // the total of 4.
  auto two = get("/api/services/web/logs?lines=2");
  ASSERT_EQ(two.status, 200);
  const std::string entries[] = {R"("level":"info","message":"four","source":"stdout"})",
                                 R"("level":"info","message":"five","source":"stdout"})",
                                 R"("level":"error","message":"","source":"stderr"})",
                                 R"("level":"error","message":"e3","source":"stderr"})"};
  // Each search starts at the previous hit, so the entries must appear in this order, stdout
  // before stderr. The entries differ, so starting on the hit itself cannot match it again.
  std::size_t at = 0;
  for (const auto& e : entries) {
    auto found = two.body.find(e, at);
    ASSERT_NE(found, std::string::npos) << e << "\n" << two.body;
    at = found;
  }
  EXPECT_TRUE(two.body.ends_with(R"(],"total":4})")) << two.body;
  EXPECT_EQ(two.body.find("three"), std::string::npos);
  // Zero means no lines, not no limit; leaving the parameter out, as below, returns all 5 + 3 = 8.
  EXPECT_EQ(get("/api/services/web/logs?lines=0").body, R"({"data":[],"total":0})");
  auto all = get("/api/services/web/logs");
  EXPECT_TRUE(all.body.ends_with(R"(],"total":8})")) << all.body;
}

}  // namespace
}  // namespace orvanta::api::handlers
