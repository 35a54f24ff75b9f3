// Supervision of real service shapes by the built runner: interpreters, wrapper scripts, double
// forks and processes that ignore SIGTERM, through stops, restarts, manifest changes, the runner's
// own SIGTERM and a kill -9 of the runner followed by a new one. Every test counts the processes
// that carry the services' instance tokens afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "api/handlers/api_fixture.h"
#include "api/handlers/runner_support.h"
#include "support/http_peer.h"
#include "manifest/hashes.h"
#include "reconciler/store.h"
#include "utils/platform.h"

namespace orvanta::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::free_port;

// A TCP server: binds the port given first (SO_REUSEPORT with "reuseport"), prints a line every
// half second with "chatty", ignores SIGTERM with "stubborn".
constexpr char kServerPy[] = R"(import signal, socket, sys, time
args = sys.argv[2:]
if "stubborn" in args:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if "reuseport" in args:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen(16)
s.settimeout(0.5)
n = 0
while True:
    try:
        c, _ = s.accept()
        c.close()
    except socket.timeout:
        pass
    if "chatty" in args:
        n += 1
        print("line", n, flush=True)
)";

// The same server as a plain compiled program.
constexpr char kServerC[] = R"(#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
int main(int argc, char** argv) {
  int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons(atoi(argv[1]));
  if (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 16) != 0) return 1;
  for (;;) { int c = accept(s, 0, 0); if (c >= 0) close(c); }
}
)";

// The shapes real services have, each a script (or program) in bin/ of one archive.
struct Shape {
  // The name serves both as the service name and as the file name under bin/.
  std::string name;
  std::string script;  // empty: bin/<name> is the compiled server
  // How many live processes the shape has once it is up. Tests compare it for equality, so a
  // missing process and a surplus one both fail.
  std::size_t processes;
};

// The counts follow from the scripts. An exec replaces the shell, which leaves 1 process. In the
// wrapper, the trailing "true" keeps both shells waiting, so outer shell, inner shell and Python
// make 3. In the double fork, the subshell exits at once and leaves Python without its parent,
// while the main shell becomes sleep, which makes 2.
std::vector<Shape> shapes() {
  // The server is found beside the script through $0, so the command does not depend on the
  // working directory. The wrapper passes that directory on as $0 of its inner shell and the port
  // as $1.
  const std::string py = "/usr/bin/python3 \"$(dirname \"$0\")/server.py\"";
  return {
      {"sup-binary", "", 1},
      {"sup-python", "exec " + py + " \"$1\"", 1},
      {"sup-wrapper",
       "d=$(dirname \"$0\"); /bin/sh -c '/usr/bin/python3 \"$0/server.py\" \"$1\"; true' \"$d\" \"$1\"; true", 3},
      {"sup-double", "(" + py + " \"$1\" &); exec sleep 100000", 2},
      {"sup-stubborn", "exec " + py + " \"$1\" stubborn", 1},
  };
}

// The token every process of a service carries, as the runner derives it from its data directory.
std::string token_of(const fs::path& data_dir, const std::string& name) {
  // The path is made absolute and its links are resolved before hashing, so different spellings of
  // one directory give one token. The weak form also accepts a directory that does not exist yet.
  std::string canonical = fs::weakly_canonical(fs::absolute(data_dir)).native();
  return manifest::sha256_hex(canonical).substr(0, 16) + "/" + name;
}

std::set<std::uint32_t> carriers(const fs::path& data_dir, const std::string& name) {
  std::set<std::uint32_t> out;
  const std::string token = token_of(data_dir, name);
  // TearDown calls the same lookup with just the start of a token, so the result can hold more
  // than this service. The exact comparison keeps a service such as "dl10" from being counted
  // under "dl1".
  for (const auto& [pid, value] : platform::processes_with_token(token)) {
    if (value == token) out.insert(pid);
  }
  return out;
}

// Each test gets its own temp directory and an archive with all the service programs. A test
// writes a manifest with service_json and manifest_file, starts a runner on it, and then judges
// the result from three sides: the marker files in the data directory, the processes carrying the
// tokens, and the API. The data directory outlives a runner, so a second start_runner in the same
// test meets the state left by the first.
class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    data_ = tmp_.path() / "data";
    cache_ = tmp_.path() / "cache";
    fs::path staging = tmp_.path() / "staging";
    fs::create_directories(staging / "bin");
    // The streams here are temporaries that close at the end of their statement, so the files are
    // complete on disk before cc and tar read them.
    std::ofstream(staging / "bin/server.py") << kServerPy;
    std::ofstream(tmp_.path() / "server.c") << kServerC;
    auto cc = test::run_command(
        {"cc", "-O1", "-o", (staging / "bin/sup-binary").string(), (tmp_.path() / "server.c").string()});
    ASSERT_EQ(cc.exit_code, 0) << cc.err;
    for (const auto& shape : shapes()) {
      // The shape without a script is the program compiled above, which is already in place under
      // its own name.
      if (shape.script.empty()) continue;
      fs::path script = staging / "bin" / shape.name;
      std::ofstream(script) << "#!/bin/sh\n" << shape.script << "\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    fs::path chatty = staging / "bin/chatty";
    std::ofstream(chatty) << "#!/bin/sh\nexec /usr/bin/python3 \"$(dirname \"$0\")/server.py\" \"$1\" chatty\n";
    fs::permissions(chatty, fs::perms::owner_all);
    // With SO_REUSEPORT two instances can listen on one port together, so a second one started by
    // mistake would stay alive and be counted instead of failing at its bind.
    fs::path reuse = staging / "bin/reuse";
    std::ofstream(reuse) << "#!/bin/sh\nexec /usr/bin/python3 \"$(dirname \"$0\")/server.py\" \"$1\" reuseport\n";
    fs::permissions(reuse, fs::perms::owner_all);
    // This one never serves: it writes to stderr and exits with code 3, which the test of
    // exhausted restarts looks for in the API.
    fs::path failing = staging / "bin/failing";
    std::ofstream(failing) << "#!/bin/sh\necho giving up >&2\nexit 3\n";
    fs::permissions(failing, fs::perms::owner_all);
    archive_ = tmp_.path() / "services.tar.gz";
    auto tar = test::run_command({"tar", "-czf", archive_.string(), "-C", staging.string(), "."});
    ASSERT_EQ(tar.exit_code, 0) << tar.err;
  }

  // With no name, token_of yields 17 characters, 16 hex digits and the slash. The tokens of this
  // data directory's services all begin with them, so one lookup covers every service without
  // touching those of parallel tests.
  void TearDown() override {
    // Whatever a failed test left behind goes, so no test leaks processes into the next.
    for (const auto& [pid, token] :
         platform::processes_with_token(token_of(data_, "").substr(0, 17))) {
      platform::ServiceIdentity identity{pid, std::nullopt, 5s, token};
      platform::terminate_service(identity, 0ms);
    }
  }

  std::string service_json(const std::string& name, const std::string& binary, std::uint16_t port,
                           const std::string& extra = "") const {
    // The port is written twice, as the declared port and as the argument the script binds, and
    // the two must agree for the TCP health check to succeed. The extra text goes inside the
    // service object, so it must begin with a comma, as in ,"restart":{...}. The 2 second shutdown
    // timeout keeps stops of the stubborn shape short.
    return "\"" + name + R"(":{"label":")" + name + R"(","source":")" + archive_.string() + R"(","type":"binary","binary":"bin/)" + binary +
           R"(","port":)" + std::to_string(port) + R"(,"args":[")" + std::to_string(port) +
           R"("],"shutdown_timeout":"2s","health_check":{"method":"tcp","interval":"1s"})" + extra + "}";
  }

  fs::path manifest_file(const std::vector<std::string>& services, const std::string& version = "1") {
    std::string body = R"({"version":")" + version + R"(","services":{)";
    for (std::size_t i = 0; i < services.size(); ++i) body += (i ? "," : "") + services[i];
    body += "}}";
    // The version is part of the file name, so manifest "2" is written beside manifest "1" and
    // does not replace it.
    return tmp_.write("manifest-" + version + ".json", body);
  }

  // Starts a runner and waits until it answers on its API port. A free port drawn here can be taken
  // by a parallel test before the runner binds it (and that test's runner would answer): the port
  // must be this runner's, else another port is tried.
  std::unique_ptr<Runner> start_runner(const fs::path& manifest, std::uint16_t api_port, const std::string& log) {
    // There are at most three attempts, 0 to 2. The last one returns its runner even when it did
    // not come up, after recording a failure with the log; the failure is not fatal, so the
    // calling test goes on.
    for (int attempt = 0;; ++attempt) {
      std::vector<std::string> args = {"run",          "--api-enabled",        "--api-port",
                                       std::to_string(api_port), "--data-dir", data_.string(),
                                       "--cache-dir",  cache_.string()};
      // An empty path starts the runner without a manifest option. Tests use this after a kill, so
      // that the new runner has to work from what the data directory holds.
      if (!manifest.empty()) {
        args.push_back("--manifest");
        args.push_back(manifest.string());
      }
      auto runner = std::make_unique<Runner>(args, tmp_.path() / log);
      // The address is set anew on each attempt, so post and the fetches in the tests reach the
      // runner started last.
      base_ = "http://127.0.0.1:" + std::to_string(api_port);
      const bool answers = test::eventually([&] { return test::fetch(base_ + "/livez").status == 200; }, 20s);
      // An answer on the port is not enough, since another test's runner could be giving it. The
      // pid of this runner must be among the owners of the port.
      const auto owners = platform::port_owner_pids(api_port);
      const bool ours = owners && std::find(owners->begin(), owners->end(),
                                            static_cast<std::uint32_t>(runner->pid())) != owners->end();
      if ((answers && ours) || attempt == 2) {
        EXPECT_TRUE(answers && ours) << read_file(tmp_.path() / log);
        return runner;
      }
      // The old runner must be gone before the next attempt, because a second one on the same data
      // directory is refused.
      runner->kill_hard();
      api_port = free_port();
    }
  }

  // A marker that cannot be read comes back as no marker, so callers have a single case to handle.
  std::optional<reconciler::InstanceMarker> marker(const std::string& name) const {
    auto m = reconciler::InstanceStore::read_marker_file(data_ / "services" / name / "instance.json");
    if (!m) return std::nullopt;
    return *m;
  }

  // A result of 0 stands for no marker or a marker without a process, and no real service has that
  // pid.
  std::uint32_t leader(const std::string& name) const {
    auto m = marker(name);
    return m && m->process ? m->process->pid : 0;
  }

  // Running: the marker's leader serves its port and the service has exactly `count` processes.
  bool running(const std::string& name, std::uint16_t port, std::size_t count) const {
    // The cheap checks come first, and the search through the processes runs only when the marker
    // and the port already look right. The exact count is what exposes a duplicate instance or a
    // half-started one.
    return leader(name) != 0 && test::port_accepts(port) && carriers(data_, name).size() == count;
  }

  test::CurlResponse post(const std::string& path) const { return test::fetch(base_ + path, {"-X", "POST"}); }

  test::TempDir tmp_;
  fs::path data_, cache_, archive_;
  std::string base_;
};

// The phases build on one another: the pids noted under the first runner are the proof of adoption
// under the second, and then the list of processes that the restarts must have ended. The ports
// stay the same throughout, so a process that failed to end would also get in the way of its
// successor.
TEST_F(SupervisionTest, EveryShapeThroughAdoptionRestartManifestChangeStopAndShutdown) {
  std::map<std::string, std::uint16_t> ports;
  std::vector<std::string> services;
  for (const auto& shape : shapes()) {
    ports[shape.name] = free_port();
    services.push_back(service_json(shape.name, shape.name, ports[shape.name]));
  }
  auto first = start_runner(manifest_file(services), free_port(), "runner-1.log");
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    ASSERT_TRUE(test::eventually([&] { return running(shape.name, ports[shape.name], shape.processes); }, 20s))
        << carriers(data_, shape.name).size() << "\n" << read_file(tmp_.path() / "runner-1.log");
  }
  // These pids are noted once every shape is complete. Taken earlier, the sets could miss a child
  // that had not been forked yet.
  std::map<std::string, std::set<std::uint32_t>> before;
  for (const auto& shape : shapes()) before[shape.name] = carriers(data_, shape.name);
  // A check's status is on disk before the runner can die: a crash loses only check times.
  for (const auto& shape : shapes()) {
    // Waiting for a healthy status on disk gives the check after the adoption something to find:
    // the second runner must still show the services as healthy.
    ASSERT_TRUE(test::eventually([&] {
      auto m = marker(shape.name);
      return m && m->health.status.is_healthy();
    }, 20s)) << shape.name;
  }

  // kill -9 of the runner, then a new one: every service is adopted, with the same processes.
  first->kill_hard();
  // No manifest is passed, so the services must be recognised from the data directory and their
  // tokens.
  auto second = start_runner({}, free_port(), "runner-2.log");
  std::this_thread::sleep_for(1500ms);  // a few cycles
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    // Equal sets of pids mean that nothing was restarted, lost or started twice. A new instance
    // would bring new pids even with the right count.
    EXPECT_EQ(carriers(data_, shape.name), before[shape.name]);
    EXPECT_TRUE(test::port_accepts(ports[shape.name]));
  }
  auto listed = test::fetch(base_ + "/api/services");
  for (const auto& shape : shapes()) {
    EXPECT_NE(listed.body.find(R"("state":"Running","pid":)" + std::to_string(leader(shape.name))), std::string::npos)
        << shape.name << ": " << listed.body;
    auto m = marker(shape.name);
    EXPECT_TRUE(m && m->health.status.is_healthy()) << shape.name;
  }

  // A restart ends the whole instance and starts exactly one new one.
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const std::uint32_t old_leader = leader(shape.name);
    auto restarted = post("/api/services/" + shape.name + "/restart");
    EXPECT_EQ(restarted.status, 204) << restarted.body;
    // The leader must have changed as well, because the old instance would meet the running
    // condition by itself. A leader of 0 also differs from the old one, but running rejects it.
    ASSERT_TRUE(test::eventually(
        [&] { return leader(shape.name) != old_leader && running(shape.name, ports[shape.name], shape.processes); },
        20s))
        << read_file(tmp_.path() / "runner-2.log");
    // The old set still applies here because the adoption kept the processes. It includes the
    // inner shells and the detached Python server, so the whole instance is checked and not just
    // its leader.
    for (auto pid : before[shape.name]) EXPECT_EQ(platform::process_state(pid), platform::ProcessState::Ended);
  }

  // A binary replaced by a static site on the same port: stopped as a binary, started as a site.
  const std::uint16_t site_port = ports["sup-python"];
  fs::path site_dir = tmp_.path() / "site";
  fs::create_directories(site_dir);
  std::ofstream(site_dir / "index.html") << "<h1>site</h1>";
  fs::path site_archive = tmp_.path() / "site.tar.gz";
  ASSERT_EQ(test::run_command({"tar", "-czf", site_archive.string(), "-C", site_dir.string(), "."}).exit_code, 0);
  std::vector<std::string> changed;
  for (const auto& shape : shapes()) {
    if (shape.name == "sup-python") {
      changed.push_back(R"("sup-python":{"label":"site","source":")" + site_archive.string() + R"(","type":"static","port":)" +
                        std::to_string(site_port) + "}");
    } else {
      changed.push_back(service_json(shape.name, shape.name, ports[shape.name]));
    }
  }
  // The request names a manifest file by path instead of carrying its content, so the runner reads
  // version 2 from disk.
  auto applied = test::fetch(base_ + "/api/manifest/file", {"-X", "POST", "-H", "Content-Type: application/json",
                                                            "-d", R"({"path":")" + manifest_file(changed, "2").string() + "\"}"});
  ASSERT_EQ(applied.status, 200) << applied.body;
  // The Python server closes its connections without sending anything, so this page can come only
  // from the new site, once the port has changed hands.
  ASSERT_TRUE(test::eventually(
      [&] { return test::fetch("http://127.0.0.1:" + std::to_string(site_port) + "/").body == "<h1>site</h1>"; }, 20s))
      << read_file(tmp_.path() / "runner-2.log");
  EXPECT_TRUE(carriers(data_, "sup-python").empty());

  // A stop ends every process of the service.
  auto stopped = post("/api/services/sup-wrapper/stop");
  EXPECT_EQ(stopped.status, 204) << stopped.body;
  // There is no polling here: by the time the stop is answered with 204, the processes must have
  // ended and the marker must be gone.
  EXPECT_TRUE(carriers(data_, "sup-wrapper").empty());
  EXPECT_FALSE(marker("sup-wrapper"));

  // The runner's SIGTERM leaves nothing, and says so with exit code 0.
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(60s), 0) << read_file(tmp_.path() / "runner-2.log");
  // The loop includes sup-python, whose port belongs to the static site by now, so this also
  // checks that the site has stopped listening.
  for (const auto& shape : shapes()) {
    EXPECT_TRUE(carriers(data_, shape.name).empty()) << shape.name;
    EXPECT_FALSE(test::port_accepts(ports[shape.name])) << shape.name;
  }
}

// Many restarts at once must not overlap into two instances. The service sets SO_REUSEPORT, so the
// port itself would not stop a second one.
TEST_F(SupervisionTest, ParallelRestartsLeaveExactlyOneProcess) {
  const std::uint16_t port = free_port();
  auto runner = start_runner(manifest_file({service_json("reuse", "reuse", port)}), free_port(), "runner.log");
  ASSERT_TRUE(test::eventually([&] { return running("reuse", port, 1); }, 20s)) << read_file(tmp_.path() / "runner.log");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::future<int>> restarts;
    for (int i = 0; i < 10; ++i) {
      // The async policy is needed for real overlap: with the default one, the library may put off
      // each call until get, and the restarts would run one after another.
      restarts.push_back(std::async(std::launch::async, [&] { return post("/api/services/reuse/restart").status; }));
    }
    for (auto& r : restarts) {
      const int status = r.get();
      // A restart that meets another one may be turned down with 409. Any other status counts as a
      // failure.
      EXPECT_TRUE(status == 204 || status == 409) << status;
    }
    ASSERT_TRUE(test::eventually([&] { return running("reuse", port, 1); }, 20s));
    // The short pause and the second count catch an instance that a late restart starts after the
    // first good look.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(carriers(data_, "reuse").size(), 1u);
    // The one process left must be the one the marker names. Otherwise a stray would be running
    // while the runner looked after a pid that is gone.
    EXPECT_EQ(*carriers(data_, "reuse").begin(), leader("reuse"));
  }
  runner->signal(SIGTERM);
  EXPECT_EQ(runner->wait(30s), 0);
  EXPECT_TRUE(carriers(data_, "reuse").empty());
}

// The kill can land anywhere in the start of twenty services, even between starting a process and
// recording it. Whatever the moment, the last runner must end up with exactly one process per
// service, known to its marker.
TEST_F(SupervisionTest, KillNineDuringAStartLeavesEveryProcessManaged) {
  std::vector<std::string> services;
  std::map<std::string, std::uint16_t> ports;
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("svc{:02}", i);
    ports[name] = free_port();
    services.push_back(service_json(name, "sup-python", ports[name]));
  }
  const fs::path manifest = manifest_file(services);
  // The delay is drawn anew on each run, from 0 to 1500 ms after the API first answers, so
  // repeated runs hit different moments of the start.
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each round uses the same data directory and manifest, so the second and third rounds also
    // start over the leftovers of a killed runner.
    auto runner = start_runner(manifest, free_port(), fmt::format("runner-{}.log", round));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    runner->kill_hard();
  }
  auto last = start_runner({}, free_port(), "runner-last.log");
  for (const auto& [name, port] : ports) {
    SCOPED_TRACE(name);
    // A count of 0 would mean a service was lost, and a count of 2 that an unrecorded process was
    // left running beside a new one.
    ASSERT_TRUE(test::eventually([&] { return running(name, port, 1); }, 30s))
        << carriers(data_, name).size() << "\n" << read_file(tmp_.path() / "runner-last.log");
    EXPECT_EQ(*carriers(data_, name).begin(), leader(name));
  }
  last->signal(SIGTERM);
  EXPECT_EQ(last->wait(60s), 0) << read_file(tmp_.path() / "runner-last.log");
  for (const auto& [name, port] : ports) EXPECT_TRUE(carriers(data_, name).empty()) << name;
}

TEST_F(SupervisionTest, AChattyServiceOutlivesTheRunnerAndItsLaterLinesReachItsLog) {
  const std::uint16_t port = free_port();
  auto runner = start_runner(manifest_file({service_json("chatty", "chatty", port)}), free_port(), "runner-1.log");
  ASSERT_TRUE(test::eventually([&] { return running("chatty", port, 1); }, 20s));
  const std::uint32_t pid = leader("chatty");
  const fs::path log = data_ / "services/chatty/stdout.log";
  ASSERT_TRUE(test::eventually([&] { return read_file(log).find("line 2\n") != std::string::npos; }, 10s));
  runner->kill_hard();
  // The server prints about two lines a second, so some six lines are written in this gap with no
  // runner alive.
  std::this_thread::sleep_for(3s);  // a broken pipe would have ended it by now
  ASSERT_EQ(platform::process_state(pid), platform::ProcessState::Running);

  auto next = start_runner({}, free_port(), "runner-2.log");
  ASSERT_TRUE(test::eventually([&] { return leader("chatty") == pid; }, 10s));
  // The lines written while no runner read them, and those after, all arrive in order.
  std::string text;
  ASSERT_TRUE(test::eventually(
      [&] {
        text = read_file(log);
        return text.find("line 14\n") != std::string::npos;
      },
      20s))
      << text;
  for (int n = 1; n <= 14; ++n) EXPECT_NE(text.find(fmt::format("line {}\n", n)), std::string::npos) << n;
  EXPECT_EQ(leader("chatty"), pid);
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(30s), 0);
  EXPECT_TRUE(carriers(data_, "chatty").empty());
}

// Download helpers (orvanta-fetch) of this test's cache that are still running.
std::size_t fetch_helpers(const fs::path& cache) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // Entries of /proc that are not processes have no exe link, and those of processes that end
    // during the walk disappear. Both give an error and are skipped.
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || exe.filename() != "orvanta-fetch") continue;
    // The command line is searched for the cache path, which is unique to this test's temp
    // directory, so helpers started by parallel tests are not counted.
    if (read_file(entry.path() / "cmdline").find(cache.string()) != std::string::npos) ++count;
  }
  return count;
}

// A runner that ends while its downloads stall, by SIGTERM or by kill -9, leaves no helper
// running and no partial archive in the cache.
TEST_F(SupervisionTest, ARunnerEndingDuringDownloadsLeavesNoHelperAndNoPartialFile) {
  test::HttpPeer peer;
  // The head promises 100000 bytes and 4 arrive, so a download neither completes nor fails by
  // itself, and the runner is sure to end in the middle of it.
  peer.route("/slow.tar.gz", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nslow", true});
  std::vector<std::string> services;
  for (int i = 0; i < 2; ++i) {
    const std::string name = "dl" + std::to_string(i);
    services.push_back("\"" + name + R"(":{"label":")" + name + R"(","source":")" + peer.url("/slow.tar.gz") +
                       R"(","type":"binary","binary":"bin/x"})");
  }
  const fs::path manifest = manifest_file(services);
  // Both rounds share one cache directory. The SIGTERM round must leave it without files, or the
  // count after the kill would include them.
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "kill -9" : "SIGTERM");
    auto runner = start_runner(manifest, free_port(), hard ? "runner-hard.log" : "runner-term.log");
    // Both services name the same address, and two helpers are expected all the same, one for
    // each. Ending the runner earlier could miss the download phase.
    ASSERT_TRUE(test::eventually([&] { return fetch_helpers(cache_) == 2; }, 20s));
    if (hard) {
      runner->kill_hard();
    } else {
      runner->signal(SIGTERM);
      EXPECT_EQ(runner->wait(30s), 0) << read_file(tmp_.path() / "runner-term.log");
    }
    // This polls because a killed runner cannot stop its helpers, so they have to notice its end
    // and exit by themselves.
    EXPECT_TRUE(test::eventually([&] { return fetch_helpers(cache_) == 0; }, 15s));
    std::size_t files = 0;
    // Regular files alone are counted, so empty directories may remain in the cache.
    for (const auto& entry : fs::recursive_directory_iterator(cache_)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 0u);
  }
}

// The second runner gets the same data directory and has to exit by itself with code 1. Its
// message must give the pid of the first, so that a user can find the process in the way.
TEST_F(SupervisionTest, ASecondRunnerOnTheSameDataDirectoryIsRefused) {
  auto first = start_runner({}, free_port(), "runner-1.log");
  Runner second({"run", "--data-dir", data_.string(), "--cache-dir", cache_.string()}, tmp_.path() / "runner-2.log");
  EXPECT_EQ(second.wait(20s), 1);
  EXPECT_NE(read_file(tmp_.path() / "runner-2.log")
                .find(fmt::format("Data directory '{}' is in use by another Orvanta process (PID {})", data_.string(),
                                  first->pid())),
            std::string::npos)
      << read_file(tmp_.path() / "runner-2.log");
}

TEST_F(SupervisionTest, ExhaustedRestartsShowFailedWithTheReason) {
  // One restart is allowed, with no delay: the script exits with 3, is started once more, exits
  // again, and the service is then shown as Failed with a count of 1.
  auto runner = start_runner(
      manifest_file({service_json("failing", "failing", free_port(),
                                  R"(,"restart":{"mode":"limited","attempts":1,"delay":"0s","max_delay":"0s"})")}),
      free_port(), "runner.log");
  std::string body;
  ASSERT_TRUE(test::eventually(
      [&] {
        body = test::fetch(base_ + "/api/services/failing").body;
        return body.find(R"("state":"Failed")") != std::string::npos;
      },
      20s))
      << body << "\n" << read_file(tmp_.path() / "runner.log");
  // The reason, the stop time and the restart count are read from the body that first showed the
  // Failed state, so they must appear together with it.
  EXPECT_NE(body.find(R"("error_message":"exited with code 3")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("stopped_at":")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("count":1)"), std::string::npos) << body;
  auto status = test::fetch(base_ + "/api/orchestrator/status").body;
  EXPECT_NE(status.find(R"("services_failed":1)"), std::string::npos) << status;

  // A start by request clears it.
  post("/api/services/failing/start");
  // The state is read once, right after the request and without polling, since the script will
  // exit with 3 again.
  body = test::fetch(base_ + "/api/services/failing").body;
  EXPECT_EQ(body.find(R"("state":"Failed")"), std::string::npos) << body;
}

}  // namespace
}  // namespace orvanta::api
