/*
 * Exercises the reconciler end to end: real archives are unpacked, real processes are started, and
 * the results are read back from marker files, status calls and captured log records. Most tests
 * share a fixture that owns a temporary directory, a log capture, an async runtime and at most one
 * reconciler; each asynchronous call is driven to its end on the test's own thread. Some tests run
 * cycles by hand through trigger_reconciliation, others start the loop and poll until an expected
 * state appears. Processes are real, so tests that launch them stop them again, and the fixture
 * sweeps up the rest from the markers on disk.
 */
#include "reconciler/reconciler.h"

#include <functional>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "document/time.h"
#include "http/support.h"
#include "utils/logging.h"
#include "utils/platform.h"
#include "support/local.h"

namespace orvanta::reconciler {
namespace {
using test::free_port;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using manifest::Manifest;
using manifest::RestartMode;
using manifest::Service;
using manifest::ServiceConfig;
using spdlog::level::level_enum;
using test::eventually;
using test::run_command;
using test::TempDir;

// Log target for messages of the reconciler itself. Records from the controller, discovery, policy
// and store carry their own targets, so tests that look for those pass the target explicitly.
constexpr std::string_view kTarget = "orvanta::reconciler::reconciler";

// ---- Helpers ------------------------------------------------------------------------------------

void write_file(const fs::path& path, const std::string& content) {
  // An ofstream makes no missing directories, so they come first. The stream below is a temporary
  // that closes at the end of its statement, which puts the content in the file before the
  // function returns.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A TCP server on the port given as its first argument, as a script named after its service (the
// kernel then names the process after the script).
constexpr char kServerScript[] = R"(#!/usr/bin/python3
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen(16)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.close()
)";

// One archive holding bin/<name> for every name.
fs::path make_archive(const fs::path& dir, const std::vector<std::string>& names) {
  // The staging directory sits beside the archive and is not emptied, so a second call with the
  // same directory would pack the earlier scripts as well.
  fs::path staging = dir / "staging";
  for (const auto& name : names) {
    fs::path script = staging / "bin" / name;
    write_file(script, kServerScript);
    // tar records the mode, so the execute bit set here is what lets the unpacked script be
    // launched directly.
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path archive = dir / "services.tar.gz";
  // Packing "." from inside staging keeps the member names relative, as in ./bin/web, which
  // matches the "bin/" + name path that server() puts in the definition.
  auto tar = run_command({"tar", "-czf", archive.string(), "-C", staging.string(), "."});
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_EQ(tar.exit_code, 0) << tar.err;
  return archive;
}

// The default delays matter to the loop test: starting at 300ms, the second delay is 600ms, still
// under the 2s cap.
manifest::RestartConfig restart(RestartMode mode, std::uint32_t attempts = 3, std::string delay = "300ms",
                                std::string max_delay = "2s") {
  manifest::RestartConfig config;
  config.mode = mode;
  config.attempts = attempts;
  config.delay = std::move(delay);
  config.max_delay = std::move(max_delay);
  return config;
}

// Builds a definition for one script from make_archive; the name must be among those packed there.
// The short check interval and shutdown timeout keep the tests quick.
Service server(const std::string& name, const fs::path& archive, std::uint16_t port,
               std::vector<std::string> depends_on = {},
               manifest::RestartConfig restart_config = restart(RestartMode::Limited)) {
  Service service;
  service.name = name;
  service.label = name;
  service.source = archive.string();
  service.shutdown_timeout = "2s";
  service.depends_on = std::move(depends_on);
  service.restart = std::move(restart_config);
  service.health_check.method = manifest::HealthCheckMethod::Tcp{};
  service.health_check.interval = "100ms";
  service.health_check.timeout = "1s";
  ServiceConfig::Binary binary;
  // The port is given twice, here for the definition and in args for the script to bind. Both must
  // agree, or the TCP check probes a port that nobody listens on.
  binary.port = port;
  binary.binary = "bin/" + name;
  binary.args = {std::to_string(port)};
  service.config = ServiceConfig(std::move(binary));
  return service;
}

// Services are keyed by name, so of two entries with the same name the later one wins. The default
// version is the one the status test expects back.
Manifest manifest_of(const std::vector<Service>& services, std::string version = "1.0.0") {
  Manifest manifest;
  manifest.version = std::move(version);
  for (const auto& s : services) manifest.services.insert_or_assign(s.name, s);
  return manifest;
}

// Makes a marker without starting a process, for tests of listing and status. The hash is a fixed
// text, not one computed from a definition.
InstanceMarker binary_marker(const std::string& name, std::uint32_t pid, std::uint16_t port) {
  InstanceMarker marker;
  marker.service_name = name;
  marker.service_type = "binary";
  marker.service_runtime_hash = "recorded-hash";
  ProcessInfo process;
  process.pid = pid;
  process.port = port;
  process.binary_path = "/nowhere/" + name;
  process.started_at = doc::utc_now();
  marker.process = process;
  marker.created_at = marker.updated_at = doc::utc_now();
  return marker;
}

// Keeps the order of the list, so a caller that does not care about order must sort the result.
std::vector<std::string> names_of(const std::vector<ServiceInstance>& list) {
  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(i.service.name);
  return names;
}

// ---- Fixture ------------------------------------------------------------------------------------

class ReconcilerTest : public ::testing::Test {
 protected:
  // Sets the paths and creates nothing, which lets a test check that a refused construction left
  // no directories behind.
  ReconcilerTest() {
    data_dir_ = tmp_.path() / "data";
    cache_dir_ = tmp_.path() / "cache";
  }

  // Order matters here: the reconciler is stopped while the runtime can still run its work, then
  // leftover processes are killed, and the runtime goes last. The result of the stop is dropped,
  // since a test that failed midway may leave it unable to succeed.
  ~ReconcilerTest() override {
    if (reconciler_) (void)run(reconciler_->stop());
    // Whatever a failed test left running.
    std::error_code ec;
    // With an error code the iterator becomes an end iterator when the directory does not exist,
    // so tests that never built a reconciler pass through without an exception.
    for (const auto& entry : fs::directory_iterator(data_dir_ / "services", ec)) {
      auto marker = InstanceStore::read_marker_file(entry.path() / "instance.json");
      if (marker && marker->process) (void)platform::kill_process_tree(marker->process->pid);
    }
    runtime_.stop();
  }

  // Blocks the calling thread until the coroutine finishes and hands back its result, which lets
  // the tests read as plain sequential code.
  template <typename T>
  T run(asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  // Returns a fresh value, so a test can spoil or redirect single settings without touching the
  // fixture. Fields not set here, such as max_parallel_downloads, keep their defaults.
  ReconcilerConfig config(std::string interval = "250ms") const {
    ReconcilerConfig c;
    c.reconcile_interval = std::move(interval);
    c.data_dir = data_dir_;
    c.cache_dir = cache_dir_;
    c.forced_shutdown_timeout = "5s";
    return c;
  }

  // Creates the fixture's reconciler without starting its loop. The returned reference is good
  // until reconciler_ is reset or replaced. The error text is evaluated only when the check fails,
  // as gtest skips the streamed part otherwise.
  Reconciler& make(std::string interval = "250ms") {
    auto created = run(Reconciler::create(config(std::move(interval))));
    EXPECT_TRUE(created.ok()) << created.error().to_string();
    reconciler_.emplace(std::move(created).value());
    return *reconciler_;
  }

  // Reads the file anew on each call and bypasses the store, so tests see what is on disk. A
  // missing file and an unreadable one both come back as nullopt.
  std::optional<InstanceMarker> marker(const std::string& name) const {
    auto read = InstanceStore::read_marker_file(data_dir_ / "services" / name / "instance.json");
    if (!read) return std::nullopt;
    return std::move(read).value();
  }

  // Yields 0 when there is no marker or it holds no process. Check for 0 before handing the result
  // to kill, where 0 would address the test's own process group.
  std::uint32_t pid_of(const std::string& name) const {
    auto m = marker(name);
    return m && m->process ? m->process->pid : 0;
  }

  // Waits until the service's artifact is unpacked (the first call starts the download).
  void await_artifact(const Service& service) {
    // Needs make() to have run, since it goes through reconciler_. A failed ASSERT returns from
    // this helper only; the calling test goes on.
    ASSERT_TRUE(eventually([&] { return run(reconciler_->controller()->ensure_downloaded(service)).ok(); }, 10s));
  }

  // Waits until `count` more cycles have started.
  bool await_cycles(int count, std::chrono::milliseconds limit = 10s) {
    // The starting point may be empty when no cycle has run yet; the first time stamp then counts
    // as a change.
    auto start = run(reconciler_->last_reconciliation());
    int seen = 0;
    auto last = start;
    return eventually(
        [&] {
          auto now = run(reconciler_->last_reconciliation());
          // Each changed time stamp counts once, however many cycles passed between two polls, so
          // the count is a lower bound. Polls that read A, A, B, C from a start of A bring seen to
          // 0, 0, 1, 2.
          if (now != last) {
            last = now;
            ++seen;
          }
          return seen >= count;
        },
        limit);
  }

  // Looks under the reconciler's own target; a message from another component is not found this
  // way.
  bool logged(level_enum level, const std::string& message) const { return capture_.contains(kTarget, level, message); }
  // Index of the first record whose message starts with the text, or -1.
  long first_index(const std::string& prefix) const {
    // Records of all targets share one sequence here, so the positions of messages from different
    // components can be compared to prove which came first.
    auto records = capture_.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].message.rfind(prefix, 0) == 0) return static_cast<long>(i);
    }
    return -1;
  }

  // Members are destroyed in reverse order: the reconciler before the runtime that its work runs
  // on, then the temporary directory, and the capture last. Keep this order when adding members.
  logging::Capture capture_;
  TempDir tmp_;
  fs::path data_dir_;
  fs::path cache_dir_;
  async::Runtime runtime_;
  // Optional because each test decides when to create it. Tests that stop it themselves may also
  // reset it, and the destructor then skips its own stop.
  std::optional<Reconciler> reconciler_;
};

// ---- Construction -------------------------------------------------------------------------------

TEST_F(ReconcilerTest, ConstructionRefusesBadSettingsBeforeTouchingTheDisk) {
  struct Case {
    const char* label;
    std::function<void(ReconcilerConfig&)> change;
    std::string prefix;
  };
  // Each case spoils one field of an otherwise valid configuration, so the error can come from
  // that field alone. The duration cases end at the colon because the parser's own wording after
  // it is not pinned.
  const std::vector<Case> cases = {
      {"interval", [](ReconcilerConfig& c) { c.reconcile_interval = "abc"; },
       "Configuration error: Invalid reconcile_interval 'abc': "},
      {"forced timeout", [](ReconcilerConfig& c) { c.forced_shutdown_timeout = "soon"; },
       "Configuration error: Invalid forced_shutdown_timeout 'soon': "},
      {"no downloads", [](ReconcilerConfig& c) { c.max_parallel_downloads = 0; },
       "Configuration error: max_parallel_downloads must be greater than 0"},
  };
  for (const auto& c : cases) {
    ReconcilerConfig settings = config();
    c.change(settings);
    auto created = run(Reconciler::create(settings));
    ASSERT_FALSE(created.ok()) << c.label;
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with"; any
    // other text gives npos.
    EXPECT_EQ(created.error().to_string().rfind(c.prefix, 0), 0u) << created.error().to_string();
    EXPECT_FALSE(fs::exists(data_dir_)) << c.label;
    EXPECT_FALSE(fs::exists(cache_dir_)) << c.label;
  }
}

TEST_F(ReconcilerTest, ConstructionCreatesPrivateDirectoriesAndProbesThem) {
  // Plants a stale probe file, which construction must cope with and remove. This also creates the
  // cache directory ahead of time, so the permission check below covers just the data directories.
  write_file(cache_dir_ / kWritableProbeFile, "left from an earlier run");
  ReconcilerConfig settings = config("0s");  // a zero interval passes construction; start refuses it
  // Two levels below a directory that does not exist either, so construction has to create three
  // directories and each must be private.
  settings.data_dir = data_dir_ / "nested" / "deeper";
  auto created = run(Reconciler::create(settings));
  ASSERT_TRUE(created.ok()) << created.error().to_string();

  for (const fs::path& dir : {data_dir_, data_dir_ / "nested", settings.data_dir}) {
    // The mask keeps the nine read, write and execute bits and drops set-id and sticky bits, which
    // a parent directory may pass on.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  EXPECT_TRUE(fs::is_directory(settings.data_dir / "services"));
  EXPECT_FALSE(fs::exists(settings.data_dir / kWritableProbeFile));
  EXPECT_FALSE(fs::exists(cache_dir_ / kWritableProbeFile));
  EXPECT_TRUE(logged(level_enum::info, "Initialized Reconciler with config: " + settings.debug_string()));
  // The 3 for max_parallel_downloads is the default, as config() leaves that field alone.
  EXPECT_EQ(settings.debug_string(), "ReconcilerConfig { reconcile_interval: \"0s\", data_dir: \"" +
                                         settings.data_dir.string() + "\", cache_dir: \"" + cache_dir_.string() +
                                         "\", max_parallel_downloads: 3, forced_shutdown_timeout: \"5s\" }");

  // This reconciler is a local and not the fixture's, so the destructor does not stop it. A
  // refused start must leave nothing running, hence the is_alive check.
  auto started = run(created->start());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().to_string(),
            "Configuration error: Invalid reconcile interval: the interval must be greater than zero");
  EXPECT_FALSE(run(created->is_alive()));
}

TEST_F(ReconcilerTest, ConstructionNamesTheDirectoryThatCannotBeWritten) {
  // A directory where the probe file belongs makes the probe fail, for root as well.
  fs::create_directories(data_dir_ / kWritableProbeFile);
  auto created = run(Reconciler::create(config()));
  ASSERT_FALSE(created.ok());
  // The message names the data directory and not the probe file inside it. Error 21 is EISDIR on
  // Linux, raised by opening a directory for writing.
  EXPECT_EQ(created.error().to_string(), "File system error at '" + data_dir_.string() +
                                             "': Data directory is not writable: Is a directory (os error 21)");
  // Both directories are made before either is probed.
  EXPECT_TRUE(fs::is_directory(cache_dir_));
}

// ---- Pure helpers -------------------------------------------------------------------------------

TEST(HeartbeatTest, FreshUpToThreeIntervals) {
  // A fixed moment is passed in as the current time, which makes the boundary exact to the
  // nanosecond without any waiting.
  const UtcTime now = *doc::parse_rfc3339("2025-01-31T08:30:00Z");
  // An empty line stands for "logs nothing"; the level of such a case is not looked at.
  struct Case {
    std::optional<UtcTime> heartbeat;
    std::chrono::nanoseconds interval;
    bool fresh;
    level_enum level;
    std::string line;
  };
  // The limit is three intervals, inclusive: with 5s, an age of exactly 15s is fresh and one
  // nanosecond more is stale. Messages show whole seconds, so 400ms times three, 1.2s, reads as
  // 1s. A heartbeat in the future counts as stale, and its age is printed as 2^64 - 1.
  const std::vector<Case> cases = {
      {std::nullopt, 5s, true, level_enum::debug, "No heartbeat yet, assuming reconciliation loop is starting up"},
      {now - 15s, 5s, true, level_enum::off, ""},
      {now - 15s - 1ns, 5s, false, level_enum::warn,
       "Reconciliation loop appears HUNG (last heartbeat 15 seconds ago, max allowed 15s)"},
      {now - 1h, 400ms, false, level_enum::warn,
       "Reconciliation loop appears HUNG (last heartbeat 3600 seconds ago, max allowed 1s)"},
      {now + 1s, 5s, false, level_enum::warn,
       "Reconciliation loop appears HUNG (last heartbeat 18446744073709551615 seconds ago, max allowed 15s)"},
  };
  for (const auto& c : cases) {
    // A capture per case, so the check for no records is not upset by messages from earlier cases.
    logging::Capture capture;
    EXPECT_EQ(heartbeat_is_fresh(c.heartbeat, now, c.interval), c.fresh) << c.line;
    if (c.line.empty()) {
      EXPECT_TRUE(capture.records().empty());
    } else {
      EXPECT_TRUE(capture.contains(kTarget, c.level, c.line)) << c.line;
    }
  }
}

TEST(CycleReportTest, FailuresAreSummarisedThenListedInOrder) {
  logging::Capture capture;
  // Two of the three results failed, so three records are expected: one summary, then web and api
  // in input order. The success of db adds to the total of 3 but gets no line of its own.
  report_cycle_results({
      {"web", "Port 8080 is busy", {ReconcileAction::Kind::Start, {}}, false},
      {"db", std::nullopt, {ReconcileAction::Kind::Nothing, {}}, true},
      {"api", std::nullopt, ReconcileAction::waiting_for_dependency("dependency 'db' \"x\""), false},
  });
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, level_enum::warn);
  EXPECT_EQ(records[0].message, "Reconciliation completed with 2 failures out of 3 actions");
  EXPECT_EQ(records[1].message, "Service 'web' Start failed: Port 8080 is busy");
  // A failure without an error text reads "unknown error". The reason is printed as a quoted
  // string, so its double quotes come out escaped while the single quotes stay as they are.
  EXPECT_EQ(records[2].message,
            "Service 'api' WaitingForDependency(\"dependency 'db' \\\"x\\\"\") failed: unknown error");
  EXPECT_EQ(records[2].level, level_enum::err);

  capture.clear();
  // An empty cycle counts as a success and is reported at debug level instead of warn.
  report_cycle_results({});
  EXPECT_TRUE(capture.contains(kTarget, level_enum::debug, "Reconciliation completed successfully with 0 actions"));
}

TEST(LogTailTest, ReadsTheLastLinesOfAFile) {
  TempDir tmp;
  struct Case {
    const char* label;
    std::string content;
    std::uint64_t lines;
    std::vector<std::string> expected;
  };
  // Lines end at a line feed, and one carriage return just before it is dropped; a carriage return
  // elsewhere stays in the text. A final line feed opens no further empty line. Bytes that are not
  // valid UTF-8 become U+FFFD, one for each of the two bad bytes here.
  const std::vector<Case> cases = {
      {"fewer lines than asked", "a\nb\n", 5, {"a", "b"}},
      {"exactly as many", "a\nb\nc\n", 3, {"a", "b", "c"}},
      {"one more than asked", "a\nb\nc\nd\n", 3, {"b", "c", "d"}},
      {"none asked", "a\nb\n", 0, {}},
      {"carriage returns", "one\r\ntwo\rtwo\r\n", 10, {"one", "two\rtwo"}},
      {"last line without a line feed", "a\nlast", 10, {"a", "last"}},
      {"empty lines count", "a\n\n\nb\n", 3, {"", "", "b"}},
      {"empty file", "", 10, {}},
      {"bytes that are not UTF-8", "ok\n\xff\xfe bad\n", 10, {"ok", "\xEF\xBF\xBD\xEF\xBF\xBD bad"}},
  };
  for (const auto& c : cases) {
    fs::path file = tmp.write("log.txt", c.content);
    auto read = read_last_lines(file, c.lines);
    ASSERT_TRUE(read.ok()) << c.label;
    // The result has two layers: an error, or an optional that is empty when the file does not
    // exist. An empty file is a present but empty list, so both layers are checked before the
    // lines.
    ASSERT_TRUE(read->has_value()) << c.label;
    EXPECT_EQ(**read, c.expected) << c.label;
  }
  auto missing = read_last_lines(tmp.path() / "missing.log", 10);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // A directory at the path is a real error, unlike a missing file, which is a normal answer.
  fs::create_directories(tmp.path() / "dir.log");
  auto directory = read_last_lines(tmp.path() / "dir.log", 10);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().to_string(), "I/O error: Is a directory (os error 21)");

  // A file beyond the rotation size: only its last part is read, starting at a whole line.
  std::string big(kLogMaxBytes + 10, 'x');
  // The long run of x has no line feed, so the tail read begins in the middle of it. That cut line
  // is dropped, which leaves one line although three are asked for.
  big += "\nlast\n";
  fs::path large = tmp.write("large.log", big);
  auto tail = read_last_lines(large, 3);
  ASSERT_TRUE(tail.ok() && tail->has_value());
  EXPECT_EQ(**tail, std::vector<std::string>{"last"});
}

// ---- Manifest, listing, status and logs without processes ----------------------------------------

TEST_F(ReconcilerTest, TheSharedServiceListIsOneObjectUntilSomethingItShowsChanges) {
  Reconciler& r = make();
  // No archive is made at this path. Nothing in this test starts or downloads a service, so the
  // definitions need just the text.
  const fs::path archive = tmp_.path() / "unused.tar.gz";
  run(r.set_manifest(manifest_of({server("web", archive, 4002), server("db", archive, 4003)})));
  ASSERT_TRUE(r.store()->save_marker(binary_marker("web", 999'992, 4002)).ok());
  // Differs from the manifest set above in the port of web alone, 4006 in place of 4002, so the
  // change can be seen in that one definition.
  const Manifest next = manifest_of({server("web", archive, 4006), server("db", archive, 4003)});
  // Dereferences the search result directly, so the name must be in the list. It returns a copy,
  // which stays valid after the list is gone.
  auto entry = [](const std::vector<ServiceInstance>& list, const std::string& name) {
    return *std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.service.name == name; });
  };
  // Pairs a change to one of the sources behind the list with a check that a newly fetched list
  // shows it.
  struct Change {
    const char* what;
    std::function<void()> apply;
    std::function<bool(const std::vector<ServiceInstance>&)> shown;
  };
  // The changes build on one another, so their order counts: web must still have its marker when
  // the manifest is replaced. After the marker is deleted, web stays listed as Stopped because the
  // manifest names it.
  const Change changes[] = {
      {"a marker saved", [&] { ASSERT_TRUE(r.store()->save_marker(binary_marker("web", 999'993, 4002)).ok()); },
       [&](const auto& list) { return entry(list, "web").status.pid == 999'993u; }},
      {"a download started", [&] { run(r.controller()->set_download_state("db", DownloadState::in_progress())); },
       [&](const auto& list) { return entry(list, "db").status.state == ServiceState::Downloading; }},
      // A service with a marker shows its definition from the manifest.
      {"a manifest set", [&] { run(r.set_manifest(next)); },
       [&](const auto& list) { return entry(list, "web").service == next.services.at("web"); }},
      {"a marker deleted", [&] { ASSERT_TRUE(r.store()->delete_marker("web").ok()); },
       [&](const auto& list) { return entry(list, "web").status.state == ServiceState::Stopped; }},
  };
  auto before = run(r.shared_service_list());
  // This compares the pointers and not the contents: with no change in between, the second call
  // must hand out the very same list.
  EXPECT_EQ(run(r.shared_service_list()), before);
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    // A failed ASSERT inside apply leaves the lambda and not the loop, so the checks below still
    // run for that change.
    change.apply();
    auto after = run(r.shared_service_list());
    EXPECT_TRUE(change.shown(*after));
    // The list in after is still held during this call, so an equal pointer cannot be a new list
    // at a reused address.
    EXPECT_EQ(run(r.shared_service_list()), after);
    before = after;
  }
}

TEST_F(ReconcilerTest, ListingLookupAndStatusFollowTheManifestAndTheMarkers) {
  Reconciler& r = make();
  const fs::path archive = tmp_.path() / "unused.tar.gz";
  EXPECT_FALSE(run(r.get_manifest()).has_value());
  EXPECT_TRUE(run(r.list_services()).empty());
  ReconcilerStatus empty = run(r.get_status());
  // Before any manifest, marker or cycle the status equals a default-constructed one.
  EXPECT_EQ(empty, ReconcilerStatus{});

  // No manifest, two markers: both listed with definitions rebuilt from the markers.
  ASSERT_TRUE(r.store()->save_marker(binary_marker("left", 999'991, 4001)).ok());
  ASSERT_TRUE(r.store()->save_marker(binary_marker("web", 999'992, 4002)).ok());
  auto listed = names_of(run(r.list_services()));
  // The order among services known only from markers is not part of the expectation, so the names
  // are sorted first.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"left", "web"}));
  EXPECT_EQ(run(r.get_status()).services_total, 2u);

  const Manifest manifest =
      manifest_of({server("web", archive, 4002), server("db", archive, 4003), server("cache", archive, 4004)});
  run(r.set_manifest(manifest));
  EXPECT_TRUE(logged(level_enum::info, "Setting new manifest with 3 services"));
  EXPECT_EQ(run(r.get_manifest()), manifest);
  // The state is set by hand, so cache appears as downloading without a download.
  run(r.controller()->set_download_state("cache", DownloadState::in_progress()));

  auto list = run(r.list_services());
  // Three services from the manifest plus the orphan left; web has both a definition and a marker
  // and is listed once.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.back().service.name, "left");  // orphans come after the manifest's services
  EXPECT_EQ(list.back().status.pid, 999'991u);
  for (const auto& entry : list) {
    if (entry.service.name == "web") {
      EXPECT_EQ(entry.status.state, ServiceState::Running);
      EXPECT_EQ(entry.status.pid, 999'992u);
      EXPECT_EQ(entry.service, manifest.services.at("web"));  // the manifest's definition, not the marker's
    } else if (entry.service.name == "cache") {
      EXPECT_EQ(entry.status.state, ServiceState::Downloading);
      EXPECT_EQ(entry.status.port, 4004);
    } else if (entry.service.name == "db") {
      EXPECT_EQ(entry.status.state, ServiceState::Stopped);
    }
  }

  ReconcilerStatus status = run(r.get_status());
  EXPECT_EQ(status.status, ReconcilerStatusEnum::Stopped);
  EXPECT_EQ(status.manifest_version, "1.0.0");
  // The four add up from the states above: web and left are running, cache counts as starting
  // while it downloads, and db is stopped.
  EXPECT_EQ(status.services_total, 4u);
  EXPECT_EQ(status.services_running, 2u);
  EXPECT_EQ(status.services_starting, 1u);
  EXPECT_EQ(status.services_stopped, 1u);
  // Neither a cycle nor the loop has run, so there is no last time and no next one.
  EXPECT_FALSE(status.last_reconciliation_at);
  EXPECT_FALSE(status.next_reconciliation_at);
  // Of the two saved markers, web is in the manifest and left is not, which gives 1.
  EXPECT_EQ(count_unmanaged_markers(*run(r.store()->load_all_markers_fresh_async()).value(), &manifest), 1u);

  // Lookup: a stopped manifest service is found; an orphan only through its marker; others not.
  auto db = run(r.load_service("db"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->status.state, ServiceState::Stopped);
  auto left = run(r.load_service("left"));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->status.pid, 999'991u);
  EXPECT_FALSE(run(r.load_service("nobody")));
}

TEST_F(ReconcilerTest, LogsAreTheLastLinesOfBothFiles) {
  Reconciler& r = make();
  auto logs = run(r.get_service_logs("web", 100));
  ASSERT_FALSE(logs.ok());
  EXPECT_EQ(logs.error().to_string(), "Manifest error: No manifest loaded");

  run(r.set_manifest(manifest_of({server("web", tmp_.path() / "a.tar.gz", 4100)})));
  // A log file on disk does not make a service known: the manifest decides, and the request fails
  // although there is something to read.
  write_file(data_dir_ / "services" / "gone" / "stdout.log", "old\n");
  logs = run(r.get_service_logs("gone", 100));
  ASSERT_FALSE(logs.ok());
  EXPECT_EQ(logs.error().to_string(), "Service 'gone' error: Service not found in manifest");

  logs = run(r.get_service_logs("web", 100));
  ASSERT_TRUE(logs.ok());
  EXPECT_TRUE(logs->empty());  // never started: no files

  std::string out, err;
  for (int i = 0; i < 150; ++i) out += "out " + std::to_string(i) + "\n";
  for (int i = 0; i < 30; ++i) err += "err " + std::to_string(i) + "\r\n";
  write_file(data_dir_ / "services" / "web" / "stdout.log", out);
  write_file(data_dir_ / "services" / "web" / "stderr.log", err);
  const UtcTime before = doc::utc_now();
  logs = run(r.get_service_logs("web", 100));
  ASSERT_TRUE(logs.ok());
  // The limit applies to each file separately: the last 100 of 150 stdout lines plus all 30 stderr
  // lines make 130. Stdout comes first, so index 0 is "out 50", index 99 is "out 149" and index
  // 100 is "err 0".
  ASSERT_EQ(logs->size(), 130u);
  EXPECT_EQ(logs->front().message, "out 50");
  // The level follows from the file a line came from, info for stdout and error for stderr; the
  // lines themselves carry none.
  EXPECT_EQ(logs->front().level, "info");
  EXPECT_EQ(logs->front().source, LogSource::Stdout);
  EXPECT_EQ((*logs)[99].message, "out 149");
  EXPECT_EQ((*logs)[100].message, "err 0");
  EXPECT_EQ(logs->back().message, "err 29");
  EXPECT_EQ(logs->back().level, "error");
  EXPECT_EQ(logs->back().source, LogSource::Stderr);
  // The lines hold no time of their own, and the stamp they get is no earlier than the request.
  EXPECT_GE(logs->front().timestamp, before);

  // A limit of 0 is valid and gives an empty list, even though both files now have content.
  logs = run(r.get_service_logs("web", 0));
  ASSERT_TRUE(logs.ok());
  EXPECT_TRUE(logs->empty());
}

// ---- Cycles run by hand -------------------------------------------------------------------------

TEST_F(ReconcilerTest, CycleStartsRestartsOnNewDefinitionsAndStopsWhatLeftTheManifest) {
  Reconciler& r = make();
  const fs::path archive = make_archive(tmp_.path(), {"api"});
  Service api = server("api", archive, free_port());
  await_artifact(api);

  // Without a manifest a cycle discovers but starts and stops nothing.
  ASSERT_TRUE(run(r.controller()->start_service(api)).ok());
  const std::uint32_t first_pid = pid_of("api");
  // The script needs a moment to bind its port. Without this wait the health check in a later
  // cycle could find the port closed and report the service as unhealthy.
  ASSERT_TRUE(eventually([&] { return test::port_accepts(api.config.port().value()); }));
  auto results = run(r.trigger_reconciliation());
  ASSERT_TRUE(results.ok());
  EXPECT_TRUE(results->empty());
  EXPECT_TRUE(logged(level_enum::info, "No manifest set, skipping reconciliation"));
  EXPECT_TRUE(logged(level_enum::info, "Discovered 1 running instances"));
  EXPECT_EQ(pid_of("api"), first_pid);
  EXPECT_TRUE(run(r.last_reconciliation()));

  // The running instance with the manifest's definition: its first check is due.
  run(r.set_manifest(manifest_of({api})));
  results = run(r.trigger_reconciliation());
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  // The comparison covers name, error, action and success at once, so an unexpected reason in the
  // action fails it too.
  EXPECT_EQ(results->front(), (ReconcileResult{"api", std::nullopt, {ReconcileAction::Kind::HealthCheck, {}}, true}));
  EXPECT_TRUE(marker("api")->health.status.is_healthy());

  // A new definition restarts it with a fresh restart record.
  InstanceMarker recorded = *marker("api");
  recorded.restart.count = 2;
  ASSERT_TRUE(r.store()->save_marker(recorded).ok());
  Service changed = api;
  // One environment variable is the whole difference. It changes the runtime hash, and the
  // differing hash is what makes the cycle choose Restart.
  changed.config.as_binary()->env = {{"MODE", "new"}};
  run(r.set_manifest(manifest_of({changed})));
  results = run(r.trigger_reconciliation());
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front(), (ReconcileResult{"api", std::nullopt, {ReconcileAction::Kind::Restart, {}}, true}));
  EXPECT_TRUE(logged(level_enum::info, "Service 'api' configuration changed (hash: " + api.runtime_hash() + " -> " +
                                           changed.runtime_hash() + "), needs restart"));
  EXPECT_TRUE(capture_.contains("orvanta::reconciler::controller", level_enum::info, "Restarting service: api"));
  ASSERT_TRUE(marker("api"));
  EXPECT_NE(pid_of("api"), first_pid);
  EXPECT_EQ(marker("api")->service_runtime_hash, changed.runtime_hash());
  EXPECT_EQ(marker("api")->restart, RestartInfo{});

  // A manifest without it: the cycle stops it as an orphan.
  const std::uint32_t second_pid = pid_of("api");
  // An empty manifest is not the same as none: without one the cycle above left the service
  // running, with an empty one the service is an orphan and is stopped.
  run(r.set_manifest(manifest_of({})));
  results = run(r.trigger_reconciliation());
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front(), (ReconcileResult{"api", std::nullopt, {ReconcileAction::Kind::Stop, {}}, true}));
  EXPECT_TRUE(logged(level_enum::info, "Stopping orphaned service: api"));
  EXPECT_FALSE(marker("api"));
  // Polled, as the process may take a moment to vanish after its marker is removed.
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(second_pid); }));
}

// ---- Start, stop and health check by request -----------------------------------------------------

TEST_F(ReconcilerTest, RequestsStartStopAndCheckOneService) {
  Reconciler& r = make();
  const fs::path archive = make_archive(tmp_.path(), {"web"});
  const std::uint16_t port = free_port();
  Service web = server("web", archive, port);

  auto missing = run(r.start_service("web"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Service 'web' not found");
  missing = run(r.stop_service("web"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Service 'web' not found");
  // A refused stop must leave no trace, or the service would be held back from automatic starts
  // once a manifest names it.
  EXPECT_TRUE(run(r.intentionally_stopped()).empty());

  run(r.set_manifest(manifest_of({web})));
  await_artifact(web);

  // A check by request of a stopped service probes its closed port and stores nothing.
  auto checked = run(r.check_service_health("web"));
  ASSERT_TRUE(checked.ok()) << checked.error().to_string();
  EXPECT_TRUE(checked->status.is_unhealthy());
  // This is the first probe, so one failure is counted, yet no marker may appear: a marker would
  // make the stopped service look like a running instance.
  EXPECT_EQ(checked->consecutive_failures, 1u);
  EXPECT_FALSE(marker("web"));
  auto not_found = run(r.check_service_health("other"));
  ASSERT_FALSE(not_found.ok());
  EXPECT_EQ(not_found.error().to_string(), "Service 'other' not found");

  ASSERT_TRUE(run(r.start_service("web")).ok());
  EXPECT_TRUE(logged(level_enum::info, "Service 'web' started"));
  const std::uint32_t pid = pid_of("web");
  ASSERT_NE(pid, 0u);
  // The second request must be refused and not replace the process, hence the comparison of
  // process ids after it.
  auto again = run(r.start_service("web"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Service 'web' error: Service is already running");
  EXPECT_EQ(pid_of("web"), pid);

  ASSERT_TRUE(eventually([&] { return test::port_accepts(port); }));
  checked = run(r.check_service_health("web"));
  ASSERT_TRUE(checked.ok());
  EXPECT_TRUE(checked->status.is_healthy());
  ASSERT_TRUE(checked->last_check && checked->next_check);
  // The next check lies at least the 100ms interval after the last one. The upper bound of one
  // second is loose, so the exact gap is left open.
  EXPECT_GE(*checked->next_check - *checked->last_check, 100ms);
  EXPECT_LT(*checked->next_check - *checked->last_check, 1s);
  EXPECT_EQ(marker("web")->health, *checked);

  // A check that changes nothing but its times reaches every reader at once; the file keeps the
  // recorded status, which is what a runner started after a crash of this one adopts.
  auto unchanged = run(r.check_service_health("web"));
  ASSERT_TRUE(unchanged.ok());
  ASSERT_TRUE(unchanged->status.is_healthy());
  EXPECT_EQ(run(r.load_service("web"))->status.health, *unchanged);
  EXPECT_EQ(marker("web")->health.status, checked->status);
  EXPECT_EQ(marker("web")->health.consecutive_failures, 0u);
  {
    // A second reconciler on the same directories plays the runner started after a crash. It runs
    // discovery and nothing else, and is not stopped, because the steps below still need the
    // service running.
    auto after_crash = run(Reconciler::create(config()));
    ASSERT_TRUE(after_crash.ok());
    auto adopted = run(after_crash->discovery()->discover_instances());
    ASSERT_TRUE(adopted.ok());
    ASSERT_TRUE(adopted->contains("web"));
    EXPECT_EQ(adopted->at("web").status.pid, pid);
    EXPECT_TRUE(adopted->at("web").status.health.status.is_healthy());
  }

  ASSERT_TRUE(run(r.stop_service("web")).ok());
  EXPECT_TRUE(logged(level_enum::info, "Service 'web' stopped"));
  // The name is remembered in this set, which the cycle below consults to keep from starting the
  // service again.
  EXPECT_EQ(run(r.intentionally_stopped()), std::set<std::string>{"web"});
  EXPECT_FALSE(marker("web"));
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(pid); }));

  // Stopped by request: a cycle leaves it alone until a start by request succeeds.
  auto results = run(r.trigger_reconciliation());
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  // The service still gets a result, with the action Nothing, so the list holds one entry and is
  // not empty.
  EXPECT_EQ(results->front().action, (ReconcileAction{ReconcileAction::Kind::Nothing, {}}));
  EXPECT_TRUE(logged(level_enum::debug, "Service 'web' was intentionally stopped, not auto-restarting"));
  EXPECT_FALSE(marker("web"));
  ASSERT_TRUE(run(r.start_service("web")).ok());
  EXPECT_TRUE(run(r.intentionally_stopped()).empty());
}

// ---- The loop -----------------------------------------------------------------------------------

TEST_F(ReconcilerTest, LoopStartsDependenciesInOrderAndRestartsByPolicy) {
  Reconciler& r = make();
  const fs::path archive = make_archive(tmp_.path(), {"db", "web", "once"});
  // Three roles: web may start only after db, and once has a policy that forbids restarts. All
  // other settings are the helper's defaults.
  Service db = server("db", archive, free_port());
  Service web = server("web", archive, free_port(), {"db"});
  Service once = server("once", archive, free_port(), {}, restart(RestartMode::Never));
  run(r.set_manifest(manifest_of({db, web, once})));

  EXPECT_FALSE(run(r.is_alive()));
  ASSERT_TRUE(run(r.start()).ok());
  // A second start is refused while the loop runs, and the loop already running must stay alive.
  auto twice = run(r.start());
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().to_string(), "State error: Reconciler is already running");
  EXPECT_TRUE(run(r.is_alive()));

  // The dependent starts only once its dependency runs and has been found healthy.
  ASSERT_TRUE(eventually([&] { return marker("db") && marker("web") && marker("once"); }, 15s));
  const long waited = first_index("Service 'web' waiting for dependencies: dependency 'db' ");
  const long db_healthy = first_index("Health check result for db: HealthInfo { status: Healthy");
  const long web_started = first_index("Starting service: web");
  // first_index gives -1 for a message that was not logged, and -1 would pass the order checks
  // below, so its presence is checked first.
  EXPECT_NE(waited, -1);
  EXPECT_NE(db_healthy, -1);
  EXPECT_LT(waited, web_started);
  EXPECT_LT(db_healthy, web_started);
  EXPECT_TRUE(logged(level_enum::info, "Reconciliation loop started with interval: 250ms"));

  // The heartbeat moves on while the loop runs.
  auto beat = run(r.last_heartbeat());
  ASSERT_TRUE(beat);
  // An empty optional compares less than any time, so a lost heartbeat cannot satisfy this.
  ASSERT_TRUE(eventually([&] { return run(r.last_heartbeat()) > beat; }));
  ReconcilerStatus status = run(r.get_status());
  EXPECT_EQ(status.status, ReconcilerStatusEnum::Running);
  ASSERT_TRUE(status.last_reconciliation_at);
  EXPECT_EQ(status.next_reconciliation_at, *status.last_reconciliation_at + 250ms);
  EXPECT_EQ(status.services_running, 3u);

  // Killed, it is restarted by its policy, and every restart advances its record.
  for (std::uint32_t round = 1; round <= 2; ++round) {
    const std::uint32_t pid = pid_of("web");
    // SIGKILL cannot be caught, so the process ends without the reconciler having asked for it,
    // just like a crash.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(eventually(
        [&] {
          auto m = marker("web");
          // Both the new process id and the advanced count are awaited, so the record read below
          // belongs to this round.
          return m && m->process && m->process->pid != pid && m->restart.count == round;
        },
        15s))
        << "round " << round;
    RestartInfo record = marker("web")->restart;
    EXPECT_EQ(record.consecutive_failures, round);
    ASSERT_TRUE(record.last_restart && record.next_eligible);
    // The delay doubles with each consecutive failure: 300ms after the first, 600ms after the
    // second, both under the 2s cap.
    EXPECT_EQ(*record.next_eligible - *record.last_restart, round == 1 ? 300ms : 600ms);
  }
  EXPECT_TRUE(
      capture_.contains("orvanta::reconciler::discovery", level_enum::warn, "Service 'web' is no longer running"));

  // A service whose policy never restarts stays down.
  const std::uint32_t once_pid = pid_of("once");
  ASSERT_EQ(::kill(static_cast<pid_t>(once_pid), SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        return logged(level_enum::debug, "Service 'once' stopped unexpectedly and its restart policy holds it back");
      },
      15s));
  // Two further cycles give the loop the chance to start the service again; only then does the
  // missing marker mean that it stays down.
  ASSERT_TRUE(await_cycles(2));
  EXPECT_FALSE(marker("once"));
  EXPECT_TRUE(capture_.contains("orvanta::reconciler::policy", level_enum::debug,
                                "Restarts not allowed: mode=Never, attempts=0/3"));

  // Stopping the loop stops every service; the loop is no longer alive and its heartbeat rests.
  const std::uint32_t db_pid = pid_of("db");
  ASSERT_TRUE(run(r.stop()).ok());
  EXPECT_TRUE(logged(level_enum::info, "Reconciliation loop cancelled"));
  EXPECT_TRUE(logged(level_enum::info, "Reconciliation loop stopped"));
  // Two and not three: once was killed above and has not come back, so just db and web are left.
  EXPECT_TRUE(logged(level_enum::info, "Stopping 2 services in parallel"));
  EXPECT_FALSE(run(r.is_alive()));
  EXPECT_FALSE(marker("db"));
  EXPECT_FALSE(marker("web"));
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(db_pid); }));
  beat = run(r.last_heartbeat());
  // Longer than two 250ms intervals, so a loop that still ran would have moved its heartbeat by
  // now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(run(r.last_heartbeat()), beat);
  status = run(r.get_status());
  EXPECT_EQ(status.status, ReconcilerStatusEnum::Stopped);
  EXPECT_TRUE(status.last_reconciliation_at);
  // Already stopped above, so it is destroyed here and the fixture's destructor has no second stop
  // to do.
  reconciler_.reset();
}

// An exit is looked at at once, yet a crash loop keeps to its policy's delays; a service that keeps
// failing its health check is stopped before each new start and never runs twice.
TEST_F(ReconcilerTest, CrashLoopsKeepTheirDelaysAndUnhealthyServicesAreNeverDoubled) {
  Reconciler& r = make("1s");  // health checks run on ticks; exits are looked at when they happen
  // A staging directory of its own keeps this script out of the archive that make_archive builds
  // later from "staging".
  fs::path staging = tmp_.path() / "crash-staging";
  write_file(staging / "bin/crash", "#!/bin/sh\nsleep 0.1\nexit 1\n");
  fs::permissions(staging / "bin/crash", fs::perms::owner_all);
  fs::path crash_archive = tmp_.path() / "crash.tar.gz";
  ASSERT_EQ(run_command({"tar", "-czf", crash_archive.string(), "-C", staging.string(), "."}).exit_code, 0);
  Service crash = server("crash", crash_archive, free_port(), {}, restart(RestartMode::Always, 3, "300ms", "1200ms"));
  // Replaces the server's configuration with one that has no port and no arguments, as the script
  // ignores both.
  crash.config = [&] {
    ServiceConfig::Binary binary;
    binary.binary = "bin/crash";
    return ServiceConfig(std::move(binary));
  }();

  const fs::path archive = make_archive(tmp_.path(), {"sick"});
  // Zero delays take the policy's waiting out of the picture, which makes an overlap of the old
  // and the new process as likely as it can be.
  Service sick = server("sick", archive, free_port(), {}, restart(RestartMode::Always, 3, "0s", "0s"));
  sick.health_check.method = manifest::HealthCheckMethod();  // http on /health: the server answers none
  // A single failed check is enough to call the service unhealthy, so several restarts fit into
  // the four seconds.
  sick.health_check.retries = 1;
  await_artifact(crash);
  await_artifact(sick);
  run(r.set_manifest(manifest_of({crash, sick})));
  ASSERT_TRUE(run(r.start()).ok());

  // The token finds processes by what they carry and not by the marker, so a copy that no marker
  // records is counted as well.
  const std::string token = r.controller()->instance_token("sick");
  std::size_t most = 0;
  std::set<std::uint32_t> sick_pids;
  // Samples every 20ms for four seconds. Two copies alive in one sample would raise most to 2,
  // while the set of process ids grows with each restart.
  for (auto until = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < until;) {
    most = std::max(most, platform::processes_with_token(token).size());
    if (auto pid = pid_of("sick")) sick_pids.insert(pid);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(most, 1u);
  EXPECT_GE(sick_pids.size(), 2u) << "the unhealthy service was never restarted";

  // Delays of 300 ms, 600 ms, then 1.2 s: some five starts in four seconds, never dozens.
  std::size_t starts = 0;
  for (const auto& record : capture_.records()) {
    if (record.message.rfind("Started binary service 'crash'", 0) == 0) ++starts;
  }
  // A range, since scheduling shifts the exact number. Restarts without any delay would give up to
  // about 40 runs of 0.1 s in four seconds, far above the upper bound.
  EXPECT_GE(starts, 3u);
  EXPECT_LE(starts, 7u);
  ASSERT_TRUE(run(r.stop()).ok());
  // The search by token also covers processes that lost their marker, so nothing may survive the
  // stop unnoticed.
  EXPECT_TRUE(platform::processes_with_token(token).empty());
  EXPECT_TRUE(platform::processes_with_token(r.controller()->instance_token("crash")).empty());
  reconciler_.reset();
}

TEST_F(ReconcilerTest, LoopKeepsIntentionalStopsAndRemovesServicesThatLeftTheManifest) {
  Reconciler& r = make();
  const fs::path archive = make_archive(tmp_.path(), {"api", "worker"});
  Service api = server("api", archive, free_port());
  Service worker = server("worker", archive, free_port());
  run(r.set_manifest(manifest_of({api, worker})));
  ASSERT_TRUE(run(r.start()).ok());
  ASSERT_TRUE(eventually([&] { return marker("api") && marker("worker"); }, 15s));

  // Stopped by request: the loop leaves it stopped.
  ASSERT_TRUE(run(r.stop_service("worker")).ok());
  // Several cycles must pass, since a wrong restart could come in any of them and not just in the
  // first.
  ASSERT_TRUE(await_cycles(3));
  EXPECT_FALSE(marker("worker"));
  EXPECT_TRUE(logged(level_enum::debug, "Service 'worker' was intentionally stopped, not auto-restarting"));

  // Removed from the manifest: the loop stops it.
  const std::uint32_t api_pid = pid_of("api");
  // The worker stays in the manifest but is still stopped by request, so api is the one service
  // this change affects.
  run(r.set_manifest(manifest_of({worker})));
  ASSERT_TRUE(eventually([&] { return !marker("api"); }, 10s));
  EXPECT_TRUE(logged(level_enum::info, "Stopping orphaned service: api"));
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(api_pid); }));

  // A new start of the loop forgets the stops by request.
  ASSERT_TRUE(run(r.stop()).ok());
  // The same object can be started again after a stop.
  ASSERT_TRUE(run(r.start()).ok());
  EXPECT_TRUE(run(r.intentionally_stopped()).empty());
  // With the request forgotten, the worker is an ordinary stopped service of the manifest, and the
  // loop brings it back.
  ASSERT_TRUE(eventually([&] { return marker("worker").has_value(); }, 15s));
}

TEST_F(ReconcilerTest, CycleThatOverrunsItsLimitIsAbandonedAndTheLoopGoesOn) {
  Reconciler& r = make("200ms");
  const fs::path archive = make_archive(tmp_.path(), {"slow"});
  Service slow = server("slow", archive, free_port());
  // A check that outlasts the cycle's limit of twice the interval.
  slow.health_check.method = manifest::HealthCheckMethod::Exec{{"sleep", "5"}, std::nullopt};
  slow.health_check.timeout = "10s";
  run(r.set_manifest(manifest_of({slow})));
  ASSERT_TRUE(run(r.start()).ok());
  ASSERT_TRUE(eventually(
      [&] {
        // The message prints whole seconds, which is why a limit of 400ms appears as 0s.
        return logged(level_enum::err,
                      "CRITICAL: Entire reconciliation cycle TIMED OUT after 0s - possible system deadlock!");
      },
      15s));
  // The loop keeps ticking and counts as alive.
  ASSERT_TRUE(await_cycles(2));
  EXPECT_TRUE(run(r.is_alive()));
}

// ---- Markers that cannot be read -------------------------------------------------------------------

TEST_F(ReconcilerTest, MarkersThatCannotBeReadHoldUpNoOtherService) {
  Reconciler& r = make();
  const fs::path services = data_dir_ / "services";
  // A socket at one service's marker path, and a marker that cannot be read at another's (root
  // reads any file, so then a directory stands there).
  fs::create_directories(services / "sock");
  // Close-on-exec keeps the service started below from inheriting this descriptor.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = (services / "sock" / "instance.json").string();
  // Unix socket paths have a small fixed limit. Staying strictly below it leaves room for the
  // terminating zero, which the zeroed address already holds.
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  // Binding is what creates the socket entry in the file system. No listen is needed, as the entry
  // just has to be something that cannot be opened as a file.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const fs::path unreadable = services / "locked" / "instance.json";
  // Permission bits do not hold back root, so the two branches reach an unreadable marker in
  // different ways.
  if (::geteuid() == 0) {
    fs::create_directories(unreadable);
  } else {
    write_file(unreadable, "{}");
    fs::permissions(unreadable, fs::perms::none);
  }

  const fs::path archive = make_archive(tmp_.path(), {"api"});
  Service api = server("api", archive, free_port());
  await_artifact(api);
  run(r.set_manifest(manifest_of({api})));
  auto results = run(r.trigger_reconciliation());
  ::close(fd);
  ASSERT_TRUE(results.ok()) << results.error().to_string();
  // One result, for api: the entries that cannot be read are neither treated as orphans nor
  // reported as failed actions.
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE(results->front().success) << results->front().error.value_or("");
  ASSERT_NE(pid_of("api"), 0u);
  const std::uint32_t pid = pid_of("api");
  ASSERT_TRUE(eventually([&] { return test::port_accepts(api.config.port().value()); }));
  // Opening a socket as a file fails with ENXIO, error 6 on Linux. The entry is logged with its
  // path and skipped, so whoever runs the service can find it.
  EXPECT_TRUE(capture_.contains("orvanta::reconciler::store", level_enum::err,
                                "Failed to load instance marker from " + socket_path + ": File system error at '" +
                                    socket_path + "': Failed to read marker file: No such device or address (os error 6). Skipping."));

  // The shutdown stops what runs, the bad entries notwithstanding.
  ASSERT_TRUE(run(r.stop()).ok());
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(pid); }));
  EXPECT_FALSE(marker("api"));
}

}  // namespace
}  // namespace orvanta::reconciler
