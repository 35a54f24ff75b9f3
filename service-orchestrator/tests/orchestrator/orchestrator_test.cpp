/*
 * Drives a real orchestrator, backed by a database file and in some tests by a static site on a
 * free local port, and checks it through returned results, the manifest the reconciler holds, the
 * stored history and captured log lines. Coroutines go through run(), which blocks the test thread
 * until the work ends on the fixture's runtime. An orchestrator from make() is kept by the fixture
 * and stopped in its destructor, while one from create() belongs to the test. Some tests build
 * several orchestrators in turn on one data directory, which is how restoring from history is
 * reached. Log messages are compared as exact text in many places, so rewording one breaks tests
 * here.
 */
#include "orchestrator/orchestrator.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <regex>

#include "orchestrator/orchestrator_support.h"
#include "orchestrator/template_context.h"

namespace orvanta::orchestrator {
namespace {

using namespace testing_support;
using manifest::Manifest;

// logged() matches the target along with level and message, so a line that moves to another log
// target fails these tests even if its text stays the same.
constexpr std::string_view kLifecycle = "orvanta::orchestrator::lifecycle";
constexpr std::string_view kManifestTarget = "orvanta::orchestrator::manifest";

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant).
// Only lower-case hex digits match.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// A binary service that is never started here: only its rendered definition is looked at.
std::string binary_manifest(const std::string& version) {
  // The linux variant carries its own source, so a test can tell which source was chosen by the
  // "linux-api.tar.gz" ending. The port is the value that {{ServicePort}} in the args renders to.
  return R"({"version":")" + version + R"(","source":"/somewhere/m.json","services":{"api":{"label":"API",)"
         R"("source":"https://example.test/{{HostPlatform}}/api.tar.gz","type":"binary","binary":"bin/api","port":8080,)"
         R"("env":{"LAN":"{{HostLanIp}}","HOME_DIR":"{{HostHomeDir}}","SECRET":"{{HostTransientSecret}}",)"
         R"("VERSION":"{{OrchestratorVersion}}","DATA":"{{OrchestratorDataDir}}","CACHE":"{{OrchestratorCacheDir}}",)"
         R"("ARCH":"{{HostArch}}"},"args":["--port","{{ServicePort}}"],)"
         R"("variants":{"linux":{"source":"https://example.test/{{HostArch}}/linux-api.tar.gz"}}}}})";
}

// Writes a value into the state database behind the store's back (a damaged record).
void poke_database(const fs::path& db_path, const std::string& key, const std::string& value) {
  // This is a second connection to the database file, separate from the store's own. A failed
  // ASSERT returns from this helper only, so the calling test goes on after it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // OR REPLACE lets the same helper add a new key or overwrite one the store has already written.
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  // The value is bound with its explicit size, so its bytes go in unchanged, while the key above
  // is read up to its terminating NUL.
  sqlite3_bind_blob(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  // The statement has to be finalized before the close, because sqlite3_close refuses to close a
  // connection that still has open statements.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// The empty subclass gives the suite its name. GoogleTest builds a new fixture for each test, so
// the temp directory, log capture and runtime are not shared between tests.
class OrchestratorTest : public OrchestratorFixture {};

// ---- Construction and copies --------------------------------------------------------------------

TEST_F(OrchestratorTest, ConstructionOpensPrivateStateAndStartsNothing) {
  // The two clock readings bracket the construction. The checks on started_at allow equality,
  // since the clock may not advance between readings.
  auto before = doc::utc_now();
  Orchestrator& o = make();
  auto after = doc::utc_now();

  EXPECT_TRUE(fs::exists(data_dir_ / "orvanta.db"));
  // The mask keeps only the permission bits for owner, group and others plus the special bits, so
  // the comparison demands exactly 0700: a directory the group can read would fail.
  EXPECT_EQ(fs::status(data_dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_directory(cache_dir_));
  EXPECT_EQ(o.platform, manifest::Platform::current());
  EXPECT_TRUE(std::regex_match(o.host_transient_secret, kUuidV4)) << o.host_transient_secret;
  EXPECT_FALSE(o.refresh_task->value);
  EXPECT_FALSE(o.ip_monitor_task->value);
  EXPECT_FALSE(o.shutdown->value.is_cancelled());
  EXPECT_FALSE(o.last_manifest_refresh_at->value);
  EXPECT_FALSE(o.last_lan_ip->value);
  EXPECT_FALSE(o.restore_once->value);
  EXPECT_EQ(o.manifest_refresh_failures->value, 0u);
  EXPECT_GE(o.started_at->value, before);
  EXPECT_LE(o.started_at->value, after);
  EXPECT_FALSE(run(o.is_running()));
  EXPECT_FALSE(running_manifest());

  // Another construction in the same process draws another secret.
  const std::string first_secret = o.host_transient_secret;
  // After this reset the reference o dangles, which is why the secret was copied first. The reset
  // also lets go of the first orchestrator before the same data directory is opened again.
  orchestrator_.reset();
  auto second = create();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::regex_match(second->host_transient_secret, kUuidV4));
  EXPECT_NE(second->host_transient_secret, first_secret);
}

TEST_F(OrchestratorTest, ConstructionFailsWithTheStoreOrReconcilerError) {
  // Each case changes one field of an otherwise working configuration, so the error can be traced
  // to that field.
  struct Case {
    const char* label;
    std::function<void(OrchestratorConfig&)> change;
    std::string prefix;
  };
  // A regular file sits where a directory would have to be created, which makes opening the store
  // fail without relying on permissions that a root user would bypass.
  tmp_.write("occupied", "a file where the data directory belongs");
  const std::vector<Case> cases = {
      {"data dir is a file", [&](OrchestratorConfig& c) { c.data_dir = tmp_.path() / "occupied"; },
       "State error: Failed to create database directory: "},
      {"bad reconcile interval", [](OrchestratorConfig& c) { c.reconcile_interval = "abc"; },
       "Configuration error: Invalid reconcile_interval 'abc': "},
      {"no downloads", [](OrchestratorConfig& c) { c.max_parallel_downloads = 0; },
       "Configuration error: max_parallel_downloads must be greater than 0"},
  };
  for (const auto& c : cases) {
    OrchestratorConfig settings = config();
    c.change(settings);
    // The fixture's create() expects success and would record a test failure, so the factory is
    // called directly here.
    auto created = run(Orchestrator::create(settings, probes()));
    ASSERT_FALSE(created.ok()) << c.label;
    // rfind with position 0 can match only at the start, so this is a "starts with" check. The
    // text after the prefix is left open because it may hold details from lower layers.
    EXPECT_EQ(created.error().to_string().rfind(c.prefix, 0), 0u) << created.error().to_string();
  }
}

TEST_F(OrchestratorTest, CloneCopiesValuesAndSharesState) {
  Orchestrator& o = make();
  auto copy = o.clone();
  EXPECT_EQ(copy->host_transient_secret, o.host_transient_secret);
  EXPECT_EQ(copy->config, o.config);
  // These comparisons are on the shared handles themselves, so two separate stores with equal
  // contents would not pass.
  EXPECT_EQ(copy->store, o.store);
  EXPECT_EQ(copy->reconciler, o.reconciler);
  EXPECT_EQ(copy->refresh_task, o.refresh_task);
  EXPECT_EQ(copy->shutdown, o.shutdown);
  // Writing through the copy and reading through the original shows that the counters and the last
  // address live in shared state, not in each object.
  copy->last_lan_ip->value = "10.9.8.7";
  copy->manifest_refresh_failures->value = 4;
  EXPECT_EQ(o.last_lan_ip->value, "10.9.8.7");
  EXPECT_EQ(o.manifest_refresh_failures->value, 4u);
}

// ---- Template context ---------------------------------------------------------------------------

TEST_F(OrchestratorTest, ContextCarriesTheHostValues) {
  Orchestrator& o = make();
  manifest::ManifestContext context = o.build_manifest_context();
  EXPECT_EQ(context.lan_ip, "192.168.7.20");
  EXPECT_EQ(context.home_dir, "/home/tester");
  EXPECT_EQ(context.os, "linux");
  EXPECT_EQ(context.arch, manifest::Platform::current().arch);
  EXPECT_EQ(context.platform, manifest::Platform::current());
  EXPECT_EQ(context.host_transient_secret, o.host_transient_secret);
  EXPECT_EQ(context.version, "0.1.2");
  EXPECT_EQ(context.data_dir, data_dir_);
  EXPECT_EQ(context.cache_dir, cache_dir_);
  EXPECT_FALSE(context.service_overrides);
  EXPECT_TRUE(capture_.records().empty() || !capture_.mentions("Failed to detect"));

  // The overrides go into the store after the first context was built, so finding them in the
  // second one shows that they are read again at each build.
  auto overrides = manifest::ServiceOverrides::from_json(R"({"api":{"env":{"EXTRA":"1"}}})");
  ASSERT_TRUE(overrides.ok());
  ASSERT_TRUE(o.store->set_service_overrides(overrides.value()).ok());
  context = o.build_manifest_context();
  ASSERT_TRUE(context.service_overrides);
  EXPECT_EQ(*context.service_overrides, overrides.value());
}

TEST_F(OrchestratorTest, ContextFallsBackWithOneWarningPerApplication) {
  Orchestrator& o = make();
  struct Case {
    const char* label;
    std::optional<std::string> lan;
    std::optional<fs::path> home;
    std::string want_lan;
    std::string want_home;
    std::size_t lan_warnings;
    std::size_t home_warnings;
  };
  // The two fallbacks work independently: a missing address leaves the home directory alone and
  // the reverse. In the third row the probe does return a path, but the bytes ff and fe cannot
  // occur in UTF-8, so it is treated like a missing home and gives /tmp with one warning.
  const std::vector<Case> cases = {
      {"no address", std::nullopt, fs::path("/home/x"), "127.0.0.1", "/home/x", 1, 0},
      {"no home", std::string("10.0.0.5"), std::nullopt, "10.0.0.5", "/tmp", 0, 1},
      {"home not UTF-8", std::string("10.0.0.5"), fs::path("/home/\xff\xfe"), "10.0.0.5", "/tmp", 0, 1},
      {"link-local address kept", std::string("169.254.3.4"), fs::path("/root"), "169.254.3.4", "/root", 0, 0},
  };
  for (const auto& c : cases) {
    // Clearing per case keeps the counts below from including warnings of the previous row.
    capture_.clear();
    // The probe lambdas hold the same knobs, so a new value reaches the orchestrator that already
    // exists without building it again.
    lan_ip_->set(c.lan);
    home_dir_->set(c.home);
    auto context = o.build_manifest_context();
    EXPECT_EQ(context.lan_ip, c.want_lan) << c.label;
    EXPECT_EQ(context.home_dir, c.want_home) << c.label;
    EXPECT_EQ(count("Failed to detect LAN IP, using 127.0.0.1 as fallback"), c.lan_warnings) << c.label;
    EXPECT_EQ(count("Failed to detect home directory, using /tmp as fallback"), c.home_warnings) << c.label;
    if (c.lan_warnings) {
      EXPECT_TRUE(logged(kManifestTarget, level_enum::warn, "Failed to detect LAN IP, using 127.0.0.1 as fallback"));
    }
  }
}

TEST_F(OrchestratorTest, UnreadableOverridesAreSkippedSilently) {
  Orchestrator& o = make();
  poke_database(data_dir_ / "orvanta.db", "service_overrides", "{not json");
  // This confirms that the damaged record really makes the store report an error; otherwise the
  // rest of the test would pass without testing anything.
  ASSERT_FALSE(o.store->get_service_overrides().ok());
  // Anything logged by the direct read above is dropped, so the check for silence covers only the
  // application.
  capture_.clear();
  auto applied = run(o.apply_manifest(parse(binary_manifest("1.0"))));
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_FALSE(capture_.mentions("overrides"));
  // A record that cannot be read ends up looking the same as no overrides: the context is built
  // with that field empty.
  EXPECT_FALSE(o.build_manifest_context().service_overrides);
}

// ---- Manifest application -----------------------------------------------------------------------

TEST_F(OrchestratorTest, ApplyRunsTheRenderedFormAndKeepsThePlatformForm) {
  Orchestrator& o = make();
  // The overrides add one env entry and one argument, so the test can tell merging from replacing:
  // the manifest's own entries must survive beside them.
  auto overrides = manifest::ServiceOverrides::from_json(R"({"api":{"env":{"EXTRA":"on"},"args":["-v"]}})");
  ASSERT_TRUE(overrides.ok());
  ASSERT_TRUE(o.store->set_service_overrides(overrides.value()).ok());

  Manifest input = parse(binary_manifest("1.0"));
  auto applied = run(o.apply_manifest(input));
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();

  // Returned: variants chosen, templates as written, no overrides, applied_at as given.
  const Manifest& platform_form = applied.value();
  EXPECT_FALSE(platform_form.applied_at);
  EXPECT_EQ(platform_form.source, "/somewhere/m.json");
  const auto& returned = platform_form.services.at("api");
  // Choosing a variant consumes the list: the linux source has replaced the service's source and
  // no variants remain to choose from later.
  EXPECT_FALSE(returned.variants);
  EXPECT_EQ(returned.source, "https://example.test/{{HostArch}}/linux-api.tar.gz");
  const auto& returned_binary = std::get<manifest::ServiceConfig::Binary>(returned.config.form);
  EXPECT_EQ(returned_binary.env.at("LAN"), "{{HostLanIp}}");
  EXPECT_FALSE(returned_binary.env.contains("EXTRA"));

  // Running: overrides merged and every template rendered with this orchestrator's values.
  auto running = running_manifest();
  // This is what the reconciler holds, as opposed to the value apply_manifest returned.
  ASSERT_TRUE(running);
  const auto& service = running->services.at("api");
  const auto& binary = std::get<manifest::ServiceConfig::Binary>(service.config.form);
  EXPECT_EQ(service.source, "https://example.test/" + manifest::Platform::current().arch + "/linux-api.tar.gz");
  EXPECT_EQ(binary.env.at("LAN"), "192.168.7.20");
  EXPECT_EQ(binary.env.at("HOME_DIR"), "/home/tester");
  EXPECT_EQ(binary.env.at("SECRET"), o.host_transient_secret);
  EXPECT_EQ(binary.env.at("VERSION"), "0.1.2");
  EXPECT_EQ(binary.env.at("DATA"), data_dir_.string());
  EXPECT_EQ(binary.env.at("CACHE"), cache_dir_.string());
  EXPECT_EQ(binary.env.at("ARCH"), manifest::Platform::current().arch);
  EXPECT_EQ(binary.env.at("EXTRA"), "on");
  // Override arguments are appended and not substituted: "--port" and "{{ServicePort}}" become
  // "--port" and "8080" from the service's port, and "-v" follows.
  EXPECT_EQ(binary.args, (std::vector<std::string>{"--port", "8080", "-v"}));
  EXPECT_TRUE(logged("orvanta::reconciler::reconciler", level_enum::info, "Setting new manifest with 1 services"));

  // History: the platform form with the time of the save; the secret never reaches the file.
  auto latest = o.store->get_latest_manifest();
  ASSERT_TRUE(latest.ok() && latest.value());
  EXPECT_TRUE(latest.value()->applied_at);
  Manifest stored = *latest.value();
  // The save time is the one field in which the stored entry differs, so it is cleared before
  // comparing the whole manifests.
  stored.applied_at.reset();
  EXPECT_EQ(stored, platform_form);
  std::ifstream db(data_dir_ / "orvanta.db", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. The database is read as raw bytes, so the search does not depend on which table
  // or key might hold the secret.
  std::string bytes((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(o.host_transient_secret), std::string::npos);
  // The rendered secret and home path must stay out of the log as well, so a new log line that
  // prints a rendered manifest would fail here.
  EXPECT_FALSE(capture_.mentions(o.host_transient_secret));
  EXPECT_FALSE(capture_.mentions("/home/tester"));

  // Applying the same document again keeps one entry, with a later time.
  auto first_time = *latest.value()->applied_at;
  ASSERT_TRUE(run(o.apply_manifest(input)).ok());
  auto history = o.store->list_manifests();
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history.value().size(), 1u);
  // The comparison is strict, so the second save must refresh the time and not keep the one from
  // the first.
  EXPECT_GT(*history.value()[0].applied_at, first_time);
}

TEST_F(OrchestratorTest, ApplyRefusesATemplateThatCannotRenderAndChangesNothing) {
  Orchestrator& o = make();
  ASSERT_TRUE(run(o.apply_manifest(parse(binary_manifest("1.0")))).ok());
  std::string broken = binary_manifest("2.0");
  // "{{HostLanIp}}" is 13 characters long, two braces on each side of nine letters. Its
  // replacement is an unfinished block that still parses as plain JSON text and fails only when
  // env.LAN is rendered.
  broken.replace(broken.find("{{HostLanIp}}"), 13, "{{#if}}");
  auto applied = run(o.apply_manifest(parse(broken)));
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().to_string().rfind("Template error: Failed to render env.LAN: ", 0), 0u)
      << applied.error().to_string();
  // Neither the running manifest nor the history has moved, so rendering has to be tried before
  // anything is saved or handed over.
  EXPECT_EQ(running_manifest()->version, "1.0");
  auto history = o.store->list_manifests();
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(history.value().size(), 1u);
}

TEST_F(OrchestratorTest, AManifestTheHistoryCannotTakeIsNotHandedOver) {
  Orchestrator& o = make();
  ASSERT_TRUE(run(o.apply_manifest(parse(binary_manifest("2.9")))).ok());
  // With the database closed, the save fails when its write transaction begins. Version 2.9
  // staying in place shows that the handover comes after the save.
  o.store->close();
  auto applied = run(o.apply_manifest(parse(binary_manifest("3.0"))));
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().to_string(), "State error: Failed to begin write transaction: database is closed");
  EXPECT_EQ(running_manifest()->version, "2.9");
  // Reopened in place, the same store object serves every holder again.
  ASSERT_TRUE(o.store->reopen().ok());
  ASSERT_TRUE(run(o.apply_manifest(parse(binary_manifest("3.1")))).ok());
  // The clone shares the store object, so it reads the new entry without being reopened itself.
  EXPECT_EQ(o.clone()->store->get_latest_manifest().value()->version, "3.1");
  EXPECT_EQ(running_manifest()->version, "3.1");
}

// The entry is committed before the trim reads the history back; a damaged older entry fails the
// trim, and the reconciler still follows the history's newest entry.
TEST_F(OrchestratorTest, AFailedTrimAfterTheCommitStillHandsTheManifestOver) {
  Orchestrator& o = make();
  // The value is not valid JSON, so any read that deserializes this history entry fails, while
  // writing a new entry beside it still works.
  poke_database(o.store->path(), "manifest:zz", "{{");
  auto applied = run(o.apply_manifest(parse(binary_manifest("5.0"))));
  // An error from apply_manifest therefore does not prove that nothing changed: here the call
  // fails although version 5.0 has been committed and is the one running.
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().to_string().rfind("State error: Failed to deserialize manifest: ", 0), 0u)
      << applied.error().to_string();
  EXPECT_EQ(running_manifest()->version, "5.0");
}

TEST_F(OrchestratorTest, LoadFromFileRecordsTheSourceAndValidates) {
  Orchestrator& o = make();
  fs::path file = tmp_.write("m.json", binary_manifest("4.0"));
  auto loaded = run(o.load_manifest_from_file(file.string()));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  // The document itself names "/somewhere/m.json" as its source, so this shows that the path given
  // to the load replaces it, both in the result and in the history.
  EXPECT_EQ(loaded.value().source, file.string());
  EXPECT_EQ(o.store->get_latest_manifest().value()->source, file.string());

  // The document is well-formed JSON, but with an empty version and no services it is refused by
  // validation, and version 4.0 stays in force.
  fs::path invalid = tmp_.write("bad.json", R"({"version":"","services":{}})");
  auto refused = run(o.load_manifest_from_file(invalid.string()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string().rfind("Manifest error: ", 0), 0u) << refused.error().to_string();
  EXPECT_EQ(running_manifest()->version, "4.0");

  auto missing = run(o.load_manifest_from_file((tmp_.path() / "absent.json").string()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string().rfind("File system error at '", 0), 0u) << missing.error().to_string();
}

// ---- Start, stop, running check ----------------------------------------------------------------

TEST_F(OrchestratorTest, StartRunsTheSiteAndStopTakesItDown) {
  OrchestratorConfig settings = config();
  // The fixture's configuration turns both background loops off, so they are enabled here to have
  // their start and end checked.
  settings.manifest_refresh_interval = "5m";
  settings.ip_check_interval = "5s";
  Orchestrator& o = make(settings);
  std::uint16_t port = free_port();
  // The manifest is applied before start(), so the restore step finds one active and skips, which
  // the debug line below confirms.
  ASSERT_TRUE(run(o.apply_manifest(parse(site_manifest("1.0", site_archive(), port)))).ok());

  auto started = run(o.start());
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  EXPECT_TRUE(logged(kLifecycle, level_enum::debug, "Active manifest already exists, skipping restoration"));
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Manifest auto-refresh enabled (interval: 5m)"));
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "IP change monitoring enabled (interval: 5s)"));
  EXPECT_TRUE(o.refresh_task->value && o.ip_monitor_task->value);
  EXPECT_TRUE(run(o.is_running()));

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // A successful start() is not taken to mean that the site is already serving, so the request is
  // repeated for up to 15 seconds.
  ASSERT_TRUE(test::eventually([&] { return test::fetch(base + "/").status == 200; }, 15s));
  EXPECT_EQ(test::fetch(base + "/").body, "<h1>hello</h1>");
  // The address and version appear here only if the runtime_config templates were rendered, since
  // the manifest text holds placeholders for both.
  std::string runtime_config = test::fetch(base + "/config.json").body;
  EXPECT_NE(runtime_config.find(R"("lan":"192.168.7.20")"), std::string::npos) << runtime_config;
  EXPECT_NE(runtime_config.find(R"("version":"1.0")"), std::string::npos) << runtime_config;

  // A second start changes nothing.
  capture_.clear();
  ASSERT_TRUE(run(o.start()).ok());
  EXPECT_EQ(count("Manifest auto-refresh enabled (interval: 5m)"), 0u);
  EXPECT_EQ(count("Starting reconciliation loop"), 0u);

  auto t0 = std::chrono::steady_clock::now();
  auto stopped = run(o.stop());
  ASSERT_TRUE(stopped.ok()) << stopped.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The stop's own lines come in order; each loop logs its ending as soon as the token is
  // cancelled, after the first line and before the stop reports that loop ended.
  const std::vector<std::string> order = {
      "Stopping orchestrator - shutting down all services...", "Manifest refresh loop stop requested",
      "Manifest refresh loop stopped gracefully",           "IP monitoring loop stop requested",
      "IP monitoring loop stopped gracefully",              "Orchestrator stopped successfully",
  };
  // index_of returns -1 for a line that was never logged, so a missing line on the right-hand side
  // fails the comparison.
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(index_of(order[i - 1]), index_of(order[i])) << order[i];
  }
  const long first = index_of(order[0]);
  // The two loops run beside the stop, so their lines are checked only against the points that are
  // fixed, not against each other.
  for (const auto& [loop_line, end_line] : std::vector<std::pair<std::string, std::string>>{
           {"Manifest refresh loop shutdown signal received, exiting gracefully", "Manifest refresh loop exited cleanly"},
           {"IP monitoring loop shutdown signal received, exiting gracefully", "IP monitoring loop exited cleanly"}}) {
    EXPECT_LT(first, index_of(loop_line)) << loop_line;
    EXPECT_LT(index_of(loop_line), index_of(end_line)) << end_line;
  }
  EXPECT_LT(index_of("Manifest refresh loop exited cleanly"), index_of("Manifest refresh loop stopped gracefully"));
  EXPECT_LT(index_of("IP monitoring loop exited cleanly"), index_of("IP monitoring loop stopped gracefully"));
  // stop() empties both handles, which is what allows a later start to spawn the loops again.
  EXPECT_FALSE(o.refresh_task->value || o.ip_monitor_task->value);
  // The token stays cancelled after the stop. A later start has to install a new one, or its loops
  // would end at once.
  EXPECT_TRUE(o.shutdown->value.is_cancelled());
  EXPECT_FALSE(run(o.is_running()));
  EXPECT_FALSE(test::port_accepts(port));
  // The marker must be gone after an orderly stop. The fixture's cleanup ends whatever processes
  // remaining markers name.
  EXPECT_FALSE(fs::exists(data_dir_ / "services" / "site" / "instance.json"));

  // Started again: a new token, both loops, the site back; the restore does not run again.
  capture_.clear();
  ASSERT_TRUE(run(o.start()).ok());
  EXPECT_FALSE(o.shutdown->value.is_cancelled());
  EXPECT_TRUE(o.refresh_task->value && o.ip_monitor_task->value);
  EXPECT_EQ(count("Active manifest already exists, skipping restoration"), 0u);
  ASSERT_TRUE(test::eventually([&] { return test::fetch(base + "/").status == 200; }, 15s));

  // A second stop right after the first waits for nothing.
  ASSERT_TRUE(run(o.stop()).ok());
  capture_.clear();
  ASSERT_TRUE(run(o.stop()).ok());
  // The request lines are logged on every stop, but the "stopped gracefully" lines need a handle
  // to wait for, and the first stop left none. The call still succeeds.
  EXPECT_EQ(count("Manifest refresh loop stop requested"), 1u);
  EXPECT_EQ(count("IP monitoring loop stop requested"), 1u);
  EXPECT_EQ(count("Manifest refresh loop stopped gracefully"), 0u);
  EXPECT_EQ(count("IP monitoring loop stopped gracefully"), 0u);
  EXPECT_EQ(count("Orchestrator stopped successfully"), 1u);
}

TEST_F(OrchestratorTest, StartRestoresTheNewestHistoryManifestOnce) {
  std::uint16_t port = free_port();
  fs::path archive = site_archive();
  {
    auto first = create();
    ASSERT_TRUE(first);
    ASSERT_TRUE(run(first->apply_manifest(parse(site_manifest("1.0", archive, port)))).ok());
    // Both versions use the same archive and port, so only the version text shows which history
    // entry was restored.
    ASSERT_TRUE(run(first->apply_manifest(parse(site_manifest("1.1", archive, port)))).ok());
  }
  // This orchestrator is given no manifest by the test; what it runs can come only from the
  // history the first one left in the data directory.
  Orchestrator& o = make();
  ASSERT_TRUE(run(o.start()).ok());
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Restoring manifest from history: version 1.1"));
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Successfully restored manifest with 1 services"));
  EXPECT_EQ(running_manifest()->version, "1.1");
  // This flag is shared state that outlives a stop, which is why the later start below skips the
  // restore.
  EXPECT_TRUE(o.restore_once->value);
  // The version inside config.json is polled because a plain 200 would not show which manifest the
  // site was started from.
  ASSERT_TRUE(test::eventually(
      [&] {
        return test::fetch("http://127.0.0.1:" + std::to_string(port) + "/config.json").body.find(
                   R"("version":"1.1")") != std::string::npos;
      },
      15s));

  // A later start never restores again.
  ASSERT_TRUE(run(o.stop()).ok());
  capture_.clear();
  ASSERT_TRUE(run(o.start()).ok());
  EXPECT_EQ(count("Restoring manifest from history: version 1.1"), 0u);
}

TEST_F(OrchestratorTest, StartWithEmptyHistoryOrFailingRestore) {
  Orchestrator& o = make();
  ASSERT_TRUE(run(o.start()).ok());
  EXPECT_TRUE(logged(kLifecycle, level_enum::debug, "No manifest history found"));
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "Manifest auto-refresh disabled (interval set to 0)"));
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "IP change monitoring disabled (interval set to 0)"));
  // Both optional loops are off here, so the reconciliation loop alone makes the orchestrator
  // count as running.
  EXPECT_TRUE(run(o.is_running()));
  ASSERT_TRUE(run(o.stop()).ok());
  EXPECT_FALSE(run(o.is_running()));
  orchestrator_.reset();

  // A stored manifest that cannot render: the restore warns and start still succeeds.
  {
    // The store is opened directly because apply_manifest would refuse this manifest at rendering
    // and never save it. The orchestrator was released above, before its database is opened again.
    auto store = OrchestratorStore::open(data_dir_);
    ASSERT_TRUE(store.ok());
    std::string broken = site_manifest("9.0", "/nowhere.tar.gz", free_port());
    // The placeholder is again 13 characters long. In the site manifest it sits in
    // runtime_config.lan, which is the field the warning names.
    broken.replace(broken.find("{{HostLanIp}}"), 13, "{{#each}}");
    ASSERT_TRUE(store.value()->save_manifest(parse(broken)).ok());
  }
  Orchestrator& again = make();
  ASSERT_TRUE(run(again.start()).ok());
  EXPECT_TRUE(capture_.mentions("Failed to restore manifest: Template error: Failed to render runtime_config.lan"));
  // The flag is set even though the restore failed, so a bad history entry is tried once and not
  // again on each start.
  EXPECT_TRUE(again.restore_once->value);
}

TEST_F(OrchestratorTest, IntervalTextsDecideTheLoops) {
  struct Case {
    std::string refresh;
    std::string ip;
    bool refresh_spawned;
    bool ip_spawned;
    std::vector<std::string> lines;
  };
  // An interval under one second such as "500ms" is treated like 0 and disables the loop, with the
  // same log line. A text that is no duration, such as "abc", still spawns the loop, and the log
  // shows the text as configured.
  const std::vector<Case> cases = {
      {"500ms", "0s", false, false,
       {"Manifest auto-refresh disabled (interval set to 0)", "IP change monitoring disabled (interval set to 0)"}},
      {"abc", "xyz", true, true,
       {"Manifest auto-refresh enabled (interval: abc)", "IP change monitoring enabled (interval: xyz)"}},
      {"1500ms", "2s", true, true,
       {"Manifest auto-refresh enabled (interval: 1500ms)", "IP change monitoring enabled (interval: 2s)"}},
  };
  for (const auto& c : cases) {
    OrchestratorConfig settings = config();
    settings.manifest_refresh_interval = c.refresh;
    settings.ip_check_interval = c.ip;
    // create() leaves the orchestrator to this loop body. The fixture stops only the one from
    // make(), so each round must end with its own stop.
    auto o = create(settings);
    ASSERT_TRUE(o);
    capture_.clear();
    ASSERT_TRUE(run(o->start()).ok());
    EXPECT_EQ(o->refresh_task->value.has_value(), c.refresh_spawned) << c.refresh;
    EXPECT_EQ(o->ip_monitor_task->value.has_value(), c.ip_spawned) << c.ip;
    for (const auto& line : c.lines) EXPECT_TRUE(logged(kLifecycle, level_enum::info, line)) << line;
    ASSERT_TRUE(run(o->stop()).ok());
  }
}

TEST_F(OrchestratorTest, RunningCheckCountsAHeldRefreshHandle) {
  OrchestratorConfig settings = config();
  settings.manifest_refresh_interval = "1h";
  Orchestrator& o = make(settings);
  ASSERT_TRUE(run(o.start()).ok());
  // With the reconciliation loop stopped behind the orchestrator's back, the held refresh handle
  // still counts as running.
  ASSERT_TRUE(run(o.reconciler->stop()).ok());
  EXPECT_FALSE(run(o.reconciler->is_alive()));
  // The running check is an "or" of the reconciler and the refresh handle: the reconciler is down
  // here, yet the answer is still true until stop() takes the handle away.
  EXPECT_TRUE(run(o.is_running()));
  ASSERT_TRUE(run(o.stop()).ok());
  EXPECT_FALSE(run(o.is_running()));
}

TEST_F(OrchestratorTest, StopBoundsItsWaitForALoopThatDoesNotEnd) {
  Orchestrator& o = make();
  // A refresh task that ignores the token (as one busy in a long refresh would), and a monitor task
  // that already ended by a failure.
  auto busy = []() -> asio::awaitable<void> { co_await async::sleep_for(7s); };
  // The co_return after the throw is never reached but makes this lambda a coroutine. Without it
  // the exception would leave the call itself, in the test, and not end the spawned task.
  auto failed = []() -> asio::awaitable<void> {
    throw std::runtime_error("monitor failed");
    co_return;
  };
  // The tasks are put straight into the shared slots without a start(), so stop() finds them as if
  // they were its own loops.
  o.refresh_task->value = async::spawn(runtime_.executor(), busy());
  o.ip_monitor_task->value = async::spawn(runtime_.executor(), failed());

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(o.stop()).ok());
  auto took = std::chrono::steady_clock::now() - t0;
  // At least 5 seconds shows that stop() waited its full limit for the busy task. Less than 7
  // shows that it gave up before that task's sleep ended.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(logged(kLifecycle, level_enum::warn, "Manifest refresh loop did not stop within timeout"));
  // A task that ended by an exception counts as stopped. Its error is neither logged nor passed
  // on, and stop() still succeeds.
  EXPECT_TRUE(logged(kLifecycle, level_enum::info, "IP monitoring loop stopped gracefully"));
  EXPECT_FALSE(capture_.mentions("monitor failed"));
  // The handle is dropped even when the wait timed out, so a task that is still running no longer
  // counts in is_running().
  EXPECT_FALSE(o.refresh_task->value || o.ip_monitor_task->value);
  EXPECT_FALSE(run(o.is_running()));
}

TEST_F(OrchestratorTest, ConcurrentFirstStartsRestoreOnceAndSpawnOneLoopEach) {
  {
    auto first = create();
    ASSERT_TRUE(first);
    ASSERT_TRUE(run(first->apply_manifest(parse(binary_manifest("1.0")))).ok());
  }
  OrchestratorConfig settings = config();
  settings.manifest_refresh_interval = "1h";
  settings.ip_check_interval = "1h";
  Orchestrator& o = make(settings);
  // Both starts are spawned on the runtime so that they can overlap; two run() calls in a row
  // would finish one before the other begins.
  auto a = async::spawn(runtime_.executor(), o.start());
  auto b = async::spawn(runtime_.executor(), o.start());
  Result<void> ra = run(a.join());
  Result<void> rb = run(b.join());
  // The slower start may find the reconciler already running and fail with that error, or may
  // succeed. Either is accepted, but one of them must succeed.
  EXPECT_TRUE(ra.ok() || rb.ok());
  for (const auto* r : {&ra, &rb}) {
    if (!r->ok()) {
      EXPECT_EQ(r->error().to_string(), "State error: Reconciler is already running");
    }
  }
  // Both starts have been joined by now, so these counts are final: the restore and each loop's
  // spawn happened once, whichever start got there first.
  EXPECT_EQ(count("Restoring manifest from history: version 1.0"), 1u);
  EXPECT_EQ(count("Manifest auto-refresh enabled (interval: 1h)"), 1u);
  EXPECT_EQ(count("IP change monitoring enabled (interval: 1h)"), 1u);
  EXPECT_TRUE(run(o.is_running()));
}

// ---- Service operations -------------------------------------------------------------------------

TEST_F(OrchestratorTest, ServiceOperationsWrapTheReconcilerErrors) {
  Orchestrator& o = make();
  struct Case {
    const char* label;
    // The case holds a function and not an awaitable, so each operation is created only when its
    // turn comes in the loop.
    std::function<asio::awaitable<Result<void>>()> call;
    std::string text;
  };
  // A restart begins with the stop, so an unknown name fails there and the text says "Failed to
  // stop" and not "Failed to start".
  const std::vector<Case> cases = {
      {"start", [&] { return o.start_service("nope"); }, "Service 'nope' error: Failed to start: Service 'nope' not found"},
      {"stop", [&] { return o.stop_service("nope"); }, "Service 'nope' error: Failed to stop: Service 'nope' not found"},
      {"restart", [&] { return o.restart_service("nope"); },
       "Service 'nope' error: Failed to stop: Service 'nope' not found"},
  };
  for (const auto& c : cases) {
    auto result = run(c.call());
    ASSERT_FALSE(result.ok()) << c.label;
    EXPECT_EQ(result.error().to_string(), c.text) << c.label;
  }
  EXPECT_FALSE(run(o.get_service("nope")));
  auto logs = run(o.get_service_logs("nope", std::nullopt));
  ASSERT_FALSE(logs.ok());
  // No manifest was applied in this test, and for logs that is reported ahead of the unknown
  // service name.
  EXPECT_EQ(logs.error().to_string(), "Manifest error: No manifest loaded");
  auto health = run(o.check_service_health("nope"));
  ASSERT_FALSE(health.ok());
  EXPECT_EQ(health.error().to_string(), "Service 'nope' not found");
}

TEST_F(OrchestratorTest, ServiceOperationsDriveARealSite) {
  Orchestrator& o = make();
  std::uint16_t port = free_port();
  ASSERT_TRUE(run(o.apply_manifest(parse(site_manifest("1.0", site_archive(), port)))).ok());
  // start() is not called, so the test makes sure of the artifact itself before starting the
  // service. The temporary manifest lives until the end of the full expression, and run() blocks
  // within it, so the reference to the service stays valid during the download.
  ASSERT_TRUE(test::eventually(
      [&] { return run(o.reconciler->controller()->ensure_downloaded(running_manifest()->services.at("site"))).ok(); },
      10s));

  auto started = run(o.start_service("site"));
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  // There is no polling here: once start_service returns success, the port must already accept
  // connections.
  EXPECT_TRUE(test::port_accepts(port));
  auto listed = run(o.list_services());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status.state, reconciler::ServiceState::Running);
  auto one = run(o.get_service("site"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->service.name, "site");
  auto health = run(o.check_service_health("site"));
  ASSERT_TRUE(health.ok()) << health.error().to_string();
  EXPECT_EQ(health.value().status, reconciler::HealthStatus::healthy());

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(o.restart_service("site")).ok());
  // The restart must take at least 100 ms, which requires a pause between stopping and starting; a
  // restart without one could finish sooner and fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(test::port_accepts(port));

  ASSERT_TRUE(run(o.stop_service("site")).ok());
  EXPECT_FALSE(test::port_accepts(port));
  // Stopping a known service that is already stopped succeeds, unlike stopping a name the manifest
  // does not have.
  auto again = run(o.stop_service("site"));
  EXPECT_TRUE(again.ok()) << again.error().to_string();
}

}  // namespace
}  // namespace orvanta::orchestrator
