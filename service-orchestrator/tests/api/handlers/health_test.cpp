/*
 * Checks the liveness and readiness probes, first as a pure function and then over HTTP.
 * readiness_answer gets both times as arguments, so its limits are tested without waiting. The
 * fixture tests move a real orchestrator through never started, running and stopped, and read both
 * probes in each state.
 */
#include "api/handlers/health.h"

#include <gtest/gtest.h>

#include "api/handlers/api_fixture.h"

namespace orvanta::api::handlers {
namespace {

using testing_support::ApiFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::chrono_literals;

std::string body_of(const http::Response& r) { return std::get<std::string>(r.body); }

TEST(Readiness, JudgesTheTimeSinceTheLastCycleBegan) {
  const doc::UtcTime now = doc::utc_now();
  struct Case {
    std::optional<doc::UtcTime> last;
    int status;
    std::string body;
  };
  // Exactly 120 s is still ready and one nanosecond more is not. The text drops fractions, so
  // 120.5 s reads as 120s. No cycle yet counts as ready. A last time 10 s ahead of now answers 503
  // and prints 2^64 - 1 as the seconds.
  const Case cases[] = {
      {std::nullopt, 200, "ok\n"},
      {now, 200, "ok\n"},
      {now - 120s, 200, "ok\n"},
      {now - 120s - 1ns, 503, "no successful reconciliation in 120s\n"},
      {now - 120500ms, 503, "no successful reconciliation in 120s\n"},
      {now - 300s, 503, "no successful reconciliation in 300s\n"},
      {now + 10s, 503, "no successful reconciliation in 18446744073709551615s\n"},
  };
  for (const auto& c : cases) {
    auto r = readiness_answer(c.last, now);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body_of(r), c.body);
    EXPECT_EQ(*r.headers.find("content-type"), "text/plain; charset=utf-8");
  }
}

class ProbeTest : public ApiFixture {};

TEST_F(ProbeTest, ANeverStartedOrchestratorIsNeitherAliveNorReady) {
  auto live = get("/livez");
  EXPECT_EQ(live.status, 503);
  EXPECT_EQ(live.body, "not alive\n");
  EXPECT_EQ(live.header("content-type"), "text/plain; charset=utf-8");
  auto ready = get("/readyz?x=1");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "orchestrator not running\n");
}

TEST_F(ProbeTest, ARunningOrchestratorIsAliveAndReadyUntilStopped) {
  ASSERT_EQ(post("/api/orchestrator/start").status, 204);
  auto live = get("/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok\n");
  // Given a body, curl sends POST instead of GET, hence the 405.
  auto ready = test::fetch(url("/readyz?offset=3"), {"--data-binary", "ignored"});  // query and body ignored
  EXPECT_EQ(ready.status, 405);  // POST is not a route of the probe
  ready = get("/readyz?offset=3");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ok\n");

  ASSERT_EQ(post("/api/orchestrator/stop").status, 204);
  EXPECT_EQ(get("/livez").body, "not alive\n");
  EXPECT_EQ(get("/readyz").body, "orchestrator not running\n");
}

// With a manifest-refresh task held, a dead reconciliation loop still makes both probes fail.
class ProbeWithRefreshTest : public ApiFixture {
 protected:
  // The fixture's "0s" is replaced by an interval long enough that no refresh falls due during the
  // test.
  orchestrator::OrchestratorConfig config() const override {
    auto c = ApiFixture::config();
    c.manifest_refresh_interval = "5m";
    return c;
  }
};

TEST_F(ProbeWithRefreshTest, ADeadLoopIsNotAliveWhileTheRefreshTaskIsHeld) {
  ASSERT_EQ(post("/api/orchestrator/start").status, 204);
  EXPECT_EQ(get("/livez").status, 200);
  // Stops the reconciler directly rather than through the stop route, which would also end the
  // refresh task.
  ASSERT_TRUE(run(orchestrator_->reconciler->stop()).ok());
  // This is the premise of the test: is_running() alone still says true here, so the probes must
  // look at the loop itself.
  ASSERT_TRUE(run(orchestrator_->is_running()));  // the refresh task is still held
  auto live = get("/livez");
  EXPECT_EQ(live.status, 503);
  EXPECT_EQ(live.body, "not alive\n");
  auto ready = get("/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "orchestrator not running\n");
}

}  // namespace
}  // namespace orvanta::api::handlers
