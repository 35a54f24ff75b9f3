// g++ 12 inlines Asio's coroutine-frame allocator into a coroutine's ramp and then takes the
// frame's own operator delete for a mismatched one (a false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "reconciler/discovery.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "async/runtime.h"
#include "reconciler/controller.h"
#include "utils/logging.h"
#include "utils/platform.h"
#include "support/local.h"

// Exercises marker-based discovery against real processes, sockets and files: verifying an
// instance, adopting it, stopping it and cleaning up after it. The fixture gives a test a
// temporary root with data and cache directories, an InstanceStore and a runtime that drives the
// coroutines. Tests build InstanceMarker values by hand, pair them with spawned perl servers,
// sleepers or shell scripts, and judge both the returned result and the captured log messages. The
// end-to-end pair at the end re-runs this same test binary as an orchestrator, kills it, and lets
// a second one discover what it left in the same directories.
extern char** environ;

namespace orvanta::reconciler {
namespace {
using test::free_port;
using test::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

// The log target the helpers below filter on, so records from other parts of the program do not
// disturb the exact message lists. The message texts are part of what these tests pin: a reworded
// log line makes them fail.
constexpr std::string_view kTarget = "orvanta::reconciler::discovery";

// A server that binds 127.0.0.1:<port> (0: any) after forking <depth> times (each parent waits
// for its child), writes "<pid> <port>" of the binding process to <ready>, and lives two minutes.
constexpr std::string_view kServerScript = R"(#!/usr/bin/perl
use strict;
use warnings;
use IO::Socket::INET;
my ($port, $depth, $ready) = @ARGV;
$port = 0 unless defined $port;
$depth = 0 unless defined $depth;
for (1 .. $depth) {
  my $child = fork();
  exit 1 unless defined $child;
  if ($child) { waitpid($child, 0); exit 0; }
}
my $server = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => $port, Listen => 5,
                                   ReuseAddr => 1, Proto => 'tcp') or die "bind: $!";
if (defined $ready && length $ready) {
  open(my $out, '>', "$ready.tmp") or die "ready: $!";
  print $out "$$ " . $server->sockport() . "\n";
  close $out;
  rename("$ready.tmp", $ready) or die "rename: $!";
}
sleep 120;
)";

// mkdtemp replaces the X's inside the buffer it is given, so tmpl must be a writable string and
// afterwards holds the real directory name. On failure the result is an empty path, which callers
// should check first: an empty root joined with "data" would be a path relative to the working
// directory.
fs::path make_temp_root(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

void write_file(const fs::path& p, std::string_view content, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before the
  // permissions change. The default leaves the file at 0600; the server script needs owner_all so
  // that it can also be run as a program through its #! line.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(p, perms);
}

// Polls until `done` holds; false after `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  // The deadline uses the steady clock, so a change of the wall clock neither shortens nor
  // stretches the wait. The condition is tested before the deadline, which means it is tried at
  // least once and once more after the last sleep.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A port nobody listens on right now (bound to 0 and closed again).
// A listener of this process on an ephemeral loopback port.
class OwnListener {
 public:
  // SOCK_CLOEXEC keeps the listening socket out of the programs the tests start. A child that
  // inherited it would also hold the port, and the checks that this process owns it would no
  // longer be clear-cut.
  OwnListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_.get(), 4);
    // The bind went out with port 0, so the kernel picked a free one. getsockname overwrites addr
    // with the address really bound, and ntohs below turns the port from network to host byte
    // order.
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  // The port stays taken as long as this descriptor is open, so a test must keep the object alive
  // until its last check of the port.
  platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Builds a complete record for a binary service. The paths are derived from the name, for example
// /opt/api/bin/server, while the pid in the tests belongs to perl or sleep; markers like that
// still verify as live, so verification does not depend on the recorded path. The start time
// defaults to now, which suits a process spawned a moment ago.
InstanceMarker binary_marker(std::string name, std::uint32_t pid, std::optional<std::uint16_t> port,
                             UtcTime started_at = doc::utc_now()) {
  InstanceMarker m;
  m.service_name = std::move(name);
  m.service_type = "binary";
  m.service_runtime_hash = std::string(64, 'a');
  ProcessInfo p;
  p.pid = pid;
  p.port = port;
  p.binary_path = "/opt/" + m.service_name + "/bin/server";
  p.env = {{"MODE", "test"}};
  p.args = {"--flag", "value"};
  p.started_at = started_at;
  p.stdout_path = "/logs/" + m.service_name + "/stdout.log";
  p.stderr_path = "/logs/" + m.service_name + "/stderr.log";
  m.process = std::move(p);
  m.created_at = m.updated_at = doc::utc_now();
  return m;
}

// The counterpart for static sites: process stays unset and static_info is filled. The extracted
// path matters twice, since verification looks for it on disk and clean-up removes it if it lies
// within the service's cache.
InstanceMarker static_marker(std::string name, fs::path extracted, std::uint16_t port, std::string root_path = "/") {
  InstanceMarker m;
  m.service_name = std::move(name);
  m.service_type = "static";
  m.service_runtime_hash = std::string(64, 'b');
  StaticInfo s;
  s.port = port;
  s.extracted_path = std::move(extracted);
  s.root_path = std::move(root_path);
  s.mounted_at = doc::utc_now();
  m.static_info = std::move(s);
  m.created_at = m.updated_at = doc::utc_now();
  return m;
}

// When the system says the process started (what the controller records, to the second).
UtcTime start_of(std::uint32_t pid) {
  auto started = platform::process_start_time(pid);
  // A pid whose start time cannot be read yields the epoch. The cast brings the system's value to
  // the nanosecond resolution of UtcTime.
  return started ? std::chrono::time_point_cast<std::chrono::nanoseconds>(*started) : UtcTime{};
}

// Matches on the start of the message because some texts end in a part the test does not spell
// out, such as how long ago a service started. Target and level must match as well, so a warning
// logged as debug does not count.
bool contains_prefix(const logging::Capture& capture, level_enum level, std::string_view prefix) {
  for (const auto& r : capture.records()) {
    if (r.target == kTarget && r.level == level && r.message.starts_with(prefix)) return true;
  }
  return false;
}

// Keeps the order in which the messages were recorded and drops their levels. Tests use the list
// for exact comparisons, for order checks, and as the explanation printed when an expectation
// fails.
std::vector<std::string> discovery_messages(const logging::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == kTarget) out.push_back(r.message);
  }
  return out;
}

// Index of the first message equal to the whole text, or -1 when there is none. Callers check for
// a result of at least 0 before they compare positions, as a missing message would otherwise sort
// before the rest.
std::ptrdiff_t position(const std::vector<std::string>& messages, std::string_view message) {
  auto it = std::find(messages.begin(), messages.end(), message);
  return it == messages.end() ? -1 : it - messages.begin();
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root comes first since the other paths derive from it. The assertion on the next line
    // leaves SetUp early when the directory could not be made, before anything is written.
    root_ = make_temp_root("orvanta-discovery");
    ASSERT_FALSE(root_.empty());
    data_ = root_ / "data";
    cache_ = root_ / "cache";
    script_ = root_ / "server.pl";
    write_file(script_, kServerScript, fs::perms::owner_all);
    auto store = InstanceStore::create(data_);
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    store_ = *store;
  }

  void TearDown() override {
    // Processes go before the files, as the servers run from root_ and write there. The whole tree
    // is killed because a server started with depth 2 holds its port in a grandchild. Results are
    // dropped on purpose: several tests have already waited for a child that ended by itself.
    for (auto& child : children_) {
      (void)platform::kill_process_tree(child.pid());
      (void)child.wait();
    }
    fs::remove_all(root_);
  }

  // Returns a fresh object that shares store_ but no controller. What an InstanceDiscovery
  // remembers between runs is lost from one call to the next, so a test about later runs has to
  // keep one object. Tests that expect processes to be stopped build theirs with a
  // ServiceController instead.
  InstanceDiscovery discovery(InstanceDiscovery::Options options = {}) {
    return InstanceDiscovery(store_, cache_, options);
  }

  std::uint32_t spawn(const fs::path& program, std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    auto child = platform::spawn_process(options);
    // EXPECT and a return of 0 are used because the fatal ASSERT macros need a function returning
    // void. A caller therefore goes on after a failed spawn, with pid 0.
    EXPECT_TRUE(child.ok()) << child.error().to_string();
    if (!child.ok()) return 0;
    // Appending keeps children_ in spawn order. Tests rely on this when they call
    // children_.back().wait() straight after a spawn to reap exactly that process.
    children_.push_back(std::move(*child));
    return children_.back().pid();
  }

  struct Server {
    std::uint32_t pid = 0;         // the process started
    std::uint32_t binder = 0;      // the process holding the port (pid, or a descendant)
    std::uint16_t port = 0;
  };

  // The server script, forking `depth` times before the innermost process binds a port.
  Server start_server(int depth = 0) {
    // Numbers the ready files so that several servers in one test, such as the four in the
    // verification test, do not take each other's file for their own.
    static int counter = 0;
    fs::path ready = root_ / ("ready-" + std::to_string(++counter));
    Server s;
    s.pid = spawn("/usr/bin/perl", {script_.string(), "0", std::to_string(depth), ready.string()});
    // The script binds first, writes to a .tmp name and then renames it, so once the ready file
    // exists the port is listening and the content is complete. No retry is needed when reading
    // it.
    EXPECT_TRUE(eventually([&] { return fs::exists(ready); })) << "server did not bind";
    // The file holds the pid that bound the port. With depth 0 that equals s.pid; with depth 1 it
    // is the child and with depth 2 the grandchild, while s.pid stays the outermost process.
    std::istringstream(read_file(ready)) >> s.binder >> s.port;
    return s;
  }

  // A live process that holds no port. It outlasts a test but ends by itself after half a minute.
  std::uint32_t start_sleeper() { return spawn("/bin/sleep", {"30"}); }

  // A shell script started as the controller starts a service: carrying the service's token.
  std::uint32_t start_tagged(const ServiceController& controller, const std::string& name, const std::string& script) {
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    // The token travels in the environment, which forked and exec'ed processes inherit. Background
    // jobs of the script therefore carry it too, and processes_with_token finds them even after
    // the shell that started them has gone.
    options.env = {{platform::kInstanceVariable, controller.instance_token(name)}};
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return 0;
    children_.push_back(std::move(*child));
    return children_.back().pid();
  }
  // The shell puts one sleep in the background and then becomes the second through exec. One
  // running copy is thus two processes with the token, and the pid returned by start_tagged stays
  // alive as the leader.
  static constexpr char kTwoSleepers[] = "sleep 300 & exec sleep 301";

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    // Blocks the test thread until the coroutine has finished. That also makes calls like
    // run(discovery().adopt_instance(m)) valid: the temporary InstanceDiscovery lives to the end
    // of the full expression, longer than the coroutine that uses it.
    return runtime_.block_on(std::move(work));
  }

  fs::path root_, data_, cache_, script_;
  std::shared_ptr<InstanceStore> store_;
  std::vector<platform::ChildProcess> children_;
  // Declared last, hence destroyed first: the runtime is gone before the store and the child
  // handles above are released.
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
};

// ---- Verification ---------------------------------------------------------------------------------

TEST_F(DiscoveryTest, VerifiesBinaryInstancesAgainstTheRunningSystem) {
  Server server = start_server();
  Server wrapper = start_server(1);
  Server grand = start_server(2);
  Server other = start_server();
  std::uint32_t sleeper = start_sleeper();
  const UtcTime sleeper_start = start_of(sleeper);

  // /bin/true exits at once and is not waited for here, so it remains as a zombie until TearDown.
  // Its pid still has a /proc entry, which shows that the existence of the pid alone must not
  // count as a running service.
  std::uint32_t zombie = spawn("/bin/true", {});
  ASSERT_TRUE(eventually([&] {
    auto s = platform::read_proc_stat(zombie);
    return s && s->state == 'Z';
  }));
  std::uint32_t dead = spawn("/bin/true", {});
  // Waiting reaps the process, so unlike the zombie this pid has no entry left at all. Both cases
  // must end with the same "does not exist" message.
  ASSERT_TRUE(children_.back().wait().ok());
  const std::uint16_t unbound = free_port();
  // The servers' markers carry the time at which the marker is built, slightly after the real
  // start, and still have to verify. A record an hour older than the process must not, which marks
  // the pid as reused.
  const UtcTime hour_ago = doc::utc_now() - 1h;

  InstanceDiscovery::Options no_grace;
  // With no grace a running process whose port is unbound is judged at once. Cases 'k' and 'l'
  // below use the same pid, port and start time and differ in this option: the first is live with
  // a debug message, the second is not and warns.
  no_grace.port_bind_grace = 0s;

  struct Case {
    std::string label;
    InstanceMarker marker;
    InstanceDiscovery::Options options;
    bool live;
    level_enum level;
    std::string event;
  };
  using L = level_enum;
  // Verdict and message together tell which check decided. The "dead pid" case, for instance,
  // names a port that a healthy server holds, yet must report the missing process: a port in use
  // does not rescue a dead leader. For the wrappers the marker holds the outer pid while the
  // message must name the descendant that really owns the port.
  std::vector<Case> cases = {
      {"process holds its port", binary_marker("a", server.pid, server.port), {}, true, L::debug,
       fmt::format("Port {} is correctly owned by PID {}", server.port, server.pid)},
      {"no port recorded", binary_marker("b", sleeper, std::nullopt, sleeper_start), {}, true, L::debug,
       fmt::format("Verifying binary service 'b' with PID {}", sleeper)},
      {"direct child holds the port", binary_marker("c", wrapper.pid, wrapper.port), {}, true, L::debug,
       fmt::format("Port {} is owned by process {} of the service led by PID {}", wrapper.port, wrapper.binder,
                   wrapper.pid)},
      // A wrapper's grandchild is the service as much as the wrapper is.
      {"grandchild holds the port", binary_marker("d", grand.pid, grand.port), {}, true, L::debug,
       fmt::format("Port {} is owned by process {} of the service led by PID {}", grand.port, grand.binder,
                   grand.pid)},
      {"unrelated process holds the port", binary_marker("e", sleeper, other.port, sleeper_start), {}, false, L::warn,
       fmt::format("Port {} is owned by different process {} (expected a process of the service led by PID {})",
                   other.port, other.pid, sleeper)},
      {"reused pid: the process started long after the record", binary_marker("f", server.pid, server.port, hour_ago),
       {}, false, L::debug,
       fmt::format("Process {} either no longer exists or identity doesn't match service 'f'", server.pid)},
      {"reused pid: init names no service", binary_marker("g", 1, std::nullopt), {}, false, L::debug,
       "Process 1 either no longer exists or identity doesn't match service 'g'"},
      {"dead pid", binary_marker("h", dead, server.port), {}, false, L::debug,
       fmt::format("Process {} does not exist", dead)},
      {"zombie", binary_marker("i", zombie, std::nullopt), {}, false, L::debug,
       fmt::format("Process {} does not exist", zombie)},
      {"pid 0", binary_marker("j", 0, std::nullopt), {}, false, L::debug, "Process 0 does not exist"},
      {"port not bound yet, within the grace period", binary_marker("k", sleeper, unbound, sleeper_start), {}, true,
       L::debug,
       fmt::format("Port {} is not in use yet; service 'k' started ", unbound)},
      {"port not bound after the grace period", binary_marker("l", sleeper, unbound, sleeper_start), no_grace, false,
       L::warn, fmt::format("Port {} is not in use", unbound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new capture for the case, so that a message logged for an earlier one cannot satisfy this
    // expectation.
    logging::Capture capture;
    InstanceDiscovery d = discovery(c.options);
    Result<bool> verdict = run(d.verify_instance(c.marker));
    ASSERT_TRUE(verdict.ok()) << verdict.error().to_string();
    EXPECT_EQ(*verdict, c.live);
    EXPECT_TRUE(contains_prefix(capture, c.level, c.event)) << fmt::format("{}", fmt::join(discovery_messages(capture), "\n"));
  }
}

// Runs after the first remember the socket the service holds; they must still see the service let
// go of its port, and a stranger who binds it afterwards.
TEST_F(DiscoveryTest, LaterRunsSeeAPortGivenUpOrTakenOver) {
  InstanceDiscovery::Options no_grace;
  no_grace.port_bind_grace = 0s;
  // One object serves the whole test, as the remembered socket lives in it. With a new object for
  // each step the checks below would only repeat a first run.
  InstanceDiscovery d = discovery(no_grace);
  const fs::path ready = root_ / "ready-held";
  // The shell starts the server in the background and then turns into sleep, so the leader stays
  // alive when the server is killed. The later verdicts therefore come from the port alone and not
  // from a dead leader.
  const std::uint32_t leader =
      spawn("/bin/sh", {"-c", "/usr/bin/perl " + script_.string() + " 0 0 " + ready.string() + " & exec sleep 300"});
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  std::uint32_t binder = 0;
  std::uint16_t port = 0;
  std::istringstream(read_file(ready)) >> binder >> port;
  const InstanceMarker marker = binary_marker("held", leader, port, start_of(leader));

  const std::string held = fmt::format("Port {} is owned by process {} of the service led by PID {}", port, binder, leader);
  // The first pass has to look up the owner of the port, the second may use what was remembered.
  // Both must give the same verdict and the same message.
  for (int run_number = 0; run_number < 2; ++run_number) {
    SCOPED_TRACE(run_number);
    logging::Capture capture;
    EXPECT_EQ(run(d.judge_instance(marker)).value(), DiscoveryVerdict::Live);
    EXPECT_TRUE(contains_prefix(capture, level_enum::debug, held));
  }

  ASSERT_EQ(::kill(static_cast<pid_t>(binder), SIGKILL), 0);
  // Waits for the socket to disappear, not for the process. The killed server's parent is now a
  // plain sleep that does not reap children, so the pid can linger as a zombie although its port
  // is already free.
  ASSERT_TRUE(eventually([&] { return !platform::SocketTable::read_listening()->port_in_use(port); }));
  {
    // The braces end this capture before the next one is made, so the warning about the unused
    // port and the one about the stranger are checked separately.
    logging::Capture capture;
    EXPECT_EQ(run(d.judge_instance(marker)).value(), DiscoveryVerdict::NotServing);
    EXPECT_TRUE(contains_prefix(capture, level_enum::warn, fmt::format("Port {} is not in use", port)));
  }

  const fs::path stranger_ready = root_ / "ready-stranger";
  // Asks for the very port the service gave up. The new process is a child of the test and not of
  // the leader, so it must be reported as a different process although address and port are those
  // remembered.
  const std::uint32_t stranger = spawn("/usr/bin/perl", {script_.string(), std::to_string(port), "0", stranger_ready.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(stranger_ready); }));
  logging::Capture capture;
  EXPECT_EQ(run(d.judge_instance(marker)).value(), DiscoveryVerdict::NotServing);
  EXPECT_TRUE(contains_prefix(capture, level_enum::warn,
                              fmt::format("Port {} is owned by different process {}", port, stranger)));
}

// ---- Settling instances that do not serve ---------------------------------------------------------

// A live instance that does not serve is stopped (its whole session) before its marker goes, and a
// dead leader's workers go with it; a stranger on the port is never touched.
TEST_F(DiscoveryTest, InstancesThatDoNotServeAreStoppedBeforeTheirMarkerGoes) {
  // The controller is what allows discovery to stop processes here, and it also supplies the
  // tokens. Both sides must get it from the same data directory and store so that the token put on
  // a process is the one searched for.
  auto controller = std::make_shared<ServiceController>(store_, data_, cache_);
  InstanceDiscovery::Options no_grace;
  no_grace.port_bind_grace = 0s;
  InstanceDiscovery d(store_, controller, cache_, no_grace);

  // Counts by token and not by pid, which also catches workers whose leader has already exited.
  auto processes = [&](const std::string& name) {
    return platform::processes_with_token(controller->instance_token(name)).size();
  };

  // Started through the plain spawn, without a token. Its survival is checked at the end, after
  // discovery has met its port in three rounds.
  Server stranger = start_server();
  struct Case {
    std::string label;
    std::string script;
    std::optional<std::uint16_t> port;
    bool leader_exits;
  };
  const std::vector<Case> cases = {
      {"never binds its port", kTwoSleepers, free_port(), false},
      {"a stranger holds its port", kTwoSleepers, stranger.port, false},
      {"leader died, workers left", "sleep 300 & exit 0", std::nullopt, true},
  };
  // Three rounds, as three grace periods would come: each finds one copy and leaves none.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + " round " + std::to_string(round));
      // The name comes from the position in the vector, giving svc0, svc1 and svc2, and repeats in
      // later rounds. A copy left over from round 0 would make the count in round 1 larger than 2,
      // and the wait below would fail.
      const std::string name = "svc" + std::to_string(&c - cases.data());
      std::uint32_t pid = start_tagged(*controller, name, c.script);
      // Two sleepers count as 2. In the case where the leader exits, the shell may still be there
      // beside its sleep (2) or may be gone already (1), so either number shows that the script
      // has started.
      ASSERT_TRUE(eventually([&] { return processes(name) == 2 || (c.leader_exits && processes(name) == 1); }));
      if (c.leader_exits) {
        // Reaps the shell so that its pid is really free and not a zombie, while its background
        // sleep goes on with the token.
        ASSERT_TRUE(children_.back().wait().ok());
      }
      InstanceMarker m = binary_marker(name, pid, c.port, start_of(pid));
      // The leader has been reaped, so the system has no start time left to read and start_of
      // would fall back to the epoch. The current time stands in for it.
      if (c.leader_exits) m.process->started_at = doc::utc_now();
      ASSERT_TRUE(store_->save_marker(m).ok());
      auto found = run(d.discover_instances());
      ASSERT_TRUE(found.ok());
      // Three things must hold after one run: the service is not adopted, no process with its
      // token is left, and its marker is gone. The process count is polled since a killed process
      // may take a moment to leave the table.
      EXPECT_FALSE(found->contains(name));
      EXPECT_TRUE(eventually([&] { return processes(name) == 0; })) << processes(name);
      EXPECT_FALSE(run(store_->load_marker_async(name)).value());
    }
  }
  EXPECT_TRUE(platform::is_process_alive(stranger.pid));
}

// A process that carries a service's token but has no marker (its runner died between the spawn
// and the record) is ended by the first discovery; one with a marker is adopted.
TEST_F(DiscoveryTest, FirstRunEndsUnrecordedProcessesOfTheDataDirectory) {
  // The default grace and options are used here. What matters is the difference between two
  // services with the same script, of which one has a marker and the other has none.
  auto controller = std::make_shared<ServiceController>(store_, data_, cache_);
  InstanceDiscovery d(store_, controller, cache_);
  const std::uint32_t recorded = start_tagged(*controller, "recorded", kTwoSleepers);
  start_tagged(*controller, "lost", kTwoSleepers);
  ASSERT_TRUE(store_->save_marker(binary_marker("recorded", recorded, std::nullopt, start_of(recorded))).ok());
  // Both sleepers must be seen before discovery runs. Otherwise the later check that none is left
  // could pass merely because they had not started yet.
  ASSERT_TRUE(eventually([&] { return platform::processes_with_token(controller->instance_token("lost")).size() == 2; }));
  auto found = run(d.discover_instances());
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->contains("recorded"));
  EXPECT_TRUE(eventually([&] { return platform::processes_with_token(controller->instance_token("lost")).empty(); }));
  // Ending the unrecorded service must not touch a neighbour in the same data directory: leader
  // and background sleep of the adopted one are both still there.
  EXPECT_EQ(platform::processes_with_token(controller->instance_token("recorded")).size(), 2u);
}

TEST_F(DiscoveryTest, VerifiesStaticSitesByContentAndTheirServerInThisProcess) {
  // A static site is served from within the orchestrator, so the owner expected for its port is
  // the current process. This listener plays that server, while the perl server is the foreign
  // owner.
  OwnListener own;
  Server other = start_server();
  const fs::path content = cache_ / "services" / "web" / "h" / "extracted";
  write_file(content / "index.html", "<html></html>");
  const fs::path file_content = root_ / "site.zip";
  // A plain file in place of a directory is accepted too: the check asks whether the content path
  // exists, not what kind of entry it is.
  write_file(file_content, "zip");
  const std::uint16_t unbound = free_port();
  using L = level_enum;

  struct Case {
    std::string label;
    InstanceMarker marker;
    bool live;
    level_enum level;
    std::string event;
  };
  // In the "content gone" case the port is held correctly by this process, so the message about
  // the path shows that content is required in addition to the port. The other two failing cases
  // keep the content and vary the port.
  std::vector<Case> cases = {
      {"served here", static_marker("web", content, own.port()), true, L::debug,
       fmt::format("Static service port {} is in use", own.port())},
      {"content is a regular file", static_marker("web", file_content, own.port()), true, L::debug,
       fmt::format("Static service port {} is in use", own.port())},
      {"content gone", static_marker("web", root_ / "missing", own.port()), false, L::debug,
       fmt::format("Static content path {} no longer exists", (root_ / "missing").string())},
      {"nothing on the port", static_marker("web", content, unbound), false, L::warn,
       fmt::format("Static service port {} is not in use", unbound)},
      {"another process holds the port", static_marker("web", content, other.port), false, L::warn,
       fmt::format("Static service port {} is owned by different process {} (expected {})", other.port, other.pid,
                   ::getpid())},
  };
  InstanceDiscovery d = discovery();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logging::Capture capture;
    Result<bool> verdict = run(d.verify_instance(c.marker));
    ASSERT_TRUE(verdict.ok()) << verdict.error().to_string();
    EXPECT_EQ(*verdict, c.live);
    EXPECT_TRUE(capture.contains(kTarget, c.level, c.event)) << fmt::format("{}", fmt::join(discovery_messages(capture), "\n"));
    EXPECT_TRUE(capture.contains(kTarget, L::debug,
                                 "Verifying static service 'web' at path: " + c.marker.static_info->extracted_path.string()));
  }
}

TEST_F(DiscoveryTest, AnInvalidMarkerIsTheOnlyVerificationError) {
  InstanceMarker marker = binary_marker("api", 1, std::nullopt);
  // The type still says "binary" but the process part is gone, so there is nothing to verify. That
  // is an error, whereas a dead or foreign process gives a successful result holding false. The
  // empty message list shows that the marker is rejected before verification logs anything.
  marker.process.reset();
  logging::Capture capture;
  Result<bool> verdict = run(discovery().verify_instance(marker));
  ASSERT_FALSE(verdict.ok());
  EXPECT_EQ(verdict.error().to_string(),
            "Manifest error: Invalid instance marker: Binary service missing process information");
  EXPECT_TRUE(discovery_messages(capture).empty());
}

// ---- Adoption -------------------------------------------------------------------------------------

TEST_F(DiscoveryTest, AdoptionRebuildsTheServiceFromTheMarkerAndKeepsItsSchedule) {
  Server server = start_server();
  InstanceMarker marker = binary_marker("api", server.pid, server.port);
  const UtcTime yesterday = doc::utc_now() - 24h;
  const UtcTime tomorrow = doc::utc_now() + 24h;
  // State that a restart of the orchestrator must not reset: the failure count, the last and next
  // check and the restart count are compared one by one after adoption.
  marker.health.status = HealthStatus::unhealthy("connection refused");
  marker.health.consecutive_failures = 3;
  marker.health.last_check = yesterday;
  marker.health.next_check = tomorrow;
  marker.restart.count = 2;
  ASSERT_TRUE(store_->save_marker(marker).ok());
  const fs::path file = *marker_path(data_, "api");
  const std::string before = read_file(file);
  // Replaces the marker by the one read back from disk, so the comparisons below also cover the
  // trip through the file. The times must return exactly as they were stored.
  marker = *store_->load_marker("api").value();

  logging::Capture capture;
  Result<ServiceInstance> adopted = run(discovery().adopt_instance(marker));
  ASSERT_TRUE(adopted.ok()) << adopted.error().to_string();

  // The marker does not hold a full manifest. Binary path, port, environment and arguments come
  // from its process part; the label falls back to the name, and resources, health check and
  // restart policy take their default configuration.
  const manifest::Service& service = adopted->service;
  EXPECT_EQ(service.name, "api");
  EXPECT_EQ(service.label, "api");
  EXPECT_EQ(service.source, "");
  EXPECT_FALSE(service.description.has_value());
  EXPECT_EQ(service.resources, manifest::ResourceConfig{});
  EXPECT_EQ(service.health_check, manifest::HealthCheckConfig{});
  EXPECT_EQ(service.restart, manifest::RestartConfig{});
  EXPECT_EQ(service.shutdown_timeout, "5s");
  EXPECT_TRUE(service.depends_on.empty());
  EXPECT_FALSE(service.variants.has_value());
  const auto* binary = service.config.as_binary();
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->port, server.port);
  EXPECT_EQ(binary->binary, "/opt/api/bin/server");
  EXPECT_EQ(binary->env, (manifest::StringMap{{"MODE", "test"}}));
  EXPECT_EQ(binary->args, (std::vector<std::string>{"--flag", "value"}));

  const ServiceStatus& status = adopted->status;
  EXPECT_EQ(status.state, ServiceState::Running);
  EXPECT_EQ(status.pid, server.pid);
  EXPECT_EQ(status.port, server.port);
  EXPECT_EQ(status.health.status, HealthStatus::unhealthy("connection refused"));
  EXPECT_EQ(status.health.consecutive_failures, 3u);
  EXPECT_EQ(status.health.last_check, yesterday);
  EXPECT_EQ(status.health.next_check, tomorrow);  // the marker's schedule is kept
  EXPECT_EQ(status.restart.count, 2u);

  auto messages = discovery_messages(capture);
  EXPECT_EQ(messages.front(), "Adopting service: api");
  EXPECT_EQ(messages.back(), fmt::format("Successfully adopted service 'api' (PID: Some({}), Port: Some({}))",
                                         server.pid, server.port));
  // Adoption reads the marker but must not rewrite it: the file is the same byte for byte as
  // before.
  EXPECT_EQ(read_file(file), before);
}

TEST_F(DiscoveryTest, AdoptionWithoutAScheduledCheckMakesOneDueNow) {
  std::uint32_t sleeper = start_sleeper();
  InstanceMarker marker = binary_marker("worker", sleeper, std::nullopt);
  // Taken before the call so that the new check time can be enclosed: it must lie between this
  // moment and the one right after adoption, which makes the check due immediately.
  const UtcTime before = doc::utc_now();
  logging::Capture capture;
  Result<ServiceInstance> adopted = run(discovery().adopt_instance(marker));
  ASSERT_TRUE(adopted.ok()) << adopted.error().to_string();
  ASSERT_TRUE(adopted->status.health.next_check.has_value());
  EXPECT_GE(*adopted->status.health.next_check, before);
  EXPECT_LE(*adopted->status.health.next_check, doc::utc_now());
  // A service without a port stays that way in both the configuration and the status, and the log
  // prints None where a port would read Some(n).
  EXPECT_FALSE(adopted->service.config.as_binary()->port.has_value());
  EXPECT_FALSE(adopted->status.port.has_value());
  EXPECT_TRUE(capture.contains(kTarget, level_enum::info,
                               fmt::format("Successfully adopted service 'worker' (PID: Some({}), Port: None)", sleeper)));
}

TEST_F(DiscoveryTest, AdoptionOfAStaticSite) {
  // Adoption verifies the site first, so the port must be held by this process and the content
  // must exist. Without either the call would fail before any service is rebuilt.
  OwnListener own;
  const fs::path content = cache_ / "services" / "web" / "h" / "extracted";
  write_file(content / "index.html", "<html></html>");
  logging::Capture capture;
  Result<ServiceInstance> adopted = run(discovery().adopt_instance(static_marker("web", content, own.port(), "/app")));
  ASSERT_TRUE(adopted.ok()) << adopted.error().to_string();
  const auto* site = adopted->service.config.as_static();
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->port, own.port());
  // The root path is taken from the marker. The index file and the single-page setting are not
  // recorded there and come back as defaults.
  EXPECT_EQ(site->root_path, "/app");
  EXPECT_EQ(site->index_file, "index.html");
  EXPECT_FALSE(site->spa_mode);
  EXPECT_TRUE(site->runtime_config.empty());
  EXPECT_FALSE(adopted->status.pid.has_value());
  EXPECT_EQ(adopted->status.port, own.port());
  EXPECT_TRUE(capture.contains(kTarget, level_enum::info,
                               fmt::format("Successfully adopted service 'web' (PID: None, Port: Some({}))", own.port())));
}

// Adoption repeats the verification itself and does not trust an earlier verdict. A false result,
// which is no error in verify_instance, becomes a service error here because there is no instance
// to return.
TEST_F(DiscoveryTest, AdoptionFailsWhenTheInstanceNoLongerVerifies) {
  std::uint32_t dead = spawn("/bin/true", {});
  ASSERT_TRUE(children_.back().wait().ok());
  logging::Capture capture;
  Result<ServiceInstance> adopted = run(discovery().adopt_instance(binary_marker("api", dead, std::nullopt)));
  ASSERT_FALSE(adopted.ok());
  EXPECT_EQ(adopted.error().to_string(), "Service 'api' error: Instance is no longer valid for adoption");
  EXPECT_FALSE(capture.mentions("Successfully adopted"));
}

// ---- Instance from marker -------------------------------------------------------------------------

TEST(InstanceFromMarker, RebuildsFromTheMarkerAlone) {
  // Nothing is started for this test: pid 4242 is plain data, as instance_from_marker neither
  // looks at processes nor at ports. That separates it from adopt_instance, which verifies first.
  InstanceMarker binary = binary_marker("api", 4242, std::nullopt);
  // The byte 0xFF cannot occur in valid UTF-8. A path may contain it, but the manifest string must
  // not, so it is replaced by U+FFFD, the three bytes EF BF BD expected below.
  binary.process->binary_path = fs::path(std::string("/opt/bin\xff/server"));
  binary.health.status = HealthStatus::unhealthy("down");
  binary.health.consecutive_failures = 3;
  binary.health.next_check = doc::utc_now() - 1h;  // stays in the past
  binary.restart.count = 4;
  auto from_binary = InstanceDiscovery::instance_from_marker(binary);
  ASSERT_TRUE(from_binary.ok()) << from_binary.error().to_string();
  // Unlike an adopted service, one rebuilt this way is marked "recovered" as its source.
  EXPECT_EQ(from_binary->service.source, "recovered");
  EXPECT_EQ(from_binary->service.label, "api");
  EXPECT_EQ(from_binary->service.shutdown_timeout, "5s");
  EXPECT_EQ(from_binary->service.health_check, manifest::HealthCheckConfig{});
  EXPECT_EQ(from_binary->service.restart, manifest::RestartConfig{});
  EXPECT_EQ(from_binary->service.config.as_binary()->binary, "/opt/bin\xEF\xBF\xBD/server");
  EXPECT_FALSE(from_binary->service.config.as_binary()->port.has_value());
  EXPECT_EQ(from_binary->status, ServiceStatus::from_marker(binary));

  InstanceMarker site = static_marker("web", "/cache/web", 8081, "/app");
  site.service_type = "other";  // anything but "binary" reads as static
  auto from_site = InstanceDiscovery::instance_from_marker(site);
  ASSERT_TRUE(from_site.ok());
  const auto* config = from_site->service.config.as_static();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->port, 8081);
  EXPECT_EQ(config->root_path, "/app");
  EXPECT_EQ(config->index_file, "index.html");
  EXPECT_FALSE(config->spa_mode);
  EXPECT_EQ(from_site->status.port, 8081);
}

TEST(InstanceFromMarker, MissingInformationIsAServiceError) {
  struct Case {
    std::string type;
    bool with_process;
    bool with_static;
    std::string error;
  };
  // The type decides which part is required, whatever else is present. The first case has static
  // information but is "binary" and fails for want of a process; the second is the reverse. An
  // unknown type is treated as static, so its error names the static part.
  const std::vector<Case> cases = {
      {"binary", false, true, "Service 'x' error: Binary service missing process info"},
      {"static", true, false, "Service 'x' error: Static service missing static info"},
      {"other", false, false, "Service 'x' error: Static service missing static info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    InstanceMarker m = binary_marker("x", 1, 80);
    m.service_type = c.type;
    // binary_marker fills the process part and leaves the static one empty, so the first is
    // removed and the second added to get the combination the case asks for.
    if (!c.with_process) m.process.reset();
    if (c.with_static) m.static_info = static_marker("x", "/c", 80).static_info;
    auto result = InstanceDiscovery::instance_from_marker(m);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), c.error);
  }
}

// ---- Clean-up -------------------------------------------------------------------------------------

TEST(Confinement, StrictlyBelowComparesWholeComponents) {
  fs::path root = make_temp_root("orvanta-confine");
  // Only "h" is created. The path "h/extracted" used below does not exist, and the comparison must
  // still work for it.
  fs::create_directories(root / "cache" / "services" / "web" / "h");
  fs::create_directories(root / "elsewhere");
  // A link that lies inside the directory but leads out of it. A comparison of the bare path text
  // would accept what is behind it.
  fs::create_directory_symlink(root / "elsewhere", root / "cache" / "services" / "web" / "link");
  const fs::path dir = root / "cache" / "services" / "web";
  EXPECT_TRUE(is_strictly_below(dir / "h" / "extracted", dir));
  EXPECT_TRUE(is_strictly_below(dir / "h" / "." / "extracted", dir / ""));
  // The directory is not below itself. "h/.." on the next line comes to the same directory once
  // resolved and is refused for the same reason; accepting either would let clean-up delete the
  // whole service cache.
  EXPECT_FALSE(is_strictly_below(dir, dir));
  EXPECT_FALSE(is_strictly_below(dir / "h" / "..", dir));
  // "web2" begins with the text "web" but is a different component, so a simple prefix comparison
  // of strings would be wrong here.
  EXPECT_FALSE(is_strictly_below(root / "cache" / "services" / "web2" / "h", dir));
  EXPECT_FALSE(is_strictly_below(dir / ".." / "api" / "h", dir));
  // Resolving the link turns this into elsewhere/x, which is outside.
  EXPECT_FALSE(is_strictly_below(dir / "link" / "x", dir));
  EXPECT_FALSE(is_strictly_below(root / "elsewhere", dir));
  fs::remove_all(root);
}

TEST_F(DiscoveryTest, CleanupRemovesConfinedStaticContentAndTheMarker) {
  // The archive lies beside the extracted directory in the same artifact directory. Clean-up
  // removes the extracted tree and keeps the archive.
  const fs::path artifact = cache_ / "services" / "web" / "abc";
  const fs::path content = artifact / "extracted";
  write_file(content / "assets" / "app.js", "js");
  write_file(artifact / "site.tar.gz", "archive");
  ASSERT_TRUE(store_->save_marker(static_marker("web", content, 8081)).ok());

  logging::Capture capture;
  Result<void> cleaned = run(discovery().cleanup_dead_instance("web"));
  ASSERT_TRUE(cleaned.ok()) << cleaned.error().to_string();
  EXPECT_FALSE(fs::exists(content));
  EXPECT_TRUE(fs::exists(artifact / "site.tar.gz"));
  EXPECT_FALSE(fs::exists(data_ / "services" / "web"));
  // The exact list also fixes the order: content is removed between the two marker messages, and
  // the success message comes last.
  EXPECT_EQ(discovery_messages(capture),
            (std::vector<std::string>{"Cleaning up dead instance marker for service: web",
                                      "Removing extracted static content at: " + content.string(),
                                      "Cleaned up dead instance marker for service: web"}));
}

TEST_F(DiscoveryTest, CleanupLeavesContentOutsideTheServicesCacheAlone) {
  const fs::path service_cache = cache_ / "services" / "web";
  const fs::path outside = root_ / "elsewhere";
  write_file(outside / "keep.txt", "keep");
  write_file(cache_ / "services" / "api" / "h" / "extracted" / "keep.txt", "keep");
  write_file(service_cache / "h" / "keep.txt", "keep");
  fs::create_directory_symlink(outside, service_cache / "link");

  // Different ways to point out of the service's cache: a foreign directory, a climb through ".."
  // to another service, a link, the same link with a trailing ".", the cache directory itself, and
  // a sibling with a similar name. The last one does not exist on disk.
  const std::vector<fs::path> paths = {
      outside,
      service_cache / ".." / "api" / "h" / "extracted",
      service_cache / "link",
      service_cache / "link" / ".",
      service_cache,
      cache_ / "services" / "web2",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    // Saved anew for each path because the clean-up before has deleted the marker.
    ASSERT_TRUE(store_->save_marker(static_marker("web", path, 8081)).ok());
    Result<void> cleaned = run(discovery().cleanup_dead_instance("web"));
    // Refusing to delete the content is not a failure. The call succeeds and the marker goes,
    // while the files behind the path stay.
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().to_string();
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(cache_ / "services" / "api" / "h" / "extracted" / "keep.txt"));
    EXPECT_TRUE(fs::exists(service_cache / "h" / "keep.txt"));
    EXPECT_FALSE(fs::exists(*marker_path(data_, "web")));
  }
}

TEST_F(DiscoveryTest, CleanupOfABinaryKeepsItsLogs) {
  // Pid 1 is a running process, yet the marker is removed: cleanup_dead_instance acts on the name
  // it is given and leaves the decision whether the instance is dead to its caller.
  InstanceMarker marker = binary_marker("api", 1, 80);
  ASSERT_TRUE(store_->save_marker(marker).ok());
  // The log lies in the same directory as the marker, so the deletion has to take the marker file
  // and not the directory with what is in it.
  write_file(data_ / "services" / "api" / "stdout.log", "out");
  logging::Capture capture;
  ASSERT_TRUE(run(discovery().cleanup_dead_instance("api")).ok());
  EXPECT_FALSE(fs::exists(*marker_path(data_, "api")));
  EXPECT_TRUE(fs::exists(data_ / "services" / "api" / "stdout.log"));
  EXPECT_EQ(discovery_messages(capture),
            (std::vector<std::string>{"Cleaning up dead instance marker for service: api",
                                      "Cleaned up dead instance marker for service: api"}));
}

TEST_F(DiscoveryTest, CleanupReportsAMarkerThatCannotBeDeleted) {
  // A directory where the marker file should be: unreadable as a marker and not removable as one.
  const fs::path marker = *marker_path(data_, "stuck");
  // The file inside matters: an empty directory could be deleted by an ordinary remove, but one
  // with content makes it fail.
  write_file(marker / "inside", "x");
  logging::Capture capture;
  Result<void> cleaned = run(discovery().cleanup_dead_instance("stuck"));
  ASSERT_FALSE(cleaned.ok());
  EXPECT_EQ(cleaned.error().kind(), OrchestratorError::Kind::FileSystem);
  // Only the beginning is compared, as the operating system's own text follows it.
  EXPECT_TRUE(cleaned.error().to_string().starts_with("File system error at '" + marker.string() +
                                                      "': Failed to delete marker file: "))
      << cleaned.error().to_string();
  EXPECT_FALSE(capture.mentions("Cleaned up dead instance marker for service: stuck"));
}

// ---- Discovery runs -------------------------------------------------------------------------------

TEST_F(DiscoveryTest, AnEmptyDataDirectoryFindsNothing) {
  logging::Capture capture;
  Result<InstanceMap> found = run(discovery().discover_instances());
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_TRUE(found->empty());
  // With no markers there is nothing between the count and the closing message, so this list is
  // the bare frame of a run.
  EXPECT_EQ(discovery_messages(capture),
            (std::vector<std::string>{"Starting instance discovery...", "Found 0 instance markers to verify",
                                      "Instance discovery complete. Found 0 running instances"}));
}

TEST_F(DiscoveryTest, ARunAdoptsTheLiveAndCleansUpTheDeadAfterVisitingAll) {
  // Four markers with four fates: "api" has a live server, "gone" a reaped pid, "imposter" the pid
  // of a running process that is not the service, and "web" existing content but nobody on its
  // port. Just the first may survive.
  Server server = start_server();
  std::uint32_t dead = spawn("/bin/true", {});
  ASSERT_TRUE(children_.back().wait().ok());
  const fs::path content = cache_ / "services" / "web" / "h" / "extracted";
  write_file(content / "index.html", "<html></html>");
  ASSERT_TRUE(store_->save_marker(binary_marker("api", server.pid, server.port)).ok());
  ASSERT_TRUE(store_->save_marker(binary_marker("gone", dead, std::nullopt)).ok());
  ASSERT_TRUE(store_->save_marker(binary_marker("imposter", 1, std::nullopt)).ok());
  ASSERT_TRUE(store_->save_marker(static_marker("web", content, free_port())).ok());

  logging::Capture capture;
  InstanceDiscovery d = discovery();
  Result<InstanceMap> found = run(d.discover_instances());
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  ASSERT_EQ(found->size(), 1u);
  ASSERT_TRUE(found->contains("api"));
  EXPECT_EQ(found->at("api").status.pid, server.pid);

  EXPECT_TRUE(fs::exists(*marker_path(data_, "api")));
  for (const char* name : {"gone", "imposter", "web"}) {
    EXPECT_FALSE(fs::exists(*marker_path(data_, name))) << name;
  }
  // The site's content is below its own cache directory, so the clean-up within the run removes it
  // together with the marker.
  EXPECT_FALSE(fs::exists(content));

  auto messages = discovery_messages(capture);
  // Index 1, since the starting message comes first.
  EXPECT_EQ(messages[1], "Found 4 instance markers to verify");
  EXPECT_EQ(messages.back(), "Instance discovery complete. Found 1 running instances");
  const auto adopted_detail = position(messages, fmt::format("Successfully adopted service 'api' (PID: Some({}), Port: Some({}))",
                                                             server.pid, server.port));
  const auto adopted = position(messages, "Successfully adopted service: api");
  ASSERT_GE(adopted_detail, 0);
  // adopt_instance logs its detailed line and the run adds its own directly after it, with nothing
  // in between.
  EXPECT_EQ(adopted, adopted_detail + 1);
  for (const char* name : {"gone", "imposter", "web"}) {
    EXPECT_GE(position(messages, fmt::format("Service '{}' is no longer running", name)), 0) << name;
  }
  // Clean-up starts only after the last marker was visited.
  std::ptrdiff_t last_visit = -1, first_cleanup = -1;
  // last_visit is overwritten at each match and ends at the final visit, while first_cleanup is
  // set once, guarded by the test for a negative value. If no clean-up message appears it stays at
  // -1 and the comparison below fails, so the check cannot pass on an empty log.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].starts_with("Verifying instance marker for service: ")) last_visit = static_cast<std::ptrdiff_t>(i);
    if (first_cleanup < 0 && messages[i].starts_with("Cleaning up dead instance marker")) {
      first_cleanup = static_cast<std::ptrdiff_t>(i);
    }
  }
  EXPECT_LT(last_visit, first_cleanup);

  // The next run sees only the survivor and removes nothing.
  capture.clear();
  // The same object runs again, now with a single marker left. The emptied capture makes the check
  // for clean-up messages refer to this run alone.
  Result<InstanceMap> again = run(d.discover_instances());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1u);
  EXPECT_FALSE(capture.mentions("Cleaning up"));
}

TEST_F(DiscoveryTest, AnUnreadableServicesDirectoryFailsTheRun) {
  fs::remove_all(data_ / "services");
  // A regular file where the directory belongs makes listing fail. The run must report this and
  // not return an empty map, which a caller could take for "nothing is running".
  write_file(data_ / "services", "not a directory");
  logging::Capture capture;
  Result<InstanceMap> found = run(discovery().discover_instances());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().kind(), OrchestratorError::Kind::FileSystem);
  EXPECT_EQ(discovery_messages(capture), (std::vector<std::string>{"Starting instance discovery..."}));
}

// ---- End to end: the orchestrator dies, a new one takes over ------------------------------------

constexpr const char* kE2eRootVariable = "ORVANTA_DISCOVERY_E2E_ROOT";

manifest::Service api_service(std::uint16_t port) {
  // The arguments follow the order the server script reads them in: port, fork depth, ready file.
  // With depth 0 the started process binds the port itself, so the pid in the marker is also the
  // port's owner.
  manifest::Service s;
  s.name = "api";
  s.label = "API";
  s.source = "http://127.0.0.1:9/api.tar.gz";  // already extracted in the cache: never fetched
  s.config = manifest::ServiceConfig::Binary{
      .port = port, .binary = std::string("bin/server.pl"), .env = {}, .args = {std::to_string(port), "0", ""}};
  return s;
}

manifest::Service site_service(std::uint16_t port) {
  // Both sides of the end-to-end test build the site from this function. The surviving side calls
  // source_hash on its copy to find the cache directory the other side filled, so the two
  // definitions must stay the same.
  manifest::Service s;
  s.name = "site";
  s.label = "Site";
  s.source = "http://127.0.0.1:9/site.tar.gz";
  manifest::ServiceConfig::Static st;
  st.port = port;
  s.config = st;
  return s;
}

// The orchestrator side, run in a child process by the test below: starts both services through
// a controller, reports "<api pid> <api port> <site port>" and waits to be killed.
TEST(DiscoveryEndToEnd, DISABLED_OrchestratorSide) {
  // The variable passes the shared root directory to the child. The DISABLED_ prefix keeps this
  // half out of ordinary runs, and if someone enables disabled tests by hand it skips itself
  // instead of working without a root.
  const char* root_text = std::getenv(kE2eRootVariable);
  if (root_text == nullptr) GTEST_SKIP() << "run by DiscoveryEndToEnd.AdoptsTheBinaryAndDropsTheSite";
  const fs::path root = root_text;
  auto store = InstanceStore::create(root / "data");
  ASSERT_TRUE(store.ok());
  auto controller = std::make_shared<ServiceController>(*store, root / "data", root / "cache");

  const manifest::Service api = api_service(free_port());
  const manifest::Service site = site_service(free_port());
  // The files are put where the controller expects extracted artifacts before any start. The
  // script must be executable, as the service runs it directly as its binary.
  write_file(controller->artifact_dir(api) / "extracted" / "bin" / "server.pl", kServerScript, fs::perms::owner_all);
  write_file(controller->artifact_dir(site) / "extracted" / "index.html", "<html>site</html>");

  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  auto started_api = runtime.block_on(controller->start_service(api));
  ASSERT_TRUE(started_api.ok()) << started_api.error().to_string();
  auto started_site = runtime.block_on(controller->start_service(site));
  ASSERT_TRUE(started_site.ok()) << started_site.error().to_string();
  const std::uint32_t pid = *started_api->status.pid;
  const std::uint16_t port = *api.config.port();
  // A successful start does not yet mean that the port is bound. The wait ends when the recorded
  // pid itself owns it, so the other side finds a service that is completely up.
  ASSERT_TRUE(eventually([&] {
    auto owner = platform::find_port_owner(port);
    return owner.ok() && *owner == std::optional<std::uint32_t>(pid);
  }));

  write_file(root / "ready.tmp", fmt::format("{} {} {}\n", pid, port, *site.config.port()));
  // Renaming within one directory is atomic, so the waiting test sees either no file or a complete
  // one with all three numbers.
  fs::rename(root / "ready.tmp", root / "ready");
  std::this_thread::sleep_for(60s);  // the test kills this process long before
}

// Every process whose command line mentions `needle`.
std::vector<std::uint32_t> processes_mentioning(const std::string& needle) {
  std::vector<std::uint32_t> out;
  for (const auto& p : platform::list_processes()) {
    std::string cmdline = read_file(fs::path("/proc") / std::to_string(p.pid) / "cmdline");
    // /proc separates the arguments in cmdline with NUL bytes. Spaces in their place let a needle
    // span several arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // Zombies are left out, so that a process which has ended but has not been reaped does not
    // count as a running copy.
    if (cmdline.find(needle) != std::string::npos && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

TEST(DiscoveryEndToEnd, AdoptsTheBinaryAndDropsTheSiteAfterTheOrchestratorIsKilled) {
  const fs::path root = make_temp_root("orvanta-discovery-e2e");
  ASSERT_FALSE(root.empty());
  // envp stores a raw pointer into this string, so it must stay alive and unchanged until the
  // spawn has been made.
  const std::string env_entry = std::string(kE2eRootVariable) + "=" + root.string();
  std::vector<char*> envp;
  // Copies the pointers of the current environment and appends the new entry. The closing null
  // pointer is required, as the array carries no length.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env_entry.c_str()));
  envp.push_back(nullptr);
  // The link leads to the test binary now running, so the child has the same code and the same
  // tests whatever directory the run was started from.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DiscoveryEndToEnd.DISABLED_OrchestratorSide";
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log_path = (root / "orchestrator.log").string();
  // The order counts: descriptor 1 is opened on the log first, and then duplicated to 2, so that
  // standard error ends up in the same file. The log is printed if the child does not become
  // ready.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t orchestrator = -1;
  // posix_spawn returns the error number itself, hence the comparison with 0.
  ASSERT_EQ(::posix_spawn(&orchestrator, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Kept in a variable and asserted later, so that the child is killed and reaped in either case
  // before the test can leave the function.
  const bool ready = eventually([&] { return fs::exists(root / "ready"); }, 30s);
  ::kill(orchestrator, SIGKILL);  // no stop, no shutdown: the orchestrator side just dies
  ::waitpid(orchestrator, nullptr, 0);
  ASSERT_TRUE(ready) << read_file(root / "orchestrator.log");

  std::uint32_t pid = 0;
  std::uint16_t api_port = 0, site_port = 0;
  std::istringstream(read_file(root / "ready")) >> pid >> api_port >> site_port;
  // The service outlives the killed orchestrator by design, and a failed ASSERT returns from the
  // test at once. The destructor ends the process on those early exits as well as at the normal
  // end.
  struct KillService {
    std::uint32_t pid;
    ~KillService() { (void)platform::kill_process_tree(pid); }
  } kill_service{pid};
  const fs::path data = root / "data";
  const fs::path cache = root / "cache";
  const fs::path site_content = cache / "services" / "site" / site_service(site_port).source_hash() / "extracted";
  // Content and marker must still be there after the kill. That makes their later absence the work
  // of discovery and not of the dying orchestrator.
  ASSERT_TRUE(fs::exists(site_content));
  ASSERT_TRUE(fs::exists(*marker_path(data, "site")));
  const std::string script = (cache / "services" / "api").string();
  // The service's command line contains its path in the cache, so this finds running copies.
  // Exactly one is expected, with the pid the child reported.
  ASSERT_EQ(processes_mentioning(script), std::vector<std::uint32_t>{pid});

  // A new orchestrator on the same directories.
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  auto store = InstanceStore::create(data);
  ASSERT_TRUE(store.ok());
  InstanceDiscovery discovery(*store, cache);
  logging::Capture capture;
  Result<InstanceMap> found = runtime.block_on(discovery.discover_instances());
  ASSERT_TRUE(found.ok()) << found.error().to_string();

  // The api process runs on without its orchestrator and is adopted. The site was served from
  // inside the killed process, so its port closed with it: the marker remained but verification
  // finds nobody listening.
  ASSERT_EQ(found->size(), 1u) << fmt::format("{}", fmt::join(discovery_messages(capture), "\n"));
  const ServiceInstance& api = found->at("api");
  EXPECT_EQ(api.status.pid, pid);
  EXPECT_EQ(api.status.port, api_port);
  EXPECT_EQ(api.status.state, ServiceState::Running);
  EXPECT_TRUE(capture.contains(kTarget, level_enum::warn, fmt::format("Static service port {} is not in use", site_port)));
  EXPECT_FALSE(fs::exists(*marker_path(data, "site")));
  EXPECT_FALSE(fs::exists(site_content));
  EXPECT_TRUE(fs::exists(*marker_path(data, "api")));

  // Adopted, not started again: a start of the same service is refused while it runs.
  auto controller = std::make_shared<ServiceController>(*store, data, cache);
  // The definition is built with the port the service already holds, so the controller has to
  // refuse it. Had adoption quietly started a new process, the pid comparisons after this would
  // show it.
  auto second = runtime.block_on(controller->start_service(api_service(api_port)));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().to_string().find("is already in use by service 'api'"), std::string::npos)
      << second.error().to_string();
  EXPECT_EQ(processes_mentioning(script), std::vector<std::uint32_t>{pid});
  // Asks the system who holds the port, independently of markers and status. The original pid must
  // be the sole owner.
  auto owners = platform::port_owner_pids(api_port);
  ASSERT_TRUE(owners.ok());
  EXPECT_EQ(*owners, std::vector<std::uint32_t>{pid});

  // The next run adopts the same process again.
  Result<InstanceMap> again = runtime.block_on(discovery.discover_instances());
  // The first run must have left the marker usable, as a later one depends on it to find the same
  // process again.
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->contains("api"));
  EXPECT_EQ(again->at("api").status.pid, pid);
  runtime.stop();
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvanta::reconciler
