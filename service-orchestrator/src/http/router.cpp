#include "http/router.h"

#include <algorithm>

namespace orvanta::http {

namespace asio = boost::asio;

namespace {

enum class SegmentKind : std::uint8_t { Literal, Param, CatchAll };

struct Segment {
  SegmentKind kind;
  std::string text;  // literal text or parameter name
};

struct Route {
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<std::pair<Method, Handler>> handlers;
  std::string allow;

  const Handler* find(Method m) const {
    for (const auto& [method, h] : handlers) {
      if (method == m) return &h;
    }
    if (m == Method::Head) return find(Method::Get);
    return nullptr;
  }
};

std::vector<Segment> parse_pattern(std::string_view pattern) {
  std::vector<Segment> out;
  std::string_view rest = pattern;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg.front() == ':') {
      out.push_back({SegmentKind::Param, std::string(seg.substr(1))});
    } else if (!seg.empty() && seg.front() == '*') {
      out.push_back({SegmentKind::CatchAll, std::string(seg.substr(1))});
      break;
    } else {
      out.push_back({SegmentKind::Literal, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Matches the path against the route; fills params on success.
bool match(const Route& route, std::string_view path, std::vector<std::pair<std::string, std::string>>& params) {
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  params.clear();
  const auto& segs = route.segments;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].kind == SegmentKind::CatchAll) {
      if (rest.empty()) return false;
      params.emplace_back(segs[i].text, std::string(rest));
      return true;
    }
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last_in_path = slash == std::string_view::npos;
    if (segs[i].kind == SegmentKind::Literal) {
      if (seg != segs[i].text) return false;
    } else {
      if (seg.empty()) return false;
      params.emplace_back(segs[i].text, std::string(seg));
    }
    bool last_in_pattern = i + 1 == segs.size();
    if (last_in_pattern || last_in_path) return last_in_pattern && last_in_path;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

// True when route a is more specific than b at the first position where they differ.
bool more_specific(const Route& a, const Route& b) {
  std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  return a.segments.size() > b.segments.size();
}

// The rest of the path below a mount prefix, or nullopt when the path is not under it.
std::optional<std::string> strip_prefix(std::string_view prefix, std::string_view path) {
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  if (prefix.back() == '/') return "/" + std::string(rest);
  if (rest.empty()) return std::string("/");
  if (rest.front() != '/') return std::nullopt;
  return std::string(rest);
}

}  // namespace

struct Router::Table {
  std::vector<Route> routes;
  std::vector<std::pair<std::string, Handler>> mounts;
  Handler fallback;
  Handler not_found = [](Request) -> asio::awaitable<Response> { co_return Response(404); };

  // Picks the handler for the request (filling its parameters or stripping a mount prefix)
  // without a coroutine frame of its own; nullptr when only a 405 fits, with `allow` set.
  const Handler* select(Request& req, const std::string*& allow) const {
    const Route* best = nullptr;
    std::vector<std::pair<std::string, std::string>> params, best_params;
    for (const auto& r : routes) {
      if (match(r, req.path, params) && (!best || more_specific(r, *best))) {
        best = &r;
        best_params.swap(params);
      }
    }
    if (best) {
      if (const Handler* h = best->find(req.method)) {
        req.params = std::move(best_params);
        return h;
      }
      allow = &best->allow;
      return nullptr;
    }
    for (const auto& [prefix, service] : mounts) {
      if (auto rest = strip_prefix(prefix, req.path)) {
        req.path = std::move(*rest);
        return &service;
      }
    }
    return fallback ? &fallback : &not_found;
  }

  asio::awaitable<Response> dispatch(Request req) const {
    const std::string* allow = nullptr;
    if (const Handler* h = select(req, allow)) return (*h)(std::move(req));
    return method_not_allowed(*allow);
  }

  static asio::awaitable<Response> method_not_allowed(std::string allow) {
    Response r(405);
    r.headers.add("allow", std::move(allow));
    co_return r;
  }
};

Router::Router() : table_(std::make_unique<Table>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view pattern, std::initializer_list<Method> methods, Handler handler) {
  auto it = std::find_if(table_->routes.begin(), table_->routes.end(),
                         [&](const Route& r) { return r.pattern == pattern; });
  if (it == table_->routes.end()) {
    table_->routes.push_back({std::string(pattern), parse_pattern(pattern), {}, {}});
    it = table_->routes.end() - 1;
  }
  for (Method m : methods) {
    it->handlers.emplace_back(m, handler);
  }
  // Allowed methods in registration order, HEAD right after GET unless given on its own.
  it->allow.clear();
  bool has_head = std::any_of(it->handlers.begin(), it->handlers.end(), [](auto& p) { return p.first == Method::Head; });
  for (const auto& [m, _] : it->handlers) {
    if (!it->allow.empty()) it->allow += ',';
    it->allow += method_name(m);
    if (m == Method::Get && !has_head) it->allow += ",HEAD";
  }
  return *this;
}

Router& Router::mount(std::string prefix, Handler service) {
  if (prefix.empty()) prefix = "/";
  table_->mounts.emplace_back(std::move(prefix), std::move(service));
  return *this;
}

Router& Router::fallback(Handler handler) {
  table_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware middleware) {
  layers_.push_back(std::move(middleware));
  return *this;
}

Handler Router::build() && {
  std::shared_ptr<const Table> table = std::move(table_);
  Handler h = [table](Request req) { return table->dispatch(std::move(req)); };
  for (auto& mw : layers_) h = wrap(std::move(mw), std::move(h));
  layers_.clear();
  return h;
}

Handler wrap(Middleware middleware, Handler inner) {
  auto next = std::make_shared<const Handler>(std::move(inner));
  return [middleware = std::move(middleware), next](Request req) { return middleware(std::move(req), *next); };
}

}  // namespace orvanta::http
