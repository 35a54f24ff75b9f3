// The API server: its settings, the finished router (route table plus layers) and the server task.
//
// Layers, from the outside in: origin/host guard and CORS, request tracing (when enabled), the
// API-key check (when a key is configured), the per-request timeout, then the route. Request
// bodies are kept up to 10 MiB; a longer body reaches its handler marked as cut
// (Request::body_truncated), and the body readers refuse it. A body declared longer is not read
// at all. A body must arrive within the request timeout (else 408), and the bodies held by all
// connections together stay under kRequestBodiesHeldCap (else 503).
//
// serve_api builds the router first (a refused CORS setting ends it before anything is bound),
// binds exactly `bind_addr`, logs INFO "Starting Orvanta API server on <addr> (IPv4/IPv6 with
// graceful shutdown)" with the configured address, and serves until the shutdown signal
// completes; then it stops accepting, lets every open connection finish its request, logs WARN
// "API server shut down gracefully" and returns. A bind failure is returned without a log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/routes.h"
#include "error.h"
#include "http/router.h"

namespace orvanta::async {
class AsyncEvent;
}

namespace orvanta::http {
class Server;
}

namespace orvanta::api {

inline constexpr std::size_t kRequestBodyLimit = 10485760;
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);
// Request-body bytes held by all connections at once; a request past it is answered 503.
inline constexpr std::size_t kRequestBodiesHeldCap = 6 * kRequestBodyLimit;

// An IP address (v4 or v6) and a port; text "127.0.0.1:7333", "[::1]:7333".
struct SocketAddress {
  std::string ip = "127.0.0.1";
  std::uint16_t port = 7333;

  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  bool is_loopback() const;
};

// The origins from which the desktop shell's own page calls the API.
std::vector<std::string> desktop_ui_origins();

struct ApiServerConfig {
  std::optional<std::string> api_key;       // required in "X-API-Key" when present
  std::optional<std::string> cors_origins;  // comma-separated; absent: the desktop page's origins
  SocketAddress bind_addr;                  // 127.0.0.1:7333
  bool enable_tracing = true;
  // Origins allowed when `cors_origins` is absent (the API's own origin is always allowed).
  std::vector<std::string> ui_origins = desktop_ui_origins();
  std::chrono::milliseconds request_timeout = kRequestTimeout;

  static ApiServerConfig defaults() { return {}; }
};

// The route table wrapped in its layers. Fails only for a "*" entry in `cors_origins`.
Result<http::Handler> build_api_router(const ApiServerConfig& config, const ApiHandlers& handlers);

// The router built and bound on `bind_addr` with the API's server settings, not yet serving
// (port 0 takes a free port). Fails like serve_api before it serves.
Result<std::shared_ptr<http::Server>> bind_api_server(const boost::asio::any_io_executor& executor,
                                                      const ApiServerConfig& config, const ApiHandlers& handlers);

// Runs the server until `shutdown` completes (or fails); see the top of this file.
boost::asio::awaitable<Result<void>> serve_api(ApiServerConfig config, ApiHandlers handlers,
                                               boost::asio::awaitable<void> shutdown);

// A one-shot stop signal for serve_api: fire() or dropping the trigger completes every signal().
class ApiShutdownTrigger {
 public:
  ApiShutdownTrigger();
  ~ApiShutdownTrigger();
  ApiShutdownTrigger(ApiShutdownTrigger&&) noexcept = default;
  ApiShutdownTrigger& operator=(ApiShutdownTrigger&& other) noexcept;

  void fire();
  boost::asio::awaitable<void> signal() const;

 private:
  std::shared_ptr<async::AsyncEvent> event_;
};

}  // namespace orvanta::api
