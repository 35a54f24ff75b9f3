// The real program under a virtual display: embedded mode with fresh per-user folders, the API
// answering on 127.0.0.1:7340, and an orderly end with exit code 0 on SIGINT; and the hand-over of
// "Install as Service": the background runner takes the embedded orchestrator's services over
// with their pids, and the window's page then talks to the runner.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "support/local.h"
#include "utils/platform.h"

// POSIX leaves this declaration to the program. Both tests copy the environment from here entry by
// entry and filter the copy for posix_spawn, so the test process's own environment stays as it
// was.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A completed TCP handshake on loopback is the whole test: no byte is sent, so true means that
// something listens, not that it is Orvanta or that it answers HTTP. The tests use it both to skip
// when a fixed port is taken and to show that a port was released.
bool port_accepts(std::uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return up;
}

// Takes the first PATH entry that this user may execute. The full path matters because
// posix_spawn, unlike posix_spawnp, does no PATH search of its own.
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The status code curl gets (0 when it gets none).
int curl_status(const std::string& extra_args) {
  // The body is discarded and -w prints only the code, so the pipe carries text such as "200".
  // Without an answer curl prints "000", which atoi turns into 0, the same value as for a failed
  // popen.
  std::string command = "curl -s -m 2 -o /dev/null -w '%{http_code}' " + extra_args +
                        " http://127.0.0.1:7340/api/orchestrator/status";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  // Zero-filled and read one byte short, so atoi finds a terminator.
  char buf[16] = {};
  std::size_t n = fread(buf, 1, sizeof buf - 1, pipe);
  pclose(pipe);
  return n ? std::atoi(buf) : 0;
}

// A file that cannot be opened gives an empty string, not an error. Reading to the end instead of
// asking for the size also makes this work for /proc files, which report a size of 0.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The body curl gets (empty when it gets none).
std::string curl_body(const std::string& url, const std::string& extra_args = "") {
  // The URL is quoted for the shell here, but extra_args goes in as it stands, so callers quote
  // their own values. The status is not looked at: the body of an error answer is returned like
  // any other.
  std::string command = "curl -s -m 5 " + extra_args + " '" + url + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string body;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) body.append(buf, n);
  pclose(pipe);
  return body;
}

// The pid the API lists for a running service ("state":"Running","pid":N), or 0.
std::uint32_t running_pid(const std::string& services_json, const std::string& name) {
  // A text scan, not a JSON parser: it relies on output without spaces, with "name" ahead of
  // "state" and "pid" directly after "state". From {"name":"direct","state":"Running","pid":41} it
  // returns 41.
  auto at = services_json.find("\"name\":\"" + name + "\"");
  if (at == std::string::npos) return 0;
  const std::string running = "\"state\":\"Running\",\"pid\":";
  auto state = services_json.find(running, at);
  // The next name marks the end of this service's entry. If "direct" is still starting and
  // "wrapper" already runs, the match for Running lies past that mark, and the result is 0 instead
  // of wrapper's pid.
  auto next = services_json.find("\"name\":\"", at + 1);
  if (state == std::string::npos || (next != std::string::npos && state > next)) return 0;
  return static_cast<std::uint32_t>(std::strtoul(services_json.c_str() + state + running.size(), nullptr, 10));
}

// The program under xvfb-run in a session of its own, with the per-user folders under `dir`.
class DesktopRun {
 public:
  // Requires that xvfb-run was found beforehand, since the lookup result is dereferenced
  // unchecked. A failed spawn leaves pid_ at 0, which kill_all treats as nothing to end.
  DesktopRun(const fs::path& dir, const std::string& log_name, std::vector<std::string> args = {}) {
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      // Dropping the display variables keeps the program off the tester's own screen; xvfb-run
      // sets DISPLAY for its child. The other names are dropped so that the values appended below
      // are the only ones.
      if (entry.starts_with("XDG_") || entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
          entry.starts_with("ORVANTA_LOG=")) {
        continue;
      }
      env_.push_back(entry);
    }
    env_.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env_.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
    env_.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    env_.push_back("NO_AT_BRIDGE=1");
    env_.push_back("ORVANTA_LOG=debug");  // the background runner then logs each request it serves
    std::vector<char*> envp;
    // These pointers lead into the strings of env_, so they are collected after the last
    // push_back; a later reallocation would leave them dangling. The same holds for argv_text and
    // argv.
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{find_program("xvfb-run")->string(), "-a", ORVANTA_DESKTOP_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    log_ = dir / log_name;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the log when it is
    // copied to 2. Both streams thus end up in one file, which log() returns.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session makes the wrapper the leader of a process group whose id is pid_. The group
    // kill in kill_all depends on this; without it the negative pid would name no such group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~DesktopRun() { kill_all(); }

  // The orvanta-desktop process under xvfb-run (0 while there is none).
  pid_t program() const {
    // pid_ belongs to the xvfb-run script, and the program is one of its descendants, so it has to
    // be found by name. This works only while the wrapper is alive.
    for (auto pid : orvanta::platform::descendant_pids(static_cast<std::uint32_t>(pid_))) {
      if (orvanta::platform::process_name(pid) == "orvanta-desktop") return static_cast<pid_t>(pid);
    }
    return 0;
  }
  void kill_all() {
    if (pid_ > 0) {
      // The negative pid reaches the whole group: wrapper, virtual display and program. Services
      // in sessions of their own are not in it and survive, which the hand-over test needs.
      // Clearing pid_ after the reaping makes a second call, or the destructor after an explicit
      // call, do nothing.
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  std::string log() const { return read_file(log_); }

 private:
  std::vector<std::string> env_;
  fs::path log_;
  pid_t pid_ = 0;
};

// Polls every 200 ms, then asks once more after the deadline, so a condition that came true during
// the last sleep still counts. The condition runs many times, so callers refill whatever it
// captures on each call.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

using orvanta::test::free_port;

// "Install as Service" from embedded mode: the program ends (as its restart into the hand-over
// does, releasing every descriptor) while its services run on; the copy started with
// --install-service launches the background runner on the same folders. The runner adopts every
// service with the pid it had, restores the manifest, and the window's page reads it.
TEST(DesktopProgram, InstallAsServiceHandsTheRunningServicesOver) {
  if (!find_program("xvfb-run") || !find_program("Xvfb") || !find_program("xauth")) {
    GTEST_SKIP() << "Xvfb is not installed (xvfb-run, Xvfb, xauth)";
  }
  if (!find_program("curl") || !find_program("python3")) GTEST_SKIP() << "curl and python3 are needed";
  // Both ports are fixed, so another program there would answer the probes in place of the one
  // under test.
  if (port_accepts(7340) || port_accepts(7333)) GTEST_SKIP() << "port 7340 or 7333 is in use by another program";
  if (!fs::exists(fs::path(ORVANTA_DESKTOP_PROGRAM).parent_path() / "orvanta")) {
    GTEST_SKIP() << "the runner is not built beside the program";
  }

  fs::path dir = fs::temp_directory_path() / ("orvanta-desktop-handover-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "run");
  // The XDG base directory specification wants the runtime folder to be open to its owner only,
  // mode 0700.
  fs::permissions(dir / "run", fs::perms::owner_all);
  fs::create_directories(dir / "src");

  // Services as they are often written: an interpreter started through exec, one that ignores
  // SIGTERM, a shell wrapper whose grandchild serves, and a double fork whose orphan serves.
  struct Shape {
    std::string name;
    // Gets the port as $1, from "args" in the manifest.
    std::string script;
    std::uint16_t port;
  };
  // In "wrapper" the inner sh sees the port as $0, because the first word after a -c script takes
  // that place; the trailing "true" keeps each shell from replacing itself with its last command.
  // In "double" the subshell exits at once and orphans the server, while the pid of the service
  // stays with sleep.
  std::vector<Shape> shapes{
      {"direct", "exec python3 -m http.server --bind 127.0.0.1 \"$1\"", free_port()},
      {"stubborn", "trap '' TERM\nexec python3 -m http.server --bind 127.0.0.1 \"$1\"", free_port()},
      {"wrapper", "sh -c 'python3 -m http.server --bind 127.0.0.1 \"$0\"; true' \"$1\"; true", free_port()},
      {"double", "(python3 -m http.server --bind 127.0.0.1 \"$1\" &)\nexec sleep 100000", free_port()},
  };
  std::string services;
  for (const auto& shape : shapes) {
    std::ofstream(dir / "src" / shape.name) << "#!/bin/sh\n" << shape.script << "\n";
    fs::permissions(dir / "src" / shape.name, fs::perms::owner_all);
    // The port is written twice, as a number for the service entry and as a string argument for
    // the script: 41000 becomes "port":41000,"args":["41000"]. All services share one archive and
    // differ by the "binary" name inside it.
    services += std::string(services.empty() ? "" : ",") + "\"" + shape.name + "\":{\"label\":\"" + shape.name +
                "\",\"source\":\"" + (dir / "services.tar.gz").string() + "\",\"type\":\"binary\",\"binary\":\"" +
                shape.name + "\",\"port\":" + std::to_string(shape.port) + ",\"args\":[\"" + std::to_string(shape.port) +
                "\"],\"health_check\":{\"method\":\"tcp\",\"interval\":\"1s\"}}";
  }
  // With -C and "." the scripts sit at the root of the archive, where their bare names match
  // "binary". tar records the modes, so the scripts must be executable before this step.
  ASSERT_EQ(std::system(("tar -czf '" + (dir / "services.tar.gz").string() + "' -C '" + (dir / "src").string() + "' .")
                            .c_str()),
            0);
  std::ofstream(dir / "manifest.json") << R"({"version":"4.2.0","services":{)" << services << "}}";

  // Holds one pid per shape in the order of shapes, so pids[i] belongs to shapes[i]. It is
  // declared before cleanup, which reads it through a pointer in its destructor.
  std::vector<std::uint32_t> pids;
  // Whatever happens, nothing of the run survives the test: the runner, then each service's session.
  // Only this test's runner: the one whose command line names this test's folder.
  struct Cleanup {
    std::vector<std::uint32_t>* pids;
    std::string dir;
    ~Cleanup() {
      std::vector<std::uint32_t> killed;
      for (const auto& p : orvanta::platform::list_processes()) {
        if (orvanta::platform::process_name(p.pid) != "orvanta") continue;
        if (read_file("/proc/" + std::to_string(p.pid) + "/cmdline").find(dir) != std::string::npos) killed.push_back(p.pid);
      }
      killed.insert(killed.end(), pids->begin(), pids->end());
      // The group goes first, so that children of a shell wrapper end with it. The loop after it
      // signals single pids, which also covers the runner processes found above.
      for (auto pid : *pids) kill(-static_cast<pid_t>(pid), SIGKILL);
      for (auto pid : killed) kill(static_cast<pid_t>(pid), SIGKILL);
      // Gone (and their ports free) before the next test looks.
      wait_until([&] { return std::none_of(killed.begin(), killed.end(), orvanta::platform::is_process_alive); }, 10s);
    }
  } cleanup{&pids, dir.string()};

  // 1. Embedded mode runs the manifest.
  auto embedded = std::make_unique<DesktopRun>(dir, "embedded.log");
  ASSERT_TRUE(wait_until([] { return curl_status("") == 200; }, 45s)) << embedded->log();
  const std::string embedded_api = "http://127.0.0.1:7340";
  auto applied = curl_body(embedded_api + "/api/manifest/file",
                           "-X POST -H 'Content-Type: application/json' -d '{\"path\":\"" +
                               (dir / "manifest.json").string() + "\"}'");
  ASSERT_NE(applied.find("\"version\":\"4.2.0\""), std::string::npos) << applied;
  std::string listed;
  ASSERT_TRUE(wait_until(
      [&] {
        listed = curl_body(embedded_api + "/api/services");
        // Rebuilt on every poll, so the pid of a service that was restarted in between is not
        // kept. A service counts only when it is listed as running and its port accepts; the full
        // count is what makes the indexes line up with shapes.
        pids.clear();
        for (const auto& shape : shapes) {
          if (auto pid = running_pid(listed, shape.name); pid && port_accepts(shape.port)) pids.push_back(pid);
        }
        return pids.size() == shapes.size();
      },
      30s))
      << listed << embedded->log();

  // 2. The hand-over: the embedded program's process ends without stopping anything.
  const pid_t first = embedded->program();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  embedded->kill_all();
  for (auto pid : pids) EXPECT_TRUE(orvanta::platform::is_process_alive(pid)) << "a service ended with the program";

  // Uses the same folder, and so the same data, cache and runtime paths as the first run. Being
  // declared after cleanup, it is destroyed first: the window goes before the runner and the
  // services.
  DesktopRun handed_over(dir, "handover.log", {"--install-service"});
  const std::string runner_api = "http://127.0.0.1:7333";
  std::string adopted;
  ASSERT_TRUE(wait_until(
      [&] {
        adopted = curl_body(runner_api + "/api/services");
        for (std::size_t i = 0; i < shapes.size(); ++i) {
          // Equality of pids is the proof of adoption: a restarted service would also be listed as
          // running, but under another pid. A service that is not listed yields 0, which never
          // equals a stored pid.
          if (running_pid(adopted, shapes[i].name) != pids[i]) return false;
        }
        return true;
      },
      45s))
      << "the runner did not adopt every service with its pid\n"
      << adopted << handed_over.log();
  // The test posted the manifest only to port 7340, so the version found here reached the runner
  // through the state handed over.
  EXPECT_NE(curl_body(runner_api + "/api/manifest").find("\"version\":\"4.2.0\""), std::string::npos);
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    EXPECT_TRUE(port_accepts(shapes[i].port)) << shapes[i].name;
    EXPECT_TRUE(orvanta::platform::is_process_alive(pids[i])) << shapes[i].name;
  }

  // 3. The program runs in external mode and its page reads the runner's API (a route only the
  // page asks for), not the embedded port.
  EXPECT_TRUE(wait_until([&] { return handed_over.log().find("uri=/api/services/overrides") != std::string::npos; },
                         30s))
      << handed_over.log();
  const std::string log = handed_over.log();
  EXPECT_NE(log.find("📍 Service mode: external"), std::string::npos) << log;
  EXPECT_NE(log.find("✅ Background Orvanta service installed"), std::string::npos) << log;
  EXPECT_FALSE(port_accepts(7340)) << "an embedded orchestrator runs beside the runner";
  EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log;
  // A failed ASSERT returns before this line, and the folder with its logs then stays behind.
  fs::remove_all(dir);
}

TEST(DesktopProgram, RunsEmbeddedAndShutsDownInOrderOnSigint) {
  auto xvfb_run = find_program("xvfb-run");
  if (!xvfb_run || !find_program("Xvfb") || !find_program("xauth")) {
    GTEST_SKIP() << "Xvfb is not installed (xvfb-run, Xvfb, xauth): the desktop program cannot be started";
  }
  if (!find_program("curl")) GTEST_SKIP() << "curl is not installed";
  if (port_accepts(7340) || port_accepts(7333)) {
    GTEST_SKIP() << "port 7340 or 7333 is in use by another program: embedded mode cannot be tested here";
  }

  fs::path dir = fs::temp_directory_path() / ("orvanta-desktop-e2e-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // ORVANTA_LOG is passed through unchanged here, unlike in DesktopRun.
    if (entry.starts_with("XDG_") || entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
    env_text.push_back(entry);
  }
  env_text.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env_text.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  env_text.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  env_text.push_back("NO_AT_BRIDGE=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string xvfb = xvfb_run->string(), auto_flag = "-a", program = ORVANTA_DESKTOP_PROGRAM;
  std::vector<char*> argv{xvfb.data(), auto_flag.data(), program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The two streams get separate files: the order of the messages is checked on standard output
  // alone, and GTK's complaints are searched for on standard error.
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t runner = 0;
  ASSERT_EQ(posix_spawn(&runner, xvfb.c_str(), &actions, &attr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Whatever happens below, nothing of the run survives the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{runner};

  int status = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < deadline;) {
    status = curl_status("");
    if (status == 200) break;
    // With WNOHANG, 0 means that the child still runs. Any other result ends the test at once with
    // the error log instead of polling for the full 45 s.
    ASSERT_EQ(waitpid(runner, nullptr, WNOHANG), 0) << "the program ended early:\n" << read_file(dir / "stderr.log");
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status, 200) << read_file(dir / "stdout.log") << read_file(dir / "stderr.log");
  // The window's page may call the API; other web pages may not.
  EXPECT_EQ(curl_status("-H 'Origin: orvanta://app'"), 200);
  EXPECT_EQ(curl_status("-H 'Origin: https://attacker.example'"), 403);
  // Finding the files here shows that the XDG folders set above were used, not those of the user
  // running the test.
  EXPECT_TRUE(fs::exists(dir / "data" / "com.orvantaapp.orvanta" / "data" / "orvanta.db"));
  EXPECT_TRUE(fs::is_directory(dir / "cache" / "com.orvantaapp.orvanta" / "cache"));

  // A second copy in the same session hands over to the first and ends at once.
  {
    // Started directly, without xvfb-run, and with the display variables removed from envp, so it
    // has to hand over and exit with 0 without a display.
    std::vector<char*> second_argv{program.data(), nullptr};
    pid_t second = 0;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&second, program.c_str(), &quiet, nullptr, second_argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&quiet);
    int second_status = -1;
    for (int i = 0; i < 100 && waitpid(second, &second_status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    // The status is still -1 when 100 polls of 100 ms, about 10 s, saw no end. It stays -1 after
    // this kill, and WIFEXITED(-1) is false because the low seven bits are not zero, so the
    // assertion below fails as intended.
    if (second_status == -1) kill(second, SIGKILL), waitpid(second, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(second_status)) << "the second copy did not end";
    EXPECT_EQ(WEXITSTATUS(second_status), 0);
    EXPECT_EQ(curl_status(""), 200) << "the first copy keeps running";
  }

  pid_t desktop = 0;
  for (auto pid : orvanta::platform::descendant_pids(static_cast<std::uint32_t>(runner))) {
    if (orvanta::platform::process_name(pid) == "orvanta-desktop") desktop = static_cast<pid_t>(pid);
  }
  // Also guards the kill below: with pid 0 it would signal the test's own process group.
  ASSERT_GT(desktop, 0);
  ASSERT_EQ(kill(desktop, SIGINT), 0);

  int wait_status = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (waitpid(runner, &wait_status, WNOHANG) == runner) {
      // The child has been reaped and its pid may be reused, so the Reaper must no longer signal
      // it. The zero also tells the assertion below that the end was seen in time.
      reaper.pid = 0;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(reaper.pid, 0) << "the program did not end within 30 s of SIGINT";
  ASSERT_TRUE(WIFEXITED(wait_status));
  // xvfb-run exits with the status of the command it ran, so this is the program's own exit code.
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << read_file(dir / "stderr.log");

  const std::string out = read_file(dir / "stdout.log");
  std::size_t at = 0;
  for (const char* line : {"🚀 Detecting Orvanta service mode...", "🔍 Detecting service mode...",
                           "❌ No external service installation found", "💻 Using embedded Orvanta mode",
                           "📍 Service mode: embedded", "Starting embedded Orvanta orchestrator...",
                           "✅ Embedded Orvanta orchestrator started successfully", "✅ API server started on port 7340",
                           "Received Ctrl+C signal", "Graceful shutdown initiated: system signal",
                           "Stopping embedded Orvanta orchestrator...", "API server shutdown signal sent"}) {
    // Each search begins at the previous match, so a message printed too early is not found and
    // the test fails. The newline demands that the text ends its line, while something may still
    // stand in front of it.
    auto found = out.find(std::string(line) + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found;
  }
  EXPECT_FALSE(port_accepts(7340));
  // Start, mode detection (the tray follows it) and shutdown print no GTK criticals or warnings.
  const std::string errors = read_file(dir / "stderr.log");
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Gtk-WARNING"), std::string::npos) << errors;
  fs::remove_all(dir);
}

}  // namespace
