/*
 * Shows the tray icon with its menu and carries out the actions chosen there. The menu is built
 * once with the entries of both service modes, and refresh shows or hides them by the mode it
 * reads from the shared state. A click runs from the GTK signal through handle_tray_menu_event to
 * a coroutine on the app's executor, which may ask for confirmation, do the work and report in a
 * dialog. Installing has two routes: direct set-up, or, while an embedded orchestrator runs, a
 * restart after which finish_service_install does the launch.
 */
#include "tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "async/task.h"
#include <iostream>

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
// The error usually carries its own prefix, so a text can read "Failed to install service: Failed
// to start orvanta process: ...".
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

// Runs the blocking stop away from the awaiting coroutine, because one pass may wait out the whole
// grace period, 30 seconds by default. The job builds its own settings, so it refers to nothing
// that belongs to the caller.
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
  // The mode line is disabled: it only informs, and Tray::build attaches no click handler to it.
  entries.push_back({T::item, "mode_indicator",
                     mode == ServiceMode::Embedded ? "Mode: Embedded \u26A1" : "Mode: External \U0001F517", false});
  entries.push_back({T::separator, "", "", true});
  // The ids pushed in this branch decide visibility: refresh hides an item whose id is not in the
  // list for the current mode.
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

// Gives "Orvanta - embedded mode" or "Orvanta - external mode"; refresh uses it as the indicator's
// title.
std::string tray_tooltip(ServiceMode mode) { return "Orvanta - " + std::string(to_string(mode)) + " mode"; }

// The menu items keep a raw pointer to this object, so it must stay at one address for as long as
// they can be clicked. The app is not owned and has to outlive the tray.
struct Tray::Impl {
  App* app;
  AppState state;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Separators are not recorded here, so refresh leaves them as they are.
  std::vector<std::pair<std::string, GtkWidget*>> items;  // id -> item, the entries of both modes
};

namespace {

// The entries of both modes in menu order (separators and the mode line are shared).
std::vector<MenuEntry> all_menu_entries() {
  auto entries = tray_menu_entries(ServiceMode::Embedded);
  auto external = tray_menu_entries(ServiceMode::External);
  auto install = std::find_if(entries.begin(), entries.end(), [](const MenuEntry& e) { return e.id == "install_service"; });
  for (const auto& e : external) {
    if (e.id == "start_service" || e.id == "stop_service" || e.id == "uninstall_service") {
      install = std::next(entries.insert(std::next(install), e));
    }
  }
  return entries;
}

}  // namespace

namespace {

// The data handed to one item's click handler. It owns its copy of the id, because the menu
// entries it came from are gone after Tray::build; the tray pointer is borrowed.
struct ItemData {
  Tray::Impl* tray;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  // Handled here because handle_tray_menu_event does not know this id and would ignore it.
  if (item->id == "quit") {
    item->tray->app->request_exit();
    return;
  }
  handle_tray_menu_event(*item->tray->app, item->tray->state, item->id);
}

// GLib calls this when the handler is disconnected, for instance when its item is destroyed, which
// frees the ItemData allocated in Tray::build.
void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

}  // namespace

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  // Only the indicator is released here: it took its own reference to the menu when the menu was
  // set.
  if (impl_ && impl_->indicator) g_object_unref(impl_->indicator);
}

Result<std::unique_ptr<Tray>, std::string> Tray::build(App& app, AppState state) {
  // Allocated on the heap before the items are made: moving the unique_ptr into the Tray later
  // leaves the address unchanged, so the pointers in ItemData stay valid.
  auto impl = std::make_unique<Impl>();
  impl->app = &app;
  impl->state = std::move(state);
  // The program's own icon from its resource directory; a theme icon every desktop has otherwise.
  const std::filesystem::path icon_dir = app.icon_dir();
  // The file is checked with its ".png" ending, but the indicator gets the bare name, since it
  // looks icons up by name within the given folder.
  const bool own_icon = std::filesystem::exists(icon_dir / (std::string(kIconName) + ".png"));
  impl->indicator = own_icon ? app_indicator_new_with_path(std::string(kAppIdentifier).c_str(),
                                                           std::string(kIconName).c_str(),
                                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str())
                             : app_indicator_new(std::string(kAppIdentifier).c_str(), "application-x-executable",
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Returning here is enough for cleanup, as neither the menu nor any item exists yet.
  if (!impl->indicator) return std::string("failed to create the tray icon");
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);

  impl->menu = gtk_menu_new();
  GtkWidget* show_item = nullptr;
  for (const auto& entry : all_menu_entries()) {
    GtkWidget* item = entry.type == MenuEntry::Type::separator ? gtk_separator_menu_item_new()
                                                               : gtk_menu_item_new_with_label(entry.text.c_str());
    if (entry.type != MenuEntry::Type::separator) {
      gtk_widget_set_sensitive(item, entry.enabled);
      // The data object is created only together with its handler, so it always has the destroy
      // function that frees it.
      if (entry.enabled) {
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemData{impl.get(), entry.id},
                              free_item_data, GConnectFlags(0));
      }
      if (entry.id == "show_window") show_item = item;
      impl->items.emplace_back(entry.id, item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
    // Items start out visible, including those of the other mode; the refresh at the end of this
    // method hides what does not fit.
    gtk_widget_show(item);
  }
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  // A secondary click on the icon, normally the middle button, then acts like choosing "Show
  // Window".
  if (show_item) app_indicator_set_secondary_activate_target(impl->indicator, show_item);
  std::unique_ptr<Tray> tray(new Tray(std::move(impl)));
  tray->refresh();
  return tray;
}

// Has to run on the GTK main thread, as it changes widgets. It must be called again after the mode
// in the shared state changes, because nothing here watches that value.
void Tray::refresh() {
  ServiceMode mode = impl_->state.service_mode->get();
  const auto entries = tray_menu_entries(mode);
  for (const auto& [id, item] : impl_->items) {
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const MenuEntry& e) { return e.id == id; });
    // In embedded mode "install_service" is found and shown while the start, stop and uninstall
    // items are hidden; external mode does the reverse.
    gtk_widget_set_visible(item, entry != entries.end());
    // In practice this updates the mode line, whose text differs between the modes; the other
    // labels are set to what they were.
    if (entry != entries.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(item), entry->text.c_str());
  }
  std::string title = tray_tooltip(mode);
  app_indicator_set_title(impl_->indicator, title.c_str());
}

// Actions other than showing the window are spawned and detached, so the menu callback returns at
// once while dialogs and probes go on. They hold the app by reference, so it must outlive them. An
// unknown id does nothing.
void handle_tray_menu_event(App& app, AppState state, std::string_view id) {
  if (id == "show_window") {
    app.show_main_window(false);
  } else if (id == "install_service") {
    async::spawn(app.executor(), tray_install_service(app, std::move(state))).detach();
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

asio::awaitable<void> tray_install_service(App& app, AppState state) {
  auto ask = app.dialog(DialogKind::info, kInstallTitle, kInstallText, DialogButtons::yes_no);
  if (!co_await std::move(ask)) co_return;
  BackgroundService service = handover_service();
  // A non-null orchestrator means that the embedded one is running in this process.
  if (state.orchestrator->get()) {
    // The embedded orchestrator holds the data directory: the copy of this program that starts
    // next launches the background copy once this process, and everything it held, is gone.
    auto executable = find_background_executable(app.resource_dir(), service);
    // The executable is looked for before the restart, so a missing file is reported while the
    // embedded orchestrator is still working and nothing has been given up.
    if (executable.ok()) {
      std::cout << "Handing the embedded Orvanta's services over to the background service..." << std::endl;
      // The code below reads executable.error(), which a found executable does not have, so it
      // relies on restart not returning.
      app.restart({std::string(kInstallServiceFlag)});
    }
    auto failed = app.dialog(DialogKind::error, kInstallFailedTitle, install_failed_text(executable.error()),
                             DialogButtons::ok);
    co_await std::move(failed);
    co_return;
  }
  // Set-up expects a Result because finding the directory can fail for other callers; here the
  // path is known and simply wrapped.
  Result<std::filesystem::path, std::string> resource_dir = app.resource_dir();
  auto setup = setup_daemon_service(app.emitter(), std::move(resource_dir), std::move(service));
  auto result = co_await std::move(setup);
  if (result.ok()) {
    auto done = app.dialog(DialogKind::info, kInstalledTitle, kInstalledText, DialogButtons::ok);
    // Waits until the dialog is closed, so that the restart does not take the message away. As
    // above, the lines after the restart count on it not returning.
    co_await std::move(done);
    app.restart();
  }
  auto failed = app.dialog(DialogKind::error, kInstallFailedTitle, install_failed_text(result.error()), DialogButtons::ok);
  co_await std::move(failed);
}

namespace {

// Takes its texts by value because it is spawned detached: it can still be running when the
// caller's strings are gone.
asio::awaitable<void> tell(App& app, DialogKind kind, std::string title, std::string text) {
  auto shown = app.dialog(kind, std::move(title), std::move(text), DialogButtons::ok);
  co_await std::move(shown);
}

}  // namespace

// Uses the service settings given by the caller, and reports the outcome only through output and a
// dialog. A caller that needs to know whether the copy is up has to probe for it.
asio::awaitable<void> finish_service_install(App& app, BackgroundService service) {
  std::cout << "Starting the background Orvanta service on the embedded Orvanta's folders..." << std::endl;
  Result<std::filesystem::path, std::string> resource_dir = app.resource_dir();
  auto setup = setup_daemon_service(app.emitter(), std::move(resource_dir), std::move(service));
  auto result = co_await std::move(setup);
  // Told, not asked: start-up goes on meanwhile (external mode, or embedded mode adopting the
  // services again when the background copy did not come up).
  if (result.ok()) {
    std::cout << "✅ Background Orvanta service installed" << std::endl;
    async::spawn(app.executor(), tell(app, DialogKind::info, kInstalledTitle, kInstalledText)).detach();
  } else {
    std::cerr << "Failed to install service: " << result.error() << std::endl;
    async::spawn(app.executor(), tell(app, DialogKind::error, kInstallFailedTitle, install_failed_text(result.error())))
        .detach();
  }
}

asio::awaitable<void> tray_start_service(App& app) {
  auto done = app.dialog(DialogKind::info, kSuccessTitle, kStartedText, DialogButtons::ok);
  co_await std::move(done);
}

asio::awaitable<void> tray_stop_service(App& app) {
  auto ask = app.dialog(DialogKind::warning, kStopTitle, kStopText, DialogButtons::yes_no);
  // Any answer but yes ends the action before a process is touched.
  if (!co_await std::move(ask)) co_return;
  // Waits for the stop to finish before choosing a dialog, so the success text appears only after
  // the processes were found to be gone.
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
  // The second pass takes a fresh process list, so it also catches a copy that appeared after the
  // first. Its result is the one shown: if the first pass fails and the second finds nothing left,
  // the user sees success.
  auto stop = stop_in_pool(2);
  auto result = co_await std::move(stop);
  auto outcome = result.ok() ? app.dialog(DialogKind::info, kSuccessTitle, kUninstalledText, DialogButtons::ok)
                             : app.dialog(DialogKind::error, kUninstallFailedTitle,
                                          uninstall_failed_text(result.error()), DialogButtons::ok);
  co_await std::move(outcome);
}

}  // namespace orvanta::desktop
