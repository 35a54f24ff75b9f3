/*
 * Exercises the API server from outside with real HTTP requests: routing, body extraction,
 * timeouts, the key check, CORS, host names, request logging and shutdown. Small fake handlers
 * answer with text that reveals which route was reached, and counters shared with the test show
 * whether a handler ran or finished. The fixture binds a server to a free port, runs it on its own
 * runtime and joins it at the end. The closing tests call serve_api directly, since it owns
 * binding, logging and shutdown itself.
 */
#include "api/server.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/extractors.h"
#include "api/middleware.h"
#include "async/runtime.h"
#include "async/task.h"
#include "http/server.h"
#include "http/support.h"
#include "utils/logging.h"
#include "support/local.h"

namespace orvanta::api {
namespace {
using test::free_port;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http::Request;
using http::Response;
using test::fetch;

// Reads the body through the extractor and echoes the url. A failed extraction already holds a
// complete response, which is returned unchanged, so the tests see the extractor's own status and
// text.
asio::awaitable<Response> answer_url(Request req) {
  auto body = ApiJson<SetManifestFromUrlRequest>::from_request(req);
  if (!body.ok()) co_return std::move(body).error();
  co_return Response::text(200, body.value().value.url.substr(0, 64), "text/plain");
}

// The text is taken by value because an awaitable starts running after the call has returned; a
// reference to the caller's temporary would dangle by then.
asio::awaitable<Response> answer_text(std::string text) { co_return Response::text(200, std::move(text), "text/plain"); }

// Dereferences the parameter without a check, so it fits just those routes whose pattern contains
// {name}.
asio::awaitable<Response> answer_param(Request req) { co_return Response::text(200, *req.param("name"), "text/plain"); }

// The counter rises after the wait, so a request dropped during the sleep leaves it unchanged.
// Holding the shared pointer keeps the counter alive for as long as the coroutine exists.
asio::awaitable<Response> answer_slowly(std::shared_ptr<std::atomic<int>> finished) {
  co_await async::sleep_for(5s);
  ++*finished;
  co_return Response::empty(204);
}

// Handlers that show which route was reached; the rest of the set stays empty (501).
struct Fakes {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> slow_finished = std::make_shared<std::atomic<int>>(0);

  // The handlers capture copies of the shared pointers, not this object, so they may outlive the
  // Fakes they came from while both still see the same counts.
  ApiHandlers handlers() const {
    ApiHandlers h;
    auto calls_ = calls;
    h.livez = [calls_](Request) {
      ++*calls_;
      return answer_text("live");
    };
    h.set_manifest_from_url = [calls_](Request req) {
      ++*calls_;
      return answer_url(std::move(req));
    };
    h.get_service_overrides = [](Request) { return answer_text("overrides"); };
    h.get_service = [](Request req) { return answer_param(std::move(req)); };
    auto finished = slow_finished;
    h.start_service = [finished](Request) { return answer_slowly(finished); };
    return h;
  }
};

// Each test calls start() with its own configuration; the server, its task and the port are filled
// in there and used by url() and origin().
class ApiServerTest : public ::testing::Test {
 protected:
  void start(ApiServerConfig config) {
    // Replaces whatever port the test configured, so tests that run side by side do not collide.
    config.bind_addr.port = 0;
    auto bound = bind_api_server(runtime_.executor(), config, fakes_.handlers());
    // A failed assertion leaves start() but not the calling test. server_ is then still null,
    // which TearDown checks.
    ASSERT_TRUE(bound.ok()) << bound.error().to_string();
    server_ = bound.value();
    port_ = server_->local_endpoint().port();
    task_ = async::spawn(runtime_.executor(), server_->run());
  }
  void TearDown() override {
    if (server_) {
      // Shutdown has to come before the join, because run() would otherwise go on serving. The
      // join ensures that the task is over before the members are destroyed.
      server_->shutdown();
      EXPECT_TRUE(runtime_.block_on(task_.join_for(5s)));
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Members are destroyed in reverse order, so the runtime outlives the server and the task
  // declared below it.
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
  Fakes fakes_;
  std::shared_ptr<http::Server> server_;
  async::TaskHandle<void> task_;
  std::uint16_t port_ = 0;
};

TEST_F(ApiServerTest, RoutesPreferLiteralsAndAnswerUnknownPathsAndMethodsEmpty) {
  start(ApiServerConfig::defaults());
  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string body;
  };
  // /api/services/overrides also fits the {name} pattern, and the literal route wins; web falls
  // through to the parameter. An empty last segment matches neither. The -I case sends HEAD, which
  // the GET route answers without a body, and /readyz has no fake, hence 501.
  const Case cases[] = {
      {{}, "/livez", 200, "live"},
      {{}, "/api/services/overrides", 200, "overrides"},
      {{}, "/api/services/web", 200, "web"},
      {{}, "/api/services/", 404, ""},
      {{}, "/nothing", 404, ""},
      {{"-X", "PUT"}, "/livez", 405, ""},
      {{"-I"}, "/livez", 200, ""},
      {{}, "/readyz", 501, R"({"error":"Not implemented: GET /readyz"})"},
  };
  for (const auto& c : cases) {
    auto r = fetch(url(c.path), c.args);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // The refusal names the allowed methods, with HEAD listed beside GET although no handler was set
  // for it.
  EXPECT_EQ(fetch(url("/livez"), {"-X", "PUT"}).header("allow"), "GET,HEAD");
}

TEST_F(ApiServerTest, BodiesAreKeptUpToTenMebibytes) {
  start(ApiServerConfig::defaults());
  test::TempDir dir;
  // Builds valid JSON of exactly the given size: 32 bytes of head, the filler and 2 closing bytes.
  // For a size of 100 that is 66 letters. Sizes below 34 would wrap the unsigned subtraction.
  auto write_body = [&](const std::string& name, std::size_t size) {
    std::string head = R"({"url":"http://x/m.json","pad":")";
    std::string body = head + std::string(size - head.size() - 2, 'a') + "\"}";
    std::ofstream(dir.path() / name, std::ios::binary) << body;
    return "@" + (dir.path() / name).string();
  };
  // The limit is inclusive. The unknown member pad is ignored, so the answer is the url alone.
  auto exact = fetch(url("/api/manifest/url"), {"-H", "Content-Type: application/json", "--data-binary",
                                                write_body("exact", kRequestBodyLimit)});
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body, "http://x/m.json");
  auto over = fetch(url("/api/manifest/url"), {"-H", "Content-Type: application/json", "--data-binary",
                                               write_body("over", kRequestBodyLimit + 1)});
  // One byte more is refused with 400 and a JSON error by this extractor, whereas the overrides
  // route answers 413 in plain text.
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":"Invalid JSON request"})");
  EXPECT_EQ(over.header("content-type"), "application/json");
  // The content type is judged before the size.
  auto wrong_type = fetch(url("/api/manifest/url"), {"-H", "Content-Type: text/plain", "--data-binary",
                                                     write_body("over2", kRequestBodyLimit + 1)});
  EXPECT_EQ(wrong_type.status, 415);
}

TEST_F(ApiServerTest, ExtractorRejectionsReachTheClient) {
  start(ApiServerConfig::defaults());
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string answer;
  };
  // The media type is matched without regard to case or parameters, and a +json suffix is
  // accepted, but text/json is not. The body ["u"] shows that fields may also be given by
  // position. A value of the wrong type gets a different message from broken syntax, though both
  // are 400.
  const Case cases[] = {
      {{}, R"({"url":"u"})", 415, R"({"error":"Content-Type header is required for JSON requests"})"},
      {{"Content-Type: text/json"}, R"({"url":"u"})", 415,
       R"({"error":"Content-Type header is required for JSON requests"})"},
      {{"Content-Type: APPLICATION/JSON; charset=utf-8"}, R"({"url":"u"})", 200, "u"},
      {{"Content-Type: application/vnd.orvanta+json"}, R"(["u"])", 200, "u"},
      {{"Content-Type: application/json"}, "", 400, R"({"error":"Malformed JSON syntax"})"},
      {{"Content-Type: application/json"}, R"({"url":"unterminated)", 400, R"({"error":"Malformed JSON syntax"})"},
      {{"Content-Type: application/json"}, R"({"url":5})", 400,
       R"({"error":"Failed to set manifest: Invalid manifest format"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", c.body};
    // Without this, curl would add its form content type to the data, and the case of a missing
    // header would not be tested.
    if (c.headers.empty()) args.insert(args.end(), {"-H", "Content-Type:"});
    for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
    auto r = fetch(url("/api/manifest/url"), args);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

TEST_F(ApiServerTest, SlowRequestsAreAbandonedWith408) {
  ApiServerConfig config;
  // Far below the 5 seconds the handler sleeps. The bound of 3 seconds further down lies between
  // the two, leaving room for a slow machine while still proving that the handler was not awaited.
  config.request_timeout = 300ms;
  start(config);
  auto started = std::chrono::steady_clock::now();
  auto r = fetch(url("/api/services/web/start"), {"-X", "POST"});
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "");
  EXPECT_LT(elapsed, 3s);
  EXPECT_EQ(fetch(url("/livez")).status, 200);  // the connection's server is still well
  EXPECT_EQ(*fakes_.slow_finished, 0);          // the handler's work was dropped, not finished
}

// The timeout covers reading the body: a client that sends a byte now and then is answered 408
// although no single pause is long.
TEST_F(ApiServerTest, ABodyThatTricklesIsAnswered408) {
  ApiServerConfig config;
  config.request_timeout = 1s;
  start(config);
  test::RawClient c(port_);
  // Announces 50 bytes but sends one. The loop adds at most 48 more, which makes 49, so the body
  // is never complete and the answer can come just from the timeout.
  ASSERT_TRUE(c.send("POST /api/manifest/url HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: 50\r\n\r\n{"));
  std::string out;
  bool closed = false;
  // Stops as soon as the connection is closed; the cap on the passes keeps a server that never
  // answers from blocking the test.
  for (int i = 0; i < 48 && !closed; ++i) {
    c.send(" ");
    out += c.read_all(300ms, &closed);
  }
  EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(closed);
  EXPECT_EQ(fetch(url("/livez")).status, 200);
}

TEST_F(ApiServerTest, ApiKeyGuardsEveryRouteButPreflights) {
  ApiServerConfig config;
  config.api_key = "s3cret-Key";
  start(config);
  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
  };
  // The key is checked before the route is looked up, so even /nothing gives 401 and an outsider
  // can't tell which paths exist. OPTIONS passes without a key because browsers send preflights
  // without custom headers.
  const Case cases[] = {
      {{}, "/livez", 401},
      {{"-H", "X-API-Key: wrong"}, "/livez", 401},
      {{"-H", "X-API-Key: s3cret-key"}, "/livez", 401},   // the key itself is case-sensitive
      {{"-H", "X-API-Key: s3cret-Key2"}, "/livez", 401},
      {{"-H", "X-API-Key: s3cret-Key"}, "/livez", 200},
      {{"-H", "x-api-KEY: s3cret-Key"}, "/livez", 200},   // the header name is not
      {{"-H", "X-API-Key: s3cret-Key", "-H", "X-API-Key: wrong"}, "/livez", 200},  // first one counts
      {{}, "/nothing", 401},
      {{}, "/api/docs", 401},
      {{}, "/api/openapi.json", 401},
      {{"-X", "OPTIONS"}, "/api/services/web/restart", 200},
  };
  for (const auto& c : cases) {
    auto r = fetch(url(c.path), c.args);
    EXPECT_EQ(r.status, c.status) << c.path << " " << (c.args.empty() ? "" : c.args.back());
    if (c.status == 401) {
      EXPECT_EQ(r.body, "");
      // Without this header a browser shows no login dialog on a 401.
      EXPECT_FALSE(r.header("www-authenticate"));
    }
  }
}

TEST_F(ApiServerTest, AnEmptyKeyAcceptsOnlyAnEmptyHeader) {
  ApiServerConfig config;
  config.api_key = "";
  start(config);
  EXPECT_EQ(fetch(url("/livez")).status, 401);
  // In curl a header that ends in a semicolon is sent without a value; with a colon and nothing
  // after it, the header would be left out.
  EXPECT_EQ(fetch(url("/livez"), {"-H", "X-API-Key;"}).status, 200);
  EXPECT_EQ(fetch(url("/livez"), {"-H", "X-API-Key: x"}).status, 401);
}

TEST_F(ApiServerTest, CorsAnswersPreflightsAndRefusesForeignOrigins) {
  start(ApiServerConfig::defaults());
  // The default configuration admits this origin. The preflight is answered by the CORS layer with
  // the methods, headers and cache time checked below, and no route handler is involved.
  auto pre = fetch(url("/api/services/web/restart"),
                   {"-X", "OPTIONS", "-H", "Origin: orvanta://app", "-H", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-origin"), "orvanta://app");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,DELETE");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type,authorization,x-api-key");
  EXPECT_EQ(pre.header("access-control-max-age"), "3600");
  EXPECT_EQ(pre.header("vary"), "origin, access-control-request-method, access-control-request-headers");

  // A page served by this server may call it; the answer repeats the origin as it was sent.
  auto own = fetch(url("/livez"), {"-H", "Origin: " + origin()});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.header("access-control-allow-origin"), origin());
  // The API's own origin under any loopback name of its port; another port or scheme is foreign.
  const std::string port = std::to_string(port_);
  const std::pair<std::string, int> own_cases[] = {
      {"http://localhost:" + port, 200},  {"http://127.0.0.1:" + port, 200}, {"http://[::1]:" + port, 200},
      {"http://localhost:1", 403},        {"http://localhost", 403},         {"https://localhost:" + port, 403},
      {"http://evil.example:" + port, 403}};
  for (const auto& [o, status] : own_cases) {
    EXPECT_EQ(fetch(url("/livez"), {"-H", "Origin: " + o}).status, status) << o;
  }

  // The count is taken here because earlier requests to /livez have raised it; only the difference
  // matters.
  int before = *fakes_.calls;
  auto foreign = fetch(url("/api/manifest/url"), {"-H", "Origin: https://evil.example", "-H",
                                                  "Content-Type: application/json", "--data-binary", R"({"url":"u"})"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "");
  EXPECT_EQ(*fakes_.calls, before);  // refused before any handler ran
  EXPECT_EQ(fetch(url("/livez"), {"-X", "OPTIONS", "-H", "Origin: https://evil.example"}).status, 403);

  auto plain = fetch(url("/livez"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.header("access-control-allow-origin"));
  // The vary header is present even when no origin was sent, so a cache does not hand this answer
  // to a request that has one.
  EXPECT_EQ(plain.header("vary"), std::string(kCorsVary));
}

TEST_F(ApiServerTest, ConfiguredOriginsReplaceTheDesktopOnes) {
  ApiServerConfig config;
  // The blanks around the entries are trimmed, otherwise the first origin would not match.
  config.cors_origins = " http://a.test ,http://b.test ";
  start(config);
  for (std::string o : {"http://a.test", "http://b.test"}) {
    auto r = fetch(url("/livez"), {"-H", "Origin: " + o});
    EXPECT_EQ(r.status, 200) << o;
    EXPECT_EQ(r.header("access-control-allow-origin"), o);
  }
  // A configured list takes the place of the defaults instead of adding to them, so the desktop
  // origin is now refused.
  EXPECT_EQ(fetch(url("/livez"), {"-H", "Origin: orvanta://app"}).status, 403);
  // Origins are compared as text: an explicit default port makes a different origin here.
  EXPECT_EQ(fetch(url("/livez"), {"-H", "Origin: http://a.test:80"}).status, 403);
}

TEST_F(ApiServerTest, NonLoopbackHostNamesAreRefused) {
  start(ApiServerConfig::defaults());
  struct Case {
    std::string host;
    int status;
  };
  // Only the name in the Host header is judged, so a port other than the server's own is accepted.
  // The name has to match as a whole: 127.0.0.1.evil.example begins like a loopback address and is
  // still refused, while names under localhost pass.
  const Case cases[] = {{"evil.example", 403},    {"evil.example:7333", 403}, {"localhost", 200},
                        {"localhost:7340", 200}, {"127.0.0.1:9", 200},       {"[::1]:7333", 200},
                        {"app.localhost", 200},  {"10.0.0.1", 403},          {"127.0.0.1.evil.example", 403}};
  for (const auto& c : cases) {
    EXPECT_EQ(fetch(url("/livez"), {"-H", "Host: " + c.host}).status, c.status) << c.host;
  }
}

TEST_F(ApiServerTest, TracingLogsRequestsButNeverTheKey) {
  // Opens the log for the most detailed level, so a key written at any level would be caught.
  logging::set_level(spdlog::level::trace);
  ApiServerConfig config;
  config.api_key = "top-secret-value";
  start(config);
  logging::Capture capture;
  EXPECT_EQ(fetch(url("/livez"), {"-H", "X-API-Key: top-secret-value"}).status, 200);
  EXPECT_EQ(fetch(url("/livez"), {"-H", "X-API-Key: top-secret-wrong"}).status, 401);
  EXPECT_TRUE(capture.mentions("started processing request"));
  EXPECT_TRUE(capture.mentions("finished processing request"));
  EXPECT_TRUE(capture.mentions("status=401"));
  // Both the right and the wrong key begin with this text, so neither the accepted nor the refused
  // value may appear in a line.
  EXPECT_FALSE(capture.mentions("top-secret"));
}

TEST_F(ApiServerTest, TracingOffWritesNoRequestLines) {
  // With the level fully open, missing lines can come just from the tracing switch and not from
  // level filtering.
  logging::set_level(spdlog::level::trace);
  ApiServerConfig config;
  config.enable_tracing = false;
  start(config);
  logging::Capture capture;
  EXPECT_EQ(fetch(url("/livez")).status, 200);
  // This text is part of both the started and the finished line, so one check covers the two.
  EXPECT_FALSE(capture.mentions("processing request"));
}

TEST(ApiRouter, AStarOriginIsRefusedAndBadPiecesAreDropped) {
  ApiServerConfig config;
  // The star is recognised after trimming and at any place in the list, and it makes the whole
  // router fail, unlike a malformed entry.
  config.cors_origins = "http://a.test,  *  ";
  EXPECT_FALSE(build_api_router(config, {}).ok());
  // The entry with the control character and the empty piece after the last comma are left out,
  // tabs are trimmed, and the other two survive in order.
  auto parsed = parse_cors_origins("http://a.test,http://b\x01.test,\thttp://c.test\t,");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value(), (std::vector<std::string>{"http://a.test", "http://c.test"}));
}

TEST(ApiServerConfig, DefaultsAndAddresses) {
  auto c = ApiServerConfig::defaults();
  EXPECT_FALSE(c.api_key);
  EXPECT_FALSE(c.cors_origins);
  EXPECT_EQ(c.bind_addr.to_string(), "127.0.0.1:7333");
  EXPECT_TRUE(c.enable_tracing);
  EXPECT_TRUE(c.bind_addr.is_loopback());
  EXPECT_EQ(SocketAddress::parse("[::1]:7340")->to_string(), "[::1]:7340");
  // An IPv6 address needs brackets before a port; without them the last group could belong to
  // either. The next case fails because 70000 exceeds the largest port, 65535.
  EXPECT_FALSE(SocketAddress::parse("::1:7340"));
  EXPECT_FALSE(SocketAddress::parse("127.0.0.1:70000"));
  EXPECT_FALSE(SocketAddress::parse("0.0.0.0:7333")->is_loopback());
}

// ---- the server task ----

TEST(ServeApi, ServesUntilTheTriggerAndLogsBothLines) {
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  // Created before the task is spawned, so the start line can't be missed.
  logging::Capture capture;
  ApiServerConfig config;
  // A concrete port is needed because serve_api does not hand back a server that could be asked
  // for the one it got.
  config.bind_addr.port = free_port();
  Fakes fakes;
  // Held by pointer so that the test can destroy it while the task is still running.
  auto trigger = std::make_unique<ApiShutdownTrigger>();
  auto task = async::spawn(runtime.executor(), serve_api(config, fakes.handlers(), trigger->signal()));
  std::string base = "http://127.0.0.1:" + std::to_string(config.bind_addr.port);
  // spawn returns before the server listens, so the port is polled, for about 2 seconds at most.
  for (int i = 0; i < 100 && !test::port_accepts(config.bind_addr.port); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fetch(base + "/livez").status, 200);
  EXPECT_TRUE(capture.contains("orvanta::api::server", spdlog::level::info,
                               "Starting Orvanta API server on " + config.bind_addr.to_string() +
                                   " (IPv4/IPv6 with graceful shutdown)"));
  trigger.reset();  // dropping the trigger stops the server as firing it does
  // The bounded wait comes first, so a server that ignores the signal fails here; the next line
  // then fetches the result without a risk of hanging.
  ASSERT_TRUE(runtime.block_on(task.join_for(5s)));
  EXPECT_TRUE(runtime.block_on(task.join()).ok());
  EXPECT_TRUE(capture.contains("orvanta::api::server", spdlog::level::warn, "API server shut down gracefully"));
  EXPECT_FALSE(test::port_accepts(config.bind_addr.port));
}

TEST(ServeApi, ATakenPortOrAStarOriginEndsTheTaskWithoutServing) {
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  logging::Capture capture;
  // Occupies a port for the length of the first case. The address is zeroed and so asks for port
  // 0, and the system chooses.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  // Reads back the chosen port, which arrives in network byte order and is converted with ntohs
  // below.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  ApiServerConfig config;
  config.bind_addr.port = ntohs(a.sin_port);
  ApiShutdownTrigger trigger;
  // The trigger is never fired, so block_on returns just because serve_api gives up by itself.
  auto taken = runtime.block_on(serve_api(config, {}, trigger.signal()));
  ASSERT_FALSE(taken.ok());
  // On Linux 98 is EADDRINUSE, the error for an address already in use.
  EXPECT_NE(taken.error().to_string().find("(os error 98)"), std::string::npos) << taken.error().to_string();
  // The start line is written after a successful bind, so the log does not announce a server that
  // never listened.
  EXPECT_FALSE(capture.mentions("Starting Orvanta API server"));
  ::close(fd);

  config.cors_origins = "*";
  // A free port rules out the first failure, leaving the star as the cause.
  config.bind_addr.port = free_port();
  auto star = runtime.block_on(serve_api(config, {}, trigger.signal()));
  EXPECT_FALSE(star.ok());
  EXPECT_FALSE(test::port_accepts(config.bind_addr.port));
}

}  // namespace
}  // namespace orvanta::api
