// Router: dispatches a Request by method and path to a handler, and middleware as plain
// functions around handlers.
//
// - Routes: a pattern of "/"-separated segments; ":name" matches one non-empty segment, "*name"
//   (last) matches the rest of the path. Where several patterns match, the one whose segments
//   are more specific wins, position by position (literal before ":param" before "*rest").
//   A GET route also answers HEAD. A matching path without the method answers 405 with an empty
//   body and "allow" listing the path's methods ("GET,HEAD").
// - Mounts: a service under a prefix B, for every method. B itself, and B followed by "/..."
//   (or anything after B when B ends with "/"), reach the service with B removed from `path`;
//   the rest always begins with "/". Matching is byte for byte on the raw path.
// - Order: routes, then mounts (in registration order), then the fallback, then 404 with an
//   empty body.
// - Layers: added with layer() (a middleware) or filter() (a layer that never suspends); each
//   one wraps everything inside it (routes, mounts, fallback and the router's own 404/405
//   answers); a layer added later sits further out.
// - Synchronous services (sync_mount, sync_fallback) answer without suspending. When every
//   layer is a filter, a server that finds the BuiltRouter behind the handler answers such a
//   request without any coroutine frame on the way; the answer is the same either way.
//
// The built handler is immutable and safe to call from many connections at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace orvanta::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
// A middleware receives the request and the handler it wraps; it may answer by itself or call
// `next` (which stays valid for as long as the built router lives).
using Middleware = std::function<boost::asio::awaitable<Response>(Request, const Handler& next)>;
// A handler that answers at once. It may change the request it is given.
using SyncHandler = std::function<Response(Request&)>;

// A layer that never suspends: `on_request` (optional) looks at the request before anything
// inside the layer runs and returns a small state; `on_response` (optional) edits the answer of
// the inside with that state. Neither runs when the inside throws.
struct Filter {
  std::function<std::uint32_t(const Request&)> on_request;
  std::function<void(Response&, std::uint32_t state)> on_response;
};

// Adapts a synchronous handler to the Handler interface.
Handler to_handler(SyncHandler handler);
// The filter as a middleware (one coroutine frame per request).
Middleware to_middleware(Filter filter);

class BuiltRouter;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds `handler` for the methods on the pattern; the same pattern may be given again with
  // further methods.
  Router& route(std::string_view pattern, std::initializer_list<Method> methods, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route(pattern, {Method::Get}, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route(pattern, {Method::Post}, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return route(pattern, {Method::Delete}, std::move(h)); }
  Router& mount(std::string prefix, Handler service);
  Router& sync_mount(std::string prefix, SyncHandler service);
  Router& fallback(Handler handler);
  Router& sync_fallback(SyncHandler handler);
  Router& layer(Middleware middleware);
  Router& filter(Filter filter);

  // The finished router as one handler.
  Handler build() &&;

 private:
  friend class BuiltRouter;
  struct Table;
  struct Layer;
  std::unique_ptr<Table> table_;
  std::vector<Layer> layers_;
};

// The built router when every layer is a filter (the Handler returned by build() then holds
// one; find it with Handler::target<BuiltRouter>()). A server answers with it in two steps:
//   Step step; Response r;
//   if (!router.start(req, r, step)) r = co_await (*step.handler)(std::move(req));
//   router.finish(step, r);
class BuiltRouter {
 public:
  static constexpr std::size_t kMaxFilters = 8;
  struct Step {
    const Handler* handler = nullptr;  // set when start() could not answer at once
    std::array<std::uint32_t, kMaxFilters> states{};
  };

  BuiltRouter(std::shared_ptr<const Router::Table> table, std::vector<Filter> filters);
  // Runs the filters' request side and picks the service; true when the answer is in `out`.
  bool start(Request& req, Response& out, Step& step) const;
  // Runs the filters' response side, innermost first.
  void finish(const Step& step, Response& r) const;

  boost::asio::awaitable<Response> operator()(Request req) const;

 private:
  std::shared_ptr<const Router::Table> table_;
  std::shared_ptr<const std::vector<Filter>> filters_;  // outermost first
};

// Wraps `inner` in the middleware.
Handler wrap(Middleware middleware, Handler inner);

}  // namespace orvanta::http
