#include "reconciler/controller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "document/time.h"
#include "http/support.h"
#include "utils/logging.h"
#include "utils/platform.h"
#include "support/http_peer.h"
#include "support/local.h"

namespace orvanta::reconciler {
namespace {
using test::free_port;
using test::http_answer;
using test::HttpPeer;
using test::read_file;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using manifest::Service;
using manifest::ServiceConfig;
using spdlog::level::level_enum;
using test::eventually;
using test::run_command;
using test::TempDir;

constexpr std::string_view kTarget = "orvanta::reconciler::controller";

// ---- Helpers ------------------------------------------------------------------------------------

// A listening socket of this process on 0.0.0.0 (port 0: the system's choice).
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

bool port_in_use(std::uint16_t port) {
  auto used = platform::is_port_in_use(port);
  return !used || *used;
}

// Live (not zombie) processes of a session.
std::vector<std::uint32_t> session_members(std::uint32_t session) {
  std::vector<std::uint32_t> out;
  for (const auto& p : platform::list_processes()) {
    if (p.session == session && p.state != 'Z' && p.state != 'X') out.push_back(p.pid);
  }
  return out;
}

std::set<std::string> open_descriptors(std::uint32_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

struct ArchiveFile {
  std::string path;
  std::string content;
  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
};

constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// A tar.gz made by the system's tar from the given files.
fs::path make_tar_gz(const fs::path& dir, const std::string& name, const std::vector<ArchiveFile>& files) {
  fs::path staging = dir / ("staging-" + name);
  for (const auto& file : files) {
    fs::path path = staging / file.path;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << file.content;
    fs::permissions(path, file.mode);
  }
  fs::path archive = dir / (name + ".tar.gz");
  auto tar = run_command({"tar", "-czf", archive.string(), "-C", staging.string(), "."});
  EXPECT_EQ(tar.exit_code, 0) << tar.err;
  return archive;
}

Service binary_service(std::string name, std::string source, std::optional<std::string> binary,
                       std::optional<std::uint16_t> port = std::nullopt, std::vector<std::string> args = {},
                       manifest::StringMap env = {}) {
  Service service;
  service.name = std::move(name);
  service.source = std::move(source);
  ServiceConfig::Binary config;
  config.port = port;
  config.binary = std::move(binary);
  config.args = std::move(args);
  config.env = std::move(env);
  service.config = ServiceConfig(std::move(config));
  return service;
}

Service static_service(std::string name, std::string source, std::uint16_t port) {
  Service service;
  service.name = std::move(name);
  service.source = std::move(source);
  ServiceConfig::Static config;
  config.port = port;
  service.config = ServiceConfig(std::move(config));
  return service;
}

InstanceMarker binary_marker(const std::string& name, std::uint32_t pid, std::optional<std::uint16_t> port,
                             doc::UtcTime started_at = doc::utc_now()) {
  InstanceMarker marker;
  marker.service_name = name;
  marker.service_type = "binary";
  marker.service_runtime_hash = "hash";
  ProcessInfo process;
  process.pid = pid;
  process.port = port;
  process.binary_path = "/nowhere/" + name;
  process.started_at = started_at;
  marker.process = process;
  marker.created_at = marker.updated_at = doc::utc_now();
  return marker;
}

// A script service: starts, reports on both streams, leaves two children (one of them detached
// from it) and has a third child bind the port given as its first argument.
constexpr char kForkerScript[] = R"(#!/bin/sh
echo "starting $GREETING"
echo "to stderr" >&2
sleep 300 &
( sleep 301 & )
port="$1"
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen()
print("listening", flush=True)
time.sleep(300)
' "$port"
)";

// ---- Fixture --------------------------------------------------------------------------------------

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    data_dir_ = tmp_.path() / "data";
    cache_dir_ = tmp_.path() / "cache";
    fs::create_directories(data_dir_);
    auto created = InstanceStore::create(data_dir_);
    EXPECT_TRUE(created.ok());
    store_ = created.value();
    controller_ = std::make_shared<ServiceController>(store_, data_dir_, cache_dir_);
  }

  ~ControllerTest() override {
    for (auto pid : cleanup_) (void)platform::kill_process_tree(pid);
    runtime_.stop();
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  // Waits until the service's artifact is extracted (starting its download).
  std::optional<fs::path> await_artifact(const Service& service, std::chrono::milliseconds limit = 10s) {
    std::optional<fs::path> path;
    eventually(
        [&] {
          auto ready = run(controller_->ensure_downloaded(service));
          if (ready) path = ready.value();
          return ready.ok();
        },
        limit);
    return path;
  }

  Result<ServiceInstance> start(const Service& service) {
    EXPECT_TRUE(await_artifact(service)) << service.name;
    auto started = run(controller_->start_service(service));
    if (started && started->status.pid) cleanup_.push_back(*started->status.pid);
    return started;
  }

  Result<void> stop(const Service& service, std::chrono::nanoseconds forced = 30s) {
    return run(controller_->stop_service(service, forced));
  }

  std::optional<InstanceMarker> marker(const std::string& name) {
    auto loaded = store_->load_marker(name);
    return loaded ? loaded.value() : std::nullopt;
  }

  std::vector<std::string> messages(level_enum level) const {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      if (r.target == kTarget && r.level == level) out.push_back(r.message);
    }
    return out;
  }

  bool logged(level_enum level, const std::string& message) const { return capture_.contains(kTarget, level, message); }

  logging::Capture capture_;
  TempDir tmp_;
  fs::path data_dir_;
  fs::path cache_dir_;
  async::Runtime runtime_;
  std::shared_ptr<InstanceStore> store_;
  std::shared_ptr<ServiceController> controller_;
  std::vector<std::uint32_t> cleanup_;
};

// ---- Binary services ----------------------------------------------------------------------------------

TEST_F(ControllerTest, BinaryServiceRunsLogsAndStopsWithItsWholeSession) {
  auto archive = make_tar_gz(tmp_.path(), "forker", {{"bin/forker", kForkerScript, kExecutable}});
  const std::uint16_t port = free_port();
  Service service =
      binary_service("forker", archive.string(), "bin/forker", port, {std::to_string(port)}, {{"GREETING", "hello"}});

  auto first = run(controller_->ensure_downloaded(service));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), "Service 'forker' error: Download started in background");
  // The archive is used where it lies: nothing is copied into the cache.
  auto extracted = await_artifact(service);
  ASSERT_TRUE(extracted);
  EXPECT_EQ(*extracted, cache_dir_ / "services" / "forker" / service.source_hash() / "extracted");
  EXPECT_FALSE(fs::exists(extracted->parent_path() / "forker.tar.gz"));

  auto started = start(service);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  const std::uint32_t pid = started->status.pid.value();
  EXPECT_EQ(started->status.state, ServiceState::Running);
  EXPECT_EQ(started->status.port, port);
  EXPECT_FALSE(started->status.health.next_check);

  // The marker records the process as spawned: its own variables only.
  auto recorded = marker("forker");
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(recorded->process);
  EXPECT_EQ(recorded->service_type, "binary");
  EXPECT_EQ(recorded->service_runtime_hash, service.runtime_hash());
  EXPECT_EQ(recorded->process->pid, pid);
  EXPECT_EQ(recorded->process->binary_path, *extracted / "bin/forker");
  EXPECT_EQ(recorded->process->env, (std::map<std::string, std::string>{{"GREETING", "hello"}}));
  EXPECT_EQ(recorded->process->args, std::vector<std::string>{std::to_string(port)});
  EXPECT_TRUE(recorded->health.next_check);

  const fs::path dir = data_dir_ / "services" / "forker";
  ASSERT_TRUE(eventually([&] { return read_file(dir / "stdout.log").find("listening\n") != std::string::npos; }));
  EXPECT_EQ(read_file(dir / "stdout.log"), "starting hello\nlistening\n");
  EXPECT_TRUE(eventually([&] { return read_file(dir / "stderr.log") == "to stderr\n"; }));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "stdout.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The service leads its own session: the script, its two children and the detached one.
  EXPECT_GE(session_members(pid).size(), 4u);
  EXPECT_TRUE(port_in_use(port));

  auto stopped = stop(service);
  ASSERT_TRUE(stopped.ok()) << stopped.error().to_string();
  EXPECT_TRUE(eventually([&] { return session_members(pid).empty(); }));
  EXPECT_FALSE(port_in_use(port));
  EXPECT_FALSE(marker("forker"));
  EXPECT_TRUE(
      logged(level_enum::debug, "Stopping service 'forker' with timeout: service=5s, forced=30s, effective=5s"));
  EXPECT_TRUE(logged(level_enum::info, "Service 'forker' stopped successfully"));

  // The logs stay, and a second stop finds nothing to do.
  EXPECT_TRUE(fs::exists(dir / "stdout.log"));
  ASSERT_TRUE(stop(service).ok());
  EXPECT_TRUE(logged(level_enum::info,
                     "Port " + std::to_string(port) + " not in use. Service 'forker' appears already stopped."));
}

TEST_F(ControllerTest, StartFailuresNameTheirCause) {
  auto archive = make_tar_gz(tmp_.path(), "tools",
                             {{"bin/run", "#!/bin/sh\nexec sleep 300\n", kExecutable}, {"bin/data", "not a program"}});
  Listener taken;
  Listener claimed;
  auto other = binary_marker("api", 999'999, claimed.port());
  ASSERT_TRUE(store_->save_marker(other).ok());
  const fs::path extracted = *await_artifact(binary_service("svc", archive.string(), "bin/run"));

  struct Case {
    const char* label;
    Service service;
    std::string error;
  };
  const std::string port_text = std::to_string(taken.port());
  std::vector<Case> cases = {
      {"port held by an unknown process", binary_service("svc", archive.string(), "bin/run", taken.port()),
       "Service 'svc' error: Port " + port_text + " is already in use by an unknown process"},
      {"port claimed by a marker", binary_service("svc", archive.string(), "bin/run", claimed.port()),
       "Service 'svc' error: Port " + std::to_string(claimed.port()) + " is already in use by service 'api'"},
      {"no binary", binary_service("svc", archive.string(), std::nullopt),
       "Service 'svc' error: Binary service has no binary specified"},
      {"binary missing", binary_service("svc", archive.string(), "bin/nope"),
       "File system error at '" + (extracted / "bin/nope").string() + "': Binary 'bin/nope' not found"},
      {"binary outside the archive", binary_service("svc", archive.string(), "../../../../bin/sh"),
       "Service 'svc' error: Binary '../../../../bin/sh' must name a file inside the service's archive"},
      {"absolute binary", binary_service("svc", archive.string(), "/bin/sh"),
       "Service 'svc' error: Binary '/bin/sh' must name a file inside the service's archive"},
      {"not a program", binary_service("svc", archive.string(), "bin/data"),
       "Service 'svc' error: Failed to spawn process: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto started = run(controller_->start_service(c.service));
    ASSERT_FALSE(started.ok()) << c.label;
    EXPECT_EQ(started.error().to_string(), c.error) << c.label;
  }
  EXPECT_FALSE(marker("svc"));
  // The spawn failure left the two live log files.
  EXPECT_TRUE(fs::exists(data_dir_ / "services" / "svc" / "stdout.log"));
  EXPECT_TRUE(fs::exists(data_dir_ / "services" / "svc" / "stderr.log"));
}

TEST_F(ControllerTest, FailedMarkerSaveEndsWhatTheStartBegan) {
  auto archive =
      make_tar_gz(tmp_.path(), "keeper",
                  {{"bin/keeper", "#!/bin/sh\nsleep 300\n", kExecutable}, {"site/index.html", "<h1>site</h1>"}});
  // A directory where the marker file belongs makes every save fail.
  for (const char* name : {"keeper", "site"}) {
    fs::create_directories(data_dir_ / "services" / name / "instance.json" / "blocker");
  }
  const fs::path service_dir = data_dir_ / "services" / "keeper";
  Service binary = binary_service("keeper", archive.string(), "bin/keeper");
  ASSERT_TRUE(await_artifact(binary));
  auto started = run(controller_->start_service(binary));
  ASSERT_FALSE(started.ok());
  // No process keeps running unrecorded in the service's directory.
  auto running_there = [&] {
    for (const auto& p : platform::list_processes()) {
      std::error_code ec;
      auto cwd = fs::read_symlink("/proc/" + std::to_string(p.pid) + "/cwd", ec);
      if (!ec && cwd == service_dir && p.state != 'Z') return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return !running_there(); }));

  const std::uint16_t port = free_port();
  Service site = static_service("site", archive.string(), port);
  ASSERT_TRUE(await_artifact(site));
  started = run(controller_->start_service(site));
  ASSERT_FALSE(started.ok());
  EXPECT_FALSE(run(controller_->has_static_server("site")));
  EXPECT_TRUE(eventually([&] { return !port_in_use(port); }));
}

TEST_F(ControllerTest, OutputIsCapturedByteExactAndRotated) {
  // 25 MiB in 1 KiB lines, then CR LF pairs, a lone CR and a last line without a line feed.
  constexpr char kTalker[] = R"(#!/usr/bin/python3
import sys
sys.stdout.write(("x" * 1023 + "\n") * 25600)
sys.stdout.write("a\r\nb\rc\nlast")
sys.stdout.flush()
sys.stderr.buffer.write(b"\xff broken utf-8 kept\n")
)";
  auto archive = make_tar_gz(tmp_.path(), "talker", {{"talker", kTalker, kExecutable}});
  Service service = binary_service("talker", archive.string(), "talker");
  auto started = start(service);
  ASSERT_TRUE(started.ok()) << started.error().to_string();

  const fs::path dir = data_dir_ / "services" / "talker";
  const std::uint64_t limit = controller_->log_max_bytes();
  const std::string tail = "a\nb\rc\nlast\n";
  const std::uint64_t total = 25600u * 1024u + tail.size();
  auto size_of = [](const fs::path& p) {
    std::error_code ec;
    auto s = fs::file_size(p, ec);
    return ec ? 0 : s;
  };
  auto captured = [&] {
    return size_of(dir / "stdout.log") + size_of(dir / "stdout.log.1") + size_of(dir / "stdout.log.2");
  };
  ASSERT_TRUE(eventually([&] { return captured() == total; }, 20s)) << captured();
  EXPECT_EQ(size_of(dir / "stdout.log.2"), limit);
  EXPECT_EQ(size_of(dir / "stdout.log.1"), limit);
  EXPECT_FALSE(fs::exists(dir / "stdout.log.3"));
  std::string live = read_file(dir / "stdout.log");
  EXPECT_EQ(live.size(), total - 2 * limit);
  EXPECT_TRUE(live.ends_with("\n" + tail));
  EXPECT_TRUE(eventually([&] { return read_file(dir / "stderr.log") == "\xff broken utf-8 kept\n"; }));
}

// ---- Kill safety -----------------------------------------------------------------------------------------

TEST_F(ControllerTest, MarkerPidsThatAreNotTheServiceKillNothing) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/sleep";
  options.args = {"300"};
  auto bystander = platform::spawn_process(options);
  ASSERT_TRUE(bystander.ok());
  const std::uint32_t other = bystander->pid();
  cleanup_.push_back(other);
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());

  struct Case {
    const char* label;
    std::uint32_t pid;
    doc::UtcTime started_at;
  };
  const std::vector<Case> cases = {
      {"pid 0", 0, doc::utc_now()},
      {"largest pid", 4294967295u, doc::utc_now()},
      {"pid 1", 1, doc::utc_now()},
      {"our own pid", self, doc::utc_now()},
      // The pid is another program's now: it started at another time than the recorded instance,
      // and the session it leads is its own, not the service's.
      {"a process started at another time", other, doc::utc_now() - std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    capture_.clear();
    ASSERT_TRUE(store_->save_marker(binary_marker("web", c.pid, std::nullopt, c.started_at)).ok()) << c.label;
    auto stopped = stop(binary_service("web", "/nowhere.tar.gz", "x"));
    ASSERT_TRUE(stopped.ok()) << c.label << ": " << stopped.error().to_string();
    EXPECT_TRUE(platform::is_process_alive(other)) << c.label;
    EXPECT_FALSE(marker("web")) << c.label;
  }
  (void)bystander->try_wait();
}

TEST_F(ControllerTest, MarkerStaysWhenThePortIsNotReleased) {
  Listener held;
  const std::string port = std::to_string(held.port());
  const std::string self = std::to_string(::getpid());
  ASSERT_TRUE(store_->save_marker(binary_marker("web", ::getpid(), held.port())).ok());
  auto stopped = stop(binary_service("web", "/web.tar.gz", "web", held.port()));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(),
            "Service 'web' error: Port " + port + " not released after stop: " + "Operation timed out: Port " + port +
                " not released after 5s " + "(still owned by PID " + self + "). Marker preserved for retry.");
  EXPECT_TRUE(marker("web"));
}

TEST_F(ControllerTest, PortWaitNamesTheOwnerAfterItsLimit) {
  Listener held;
  auto waited = run(controller_->wait_for_port_release(held.port(), 300ms));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().to_string(), "Operation timed out: Port " + std::to_string(held.port()) +
                                            " not released after 300ms (still owned by PID " +
                                            std::to_string(::getpid()) + ")");
  auto owner = run(ServiceController::find_pid_on_port(held.port()));
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner.value(), static_cast<std::uint32_t>(::getpid()));

  const std::uint16_t port = free_port();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(controller_->wait_for_port_release(port, 5s)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(logged(level_enum::debug, "Port " + std::to_string(port) + " successfully released"));
}

TEST(ShortDuration, Forms) {
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  };
  const Case cases[] = {
      {5s, "5s"},         {30s, "30s"}, {0s, "0s"},     {1500ms, "1.5s"}, {250ms, "250ms"},
      {1250us, "1.25ms"}, {1us, "1µs"}, {40ns, "40ns"}, {3723s, "3723s"}, {1000001ns, "1.000001ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_duration(c.duration), c.text);
}

// ---- Static services -------------------------------------------------------------------------------------

TEST_F(ControllerTest, StaticServiceServesAndStops) {
  auto archive = make_tar_gz(tmp_.path(), "site", {{"index.html", "<h1>hello</h1>"}});
  const std::uint16_t port = free_port();
  Service service = static_service("site", archive.string(), port);
  service.health_check.delay = "30s";

  auto started = start(service);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  EXPECT_EQ(started->status.state, ServiceState::Running);
  EXPECT_EQ(started->status.port, port);
  EXPECT_FALSE(started->status.pid);
  EXPECT_TRUE(run(controller_->has_static_server("site")));
  auto page = test::fetch("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>hello</h1>");

  auto recorded = marker("site");
  ASSERT_TRUE(recorded && recorded->static_info);
  EXPECT_EQ(recorded->static_info->port, port);
  EXPECT_EQ(recorded->static_info->root_path, "/");
  auto delay = *recorded->health.next_check - recorded->static_info->mounted_at;
  EXPECT_GE(delay, 30s);
  EXPECT_LT(delay, 31s);

  // Its own server holds the port: a second start names the service.
  auto again = run(controller_->start_service(service));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(),
            "Service 'site' error: Port " + std::to_string(port) + " is already in use by service 'site'");

  ASSERT_TRUE(stop(service).ok());
  EXPECT_FALSE(run(controller_->has_static_server("site")));
  EXPECT_FALSE(port_in_use(port));
  EXPECT_FALSE(marker("site"));
  EXPECT_TRUE(logged(level_enum::info, "Shutting down static service 'site' on port " + std::to_string(port)));
  EXPECT_TRUE(logged(level_enum::debug, "Static server 'site' shut down cleanly"));
}

TEST_F(ControllerTest, StaticSiteWithoutMarkerIsShutDownNotKilled) {
  auto archive = make_tar_gz(tmp_.path(), "site", {{"index.html", "<h1>hello</h1>"}});
  const std::uint16_t port = free_port();
  Service service = static_service("site", archive.string(), port);
  ASSERT_TRUE(start(service).ok());
  ASSERT_TRUE(store_->delete_marker("site").ok());

  // The port's owner is this very process: the registered server is shut down instead.
  auto stopped = stop(service);
  ASSERT_TRUE(stopped.ok()) << stopped.error().to_string();
  EXPECT_FALSE(port_in_use(port));
  EXPECT_FALSE(run(controller_->has_static_server("site")));
  EXPECT_TRUE(logged(level_enum::info, "Service 'site' stopped successfully (no marker)"));
}

// ---- Artifact cache and downloads ------------------------------------------------------------------------

TEST_F(ControllerTest, DownloadFailuresAreRecordedAndLeaveNoArchive) {
  HttpPeer peer;
  peer.route("/cut.tar.gz", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\nonly a little"});
  struct Case {
    const char* label;
    std::string path;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"not found", "/missing.tar.gz", "Network error: HTTP 404 Not Found from '" + peer.url("/missing.tar.gz") + "'"},
      {"cut body", "/cut.tar.gz", "Network error: Failed to read response from '" + peer.url("/cut.tar.gz") + "': "},
      {"decoded name leaves the directory", "/x/%2e%2e", "Invalid archive file name in source: '%2e%2e'"},
      {"local path that does not exist", "", ""},
  };
  const fs::path missing_local = tmp_.path() / "nowhere" / "app.tar.gz";
  for (auto c : cases) {
    std::string source = peer.url(c.path);
    if (c.path.empty()) {
      source = missing_local.string();
      c.error_prefix = "Local archive '" + source + "' is not available: No such file or directory (os error 2)";
    }
    Service service = binary_service("dl", source, "x");
    auto first = run(controller_->ensure_downloaded(service));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().to_string(), "Service 'dl' error: Download started in background") << c.label;
    ASSERT_TRUE(eventually([&] { return !run(controller_->is_downloading("dl")); })) << c.label;
    auto state = run(controller_->download_state("dl"));
    ASSERT_TRUE(state && state->kind() == DownloadState::Kind::Failed) << c.label;
    if (c.error_prefix.ends_with(": ")) {
      EXPECT_TRUE(state->error().starts_with(c.error_prefix)) << state->error();
    } else {
      EXPECT_EQ(state->error(), c.error_prefix);
    }
    EXPECT_TRUE(fs::is_empty(controller_->artifact_dir(service))) << c.label;
    EXPECT_TRUE(logged(level_enum::warn, "Download failed for service 'dl': " + state->error())) << c.label;
    // The next call tries again.
    auto retry = run(controller_->ensure_downloaded(service));
    EXPECT_EQ(retry.error().to_string(), "Service 'dl' error: Download started in background") << c.label;
    ASSERT_TRUE(eventually([&] { return !run(controller_->is_downloading("dl")); })) << c.label;
    run(controller_->clear_download_state("dl"));
  }
}

TEST_F(ControllerTest, SignedArtifactUrlDeploysUnderThePathsName) {
  auto archive = make_tar_gz(tmp_.path(), "site", {{"index.html", "<h1>signed</h1>"}});
  HttpPeer peer;
  const std::string target = "/releases/site.tar.gz?v=1&sig=s3cret#part";
  peer.route("/releases/site.tar.gz?v=1&sig=s3cret", {http_answer(200, "OK", read_file(archive)), false});
  const std::uint16_t port = free_port();
  Service service = static_service("site", "http://user:pa55@127.0.0.1:" + std::to_string(peer.port()) + target, port);

  auto started = start(service);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  EXPECT_EQ(test::fetch("http://127.0.0.1:" + std::to_string(port) + "/").body, "<h1>signed</h1>");
  const fs::path stored = controller_->artifact_dir(service) / "site.tar.gz";
  EXPECT_TRUE(fs::is_regular_file(stored));
  EXPECT_TRUE(logged(level_enum::info, "Downloaded archive for service 'site' to: " + stored.string()));
  for (const auto& r : capture_.records()) {
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("pa55"), std::string::npos) << r.message;
  }
  ASSERT_TRUE(stop(service).ok());
}

TEST_F(ControllerTest, AbortEndsEveryDownloadAndTheNextStartTriesAgain) {
  // Two transfers at once against a server that answers a little and then stalls.
  controller_ = std::make_shared<ServiceController>(store_, data_dir_, cache_dir_, 2);
  auto archive = make_tar_gz(tmp_.path(), "app", {{"index.html", "ok"}});
  HttpPeer peer;
  peer.route("/app.tar.gz", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nslow", true});
  std::vector<Service> services;
  for (int i = 0; i < 5; ++i) {
    services.push_back(static_service("s" + std::to_string(i), peer.url("/app.tar.gz"), free_port()));
    EXPECT_EQ(run(controller_->ensure_downloaded(services.back())).error().to_string(),
              "Service 's" + std::to_string(i) + "' error: Download started in background");
  }
  ASSERT_TRUE(eventually([&] { return peer.requests().size() == 2; }));
  // The others wait their turn.
  EXPECT_EQ(peer.requests().size(), 2u);

  controller_->abort_downloads();
  for (const auto& service : services) {
    ASSERT_TRUE(eventually([&] { return !run(controller_->is_downloading(service.name)); })) << service.name;
    auto state = run(controller_->download_state(service.name));
    ASSERT_TRUE(state && state->kind() == DownloadState::Kind::Failed) << service.name;
    EXPECT_TRUE(state->error().ends_with("the transfer was cancelled")) << state->error();
    EXPECT_TRUE(fs::is_empty(controller_->artifact_dir(service))) << service.name;
  }
  EXPECT_EQ(peer.requests().size(), 2u);

  // A later start downloads again.
  peer.route("/app.tar.gz", {http_answer(200, "OK", read_file(archive)), false});
  EXPECT_TRUE(await_artifact(services.front()));
}

// Archives are fetched and unpacked by the helper program: a decoder fault on a hostile archive
// ends the helper, never this process, and this process never maps the HTTP or archive libraries.
TEST_F(ControllerTest, DownloadsRunInTheHelperWhoseCrashIsAFailedDownload) {
  auto archive = make_tar_gz(tmp_.path(), "app", {{"index.html", "ok"}});
  HttpPeer peer;
  peer.route("/app.tar.gz", {http_answer(200, "OK", read_file(archive)), false});
  Service service = static_service("site", peer.url("/app.tar.gz"), free_port());

  const fs::path crashing = tmp_.path() / "crashing-helper";
  std::ofstream(crashing) << "#!/bin/sh\nkill -SEGV $$\n";
  fs::permissions(crashing, fs::perms::owner_all);
  ::setenv("ORVANTA_FETCH_HELPER", crashing.c_str(), 1);
  EXPECT_EQ(run(controller_->ensure_downloaded(service)).error().to_string(),
            "Service 'site' error: Download started in background");
  ASSERT_TRUE(eventually([&] { return !run(controller_->is_downloading("site")); }));
  ::unsetenv("ORVANTA_FETCH_HELPER");
  auto state = run(controller_->download_state("site"));
  ASSERT_TRUE(state && state->kind() == DownloadState::Kind::Failed);
  EXPECT_EQ(state->error(), "Download task failed: orvanta-fetch killed by signal 11");
  EXPECT_TRUE(logged(level_enum::warn, "Download failed for service 'site': " + state->error()));
  run(controller_->clear_download_state("site"));

  auto extracted = await_artifact(service);
  ASSERT_TRUE(extracted);
  EXPECT_EQ(read_file(*extracted / "index.html"), "ok");
  const std::string maps = read_file("/proc/self/maps");
  for (const char* library : {"libcurl", "libarchive", "libzip", "libssl", "libcrypto"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
}

// A failure text naming a file whose name is not UTF-8 still arrives whole, the bytes shown as U+FFFD.
TEST_F(ControllerTest, AFailureAboutANameThatIsNotUtf8ArrivesWhole) {
  HttpPeer peer;
  peer.route("/%ff.bin", {http_answer(200, "OK", "not an archive"), false});
  Service service = static_service("odd", peer.url("/%ff.bin"), free_port());
  EXPECT_FALSE(run(controller_->ensure_downloaded(service)).ok());
  ASSERT_TRUE(eventually([&] { return !run(controller_->is_downloading("odd")); }));
  auto state = run(controller_->download_state("odd"));
  ASSERT_TRUE(state && state->kind() == DownloadState::Kind::Failed);
  EXPECT_EQ(state->error(), "Unsupported archive format: \xEF\xBF\xBD.bin");
  EXPECT_TRUE(logged(level_enum::warn, "Extraction failed for service 'odd': " + state->error()));
}

TEST_F(ControllerTest, ConcurrentCallsStartOneDownload) {
  auto archive = make_tar_gz(tmp_.path(), "app", {{"bin/app", "#!/bin/sh\n", kExecutable}});
  HttpPeer peer;
  peer.route("/app.tar.gz", {http_answer(200, "OK", read_file(archive)), false, 300ms});
  Service service = binary_service("app", peer.url("/app.tar.gz"), "bin/app");

  auto calls = [](std::shared_ptr<ServiceController> controller,
                  Service service) -> asio::awaitable<std::vector<std::string>> {
    std::vector<int> ten(10);
    auto one = [&](int) -> asio::awaitable<std::string> {
      auto result = co_await controller->ensure_downloaded(service);
      co_return result ? std::string("ok") : result.error().message();
    };
    co_return co_await async::bounded_unordered(ten, 10, one);
  };
  auto results = run(calls(controller_, service));
  EXPECT_EQ(std::count(results.begin(), results.end(), "Download started in background"), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), "Download in progress"), 9);
  EXPECT_TRUE(run(controller_->is_downloading("app")));

  auto extracted = await_artifact(service);
  ASSERT_TRUE(extracted);
  EXPECT_TRUE(fs::exists(*extracted / "bin/app"));
  EXPECT_TRUE(fs::exists(controller_->artifact_dir(service) / "app.tar.gz"));
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_FALSE(run(controller_->download_state("app")));
}

TEST_F(ControllerTest, ArtifactOfAnEarlierSourceIsNeverHandedOut) {
  auto archive = make_tar_gz(tmp_.path(), "v1", {{"bin/app", "#!/bin/sh\n", kExecutable}});
  Service v1 = binary_service("app", archive.string(), "bin/app");
  auto old_path = await_artifact(v1);
  ASSERT_TRUE(old_path);

  // A download of the old source finished while the service moved on to a new one.
  HttpPeer peer;
  Service v2 = binary_service("app", peer.url("/v2.tar.gz"), "bin/app");
  run(controller_->set_download_state("app", DownloadState::completed(*old_path)));
  auto result = run(controller_->ensure_downloaded(v2));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Download started in background");
  EXPECT_NE(controller_->artifact_dir(v2), controller_->artifact_dir(v1));
  EXPECT_TRUE(eventually([&] { return !run(controller_->is_downloading("app")); }));
  // The old artifact stays on disk.
  EXPECT_TRUE(fs::exists(*old_path));
}

TEST_F(ControllerTest, CacheDirectoryThatCannotBeCreatedIsRecorded) {
  Service service = binary_service("app", "/app.tar.gz", "app");
  fs::create_directories(cache_dir_ / "services");
  std::ofstream(cache_dir_ / "services" / "app") << "in the way";
  auto result = run(controller_->ensure_downloaded(service));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "File system error at '" + controller_->artifact_dir(service).string() +
                                            "': Failed to create cache directory: Not a directory (os error 20)");
  auto state = run(controller_->download_state("app"));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, DownloadState::failed("Not a directory (os error 20)"));
  for (const auto& message : messages(level_enum::info)) EXPECT_FALSE(message.starts_with("Downloading service"));
}

TEST_F(ControllerTest, NamesThatAreNotOnePathComponentAreRefused) {
  for (std::string name : {"", ".", "..", "a/b", "a\\b", "c:d"}) {
    auto result = run(controller_->ensure_downloaded(binary_service(name, "/x.tar.gz", "x")));
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().kind(), OrchestratorError::Kind::Service) << name;
    EXPECT_EQ(result.error().subject(), name);
  }
  EXPECT_FALSE(fs::exists(cache_dir_));
}

// ---- Services outlive the orchestrator -----------------------------------------------------------------

// Runs as the forked "orchestrator": starts the service, reports its pid on `report`, then waits
// to be killed. Never returns.
[[noreturn]] void run_orchestrator(const fs::path& dir, const Service& service, int report) {
  std::uint32_t pid = 0;
  {
    async::Runtime runtime;
    auto store = InstanceStore::create(dir / "data");
    if (!store) ::_exit(2);
    ServiceController controller(store.value(), dir / "data", dir / "cache");
    for (int attempt = 0; attempt < 500 && pid == 0; ++attempt) {
      auto started = runtime.block_on(controller.start_service(service));
      if (started) {
        pid = *started->status.pid;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    if (pid == 0) ::_exit(3);
    (void)!::write(report, &pid, sizeof pid);
    for (;;) ::pause();
  }
}

TEST(ControllerOrphan, ServiceOutlivesKilledOrchestratorWithOnlyStandardDescriptors) {
  TempDir tmp;
  // A real program under the service's own name (a copy of sleep).
  auto archive = make_tar_gz(tmp.path(), "orphan", {{"bin/orphan", read_file("/usr/bin/sleep"), kExecutable}});
  Service service = binary_service("orphan", archive.string(), "bin/orphan", std::nullopt, {"300"});
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t orchestrator = ::fork();
  ASSERT_GE(orchestrator, 0);
  if (orchestrator == 0) {
    ::close(report[0]);
    run_orchestrator(tmp.path(), service, report[1]);
  }
  ::close(report[1]);
  std::uint32_t pid = 0;
  pollfd pfd{report[0], POLLIN, 0};
  if (::poll(&pfd, 1, 20'000) > 0) (void)!::read(report[0], &pid, sizeof pid);
  ::close(report[0]);
  ::kill(orchestrator, SIGKILL);
  ::waitpid(orchestrator, nullptr, 0);
  ASSERT_NE(pid, 0u) << "the orchestrator did not start the service";

  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(platform::is_process_alive(pid));
  EXPECT_EQ(open_descriptors(pid), (std::set<std::string>{"0", "1", "2"}));
  auto killed = platform::kill_process_tree(pid);
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->outcome, platform::KillOutcome::Killed);
}

}  // namespace
}  // namespace orvanta::reconciler
