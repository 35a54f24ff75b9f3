/*
 * Pins the configuration defaults and the small pure functions behind the background loops:
 * interval parsing, host secrets and the refresh backoff. The tests build a config or a table of
 * cases, call one function and compare the result, so no orchestrator runs here. Together they fix
 * how an interval text becomes a loop period or a disabled loop.
 */
#include "orchestrator/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "orchestrator/refresh.h"

namespace orvanta::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// setenv overwrites the variables for the whole process and nothing restores them, so tests that
// run later in the same process see these paths.
TEST(OrchestratorConfigTest, DefaultsFollowThePerUserFolders) {
  ::setenv("XDG_DATA_HOME", "/srv/user/share", 1);
  ::setenv("XDG_CACHE_HOME", "/srv/user/cache", 1);
  OrchestratorConfig config = OrchestratorConfig::defaults();
  EXPECT_EQ(config.data_dir, fs::path("/srv/user/share/orvanta/data"));
  EXPECT_EQ(config.cache_dir, fs::path("/srv/user/cache/orvanta/cache"));
  EXPECT_EQ(config.reconcile_interval, "5s");
  EXPECT_EQ(config.manifest_refresh_interval, "5m");
  EXPECT_EQ(config.ip_check_interval, "5s");
  EXPECT_EQ(config.forced_shutdown_timeout, "30s");
  EXPECT_EQ(config.max_parallel_downloads, 3u);

  auto reconciler = config.reconciler_config();
  EXPECT_EQ(reconciler.reconcile_interval, "5s");
  EXPECT_EQ(reconciler.data_dir, config.data_dir);
  EXPECT_EQ(reconciler.cache_dir, config.cache_dir);
  EXPECT_EQ(reconciler.max_parallel_downloads, 3u);
  EXPECT_EQ(reconciler.forced_shutdown_timeout, "30s");
}

TEST(OrchestratorConfigTest, IntervalTexts) {
  OrchestratorConfig config;
  config.manifest_refresh_interval = "1500ms";
  config.ip_check_interval = "abc";
  EXPECT_EQ(parse_manifest_refresh_interval(config).value(), 1500ms);
  EXPECT_FALSE(parse_ip_check_interval(config).ok());

  struct Case {
    std::string text;
    nanoseconds fallback;
    std::optional<nanoseconds> period;
  };
  // The fallback serves only text that cannot be parsed, including empty text. A text that parses
  // to less than a second disables the loop instead: "500ms" gives nullopt, while "1500ms" is kept
  // with its fraction.
  const std::vector<Case> cases = {
      {"5m", 300s, nanoseconds(300s)},   {"0s", 300s, std::nullopt},        {"500ms", 300s, std::nullopt},
      {"1500ms", 5s, nanoseconds(1500ms)}, {"abc", 300s, nanoseconds(300s)}, {"abc", 5s, nanoseconds(5s)},
      {"", 5s, nanoseconds(5s)},
  };
  for (const auto& c : cases) EXPECT_EQ(loop_period(c.text, c.fallback), c.period) << c.text;
}

TEST(OrchestratorConfigTest, SecretsAreFreshVersion4Uuids) {
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string secret = generate_host_transient_secret();
    ASSERT_EQ(secret.size(), 36u);
    ASSERT_TRUE(std::regex_match(secret, uuid)) << secret;
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RefreshBackoffTest, DoublesPerFailureUpToAnHour) {
  struct Case {
    nanoseconds interval;
    std::uint32_t failures;
    nanoseconds backoff;
  };
  // The wait is interval times 2^failures, capped at 3600 s: 300 s with 3 failures gives 2400 s,
  // with 4 it would be 4800 s and is cut. Counts of 63 and more would overflow a plain shift, and
  // a 7200 s interval is cut too.
  const std::vector<Case> cases = {
      {300s, 0, 300s},  {300s, 1, 600s},  {300s, 2, 1200s}, {300s, 3, 2400s},
      {300s, 4, 3600s}, {300s, 40, 3600s}, {1s, 11, 2048s},  {1s, 12, 3600s},
      {1500ms, 1, 3s},  {1s, 63, 3600s},  {1s, 64, 3600s},  {1s, 4294967295u, 3600s},
      {7200s, 1, 3600s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refresh_backoff(c.interval, c.failures), c.backoff) << c.interval.count() << " x " << c.failures;
  }
}

}  // namespace
}  // namespace orvanta::orchestrator
