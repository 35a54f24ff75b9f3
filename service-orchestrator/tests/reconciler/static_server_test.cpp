/*
 * Drives the static file server over real loopback sockets and checks statuses, headers, bodies
 * and log records. The fixture builds a small site in a temporary directory, start() serves it and
 * stores the handle, and get() sends a request to whichever server that handle currently holds. A
 * successful start() therefore has to come before url() or get(), and a second start() in one test
 * points later requests at the new server. Two modes are covered: directory mode, where unknown
 * paths give 404, and single page mode, where they fall back to the root index page.
 */
#include "reconciler/static_server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include <boost/asio/ip/address_v4.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "http/compression.h"
#include "http/support.h"
#include "utils/logging.h"

namespace orvanta::reconciler {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Log target that the server's records are matched by; it has to equal the string the server logs
// under.
constexpr std::string_view kTarget = "orvanta::reconciler::static_server";
// One year: 365 * 24 * 3600 = 31536000 seconds.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

class StaticServerTest : public ::testing::Test {
 protected:
  // File sizes and names are picked for particular tests: 4000 bytes are worth compressing, 7
  // bytes are not, and config.json collides with the runtime configuration route.
  StaticServerTest() {
    site_.write("index.html", "<h1>home</h1>");
    site_.write("docs/index.html", "<h1>docs</h1>");
    site_.write("assets/app.js", std::string(2000, 'j'));
    // Marker text, not the Brotli form of app.js, so a body equal to it proves the sibling file
    // was sent as stored.
    site_.write("assets/app.js.br", "precompressed-br");
    site_.write("data/readme.txt", "read me");
    site_.write("big.txt", std::string(4000, 'b'));
    site_.write("small.json", "{\"a\":1}");
    site_.write("logo.png", std::string(500, 'p'));
    site_.write("logo.svg", std::string(500, 's'));
    site_.write("config.json", "{\"site\":true}");
    // The percent sign is part of the name on disk, so this file is found only when the request
    // path is looked up without decoding.
    site_.write("my%20file.txt", "literal percent");
    secret_.write("secret.txt", "TOP-SECRET");
    // This link and the next one lead out of the root, one through a file and one through a
    // directory. Neither target may ever be served.
    std::filesystem::create_symlink("/etc/passwd", site_.path() / "passwd");
    std::filesystem::create_directory_symlink(secret_.path(), site_.path() / "link-out");
    // A relative link target resolves from the link's own directory, so this one stays inside the
    // root.
    std::filesystem::create_symlink("data/readme.txt", site_.path() / "inside-link");
  }
  // Stops the server while the runtime and both directories still exist. Members are destroyed in
  // reverse order, so handle_ should also stay declared last.
  ~StaticServerTest() override { handle_.reset(); }

  // Port 0 lets the system pick a free port, which is then read from the handle. The new server is
  // up before emplace() destroys the previous handle, and the returned reference points into
  // handle_, so it must not be used after another start() or a reset.
  StaticServerHandle& start(std::string base = "/", RuntimeConfig config = {}, bool spa = false,
                            std::optional<std::filesystem::path> root = std::nullopt) {
    auto r = start_static_server(runtime_.executor(), root.value_or(site_.path()), base, std::move(config), 0, spa);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    handle_.emplace(std::move(r).value());
    return *handle_;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(handle_->port) + path; }
  // Without --path-as-is curl would collapse "/../" before sending, and the traversal paths would
  // never reach the server in their raw form.
  test::CurlResponse get(const std::string& path, std::vector<std::string> args = {}) {
    args.push_back("--path-as-is");
    return test::fetch(url(path), std::move(args));
  }

  // Declared first and so destroyed last, which keeps it in place while the runtime shuts down.
  logging::Capture capture_;
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
  test::TempDir site_;
  test::TempDir secret_;
  std::optional<StaticServerHandle> handle_;
};

TEST_F(StaticServerTest, AMissingRootIsAnErrorAndStartsNothing) {
  auto missing = site_.path() / "nope";
  auto r = start_static_server(runtime_.executor(), missing, "/", {}, 0, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "File system error at '" + missing.string() + "': Static serve directory does not exist");
  // The root is checked before anything is logged, because even the "Starting static server" event
  // would carry this target.
  for (const auto& rec : capture_.records()) EXPECT_NE(rec.target, kTarget) << rec.message;
}

TEST_F(StaticServerTest, ATakenPortIsReportedToTheCallerAndLogged) {
  auto& first = start();
  std::uint16_t port = first.port;
  // Called directly because start() expects success and would replace the handle that keeps the
  // port occupied. The expected text holds Linux's number for "address in use", 98.
  auto r = start_static_server(runtime_.executor(), site_.path(), "/", {}, port, false);
  ASSERT_FALSE(r.ok());
  std::string addr = "0.0.0.0:" + std::to_string(port);
  EXPECT_EQ(r.error().to_string(),
            "Network error: Failed to bind static server to " + addr + ": Address already in use (os error 98)");
  EXPECT_TRUE(capture_.contains(kTarget, spdlog::level::warn,
                                "Failed to bind static server to " + addr + ": Address already in use (os error 98)"));
}

TEST_F(StaticServerTest, LifecycleLogEvents) {
  auto& h = start();
  std::string addr = "0.0.0.0:" + std::to_string(h.port);
  // This event shows the requested port 0, since it is logged before the bind; the listening event
  // below shows the real port.
  EXPECT_TRUE(capture_.contains(kTarget, spdlog::level::debug,
                                "Starting static server on 0.0.0.0:0 serving from " + site_.path().string()));
  // Polled because the record may arrive after start() has returned.
  EXPECT_TRUE(test::eventually([&] {
    return capture_.contains(kTarget, spdlog::level::info,
                             "Static server listening on http://" + addr + " (max header size: 64KB)");
  }));
  EXPECT_EQ(get("/").status, 200);
  // The client's source port is not known in advance, so the message is matched in two pieces
  // around it.
  EXPECT_TRUE(capture_.mentions("Accepted connection from 127.0.0.1:"));
  EXPECT_TRUE(capture_.mentions(" on static server " + addr));

  // A head over the limit: 431 and one connection-error event.
  test::RawClient raw(h.port);
  // The limit is 64 KB, or 65536 bytes, so a 70000-byte header value exceeds it by itself.
  raw.send("GET / HTTP/1.1\r\nx-big: " + std::string(70000, 'x') + "\r\n\r\n");
  EXPECT_THAT(raw.read_until("\r\n\r\n", 5s), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  raw.shutdown_write();
  EXPECT_TRUE(test::eventually([&] { return capture_.mentions(": message head is too large"); }));

  EXPECT_TRUE(h.shutdown.send());
  // Waiting for the task to end is what lets the next two log checks run without polling.
  EXPECT_TRUE(runtime_.block_on(h.task.join_for(5s)));
  EXPECT_TRUE(capture_.contains(kTarget, spdlog::level::debug, "Static server on " + addr + " received shutdown signal"));
  EXPECT_TRUE(capture_.contains(kTarget, spdlog::level::info, "Static server on " + addr + " shut down"));
  EXPECT_FALSE(h.shutdown.send());  // already ended
}

// A non-empty configuration takes over /config.json, hiding the file of that name in the site. The
// body {"THEME":"dark"} is 16 bytes, which is the length that HEAD must report although it sends
// no body.
TEST_F(StaticServerTest, RuntimeConfigurationRoute) {
  start("/", {{"THEME", "dark"}});
  auto r = get("/config.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"THEME\":\"dark\"}");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  // 16 bytes: never compressed.
  EXPECT_FALSE(get("/config.json", {"-H", "Accept-Encoding: gzip, br"}).header("content-encoding"));
  auto head = get("/config.json", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "16");
  EXPECT_EQ(head.body, "");
  auto post = get("/config.json", {"-X", "POST"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
  EXPECT_EQ(post.header("cache-control"), "no-cache");
  EXPECT_EQ(post.body, "");
}

TEST_F(StaticServerTest, RuntimeConfigurationEscapesAndStaysAtTheTopUnderABasePath) {
  // The value holds a quote and a real newline, which must come back as the two-character JSON
  // escapes. The base path moves the files to /app but leaves the configuration route at the root.
  start("/app", {{"API", "http://x/\"q\"\n"}});
  EXPECT_EQ(get("/config.json").body, "{\"API\":\"http://x/\\\"q\\\"\\n\"}");
  EXPECT_EQ(get("/app/config.json").body, "{\"site\":true}");  // the site's own file
}

// An empty configuration adds no route, so the same path reaches the file on disk.
TEST_F(StaticServerTest, WithoutRuntimeConfigurationTheFileServiceAnswers) {
  start();
  EXPECT_EQ(get("/config.json").body, "{\"site\":true}");
}

TEST_F(StaticServerTest, BasePaths) {
  struct Case {
    std::string base;
    std::string path;
    int status;
    std::string body;
  };
  // The first three bases all mean the root, and "app" gains a leading slash. A base matches whole
  // segments, so "/app" covers "/app/" but not "/application", while "/app/" with its slash does
  // not cover "/app".
  const std::vector<Case> cases = {
      {".", "/data/readme.txt", 200, "read me"},
      {"./", "/data/readme.txt", 200, "read me"},
      {"", "/data/readme.txt", 200, "read me"},
      {"app", "/app/data/readme.txt", 200, "read me"},
      {"/app", "/app", 200, "<h1>home</h1>"},
      {"/app", "/app/", 200, "<h1>home</h1>"},
      {"/app", "/app/index.html", 200, "<h1>home</h1>"},
      {"/app", "/other", 404, ""},
      {"/app", "/application", 404, ""},
      {"/app", "/data/readme.txt", 404, ""},
      {"/app/", "/app/", 200, "<h1>home</h1>"},
      {"/app/", "/app", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    // Replaces the previous case's server; get() follows because url() reads the port from handle_
    // on each call.
    start(c.base);
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(r.header("cache-control"), "no-cache");
    }
  }
}

TEST_F(StaticServerTest, DirectoriesRedirectToTheirSlashedPath) {
  start();
  // The query has to survive the redirect, and under a base path the location must include the
  // prefix, or the browser would land outside the site.
  auto r = get("/docs?tab=2");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/docs/?tab=2");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(get("/docs/").body, "<h1>docs</h1>");
  start("/app");
  EXPECT_EQ(get("/app/docs").header("location"), "/app/docs/");
}

TEST_F(StaticServerTest, TraversalNeverReadsOutsideTheRoot) {
  // Covers plain, encoded, backslash, drive-letter, NUL, symlink and overlong UTF-8 forms. The
  // entry built from secret_'s directory name reaches the file if both temporary directories share
  // a parent.
  const std::vector<std::string> paths = {
      "/../../../../../../etc/passwd",
      "/..%2f..%2f..%2f..%2f..%2fetc%2fpasswd",
      "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/%2E%2E%2F%2E%2E%2F%2E%2E%2Fetc/passwd",
      "/..%5c..%5c..%5c..%5cetc%5cpasswd",
      "/..\\..\\..\\..\\etc\\passwd",
      "/C:/Windows/win.ini",
      "/c:%5cwindows%5cwin.ini",
      "/passwd",
      "/passwd%00.txt",
      "/link-out/secret.txt",
      "/link-out%2fsecret.txt",
      "/..%2f" + secret_.path().filename().string() + "%2fsecret.txt",
      "/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd",
      "/docs/../../../etc/passwd",
  };
  for (bool spa : {false, true}) {
    start("/", {}, spa);
    for (const auto& p : paths) {
      SCOPED_TRACE(std::string(spa ? "spa " : "dir ") + p);
      auto r = get(p);
      // A Unix passwd file normally holds a line starting with "root:", so this text would reveal
      // a leak whatever the status.
      EXPECT_THAT(r.body, Not(HasSubstr("root:")));
      EXPECT_THAT(r.body, Not(HasSubstr("TOP-SECRET")));
      // Single page mode treats a refused path like an unknown route, so 200 is acceptable, but
      // only with the index page as its body.
      if (spa) {
        EXPECT_TRUE(r.status == 200 || r.status == 400) << r.status;
        if (r.status == 200) {
          EXPECT_EQ(r.body, "<h1>home</h1>");
        }
      } else {
        EXPECT_TRUE(r.status == 404 || r.status == 400) << r.status;
      }
    }
    // A symlink that stays inside the root is followed.
    EXPECT_EQ(get("/inside-link").body, "read me");
  }
}

TEST_F(StaticServerTest, AcceptEncodingNegotiation) {
  start();
  struct Case {
    std::string accept;  // empty: no header
    std::string encoding;
  };
  // Brotli wins a tie, a higher q value overrides that preference, and q=0 rules a coding out. A
  // bare "*" does not trigger compression, and the alias x-gzip is answered as gzip.
  const Case cases[] = {
      {"", ""},         {"gzip, br", "br"}, {"gzip;q=1, br;q=0.5", "gzip"}, {"deflate", ""},
      {"br;q=0", ""},   {"*", ""},          {"identity", ""},               {"x-gzip", "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("accept-encoding: " + c.accept);
    std::vector<std::string> args;
    if (!c.accept.empty()) args = {"-H", "Accept-Encoding: " + c.accept};
    auto r = get("/big.txt", args);
    EXPECT_EQ(r.status, 200);
    // Expected on uncompressed answers too: a cache must know that this URL varies with the
    // request header, or it could hand one client's form to another.
    EXPECT_EQ(r.header("vary"), "accept-encoding");
    EXPECT_EQ(r.header("content-encoding").value_or(""), c.encoding);
    EXPECT_EQ(r.header("cache-control"), kImmutable);
    if (c.encoding.empty()) {
      EXPECT_EQ(r.body, std::string(4000, 'b'));
      EXPECT_EQ(r.header("accept-ranges"), "bytes");
    } else {
      auto e = c.encoding == "br" ? http::Encoding::Brotli : http::Encoding::Gzip;
      EXPECT_EQ(http::decompress_bytes(r.body, e), std::string(4000, 'b'));
      // The file's length no longer applies; the compressed form's own length may take its place.
      EXPECT_EQ(r.header("content-length").value_or(std::to_string(r.body.size())), std::to_string(r.body.size()));
      // Byte offsets refer to the stored file and do not fit a compressed stream, so range support
      // is no longer advertised.
      EXPECT_FALSE(r.header("accept-ranges"));
    }
  }
  // Types and sizes that are never compressed, and a precompressed file served as it is.
  auto png = get("/logo.png", {"-H", "Accept-Encoding: gzip"});
  EXPECT_FALSE(png.header("content-encoding"));
  // The PNG is sent the same way whatever the client accepts, so there is nothing to vary on.
  EXPECT_FALSE(png.header("vary"));
  // SVG is text and is compressed although it is an image. At 500 bytes it is above the size
  // threshold, while the 7-byte JSON file below is under it.
  EXPECT_EQ(get("/logo.svg", {"-H", "Accept-Encoding: gzip"}).header("content-encoding"), "gzip");
  EXPECT_FALSE(get("/small.json", {"-H", "Accept-Encoding: gzip"}).header("content-encoding"));
  auto pre = get("/assets/app.js", {"-H", "Accept-Encoding: gzip, br"});
  EXPECT_EQ(pre.header("content-encoding"), "br");
  // The type comes from app.js, not from the .br sibling. The count further down makes sure the
  // compression step did not add a second encoding.
  EXPECT_EQ(pre.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(pre.body, "precompressed-br");
  EXPECT_EQ(pre.count("content-encoding"), 1);
}

TEST_F(StaticServerTest, RangesAndConditionalRequests) {
  start();
  // Range ends are inclusive: 0-3 of the 7-byte "read me" gives the 4 bytes "read". A range
  // starting at 100 lies past the end and gives 416.
  auto part = get("/data/readme.txt", {"-r", "0-3"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "read");
  EXPECT_EQ(part.header("content-range"), "bytes 0-3/7");
  EXPECT_EQ(part.header("cache-control"), kImmutable);
  // A range is never compressed, even when the client accepts it.
  EXPECT_FALSE(get("/big.txt", {"-r", "0-99", "-H", "Accept-Encoding: gzip"}).header("content-encoding"));
  EXPECT_EQ(get("/data/readme.txt", {"-r", "100-"}).status, 416);

  auto full = get("/data/readme.txt");
  auto last_modified = full.header("last-modified").value_or("");
  // The date is sent back in the next request, which would test nothing if it were empty.
  ASSERT_FALSE(last_modified.empty());
  auto not_modified = get("/data/readme.txt", {"-H", "If-Modified-Since: " + last_modified});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  EXPECT_EQ(not_modified.header("cache-control"), kImmutable);
  // The 304 has no body, yet its cache policy must still follow the kind of file, or a revalidated
  // page would become immutable.
  auto html_not_modified =
      get("/index.html", {"-H", "If-Modified-Since: " + get("/index.html").header("last-modified").value_or("")});
  EXPECT_EQ(html_not_modified.status, 304);
  EXPECT_EQ(html_not_modified.header("cache-control"), "no-cache");
  // The file was written long after 1970, so the "unmodified since" precondition fails.
  EXPECT_EQ(get("/data/readme.txt", {"-H", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}).status, 412);
}

TEST_F(StaticServerTest, CacheControlIsLongOnlyForSuccessfulNonHtmlFiles) {
  start();
  struct Case {
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string cache_control;
  };
  const std::vector<Case> cases = {
      {"/data/readme.txt", {}, 200, kImmutable},
      {"/assets/app.js", {"-H", "Accept-Encoding: gzip"}, 200, kImmutable},
      {"/", {}, 200, "no-cache"},
      {"/index.html", {}, 200, "no-cache"},
      {"/docs", {}, 307, "no-cache"},
      {"/missing.js", {}, 404, "no-cache"},
      {"/data/readme.txt", {"-X", "DELETE"}, 405, "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("cache-control"), c.cache_control);
    // Guards against two layers each adding the header.
    EXPECT_EQ(r.count("cache-control"), 1);
  }
}

TEST_F(StaticServerTest, SinglePageMode) {
  start("/", {}, true);
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string body;
    std::string content_type;
  };
  // Differs from directory mode in several ways: "/docs" returns its index without a redirect,
  // "/data" has none and gets the root page, paths are not decoded, the method is ignored, and
  // some types differ, such as application/javascript for scripts.
  const std::vector<Case> cases = {
      {"/", {}, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/assets/app.js", {}, std::string(2000, 'j'), "application/javascript"},
      {"/assets/app.js?v=3", {}, std::string(2000, 'j'), "application/javascript"},
      {"/dashboard/settings", {}, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/missing.js", {}, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/docs", {}, "<h1>docs</h1>", "text/html; charset=utf-8"},
      {"/docs/", {}, "<h1>docs</h1>", "text/html; charset=utf-8"},
      {"/data", {}, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/data/readme.txt", {}, "read me", "text/plain"},
      {"/logo.svg", {}, std::string(500, 's'), "application/octet-stream"},
      {"/my%20file.txt", {}, "literal percent", "text/plain"},
      {"/config.json", {}, "{\"site\":true}", "application/json"},
      {"/assets/app.js", {"-X", "POST"}, std::string(2000, 'j'), "application/javascript"},
      {"/x", {"-X", "DELETE"}, "<h1>home</h1>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path, c.args);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), c.content_type);
    // The fallback page for "/missing.js" is HTML and so gets no-cache; a long lifetime would hide
    // the real script if it were added later.
    EXPECT_EQ(r.header("cache-control"), c.content_type.starts_with("text/html") ? "no-cache" : kImmutable);
  }
  // An unreadable file falls back to the index page.
  auto locked = site_.write("locked.txt", "locked");
  ::chmod(locked.c_str(), 0);
  // A process running as root can read the file despite mode 0, so the check is skipped there.
  if (::access(locked.c_str(), R_OK) != 0) {
    EXPECT_EQ(get("/locked.txt").body, "<h1>home</h1>");
  }
}

TEST_F(StaticServerTest, SinglePageModeWithoutAnIndexAnswersNotFound) {
  test::TempDir bare;
  bare.write("a.txt", "a");
  // The last argument replaces site_ as the root, since that site has an index page.
  start("/", {}, true, bare.path());
  auto r = get("/anything");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not found");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(get("/a.txt").body, "a");
}

TEST_F(StaticServerTest, Http2ClientsAreServed) {
  start("/app");
  // Speaks HTTP/2 over cleartext from the first byte, without an HTTP/1.1 upgrade.
  auto r = get("/app/data/readme.txt", {"--http2-prior-knowledge"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "read me");
  EXPECT_EQ(r.header("cache-control"), kImmutable);
  // Requests a file, the index and a redirect; -n discards the bodies, so only the exit code is
  // checked.
  auto n = test::run_command({"nghttp", "-n", "-s", url("/app/big.txt"), url("/app/"), url("/app/docs")});
  EXPECT_EQ(n.exit_code, 0) << n.out << n.err;
}

TEST_F(StaticServerTest, StopDuringALargeDownloadLetsItFinishWhileNewConnectionsAreRefused) {
  // 48 MiB, or 50331648 bytes. At curl's limit of 24M per second the transfer takes about two
  // seconds, long enough for the shutdown to arrive in the middle.
  const std::size_t size = 48u << 20;
  site_.write("large.bin", std::string(size, 'L'));
  auto& h = start();
  // Placed beside the site directory, not in it, so the download does not land among the served
  // files.
  auto out = site_.path().parent_path() / (site_.path().filename().string() + "-download");
  // Runs on another thread so that the test can stop the server meanwhile. The lambda borrows out,
  // and a future from std::async waits in its destructor, so out, declared earlier, stays valid
  // even if the assertion below returns early.
  auto download = std::async(std::launch::async, [&] {
    return test::run_command({"curl", "-sS", "--max-time", "30", "--limit-rate", "24M", "-o", out.string(), "-w",
                              "%{http_code} %{size_download}", url("/large.bin")},
                             40s);
  });
  // Once bytes have arrived, the connection is known to be accepted; a shutdown sent sooner could
  // refuse the download itself.
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(out) && std::filesystem::file_size(out) > 0; }));
  EXPECT_TRUE(h.shutdown.send());
  EXPECT_TRUE(runtime_.block_on(h.task.join_for(2s)));  // the accept loop ends at once
  EXPECT_FALSE(test::port_accepts(h.port));             // new connections are refused
  auto r = download.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "200 " + std::to_string(size));
  EXPECT_EQ(std::filesystem::file_size(out), size);
  std::filesystem::remove(out);
}

TEST_F(StaticServerTest, DroppingTheHandleStopsTheServer) {
  // The port is copied because the reference from start() dangles once the handle is reset.
  std::uint16_t port = start().port;
  EXPECT_TRUE(test::port_accepts(port));
  // No explicit shutdown is sent: destroying the handle must be enough. The effect is
  // asynchronous, so both checks below poll.
  handle_.reset();
  EXPECT_TRUE(test::eventually([&] { return !test::port_accepts(port); }));
  EXPECT_TRUE(test::eventually([&] { return capture_.mentions("received shutdown signal"); }));
}

}  // namespace
}  // namespace orvanta::reconciler
