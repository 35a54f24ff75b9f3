// The HTTP server: a listener, its accept loop and one task per connection, serving HTTP/1.1
// (Beast's parser) and cleartext HTTP/2 with prior knowledge (nghttp2) on the same port. The
// protocol is chosen from the first bytes: the 24-byte HTTP/2 client preface selects HTTP/2,
// the first mismatch or the end of the stream HTTP/1; bytes already read are replayed.
//
// Promises:
// - Every socket is non-blocking and close-on-exec from its creation; the listener sets
//   SO_REUSEADDR (never SO_REUSEPORT). bind() binds and listens synchronously, so the caller
//   learns of a taken port at once.
// - HTTP/1 request heads are limited to `max_head_bytes` and `max_header_lines`; a larger head
//   is answered 431, any other unreadable head 400, and the connection closes. An HTTP/1.1
//   request without exactly one Host header is answered 400 and the connection closes.
// - Request bodies are bounded in time and memory. A body whose declared Content-Length passes
//   `body_limit` is not read at all: the handler gets the request with an empty body marked
//   `body_truncated`, and the connection closes after the answer (an HTTP/2 stream drops its
//   data). A body without a declared length is read to its end, kept up to `body_limit`, so the
//   next request parses cleanly. A body must arrive within `body_timeout` of its head (HTTP/1
//   answers 408 with an empty body and closes; HTTP/2 closes the connection). The body bytes
//   kept by all connections together stay under `body_bytes_cap`: a request that would pass it
//   is answered 503 without running its handler (HTTP/1 then closes). Freed body memory is
//   handed back to the system once the last large body is gone.
// - Responses get a "date" header and their framing (content-length, chunked) from the server;
//   HEAD answers carry the headers of the GET answer without its body.
// - Slow or idle peers cannot hold a descriptor forever: a request head must arrive within
//   `header_timeout`, a persistent connection may idle for `idle_timeout`, and sending or
//   receiving a body may stall for at most `send_timeout`. At most `max_connections`
//   connections are open at once; the accept loop waits for a free slot beyond that.
// - shutdown() closes the listener and asks every connection to close gracefully: HTTP/1 turns
//   keep-alive off (an idle connection closes at once, a request in progress is answered in
//   full); HTTP/2 sends GOAWAY (last stream 2^31-1) and a PING, then on the PING's answer the
//   final GOAWAY, and closes once the open streams have finished.
// - A handler that throws answers 500 and ends its connection (HTTP/1) or stream (HTTP/2).
// - A connection runs on one executor for its whole life (its reads, writes, watchdog, HTTP/2
//   streams and handlers): the next connection loop of the runtime when it has them
//   (RuntimeOptions::io_loops), else a strand of its own. The accept loop stays on one listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"
#include "http/router.h"

namespace orvanta::http {

using tcp = boost::asio::ip::tcp;

struct Http2Settings {
  std::uint32_t max_concurrent_streams = 200;
  std::uint32_t initial_window_size = 1048576;    // per stream
  std::uint32_t connection_window_size = 1048576;
  std::uint32_t max_frame_size = 16384;
  std::uint32_t max_header_list_size = 16384;
};

struct ServerOptions {
  std::size_t max_head_bytes = 65536;
  std::size_t max_header_lines = 100;
  std::size_t body_limit = 0;  // request body bytes handed to handlers; the rest is drained
  // Body bytes held by all connections at once (HTTP/1 and HTTP/2 alike).
  std::size_t body_bytes_cap = 64 * 1024 * 1024;
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // From the end of a request's head to the end of its body.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);
  std::chrono::milliseconds send_timeout = std::chrono::seconds(60);
  std::size_t max_connections = 1024;
  // Pause after an accept error that is not about the one connection (EMFILE, ENOBUFS, ...).
  std::chrono::milliseconds accept_error_pause = std::chrono::milliseconds(100);
  int backlog = 1024;
  Http2Settings http2;
};

// Observers of the server's life, for logging; every one is optional. Connection events run on
// that connection's task, the others on the accept loop.
struct ServerEvents {
  std::function<void(const tcp::endpoint& peer)> accepted;
  std::function<void(const std::error_code& error)> accept_error;
  // The accept loop has taken the shutdown request (before connections are told).
  std::function<void()> stopping;
  // A connection ended with an error ("message head is too large", "Cancelled", ...).
  std::function<void(const tcp::endpoint& peer, std::string_view error)> connection_error;
  // A connection has taken the shutdown notification (once per connection).
  std::function<void(const tcp::endpoint& peer)> connection_shutdown;
};

// Sending end of a one-shot stop signal. send() stops the server; destroying an unsent sender
// stops it as well. send() returns false once the server has ended or the signal was sent.
class ShutdownSender {
 public:
  struct Channel;
  ShutdownSender() = default;
  explicit ShutdownSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ~ShutdownSender();

  bool send();

 private:
  std::shared_ptr<Channel> channel_;
};

// "address:port", an IPv6 address in square brackets ("[::1]:8080").
std::string endpoint_text(const tcp::endpoint& endpoint);

class Server {
 public:
  // Opens, binds and listens on `endpoint`; the handler serves every request.
  static Result<std::shared_ptr<Server>, std::error_code> bind(const boost::asio::any_io_executor& executor,
                                                               const tcp::endpoint& endpoint,
                                                               std::shared_ptr<const Handler> handler,
                                                               ServerOptions options = {}, ServerEvents events = {});
  ~Server();

  tcp::endpoint local_endpoint() const;

  // The accept loop; completes once shutdown() was requested (the listener is then closed).
  // Connections go on without it until each has closed.
  boost::asio::awaitable<void> run();

  // Thread-safe and idempotent.
  void shutdown();
  // A sender whose signal (or release) calls shutdown(); its send() fails after run() ended.
  ShutdownSender shutdown_sender();

  // Completes when shutdown was requested and every connection has closed.
  boost::asio::awaitable<void> wait_connections_closed();
  std::size_t connection_count() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::http
