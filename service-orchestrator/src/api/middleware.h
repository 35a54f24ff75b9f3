// The API's layers other than the key check (auth.h), as plain middleware around handlers.
//
// - cors_layer (outermost): refuses with 403 and an empty body, before anything else runs,
//   a request whose Host is not a loopback name or address while the server is bound to
//   loopback (DNS rebinding), and a request whose Origin is not allowed (CORS alone would not
//   stop a simple cross-site POST, and the API can start programs). Allowed origins are the
//   configured ones and the API's own origin ("http://" + a loopback Host). Every OPTIONS request
//   is answered here as a preflight (200, empty body); other answers get the allowed origin
//   echoed and "vary".
// - tracing_layer: DEBUG lines when a request starts and when its response head is ready, ERROR
//   for 5xx answers and failures; method, URI and version only, never a header (the API key
//   travels in one).
// - timeout_layer: a request whose response is not ready by the deadline is abandoned (its work is
//   cancelled at its next wait) and answered 408 with an empty body.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "http/router.h"

namespace orvanta::api {

inline constexpr std::string_view kCorsAllowMethods = "GET,POST,DELETE";
inline constexpr std::string_view kCorsAllowHeaders = "content-type,authorization,x-api-key";
inline constexpr std::string_view kCorsMaxAge = "3600";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

// The configured list: split at ",", trimmed, pieces that are not header text dropped. A piece
// that is exactly "*" is a configuration error: allowing every web page to drive the API is not
// offered.
Result<std::vector<std::string>> parse_cors_origins(std::string_view text);

// "localhost", "*.localhost", 127.0.0.0/8 or ::1, with or without a port ("[::1]:7333").
bool is_loopback_host(std::string_view host);

struct CorsPolicy {
  std::vector<std::string> origins;  // compared byte for byte
  bool require_loopback_host = false;
};

http::Middleware cors_layer(CorsPolicy policy);
http::Middleware tracing_layer();
http::Middleware timeout_layer(std::chrono::milliseconds timeout);

}  // namespace orvanta::api
