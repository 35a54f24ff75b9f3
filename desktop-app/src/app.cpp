/*
 * Runs the desktop window and carries calls between its web page and the program. A page call
 * enters through the injected bridge, reaches on_script_message on the GTK thread, is answered by
 * dispatch_command on the runtime's executor, and returns to the GTK thread, where the reply
 * settles the page's promise. Events go the other way as small scripts evaluated in the web view.
 * Work that touches GTK or WebKit from other threads passes through App::run_on_main, which relies
 * on the App having been built on the GTK thread. Signal handlers and queued functions hold
 * pointers to App members, so the App has to outlive the window and the work still queued.
 */
#include "app.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <iostream>
#include <utility>

#include <spdlog/spdlog.h>

#include "async/task.h"
#include "document/json_writer.h"
#include "document/reader.h"
#include "error.h"
#include "ui_assets.h"

namespace orvanta::desktop {
namespace {

// The same name is written out in the bridge script (messageHandlers.orvanta) and in the detail of
// the script-message signal in create_main_window; all three must change together or page calls no
// longer arrive.
constexpr const char* kMessageHandler = "orvanta";

// Injected before the page's scripts; the page's only door to the program.
constexpr const char* kBridgeScript = R"JS((() => {
  const post = (text) => window.webkit.messageHandlers.orvanta.postMessage(text);
  const bridge = {
    invoke(command, args) {
      return post(JSON.stringify({ command: String(command), args: args ?? {} })).then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.value;
      });
    },
    listen(event, callback) {
      const handler = (e) => callback({ event, payload: e.detail });
      window.addEventListener(event, handler);
      return () => window.removeEventListener(event, handler);
    },
  };
  Object.freeze(bridge);
  Object.defineProperty(window, '__ORVANTA_DESKTOP__', { value: bridge, writable: false, configurable: false });
})();)JS";

// The thread that runs GTK: the one that built the App (before the event loop runs, the default
// context has no owner, so ownership cannot tell).
std::thread::id main_thread_id;

// Before an App exists the stored id is the default one, which equals no running thread, so this
// is false and run_on_main queues.
bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Makes the idle source run once; GLib then calls delete_function to free the heap copy of the
  // function.
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The value is inserted as it stands, so answer.json must already be valid JSON, or JSON.parse in
// the bridge throws. CommandAnswer::null() becomes {"ok":true,"value":null}.
std::string answer_envelope(const CommandAnswer& answer) {
  return std::string("{\"ok\":") + (answer.ok ? "true" : "false") + ",\"value\":" + answer.json + "}";
}

// The slash is part of the comparison so that a longer host name does not match: for an origin O,
// both O and O/page pass, but O.example/page does not.
bool is_ui_uri(std::string_view uri) {
  return uri == kUiOrigin || uri.starts_with(std::string(kUiOrigin) + "/");
}

// Commands call this from runtime threads, hence the hop to the main thread. The address is moved
// into the function because the call may return before it runs.
void open_externally(std::string url) {
  App::run_on_main([url = std::move(url)] {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::cerr << "Failed to open " << url << ": " << (error ? error->message : "unknown error") << std::endl;
      g_clear_error(&error);
    }
  });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Returning FALSE leaves responses to WebKit's default handling. The two remaining types,
  // navigation and new window, both carry a navigation decision, which the cast below needs.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(action_decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri_text = webkit_uri_request_get_uri(request);
  std::string_view uri = uri_text ? uri_text : "";
  // Only a navigation in the existing view may load the embedded pages. A request for a new window
  // falls through to the ignore at the end, even for one of our own addresses.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_ui_uri(uri) || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Files the page makes itself (a service's logs) are saved, never shown.
  if (uri.starts_with("blob:") && is_ui_uri(uri.substr(5))) {
    // A blob address is "blob:" followed by the origin that made it, so dropping those 5
    // characters leaves something is_ui_uri can check. Blobs of other origins are ignored below.
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // Anything else leaves the window: web addresses go to the system's browser.
  if (uri.starts_with("http://") || uri.starts_with("https://")) open_externally(std::string(uri));
  // Reached also after the address was handed to the browser; without it the view would load the
  // page as well. A mailto link is just dropped here, since only the opener command accepts it.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The user's download folder (XDG), else ~/Downloads.
std::filesystem::path downloads_directory() {
  // GLib returns null when no download folder is configured, which leads to the fallback below.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// A downloaded file goes to the download folder under its suggested name (its last path
// component only), numbered " (1)", " (2)", ... instead of replacing a file already there. The
// name is claimed by creating the file exclusively, so two downloads at once never pick the same.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  namespace fs = std::filesystem;
  fs::path dir = downloads_directory();
  std::error_code ec;
  // A failure is not reported here: if the folder is really missing, the open below fails with
  // something other than EEXIST and the download is cancelled.
  fs::create_directories(dir, ec);
  // Keeps the file inside the folder: "a/b.txt" becomes "b.txt", while "a/" gives an empty name
  // and so "download".
  std::string name = fs::path(suggested ? suggested : "").filename().string();
  if (name.empty() || name == "." || name == "..") name = "download";
  fs::path target;
  for (int n = 0; n < 1000 && target.empty(); ++n) {
    // Only the last extension is kept behind the number: a second "log.tar.gz" becomes "log.tar
    // (1).gz".
    fs::path candidate = n == 0 ? dir / name
                                : dir / (fs::path(name).stem().string() + " (" + std::to_string(n) + ")" +
                                         fs::path(name).extension().string());
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      target = candidate;
    } else if (errno != EEXIST) {
      // Errors such as a full disk or a denied permission would meet the next number too, so only
      // a taken name moves the loop on.
      break;
    }
  }
  gchar* uri = target.empty() ? nullptr : g_filename_to_uri(target.c_str(), nullptr, nullptr);
  // Covers three cases: no file could be created, 1000 names were taken, or the path could not be
  // turned into an address. TRUE tells WebKit that the decision was made here.
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, TRUE);  // the empty file we just created
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer) {
  std::cerr << "Download failed: " << (error ? error->message : "unknown error") << std::endl;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // These signals belong to the single download, not to the context, so they are connected anew
  // for each one.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

// A missing icon file leaves the window with the system's default icon, with no warning.
void set_window_icon(GtkWidget* window, const std::filesystem::path& file) {
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!icon) return;
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  // The window holds its own reference to the icon, so the one from loading is released.
  g_object_unref(icon);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* handler = static_cast<std::function<void()>*>(data);
  // The data points at App::on_close_request_ itself, so an empty function is possible and is
  // tested before the call.
  if (*handler) (*handler)();
  return TRUE;  // the window stays open; the close confirmation decides
}

// Shared between the thread waiting in message_dialog and the main thread. It lives on the heap,
// and on_dialog_response deletes it once the answer is set.
struct DialogRequest {
  DialogKind kind;
  DialogButtons buttons;
  std::string title;
  std::string text;
  std::promise<bool> answer;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  // Any other response, such as closing the dialog without a button, counts as false. The waiting
  // thread holds a future with its own shared state, so the request may be deleted right after
  // this.
  request->answer.set_value(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  delete request;
}

// Holds the addresses of App members, not their values: it is filled in before the web view
// exists, and the handler must see the current view.
struct MessageContext {
  App* app;
  std::shared_ptr<CommandRouter>* router;
  GtkWidget** web_view;
};

// Parameters are taken by value because the coroutine runs on after the signal handler has
// returned. The reply and context arrive with a reference each, and both are released in the
// function queued at the end.
asio::awaitable<void> answer_message(CommandRouter router, std::string message, WebKitScriptMessageReply* reply,
                                     JSCContext* context) {
  CommandAnswer answer;
  try {
    auto call = dispatch_command(std::move(router), std::move(message));
    answer = co_await std::move(call);
  } catch (const std::exception& e) {
    // An exception becomes a rejection; if it escaped, the reply would be skipped and the page's
    // promise left open.
    answer = CommandAnswer::error(e.what());
  }
  std::string envelope = answer_envelope(answer);
  // WebKit and JavaScript objects are touched on the main thread only, so just the finished text
  // crosses over from the runtime thread.
  App::run_on_main([envelope = std::move(envelope), reply, context] {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* ctx = static_cast<MessageContext*>(data);
  const char* uri = *ctx->web_view ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(*ctx->web_view)) : nullptr;
  // The address is checked for each message, so a view that is not showing an embedded page gets a
  // refusal. The bridge sends strings only; other values are refused too.
  if (!uri || !is_ui_uri(uri) || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  // A copy, so that set_command_router can replace the router while this call is still running. An
  // empty router leaves only the built-in opener.
  CommandRouter router = *ctx->router ? **ctx->router : CommandRouter{};
  // The reply is used after this handler returns, so it needs a reference of its own, and so does
  // the context below; answer_message gives both back.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  auto work = answer_message(std::move(router), std::move(message), reply, context);
  // The command runs on the runtime's executor and nobody waits for the task, which keeps the
  // window responsive during a slow command.
  async::spawn(ctx->app->executor(), std::move(work)).detach();
  return TRUE;
}

}  // namespace

// ---- Free functions -----------------------------------------------------------------------------

std::string json_string(std::string_view text) {
  std::string out;
  doc::JsonWriter(out).string(text);
  return out;
}

CommandAnswer CommandAnswer::error(std::string_view message) { return {false, json_string(message)}; }

// The event name is quoted and escaped, but the payload is inserted unchanged and must be JSON
// already. Event x with payload 1 gives window.dispatchEvent(new CustomEvent("x", { detail: 1 }));
std::string event_script(std::string_view event, std::string_view payload_json) {
  return "window.dispatchEvent(new CustomEvent(" + json_string(event) + ", { detail: " + std::string(payload_json) +
         " }));";
}

bool is_openable_url(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

// Name, arguments and router live in the coroutine's frame. That keeps the view passed as the
// command name, and whatever the router captured, valid until the awaited body has finished.
asio::awaitable<CommandAnswer> dispatch_command(CommandRouter router, std::string message) {
  std::string name;
  // The default when the message has no args key, so commands then see an empty object.
  doc::BufferedValue args = doc::BufferedValue::object();
  bool well_formed = false;
  auto parsed = doc::run_json(message, doc::JsonMode::document, [&](doc::Reader& r) {
    doc::BufferedValue whole = r.capture();
    if (!whole.is_map()) return;
    const doc::BufferedValue* command = whole.find("command");
    // The early returns leave well_formed false. Valid JSON of the wrong shape, such as [1] or
    // {"command":5}, thus gets the same rejection as a syntax error.
    if (!command || !command->is_text()) return;
    name = command->text();
    if (const doc::BufferedValue* a = whole.find("args")) args = *a;
    well_formed = true;
  });
  if (!parsed.ok() || !well_formed) co_return CommandAnswer::error("malformed command message");

  if (router) {
    // The router goes first, so it could take over the opener's name too. An empty optional means
    // the name is not its own, and the search goes on.
    if (auto body = router(name, args)) {
      co_return co_await std::move(*body);
    }
  }
  if (name == kOpenUrlCommand) {
    // The page may pass any JSON as args, so it is checked to be a map before the lookup.
    const doc::BufferedValue* url = args.is_map() ? args.find("url") : nullptr;
    if (!url || !url->is_text()) co_return CommandAnswer::error("missing field `url`");
    if (!is_openable_url(url->text())) co_return CommandAnswer::error("URL not allowed: " + url->text());
    // The page gets null whether or not the launch works; a failure is only written to standard
    // error.
    open_externally(url->text());
    co_return CommandAnswer::null();
  }
  co_return CommandAnswer::error("command " + name + " not found");
}

[[noreturn]] void exit_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // _exit runs no exit handlers, so log lines still buffered in spdlog would be lost without this.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  _exit(code);
}

// ---- App ----------------------------------------------------------------------------------------

App::App(async::Runtime& runtime, std::vector<std::string> argv)
    : runtime_(runtime), argv_(std::move(argv)), router_(std::make_shared<CommandRouter>()) {
  main_thread_id = std::this_thread::get_id();
  std::error_code ec;
  executable_ = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the first argument is resolved against the current directory, so
  // this has to run before anything changes that directory.
  if (ec && !argv_.empty()) executable_ = std::filesystem::absolute(argv_.front(), ec);
}

asio::any_io_executor App::executor() const { return runtime_.executor(); }

// Assigns into the shared object instead of replacing the pointer, so the next page message uses
// the new router while calls under way keep their copy.
void App::set_command_router(CommandRouter router) { *router_ = std::move(router); }

// A call made on the main thread runs at once and so may overtake functions other threads queued
// earlier. Callers must not count on order between the two.
void App::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // Always queued: g_main_context_invoke would run it right here when the loop is not running yet.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(fn)), delete_function);
}

void App::create_main_window(std::function<void()> on_close_request) {
  // Stored before the window is built, because the delete-event handler is given the address of
  // this member.
  on_close_request_ = std::move(on_close_request);

  // Ephemeral: the page keeps nothing in browser storage, so nothing is written for it.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // Must come before the start page is loaded, which is an address of this scheme.
  register_ui_scheme(context);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  auto* message_context = new MessageContext{this, &router_, &web_view_};  // lives as long as the window
  g_signal_connect(content, "script-message-with-reply-received::orvanta", G_CALLBACK(on_script_message),
                   message_context);
  // Only the top frame gets the bridge; a frame embedded in the page has no __ORVANTA_DESKTOP__
  // object.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The context and the content manager can be set only while the view is being constructed, so
  // both are passed here. The view keeps its own references, and ours are dropped next.
  web_view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(web_view_));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(kWindowTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  GdkGeometry limits{};
  limits.min_width = kWindowMinWidth;
  limits.min_height = kWindowMinHeight;
  // The hint flag says which fields of limits count; the others stay zero and are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  set_window_icon(window_, icon_dir() / (std::string(kIconName) + ".png"));
  gtk_window_set_role(GTK_WINDOW(window_), std::string(kMainWindowLabel).c_str());
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), &on_close_request_);
  gtk_container_add(GTK_CONTAINER(window_), web_view_);
  // Loaded after the signals are connected, so the first navigation already passes through
  // on_decide_policy.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view_), std::string(kUiStartUrl).c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void App::emit(std::string_view event, std::string payload_json) const {
  std::string script = event_script(event, payload_json);
  // The address of the member is captured, not its value, so the test below sees the view as it is
  // when the function runs. An event that runs before the window exists is dropped.
  GtkWidget* const* view = &web_view_;
  run_on_main([script = std::move(script), view] {
    if (!*view) return;  // no web view listening: nothing to do
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(*view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

// The returned function holds this pointer, so it must not be called after the App is gone.
EventEmitter App::emitter() const {
  return [this](std::string_view event, std::string payload) { emit(event, std::move(payload)); };
}

bool App::message_dialog(DialogKind kind, std::string title, std::string text, DialogButtons buttons) const {
  // Waiting here would block the very loop that has to show the dialog and deliver the answer, so
  // the question counts as declined.
  if (on_main_thread()) {
    std::cerr << "A message dialog cannot wait on the main thread: " << title << std::endl;
    return false;
  }
  auto* request = new DialogRequest{kind, buttons, std::move(title), std::move(text), {}};
  // The future is taken before the request is handed over, because the main thread may have
  // answered and deleted it by the time run_on_main returns.
  std::future<bool> answer = request->answer.get_future();
  run_on_main([request] {
    GtkMessageType type = request->kind == DialogKind::error     ? GTK_MESSAGE_ERROR
                          : request->kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                                                                 : GTK_MESSAGE_INFO;
    GtkButtonsType set = request->buttons == DialogButtons::yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
    // The text goes through "%s" because GTK treats this argument as a printf format; a message
    // with "100%" would otherwise be misread.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, set, "%s", request->text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request->title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), request);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return answer.get();
}

asio::awaitable<bool> App::dialog(DialogKind kind, std::string title, std::string text, DialogButtons buttons) const {
  const App* self = this;
  // Mutable because the strings are moved out of the lambda when it runs, which makes it good for
  // one call.
  auto job = [self, kind, title = std::move(title), text = std::move(text), buttons]() mutable {
    return self->message_dialog(kind, std::move(title), std::move(text), buttons);
  };
  auto wait = async::run_blocking(std::move(job));
  co_return co_await std::move(wait);
}

void App::show_main_window(bool unminimize) const {
  GtkWidget* const* window = &window_;
  run_on_main([window, unminimize] {
    if (!*window) return;
    gtk_widget_show(*window);
    gtk_window_present(GTK_WINDOW(*window));
    if (unminimize) gtk_window_deiconify(GTK_WINDOW(*window));
  });
}

std::filesystem::path App::resource_dir() const { return executable_.parent_path(); }

void App::request_exit() const {
  // The quit call has to run in the main loop's own thread, hence the hop.
  run_on_main([] { gtk_main_quit(); });
}

void App::restart(const std::vector<std::string>& extra_args) const {
  // Runs before execv, since nothing in this process runs after a successful one.
  if (before_restart_) before_restart_();
  // execv discards the process memory together with unwritten output buffers, so they are flushed
  // first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::vector<char*> args;
  // The pointers refer into argv_ and extra_args, which stay unchanged until execv has copied the
  // strings. The casts only satisfy its signature.
  for (const auto& a : argv_) args.push_back(const_cast<char*>(a.c_str()));
  // The first entry is the program's name by convention, so an empty list gets the executable's
  // path before the extra arguments follow.
  if (args.empty()) args.push_back(const_cast<char*>(executable_.c_str()));
  for (const auto& a : extra_args) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(executable_.c_str(), args.data());
  std::cerr << "Failed to restart " << executable_.string() << ": " << os_error_text(errno) << std::endl;
  // Reached only when execv failed. The hook has already run by then, so the process ends with
  // code 1 instead of carrying on.
  exit_process(1);
}

}  // namespace orvanta::desktop
