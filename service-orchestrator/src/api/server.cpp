/*
 * Runs the API server from configuration to graceful stop. serve_api binds through
 * bind_api_server, which gets the layered handler from build_api_router, and then serves until the
 * shutdown awaitable completes. ApiShutdownTrigger can supply that awaitable: its signal()
 * completes once the shared event is set by fire(), by destruction or by move assignment.
 * Configuration and bind errors come back as a Result before serving starts.
 */
#include "api/server.h"

#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/auth.h"
#include "api/middleware.h"
#include "async/runtime.h"
#include "async/sync.h"
#include "async/task.h"
#include "http/server.h"
#include "utils/logging.h"

// g++ 12 inlines Asio's coroutine-frame allocator into a coroutine's ramp and then takes the
// frame's own operator delete for a mismatched one (a false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::api {

namespace asio = boost::asio;

namespace {

spdlog::logger& server_log() { return logging::logger("orvanta::api::server"); }

// Shares ownership of the server, so the object still exists when the signal arrives.
asio::awaitable<void> stop_on_signal(std::shared_ptr<http::Server> server, asio::awaitable<void> shutdown) {
  try {
    co_await std::move(shutdown);
  } catch (...) {
    // A broken signal stops the server as well; nobody could fire it any more.
  }
  server->shutdown();
}

// Holds the event by value, which keeps it alive in the coroutine frame even after the trigger is
// gone.
asio::awaitable<void> wait_event(std::shared_ptr<async::AsyncEvent> event) { co_await event->wait(); }

http::ServerOptions api_server_options(const ApiServerConfig& config) {
  http::ServerOptions options;
  options.body_limit = kRequestBodyLimit;
  // The request timeout covers the body as well: a client trickling its upload gets the same 408
  // as a slow handler, instead of holding the connection for as long as it likes.
  options.body_timeout = config.request_timeout;
  options.body_bytes_cap = kRequestBodiesHeldCap;
  options.accept_error_pause = std::chrono::seconds(1);
  return options;
}

}  // namespace

// Accepts an IP literal with a port; host names fail in make_address. For "[::1]:8080" the "]:" is
// at 4, so the host is the 3 characters "::1" and the port starts at 6.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || (text.front() == '[') != address.is_v6()) return std::nullopt;
  // Five digits keep the value at 99999 or less, so the loop cannot overflow; the range check then
  // refuses 65536 and up. Port 0 is accepted.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return SocketAddress{address.to_string(), static_cast<std::uint16_t>(value)};
}

std::string SocketAddress::to_string() const {
  boost::system::error_code ec;
  // An ip that does not parse is printed unchanged without brackets.
  auto address = asio::ip::make_address(ip, ec);
  if (!ec && address.is_v6()) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

bool SocketAddress::is_loopback() const {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  // An ip that does not parse counts as not loopback.
  return !ec && address.is_loopback();
}

// The desktop window loads its page from the custom scheme "orvanta://app" (WebKit sends that origin).
std::vector<std::string> desktop_ui_origins() { return {"orvanta://app"}; }

Result<http::Handler> build_api_router(const ApiServerConfig& config, const ApiHandlers& handlers) {
  CorsPolicy cors;
  // Configured origins replace the UI origins instead of adding to them, and a list that fails to
  // parse ends the build with its error.
  if (config.cors_origins) {
    auto origins = parse_cors_origins(*config.cors_origins);
    if (!origins.ok()) return std::move(origins).error();
    cors.origins = std::move(origins).value();
  } else {
    cors.origins = config.ui_origins;
  }
  cors.require_loopback_host = config.bind_addr.is_loopback();

  http::Router router = api_routes(handlers);
  router.layer(timeout_layer(config.request_timeout));
  if (config.api_key) router.layer(api_key_auth(*config.api_key));
  if (config.enable_tracing) router.layer(tracing_layer());
  router.layer(cors_layer(std::move(cors)));
  return std::move(router).build();
}

Result<std::shared_ptr<http::Server>> bind_api_server(const asio::any_io_executor& executor,
                                                      const ApiServerConfig& config, const ApiHandlers& handlers) {
  auto router = build_api_router(config, handlers);
  if (!router.ok()) return std::move(router).error();

  boost::system::error_code ec;
  // The ip field is a plain string that need not have come from parse(), so it is checked again
  // and reported as a configuration error, while a failed bind is an I/O error.
  auto address = asio::ip::make_address(config.bind_addr.ip, ec);
  if (ec) return OrchestratorError::config("invalid bind address: " + config.bind_addr.ip);

  http::ServerEvents events;
  events.accept_error = [](const std::error_code& e) { server_log().error("accept error: {}", os_error_text(e.value())); };
  auto bound = http::Server::bind(executor, http::tcp::endpoint(address, config.bind_addr.port),
                                  std::make_shared<const http::Handler>(std::move(router).value()),
                                  api_server_options(config), std::move(events));
  if (!bound.ok()) return OrchestratorError::io(bound.error());
  return std::move(bound).value();
}

asio::awaitable<Result<void>> serve_api(ApiServerConfig config, ApiHandlers handlers, asio::awaitable<void> shutdown) {
  std::string addr = config.bind_addr.to_string();
  auto executor = co_await asio::this_coro::executor;
  auto bound = bind_api_server(executor, config, handlers);
  if (!bound.ok()) co_return std::move(bound).error();
  std::shared_ptr<http::Server> server = std::move(bound).value();

  server_log().info("Starting Orvanta API server on {} (IPv4/IPv6 with graceful shutdown)", addr);
  // Started before run() is awaited, as otherwise nothing would be listening for the signal while
  // the server runs.
  auto watcher = async::spawn(async::new_task_executor(executor), stop_on_signal(server, std::move(shutdown)));
  co_await server->run();
  // Waits for open connections after run() returns, so the final log line and the result come only
  // once they have closed.
  co_await server->wait_connections_closed();
  server_log().warn("API server shut down gracefully");
  co_return Result<void>();
}

ApiShutdownTrigger::ApiShutdownTrigger() : event_(std::make_shared<async::AsyncEvent>()) {}

// Dropping the trigger also stops the server, so its owner must keep it for as long as the API
// should run.
ApiShutdownTrigger::~ApiShutdownTrigger() { fire(); }

ApiShutdownTrigger& ApiShutdownTrigger::operator=(ApiShutdownTrigger&& other) noexcept {
  if (this != &other) {
    // Fires the old event before replacing it; its waiters would otherwise lose the trigger that
    // could release them.
    fire();
    event_ = std::move(other.event_);
  }
  return *this;
}

void ApiShutdownTrigger::fire() {
  // The event is null after a move, which makes firing a moved-from trigger a no-op.
  if (event_) event_->set();
}

// Not a coroutine itself: it hands a copy of the event to wait_event, so the result does not
// depend on this object's lifetime.
asio::awaitable<void> ApiShutdownTrigger::signal() const { return wait_event(event_); }

}  // namespace orvanta::api
