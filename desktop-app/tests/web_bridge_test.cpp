// The page's bridge inside a real web view: commands called from JavaScript reach the program and
// their answers (or rejections) come back; events sent by the program reach the page; closing the
// window asks for confirmation and "No" keeps it open. Runs under a virtual display (the test
// starts itself again under xvfb-run when there is no display).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app.h"
#include "async/task.h"
#include "lib.h"
#include "async/runtime.h"
#include "service_installer.h"
#include "ui_assets.h"

namespace orvanta::desktop {
namespace {

using namespace std::chrono_literals;

// The shell's exit status is the whole answer: `command -v` returns 0 only when it finds the
// program, and its output is thrown away.
bool have_xvfb() { return std::system("command -v xvfb-run >/dev/null 2>&1") == 0; }

// Runs `body` (an async JavaScript function body) in the page and returns its value as JSON.
std::optional<std::string> call_in_page(GtkWidget* view, const std::string& body) {
  // Shared between the wait loop below and the completion callback. A plain bool is enough because
  // the callback runs inside g_main_context_iteration, on the thread that polls it.
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        // Returns null when the script throws or its promise is rejected; `error` then holds the
        // reason.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          // The result stays JSON-encoded, so a returned string keeps its quotes: 'asked' arrives
          // as "asked" with the quotes included, which is why the expectations below are raw
          // strings.
          char* json = jsc_value_to_json(value, 0);
          out->json = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        } else {
          // A script failure becomes ordinary text, so a failed comparison prints the reason. An
          // empty optional is left to mean that no answer came in time.
          out->json = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        out->done = true;
      },
      &outcome);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The iteration does not block, so the deadline is checked even when no event arrives; the short
  // sleep keeps the loop from spinning.
  while (!outcome.done && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return outcome.json;
}

TEST(WebBridge, PageAndProgramTalkAndClosingAsksFirst) {
  if (!std::getenv("DISPLAY")) {
    if (!have_xvfb()) GTEST_SKIP() << "no display and Xvfb is not installed";
    // Resolved here because /proc/self/exe, if passed on as it is, would name whichever program
    // opened it later.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // xvfb-run sets DISPLAY for the child, which therefore skips this branch and runs the real
    // test; the filter limits it to this suite.
    std::string command = "NO_AT_BRIDGE=1 xvfb-run -a " + self + " --gtest_filter=WebBridge.* >/tmp/orvanta-web-bridge-" +
                          std::to_string(getpid()) + ".log 2>&1";
    int rc = std::system(command.c_str());
    std::string log_path = "/tmp/orvanta-web-bridge-" + std::to_string(getpid()) + ".log";
    std::ifstream log(log_path);
    std::string text((std::istreambuf_iterator<char>(log)), {});
    std::remove(log_path.c_str());
    // A child ended by a signal fails here as well as one with a non-zero exit code, and its log
    // becomes the failure message.
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << text;
    return;
  }
  // Downloads go to the XDG download folder, named here through a private user-dirs file.
  char config_template[] = "/tmp/orvanta-web-bridge-XXXXXX";
  // mkdtemp replaces the X's in place, so the path may be read from the array only after this
  // call.
  ASSERT_NE(::mkdtemp(config_template), nullptr);
  const std::filesystem::path config_home = config_template;
  const std::filesystem::path downloads = config_home / "downloads";
  // GLib reads this file once and remembers the folders, so both the file and XDG_CONFIG_HOME have
  // to be in place before GTK starts.
  std::ofstream(config_home / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
  ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  // Cleans up on every return from the test, including a failed ASSERT. Declared before the
  // runtime and the app, it is destroyed after them.
  struct RemoveAll {
    std::filesystem::path path;
    ~RemoveAll() { std::filesystem::remove_all(path); }
  } remove_config{config_home};

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  async::Runtime runtime;
  App app(runtime, {"test"});
  // Arguments are ignored and each command gets a fresh context. Its path does not exist, so
  // setup_daemon_service has a missing binary to report.
  app.set_command_router([](std::string_view name, doc::BufferedValue) {
    return app_invoke_handler(name, CommandContext{{}, "/nonexistent", BackgroundService::defaults()});
  });
  std::atomic<int> close_requests{0};
  std::atomic<bool> confirmation_ended{false};
  AppState state;
  app.create_main_window([&] {
    ++close_requests;
    // Everything the coroutine uses comes in as a parameter and is kept in its frame. Captures
    // would stay in the lambda object, which is gone once the close handler returns.
    auto confirm = [](App& a, AppState st, std::atomic<bool>* ended) -> boost::asio::awaitable<void> {
      auto ask = confirm_close(a, std::move(st));
      co_await std::move(ask);
      *ended = true;
    };
    // Detached so that the handler returns at once and the main loop stays free to show the dialog
    // and take its answer.
    async::spawn(app.executor(), confirm(app, state, &confirmation_ended)).detach();
  });
  GtkWidget* view = app.web_view();
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)) && std::chrono::steady_clock::now() < deadline;) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(std::string(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view))), std::string(kUiStartUrl));

  // The page asks which API to use; the answer waits until the program has decided.
  EXPECT_EQ(call_in_page(view, R"(
    window.__config = fetch('/desktop-config.json').then((r) => r.json());
    return 'asked';)"),
            R"("asked")");
  // The first fetch is still pending, its promise kept on `window` so that a later call can await
  // it. Once the address is set, that fetch and a new one must both give the same value.
  set_ui_api_base("http://127.0.0.1:7333");
  EXPECT_EQ(call_in_page(view, "return (await window.__config).apiBase;"), R"("http://127.0.0.1:7333")");
  EXPECT_EQ(call_in_page(view, "return (await (await fetch('/desktop-config.json')).json()).apiBase;"),
            R"("http://127.0.0.1:7333")");

  // Folds both outcomes into one string. The inner JSON.stringify and the outer encoding stack up,
  // so the quotes of a rejection text come back escaped.
  const std::string call = R"(
    try { return 'ok ' + JSON.stringify(await window.__ORVANTA_DESKTOP__.invoke(name, {})); }
    catch (e) { return 'rejected ' + JSON.stringify(e); })";
  // The name is pasted into a single-quoted JavaScript literal, so it must not contain a quote or
  // a backslash.
  auto invoke = [&](const std::string& name) { return call_in_page(view, "const name = '" + name + "';" + call); };
  EXPECT_EQ(invoke("start_daemon_service_cmd"), R"("ok null")");
  EXPECT_EQ(invoke("no_such_command"), R"("rejected \"command no_such_command not found\"")");
  EXPECT_TRUE(invoke("setup_daemon_service").value_or("").starts_with(R"("rejected \"Binary not found at:)"));

  // An event sent from a runtime thread reaches a listener of the page.
  std::thread sender([&app] {
    // Gives the page time to register its listener, which happens only while the test thread runs
    // the main loop in call_in_page.
    std::this_thread::sleep_for(300ms);
    app.emit("service:mode", json_string("embedded"));
  });
  auto event = call_in_page(view, R"(
    return await new Promise((resolve) => {
      window.__ORVANTA_DESKTOP__.listen('service:mode', (e) => resolve(e.event + ' ' + e.payload));
    });)");
  sender.join();
  EXPECT_EQ(event, R"("service:mode embedded")");

  // A file the page offers (a service's logs) lands in the download folder, twice without replacing.
  const std::string offer = R"(
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['line 1\n'], {type: 'text/plain'}));
    a.download = '../web-logs.log';
    document.body.appendChild(a);
    a.click();
    a.remove();
    return a.href.split(':')[0];)";
  // The returned scheme shows that the link pointed to a blob, not to a server address.
  EXPECT_EQ(call_in_page(view, offer), R"("blob")");
  EXPECT_EQ(call_in_page(view, offer), R"("blob")");
  // A missing file reads as an empty string, so the loop below treats "not there yet" and "still
  // empty" alike.
  auto saved = [&](const std::string& name) {
    std::ifstream in(downloads / name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       saved("web-logs (1).log").empty() && std::chrono::steady_clock::now() < deadline;) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(saved("web-logs.log"), "line 1\n");
  EXPECT_EQ(saved("web-logs (1).log"), "line 1\n");
  // The offered name begins with "../", which joined to the download folder would lead to this
  // path; only its last part may be used.
  EXPECT_FALSE(std::filesystem::exists(config_home / "web-logs.log"));

  // Closing the window asks first; answering No keeps the window and the program.
  gtk_window_close(GTK_WINDOW(app.main_window()));
  GtkWidget* dialog = nullptr;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !dialog && std::chrono::steady_clock::now() < deadline;) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
    // The list is rebuilt on each pass because the dialog appears only after the loop has handled
    // the close request. The caller owns the list but not the windows in it.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      // Checks visibility too, so a dialog that has been built but not yet shown is not answered
      // too early.
      if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) dialog = GTK_WIDGET(w->data);
    }
    g_list_free(windows);
  }
  ASSERT_NE(dialog, nullptr) << "no confirmation dialog";
  EXPECT_EQ(close_requests, 1);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Confirm Exit");
  gchar* text = nullptr;
  // g_object_get hands out a copy of the string, which has to be freed.
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_STREQ(text, "Are you sure you want to close Orvanta? This will stop all running services.");
  g_free(text);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  // The response only lets the coroutine continue; the flag is set after confirm_close has
  // returned, so the window is checked once the answer has been dealt with.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !confirmation_ended && std::chrono::steady_clock::now() < deadline;) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(confirmation_ended);
  EXPECT_TRUE(gtk_widget_get_visible(app.main_window()));
}

}  // namespace
}  // namespace orvanta::desktop
