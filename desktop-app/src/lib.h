// The desktop program: entry and setup, the start-up task with the embedded orchestrator and its
// API server, the orderly shutdown, and the update check.
//
// Shared state (the three managed pieces, each behind its own lock, held only for one read, copy,
// take or write; no code holds two): OrchestratorSlot (the embedded orchestrator, once built),
// ApiShutdownSender (the API server's one-shot stop trigger, once the server is started) and
// ServiceModeState (service_mode.h).
//
// Every shutdown path (close confirmed, SIGINT/SIGTERM, a failed start-up) ends in
// graceful_shutdown: stop the embedded orchestrator, fire the API server's trigger, exit 0 at once.
// The tray's Quit ends the event loop instead, without these steps.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/server.h"
#include "app.h"
#include "service_installer.h"
#include "service_mode.h"

namespace orvanta::orchestrator {
class Orchestrator;
}

namespace orvanta::desktop {

struct OrchestratorSlot {
  std::mutex mutex;
  std::shared_ptr<orchestrator::Orchestrator> value;

  std::shared_ptr<orchestrator::Orchestrator> get() {
    std::lock_guard lock(mutex);
    return value;
  }
};

struct ApiShutdownSender {
  std::mutex mutex;
  std::optional<api::ApiShutdownTrigger> value;
};

struct AppState {
  std::shared_ptr<OrchestratorSlot> orchestrator = std::make_shared<OrchestratorSlot>();
  std::shared_ptr<ApiShutdownSender> api_shutdown = std::make_shared<ApiShutdownSender>();
  std::shared_ptr<ServiceModeState> service_mode = std::make_shared<ServiceModeState>();
};

inline constexpr std::uint16_t kEmbeddedApiPort = 7340;
// Given to the copy of the program that the "Install as Service" hand-over starts (tray.h).
inline constexpr std::string_view kInstallServiceFlag = "--install-service";

// What the start-up task needs besides the application: the background copy it probes and the
// port of the embedded API.
struct BackendSettings {
  BackgroundService service = BackgroundService::defaults();
  std::uint16_t api_port = kEmbeddedApiPort;
  // Runs once the detected mode is stored (the tray follows it).
  std::function<void(ServiceMode)> on_mode_detected;
  // Start the background copy first (the second half of the install hand-over).
  bool install_service = false;
};

// Builds and runs the application; returns the process's exit code only when the event loop ends
// through the framework (Quit), else the process ends in graceful_shutdown or a fatal error.
int run(int argc, char** argv);

// The start-up task: waits 200 ms, detects the mode, tells the page which API to use (the
// embedded one on 127.0.0.1:<api_port>, or the background copy's), and in embedded mode builds and
// starts the orchestrator and spawns the API server.
boost::asio::awaitable<void> initialize_backend(App& app, AppState state, BackendSettings settings);

// Stops the orchestrator (when given), fires the API trigger (when held) and ends the process
// with code 0. Never returns.
boost::asio::awaitable<void> graceful_shutdown(std::string reason,
                                               std::shared_ptr<orchestrator::Orchestrator> orchestrator,
                                               std::shared_ptr<ApiShutdownSender> trigger);

// Asks "Confirm Exit"; Yes leads to graceful_shutdown("user confirmation").
boost::asio::awaitable<void> confirm_close(App& app, AppState state);

// Waits for SIGINT or SIGTERM, then graceful_shutdown("system signal").
boost::asio::awaitable<void> handle_shutdown_signals(AppState state);

// The API server's stop condition over the trigger's signal.
boost::asio::awaitable<void> api_shutdown_signal(boost::asio::awaitable<void> trigger_signal);

// Checks the release feed; with show_up_to_date also tells "no update" and a failed check.
boost::asio::awaitable<void> check_for_updates(App& app, bool show_up_to_date);

}  // namespace orvanta::desktop
