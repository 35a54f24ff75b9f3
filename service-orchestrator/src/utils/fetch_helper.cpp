#include "utils/fetch_helper.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include <spdlog/common.h>

#include "document/reader.h"
#include "utils/logging.h"

namespace orvanta {
namespace fs = std::filesystem;
using platform::ChildProcess;
using platform::UniqueFd;

namespace {

constexpr auto kKillAfter = std::chrono::seconds(10);
// Events are short; a longer line is not the helper speaking and is dropped.
constexpr std::size_t kMaxEventLine = 64 * 1024;

std::optional<FetchEvent> parse_event(std::string_view line) {
  FetchEvent event;
  auto read = doc::run_json(line, doc::JsonMode::document, [&](doc::Reader& r) {
    auto members = doc::read_string_map(r);
    event.event = members["event"];
    event.step = members["step"];
    event.text = members["text"];
  });
  if (!read || event.event.empty()) return std::nullopt;
  return event;
}

// Reads the helper's events until it closes its output. The helper is our unreaped child while
// this runs, so its pid cannot name another process when a stop request signals it.
void read_events(ChildProcess& child, const UniqueFd& out, const std::function<void(const FetchEvent&)>& on_event,
                 std::stop_token stop) {
  const pid_t pid = static_cast<pid_t>(child.pid());
  std::atomic<bool> stopping{false};
  std::stop_callback on_stop(stop, [&] {
    stopping = true;
    ::kill(pid, SIGTERM);
  });
  std::optional<std::chrono::steady_clock::time_point> kill_at;

  std::string pending;
  char buffer[4096];
  for (;;) {
    if (stopping && !kill_at) kill_at = std::chrono::steady_clock::now() + kKillAfter;
    if (kill_at && std::chrono::steady_clock::now() >= *kill_at) {
      ::kill(pid, SIGKILL);
      kill_at = std::chrono::steady_clock::time_point::max();
    }
    pollfd p{out.get(), POLLIN, 0};
    // A short wait while stopping, so the deadline above is kept.
    const int ready = ::poll(&p, 1, stopping ? 200 : 1000);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (auto event = parse_event(std::string_view(pending).substr(start, end - start))) on_event(*event);
    }
    pending.erase(0, start);
    if (pending.size() > kMaxEventLine) pending.clear();
  }
}

}  // namespace

fs::path fetch_helper_program() {
  if (const char* path = std::getenv("ORVANTA_FETCH_HELPER"); path && *path) return path;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(kFetchHelperName) : self.parent_path() / kFetchHelperName;
}

Result<platform::ExitStatus> run_fetch_helper(std::string_view source, const fs::path& artifact_dir, const fs::path& extracted_dir,
                                    const std::function<void(const FetchEvent&)>& on_event, std::stop_token stop) {
  platform::SpawnOptions options;
  options.program = fetch_helper_program();
  options.args = {"artifact", std::string(source), artifact_dir.string(), extracted_dir.string()};
  const auto level = spdlog::level::to_string_view(logging::level());
  options.env = {{"ORVANTA_FETCH_PARENT", std::to_string(::getpid())},
                 {"ORVANTA_LOG", std::string(level.data(), level.size())}};
  options.stderr_fd = STDERR_FILENO;  // its log lines join ours
  // A stop request may come before the helper is ready for it (a queued job starts stopped).
  options.blocked_signals = {SIGTERM, SIGINT};
  auto spawned = platform::spawn_process(options);
  if (!spawned) return spawned.error();
  ChildProcess child = std::move(spawned).value();
  UniqueFd out = child.take_stdout();
  read_events(child, out, on_event, std::move(stop));
  out.reset();
  return child.wait();
}

}  // namespace orvanta
