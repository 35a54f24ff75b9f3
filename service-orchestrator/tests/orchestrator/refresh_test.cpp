/*
 * These tests drive the orchestrator's manifest refresh in three ways: by direct call, through a
 * loop the test spawns itself, and through start and stop. Each test first gives the orchestrator
 * a history, or leaves it empty on purpose, because a refresh reads where to reload from out of
 * the newest history entry. Outcomes are then read from the running manifest, the store, the
 * captured log and two shared cells, the failure count and the time of the last refresh. The loop
 * runs beside the test, so its effects are polled with a time limit, and it is cancelled and
 * joined before its exit messages are checked.
 */
#include "orchestrator/refresh.h"

#include "orchestrator/orchestrator.h"
#include "orchestrator/orchestrator_support.h"
#include "support/http_peer.h"

namespace orvanta::orchestrator {
namespace {

using namespace testing_support;
using manifest::Manifest;

constexpr std::string_view kLifecycle = "orvanta::orchestrator::lifecycle";
constexpr std::string_view kManifestTarget = "orvanta::orchestrator::manifest";

// The text in source_field is spliced in raw between two members, so it has to be a whole JSON
// member with its trailing comma, such as "source":"x", and the default empty string leaves the
// manifest without a source.
std::string manifest_text(const std::string& version, const std::string& source_field = "") {
  return R"({"version":")" + version + R"(",)" + source_field +
         R"("services":{"api":{"label":"API","source":"https://example.test/api.tar.gz","type":"binary",)"
         R"("binary":"bin/api","port":8080,"env":{"LAN":"{{HostLanIp}}"}}}})";
}

class RefreshTest : public OrchestratorFixture {
 protected:
  // Takes the cell's own mutex for the read, since a loop may be writing the same cell from its
  // task. The cell goes in as a parameter, not a capture, so the coroutine does not depend on the
  // lambda object.
  template <typename T>
  T read(Cell<T>& cell) {
    return run([](Cell<T>& c) -> asio::awaitable<T> {
      auto guard = co_await c.mutex.lock();
      co_return c.value;
    }(cell));
  }
  // Seeds the count as if that many loop refreshes had failed, which spares a test from waiting
  // through them.
  void write_failures(std::uint32_t value) {
    run([](Cell<std::uint32_t>& c, std::uint32_t v) -> asio::awaitable<void> {
      auto guard = co_await c.mutex.lock();
      c.value = v;
    }(*orchestrator_->manifest_refresh_failures, value));
  }

  // The loop on a clone, as start would spawn it, with its own token.
  async::TaskHandle<void> spawn_loop(std::chrono::nanoseconds interval, const async::CancellationToken& token) {
    // Tests watch the cells through their own orchestrator while the loop writes through this
    // clone, so the two have to share them.
    auto body = manifest_refresh_loop(orchestrator_->clone(), interval, token);
    return async::spawn(runtime_.executor(), std::move(body));
  }

  // False means the task was still running when the limit ran out, so a stuck loop fails the test
  // and does not hang it.
  bool joins_within(async::TaskHandle<void>& handle, std::chrono::milliseconds limit) {
    return run(handle.join_for(limit));
  }

  // Returns an empty string when nothing is running, so a polling condition can compare versions
  // without a null check.
  std::string running_version() {
    auto m = running_manifest();
    return m ? m->version : "";
  }
};

TEST_F(RefreshTest, RefreshNeedsAHistoryEntryWithASource) {
  Orchestrator& o = make();
  // A nonzero seed makes both kinds of change visible at the end: counting a failure would give 3,
  // and a reset would give 0.
  write_failures(2);

  auto empty = run(o.refresh_manifest());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "Configuration error: No manifest currently loaded");
  EXPECT_TRUE(logged(kManifestTarget, level_enum::debug, "No manifest currently loaded"));
  // The time is set although the refresh failed, so it marks the last attempt and not the last
  // success.
  EXPECT_TRUE(read(*o.last_manifest_refresh_at));

  // Applying a manifest directly creates a history entry without a source, which moves the failure
  // on from the missing manifest to the missing URL.
  ASSERT_TRUE(run(o.apply_manifest(parse(manifest_text("1.0")))).ok());
  auto no_source = run(o.refresh_manifest());
  ASSERT_FALSE(no_source.ok());
  EXPECT_EQ(no_source.error().to_string(), "Configuration error: Cannot refresh manifest: no source URL available");
  EXPECT_TRUE(logged(kManifestTarget, level_enum::debug, "No manifest source tracked, cannot refresh"));

  // Only lower-case schemes make a URL; anything else is a file path.
  ASSERT_TRUE(run(o.apply_manifest(parse(manifest_text("1.1", R"("source":"HTTPS://example.test/m.json",)")))).ok());
  auto upper = run(o.refresh_manifest());
  ASSERT_FALSE(upper.ok());
  // Calling rfind with position 0 is a starts-with test. Only the prefix is compared, because the
  // operating system's error text follows it.
  EXPECT_EQ(upper.error().to_string().rfind("File system error at 'HTTPS://example.test/m.json': Failed to read "
                                            "manifest file: ",
                                            0),
            0u)
      << upper.error().to_string();
  EXPECT_TRUE(logged(kManifestTarget, level_enum::debug, "Refreshing manifest from file: HTTPS://example.test/m.json"));

  // A refresh by request leaves the loop's failure count alone.
  EXPECT_EQ(read(*o.manifest_refresh_failures), 2u);
}

TEST_F(RefreshTest, RefreshReloadsTheFileItCameFrom) {
  Orchestrator& o = make();
  fs::path file = tmp_.write("manifest.json", manifest_text("1.0"));
  // Loading by path is what records the source: the JSON text itself has no source member, yet the
  // refresh below finds the file again.
  ASSERT_TRUE(run(o.load_manifest_from_file(file.string())).ok());

  tmp_.write("manifest.json", manifest_text("2.0"));
  auto refreshed = run(o.refresh_manifest());
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
  EXPECT_EQ(refreshed.value().version, "2.0");
  EXPECT_EQ(refreshed.value().source, file.string());
  EXPECT_EQ(running_version(), "2.0");
  EXPECT_EQ(o.store->get_latest_manifest().value()->version, "2.0");
  EXPECT_TRUE(logged(kManifestTarget, level_enum::debug, "Refreshing manifest from file: " + file.string()));

  // Unchanged text is applied and recorded again.
  auto before = o.store->get_latest_manifest().value()->applied_at;
  // The version is the same, so the entry is replaced: its time moves on, but the history still
  // holds two entries, 1.0 and 2.0.
  ASSERT_TRUE(run(o.refresh_manifest()).ok());
  EXPECT_GT(*o.store->get_latest_manifest().value()->applied_at, *before);
  EXPECT_EQ(o.store->list_manifests().value().size(), 2u);

  // A broken file is refused and the running manifest stays.
  tmp_.write("manifest.json", "{ not a manifest");
  auto broken = run(o.refresh_manifest());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().to_string().rfind("Manifest error: ", 0), 0u) << broken.error().to_string();
  EXPECT_EQ(running_version(), "2.0");
}

TEST_F(RefreshTest, RefreshReloadsTheUrlItCameFrom) {
  Orchestrator& o = make();
  test::HttpPeer peer;
  peer.route("/m.json", {test::http_answer(200, "OK", manifest_text("1.0"))});
  const std::string url = peer.url("/m.json");
  ASSERT_TRUE(run(o.load_manifest_from_url(url)).ok());

  // The same path now answers with a new version, so seeing 5.0 proves that the refresh fetched
  // again and did not reuse the first answer.
  peer.route("/m.json", {test::http_answer(200, "OK", manifest_text("5.0"))});
  auto refreshed = run(o.refresh_manifest());
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
  EXPECT_EQ(refreshed.value().source, url);
  EXPECT_EQ(running_version(), "5.0");
  EXPECT_TRUE(logged(kManifestTarget, level_enum::debug, "Refreshing manifest from URL: " + url));

  // A failed download must end the refresh before anything is applied, so 5.0 has to keep running.
  peer.route("/m.json", {test::http_answer(500, "Internal Server Error", "")});
  auto failed = run(o.refresh_manifest());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Network error: HTTP 500 Internal Server Error from '" + url + "'");
  EXPECT_EQ(running_version(), "5.0");
}

TEST_F(RefreshTest, LoopRefreshesOneIntervalAfterItStartsAndEndsOnTheToken) {
  Orchestrator& o = make();
  fs::path file = tmp_.write("manifest.json", manifest_text("1.0"));
  ASSERT_TRUE(run(o.load_manifest_from_file(file.string())).ok());
  tmp_.write("manifest.json", manifest_text("2.0"));

  async::CancellationToken token;
  auto handle = spawn_loop(std::chrono::milliseconds(400), token);
  // 150 ms falls well inside the first 400 ms interval, so a refresh seen now could only come from
  // a loop that refreshes before its first wait.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(read(*o.last_manifest_refresh_at)) << "no refresh at the start";
  ASSERT_TRUE(test::eventually([&] { return running_version() == "2.0"; }, 5s));
  EXPECT_TRUE(read(*o.last_manifest_refresh_at));
  // The new version can become visible before the loop logs its success, so the message gets a
  // wait of its own.
  ASSERT_TRUE(test::eventually([&] { return capture_.mentions("Manifest refreshed successfully: version 2.0"); }, 2s));
  EXPECT_EQ(read(*o.manifest_refresh_failures), 0u);

  token.cancel();
  // Once the task has joined, its last messages have been written and can be checked without
  // polling.
  ASSERT_TRUE(joins_within(handle, 2s));
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Manifest refresh loop shutdown signal received, exiting gracefully"));
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Manifest refresh loop exited cleanly"));
}

TEST_F(RefreshTest, LoopCountsFailuresBacksOffAndRecovers) {
  Orchestrator& o = make();
  async::CancellationToken token;
  auto handle = spawn_loop(std::chrono::milliseconds(100), token);

  // Empty history: every refresh fails; from the second tick on each one backs off first.
  ASSERT_TRUE(test::eventually(
      [&] {
        // Attempt 3 comes last in the sequence, so once it is logged the earlier attempts and both
        // backoff messages can be checked at once.
        return logged(kLifecycle, level_enum::warn,
                      "Manifest refresh failed (attempt 3): Configuration error: No manifest currently loaded");
      },
      5s));
  EXPECT_TRUE(logged(kLifecycle, level_enum::warn,
                     "Manifest refresh failed (attempt 1): Configuration error: No manifest currently loaded"));
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Manifest refresh backoff active: waiting 0 seconds (failure count: 1)"));
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Manifest refresh backoff active: waiting 0 seconds (failure count: 2)"));
  // A loop that failed without waiting between attempts would flood the log, and this bound
  // catches that.
  EXPECT_LT(capture_.records().size(), 200u);

  fs::path file = tmp_.write("manifest.json", manifest_text("3.0"));
  ASSERT_TRUE(run(o.load_manifest_from_file(file.string())).ok());
  // The count drops to 0 only after the loop's own next refresh succeeds, and a backoff may have
  // to run out first, hence the longer limit.
  ASSERT_TRUE(test::eventually([&] { return read(*o.manifest_refresh_failures) == 0u; }, 10s));
  bool recovered = false;
  // The number of failures in the message depends on how many ticks passed before the file was
  // loaded, so only the fixed start is compared.
  for (const auto& r : capture_.records()) {
    recovered |= r.message.rfind("Manifest refresh recovered after ", 0) == 0 && r.level == level_enum::info;
  }
  EXPECT_TRUE(recovered);
  token.cancel();
  ASSERT_TRUE(joins_within(handle, 2s));
}

TEST_F(RefreshTest, LoopEndsAtOnceWhenStoppedDuringABackoff) {
  Orchestrator& o = make();
  // With 30 failures the very first tick backs off, for 3600 seconds. The task can then end within
  // the test only if the token interrupts that wait.
  write_failures(30);
  async::CancellationToken token;
  auto handle = spawn_loop(std::chrono::milliseconds(100), token);
  ASSERT_TRUE(test::eventually(
      [&] {
        return logged(kLifecycle, level_enum::info, "Manifest refresh backoff active: waiting 3600 seconds (failure count: 30)");
      },
      3s));
  auto t0 = std::chrono::steady_clock::now();
  token.cancel();
  ASSERT_TRUE(joins_within(handle, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Manifest refresh loop shutdown during backoff"));
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Manifest refresh loop exited cleanly"));
  // The untouched count and the unset time show that the backoff comes before the refresh, and
  // that cancelling it skips the refresh altogether.
  EXPECT_EQ(read(*o.manifest_refresh_failures), 30u);
  EXPECT_FALSE(read(*o.last_manifest_refresh_at));
}

TEST_F(RefreshTest, StartedOrchestratorFollowsItsManifestFile) {
  OrchestratorConfig settings = config();
  settings.manifest_refresh_interval = "1s";
  Orchestrator& o = make(settings);
  fs::path file = tmp_.write("manifest.json", manifest_text("1.0"));
  ASSERT_TRUE(run(o.load_manifest_from_file(file.string())).ok());
  // Here start spawns the loop from the configured interval text, and stop has to end it, so the
  // test holds neither token nor handle.
  ASSERT_TRUE(run(o.start()).ok());
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Manifest auto-refresh enabled (interval: 1s)"));

  tmp_.write("manifest.json", manifest_text("1.5"));
  ASSERT_TRUE(test::eventually([&] { return running_version() == "1.5"; }, 5s));
  ASSERT_TRUE(run(o.stop()).ok());
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Manifest refresh loop stopped gracefully"));
}

}  // namespace
}  // namespace orvanta::orchestrator
