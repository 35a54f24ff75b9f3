// The background copy of the orchestrator: a separate `orvanta` program, shipped beside the
// desktop program, that serves the API on localhost port 7333 and outlives the desktop process.
//
// The shell keeps no record of it: whether it exists is decided by the HTTP status probe alone,
// and it is stopped by its process image name. Operations return plain English messages, which
// callers show to the user or hand to the page unchanged. Also here: the five commands of the
// page's command channel that drive it.
//
// The stop ends every process of this user whose image name (or, for scripts, command name) is
// exactly the background program's name: first with SIGTERM so it can stop its services, then,
// after a grace period, its whole process tree with SIGKILL.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app.h"
#include "error.h"

namespace orvanta::desktop {

using ShellResult = Result<void, std::string>;

// Where the background copy answers and how it is launched and stopped. defaults() are the
// program's fixed values; tests point it at a program of their own on an ephemeral port.
struct BackgroundService {
  std::string status_url = "http://localhost:7333/api/orchestrator/status";
  // The origin the desktop page uses to reach the background copy's API.
  std::string api_origin = "http://127.0.0.1:7333";
  std::vector<std::string> launch_args = {"run", "--api-enabled", "--api-port", "7333"};
  std::string image_name = "orvanta";
  // File names of the executable: beside "../../binaries" of the resource directory (the
  // packaged layout, named with the target triple), then in the resource directory itself.
  std::string packaged_name;
  std::string resource_name = "orvanta";
  std::chrono::milliseconds installed_probe_limit{2000};
  std::chrono::milliseconds healthy_probe_limit{5000};
  std::chrono::milliseconds wait_pause{500};
  int wait_attempts = 20;
  // How long the program may take to stop its services after SIGTERM before it is forced.
  std::chrono::milliseconds stop_grace{30000};

  static BackgroundService defaults();
};

// The target triple of this build ("x86_64-unknown-linux-gnu").
std::string target_triple();

// ---- Probes ---------------------------------------------------------------------------------------

// True when GET status_url answers 2xx within the 2-second limit; false for any other status or
// transport failure. Fails only with "Failed to create HTTP client: {error}".
boost::asio::awaitable<Result<bool, std::string>> is_service_installed(BackgroundService service);
// True only for a 2xx answer; never fails.
boost::asio::awaitable<bool> is_service_healthy(BackgroundService service);
// Up to wait_attempts times: pause, then probe; success at the first healthy answer, else
// "Service failed to become healthy within 10 seconds". With an emitter, first sends
// "service:health_check".
boost::asio::awaitable<ShellResult> wait_for_service_healthy(std::optional<EventEmitter> app, BackgroundService service);

// ---- Process control ------------------------------------------------------------------------------

// Launches the executable with the launch arguments in a new session, stdin from /dev/null,
// output and working directory inherited; returns once the process exists. The process is not
// tracked (a detached thread only reaps it when it ends).
// Failure: "Failed to start orvanta process: {error}".
ShellResult start_background_process(const std::filesystem::path& executable, const BackgroundService& service);
// Ends every process of this user with the background program's name; no such process is
// success. Failure: "Failed to stop orvanta process: {error}". Blocks its thread.
ShellResult stop_background_process(const BackgroundService& service);

// The two executable candidates for a resource directory, in the order they are tried.
std::vector<std::filesystem::path> executable_candidates(const std::filesystem::path& resource_dir,
                                                         const BackgroundService& service);

// The first executable candidate that exists, else "Binary not found at:\n  {first}\n  {second}".
Result<std::filesystem::path, std::string> find_background_executable(const std::filesystem::path& resource_dir,
                                                                      const BackgroundService& service);

// Sends `event` with `message` as a JSON string; a missing emitter does nothing.
void emit_service_event(const EventEmitter& app, std::string_view event, std::string_view message);

// The install-or-reuse procedure: reuse a copy that answers (or recovers within the wait), else
// launch the first executable candidate that exists and wait for it to answer.
boost::asio::awaitable<ShellResult> setup_daemon_service(EventEmitter app,
                                                         Result<std::filesystem::path, std::string> resource_dir,
                                                         BackgroundService service);

// ---- Commands of the page -------------------------------------------------------------------------

struct DaemonServiceStatus {
  bool installed = false;
  bool running = false;
  // {"installed":true,"running":false}
  std::string to_json() const;
};

struct CommandContext {
  EventEmitter app;
  std::filesystem::path resource_dir;
  BackgroundService service = BackgroundService::defaults();
};

// The five commands, matched byte for byte: setup_daemon_service, check_service_status,
// cleanup_daemon_service, start_daemon_service_cmd, stop_daemon_service_cmd. Any other name is
// not handled here (nothing).
std::optional<boost::asio::awaitable<CommandAnswer>> app_invoke_handler(std::string_view name, CommandContext context);

}  // namespace orvanta::desktop
