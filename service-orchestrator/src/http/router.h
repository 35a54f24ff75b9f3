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
// - Layers: added with layer(); each one wraps everything inside it (routes, mounts, fallback
//   and the router's own 404/405 answers); a layer added later sits further out.
//
// The built handler is immutable and safe to call from many connections at once.
#pragma once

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
  Router& fallback(Handler handler);
  Router& layer(Middleware middleware);

  // The finished router as one handler.
  Handler build() &&;

 private:
  struct Table;
  std::unique_ptr<Table> table_;
  std::vector<Middleware> layers_;
};

// Wraps `inner` in the middleware.
Handler wrap(Middleware middleware, Handler inner);

}  // namespace orvanta::http
