#include "tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "async/task.h"

namespace orvanta::desktop {
namespace {

namespace asio = boost::asio;

// ---- Dialog texts of the actions -------------------------------------------------------------------

constexpr const char* kInstallTitle = "Install Service";
constexpr const char* kInstallText =
    "Install Orvanta as a system service?\n\nThis will allow Orvanta to run automatically at login and continue "
    "running even when this app is closed.";
constexpr const char* kInstalledTitle = "Installation Complete";
constexpr const char* kInstalledText =
    "Orvanta service installed and started successfully!\n\nThe application will now restart to switch to external "
    "service mode.";
constexpr const char* kInstallFailedTitle = "Installation Failed";
std::string install_failed_text(const std::string& error) {
  return "Failed to install service: " + error + "\n\nPlease check the logs for more details.";
}
constexpr const char* kSuccessTitle = "Success";
constexpr const char* kStartedText = "Orvanta service started successfully!";
constexpr const char* kStopTitle = "Stop Service";
constexpr const char* kStopText = "Stop Orvanta service?\n\nAll managed services will be stopped.";
constexpr const char* kStoppedText = "Orvanta service stopped successfully!";
constexpr const char* kStopFailedTitle = "Stop Failed";
std::string stop_failed_text(const std::string& error) { return "Failed to stop service: " + error; }
constexpr const char* kUninstallTitle = "Uninstall Service";
constexpr const char* kUninstallText =
    "Uninstall Orvanta service?\n\nThis will stop and remove the service from your system.";
constexpr const char* kUninstalledText = "Orvanta service uninstalled successfully!";
constexpr const char* kUninstallFailedTitle = "Uninstall Failed";
std::string uninstall_failed_text(const std::string& error) { return "Failed to uninstall service: " + error; }

asio::awaitable<ShellResult> stop_in_pool(int attempts) {
  auto job = [attempts] {
    auto service = BackgroundService::defaults();
    ShellResult result;
    for (int i = 0; i < attempts; ++i) result = stop_background_process(service);  // the last one decides
    return result;
  };
  auto run = async::run_blocking(std::move(job));
  co_return co_await std::move(run);
}

}  // namespace

// ---- Menu ------------------------------------------------------------------------------------------

std::vector<MenuEntry> tray_menu_entries(ServiceMode mode) {
  using T = MenuEntry::Type;
  std::vector<MenuEntry> entries;
  entries.push_back({T::item, "mode_indicator",
                     mode == ServiceMode::Embedded ? "Mode: Embedded \u26A1" : "Mode: External \U0001F517", false});
  entries.push_back({T::separator, "", "", true});
  if (mode == ServiceMode::Embedded) {
    entries.push_back({T::item, "install_service", "Install as Service", true});
  } else {
    entries.push_back({T::item, "start_service", "Start Service", true});
    entries.push_back({T::item, "stop_service", "Stop Service", true});
    entries.push_back({T::item, "uninstall_service", "Uninstall Service", true});
  }
  entries.push_back({T::separator, "", "", true});
  entries.push_back({T::item, "show_window", "Show Window", true});
  entries.push_back({T::item, "check_updates", "Check for Updates", true});
  entries.push_back({T::separator, "", "", true});
  entries.push_back({T::quit, "quit", "Quit", true});
  return entries;
}

std::string tray_tooltip(ServiceMode mode) { return "Orvanta - " + std::string(to_string(mode)) + " mode"; }

struct Tray::Impl {
  App* app;
  AppState state;
  AppIndicator* indicator = nullptr;
  std::vector<std::string> ids;  // keeps the id texts the menu items point at
};

namespace {

struct ItemData {
  Tray::Impl* tray;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->id == "quit") {
    item->tray->app->request_exit();
    return;
  }
  handle_tray_menu_event(*item->tray->app, item->tray->state, item->id);
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

}  // namespace

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_ && impl_->indicator) g_object_unref(impl_->indicator);
}

Result<std::unique_ptr<Tray>, std::string> Tray::build(App& app, AppState state) {
  auto impl = std::make_unique<Impl>();
  impl->app = &app;
  impl->state = std::move(state);
  impl->indicator = app_indicator_new(std::string(kAppIdentifier).c_str(), std::string(kIconName).c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator) return std::string("failed to create the tray icon");
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  std::unique_ptr<Tray> tray(new Tray(std::move(impl)));
  tray->refresh();
  return tray;
}

void Tray::refresh() {
  ServiceMode mode = impl_->state.service_mode->get();
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show_item = nullptr;
  for (const auto& entry : tray_menu_entries(mode)) {
    GtkWidget* item = entry.type == MenuEntry::Type::separator ? gtk_separator_menu_item_new()
                                                               : gtk_menu_item_new_with_label(entry.text.c_str());
    if (entry.type != MenuEntry::Type::separator) {
      gtk_widget_set_sensitive(item, entry.enabled);
      if (entry.enabled) {
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemData{impl_.get(), entry.id},
                              free_item_data, GConnectFlags(0));
      }
      if (entry.id == "show_window") show_item = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  if (show_item) app_indicator_set_secondary_activate_target(impl_->indicator, show_item);
  std::string title = tray_tooltip(mode);
  app_indicator_set_title(impl_->indicator, title.c_str());
}

void handle_tray_menu_event(App& app, AppState, std::string_view id) {
  if (id == "show_window") {
    app.show_main_window(false);
  } else if (id == "install_service") {
    async::spawn(app.executor(), tray_install_service(app)).detach();
  } else if (id == "start_service") {
    async::spawn(app.executor(), tray_start_service(app)).detach();
  } else if (id == "stop_service") {
    async::spawn(app.executor(), tray_stop_service(app)).detach();
  } else if (id == "uninstall_service") {
    async::spawn(app.executor(), tray_uninstall_service(app)).detach();
  } else if (id == "check_updates") {
    async::spawn(app.executor(), check_for_updates(app, true)).detach();
  }
}

// ---- Actions ---------------------------------------------------------------------------------------

asio::awaitable<void> tray_install_service(App& app) {
  auto ask = app.dialog(DialogKind::info, kInstallTitle, kInstallText, DialogButtons::yes_no);
  if (!co_await std::move(ask)) co_return;
  Result<std::filesystem::path, std::string> resource_dir = app.resource_dir();
  auto setup = setup_daemon_service(app.emitter(), std::move(resource_dir), BackgroundService::defaults());
  auto result = co_await std::move(setup);
  if (result.ok()) {
    auto done = app.dialog(DialogKind::info, kInstalledTitle, kInstalledText, DialogButtons::ok);
    co_await std::move(done);
    app.restart();
  }
  auto failed = app.dialog(DialogKind::error, kInstallFailedTitle, install_failed_text(result.error()), DialogButtons::ok);
  co_await std::move(failed);
}

asio::awaitable<void> tray_start_service(App& app) {
  auto done = app.dialog(DialogKind::info, kSuccessTitle, kStartedText, DialogButtons::ok);
  co_await std::move(done);
}

asio::awaitable<void> tray_stop_service(App& app) {
  auto ask = app.dialog(DialogKind::warning, kStopTitle, kStopText, DialogButtons::yes_no);
  if (!co_await std::move(ask)) co_return;
  auto stop = stop_in_pool(1);
  auto result = co_await std::move(stop);
  auto outcome = result.ok() ? app.dialog(DialogKind::info, kSuccessTitle, kStoppedText, DialogButtons::ok)
                             : app.dialog(DialogKind::error, kStopFailedTitle, stop_failed_text(result.error()),
                                          DialogButtons::ok);
  co_await std::move(outcome);
}

asio::awaitable<void> tray_uninstall_service(App& app) {
  auto ask = app.dialog(DialogKind::warning, kUninstallTitle, kUninstallText, DialogButtons::yes_no);
  if (!co_await std::move(ask)) co_return;
  auto stop = stop_in_pool(2);
  auto result = co_await std::move(stop);
  auto outcome = result.ok() ? app.dialog(DialogKind::info, kSuccessTitle, kUninstalledText, DialogButtons::ok)
                             : app.dialog(DialogKind::error, kUninstallFailedTitle,
                                          uninstall_failed_text(result.error()), DialogButtons::ok);
  co_await std::move(outcome);
}

}  // namespace orvanta::desktop
