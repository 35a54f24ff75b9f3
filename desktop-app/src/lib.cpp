/*
 * Runs the desktop program from process start to exit. run() claims the single instance, sets up
 * GTK, the window and the tray, then sits in the GTK loop while detached coroutines do the rest.
 * One of them detects the service mode and either waits for an external service or builds the
 * embedded orchestrator and its API server; others wait for a signal and look for updates. They
 * share AppState, whose copies point at the same slots: embedded start-up fills the slots, and a
 * confirmed close or a signal uses them to find what to stop.
 */
#include "lib.h"

#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/handlers/handlers.h"
#include "async/task.h"
#include "orchestrator/orchestrator.h"
#include "single_instance.h"
#include "tray.h"
#include "ui_assets.h"
#include "updater.h"

namespace orvanta::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- Texts -----------------------------------------------------------------------------------------

constexpr const char* kInitFailedTitle = "Orchestrator Initialization Failed";
constexpr const char* kStartFailedTitle = "Orchestrator Startup Failed";
std::string init_failed_text(const std::string& error) {
  return "Failed to initialize Orvanta orchestrator.\n\nError: " + error +
         "\n\nThe application will now exit. Please restart to try again.";
}
std::string start_failed_text(const std::string& error) {
  return "Failed to start Orvanta orchestrator.\n\nError: " + error +
         "\n\nThe application will now exit. Please restart to try again.";
}
constexpr const char* kConfirmExitTitle = "Confirm Exit";
constexpr const char* kConfirmExitText = "Are you sure you want to close Orvanta? This will stop all running services.";

// std::endl flushes each line at once, so whatever was printed is already out when exit_process
// ends the program.
void out(const std::string& line) { std::cout << line << std::endl; }
void err(const std::string& line) { std::cerr << line << std::endl; }

// Event payloads are JSON, so plain text passes through json_string to become a quoted string.
void emit_text(App& app, std::string_view event, std::string_view message) { app.emit(event, json_string(message)); }

// ---- Embedded API server ---------------------------------------------------------------------------

asio::awaitable<void> api_server_task(std::shared_ptr<orchestrator::Orchestrator> orchestrator,
                                      api::ApiServerConfig config, asio::awaitable<void> stop_condition) {
  api::ApiHandlers handlers = api::api_handlers(std::move(orchestrator));
  auto serve = api::serve_api(std::move(config), std::move(handlers), std::move(stop_condition));
  // Resumes when the server ends, through the stop condition or an error. The task is spawned
  // detached, so no caller receives its result and a failure has to be logged here.
  auto result = co_await std::move(serve);
  if (!result.ok()) err("API server error: " + result.error().to_string());
}

// The failure path of a start-up step: report, wait, tell the user, end the program.
asio::awaitable<void> fail_startup(App& app, std::string line, std::string event_text, const char* title,
                                   std::string dialog_text, std::string reason) {
  // The strings are parameters by value, so the coroutine owns them across the pause and the
  // dialog below.
  err("❌ " + line);
  emit_text(app, "service:error", event_text);
  auto pause = async::sleep_for(3s);
  co_await std::move(pause);
  auto dialog = app.dialog(DialogKind::error, title, std::move(dialog_text), DialogButtons::ok);
  co_await std::move(dialog);
  // The two null arguments make graceful_shutdown skip the stop and the trigger: it logs the
  // reason and exits.
  auto shutdown = graceful_shutdown(std::move(reason), nullptr, nullptr);
  co_await std::move(shutdown);
}

// A failed health check is reported and nothing more: the program keeps its window and tray,
// whereas a failed embedded start ends it through fail_startup.
asio::awaitable<void> run_external(App& app, BackendSettings settings) {
  out("Using external Orvanta service");
  emit_text(app, "service:starting", "Connecting to external Orvanta...");
  auto wait = wait_for_service_healthy(app.emitter(), settings.service);
  auto healthy = co_await std::move(wait);
  if (healthy.ok()) {
    out("✅ External Orvanta is healthy");
    emit_text(app, "service:ready", "External Orvanta is ready!");
  } else {
    err("External Orvanta service not healthy: " + healthy.error());
    emit_text(app, "service:error", "External service not healthy: " + healthy.error());
  }
}

// Works in three steps: create the orchestrator, start it, then spawn the API server over it. A
// failure in either of the first two goes to fail_startup, so the server is spawned only over an
// orchestrator whose start succeeded.
asio::awaitable<void> run_embedded(App& app, AppState state, BackendSettings settings) {
  out("Starting embedded Orvanta orchestrator...");
  emit_text(app, "service:starting", "Starting embedded Orvanta...");
  OrchestratorConfig config = OrchestratorConfig::defaults();
  config.data_dir = embedded_data_dir();
  config.cache_dir = embedded_cache_dir();

  auto create = orchestrator::Orchestrator::create(std::move(config));
  auto created = co_await std::move(create);
  if (!created.ok()) {
    std::string e = created.error().to_string();
    auto fail = fail_startup(app, "Failed to create embedded Orvanta: " + e, "Failed to create embedded Orvanta: " + e,
                             kInitFailedTitle, init_failed_text(e), "orchestrator initialization failed");
    co_await std::move(fail);
    co_return;
  }
  std::shared_ptr<orchestrator::Orchestrator> orchestrator = std::move(created).value();
  {
    // The lock covers just the assignment and is released before start() is awaited, so a shutdown
    // that calls get() is not held up by a slow start.
    std::lock_guard lock(state.orchestrator->mutex);
    state.orchestrator->value = orchestrator;  // before the start, so a shutdown meanwhile finds it
  }
  auto start = orchestrator->start();
  auto started = co_await std::move(start);
  if (!started.ok()) {
    std::string e = started.error().to_string();
    auto fail = fail_startup(app, "Failed to start embedded Orvanta: " + e, "Failed to start embedded Orvanta: " + e,
                             kStartFailedTitle, start_failed_text(e), "orchestrator startup failed");
    co_await std::move(fail);
    co_return;
  }
  out("✅ Embedded Orvanta orchestrator started successfully");

  api::ApiServerConfig api_config = api::ApiServerConfig::defaults();
  // Loopback only, so other machines cannot connect. Host and port must match the API base that
  // initialize_backend has already given the page; change both together.
  api_config.bind_addr.ip = "127.0.0.1";
  api_config.bind_addr.port = settings.api_port;
  api::ApiShutdownTrigger trigger;
  // The signal must be taken from the trigger before the trigger is moved into the shared slot
  // below, which leaves the local one moved-from. After the move, graceful_shutdown can stop the
  // server through the slot.
  asio::awaitable<void> stop_condition = api_shutdown_signal(trigger.signal());
  {
    std::lock_guard lock(state.api_shutdown->mutex);
    state.api_shutdown->value = std::move(trigger);
  }
  // Detached, so start-up goes on while the server runs alongside it.
  async::spawn(app.executor(), api_server_task(orchestrator, std::move(api_config), std::move(stop_condition))).detach();
  out("✅ API server started on port " + std::to_string(settings.api_port));
  emit_text(app, "service:ready", "Embedded Orvanta is ready!");
}

// ---- Setup -----------------------------------------------------------------------------------------

Result<std::unique_ptr<Tray>, std::string> setup_app(App& app, const AppState& state, bool install_service) {
  BackendSettings settings;
  settings.service = handover_service();
  settings.install_service = install_service;
  Tray** tray_slot = new Tray*(nullptr);  // lives for the process, as the tray does
  // The callback is made before the tray exists, so it captures the slot and not the tray. A null
  // slot means the tray is not built yet, and the refresh is skipped. The detection runs in a
  // coroutine, hence the hop to the main thread, where GTK widgets have to be touched.
  settings.on_mode_detected = [tray_slot](ServiceMode) {
    App::run_on_main([tray_slot] {
      if (*tray_slot) (*tray_slot)->refresh();
    });
  };
  // Each task gets its own copy of state, and the copies share the same slots through their
  // shared_ptrs. app goes by reference, which relies on run() keeping it alive until the process
  // exits.
  async::spawn(app.executor(), initialize_backend(app, state, std::move(settings))).detach();
  async::spawn(app.executor(), handle_shutdown_signals(state)).detach();
  auto tray = Tray::build(app, state);
  // run() turns this error into a fatal exit. The update check is spawned only once the tray has
  // been built.
  if (!tray.ok()) return tray.error();
  *tray_slot = tray.value().get();
  // With false, a failed check or "no update" is only logged; an available update still opens a
  // dialog.
  async::spawn(app.executor(), check_for_updates(app, false)).detach();
  return std::move(tray).value();
}

// Used when set-up fails before the event loop runs. Code 101 tells this apart from the 0 of
// graceful_shutdown and Quit.
[[noreturn]] void fatal(const std::string& message) {
  err(message);
  exit_process(101);
}

}  // namespace

// ---- Entry -----------------------------------------------------------------------------------------

int run(int argc, char** argv) {
  // A separate copy: gtk_init_check below may remove GTK's own options from argv, and args is not
  // affected. For {"app", "--install-service"} the erase returns 1, so install_service is true and
  // args keeps just "app".
  std::vector<std::string> args(argv, argv + argc);
  // The hand-over's flag is for this start only: a later restart (an update) must not repeat it.
  const bool install_service = std::erase(args, std::string(kInstallServiceFlag)) > 0;

  // A second copy finds that it is not primary and leaves with 0 before GTK is started. If the
  // guard itself cannot be had, the program warns and goes on with a null instance, which is why
  // the uses of instance below check it.
  auto guard = SingleInstance::acquire(g_get_user_runtime_dir(), std::string(kAppIdentifier));
  if (guard.ok() && !guard.value()->primary()) return 0;  // the running copy shows its window
  if (!guard.ok()) err("warning: single-instance guard unavailable: " + guard.error());

  if (!gtk_init_check(&argc, &argv)) fatal("error while running Orvanta application: cannot open the display");

  // The API and static servers serve their connections on a few loops of their own.
  async::Runtime runtime(async::RuntimeOptions{.io_loops = async::default_io_loops()});
  App app(runtime, args);
  AppState state;
  SingleInstance* instance = guard.ok() ? guard.value().get() : nullptr;
  // Gives up the single-instance claim before the new process starts; otherwise that process could
  // find this one still primary and exit at once.
  app.set_before_restart([instance] {
    if (instance) instance->release();
  });
  // The second argument, the buffered value, is ignored: a command gets its name and a context
  // built for this call.
  app.set_command_router([&app](std::string_view name, doc::BufferedValue) {
    return app_invoke_handler(name, CommandContext{app.emitter(), app.resource_dir()});
  });

  // This local owns the tray while gtk_main runs. The slot in setup_app holds only a raw pointer
  // to it, so it must not be dropped earlier.
  auto tray = setup_app(app, state, install_service);
  if (!tray.ok()) fatal("error while running Orvanta application: " + tray.error());

  // The dialog has to be awaited, so the close request is handed to a coroutine.
  app.create_main_window([&app, state] { async::spawn(app.executor(), confirm_close(app, state)).detach(); });
  // Listening starts after the window has been created, so a request from a second copy has a
  // window to show.
  if (instance) instance->listen([&app] { app.show_main_window(true); });

  gtk_main();
  // Quit from the tray: the framework's own exit, without the orderly shutdown.
  exit_process(0);
}

// state and settings are taken by value because the task is detached and goes on after setup_app
// has returned.
asio::awaitable<void> initialize_backend(App& app, AppState state, BackendSettings settings) {
  auto pause = async::sleep_for(200ms);
  co_await std::move(pause);
  // Must finish before the detection below, so that the probe can find the background copy just
  // started.
  if (settings.install_service) {
    auto install = finish_service_install(app, settings.service);
    co_await std::move(install);
  }
  out("🚀 Detecting Orvanta service mode...");
  auto detect = detect_service_mode(settings.service);
  ServiceMode mode = co_await std::move(detect);
  // Stored before the callback and the service:mode event, so whoever reacts to either finds the
  // new mode in place.
  state.service_mode->set(mode);
  if (settings.on_mode_detected) settings.on_mode_detected(mode);
  // Built here because settings is moved away below. In any mode but External the port decides:
  // 7340 gives a loopback base ending in ":7340".
  const std::string api_base = mode == ServiceMode::External ? settings.service.api_origin
                                                              : "http://127.0.0.1:" + std::to_string(settings.api_port);
  App::run_on_main([api_base] { set_ui_api_base(api_base); });
  out("📍 Service mode: " + std::string(to_string(mode)));
  emit_text(app, "service:mode", to_string(mode));
  if (mode == ServiceMode::External) {
    auto external = run_external(app, std::move(settings));
    co_await std::move(external);
  } else {
    auto embedded = run_embedded(app, std::move(state), std::move(settings));
    co_await std::move(embedded);
  }
}

// ---- Shutdown --------------------------------------------------------------------------------------

asio::awaitable<void> graceful_shutdown(std::string reason, std::shared_ptr<orchestrator::Orchestrator> orchestrator,
                                        std::shared_ptr<ApiShutdownSender> trigger) {
  out("Graceful shutdown initiated: " + reason);
  // Null in external mode, where the slot was never filled. An error from stop() is logged and the
  // shutdown carries on, so the process still ends.
  if (orchestrator) {
    out("Stopping embedded Orvanta orchestrator...");
    auto stop = orchestrator->stop();
    auto stopped = co_await std::move(stop);
    if (!stopped.ok()) err("Error stopping orchestrator: " + stopped.error().to_string());
    orchestrator.reset();
  }
  if (trigger) {
    // The trigger is taken out under the lock and the slot emptied, so a second shutdown path
    // finds nothing and cannot fire it again. Firing happens after the lock is released.
    std::optional<api::ApiShutdownTrigger> sender;
    {
      std::lock_guard lock(trigger->mutex);
      sender = std::move(trigger->value);
      trigger->value.reset();
    }
    if (sender) {
      sender->fire();
      out("API server shutdown signal sent");
    }
    trigger.reset();
  }
  exit_process(0);
}

asio::awaitable<void> confirm_close(App& app, AppState state) {
  auto ask = app.dialog(DialogKind::warning, kConfirmExitTitle, kConfirmExitText, DialogButtons::yes_no);
  if (!co_await std::move(ask)) co_return;
  // Read only after the user has answered, so an orchestrator created while the dialog was open is
  // stopped too.
  auto orchestrator = state.orchestrator->get();
  auto shutdown = graceful_shutdown("user confirmation", std::move(orchestrator), state.api_shutdown);
  co_await std::move(shutdown);
}

asio::awaitable<void> handle_shutdown_signals(AppState state) {
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor);
  boost::system::error_code interrupt_error, terminate_error;
  signals.add(SIGINT, interrupt_error);
  signals.add(SIGTERM, terminate_error);
  if (interrupt_error) {
    err("failed to install Ctrl+C handler");
    co_return;
  }
  // One wait is enough, since the first signal to arrive leads to the end of the process.
  auto wait = signals.async_wait(asio::use_awaitable);
  int received = co_await std::move(wait);
  out(received == SIGINT ? "Received Ctrl+C signal" : "Received terminate signal");
  auto orchestrator = state.orchestrator->get();
  auto shutdown = graceful_shutdown("system signal", std::move(orchestrator), state.api_shutdown);
  co_await std::move(shutdown);
}

// Completes when the trigger's signal does; run_embedded hands it to the server as its stop
// condition.
asio::awaitable<void> api_shutdown_signal(asio::awaitable<void> trigger_signal) { co_await std::move(trigger_signal); }

// ---- Updates ---------------------------------------------------------------------------------------

asio::awaitable<void> check_for_updates(App& app, bool show_up_to_date) {
  auto built = Updater::build(UpdaterConfig::from_build(std::string(kAppVersion), app.executable()),
                              https_fetcher(std::chrono::seconds(120)));
  if (!built.ok()) co_return;  // updates are not configured for this build
  // Shared ownership, because the blocking jobs below each keep a copy of the updater while they
  // run.
  auto updater = std::make_shared<Updater>(std::move(built).value());

  auto check_job = [updater] { return updater->check(); };
  auto check = async::run_blocking(std::move(check_job));
  auto checked = co_await std::move(check);
  if (!checked.ok()) {
    err("Failed to check for updates: " + checked.error());
    if (show_up_to_date) {
      auto d = app.dialog(DialogKind::error, "Update Check Error", "Failed to check for updates: " + checked.error(),
                          DialogButtons::ok);
      co_await std::move(d);
    }
    co_return;
  }
  // Two layers: the outer result says whether the check worked, the inner optional whether there
  // is an update. A successful check with an empty optional means the program is up to date.
  if (!checked.value()) {
    out("No updates available");
    if (show_up_to_date) {
      auto d = app.dialog(DialogKind::info, "No Updates Available",
                          "You're running the latest version (v" + std::string(kAppVersion) + ").", DialogButtons::ok);
      co_await std::move(d);
    }
    co_return;
  }
  UpdateInfo update = *checked.value();
  out("Update available: " + update.current_version + " -> " + update.version);
  auto offer = app.dialog(DialogKind::info, "Update Available",
                          "Update v" + update.version + " is available. Would you like to install it now?",
                          DialogButtons::yes_no);
  if (!co_await std::move(offer)) {
    out("User declined update");
    co_return;
  }
  out("User confirmed update, downloading and installing...");
  // Shared by the install job and its chunk callback, so the running totals persist from one chunk
  // to the next.
  auto progress = std::make_shared<DownloadProgress>();
  App* app_ptr = &app;
  auto install_job = [updater, update, progress, app_ptr] {
    ChunkCallback on_chunk = [progress, app_ptr](std::size_t length, std::optional<std::uint64_t> total) {
      // A chunk may yield no report, and then nothing is logged or sent; a report may also carry a
      // line without an event.
      if (auto report = progress->on_chunk(length, total)) {
        out(report->line);
        if (report->event) app_ptr->emit("update-download-progress", *report->event);
      }
    };
    return updater->download_and_install(update, on_chunk, [] { out("Update download completed, installing..."); });
  };
  auto install = async::run_blocking(std::move(install_job));
  auto installed = co_await std::move(install);
  if (!installed.ok()) {
    err("Failed to download and install update: " + installed.error());
    auto d = app.dialog(DialogKind::error, "Update Error", "Failed to install update: " + installed.error(),
                        DialogButtons::ok);
    co_await std::move(d);
    // After a failed install the program simply keeps running, with no restart.
    co_return;
  }
  out("Update installed successfully, preparing to restart...");
  auto done = app.dialog(DialogKind::info, "Update Complete",
                         "Update downloaded and installed successfully. The application will restart to apply the "
                         "update.",
                         DialogButtons::ok);
  co_await std::move(done);
  out("Restarting application...");
  // Reached only after a successful install and once the dialog has been answered.
  app.restart();
}

}  // namespace orvanta::desktop
