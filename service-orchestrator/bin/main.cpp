// orvanta: the headless runner. `orvanta run` builds the orchestrator with its defaults (the data
// and cache directories may be replaced), applies the given manifest (a file path or an http(s)
// URL), starts the orchestrator and, with --api-enabled, serves the HTTP API on --api-bind
// (default 127.0.0.1) and --api-port (default 7333). SIGINT or SIGTERM stops the orchestrator
// (its loops and every service it runs), then the API server, and the program exits 0.
//
// --log-level (or ORVANTA_LOG) picks the lowest level written: trace, debug, info (default), warn
// or error.
//
// Exit codes: 0 after a signal, 1 when the orchestrator cannot be built, the manifest cannot be
// applied, the orchestrator cannot start or the API server fails (it is then stopped as on a
// signal), 2 for a refused command line. The API may listen on an address other than loopback
// only with an API key (--api-key or ORVANTA_API_KEY), since it can start programs.
//
// Signals are blocked in every thread from the start and taken by the main thread with sigwait,
// so one that arrives during start-up is handled once start-up is done, never by the default
// action; a second one during the shutdown ends the program at once (exit 130). Services are
// spawned with the default signal mask, so they do not inherit the block.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "api/handlers/handlers.h"
#include "api/server.h"
#include "async/runtime.h"
#include "async/task.h"
#include "orchestrator/orchestrator.h"
#include "utils/logging.h"

namespace {

namespace asio = boost::asio;
using namespace orvanta;
using namespace std::chrono_literals;

// Raised by the API task when the server fails, to wake the main thread as a signal would.
constexpr int kApiFailedSignal = SIGUSR1;
// How long the shutdown waits for the API server's open connections.
constexpr auto kApiDrainLimit = 10s;

struct RunOptions {
  bool api_enabled = false;
  std::uint16_t api_port = 7333;
  std::string api_bind = "127.0.0.1";
  std::optional<std::string> api_key;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::string> manifest;
};

void fail_line(const std::string& text) { fmt::print(stderr, "orvanta: {}\n", text); }

bool is_url(std::string_view source) { return source.starts_with("http://") || source.starts_with("https://"); }

// The API settings, or the reason the command line is refused.
Result<api::ApiServerConfig, std::string> api_settings(const RunOptions& options) {
  const bool v6 = options.api_bind.find(':') != std::string::npos;
  const std::string text = (v6 ? "[" + options.api_bind + "]" : options.api_bind) + ":" + std::to_string(options.api_port);
  auto address = api::SocketAddress::parse(text);
  if (!address) return "--api-bind: '" + options.api_bind + "' is not an IP address";
  if (options.api_key && options.api_key->empty()) return std::string("the API key must not be empty");
  if (!address->is_loopback() && !options.api_key) {
    return "refusing to serve the API on " + address->to_string() +
           " without an API key (--api-key or ORVANTA_API_KEY): it can start programs on this machine";
  }
  api::ApiServerConfig config = api::ApiServerConfig::defaults();
  config.bind_addr = *address;
  config.api_key = options.api_key;
  return config;
}

OrchestratorConfig orchestrator_settings(const RunOptions& options) {
  OrchestratorConfig config = OrchestratorConfig::defaults();
  if (options.data_dir) config.data_dir = *options.data_dir;
  if (options.cache_dir) config.cache_dir = *options.cache_dir;
  return config;
}

asio::awaitable<Result<manifest::Manifest>> load_manifest(std::shared_ptr<Orchestrator> orchestrator,
                                                          std::string source) {
  if (is_url(source)) co_return co_await orchestrator->load_manifest_from_url(std::move(source));
  co_return co_await orchestrator->load_manifest_from_file(std::move(source));
}

asio::awaitable<void> serve(api::ApiServerConfig config, api::ApiHandlers handlers, asio::awaitable<void> shutdown) {
  auto served = co_await api::serve_api(std::move(config), std::move(handlers), std::move(shutdown));
  if (!served.ok()) {
    fail_line("API server error: " + served.error().to_string());
    ::kill(::getpid(), kApiFailedSignal);
  }
}

// What runs between start-up and shutdown.
struct Running {
  std::shared_ptr<Orchestrator> orchestrator;
  api::ApiShutdownTrigger api_trigger;
  async::TaskHandle<void> api_task;
};

// Builds and starts everything; on failure the message has been printed and nothing runs.
asio::awaitable<std::optional<Running>> start_up(RunOptions options, std::optional<api::ApiServerConfig> api_config) {
  OrchestratorConfig settings = orchestrator_settings(options);
  auto created = co_await Orchestrator::create(std::move(settings));
  if (!created.ok()) {
    fail_line("failed to initialize the orchestrator: " + created.error().to_string());
    co_return std::nullopt;
  }
  Running running{std::move(created).value(), {}, {}};

  if (options.manifest) {
    std::string source = *options.manifest;
    auto applied = co_await load_manifest(running.orchestrator, std::move(source));
    if (!applied.ok()) {
      fail_line("failed to apply the manifest '" + *options.manifest + "': " + applied.error().to_string());
      co_return std::nullopt;
    }
    fmt::print("Applied manifest version {} with {} services\n", applied.value().version,
               applied.value().services.size());
  }

  auto started = co_await running.orchestrator->start();
  if (!started.ok()) {
    fail_line("failed to start the orchestrator: " + started.error().to_string());
    co_return std::nullopt;
  }
  fmt::print("Orchestrator started (data: {}, cache: {})\n", running.orchestrator->config.data_dir.string(),
             running.orchestrator->config.cache_dir.string());

  if (api_config) {
    const std::string address = api_config->bind_addr.to_string();
    auto executor = co_await asio::this_coro::executor;
    auto handlers = api::api_handlers(running.orchestrator);
    auto shutdown = running.api_trigger.signal();
    running.api_task = async::spawn(executor, serve(std::move(*api_config), std::move(handlers), std::move(shutdown)));
    fmt::print("API on http://{}\n", address);
  }
  std::fflush(stdout);
  co_return std::move(running);
}

// Stops the orchestrator, then the API server. False when the orchestrator's stop failed.
asio::awaitable<bool> shut_down(Running& running) {
  bool clean = true;
  auto stopped = co_await running.orchestrator->stop();
  if (!stopped.ok()) {
    fail_line("failed to stop the orchestrator: " + stopped.error().to_string());
    clean = false;
  }
  running.api_trigger.fire();
  if (running.api_task.valid()) {
    const bool drained = co_await running.api_task.join_for(kApiDrainLimit);
    if (!drained) fail_line("the API server did not finish its open requests in time");
  }
  co_return clean;
}

int wait_for_signal(const sigset_t& signals) {
  for (;;) {
    int received = 0;
    if (::sigwait(&signals, &received) == 0) return received;
  }
}

int run(const RunOptions& options) {
  // glibc gives every thread that allocates an arena of its own, up to eight per core, and each
  // keeps the memory freed into it. The runner's threads come and go with the work (the blocking
  // pool), so arenas pile up retained memory that no thread uses. Two arenas keep the io threads
  // from contending while an idle runner stays small. Set before any thread exists.
  mallopt(M_ARENA_MAX, 2);

  std::optional<api::ApiServerConfig> api_config;
  if (options.api_enabled) {
    auto settings = api_settings(options);
    if (!settings.ok()) {
      fail_line(settings.error());
      return 2;
    }
    api_config = std::move(settings).value();
  }

  // Blocked before any thread exists, so every runtime thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, kApiFailedSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The API and static servers serve their connections on a few loops of their own.
  async::Runtime runtime(async::RuntimeOptions{.io_loops = async::default_io_loops()});
  auto running = runtime.block_on(start_up(options, std::move(api_config)));
  if (!running) return 1;

  const int received = wait_for_signal(signals);
  if (received != kApiFailedSignal) {
    fmt::print("Received {}, shutting down\n", received == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
  }
  // A second signal while shutting down ends the program at once, services left as they are.
  std::thread([signals] {
    wait_for_signal(signals);
    std::_Exit(130);
  }).detach();
  const bool clean = runtime.block_on(shut_down(*running));
  running.reset();
  runtime.stop();
  if (received == kApiFailedSignal) return 1;
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Orvanta service orchestrator (headless)", "orvanta"};
  app.require_subcommand(1);
  RunOptions options;
  std::string api_key;
  std::string data_dir, cache_dir, manifest;
  std::string log_level = "info";

  CLI::App* run_command = app.add_subcommand("run", "Run the orchestrator until SIGINT or SIGTERM");
  run_command->add_flag("--api-enabled", options.api_enabled, "Serve the HTTP API");
  run_command->add_option("--api-port", options.api_port, "API port (default 7333)")->check(CLI::Range(1, 65535));
  run_command->add_option("--api-bind", options.api_bind, "API address (default 127.0.0.1)");
  run_command->add_option("--api-key", api_key, "Key required in the X-API-Key header")->envname("ORVANTA_API_KEY");
  run_command->add_option("--data-dir", data_dir, "Data directory (default: per-user data folder)");
  run_command->add_option("--cache-dir", cache_dir, "Cache directory (default: per-user cache folder)");
  run_command->add_option("--manifest", manifest, "Manifest to apply at start: a file path or an http(s) URL");
  run_command->add_option("--log-level", log_level, "Lowest level logged: trace, debug, info, warn or error")
      ->envname("ORVANTA_LOG")
      ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error"}, CLI::ignore_case));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);  // prints the help or the refusal
    return code == 0 ? 0 : 2;
  }
  if (run_command->count("--api-key") > 0) options.api_key = api_key;
  if (!data_dir.empty()) options.data_dir = data_dir;
  if (!cache_dir.empty()) options.cache_dir = cache_dir;
  if (!manifest.empty()) options.manifest = manifest;
  logging::set_level(spdlog::level::from_str(log_level));
  return run(options);
}
