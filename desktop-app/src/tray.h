// The tray icon (an AppIndicator) with its menu, and the four actions on the background copy that
// the menu offers.
//
// The menu shows the mode the start-up task detects: it is built once during setup with the
// entries of both modes, and refresh (main thread) shows the entries of the stored mode and sets
// the mode line, so no menu item is ever destroyed while the indicator points at it. AppIndicator
// shows no tooltip and takes no plain left click (any click opens the menu): the tooltip text is
// the indicator's title, and a middle click shows the window as "Show Window" does.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app.h"
#include "lib.h"
#include "service_mode.h"

namespace orvanta::desktop {

struct MenuEntry {
  enum class Type { item, separator, quit };
  Type type = Type::item;
  std::string id;
  std::string text;
  bool enabled = true;
};

// The menu for a mode, top to bottom.
std::vector<MenuEntry> tray_menu_entries(ServiceMode mode);
// "Orvanta - embedded mode" / "Orvanta - external mode".
std::string tray_tooltip(ServiceMode mode);

class Tray {
 public:
  // Main thread. Reads the mode from the state; fails with a text when the indicator cannot be
  // created.
  static Result<std::unique_ptr<Tray>, std::string> build(App& app, AppState state);
  ~Tray();
  // Main thread: menu and title for the stored mode.
  void refresh();

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Routes a chosen menu entry to its action (each in a task of its own); unknown ids do nothing.
void handle_tray_menu_event(App& app, AppState state, std::string_view id);

// Embedded mode hands over: the program replaces itself with a copy started with
// kInstallServiceFlag, which launches the background copy on the same folders before anything
// else (finish_service_install). Ending the process is what releases the data directory while
// every service keeps running; the background copy then adopts them.
boost::asio::awaitable<void> tray_install_service(App& app, AppState state);
// The second half of the hand-over, run by the copy started with kInstallServiceFlag: launch the
// background copy, wait for it, and tell the outcome without waiting for the user.
boost::asio::awaitable<void> finish_service_install(App& app, BackgroundService service);
boost::asio::awaitable<void> tray_start_service(App& app);
boost::asio::awaitable<void> tray_stop_service(App& app);
boost::asio::awaitable<void> tray_uninstall_service(App& app);

}  // namespace orvanta::desktop
