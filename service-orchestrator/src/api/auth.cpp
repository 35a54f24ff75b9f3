/*
 * Puts a key check in front of a route handler: the middleware hands each request to a coroutine
 * that either answers 401 or awaits the next handler. All requests share one constant copy of the
 * key.
 */
#include "api/auth.h"

#include <memory>

#include <sodium.h>

namespace orvanta::api {

namespace asio = boost::asio;

namespace {

bool is_header_text(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// A coroutine of its own (not a capturing lambda) so that the frame owns what it uses.
asio::awaitable<http::Response> check_key(std::shared_ptr<const std::string> key, http::Request req,
                                          const http::Handler& next) {
  const std::string* presented = req.headers.find(kApiKeyHeader);
  if (presented == nullptr || !api_key_matches(*key, *presented)) co_return http::Response::empty(401);
  co_return co_await next(std::move(req));
}

}  // namespace

bool api_key_matches(std::string_view key, std::string_view presented) {
  if (!is_header_text(presented)) return false;
  // sodium_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  if (presented.size() != key.size()) return false;
  if (key.empty()) return true;
  return sodium_memcmp(key.data(), presented.data(), key.size()) == 0;
}

http::Middleware api_key_auth(std::string key) {
  auto shared = std::make_shared<const std::string>(std::move(key));
  // `next` is passed by reference and must outlive the returned coroutine.
  return [shared](http::Request req, const http::Handler& next) { return check_key(shared, std::move(req), next); };
}

}  // namespace orvanta::api
