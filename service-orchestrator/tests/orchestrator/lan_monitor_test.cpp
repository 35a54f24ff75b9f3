/*
 * Exercises the check that compares the detected LAN address with the last recorded one and
 * re-applies the newest stored manifest when they differ. The fixture supplies a settable address
 * and captured logs, so a test changes the address, runs a check and then looks at the log, the
 * recorded value and the running manifest. Most tests call the check directly; the last one lets
 * the started loop do it against a served site. The recorded address changes even when
 * re-application fails or there is nothing to apply.
 */
#include "orchestrator/lan_monitor.h"

#include "orchestrator/orchestrator.h"
#include "orchestrator/orchestrator_support.h"

namespace orvanta::orchestrator {
namespace {

using namespace testing_support;
using manifest::Manifest;

constexpr std::string_view kLifecycle = "orvanta::orchestrator::lifecycle";

// The default template stays unrendered in the text, so a later re-application can fill in a
// different address. Another template can be passed to make rendering fail.
std::string manifest_text(const std::string& version, const std::string& lan_template = "{{HostLanIp}}") {
  return R"({"version":")" + version +
         R"(","services":{"api":{"label":"API","source":"https://example.test/api.tar.gz","type":"binary",)"
         R"("binary":"bin/api","port":8080,"env":{"LAN":")" +
         lan_template + R"("}}}})";
}

class LanMonitorTest : public OrchestratorFixture {
 protected:
  // Runs a single pass to completion without the timer loop, so the test decides when a check
  // happens.
  void check() { run(ip_monitor_check(*orchestrator_)); }

  std::optional<std::string> recorded() {
    // The lambda captures nothing and takes the cell as a parameter, so the coroutine does not
    // depend on the temporary closure object. The guard is held until the value has been copied
    // out.
    return run([](Cell<std::optional<std::string>>& c) -> asio::awaitable<std::optional<std::string>> {
      auto guard = co_await c.mutex.lock();
      co_return c.value;
    }(*orchestrator_->last_lan_ip));
  }

  std::string running_lan() {
    // An empty string means no manifest is running. A service of another form or a missing LAN
    // entry throws instead, which fails the test.
    auto m = running_manifest();
    if (!m) return "";
    return std::get<manifest::ServiceConfig::Binary>(m->services.at("api").config.form).env.at("LAN");
  }
};

TEST_F(LanMonitorTest, EmptyHistoryOnlyRecordsTheAddress) {
  make();
  check();
  EXPECT_EQ(recorded(), "192.168.7.20");
  EXPECT_FALSE(running_manifest());
  EXPECT_FALSE(capture_.mentions("LAN IP changed"));
}

TEST_F(LanMonitorTest, FirstCheckAndEveryChangeReapplyTheNewestManifest) {
  Orchestrator& o = make();
  ASSERT_TRUE(run(o.apply_manifest(parse(manifest_text("1.0")))).ok());
  capture_.clear();

  // The first check counts as a change.
  check();
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "LAN IP changed: None -> 192.168.7.20, reprocessing manifest"));
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Manifest reprocessed successfully with new IP"));
  EXPECT_EQ(count("Setting new manifest with 1 services"), 1u);

  // A stable address does nothing.
  capture_.clear();
  check();
  // No records at all, so a check that finds the same address is silent at the captured levels.
  EXPECT_TRUE(capture_.records().empty());

  lan_ip_->set(std::string("10.1.2.3"));
  check();
  EXPECT_TRUE(logged(kLifecycle, level_enum::info,
                     "LAN IP changed: Some(\"192.168.7.20\") -> 10.1.2.3, reprocessing manifest"));
  EXPECT_EQ(running_lan(), "10.1.2.3");
  EXPECT_EQ(recorded(), "10.1.2.3");
  // The history keeps the template, not the address.
  auto stored = o.store->get_latest_manifest().value();
  EXPECT_EQ(std::get<manifest::ServiceConfig::Binary>(stored->services.at("api").config.form).env.at("LAN"),
            "{{HostLanIp}}");

  // No address: the loopback address stands in, and that is a change too.
  lan_ip_->set(std::nullopt);
  check();
  EXPECT_TRUE(logged(kLifecycle, level_enum::debug, "Failed to detect LAN IP, using 127.0.0.1"));
  EXPECT_EQ(recorded(), "127.0.0.1");
  EXPECT_EQ(running_lan(), "127.0.0.1");
}

TEST_F(LanMonitorTest, AFailedReapplicationIsNotRetriedForTheSameAddress) {
  Orchestrator& o = make();
  // Saved straight to the store, because the broken template cannot be rendered and only the check
  // is meant to meet it.
  ASSERT_TRUE(o.store->save_manifest(parse(manifest_text("1.0", "{{#if}}"))).ok());
  check();
  EXPECT_TRUE(capture_.mentions("Failed to reprocess manifest after IP change: Template error: Failed to render env.LAN"));
  EXPECT_EQ(recorded(), "192.168.7.20");
  capture_.clear();
  check();
  EXPECT_FALSE(capture_.mentions("Failed to reprocess"));
}

TEST_F(LanMonitorTest, StartedMonitorMovesTheSiteToTheNewAddress) {
  OrchestratorConfig settings = config();
  settings.ip_check_interval = "1s";
  Orchestrator& o = make(settings);
  std::uint16_t port = free_port();
  ASSERT_TRUE(run(o.apply_manifest(parse(site_manifest("1.0", site_archive(), port)))).ok());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(o.start()).ok());
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "IP change monitoring enabled (interval: 1s)"));
  // The site is fetched over loopback throughout; the LAN address shows up in the content of
  // config.json, not in the URL.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/config.json";
  ASSERT_TRUE(test::eventually([&] { return test::fetch(url).body.find("192.168.7.20") != std::string::npos; }, 15s));

  // The first check comes one interval after the start, and re-applies once.
  ASSERT_TRUE(test::eventually([&] { return capture_.mentions("LAN IP changed: None -> 192.168.7.20"); }, 5s));
  // The bound lies a little under the 1 s interval to leave room for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  // Waiting for the first re-application to finish keeps it apart from the one that the next
  // address change causes.
  ASSERT_TRUE(test::eventually([&] { return capture_.mentions("Manifest reprocessed successfully with new IP"); }, 5s));

  lan_ip_->set(std::string("10.20.30.40"));
  ASSERT_TRUE(test::eventually([&] { return test::fetch(url).body.find("10.20.30.40") != std::string::npos; }, 15s));

  ASSERT_TRUE(run(o.stop()).ok());
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "IP monitoring loop shutdown signal received, exiting gracefully"));
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "IP monitoring loop stopped gracefully"));

  // The recorded address outlives the task: a new start makes no first-check application.
  capture_.clear();
  ASSERT_TRUE(run(o.start()).ok());
  // One and a half intervals leave time for a check to run, so the missing message shows that the
  // address was compared and found equal.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(capture_.mentions("LAN IP changed"));
}

}  // namespace
}  // namespace orvanta::orchestrator
