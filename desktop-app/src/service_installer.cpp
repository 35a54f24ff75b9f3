/*
 * Finds, launches, probes and stops a background program that runs as a process of its own. What
 * is known of it comes from outside: an HTTP GET of its status URL tells whether it is up, and
 * /proc tells which processes to signal. setup_daemon_service ties the parts together: probe, give
 * a copy that answered once time to recover, otherwise locate the executable, spawn it and wait
 * until it answers. Probes and stops block, so the coroutines hand them to async::run_blocking
 * with copies of the settings they need. The page's commands translate the results into a
 * CommandAnswer.
 */
#include "service_installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "async/task.h"
#include "document/json_writer.h"
#include "utils/downloader.h"
#include "utils/platform.h"

extern char** environ;

namespace orvanta::desktop {
namespace {

namespace asio = boost::asio;

// ---- Messages --------------------------------------------------------------------------------------

std::string client_error(std::string_view error) { return "Failed to create HTTP client: " + std::string(error); }
constexpr std::string_view kNotHealthy = "Service failed to become healthy within 10 seconds";
std::string start_error(std::string_view error) { return "Failed to start orvanta process: " + std::string(error); }
std::string stop_error(std::string_view error) { return "Failed to stop orvanta process: " + std::string(error); }
std::string resource_dir_error(std::string_view error) { return "Failed to get resource dir: " + std::string(error); }
std::string binary_not_found(const std::filesystem::path& first, const std::filesystem::path& second) {
  return "Binary not found at:\n  " + first.string() + "\n  " + second.string();
}

// One GET of the status URL: the client's error when it cannot be built, else whether a 2xx
// answer arrived (any transport failure or other status is "no").
Result<bool, std::string> probe(const std::string& url, std::chrono::milliseconds limit) {
  auto client = create_http_client(limit);
  if (!client.ok()) return client.error().to_string();
  RequestOptions options;
  // The body is not looked at, only whether the request succeeded, so 1 MiB bounds what an
  // unexpected server on this port can make us hold.
  options.max_body_bytes = 1024 * 1024;
  return http_get(*client, url, options).ok();
}

// Processes of this user whose image name, or command name (scripts), is exactly `name`.
std::vector<std::uint32_t> processes_named(const std::string& name) {
  std::vector<std::uint32_t> pids;
  // The calling process is left out, so a caller that shares the name does not signal itself.
  const auto self = static_cast<std::uint32_t>(getpid());
  // "orvanta" has 7 bytes and stays whole; a longer name such as "orvanta-background" has to be
  // compared as "orvanta-backgro".
  const std::string comm_name = name.substr(0, 15);  // the kernel keeps 15 bytes of it
  for (const auto& p : platform::list_processes()) {
    // Zombie (Z) and dead (X) entries have already ended, and a signal does nothing to them.
    if (p.pid == self || p.state == 'Z' || p.state == 'X') continue;
    struct stat st {};
    // The owner of the /proc entry stands for the owner of the process. A failing stat also covers
    // a process that ended after the list was taken.
    if (stat(("/proc/" + std::to_string(p.pid)).c_str(), &st) != 0 || st.st_uid != getuid()) continue;
    // A script's image is its interpreter, so there only the command name can match. It also
    // decides when the image name cannot be read.
    auto image = platform::process_name(p.pid);
    if ((image && *image == name) || p.comm == comm_name) pids.push_back(p.pid);
  }
  return pids;
}

bool any_alive(const std::vector<std::uint32_t>& pids) {
  for (auto pid : pids) {
    if (platform::is_process_alive(pid)) return true;
  }
  return false;
}

}  // namespace

std::string target_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  // Other processors get the name that platform::current_arch() reports, with the same suffix.
  return platform::current_arch() + "-unknown-linux-gnu";
#endif
}

BackgroundService BackgroundService::defaults() {
  BackgroundService service;
  // Has no initializer in the struct, so it must be filled here: with an empty name the first
  // executable candidate would be the "binaries" folder itself, which passes the existence check.
  // On x86-64 the result is "orvanta-x86_64-unknown-linux-gnu".
  service.packaged_name = "orvanta-" + target_triple();
  return service;
}

// ---- Probes ----------------------------------------------------------------------------------------

asio::awaitable<Result<bool, std::string>> is_service_installed(BackgroundService service) {
  auto job = [url = service.status_url, limit = service.installed_probe_limit] { return probe(url, limit); };
  auto run = async::run_blocking(std::move(job));
  auto answer = co_await std::move(run);
  if (!answer.ok()) co_return client_error(answer.error());
  co_return answer.value();
}

// Folds a client that cannot be built into false, unlike is_service_installed. The default limit
// is also longer: a copy that takes 3 seconds to answer misses the 2-second installation probe but
// passes this one.
asio::awaitable<bool> is_service_healthy(BackgroundService service) {
  auto job = [url = service.status_url, limit = service.healthy_probe_limit] {
    auto answer = probe(url, limit);
    return answer.ok() && answer.value();
  };
  auto run = async::run_blocking(std::move(job));
  co_return co_await std::move(run);
}

asio::awaitable<ShellResult> wait_for_service_healthy(std::optional<EventEmitter> app, BackgroundService service) {
  if (app) emit_service_event(*app, "service:health_check", "Waiting for service to become healthy");
  // With the defaults the pauses add up to 20 * 500 ms = 10 seconds, and the time spent in the
  // probes comes on top. With zero attempts the wait fails without probing.
  for (int attempt = 0; attempt < service.wait_attempts; ++attempt) {
    auto pause = async::sleep_for(service.wait_pause);
    // The pause comes first because callers arrive here just after a launch or a failed probe,
    // when an immediate probe would tell little.
    co_await std::move(pause);
    auto probe_once = is_service_healthy(service);
    if (co_await std::move(probe_once)) co_return ShellResult{};
  }
  co_return std::string(kNotHealthy);
}

// ---- Process control -------------------------------------------------------------------------------

ShellResult start_background_process(const std::filesystem::path& executable, const BackgroundService& service) {
  // The first argument is the program's own path by convention, so the default command line reads
  // "<path> run --api-enabled --api-port 7333".
  std::vector<std::string> argv_text{executable.string()};
  argv_text.insert(argv_text.end(), service.launch_args.begin(), service.launch_args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_text, so that vector must be complete before this
  // loop and stay unchanged until the spawn; growing it would move the strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // Its own session, so it is detached from the desktop's terminal and process group and lives on.
  sigset_t none, defaults;
  // A child inherits the blocked signals of the spawning thread, and ignored signals stay ignored
  // across exec. Both are reset, otherwise the program might never notice the SIGTERM that
  // stop_background_process sends first.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only when their flags are given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Closes descriptors from 3 upwards in the child, so files and sockets of the desktop do not
  // stay open for as long as the background program lives. Output and error (1 and 2) remain
  // shared.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // The path is used as given, without a PATH search. The error comes back as the return value,
  // not in errno, which is why rc is what gets turned into text.
  int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return start_error(os_error_text(rc));
  // Not watched, only reaped when it ends so it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    // Retries only when a signal interrupts the wait; the child's end or another error finishes
    // the thread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // Success means that the process was created, not that it answers yet; callers wait for that
  // separately.
  return {};
}

ShellResult stop_background_process(const BackgroundService& service) {
  // Opened only to see whether it can be read: an empty process list counts as success below, so
  // an unreadable /proc has to be reported before that.
  if (DIR* proc = opendir("/proc")) {
    closedir(proc);
  } else {
    return stop_error(os_error_text(errno));
  }
  auto pids = processes_named(service.image_name);
  if (pids.empty()) return {};
  // A chance to stop its services in order before anything is forced.
  for (auto pid : pids) kill(static_cast<pid_t>(pid), SIGTERM);
  // One deadline for the whole group, not one per process, on a clock that changes of the system
  // time do not move.
  const auto deadline = std::chrono::steady_clock::now() + service.stop_grace;
  // Ends as soon as the last process is gone, so a program that needs 1 second costs about 1
  // second and not the full 30 of the default grace period.
  while (any_alive(pids) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto pid : pids) {
    if (!platform::is_process_alive(pid)) continue;
    auto killed = platform::kill_process_tree(pid, std::chrono::seconds(2));
    if (!killed.ok()) return stop_error(killed.error().to_string());
  }
  // Success is reported only after looking once more, so a process that outlived the forced kill
  // is named in the error.
  for (auto pid : pids) {
    if (platform::is_process_alive(pid)) return stop_error("process " + std::to_string(pid) + " is still running");
  }
  return {};
}

// For "/opt/app/resources" the first path is "/opt/app/resources/../../binaries/<packaged_name>",
// which leads to "/opt/binaries", and the second is "/opt/app/resources/<resource_name>".
std::vector<std::filesystem::path> executable_candidates(const std::filesystem::path& resource_dir,
                                                         const BackgroundService& service) {
  // ".." is kept as written, so the message names the paths exactly as they were tried.
  return {resource_dir / ".." / ".." / "binaries" / service.packaged_name, resource_dir / service.resource_name};
}

Result<std::filesystem::path, std::string> find_background_executable(const std::filesystem::path& resource_dir,
                                                                      const BackgroundService& service) {
  auto candidates = executable_candidates(resource_dir, service);
  for (const auto& candidate : candidates) {
    struct stat st {};
    // Tests existence only. A file that may not be executed is still chosen, and the problem then
    // shows as a start error.
    if (stat(candidate.c_str(), &st) == 0) return candidate;
  }
  // Reads two entries by index, so executable_candidates must keep returning at least two.
  return binary_not_found(candidates[0], candidates[1]);
}

void emit_service_event(const EventEmitter& app, std::string_view event, std::string_view message) {
  if (app) app(event, json_string(message));
}

asio::awaitable<ShellResult> setup_daemon_service(EventEmitter app, Result<std::filesystem::path, std::string> resource_dir,
                                                  BackgroundService service) {
  emit_service_event(app, "service:checking", "Checking service status");
  auto installed_probe = is_service_installed(service);
  auto installed = co_await std::move(installed_probe);
  // A probe that failed with an error is treated like "not installed", so set-up goes on to
  // launch.
  if (installed.ok() && installed.value()) {
    auto healthy_probe = is_service_healthy(service);
    if (co_await std::move(healthy_probe)) {
      emit_service_event(app, "service:ready", "Service already running");
      co_return ShellResult{};
    }
    // The copy answered the first probe but not the second, so it gets the full wait before
    // another one is launched. No emitter is passed, which leaves out the "service:health_check"
    // event.
    auto wait = wait_for_service_healthy(std::nullopt, service);
    auto recovered = co_await std::move(wait);
    if (recovered.ok()) {
      emit_service_event(app, "service:ready", "Service started");
      co_return ShellResult{};
    }
    emit_service_event(app, "service:installing", "Reinstalling service");
  }
  emit_service_event(app, "service:installing", "Installing service");
  // A missing resource directory matters only from here on; a running copy is reused without it.
  if (!resource_dir.ok()) co_return resource_dir_error(resource_dir.error());

  auto executable = find_background_executable(resource_dir.value(), service);
  if (!executable.ok()) co_return executable.error();

  auto started = start_background_process(executable.value(), service);
  if (!started.ok()) co_return started;
  auto wait = wait_for_service_healthy(std::nullopt, service);
  auto healthy = co_await std::move(wait);
  if (!healthy.ok()) co_return healthy;
  emit_service_event(app, "service:ready", "Service ready");
  co_return ShellResult{};
}

// ---- Commands --------------------------------------------------------------------------------------

std::string DaemonServiceStatus::to_json() const {
  std::string out;
  doc::JsonWriter(out).begin_object().member("installed", installed).member("running", running).end_object();
  return out;
}

namespace {

CommandAnswer answer_of(const ShellResult& result) {
  return result.ok() ? CommandAnswer::null() : CommandAnswer::error(result.error());
}

// The context is taken by value so that it lives in the coroutine across suspensions. Its plain
// path becomes a successful Result, so the resource directory error cannot arise from this
// command.
asio::awaitable<CommandAnswer> setup_command(CommandContext context) {
  auto run = setup_daemon_service(context.app, context.resource_dir, context.service);
  auto result = co_await std::move(run);
  co_return answer_of(result);
}

asio::awaitable<CommandAnswer> status_command(CommandContext context) {
  auto installed_probe = is_service_installed(context.service);
  auto installed = co_await std::move(installed_probe);
  if (!installed.ok()) co_return CommandAnswer::error(installed.error());
  DaemonServiceStatus status{installed.value(), false};
  // The second probe is skipped when the first says no, so "running" is never true while
  // "installed" is false.
  if (status.installed) {
    auto healthy_probe = is_service_healthy(context.service);
    status.running = co_await std::move(healthy_probe);
  }
  co_return CommandAnswer::value(status.to_json());
}

asio::awaitable<CommandAnswer> stop_command(CommandContext context, int attempts) {
  auto job = [service = context.service, attempts] {
    ShellResult result;
    for (int i = 0; i < attempts; ++i) result = stop_background_process(service);  // the last one decides
    return result;
  };
  auto run = async::run_blocking(std::move(job));
  auto result = co_await std::move(run);
  co_return answer_of(result);
}

asio::awaitable<CommandAnswer> start_command() { co_return CommandAnswer::null(); }

}  // namespace

// The coroutines start only when awaited, so this call just selects one and moves the context into
// it. The name is not needed after the return.
std::optional<asio::awaitable<CommandAnswer>> app_invoke_handler(std::string_view name, CommandContext context) {
  if (name == "setup_daemon_service") return setup_command(std::move(context));
  if (name == "check_service_status") return status_command(std::move(context));
  if (name == "cleanup_daemon_service") return stop_command(std::move(context), 2);
  if (name == "start_daemon_service_cmd") return start_command();
  if (name == "stop_daemon_service_cmd") return stop_command(std::move(context), 1);
  return std::nullopt;
}

}  // namespace orvanta::desktop
