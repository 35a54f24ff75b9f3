/*
 * Resolves each request to one handler by trying routes, then mounts, then the fallback, then a
 * built-in 404, and runs the layers around that choice. The Router methods fill a Table and a list
 * of layers; build() freezes the table behind a shared pointer and returns either a BuiltRouter or
 * a chain of nested closures. Both forms pick the service through Table::select(), which edits the
 * request's params or path as it goes. Handler pointers handed out along the way point into the
 * table, so it has to outlive the requests it serves.
 */
#include "http/router.h"

#include <algorithm>

namespace orvanta::http {

namespace asio = boost::asio;

namespace {

// The declaration order is the ranking: more_specific() compares these values with <, so
// reordering them changes which route wins.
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

  // HEAD without a handler of its own retries as GET, which recurses at most once. If a method was
  // registered twice, the first handler is found.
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
  // The caller reuses one vector for every route, and a failed match can leave entries behind.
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
    // Pattern and path must run out at the same segment; if only one of them has ended, the match
    // fails.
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

// A service a mount or the fallback stands for: always callable as a Handler; a synchronous
// one can also answer at once.
struct Endpoint {
  Handler handler;
  SyncHandler sync;
};

Endpoint endpoint_of(SyncHandler sync) {
  // Braced initializers run left to right, so to_handler() gets its copy before `sync` is moved
  // from.
  Endpoint e{to_handler(sync), std::move(sync)};
  return e;
}

// What select() found: a handler (and its synchronous form when it has one), or only the
// methods a 405 lists.
struct Selected {
  const Handler* handler = nullptr;
  const SyncHandler* sync = nullptr;
  const std::string* allow = nullptr;
};

Response method_not_allowed(const std::string& allow) {
  Response r(405);
  r.headers.add("allow", allow);
  return r;
}

}  // namespace

struct Router::Table {
  std::vector<Route> routes;
  std::vector<std::pair<std::string, Endpoint>> mounts;
  Endpoint fallback;
  Endpoint not_found = endpoint_of([](Request&) { return Response(404); });

  // Picks the handler for the request, filling its parameters or stripping a mount prefix.
  Selected select(Request& req) const {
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
        return {h, nullptr, nullptr};
      }
      // The most specific path match decides alone: with GET on "/a/b" and POST on "/a/:x", a POST
      // to "/a/b" gets 405 and neither the other route nor a mount is tried.
      return {nullptr, nullptr, &best->allow};
    }
    // The first mount that fits wins, not the longest, so a "/" mount registered early hides the
    // ones after it.
    for (const auto& [prefix, service] : mounts) {
      if (auto rest = strip_prefix(prefix, req.path)) {
        req.path = std::move(*rest);
        return pick(service);
      }
    }
    return pick(fallback.handler ? fallback : not_found);
  }

  // Takes the addresses of the endpoint's members, so `e` must be an element of the table and not
  // a temporary.
  static Selected pick(const Endpoint& e) { return {&e.handler, e.sync ? &e.sync : nullptr, nullptr}; }

  // Without a coroutine frame of its own.
  asio::awaitable<Response> dispatch(Request req) const {
    Selected s = select(req);
    if (s.handler) return (*s.handler)(std::move(req));
    return answer(method_not_allowed(*s.allow));
  }

  static asio::awaitable<Response> answer(Response r) { co_return r; }
};

struct Router::Layer {
  Middleware middleware;  // empty for a filter
  Filter filter;
};

namespace {

// The router is taken by value so that the coroutine frame shares ownership of the table and
// filters while the handler is suspended. An exception from the handler skips finish().
asio::awaitable<Response> run_filtered(BuiltRouter router, Request req) {
  BuiltRouter::Step step;
  Response r;
  if (!router.start(req, r, step)) r = co_await (*step.handler)(std::move(req));
  router.finish(step, r);
  co_return r;
}

}  // namespace

BuiltRouter::BuiltRouter(std::shared_ptr<const Router::Table> table, std::vector<Filter> filters)
    : table_(std::move(table)), filters_(std::make_shared<const std::vector<Filter>>(std::move(filters))) {}

// `states` has kMaxFilters slots and the index is not checked here; build() keeps to that limit. A
// filter without on_request leaves its state at 0. A 405 also returns true, so finish() still runs
// the response side over it.
bool BuiltRouter::start(Request& req, Response& out, Step& step) const {
  const auto& filters = *filters_;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (filters[i].on_request) step.states[i] = filters[i].on_request(req);
  }
  Selected s = table_->select(req);
  if (!s.handler) {
    out = method_not_allowed(*s.allow);
    return true;
  }
  if (s.sync) {
    out = (*s.sync)(req);
    return true;
  }
  step.handler = s.handler;
  return false;
}

void BuiltRouter::finish(const Step& step, Response& r) const {
  const auto& filters = *filters_;
  // Counts down without wrapping the unsigned index: three filters are visited as 2, 1, 0, and an
  // empty list not at all.
  for (std::size_t i = filters.size(); i-- > 0;) {
    if (filters[i].on_response) filters[i].on_response(r, step.states[i]);
  }
}

asio::awaitable<Response> BuiltRouter::operator()(Request req) const {
  if (filters_->empty()) return table_->dispatch(std::move(req));
  return run_filtered(*this, std::move(req));
}

// These members are defined here because Table and Layer are incomplete types in the header.
Router::Router() : table_(std::make_unique<Table>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view pattern, std::initializer_list<Method> methods, Handler handler) {
  // Patterns are compared as text, so "/a/:x" and "/a/:y" are separate routes.
  auto it = std::find_if(table_->routes.begin(), table_->routes.end(),
                         [&](const Route& r) { return r.pattern == pattern; });
  if (it == table_->routes.end()) {
    table_->routes.push_back({std::string(pattern), parse_pattern(pattern), {}, {}});
    // push_back may have moved the elements, so the iterator is taken afresh.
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
  // The empty sync form makes start() hand the handler back to be awaited.
  table_->mounts.emplace_back(std::move(prefix), Endpoint{std::move(service), {}});
  return *this;
}

Router& Router::sync_mount(std::string prefix, SyncHandler service) {
  if (prefix.empty()) prefix = "/";
  table_->mounts.emplace_back(std::move(prefix), endpoint_of(std::move(service)));
  return *this;
}

Router& Router::fallback(Handler handler) {
  table_->fallback = Endpoint{std::move(handler), {}};
  return *this;
}

Router& Router::sync_fallback(SyncHandler handler) {
  table_->fallback = endpoint_of(std::move(handler));
  return *this;
}

Router& Router::layer(Middleware middleware) {
  layers_.push_back({std::move(middleware), {}});
  return *this;
}

Router& Router::filter(Filter filter) {
  layers_.push_back({{}, std::move(filter)});
  return *this;
}

// Consumes the router: `table_` is null afterwards, so no further routes or mounts can be added to
// it.
Handler Router::build() && {
  std::shared_ptr<const Table> table = std::move(table_);
  // One real middleware, or more than kMaxFilters layers, sends every layer down the wrapping path
  // below.
  const bool filters_only = layers_.size() <= BuiltRouter::kMaxFilters &&
                            std::none_of(layers_.begin(), layers_.end(), [](const Layer& l) { return bool(l.middleware); });
  if (filters_only) {
    std::vector<Filter> filters;  // outermost first
    // layers_ is in order of addition, innermost first. Adding A then B gives {B, A}: B sees the
    // request first and the response last.
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) filters.push_back(std::move(it->filter));
    layers_.clear();
    return BuiltRouter(std::move(table), std::move(filters));
  }
  Handler h = [table](Request req) { return table->dispatch(std::move(req)); };
  // Each pass wraps the previous result, so the layer added last ends up outermost, as in the
  // filter list above.
  for (auto& l : layers_) h = wrap(l.middleware ? std::move(l.middleware) : to_middleware(std::move(l.filter)), std::move(h));
  layers_.clear();
  return h;
}

Handler to_handler(SyncHandler handler) {
  auto h = std::make_shared<const SyncHandler>(std::move(handler));
  // This lambda is a coroutine whose capture lives in the closure, not in the frame, so the
  // Handler must outlive the awaitable it returns. `req` is a parameter and does live in the
  // frame.
  return [h](Request req) -> asio::awaitable<Response> { co_return (*h)(req); };
}

Middleware to_middleware(Filter filter) {
  auto f = std::make_shared<const Filter>(std::move(filter));
  return [f](Request req, const Handler& next) -> asio::awaitable<Response> {
    std::uint32_t state = f->on_request ? f->on_request(req) : 0;
    Response r = co_await next(std::move(req));
    if (f->on_response) f->on_response(r, state);
    co_return r;
  };
}

Handler wrap(Middleware middleware, Handler inner) {
  // Copies of the returned Handler share this one inner handler, so the `next` reference a
  // middleware receives stays valid while any copy exists.
  auto next = std::make_shared<const Handler>(std::move(inner));
  return [middleware = std::move(middleware), next](Request req) { return middleware(std::move(req), *next); };
}

}  // namespace orvanta::http
