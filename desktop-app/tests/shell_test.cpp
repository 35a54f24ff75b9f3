// The pieces of the shell that need no display: the command channel's answers, the embedded
// pages, the event script, the tray's menu and the single-instance guard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app.h"
#include "async/runtime.h"
#include "service_installer.h"
#include "service_mode.h"
#include "single_instance.h"
#include "tray.h"
#include "ui_assets.h"

namespace orvanta::desktop {
namespace {

namespace fs = std::filesystem;

// The table runs whole messages through dispatch_command. A missing "args" is fine for a command
// that takes none, names match by exact case, and a rejection is itself JSON: its text arrives as
// a quoted string. Input that isn't JSON and JSON without a command share one answer, so a caller
// can't tell them apart.
TEST(CommandChannel, AnswersJsonValuesAndRejections) {
  async::Runtime runtime;
  // The router drops the arguments, because the command routed here with success needs none.
  CommandRouter router = [](std::string_view name, doc::BufferedValue) {
    return app_invoke_handler(name, CommandContext{{}, "/nonexistent", BackgroundService::defaults()});
  };
  struct Case {
    const char* message;
    bool ok;
    const char* json;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"command":"start_daemon_service_cmd","args":{}})", true, "null"},
           {R"({"command":"start_daemon_service_cmd"})", true, "null"},
           {R"({"command":"Start_Daemon_Service_Cmd","args":{}})", false, R"("command Start_Daemon_Service_Cmd not found")"},
           {R"({"command":"nope"})", false, R"("command nope not found")"},
           {R"({"command":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})", false,
            R"("URL not allowed: file:///etc/passwd")"},
           {R"({"command":"plugin:opener|open_url","args":{}})", false, R"("missing field `url`")"},
           {R"({"args":{}})", false, R"("malformed command message")"},
           {R"(not json)", false, R"("malformed command message")"},
       }) {
    CommandAnswer answer = runtime.block_on(dispatch_command(router, c.message));
    EXPECT_EQ(answer.ok, c.ok) << c.message;
    EXPECT_EQ(answer.json, c.json) << c.message;
  }
  // Openable addresses are chosen by scheme: a web page and a mail address pass, while script
  // addresses and the application's own orvanta scheme are refused.
  EXPECT_TRUE(is_openable_url("https://example.com/docs"));
  EXPECT_TRUE(is_openable_url("mailto:someone@example.com"));
  EXPECT_FALSE(is_openable_url("javascript:alert(1)"));
  EXPECT_FALSE(is_openable_url("orvanta://app/index.html"));
}

TEST(Events, ScriptDispatchesACustomEventWithTheJsonPayload) {
  // event_script pastes its second argument into the script unchanged, so the caller must encode
  // it first. Without json_string the word embedded would stand there as a bare identifier.
  EXPECT_EQ(event_script("service:mode", json_string("embedded")),
            "window.dispatchEvent(new CustomEvent(\"service:mode\", { detail: \"embedded\" }));");
  // The newline has to come out as a backslash and an n, since a raw line break would end the
  // JavaScript string literal early.
  EXPECT_EQ(json_string("a \"quoted\"\nline"), R"("a \"quoted\"\nline")");
}

TEST(UiAssets, ServesStoredFilesAndFallsBackToTheIndexForRoutes) {
  auto index = find_ui_asset("/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<html"), std::string::npos);

  // The query and the fragment don't count in the lookup. What is left, /settings, has no file
  // extension, so it is taken as a page route and gets the index.
  auto route = find_ui_asset("/settings?tab=sync#top");
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->path, "/index.html");

  // A path with an extension names a file, so a miss stays a miss. Answering with the index would
  // hand HTML to a script tag.
  EXPECT_FALSE(find_ui_asset("/missing.js").has_value());
  EXPECT_FALSE(find_ui_asset("/../../etc/passwd.txt").has_value());
  EXPECT_EQ(content_type_for("/assets/index-abc.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/x.unknown"), "application/octet-stream");
}

TEST(Tray, MenuFollowsTheMode) {
  // Flattens the entries to strings, with "-" for a separator, so one comparison covers texts,
  // order and grouping.
  auto texts = [](ServiceMode mode) {
    std::vector<std::string> out;
    for (const auto& e : tray_menu_entries(mode)) out.push_back(e.type == MenuEntry::Type::separator ? "-" : e.text);
    return out;
  };
  EXPECT_EQ(texts(ServiceMode::Embedded),
            (std::vector<std::string>{"Mode: Embedded \xE2\x9A\xA1", "-", "Install as Service", "-", "Show Window",
                                      "Check for Updates", "-", "Quit"}));
  EXPECT_EQ(texts(ServiceMode::External),
            (std::vector<std::string>{"Mode: External \xF0\x9F\x94\x97", "-", "Start Service", "Stop Service",
                                      "Uninstall Service", "-", "Show Window", "Check for Updates", "-", "Quit"}));
  // The first entry only shows the mode, so it must not be clickable.
  EXPECT_FALSE(tray_menu_entries(ServiceMode::Embedded).front().enabled);
  EXPECT_EQ(tray_tooltip(ServiceMode::External), "Orvanta - external mode");
}

TEST(ServiceModeDirs, UseTheProjectNameUnderTheUserFolders) {
  // The last argument, 1, replaces a value the user's session may have set, so the expected paths
  // hold on any machine.
  setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  setenv("XDG_CACHE_HOME", "/tmp/xdg-cache", 1);
  EXPECT_EQ(embedded_data_dir(), fs::path("/tmp/xdg-data/com.orvantaapp.orvanta/data"));
  EXPECT_EQ(embedded_cache_dir(), fs::path("/tmp/xdg-cache/com.orvantaapp.orvanta/cache"));
  EXPECT_EQ(to_string(ServiceMode::Embedded), "embedded");
  EXPECT_EQ(to_string(ServiceMode::External), "external");
}

TEST(SingleInstance, ASecondCopyTellsTheFirstAndStandsDown) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("orvanta-si-" + std::to_string(getpid()));
  fs::remove_all(dir);
  auto first = SingleInstance::acquire(dir, "com.zqv.orvanta");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first.value()->primary());
  // Being second is a success with primary() false, not an error. The first guard must still be
  // held here, or this copy would become primary.
  auto second = SingleInstance::acquire(dir, "com.zqv.orvanta");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second.value()->primary());
  // drain() gives the number of notices received: one, from the second copy.
  EXPECT_EQ(first.value()->drain(), 1);

  first.value()->release();  // a restart lets the next copy take over
  // The second guard still exists at this point, and it must not keep the third from becoming
  // primary.
  auto third = SingleInstance::acquire(dir, "com.zqv.orvanta");
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third.value()->primary());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvanta::desktop
