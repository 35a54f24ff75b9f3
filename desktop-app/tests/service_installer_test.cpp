// The background copy's probes, launch and stop, and the page's commands, against a real program
// (a small HTTP server script standing in for `orvanta`) on a loopback port.
#include "service_installer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "support/local.h"
#include "async/runtime.h"
#include "utils/platform.h"

namespace orvanta::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orvanta::test::free_port;

// Collects the events an operation sends.
struct Events {
  // Guards `seen` while the emitter appends. The tests read `seen` without the lock, after the
  // operation has returned.
  std::mutex mutex;
  std::vector<std::string> seen;  // "event payload"

  // The returned function keeps a pointer to this object, so the Events must outlive the operation
  // that it is given to.
  EventEmitter emitter() {
    return [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex);
      seen.push_back(std::string(event) + " " + payload);
    };
  }
};

// Gives each test its own port, folder and process name and points service_ at them. Launch,
// probes and stop all read service_, so a test changes their behaviour by editing its fields
// before the call.
class BackgroundCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // A name no other process has, so the stop by name touches only what this test starts.
    name_ = "odt" + std::to_string(getpid() % 100000) + std::to_string(rd() % 1000);
    dir_ = fs::temp_directory_path() / ("orvanta-bg-" + name_);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "resources");
    port_ = free_port();
    service_ = BackgroundService::defaults();
    service_.status_url = "http://127.0.0.1:" + std::to_string(port_) + "/api/orchestrator/status";
    service_.launch_args = {"run", "--api-enabled", "--api-port", std::to_string(port_)};
    service_.image_name = name_;
    service_.resource_name = name_;
    service_.installed_probe_limit = 1000ms;
    service_.healthy_probe_limit = 1000ms;
    // 30 attempts with pauses of 100 ms make about 3 s of pauses, which bounds the wait for a
    // program that never answers.
    service_.wait_pause = 100ms;
    service_.wait_attempts = 30;
    service_.stop_grace = 3000ms;
  }

  // Runs after a failed ASSERT too, so a started program does not outlive its test. The result is
  // dropped because often nothing is left to stop.
  void TearDown() override {
    (void)stop_background_process(service_);
    fs::remove_all(dir_);
  }

  // The stand-in for the background program: serves the status route with `status` on the port
  // after --api-port and records its arguments.
  fs::path write_program(int status = 200) {
    // The path is the same for each call, so a new script replaces the old one. The status becomes
    // part of the Python source: 500 gives "code = 500 if self.path == ... else 404". The
    // arguments land beside the script as its name plus ".args".
    fs::path program = dir_ / "resources" / name_;
    std::ofstream(program) << "#!/usr/bin/python3\n"
                              "import sys, http.server\n"
                              "open(sys.argv[0] + '.args', 'w').write(' '.join(sys.argv[1:]))\n"
                              "port = int(sys.argv[sys.argv.index('--api-port') + 1])\n"
                              "class H(http.server.BaseHTTPRequestHandler):\n"
                              "    def do_GET(self):\n"
                              "        code = " << status << " if self.path == '/api/orchestrator/status' else 404\n"
                              "        self.send_response(code)\n"
                              "        self.send_header('Content-Length', '2')\n"
                              "        self.end_headers()\n"
                              "        self.wfile.write(b'{}')\n"
                              "    def log_message(self, *a):\n"
                              "        pass\n"
                              "http.server.HTTPServer(('127.0.0.1', port), H).serve_forever()\n";
    fs::permissions(program, fs::perms(0755));
    return program;
  }

  // Until something accepts connections on the port (bounded).
  bool wait_for_listener() {
    // 250 tries with 20 ms between them, about 5 s. Python needs time to start, and a probe made
    // before it listens would report "not installed" whatever status the script serves.
    for (int i = 0; i < 250; ++i) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (up) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool running() {
    for (const auto& p : platform::list_processes()) {
      // Linux keeps 15 characters of a process name. name_ has at most 3 + 5 + 3 = 11, so the cut
      // changes nothing unless the name grows. Zombies are passed over: a stopped child that was
      // not reaped yet is still listed.
      if (p.comm == name_.substr(0, 15) && p.state != 'Z') return true;
    }
    return false;
  }

  // Drives a coroutine to its end on the fixture's runtime, so the tests can call the asynchronous
  // functions like plain ones.
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  async::Runtime runtime_;
  std::string name_;
  fs::path dir_;
  std::uint16_t port_ = 0;
  BackgroundService service_;
};

TEST_F(BackgroundCopy, ProbesCountOnlyTwoHundredAnswers) {
  auto nothing = run(is_service_installed(service_));
  // A refused connection is a successful probe with the answer false, not an error.
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing.value()) << "nothing listens";
  EXPECT_FALSE(run(is_service_healthy(service_)));

  // The rounds share one port and one script path, so each must stop its program before the next
  // begins. Only the last status counts as installed and healthy; 500 and 404 come from a server
  // that does answer.
  for (int status : {500, 404, 200}) {
    ASSERT_TRUE(start_background_process(write_program(status), service_).ok());
    ASSERT_TRUE(wait_for_listener()) << status;
    EXPECT_EQ(run(is_service_installed(service_)).value(), status == 200) << status;
    EXPECT_EQ(run(is_service_healthy(service_)), status == 200) << status;
    ASSERT_TRUE(stop_background_process(service_).ok());
    EXPECT_FALSE(running());
  }
}

TEST_F(BackgroundCopy, ASilentListenerIsNotInstalled) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);  // accepts through the backlog, never answers
  auto started = std::chrono::steady_clock::now();
  auto answer = run(is_service_installed(service_));
  auto took = std::chrono::steady_clock::now() - started;
  close(s);
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(answer.value());
  // The connection succeeds, so only installed_probe_limit of 1000 ms ends the probe. The lower
  // bound shows that it waited, with 100 ms of slack; the upper one shows that the limit took
  // effect.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST_F(BackgroundCopy, SetupLaunchesTheProgramWaitsAndStopEndsIt) {
  write_program();
  Events events;
  auto result = run(setup_daemon_service(events.emitter(), dir_ / "resources", service_));
  ASSERT_TRUE(result.ok()) << result.error();
  // Payloads are JSON text, hence the inner quotes. The comparison covers the whole list, so an
  // extra or reordered event fails too.
  EXPECT_EQ(events.seen, (std::vector<std::string>{"service:checking \"Checking service status\"",
                                                   "service:installing \"Installing service\"",
                                                   "service:ready \"Service ready\""}));
  EXPECT_TRUE(running());
  // The script writes this file before it opens its port, so it is complete once setup has seen a
  // healthy answer.
  std::ifstream args((dir_ / "resources" / name_).string() + ".args");
  std::string text((std::istreambuf_iterator<char>(args)), {});
  EXPECT_EQ(text, "run --api-enabled --api-port " + std::to_string(port_));

  // A second setup reuses the running copy and launches nothing.
  Events again;
  ASSERT_TRUE(run(setup_daemon_service(again.emitter(), dir_ / "resources", service_)).ok());
  EXPECT_EQ(again.seen, (std::vector<std::string>{"service:checking \"Checking service status\"",
                                                  "service:ready \"Service already running\""}));

  auto status = run(*app_invoke_handler("check_service_status", CommandContext{{}, dir_, service_}));
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.json, "{\"installed\":true,\"running\":true}");

  auto stopped = run(*app_invoke_handler("stop_daemon_service_cmd", CommandContext{{}, dir_, service_}));
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.json, "null");
  EXPECT_FALSE(running());
  EXPECT_FALSE(run(is_service_healthy(service_)));

  // Stopping when nothing runs is success; the cleanup command stops twice.
  auto cleanup = run(*app_invoke_handler("cleanup_daemon_service", CommandContext{{}, dir_, service_}));
  EXPECT_TRUE(cleanup.ok);
  EXPECT_EQ(cleanup.json, "null");
  status = run(*app_invoke_handler("check_service_status", CommandContext{{}, dir_, service_}));
  EXPECT_EQ(status.json, "{\"installed\":false,\"running\":false}");
}

TEST_F(BackgroundCopy, StopForcesAProgramThatIgnoresTheRequest) {
  fs::path program = dir_ / "resources" / name_;
  std::ofstream(program) << "#!/usr/bin/python3\nimport signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                            "while True: time.sleep(1)\n";
  fs::permissions(program, fs::perms(0755));
  ASSERT_TRUE(start_background_process(program, service_).ok());
  // This program opens no port, so its start is watched through the process list.
  for (int i = 0; i < 100 && !running(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(running());
  // A SIGTERM that arrives before the handler is set would end the script by default, and the
  // forced stop would go untested.
  std::this_thread::sleep_for(300ms);  // let it install its handler
  // Shortened from 3000 ms, because this script is sure to use up the whole grace period.
  service_.stop_grace = 300ms;
  ASSERT_TRUE(stop_background_process(service_).ok());
  EXPECT_FALSE(running());
}

TEST_F(BackgroundCopy, SetupFailuresAreTheirMessages) {
  Events events;
  // No program was written, so both candidate paths are missing.
  auto missing = run(setup_daemon_service(events.emitter(), dir_ / "resources", service_));
  ASSERT_FALSE(missing.ok());
  auto base = dir_ / "resources";
  // The error lists the candidates one per line, and the path is not normalised: the ".." parts
  // stay in the text.
  EXPECT_EQ(missing.error(), "Binary not found at:\n  " + (base / ".." / ".." / "binaries" / service_.packaged_name).string() +
                                 "\n  " + (base / name_).string());
  EXPECT_EQ(events.seen.back(), "service:installing \"Installing service\"");

  // The command carries the same error as a JSON string, so the line break shows up as a backslash
  // and an n.
  auto rejected = run(*app_invoke_handler("setup_daemon_service", CommandContext{{}, base, service_}));
  EXPECT_FALSE(rejected.ok);
  EXPECT_TRUE(rejected.json.starts_with("\"Binary not found at:\\n  ")) << rejected.json;

  // The second argument carries either a folder or the error text from looking one up. The text
  // comes back behind a prefix, and an empty emitter is accepted.
  auto no_dir = run(setup_daemon_service({}, std::string("no resource directory"), service_));
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(), "Failed to get resource dir: no resource directory");

  auto cannot_start = start_background_process(dir_ / "absent", service_);
  ASSERT_FALSE(cannot_start.ok());
  EXPECT_EQ(cannot_start.error(), "Failed to start orvanta process: No such file or directory (os error 2)");

  // 3 attempts of 50 ms keep the test short. The message names 10 seconds all the same, so its
  // text does not follow these settings.
  service_.wait_attempts = 3;
  service_.wait_pause = 50ms;
  Events waiting;
  auto never = run(wait_for_service_healthy(waiting.emitter(), service_));
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error(), "Service failed to become healthy within 10 seconds");
  EXPECT_EQ(waiting.seen, (std::vector<std::string>{"service:health_check \"Waiting for service to become healthy\""}));
}

#ifdef ORVANTA_RUNNER_PROGRAM
// The real headless runner as the background copy: launched by the install procedure, reported
// by the status command, ended in order by the stop.
TEST_F(BackgroundCopy, DrivesTheRealRunner) {
  // A copy under this test's own name, so the stop by name cannot reach anyone else's runner.
  fs::copy_file(ORVANTA_RUNNER_PROGRAM, dir_ / "resources" / name_);
  // Keeps the real runner's database and cache inside the test folder, away from the user's own.
  service_.launch_args.insert(service_.launch_args.end(), {"--data-dir", (dir_ / "data").string(), "--cache-dir",
                                                            (dir_ / "cache").string()});
  Events events;
  auto result = run(setup_daemon_service(events.emitter(), dir_ / "resources", service_));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(events.seen.back(), "service:ready \"Service ready\"");
  auto status = run(*app_invoke_handler("check_service_status", CommandContext{{}, dir_, service_}));
  EXPECT_EQ(status.json, "{\"installed\":true,\"running\":true}");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "orvanta.db"));

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_background_process(service_).ok());
  // A forced stop comes only after stop_grace, 3000 ms here, so a shorter time means that the
  // runner ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, service_.stop_grace) << "it ended on SIGTERM, unforced";
  EXPECT_FALSE(running());
}
#endif

TEST(Commands, OnlyTheFiveNamesAreHandled) {
  async::Runtime runtime;
  CommandContext context{{}, "/nonexistent", BackgroundService::defaults()};
  for (const char* name : {"setup_daemon_service", "check_service_status", "cleanup_daemon_service",
                           "start_daemon_service_cmd", "stop_daemon_service_cmd"}) {
    // An asio awaitable does not start until it is awaited, so asking for a handler launches and
    // stops nothing, even though the context holds the default settings.
    EXPECT_TRUE(app_invoke_handler(name, context).has_value()) << name;
  }
  // Names must match exactly: another letter case or a missing "_cmd" finds no handler.
  for (const char* name : {"Check_Service_Status", "start_daemon_service", "", "plugin:opener|open_url"}) {
    EXPECT_FALSE(app_invoke_handler(name, context).has_value()) << name;
  }
  // Succeeds although the resource folder does not exist, so this command does not depend on a
  // program being there.
  auto start = runtime.block_on(*app_invoke_handler("start_daemon_service_cmd", context));
  EXPECT_TRUE(start.ok);
  EXPECT_EQ(start.json, "null");
}

}  // namespace
}  // namespace orvanta::desktop
