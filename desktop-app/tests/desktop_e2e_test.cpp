// The real program under a virtual display: embedded mode with fresh per-user folders, the API
// answering on 127.0.0.1:7340, and an orderly end with exit code 0 on SIGINT.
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
#include <sstream>
#include <thread>

#include "utils/platform.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  std::string command = "curl -s -m 2 -o /dev/null -w '%{http_code}' " + extra_args +
                        " http://127.0.0.1:7340/api/orchestrator/status";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  char buf[16] = {};
  std::size_t n = fread(buf, 1, sizeof buf - 1, pipe);
  pclose(pipe);
  return n ? std::atoi(buf) : 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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
    ASSERT_EQ(waitpid(runner, nullptr, WNOHANG), 0) << "the program ended early:\n" << read_file(dir / "stderr.log");
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status, 200) << read_file(dir / "stdout.log") << read_file(dir / "stderr.log");
  // The window's page may call the API; other web pages may not.
  EXPECT_EQ(curl_status("-H 'Origin: orvanta://app'"), 200);
  EXPECT_EQ(curl_status("-H 'Origin: https://attacker.example'"), 403);
  EXPECT_TRUE(fs::exists(dir / "data" / "com.orvantaapp.orvanta" / "data" / "orvanta.db"));
  EXPECT_TRUE(fs::is_directory(dir / "cache" / "com.orvantaapp.orvanta" / "cache"));

  // A second copy in the same session hands over to the first and ends at once.
  {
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
    if (second_status == -1) kill(second, SIGKILL), waitpid(second, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(second_status)) << "the second copy did not end";
    EXPECT_EQ(WEXITSTATUS(second_status), 0);
    EXPECT_EQ(curl_status(""), 200) << "the first copy keeps running";
  }

  pid_t desktop = 0;
  for (auto pid : orvanta::platform::descendant_pids(static_cast<std::uint32_t>(runner))) {
    if (orvanta::platform::process_name(pid) == "orvanta-desktop") desktop = static_cast<pid_t>(pid);
  }
  ASSERT_GT(desktop, 0);
  ASSERT_EQ(kill(desktop, SIGINT), 0);

  int wait_status = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (waitpid(runner, &wait_status, WNOHANG) == runner) {
      reaper.pid = 0;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(reaper.pid, 0) << "the program did not end within 30 s of SIGINT";
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << read_file(dir / "stderr.log");

  const std::string out = read_file(dir / "stdout.log");
  std::size_t at = 0;
  for (const char* line : {"🚀 Detecting Orvanta service mode...", "🔍 Detecting service mode...",
                           "❌ No external service installation found", "💻 Using embedded Orvanta mode",
                           "📍 Service mode: embedded", "Starting embedded Orvanta orchestrator...",
                           "✅ Embedded Orvanta orchestrator started successfully", "✅ API server started on port 7340",
                           "Received Ctrl+C signal", "Graceful shutdown initiated: system signal",
                           "Stopping embedded Orvanta orchestrator...", "API server shutdown signal sent"}) {
    auto found = out.find(std::string(line) + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found;
  }
  EXPECT_FALSE(port_accepts(7340));
  fs::remove_all(dir);
}

}  // namespace
