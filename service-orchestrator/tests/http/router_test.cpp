/*
 * Checks how a router picks a handler and what wraps around it: routes, mounts, fallbacks, layers
 * and filters. Small handlers answer with their own name and the path they received, so the
 * response text shows which one ran and whether a prefix was stripped. Layers and filters leave
 * their mark in an x-layer header, whose order of values shows the nesting. Each router is filled
 * first, then consumed by build(), and requests go to the resulting handler.
 */
#include "http/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvanta::http {
namespace {

namespace asio = boost::asio;

// Runs one request to completion on its own io_context. The handler is taken by reference and must
// outlive run(), which holds here because the call blocks until the coroutine is done.
Response call(const Handler& h, std::string method, std::string target) {
  asio::io_context io;
  Request req;
  req.method_text = method;
  req.method = parse_method(method);
  req.set_target(std::move(target));
  auto fut = asio::co_spawn(io, h(std::move(req)), asio::use_future);
  io.run();
  return fut.get();
}

// Works only for responses with an in-memory text body; std::get throws for another kind.
std::string body_of(const Response& r) { return std::get<std::string>(r.body); }

// Answers with its name, the path it saw and the parameters.
Handler named(std::string name) {
  // The captured name lives in the lambda object, not in the coroutine frame, so the handler must
  // stay alive until the coroutine ends. The request is taken by value and so belongs to the
  // frame.
  return [name](Request req) -> asio::awaitable<Response> {
    std::string text = name + " " + req.path;
    for (const auto& [k, v] : req.params) text += " " + k + "=" + v;
    co_return Response::text(200, text, "text/plain");
  };
}

TEST(Router, RoutesByMethodAndPathWithLiteralsBeforeParameters) {
  Router r;
  r.get("/livez", named("livez"));
  r.get("/api/services/overrides", named("overrides"));
  r.post("/api/services/overrides", named("set-overrides"));
  r.del("/api/services/overrides", named("clear-overrides"));
  // This pattern also matches "/api/services/overrides", yet the literal route must win there.
  r.get("/api/services/:name", named("service"));
  r.post("/api/services/:name/restart", named("restart"));
  r.get("/files/*rest", named("files"));
  Handler h = std::move(r).build();

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // HEAD is served by the GET route, and the query takes no part in matching. A parameter or a
  // rest pattern needs at least one character, so "/api/services/" and "/files/" answer 404. A
  // known path with an unregistered method gives 405 instead.
  const Case cases[] = {
      {"GET", "/livez", 200, "livez /livez"},
      {"HEAD", "/livez", 200, "livez /livez"},
      {"GET", "/api/services/overrides", 200, "overrides /api/services/overrides"},
      {"DELETE", "/api/services/overrides", 200, "clear-overrides /api/services/overrides"},
      {"GET", "/api/services/web", 200, "service /api/services/web name=web"},
      {"GET", "/api/services/web?x=1", 200, "service /api/services/web name=web"},
      {"POST", "/api/services/web/restart", 200, "restart /api/services/web/restart name=web"},
      {"GET", "/files/a/b.txt", 200, "files /files/a/b.txt rest=a/b.txt"},
      {"GET", "/api/services/", 404, ""},
      {"GET", "/files/", 404, ""},
      {"GET", "/nothing", 404, ""},
      {"PUT", "/livez", 405, ""},
  };
  for (const auto& c : cases) {
    Response resp = call(h, c.method, c.target);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(body_of(resp), c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(*call(h, "PUT", "/livez").headers.find("allow"), "GET,HEAD");
  // Allow gathers the methods of every route on this path, with HEAD implied by GET.
  EXPECT_EQ(*call(h, "PUT", "/api/services/overrides").headers.find("allow"), "GET,HEAD,POST,DELETE");
}

TEST(Router, MountsStripTheirPrefixAndFallBackInOrder) {
  struct Case {
    const char* base;
    const char* target;
    int status;
    const char* body;
  };
  // A prefix matches only at a segment boundary and in the same case: "/app" takes "/app/x" but
  // neither "/application" nor "/App/x". The mounted handler always sees a path starting with "/",
  // so "/app" itself arrives as "/". A base ending in a slash does not match the bare "/app".
  const Case cases[] = {
      {"/app", "/app", 200, "site /"},
      {"/app", "/app/", 200, "site /"},
      {"/app", "/app/index.html", 200, "site /index.html"},
      {"/app", "/app/css/a.css?v=2", 200, "site /css/a.css"},
      {"/app", "/other", 404, ""},
      {"/app", "/application", 404, ""},
      {"/app", "/App/x", 404, ""},
      {"/app/", "/app/", 200, "site /"},
      {"/app/", "/app/x/y", 200, "site /x/y"},
      {"/app/", "/app", 404, ""},
      {"//x", "//x/y", 200, "site /y"},
  };
  for (const auto& c : cases) {
    Router r;
    r.get("/config.json", named("config"));
    r.mount(c.base, named("site"));
    Response resp = call(std::move(r).build(), "GET", c.target);
    EXPECT_EQ(resp.status, c.status) << c.base << " " << c.target;
    EXPECT_EQ(body_of(resp), c.body) << c.base << " " << c.target;
  }
  Router r;
  r.get("/config.json", named("config"));
  r.fallback(named("fallback"));
  Handler h = std::move(r).build();
  EXPECT_EQ(body_of(call(h, "GET", "/config.json")), "config /config.json");
  EXPECT_EQ(body_of(call(h, "POST", "/anything")), "fallback /anything");
  // The fallback takes unknown paths with whatever method, but a known path with the wrong method
  // still gets 405.
  EXPECT_EQ(call(h, "POST", "/config.json").status, 405);
}

TEST(Router, LayersWrapEverythingTheLaterOneOutside) {
  auto tag = [](std::string name) {
    return [name](Request req, const Handler& next) -> asio::awaitable<Response> {
      Response resp = co_await next(std::move(req));
      // The header is added after the inner handler returns, so the innermost layer writes first
      // and the outer one last.
      resp.headers.add("x-layer", name);
      co_return resp;
    };
  };
  Router r;
  r.get("/a", named("a"));
  r.layer(tag("inner"));
  r.layer(tag("outer"));
  Handler h = std::move(r).build();
  // The unmatched target shows that layers also wrap the router's own 404; the DELETE below does
  // the same for 405.
  for (const char* target : {"/a", "/missing"}) {
    Response resp = call(h, "GET", target);
    EXPECT_EQ(resp.headers.all("x-layer"), (std::vector<std::string_view>{"inner", "outer"})) << target;
  }
  EXPECT_EQ(call(h, "DELETE", "/a").headers.all("x-layer").size(), 2u);
}

// Filters and synchronous services answer the same whether the router is called as a handler
// or in the two steps a server takes; filters see the request before the mount strips it and
// wrap the router's own 404/405 answers, the later one outside; a middleware among them keeps
// its place.
TEST(Router, FiltersAndSynchronousServicesAnswerAlikeInBothWays) {
  auto filter = [](std::string name) {
    Filter f;
    // The value returned here is handed to on_response for the same request. Measuring the path
    // reveals when the filter ran: "/app/x.js" counts 9 before the mount strips it, while the
    // mounted service sees "/x.js", which is 5.
    f.on_request = [](const Request& req) { return static_cast<std::uint32_t>(req.path.size()); };
    f.on_response = [name](Response& resp, std::uint32_t seen) {
      resp.headers.add("x-layer", name + ":" + std::to_string(seen));
    };
    return f;
  };
  auto echo = [](std::string name) {
    return [name](Request& req) { return Response::text(200, name + " " + req.path, "text/plain"); };
  };
  auto build = [&](bool with_middleware) {
    Router r;
    r.get("/config.json", named("config"));
    r.sync_mount("/app", echo("app"));
    r.sync_fallback(echo("fallback"));
    r.filter(filter("inner"));
    if (with_middleware) {
      // Added between the two filters, so its mark must land between theirs.
      r.layer([](Request req, const Handler& next) -> asio::awaitable<Response> {
        Response resp = co_await next(std::move(req));
        resp.headers.add("x-layer", "middle");
        co_return resp;
      });
    }
    r.filter(filter("outer"));
    return std::move(r).build();
  };
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/config.json", 200, "config /config.json"},
      {"GET", "/app/x.js", 200, "app /x.js"},
      {"GET", "/other", 200, "fallback /other"},
      {"POST", "/config.json", 405, ""},
  };
  const Handler plain = build(false);
  const Handler mixed = build(true);
  // With filters alone the handler holds a BuiltRouter directly, which a server can look up and
  // drive in two steps. A middleware wraps it in something else, so the lookup gives null. The
  // pointer refers into plain and is valid only while plain lives.
  const auto* two_step = plain.target<BuiltRouter>();
  ASSERT_NE(two_step, nullptr);
  EXPECT_EQ(mixed.target<BuiltRouter>(), nullptr);
  for (const auto& c : cases) {
    const std::string seen = std::to_string(std::string_view(c.target).size());
    Response a = call(plain, c.method, c.target);
    Request req;
    req.method_text = c.method;
    req.method = parse_method(c.method);
    req.set_target(c.target);
    BuiltRouter::Step step;
    Response b;
    // A true result means b already holds the answer. Otherwise step.handler must be awaited with
    // the request, which is moved away only in that case.
    if (!two_step->start(req, b, step)) {
      asio::io_context io;
      auto fut = asio::co_spawn(io, (*step.handler)(std::move(req)), asio::use_future);
      io.run();
      b = fut.get();
    }
    // Needed on both paths, because the filters' response half runs here, using what start()
    // stored in step.
    two_step->finish(step, b);
    Response m = call(mixed, c.method, c.target);
    for (const Response* r : {&a, &b, &m}) {
      EXPECT_EQ(r->status, c.status) << c.target;
      // For the 405 only the status and the filter marks are compared.
      if (c.status == 200) {
        EXPECT_EQ(body_of(*r), c.body) << c.target;
      }
    }
    std::vector<std::string> expected = {"inner:" + seen, "outer:" + seen};
    auto names = [](const Response& r) {
      std::vector<std::string> out;
      // all() returns views into the response's headers; copying them into strings allows
      // comparison with the expected list.
      for (auto v : r.headers.all("x-layer")) out.emplace_back(v);
      return out;
    };
    EXPECT_EQ(names(a), expected) << c.target;
    EXPECT_EQ(names(b), expected) << c.target;
    EXPECT_EQ(names(m), (std::vector<std::string>{"inner:" + seen, "middle", "outer:" + seen})) << c.target;
  }
}

}  // namespace
}  // namespace orvanta::http
