// The desktop application layer on GTK 3 and WebKitGTK: the program's fixed settings, the window
// "main" with its web view, events to the page, the page's command channel, native message
// dialogs, restart and exit.
//
// Threads: GTK runs on the main thread only. Every method of App may be called from any thread
// unless it says "main thread"; calls from runtime threads hop to the main thread with
// g_main_context_invoke. Dialogs block the calling thread until the user answers, so they are
// never shown from the main thread itself (App::dialog runs the wait on the blocking pool).
//
// The page talks to the program through `window.__ORVANTA_DESKTOP__`, injected before the page's
// scripts run: invoke(command, args) returns a promise of the command's value, rejected with the
// command's message; listen(event, callback) subscribes to an event ({event, payload}) and returns
// the function that unsubscribes. Events arrive as DOM CustomEvents on `window` whose `detail` is
// the payload. The window only ever shows the embedded pages: other http(s) addresses open in
// the system's browser, and nothing else is loaded. Files the page itself offers for download
// (blob addresses of its own origin) are saved in the user's download folder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/runtime.h"
#include "document/value.h"

typedef struct _GtkWidget GtkWidget;

namespace orvanta::desktop {

namespace asio = boost::asio;

// ---- Fixed settings -----------------------------------------------------------------------------

inline constexpr std::string_view kProductName = "Orvanta";
inline constexpr std::string_view kAppVersion = "1.1.1";
inline constexpr std::string_view kAppIdentifier = "com.zqv.orvanta";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Orvanta";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 1000;
inline constexpr int kWindowMinHeight = 700;
// The program's own icon, shipped beside it as <resource dir>/icons/orvanta.png (window and tray).
inline constexpr std::string_view kIconName = "orvanta";
inline constexpr std::string_view kIconDirectory = "icons";

// ---- Dialogs, events, commands ------------------------------------------------------------------

enum class DialogKind { info, warning, error };
enum class DialogButtons { ok, yes_no };

// Sends an event with a JSON payload to every web view; the outcome is not reported.
using EventEmitter = std::function<void(std::string_view event, std::string payload_json)>;

// A command's outcome as the page receives it: the value's JSON, or the rejection (a JSON value,
// normally the message as a JSON string).
struct CommandAnswer {
  bool ok = true;
  std::string json = "null";

  static CommandAnswer value(std::string json) { return {true, std::move(json)}; }
  static CommandAnswer null() { return {true, "null"}; }
  static CommandAnswer error(std::string_view message);  // rejected with the JSON string
};

// Routes a command name to its body; nothing when the name is not handled here.
using CommandRouter =
    std::function<std::optional<asio::awaitable<CommandAnswer>>(std::string_view name, doc::BufferedValue args)>;

// The name of the opener command the page uses to open an address in the system's browser.
inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

// Answers one call of the page, the message {"command": name, "args": {...}}: the router's
// command, else the built-in opener, else the rejection "command <name> not found".
asio::awaitable<CommandAnswer> dispatch_command(CommandRouter router, std::string message_json);

// Whether the opener may hand this address to the system: http, https and mailto only.
bool is_openable_url(std::string_view url);

// The script that delivers an event to the page (a CustomEvent on window).
std::string event_script(std::string_view event, std::string_view payload_json);

// The payload form of a plain message: a JSON string.
std::string json_string(std::string_view text);

class App {
 public:
  // Captures the program's path (for restart and the resource directory) and the arguments.
  App(async::Runtime& runtime, std::vector<std::string> argv);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  asio::any_io_executor executor() const;
  async::Runtime& runtime() const { return runtime_; }

  // Main thread: creates the window "main" showing the embedded page. `on_close_request` runs on
  // the main thread for every close request; the window stays open.
  void create_main_window(std::function<void()> on_close_request);
  // The window "main" (main thread), or null before it exists.
  GtkWidget* main_window() const { return window_; }
  // Its web view (main thread), or null before it exists.
  GtkWidget* web_view() const { return web_view_; }
  void set_command_router(CommandRouter router);

  void emit(std::string_view event, std::string payload_json) const;
  EventEmitter emitter() const;

  // Shows a top-level message dialog and waits for the answer: true for Yes or OK. Blocks the
  // calling thread; never call it on the main thread.
  bool message_dialog(DialogKind kind, std::string title, std::string text, DialogButtons buttons) const;
  // The same from a task: the wait runs on the blocking pool.
  asio::awaitable<bool> dialog(DialogKind kind, std::string title, std::string text, DialogButtons buttons) const;

  // Shows the window "main", gives it the focus and, with `unminimize`, leaves the minimized
  // state. Nothing when the window does not exist.
  void show_main_window(bool unminimize) const;

  // The directory of the application's resources: the directory holding the program.
  std::filesystem::path resource_dir() const;
  // The directory holding the program's icon (kIconName + ".png").
  std::filesystem::path icon_dir() const { return resource_dir() / kIconDirectory; }
  const std::filesystem::path& executable() const { return executable_; }

  // Ends the event loop; run() then ends the process with code 0.
  void request_exit() const;
  // Replaces the process with a fresh copy of the program (same arguments, then `extra_args`).
  // The hook set with set_before_restart runs first (it releases the single-instance guard). Every
  // descriptor of the process is close-on-exec, so the copy starts with nothing held. Does not
  // return.
  [[noreturn]] void restart(const std::vector<std::string>& extra_args = {}) const;
  void set_before_restart(std::function<void()> hook) { before_restart_ = std::move(hook); }

  // Runs `fn` on the main thread (at once when called there).
  static void run_on_main(std::function<void()> fn);

 private:
  async::Runtime& runtime_;
  std::vector<std::string> argv_;
  std::filesystem::path executable_;
  GtkWidget* window_ = nullptr;
  GtkWidget* web_view_ = nullptr;
  std::shared_ptr<CommandRouter> router_;
  std::function<void()> on_close_request_;
  std::function<void()> before_restart_;
};

// Flushes standard output, standard error and the log, then ends the process at once with
// `code`, without running destructors that other threads may still need.
[[noreturn]] void exit_process(int code);

}  // namespace orvanta::desktop
