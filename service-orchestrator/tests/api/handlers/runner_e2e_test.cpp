// The built `orvanta` program end to end: started with a temp data directory and a manifest of one
// real service, asked through its API with curl, stopped with SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "api/handlers/api_fixture.h"
#include "api/handlers/runner_support.h"
#include "support/peak_memory.h"
#include "support/http_peer.h"
#include "utils/platform.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace orvanta::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::free_port;

// The test follows one service through its whole life: the API comes up, the marker file gives the
// service's pid, the API must report that same pid, and after SIGTERM both the process and the two
// ports must be gone.
TEST(Runner, ServesTheApiRunsTheManifestAndStopsEverythingOnSigterm) {
  test::TempDir tmp;
  auto archive = testing_support::server_archive(tmp.path(), {"web"});
  const std::uint16_t service_port = free_port();
  auto manifest = tmp.write("manifest.json", R"({"version":"7","services":{)" +
                                                  testing_support::server_service_json("web", archive, service_port) +
                                                  "}}");
  const std::uint16_t api_port = free_port();
  const fs::path log = tmp.path() / "runner.log";
  Runner runner({"run", "--api-enabled", "--api-port", std::to_string(api_port), "--data-dir",
                 (tmp.path() / "data").string(), "--cache-dir", (tmp.path() / "cache").string(), "--manifest",
                 manifest.string()},
                log);
  ASSERT_GT(runner.pid(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(api_port);

  ASSERT_TRUE(test::eventually([&] { return test::fetch(base + "/livez").status == 200; }, 15s)) << read_file(log);
  // The reconciliation loop starts the service.
  std::uint32_t pid = 0;
  // The marker can be missing or can lack a process, and both leave pid at 0, so the poll goes on.
  // The port is checked too, because a recorded process may not be listening yet. The pid found
  // here is used by the checks further down.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto marker = reconciler::InstanceStore::read_marker_file(tmp.path() / "data/services/web/instance.json");
        pid = marker && marker->process ? marker->process->pid : 0;
        return pid != 0 && test::port_accepts(service_port);
      },
      15s))
      << read_file(log);
  auto status = test::fetch(base + "/api/orchestrator/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find(R"("manifest_version":"7")"), std::string::npos) << status.body;
  auto listed = test::fetch(base + "/api/services");
  // The pid in the listing is compared with the one read from disk, so the API and the marker file
  // must agree on the running instance.
  EXPECT_NE(listed.body.find(R"("state":"Running","pid":)" + std::to_string(pid)), std::string::npos) << listed.body;
  auto latest = test::fetch(base + "/api/manifest");
  EXPECT_NE(latest.body.find(R"("source":")" + manifest.string() + "\""), std::string::npos) << latest.body;

  runner.signal(SIGTERM);
  EXPECT_EQ(runner.wait(30s), 0) << read_file(log);
  // These checks do not poll: once the runner has exited, the service must already have ended and
  // both ports must be closed.
  EXPECT_EQ(platform::process_state(pid), platform::ProcessState::Ended);
  EXPECT_FALSE(test::port_accepts(service_port));
  EXPECT_FALSE(test::port_accepts(api_port));
  EXPECT_NE(read_file(log).find("Received SIGTERM, shutting down"), std::string::npos);
}

// Resident memory of a process in KiB (VmRSS), 0 when unreadable.
std::size_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The label is 6 characters long, and stoul skips the blanks after it and stops at the unit:
    // "VmRSS:    5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// 100 clients post 10 MiB each at once: the runner holds a bounded number of bodies (the rest are
// answered 503 before their body is read) and gives the memory back afterwards.
TEST(Runner, ABurstOfLargeBodiesLeavesTheMemoryNearIdle) {
  test::TempDir tmp;
  const std::uint16_t api_port = free_port();
  const fs::path log = tmp.path() / "runner.log";
  Runner runner({"run", "--api-enabled", "--api-port", std::to_string(api_port), "--data-dir",
                 (tmp.path() / "data").string(), "--cache-dir", (tmp.path() / "cache").string()},
                log);
  const std::string base = "http://127.0.0.1:" + std::to_string(api_port);
  ASSERT_TRUE(test::eventually([&] { return test::fetch(base + "/livez").status == 200; }, 15s)) << read_file(log);
  const fs::path body = tmp.path() / "body.json";
  {
    // The wrapper text adds 10 bytes, 8 before the padding and 2 after it, so the file has
    // 10485748 + 10 = 10485758 bytes, two under 10 MiB. The inner block releases the padding
    // string before the clients start.
    std::string pad(10 * 1024 * 1024 - 12, 'a');
    std::ofstream(body, std::ios::binary) << R"({"pad":")" << pad << R"("})";
  }
  // A few requests go first, so that memory the runner takes on first use is already part of the
  // idle figure.
  for (int i = 0; i < 3; ++i) test::fetch(base + "/api/orchestrator/status");
  const std::size_t idle = resident_kib(runner.pid());
  // An idle size of 0 means that the status file could not be read, and the bound of twice idle
  // would then be meaningless.
  ASSERT_GT(idle, 0u);

  // The vector has its full size before any thread starts and is not resized, so each client
  // writes to its own slot without a lock.
  std::vector<std::string> codes(100);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run. The other
    // captures are references, which stay valid because the threads are joined below in the same
    // scope.
    clients.emplace_back([&, i] {
      // The reply body goes to /dev/null and curl prints just the status code, so the captured
      // output is the code itself. Curl's limit of 60 seconds lies below the 90 of the helper, so
      // curl gives up first and reports a code of its own.
      codes[i] = test::run_command({"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                    "Content-Type: application/json", "--data-binary", "@" + body.string(),
                                    base + "/api/manifest"},
                                   std::chrono::seconds(90))
                     .out;
    });
  }
  for (auto& c : clients) c.join();
  // A 400 means that the runner took the body in and then rejected it, as the JSON is well formed
  // but holds no manifest. A 503 means that the client was turned away as busy.
  int refused_as_busy = 0, read_whole = 0;
  for (const auto& code : codes) {
    refused_as_busy += code == "503";
    read_whole += code == "400";
  }
  // The two counts must add up to 100, so a dropped connection, which curl reports as 000, fails
  // the test.
  EXPECT_EQ(refused_as_busy + read_whole, 100) << ::testing::PrintToString(codes);
  // Without this check, a runner that refused every client would pass.
  EXPECT_GT(read_whole, 0);
  // The runner is built like this test: under AddressSanitizer freed bodies wait in its quarantine,
  // so its resident size says nothing about what it gave back.
  if (!test::kMemoryIsSanitized) {
    EXPECT_TRUE(test::eventually([&] { return resident_kib(runner.pid()) <= 2 * idle; }, 10s))
        << "idle " << idle << " KiB, now " << resident_kib(runner.pid()) << " KiB";
  }
  // A runner that had died would read as 0 KiB and meet the memory bound, so it must also still
  // answer.
  EXPECT_EQ(test::fetch(base + "/livez").status, 200);
  runner.signal(SIGTERM);
  EXPECT_EQ(runner.wait(30s), 0) << read_file(log);
}

// Files a transfer in progress writes beside its archive, under the cache directory.
std::vector<fs::path> partial_downloads(const fs::path& cache) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(cache, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".download-")) found.push_back(it->path());
  }
  return found;
}

TEST(Runner, StalledArtifactServerHoldsNeitherTheApiNorTheShutdown) {
  test::TempDir tmp;
  // An artifact server that accepts and never answers, or answers a head and a few bytes and then
  // nothing more.
  test::HttpPeer artifacts;
  std::string services;
  // Services with an odd index get a head that promises 50000000 bytes and then 10 bytes of body;
  // those with an even index get no reply. Both ways of stalling are therefore mixed among the
  // twenty.
  for (int i = 0; i < 20; ++i) {
    const std::string path = "/artifacts/s" + std::to_string(i) + ".tar.gz";
    artifacts.route(path, {i % 2 ? "HTTP/1.1 200 OK\r\nContent-Length: 50000000\r\n\r\nslow bytes" : "", true});
    if (i > 0) services += ",";
    services += testing_support::server_service_json("s" + std::to_string(i), artifacts.url(path), free_port());
  }
  auto manifest = tmp.write("manifest.json", R"({"version":"1","services":{)" + services + "}}");
  const std::uint16_t api_port = free_port();
  const fs::path log = tmp.path() / "runner.log";
  const fs::path cache = tmp.path() / "cache";
  Runner runner({"run", "--api-enabled", "--api-port", std::to_string(api_port), "--data-dir",
                 (tmp.path() / "data").string(), "--cache-dir", cache.string(), "--manifest", manifest.string()},
                log);
  ASSERT_GT(runner.pid(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(api_port);

  // Three transfers (max_parallel_downloads) hang; the other seventeen wait their turn.
  ASSERT_TRUE(test::eventually([&] { return artifacts.requests().size() == 3; }, 15s)) << read_file(log);
  // Which three services get their turn first is not fixed, so the number of trickling transfers
  // is worked out from the requests that arrived.
  std::size_t trickling = 0;
  for (const auto& head : artifacts.requests()) {
    // "/artifacts/s" has 12 characters, so the rest begins with the service's index, and stoi
    // stops at the dot. For "GET /artifacts/s7.tar.gz" the path is found at 4, the text from 16 on
    // starts with "7.tar.gz", and 7 % 2 adds 1.
    const auto digits = head.substr(head.find("/artifacts/s") + 12);
    trickling += std::stoi(digits) % 2;
  }
  // Each transfer that got body bytes holds a partial file.
  EXPECT_TRUE(test::eventually([&] { return partial_downloads(cache).size() == trickling; }, 10s));
  // The listing is asked for several times while the transfers hang. The limit of 10 seconds turns
  // an API blocked by a download into a failed status instead of a hanging test.
  for (int i = 0; i < 5; ++i) {
    auto listed = test::fetch(base + "/api/services", {"--max-time", "10"});
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.body.find(R"("state":"Downloading")"), std::string::npos) << listed.body;
  }
  // Still three requests: no stalled transfer has given up its place to a waiting one.
  EXPECT_EQ(artifacts.requests().size(), 3u);

  runner.signal(SIGTERM);
  // The wait is short on purpose, 5 seconds instead of the 30 used elsewhere, because a shutdown
  // must cut the transfers off and not sit them out.
  EXPECT_EQ(runner.wait(5s), 0) << read_file(log);
  EXPECT_TRUE(partial_downloads(cache).empty());
  // The shutdown frees the three places, and none of the seventeen waiting transfers may use them
  // to begin.
  EXPECT_EQ(artifacts.requests().size(), 3u);
}

TEST(Runner, RefusesBadSettingsBeforeStarting) {
  test::TempDir tmp;
  const std::string data = (tmp.path() / "data").string();
  // One run of the program: its arguments, extra environment entries, the expected exit code and a
  // text its log must contain. Code 2 stands for settings that are refused, and code 1 for a
  // manifest that could not be applied.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {{"run", "--api-enabled", "--api-bind", "0.0.0.0", "--data-dir", data}, {}, 2, "without an API key"},
      {{"run", "--api-enabled", "--api-bind", "localhost", "--data-dir", data}, {}, 2, "is not an IP address"},
      {{"run", "--data-dir", data, "--cache-dir", data + "-cache", "--manifest", "/nonexistent/m.json"},
       {},
       1,
       "failed to apply the manifest '/nonexistent/m.json'"},
      {{"serve"}, {}, 2, ""},
      {{"run", "--api-port", "70000"}, {}, 2, "--api-port"},
      {{"run", "--log-level", "loud"}, {}, 2, "--log-level"},
      {{"run"}, {"ORVANTA_LOG=verbose"}, 2, "--log-level"},
  };
  // No signal is sent in this loop. The runner has to exit by itself within the limit, and the
  // last argument names the case when it does not.
  for (const auto& c : cases) {
    Runner runner(c.args, tmp.path() / "runner.log", c.env);
    EXPECT_EQ(runner.wait(15s), c.code) << c.args.back();
    EXPECT_NE(read_file(tmp.path() / "runner.log").find(c.says), std::string::npos) << read_file(tmp.path() / "runner.log");
  }
}

// The level picks the lines the runner writes: DEBUG lines only when asked for, INFO lines hidden
// at warn; the option and the environment variable say the same.
TEST(Runner, LogLevelChoosesTheLinesWritten) {
  // The two flags say whether lines of that level must be present or absent. The levels include
  // the more severe ones, so trace also shows debug and info lines, and "WARN" shows that upper
  // case is accepted.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool debug_lines;
    bool info_lines;
  };
  const Case cases[] = {
      {{}, {}, false, true},
      {{"--log-level", "debug"}, {}, true, true},
      {{}, {"ORVANTA_LOG=trace"}, true, true},
      {{"--log-level", "WARN"}, {}, false, false},
      {{}, {"ORVANTA_LOG=error"}, false, false},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const std::uint16_t api_port = free_port();
    std::vector<std::string> args{"run", "--api-enabled", "--api-port", std::to_string(api_port), "--data-dir",
                                  (tmp.path() / "data").string(), "--cache-dir", (tmp.path() / "cache").string()};
    // The options of the case go after the common ones, so each case differs from the default run
    // just by what its row lists.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const fs::path log = tmp.path() / "runner.log";
    Runner runner(args, log, c.env);
    const std::string base = "http://127.0.0.1:" + std::to_string(api_port);
    ASSERT_TRUE(test::eventually([&] { return test::fetch(base + "/livez").status == 200; }, 15s)) << read_file(log);
    runner.signal(SIGINT);
    ASSERT_EQ(runner.wait(30s), 0) << read_file(log);
    // The log is read after the runner has exited, so that it is complete. A line missing from a
    // log still being written would look like a hidden one.
    const std::string text = read_file(log);
    const std::string label = c.args.empty() ? (c.env.empty() ? "default" : c.env.front()) : c.args.back();
    // The searched text includes the blanks and the start of the source name, so the word "debug"
    // inside a message does not count. Comparing the result with the flag checks presence and
    // absence with one line.
    EXPECT_EQ(text.find(" debug orvanta::") != std::string::npos, c.debug_lines) << label << "\n" << text;
    EXPECT_EQ(text.find(" info orvanta::") != std::string::npos, c.info_lines) << label << "\n" << text;
  }
}

TEST(Runner, ANonLoopbackBindWithAKeyFromTheEnvironmentRequiresTheKey) {
  test::TempDir tmp;
  const std::uint16_t api_port = free_port();
  Runner runner({"run", "--api-enabled", "--api-bind", "0.0.0.0", "--api-port", std::to_string(api_port), "--data-dir",
                 (tmp.path() / "data").string(), "--cache-dir", (tmp.path() / "cache").string()},
                tmp.path() / "runner.log", {"ORVANTA_API_KEY=k3y"});
  const std::string base = "http://127.0.0.1:" + std::to_string(api_port);
  // Readiness is polled through the 401 itself: the runner is up and asks for the key. The same
  // request with the key gives 404, which shows that it got past the key check and found no
  // manifest.
  ASSERT_TRUE(test::eventually([&] { return test::fetch(base + "/api/manifest").status == 401; }, 15s))
      << read_file(tmp.path() / "runner.log");
  EXPECT_EQ(test::fetch(base + "/api/manifest", {"-H", "X-API-Key: k3y"}).status, 404);
  runner.signal(SIGINT);
  EXPECT_EQ(runner.wait(30s), 0) << read_file(tmp.path() / "runner.log");
}

// Threads follow the work: a runner supervising a hundred idle services needs a handful of
// threads, not one per core or per service, also while its reconciliation cycles run.
TEST(Runner, AnIdleRunnerWithAHundredServicesKeepsAHandfulOfThreads) {
  constexpr int kServices = 100;
  // The bound covers the whole runner process. One thread per service would already mean at least
  // 100, so it leaves no room for such a design.
  constexpr std::size_t kThreadBound = 12;
  test::TempDir tmp;
  // A shell wrapper whose child does the waiting, the shape of many real services.
  const fs::path staging = tmp.path() / "staging";
  fs::create_directories(staging / "bin");
  // The shell stays as the parent while each sleep is a child process, so stopping just the
  // recorded pid would leave the sleep behind.
  std::ofstream(staging / "bin/ticker") << "#!/bin/sh\nwhile :; do echo tick; sleep 5; done\n";
  fs::permissions(staging / "bin/ticker", fs::perms::owner_all);
  const fs::path archive = tmp.path() / "ticker.tar.gz";
  ASSERT_EQ(test::run_command({"tar", "-czf", archive.string(), "-C", staging.string(), "."}).exit_code, 0);
  std::string services;
  for (int i = 0; i < kServices; ++i) {
    // The names are padded to three digits, t000 to t099, and the marker paths below are built
    // with the same pattern, so the two must change together.
    services += (i ? ",\"" : "\"") + fmt::format("t{:03}", i) + R"(":{"label":"t","source":")" + archive.string() +
                R"(","type":"binary","binary":"bin/ticker","restart":{"mode":"always","delay":"0s"}})";
  }
  auto manifest = tmp.write("manifest.json", R"({"version":"1","services":{)" + services + "}}");
  const fs::path log = tmp.path() / "runner.log";
  const fs::path data = tmp.path() / "data";
  Runner runner({"run", "--api-enabled", "--api-port", std::to_string(free_port()), "--data-dir", data.string(),
                 "--cache-dir", (tmp.path() / "cache").string(), "--manifest", manifest.string()},
                log);
  ASSERT_GT(runner.pid(), 0);

  std::vector<std::uint32_t> pids;
  // The list is cleared on each call, so repeated polls do not pile up pids. After a successful
  // call it holds the leader of each of the hundred services.
  auto running_services = [&] {
    pids.clear();
    for (int i = 0; i < kServices; ++i) {
      auto marker = reconciler::InstanceStore::read_marker_file(data / fmt::format("services/t{:03}/instance.json", i));
      if (marker && marker->process && platform::is_process_alive(marker->process->pid)) {
        pids.push_back(marker->process->pid);
      }
    }
    return pids.size() == kServices;
  };
  ASSERT_TRUE(test::eventually(running_services, 180s)) << pids.size() << " running\n" << read_file(log);

  // Two reconciliation intervals, sampled often enough to see the threads a cycle adds.
  std::size_t most = 0;
  // With a pause of 50 ms this takes at most about 220 samples, and the highest one is compared
  // with the bound.
  for (auto end = std::chrono::steady_clock::now() + 11s; std::chrono::steady_clock::now() < end;) {
    most = std::max(most, test::thread_count(std::to_string(runner.pid())));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(most, kThreadBound);
  // Besides checking that the services survived, this call refreshes the pids, so the sweep after
  // the shutdown looks for the latest instances.
  EXPECT_TRUE(running_services());

  runner.signal(SIGTERM);
  EXPECT_EQ(runner.wait(120s), 0) << read_file(log);
  // Nothing of any service is left: neither the wrappers nor their children.
  std::size_t left = 0;
  // A match on the session id finds the sleep children too, whose own pids were never recorded,
  // because they share the session named after their leader. State Z is a process that has ended
  // and waits to be reaped, so it does not count as left over.
  for (const auto& process : platform::list_processes()) {
    if (std::find(pids.begin(), pids.end(), process.session) != pids.end() && process.state != 'Z') ++left;
  }
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace orvanta::api
