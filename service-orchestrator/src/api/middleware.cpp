/*
 * Wraps handlers in three layers, each made by a factory whose lambda starts a coroutine with the
 * request and the next handler. The CORS layer checks Host, then Origin, and can answer without
 * calling next; the tracing layer logs around next and passes failures on; the timeout layer gives
 * next a deadline. The coroutines hold next by reference, so the caller must keep that handler
 * alive until the awaitable has finished.
 */
#include "api/middleware.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include "async/task.h"
#include "utils/logging.h"
#include "utils/http_status.h"

namespace orvanta::api {

namespace asio = boost::asio;
using http::Handler;
using http::Request;
using http::Response;

namespace {

spdlog::logger& trace_log() { return logging::logger("orvanta::api::trace"); }

// The lambda takes unsigned char so that bytes from 0x80 up count as text; as negative signed
// values they would fail the comparison with 0x20.
bool is_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

std::string_view trim(std::string_view v) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v;
}

struct CorsState {
  CorsPolicy policy;

  bool origin_allowed(std::string_view origin, const Request& req) const {
    if (std::find(policy.origins.begin(), policy.origins.end(), origin) != policy.origins.end()) return true;
    // The API's own pages (the reference page) call it from its own origin, under any loopback
    // name of the same port ("http://localhost:7333" and "http://127.0.0.1:7333" alike).
    const std::string* host = req.headers.find("host");
    if (host == nullptr || !is_loopback_host(*host) || !origin.starts_with("http://")) return false;
    std::string_view authority = origin.substr(7);
    // Ports are compared as text and a missing one is "", so "localhost" and "localhost:80" do not
    // match each other.
    return is_loopback_host(authority) && port_of(authority) == port_of(*host);
  }

  // The port of a host header or origin authority ("" when none is given).
  static std::string_view port_of(std::string_view authority) {
    auto close = authority.rfind(']');
    auto colon = authority.rfind(':');
    // A colon before the closing bracket belongs to the IPv6 address: "[::1]" has no port, while
    // "[::1]:7333" gives "7333".
    if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return {};
    return authority.substr(colon + 1);
  }
};

void add_cors_headers(Response& resp, const std::string* origin) {
  if (origin != nullptr) resp.headers.set("access-control-allow-origin", *origin);
  resp.headers.set("vary", std::string(kCorsVary));
}

asio::awaitable<Response> guard_and_cors(std::shared_ptr<const CorsState> state, Request req, const Handler& next) {
  if (state->policy.require_loopback_host) {
    const std::string* host = req.headers.find("host");
    // A request without a Host header passes this check; just a Host that is present and not
    // loopback is refused.
    if (host != nullptr && !is_loopback_host(*host)) co_return Response::empty(403);
  }
  const std::string* origin = req.headers.find("origin");
  // A copy is needed because origin points into req, which is moved into next before the answer's
  // headers are set.
  std::string allowed;
  bool has_origin = origin != nullptr;
  if (has_origin) {
    if (!state->origin_allowed(*origin, req)) co_return Response::empty(403);
    allowed = *origin;
  }
  // Comes after both checks, so a preflight from a refused origin gets 403 and not the list of
  // allowed methods.
  if (req.method == http::Method::Options) {
    Response resp(200);
    add_cors_headers(resp, has_origin ? &allowed : nullptr);
    resp.headers.set("access-control-allow-methods", std::string(kCorsAllowMethods));
    resp.headers.set("access-control-allow-headers", std::string(kCorsAllowHeaders));
    resp.headers.set("access-control-max-age", std::string(kCorsMaxAge));
    co_return resp;
  }
  Response resp = co_await next(std::move(req));
  add_cors_headers(resp, has_origin ? &allowed : nullptr);
  co_return resp;
}

std::string version_text(int version) {
  switch (version) {
    case 10: return "HTTP/1.0";
    case 20: return "HTTP/2.0";
    default: return "HTTP/1.1";
  }
}

asio::awaitable<Response> traced(Request req, const Handler& next) {
  auto started = std::chrono::steady_clock::now();
  // Built before req is moved into next, since the later log lines need the same text.
  std::string span = fmt::format("request{{method={} uri={} version={}}}", req.method_text, req.target,
                                 version_text(req.version));
  trace_log().debug("{}: started processing request", span);
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  Response resp;
  try {
    resp = co_await next(std::move(req));
  } catch (const std::exception& e) {
    trace_log().error("{}: response failed classification=Error: {} latency={} ms", span, e.what(), elapsed_ms());
    // Rethrown after logging, so that whatever encloses this layer still sees the failure.
    throw;
  }
  auto latency = elapsed_ms();
  trace_log().debug("{}: finished processing request latency={} ms status={}", span, latency, resp.status);
  if (resp.status >= 500) {
    trace_log().error("{}: response failed classification=Status code: {} {} latency={} ms", span, resp.status,
                      standard_reason_phrase(resp.status), latency);
  }
  co_return resp;
}

asio::awaitable<Response> timed(std::chrono::milliseconds timeout, Request req, const Handler& next) {
  auto work = next(std::move(req));
  std::optional<Response> resp = co_await async::with_timeout(std::move(work), timeout);
  // An empty optional means the deadline passed first, so there is no answer from next to forward.
  if (!resp) co_return Response::empty(408);
  co_return std::move(*resp);
}

}  // namespace

Result<std::vector<std::string>> parse_cors_origins(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece == "*") {
      return OrchestratorError::config(
          "cors_origins may not contain \"*\": list the origins that may use the API");
    }
    if (!piece.empty() && is_header_text(piece)) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string name;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    // After the bracket there may be nothing or a port, so "[::1]x" is refused.
    if (!rest.empty() && rest.front() != ':') return false;
    // inet_pton needs a terminated string without the brackets, hence the copy.
    name = std::string(host.substr(1, close - 1));
    in6_addr a6{};
    return ::inet_pton(AF_INET6, name.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  // IPv6 addresses need their brackets: a bare "::1" is split here into "::" and "1", and is then
  // not recognised as loopback.
  auto colon = host.rfind(':');
  name = http::to_lower(host.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr a4{};
  return ::inet_pton(AF_INET, name.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

http::Middleware cors_layer(CorsPolicy policy) {
  // One immutable policy is shared by the requests through this layer. Each coroutine receives its
  // own shared_ptr, so the policy lives as long as a request that is still using it.
  auto state = std::make_shared<const CorsState>(CorsState{std::move(policy)});
  return [state](Request req, const Handler& next) { return guard_and_cors(state, std::move(req), next); };
}

http::Middleware tracing_layer() {
  return [](Request req, const Handler& next) { return traced(std::move(req), next); };
}

http::Middleware timeout_layer(std::chrono::milliseconds timeout) {
  return [timeout](Request req, const Handler& next) { return timed(timeout, std::move(req), next); };
}

}  // namespace orvanta::api
