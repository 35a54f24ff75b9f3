// The API operations of a real Orchestrator: a real state database and real directories in a
// fresh temporary directory, the real reconciler and runtime. The test service names no executable
// and a refused loopback source, so a running loop fails to start it at once, without traffic.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "async/runtime.h"
#include "document/time.h"
#include "manifest/manifest.h"
#include "manifest/platform_variants.h"
#include "manifest/service_overrides.h"
#include "orchestrator/orchestrator.h"

namespace orvanta::orchestrator {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manifest::Manifest;
using manifest::ServiceOverrides;

// MODE and --serve are the base values; the override tests expect them to survive a merge.
constexpr std::string_view kManifest =
    R"({"version":"1.0","services":{"web":{"label":"Web","source":"http://127.0.0.1:1/web.zip","type":"binary",)"
    R"("env":{"MODE":"base"},"args":["--serve"]}}})";
// Adds a new variable and one more argument without naming a merge strategy, so both fields use
// the default "merge".
constexpr std::string_view kOverrides = R"({"web":{"env":{"TOKEN":"x"},"args":["--verbose"]}})";

Manifest make_manifest() {
  // EXPECT is used because ASSERT can only return from a void function. A parse failure marks the
  // test as failed and continues with an empty manifest.
  auto parsed = Manifest::from_json(kManifest);
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed.value() : Manifest{};
}

ServiceOverrides make_overrides(std::string_view text = kOverrides) {
  auto parsed = ServiceOverrides::from_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : ServiceOverrides{};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so the result compares directly with a value such as 0700.
  return st.st_mode & 07777;
}

void write_file(const fs::path& path, std::string_view text) {
  // Missing parents are created first, since an ofstream does not create directories and would
  // fail silently.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool is_empty_directory(const fs::path& dir) { return fs::is_directory(dir) && fs::is_empty(dir); }

// Plants a refresh time without running a refresh. The shared pointer is taken by value, so the
// coroutine frame keeps the orchestrator alive until the write under the cell's mutex is done.
asio::awaitable<void> set_last_refresh(std::shared_ptr<Orchestrator> orch, std::optional<doc::UtcTime> t) {
  auto guard = co_await orch->last_manifest_refresh_at->mutex.lock();
  orch->last_manifest_refresh_at->value = t;
}

// Gives each test its own temporary root and drives the coroutine API synchronously through run().
// Data and cache share the parent "home", so a test can break or remove both by replacing that one
// directory. Nothing is created until make() is called, and nothing loops until start() or a
// restart.
class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest() {
    std::string pattern = (fs::temp_directory_path() / "orvanta-ops-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be writable and is read only
    // after the call.
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_dir_ = root_ / "home" / "data";
    cache_dir_ = root_ / "home" / "cache";
  }

  ~OperationsTest() override {
    // The order matters: the loops are stopped while the runtime can still execute the stop, then
    // the orchestrator is dropped, then the runtime stops, and only then do the files go. A test
    // that made no orchestrator skips the first step.
    if (orch_) (void)run(orch_->stop());
    orch_.reset();
    runtime_.stop();
    // The error code overloads keep a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  // The "0s" texts switch off the refresh and address loops, so by default only the reconciliation
  // loop runs after a start. Tests that need the refresh loop, or its status fields, pass an
  // interval such as "5m".
  OrchestratorConfig config(std::string refresh_interval = "0s") const {
    OrchestratorConfig c = OrchestratorConfig::defaults();
    c.data_dir = data_dir_;
    c.cache_dir = cache_dir_;
    c.reconcile_interval = "1s";
    c.manifest_refresh_interval = std::move(refresh_interval);
    c.ip_check_interval = "0s";
    c.forced_shutdown_timeout = "5s";
    return c;
  }

  Orchestrator& make(OrchestratorConfig c, std::optional<std::string> lan_ip = "10.9.8.7") {
    HostProbes probes;
    // Both probes capture by value because they are called after make() has returned. They replace
    // the machine's real address and home directory, which keeps the results the same on any host.
    probes.lan_ip = [lan_ip] { return lan_ip; };
    probes.home_dir = [home = root_] { return std::optional<fs::path>(home); };
    // The two times bracket the creation, so a test can check started_at without knowing the exact
    // moment.
    before_create_ = doc::utc_now();
    auto created = run(Orchestrator::create(std::move(c), std::move(probes)));
    after_create_ = doc::utc_now();
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of a successful result.
    EXPECT_TRUE(created.ok()) << created.error().to_string();
    if (created.ok()) orch_ = created.value();
    return *orch_;
  }
  Orchestrator& make() { return make(config()); }

  void start() {
    auto started = run(orch_->start());
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    // Tests that follow with a refused reset or a re-application depend on the loop being alive,
    // so this is confirmed here. A failed ASSERT returns from this helper only, not from the test
    // that called it.
    ASSERT_TRUE(run(orch_->reconciler->is_alive()));
  }
  void stop() {
    auto stopped = run(orch_->stop());
    ASSERT_TRUE(stopped.ok()) << stopped.error().to_string();
  }

  void apply(const Manifest& m) {
    auto applied = run(orch_->apply_manifest(m));
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  }

  // The "web" service of the manifest the reconciler runs.
  std::optional<manifest::ServiceConfig::Binary> running_web() {
    auto current = run(orch_->reconciler->get_manifest());
    if (!current) return std::nullopt;
    auto it = current->services.find("web");
    if (it == current->services.end() || it->second.config.as_binary() == nullptr) return std::nullopt;
    return *it->second.config.as_binary();
  }

  // Reads the store directly instead of going through the orchestrator. Since a new application is
  // saved with its own time, comparing two results shows whether anything was applied in between.
  // A read error also gives nullopt, but fails the test first.
  std::optional<doc::UtcTime> newest_applied_at() {
    auto latest = orch_->store->get_latest_manifest();
    EXPECT_TRUE(latest.ok());
    if (!latest.ok() || !latest.value()) return std::nullopt;
    return latest.value()->applied_at;
  }

  // Turning success into "ok" lets one EXPECT_EQ cover both outcomes and print the actual error
  // when they differ.
  std::string error_text(const Result<void>& r) { return r.ok() ? std::string("ok") : r.error().to_string(); }

  fs::path root_;
  fs::path data_dir_;
  fs::path cache_dir_;
  doc::UtcTime before_create_{};
  doc::UtcTime after_create_{};
  async::Runtime runtime_;
  std::shared_ptr<Orchestrator> orch_;
};

// ---- Status ---------------------------------------------------------------------------------------

TEST_F(OperationsTest, StatusOfANeverStartedOrchestratorIsExact) {
  // With "5m" the report says that refresh is enabled although no loop has been started: the flag
  // comes from the configuration, not from a running task.
  make(config("5m"));
  const OrchestratorStatus status = run(orch_->get_status());
  EXPECT_GE(status.started_at, before_create_);
  EXPECT_LE(status.started_at, after_create_);
  const auto platform = manifest::Platform::current();
  // The whole text is compared, so field names, their order and the explicit nulls are all part of
  // the contract. Only the start time and the platform vary and are filled in; doubled braces are
  // fmt's escape for literal ones.
  EXPECT_EQ(status.to_json(),
            fmt::format(R"({{"status":"stopped","version":"0.1.2","started_at":"{}",)"
                        R"("host":{{"platform":"{}","arch":"{}","lan_ip":"10.9.8.7"}},)"
                        R"("reconciler":{{"status":"stopped","manifest_version":null,"last_reconciliation_at":null,)"
                        R"("next_reconciliation_at":null,"services_total":0,"services_running":0,"services_stopped":0,)"
                        R"("services_failed":0,"services_starting":0,"services_downloading":0,)"
                        R"("services_initializing":0,"services_not_supported":0}},)"
                        R"("manifest_refresh_enabled":true,"last_manifest_refresh_at":null,)"
                        R"("next_manifest_refresh_at":null}})",
                        doc::format_rfc3339(status.started_at), platform.os, platform.arch));
}

TEST_F(OperationsTest, StatusWithoutALanAddressReportsLoopback) {
  make(config(), std::nullopt);
  EXPECT_EQ(run(orch_->get_status()).host.lan_ip, "127.0.0.1");
}

TEST_F(OperationsTest, StatusRefreshTimesFollowTheInterval) {
  const auto last = doc::parse_rfc3339("2025-03-01T12:00:00Z").value();
  struct Case {
    std::string interval;
    bool enabled;
    std::optional<std::string> next;
  };
  // The next time is the last one plus the period: 12:00:00 and "5m" give 12:05:00. A period below
  // one second disables the refresh, so there is no next time even when a last one is known.
  const Case cases[] = {
      {"5m", true, "2025-03-01T12:05:00Z"},
      {"0s", false, std::nullopt},
      {"500ms", false, std::nullopt},
      {"soon", true, "2025-03-01T12:05:00Z"},  // unparsable: 300 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    make(config(c.interval));
    OrchestratorStatus before = run(orch_->get_status());
    EXPECT_EQ(before.manifest_refresh_enabled, c.enabled);
    EXPECT_EQ(before.last_manifest_refresh_at, std::nullopt);
    // Without a last refresh there is nothing to count from, so the next time stays empty even
    // when refresh is enabled.
    EXPECT_EQ(before.next_manifest_refresh_at, std::nullopt);

    run(set_last_refresh(orch_, last));
    OrchestratorStatus after = run(orch_->get_status());
    EXPECT_EQ(after.manifest_refresh_enabled, c.enabled);
    EXPECT_EQ(after.last_manifest_refresh_at, last);
    std::optional<std::string> next;
    if (after.next_manifest_refresh_at) next = doc::format_rfc3339(*after.next_manifest_refresh_at);
    EXPECT_EQ(next, c.next);
    // The next pass creates an orchestrator on the same data directory, which is refused while
    // this one still holds it.
    orch_.reset();
  }
}

TEST_F(OperationsTest, StatusFollowsTheReconciliationLoopAndKeepsStartedAt) {
  make();
  // Taken before the first start, so the later comparisons show that the time belongs to the
  // creation of the object and that neither a start nor a stop moves it.
  const doc::UtcTime created = run(orch_->get_status()).started_at;
  apply(make_manifest());
  start();
  OrchestratorStatus running = run(orch_->get_status());
  EXPECT_EQ(running.status, OrchestratorStatusEnum::Running);
  EXPECT_EQ(running.reconciler.status, reconciler::ReconcilerStatusEnum::Running);
  EXPECT_EQ(running.reconciler.manifest_version, "1.0");
  EXPECT_EQ(running.reconciler.services_total, 1u);

  stop();
  start();
  EXPECT_EQ(run(orch_->get_status()).started_at, created);
  stop();
  OrchestratorStatus stopped = run(orch_->get_status());
  EXPECT_EQ(stopped.status, OrchestratorStatusEnum::Stopped);
  EXPECT_EQ(stopped.started_at, created);
}

// A held refresh-loop handle does not make a stopped reconciliation loop look alive in the report;
// the resets still refuse while that loop runs.
TEST_F(OperationsTest, StatusIsTheLoopsLivenessEvenWithTheRefreshLoopRunning) {
  make(config("5m"));
  start();
  // Stopping the reconciler directly, and not through the orchestrator's own stop, leaves the
  // refresh loop running. That is how is_alive can be false while is_running is still true.
  ASSERT_TRUE(run(orch_->reconciler->stop()).ok());
  EXPECT_FALSE(run(orch_->reconciler->is_alive()));
  EXPECT_TRUE(run(orch_->is_running()));
  EXPECT_EQ(run(orch_->get_status()).status, OrchestratorStatusEnum::Stopped);
  EXPECT_EQ(error_text(run(orch_->reset_cache())), "State error: Cannot reset cache while orchestrator is running");
}

// ---- Restart --------------------------------------------------------------------------------------

TEST_F(OperationsTest, RestartStopsThenStartsFromEitherState) {
  make();
  // Nothing runs yet, so this shows that the stop half of a restart succeeds on an orchestrator
  // that was never started. The second restart covers the running state.
  auto restarted = run(orch_->restart());
  ASSERT_TRUE(restarted.ok()) << restarted.error().to_string();
  EXPECT_TRUE(run(orch_->reconciler->is_alive()));
  restarted = run(orch_->restart());
  ASSERT_TRUE(restarted.ok()) << restarted.error().to_string();
  EXPECT_TRUE(run(orch_->reconciler->is_alive()));
  EXPECT_EQ(run(orch_->get_status()).status, OrchestratorStatusEnum::Running);
}

TEST_F(OperationsTest, RestartWhoseStopFailsDoesNotStart) {
  make();
  // The stop's discovery cannot read the marker directory.
  fs::remove_all(data_dir_ / "services");
  // A plain file in place of the directory makes listing it fail with ENOTDIR, which is error 20
  // on Linux.
  write_file(data_dir_ / "services", "not a directory");

  const std::string text = error_text(run(orch_->restart()));
  EXPECT_EQ(text, fmt::format("File system error at '{}': Failed to read services directory: "
                              "Not a directory (os error 20)",
                              (data_dir_ / "services").string()));
  // Both checks are needed: the first covers the reconciliation loop, the second also the other
  // background loops.
  EXPECT_FALSE(run(orch_->reconciler->is_alive()));
  EXPECT_FALSE(run(orch_->is_running()));
}

// ---- Resets ---------------------------------------------------------------------------------------

TEST_F(OperationsTest, ResetsAreRefusedWhileRunningAndRemoveNothing) {
  make();
  apply(make_manifest());
  ASSERT_TRUE(orch_->store->set_service_overrides(make_overrides()).ok());
  // One item is planted for each reset to destroy: database rows, a file in the cache and a file
  // in the data directory. The refusal must come before any removal, so all of them have to be
  // there afterwards.
  write_file(cache_dir_ / "services" / "web" / "archive.zip", "zip");
  write_file(data_dir_ / "keep.txt", "data");
  start();

  EXPECT_EQ(error_text(run(orch_->reset_database())),
            "State error: Cannot reset database while orchestrator is running");
  EXPECT_EQ(error_text(run(orch_->reset_cache())), "State error: Cannot reset cache while orchestrator is running");
  EXPECT_EQ(error_text(run(orch_->reset_data())), "State error: Cannot reset data while orchestrator is running");

  EXPECT_TRUE(fs::exists(cache_dir_ / "services" / "web" / "archive.zip"));
  EXPECT_TRUE(fs::exists(data_dir_ / "keep.txt"));
  EXPECT_TRUE(newest_applied_at().has_value());
  auto overrides = orch_->store->get_service_overrides();
  ASSERT_TRUE(overrides.ok());
  EXPECT_TRUE(overrides.value().has_value());
}

TEST_F(OperationsTest, ResetDatabaseEmptiesTheStoreAndLeavesTheDirectories) {
  make();
  apply(make_manifest());
  ASSERT_TRUE(orch_->store->set_service_overrides(make_overrides()).ok());
  write_file(cache_dir_ / "a.bin", "a");
  write_file(data_dir_ / "b.txt", "b");

  ASSERT_EQ(error_text(run(orch_->reset_database())), "ok");
  // The history and the overrides are separate records in the store, and the reset must clear
  // both.
  EXPECT_EQ(newest_applied_at(), std::nullopt);
  auto overrides = run(orch_->get_service_overrides());
  ASSERT_TRUE(overrides.ok());
  EXPECT_FALSE(overrides.value().has_value());
  EXPECT_TRUE(fs::exists(cache_dir_ / "a.bin"));
  EXPECT_TRUE(fs::exists(data_dir_ / "b.txt"));
}

TEST_F(OperationsTest, ResetCacheReplacesTheTreeWithAnEmptyPrivateDirectory) {
  make();
  write_file(cache_dir_ / "services" / "web" / "0123456789abcdef" / "extracted" / "bin" / "web", "#!");
  // The link points at the data directory, so a removal that followed it would delete keep.txt and
  // reset far more than the cache.
  fs::create_symlink(data_dir_, cache_dir_ / "link-to-data");
  write_file(data_dir_ / "keep.txt", "data");

  ASSERT_EQ(error_text(run(orch_->reset_cache())), "ok");
  EXPECT_TRUE(is_empty_directory(cache_dir_));
  EXPECT_EQ(mode_of(cache_dir_), 0700);
  // A link inside the cache is removed as a link; what it points at stays.
  EXPECT_TRUE(fs::exists(data_dir_ / "keep.txt"));

  // An absent cache directory is created with its missing parents.
  fs::remove_all(root_ / "home" / "cache");
  ASSERT_EQ(error_text(run(orch_->reset_cache())), "ok");
  EXPECT_TRUE(is_empty_directory(cache_dir_));
}

TEST_F(OperationsTest, ResetDataRemovesTheTreeAndTheDatabaseWorksAfterwards) {
  make();
  apply(make_manifest());
  ASSERT_TRUE(orch_->store->set_service_overrides(make_overrides()).ok());
  write_file(data_dir_ / "services" / "web" / "stdout.log", "line\n");
  write_file(cache_dir_ / "a.bin", "a");

  // The database file lies inside the tree being removed, so this reset also has to give the store
  // a new file; the checks below go through the same store object.
  ASSERT_EQ(error_text(run(orch_->reset_data())), "ok");
  // The old tree is gone; the marker store's directory is there again, empty.
  EXPECT_TRUE(is_empty_directory(data_dir_ / "services"));
  EXPECT_EQ(mode_of(data_dir_ / "services"), 0700);
  EXPECT_TRUE(fs::exists(cache_dir_ / "a.bin"));
  EXPECT_EQ(mode_of(data_dir_), 0700);

  // The store was reopened on a new, empty file in the new directory.
  EXPECT_TRUE(orch_->store->is_open());
  EXPECT_TRUE(fs::is_regular_file(data_dir_ / "orvanta.db"));
  EXPECT_EQ(newest_applied_at(), std::nullopt);
  // Writing and reading back proves that the reopened database has a usable schema, which a check
  // of the file alone would not show.
  ASSERT_EQ(error_text(run(orch_->set_service_overrides(make_overrides()))), "ok");
  auto overrides = run(orch_->get_service_overrides());
  ASSERT_TRUE(overrides.ok());
  EXPECT_EQ(overrides.value(), make_overrides());
  apply(make_manifest());
  EXPECT_TRUE(newest_applied_at().has_value());

  // The directory is still this orchestrator's: a second one on it is refused.
  auto second = run(Orchestrator::create(config()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "State error: Data directory '" + data_dir_.string() +
                                            "' is in use by another Orvanta process (PID " +
                                            std::to_string(::getpid()) + ")");
}

TEST_F(OperationsTest, ResetThatCannotRecreateTheDirectoryFailsAndRecoversLater) {
  make();
  ASSERT_TRUE(orch_->store->set_service_overrides(make_overrides()).ok());
  // Both directories' parent becomes a plain file: nothing can be created below it.
  fs::remove_all(root_ / "home");
  // Creating anything below a plain file fails with ENOTDIR, so both resets get past the removal
  // and fail when they recreate their directory.
  write_file(root_ / "home", "not a directory");

  EXPECT_EQ(error_text(run(orch_->reset_cache())),
            "State error: Failed to recreate cache directory: Not a directory (os error 20)");
  EXPECT_EQ(error_text(run(orch_->reset_data())),
            "State error: Failed to recreate data directory: Not a directory (os error 20)");
  // After the failed reset there is no usable database. A read reports an error and does not pass
  // this off as an empty set of overrides.
  EXPECT_FALSE(run(orch_->get_service_overrides()).ok());

  // Once the directory can be made again, a new reset brings the database back.
  fs::remove(root_ / "home");
  // This reset has to create "home" as well as the data directory. The overrides saved at the
  // start went with the old file, so the read succeeds and finds nothing.
  ASSERT_EQ(error_text(run(orch_->reset_data())), "ok");
  auto overrides = run(orch_->get_service_overrides());
  ASSERT_TRUE(overrides.ok()) << overrides.error().to_string();
  EXPECT_FALSE(overrides.value().has_value());
}

// ---- Service overrides ----------------------------------------------------------------------------

TEST_F(OperationsTest, OverridesRoundTrip) {
  make();
  auto none = run(orch_->get_service_overrides());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());

  // An empty service entry is enough to store: parsing fills in the missing fields, so the text
  // read back names both strategies and the empty collections.
  ASSERT_EQ(error_text(run(orch_->set_service_overrides(make_overrides(R"({"web":{}})")))), "ok");
  auto stored = run(orch_->get_service_overrides());
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored.value().has_value());
  EXPECT_EQ(stored.value()->to_json(),
            R"({"web":{"env":{},"env_merge_strategy":"merge","args":[],"args_merge_strategy":"merge"}})");

  // A new document replaces the old one whole.
  ASSERT_EQ(error_text(run(orch_->set_service_overrides(make_overrides(R"({"api":{"args":["-v"]}})")))), "ok");
  // Only "api" is left. The "web" entry is gone, so documents are not merged with each other in
  // the store.
  stored = run(orch_->get_service_overrides());
  ASSERT_TRUE(stored.ok() && stored.value().has_value());
  EXPECT_EQ(*stored.value(), make_overrides(R"({"api":{"args":["-v"]}})"));

  ASSERT_EQ(error_text(run(orch_->clear_service_overrides())), "ok");
  // The second call finds nothing to clear and must still succeed.
  ASSERT_EQ(error_text(run(orch_->clear_service_overrides())), "ok");
  none = run(orch_->get_service_overrides());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
}

TEST_F(OperationsTest, OverridesAreNotReappliedWhileTheLoopIsStopped) {
  make();
  apply(make_manifest());
  const auto applied_at = newest_applied_at();

  ASSERT_EQ(error_text(run(orch_->set_service_overrides(make_overrides()))), "ok");
  auto web = running_web();
  ASSERT_TRUE(web.has_value());
  EXPECT_FALSE(web->env.contains("TOKEN"));
  // The time is unchanged, so the stored overrides caused no new history entry while the loop was
  // stopped.
  EXPECT_EQ(newest_applied_at(), applied_at);

  // The next application merges the stored document.
  apply(make_manifest());
  web = running_web();
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->env.at("TOKEN"), "x");
}

TEST_F(OperationsTest, OverridesWithAnEmptyHistoryApplyNothing) {
  make();
  start();
  // The loop is alive, but there is no stored manifest to re-apply. That is not an error: the
  // overrides are saved and the reconciler still has no manifest.
  ASSERT_EQ(error_text(run(orch_->set_service_overrides(make_overrides()))), "ok");
  EXPECT_EQ(run(orch_->reconciler->get_manifest()), std::nullopt);
  EXPECT_EQ(newest_applied_at(), std::nullopt);
}

TEST_F(OperationsTest, OverridesAreReappliedWhileTheLoopIsAliveWithoutAccumulating) {
  make();
  apply(make_manifest());
  start();

  const auto first = newest_applied_at();
  ASSERT_EQ(error_text(run(orch_->set_service_overrides(make_overrides()))), "ok");
  auto web = running_web();
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->env.at("TOKEN"), "x");
  EXPECT_EQ(web->env.at("MODE"), "base");
  // Merged arguments are appended after the manifest's own, so the order is part of the check.
  // Variables are merged by key, which leaves MODE beside the new TOKEN.
  EXPECT_EQ(web->args, (std::vector<std::string>{"--serve", "--verbose"}));
  EXPECT_NE(newest_applied_at(), first);  // saved again as the newest entry

  // The same document again: the history holds the form without overrides, so nothing doubles.
  ASSERT_EQ(error_text(run(orch_->set_service_overrides(make_overrides()))), "ok");
  web = running_web();
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->args, (std::vector<std::string>{"--serve", "--verbose"}));

  // Clearing takes the merged values out of the running manifest.
  ASSERT_EQ(error_text(run(orch_->clear_service_overrides())), "ok");
  web = running_web();
  ASSERT_TRUE(web.has_value());
  // The running manifest is rebuilt from the stored base, so a value that came only from the
  // overrides disappears without being removed by name.
  EXPECT_FALSE(web->env.contains("TOKEN"));
  EXPECT_EQ(web->args, (std::vector<std::string>{"--serve"}));
}

TEST_F(OperationsTest, OverridesChangeStaysWhenTheHistoryCannotBeRead) {
  make();
  apply(make_manifest());
  start();
  // A damaged history entry, written with the store's own connection closed and reopened.
  orch_->store->close();
  {
    // The entry goes in through the sqlite3 command line tool, which must be installed where the
    // test runs. The "manifest:" prefix makes the store treat the row as part of the history, and
    // its value is not JSON, so reading the history fails.
    std::string command = fmt::format("sqlite3 '{}' \"INSERT INTO kv VALUES ('manifest:bad', 'not json')\"",
                                      (data_dir_ / "orvanta.db").string());
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  ASSERT_TRUE(orch_->store->reopen().ok());

  const std::string text = error_text(run(orch_->set_service_overrides(make_overrides())));
  // A search backwards from position 0 can only match at the start, so this is a prefix test. The
  // rest of the message comes from the parser and is left open.
  EXPECT_EQ(text.rfind("State error: Failed to deserialize manifest: ", 0), 0u) << text;
  auto stored = run(orch_->get_service_overrides());
  ASSERT_TRUE(stored.ok());
  // The document is stored before the re-application is tried, and the failure does not roll it
  // back. A caller can get an error although the change has been kept.
  EXPECT_EQ(stored.value(), make_overrides());
}

}  // namespace
}  // namespace orvanta::orchestrator
