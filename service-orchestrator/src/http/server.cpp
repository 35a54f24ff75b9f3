#include "http/server.h"

// Beast's parser, inlined here, trips g++'s -Wmaybe-uninitialized on a boost::optional member.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "async/runtime.h"
#include "http/http2.h"
#include "utils/http_status.h"

namespace orvanta::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using sys_error = boost::system::error_code;
using detail::Deadline;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kInitialBuffer = 8192;
constexpr std::size_t kChunk = 65536;
constexpr std::string_view kHeadTooLarge = "message head is too large";
constexpr std::string_view kBadHost = "missing or repeated Host header";
constexpr std::string_view kBodiesOverCap = "request bodies over the memory cap";

sys_error errno_code(int e) { return {e, boost::system::system_category()}; }

// sendfile() has no MSG_NOSIGNAL: writing to a socket whose peer has gone raises SIGPIPE, which
// must never end the process.
void ignore_sigpipe_once() {
  static const bool done = [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Request bodies are the largest short-lived buffers of the process. glibc raises its mmap
// threshold (and with it the trim threshold) to the size of the largest block freed so far, so
// after the first 10 MiB body every later one lands in an arena whose top the allocator keeps:
// a burst of uploads would leave the process at its peak size. A fixed threshold keeps blocks of
// 1 MiB and more in their own mappings, which go back to the system as they are freed.
void fix_malloc_thresholds_once() {
  static const bool done = [] {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return true;
  }();
  (void)done;
}

bool connection_only_error(int e) {
  return e == ECONNABORTED || e == ECONNRESET || e == EPROTO || e == EPERM || e == ENETDOWN || e == ENOPROTOOPT ||
         e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH || e == ETIMEDOUT;
}

bool no_body_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void append_number(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void append_header_value(std::string& out, std::string_view v) {
  // A value never ends the header line early.
  std::size_t start = out.size();
  out += v;
  if (!std::memchr(v.data(), '\r', v.size()) && !std::memchr(v.data(), '\n', v.size())) return;
  for (auto i = out.begin() + static_cast<std::ptrdiff_t>(start); i != out.end(); ++i) {
    if (*i == '\r' || *i == '\n') *i = ' ';
  }
}

// Beast's request parser feeding our Request directly: lower-case names, a header-line cap and
// body bytes kept up to a limit (the rest counted and dropped). The request is the connection's,
// emptied here and refilled, so that its strings keep their storage from one request to the next.
// It stops with an error, and says why in its flags, for an HTTP/1.1 head without exactly one
// Host, a declared length over the limit (the body is then not read) and a body the server's
// budget has no room for.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  RequestParser(Request& r, std::size_t body_limit, std::size_t max_lines, detail::BodyShare& share)
      : request(r), body_limit_(body_limit), max_lines_(max_lines), share_(share) {
    request.method = Method::Get;
    request.method_text.clear();
    request.target.clear();
    request.path.clear();
    request.original_path.clear();
    request.query.reset();
    request.version = 11;
    request.headers.clear();
    request.body.clear();
    request.body_truncated = false;
    request.params.clear();
  }

  Request& request;
  bool too_many_lines = false;
  bool bad_host = false;
  bool skip_body = false;
  bool over_budget = false;

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    request.method_text.assign(method.data(), method.size());
    request.method = http::parse_method(request.method_text);
    request.assign_target(std::string_view(target.data(), target.size()));
    request.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = beast::http::error::bad_version;
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (++lines_ > max_lines_) {
      too_many_lines = true;
      ec = beast::http::error::header_limit;
      return;
    }
    request.headers.add_lower(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code& ec) override {
    // Which host the request is for must not be open to two readings (RFC 9112, section 3.2).
    if (request.version >= 11 && request.headers.all("host").size() != 1) {
      bad_host = true;
      ec = beast::http::error::bad_field;
    }
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, beast::error_code& ec) override {
    if (!length || *length == 0) return;
    if (*length > body_limit_) {
      skip_body = true;
      request.body_truncated = true;
      ec = beast::http::error::body_limit;
      return;
    }
    if (!share_.cover(static_cast<std::size_t>(*length))) {
      over_budget = true;
      ec = beast::http::error::body_limit;
      return;
    }
    request.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return keep(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return keep(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t keep(beast::string_view body, beast::error_code& ec) {
    std::size_t room = body_limit_ > request.body.size() ? body_limit_ - request.body.size() : 0;
    std::size_t n = std::min(room, body.size());
    if (n > 0 && !share_.cover(request.body.size() + n)) {
      over_budget = true;
      ec = beast::http::error::body_limit;
      return 0;
    }
    request.body.append(body.data(), n);
    if (n < body.size()) request.body_truncated = true;
    return body.size();
  }

  std::size_t body_limit_;
  std::size_t max_lines_;
  std::size_t lines_ = 0;
  detail::BodyShare& share_;
};

}  // namespace

class Connection;

// ---------------------------------------------------------------------------------------------
// Shared state of a server: the listener, the accept loop's timers and the live connections.

struct ShutdownSender::Channel {
  std::mutex mutex;
  bool sent = false;
  bool receiver_alive = true;
  std::weak_ptr<Server::Impl> server;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(const asio::any_io_executor& ex, std::shared_ptr<const Handler> h, ServerOptions o, ServerEvents e)
      : executor(ex),
        strand(asio::make_strand(ex)),
        acceptor(strand),
        handler(std::move(h)),
        router(handler ? handler->target<BuiltRouter>() : nullptr),
        options(std::move(o)),
        events(std::move(e)),
        budget(options.body_bytes_cap),
        pause_timer(strand),
        slot_timer(strand),
        drain_timer(strand) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> drain_wait();
  void request_shutdown();
  void on_strand_shutdown();
  bool add(const std::shared_ptr<Connection>& c);
  void remove(Connection* c);

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  tcp::endpoint local;
  std::shared_ptr<const Handler> handler;
  // The router behind `handler` when it is one that can answer without a coroutine frame.
  const BuiltRouter* router;
  ServerOptions options;
  ServerEvents events;
  detail::BodyBudget budget;

  // Accept-loop state, touched only on `strand`.
  asio::steady_timer pause_timer;
  asio::steady_timer slot_timer;
  asio::steady_timer drain_timer;
  bool slot_pending = false;
  bool drain_pending = false;
  bool stopping_seen = false;

  // Connection registry, guarded by `mutex`.
  mutable std::mutex mutex;
  bool stopping = false;
  bool ended = false;  // the accept loop has returned
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::vector<std::shared_ptr<ShutdownSender::Channel>> channels;
};

// ---------------------------------------------------------------------------------------------
// One accepted connection.

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<Server::Impl> server)
      : socket_(std::move(socket)),
        peer_(std::move(peer)),
        server_(std::move(server)),
        options_(server_->options),
        watchdog_(socket_.get_executor()),
        deadline_(watchdog_),
        body_share_(&server_->budget) {}

  // Serves the connection until it closes. The coroutines take their owner as a parameter, so
  // the frame holds it from its creation: co_spawn on another io_context (a connection loop)
  // only posts the start, and the accept loop drops its reference right after.
  static asio::awaitable<void> run(std::shared_ptr<Connection> self, bool shut_down_at_start);
  void begin_shutdown();
  asio::any_io_executor executor() { return socket_.get_executor(); }

 private:
  enum class Phase : std::uint8_t { Detecting, Idle, Busy, Http2, Closed };

  static asio::awaitable<void> watch(std::shared_ptr<Connection> self);
  asio::awaitable<std::string> serve();
  asio::awaitable<std::string> serve_http1();
  asio::awaitable<void> linger();
  asio::awaitable<bool> write_simple_error(int status);
  // How the body of a prepared response goes out.
  enum class BodyPlan : std::uint8_t { None, Buffered, SendFile, Stream };
  BodyPlan prepare_response(Response& r, bool head_request, int version, bool& keep_alive, bool& chunked,
                            std::string& error);
  // The body of a SendFile or Stream plan, after the head.
  asio::awaitable<std::string> write_body(Response& r, BodyPlan plan, bool chunked);
  asio::awaitable<std::string> send_more(std::string_view data);
  asio::awaitable<std::string> send_file(const FileRange& range);
  asio::awaitable<std::string> send_stream(BodySource& source, bool chunked);
  bool make_read_room();
  bool send_now(std::array<asio::const_buffer, 4>& bufs, int flags, sys_error& ec);
  asio::awaitable<std::string> write_all(std::array<asio::const_buffer, 4> bufs, int flags = 0);
  void close();

  std::size_t buffered() const { return end_ - begin_; }
  std::string io_error_text(const sys_error& ec) const;

  tcp::socket socket_;
  tcp::endpoint peer_;
  std::shared_ptr<Server::Impl> server_;
  const ServerOptions& options_;
  asio::steady_timer watchdog_;
  Deadline deadline_;
  Phase phase_ = Phase::Detecting;
  bool shutting_down_ = false;
  bool timed_out_ = false;
  bool lingering_ = false;
  bool reading_body_ = false;    // a deadline now means 408, not a silent close
  bool body_timed_out_ = false;
  std::shared_ptr<detail::Http2Session> h2_;

  Request req_;  // the request being read, reused from one request to the next
  detail::BodyShare body_share_;  // req_'s part of the server's body budget
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string head_;
  std::vector<char> chunk_;
};

std::string Connection::io_error_text(const sys_error& ec) const {
  if (timed_out_) return "Timed out";
  if (ec == asio::error::eof) return "unexpected end of stream";
  return ec.message();
}

void Connection::close() {
  phase_ = Phase::Closed;
  sys_error ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  watchdog_.cancel();
}

asio::awaitable<void> Connection::watch(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  // Every deadline is at least `poll` away when it is set, so a timer that never sleeps longer
  // than `poll` is never late for a later deadline (see Deadline).
  const auto poll = std::min({c.options_.header_timeout, c.options_.idle_timeout, c.options_.send_timeout});
  while (c.phase_ != Phase::Closed) {
    auto now = std::chrono::steady_clock::now();
    if (c.deadline_.at <= now && c.reading_body_) {
      // The body is late: stop the read and let the connection answer 408 itself.
      c.reading_body_ = false;
      c.body_timed_out_ = true;
      c.deadline_.disarm();
      sys_error ignored;
      c.socket_.cancel(ignored);
      continue;
    }
    if (c.deadline_.at <= now) {
      c.timed_out_ = true;
      sys_error ignored;
      c.socket_.cancel(ignored);
      c.socket_.close(ignored);
      break;
    }
    c.deadline_.timer_at = std::min(c.deadline_.at, now + poll);
    c.watchdog_.expires_at(c.deadline_.timer_at);
    co_await c.watchdog_.async_wait(use_nothrow);
  }
}

void Connection::begin_shutdown() {
  if (shutting_down_ || phase_ == Phase::Closed) return;
  shutting_down_ = true;
  if (server_->events.connection_shutdown) server_->events.connection_shutdown(peer_);
  sys_error ignored;
  switch (phase_) {
    case Phase::Detecting:
    case Phase::Idle:
      socket_.cancel(ignored);
      break;
    case Phase::Http2:
      if (h2_) h2_->graceful_shutdown();
      break;
    case Phase::Busy:
    case Phase::Closed:
      break;
  }
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self, bool shut_down_at_start) {
  Connection& c = *self;
  if (shut_down_at_start) c.begin_shutdown();
  c.deadline_.arm(c.options_.header_timeout);
  asio::co_spawn(c.socket_.get_executor(), watch(self), asio::detached);
  std::string error = co_await c.serve();
  // A linger that runs out of time is no failure: the answer was already sent.
  if (c.timed_out_ && !c.lingering_ && !error.empty()) error = "Timed out";
  c.close();
  c.h2_.reset();
  if (!error.empty() && c.server_->events.connection_error) c.server_->events.connection_error(c.peer_, error);
  c.server_->remove(&c);
}

// Makes room at the end of the buffer (compacting, then growing up to the head limit); false
// when the buffer is full.
bool Connection::make_read_room() {
  if (end_ < buf_.size()) return true;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(std::min(std::max(buf_.size() * 2, kInitialBuffer), options_.max_head_bytes));
  return end_ < buf_.size();
}

// Sends what the socket takes at once without blocking and drops it from `bufs`; true when
// everything went. An error ends up in `ec`.
bool Connection::send_now(std::array<asio::const_buffer, 4>& bufs, int flags, sys_error& ec) {
  deadline_.arm(options_.send_timeout);
  std::size_t n = socket_.send(bufs, flags, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  std::size_t left = 0;
  for (auto& b : bufs) {
    std::size_t k = std::min(n, b.size());
    b += k;
    n -= k;
    left += b.size();
  }
  return !ec && left == 0;
}

// Writes try the non-blocking send first: a send that completes at once then costs no trip
// through the scheduler. What is left goes to async_write, whose first attempt runs under the
// reactor's lock, so no readiness edge is lost in between (a bare async_wait could miss one
// with edge-triggered epoll).
asio::awaitable<std::string> Connection::write_all(std::array<asio::const_buffer, 4> bufs, int flags) {
  sys_error ec;
  if (send_now(bufs, flags, ec)) co_return "";
  if (ec) co_return io_error_text(ec);
  auto [wec, written] = co_await asio::async_write(socket_, bufs, use_nothrow);
  if (wec) co_return io_error_text(wec);
  co_return "";
}

asio::awaitable<std::string> Connection::serve() {
  buf_.resize(kInitialBuffer);
  // Protocol detection: compare what has arrived with the HTTP/2 client preface.
  for (;;) {
    if (shutting_down_) co_return "Cancelled";
    auto [ec, got] = co_await socket_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), use_nothrow);
    end_ += got;
    std::size_t n = std::min(end_, kPreface.size());
    bool prefix_matches = std::memcmp(buf_.data(), kPreface.data(), n) == 0;
    if (ec) {
      if (shutting_down_ && ec == asio::error::operation_aborted) co_return "Cancelled";
      if (ec == asio::error::eof && end_ == 0) co_return "";
      if (ec != asio::error::eof) co_return io_error_text(ec);
      break;  // end of stream: whatever arrived is HTTP/1
    }
    if (!prefix_matches) break;
    if (end_ >= kPreface.size()) {
      phase_ = Phase::Http2;
      h2_ = std::make_shared<detail::Http2Session>(socket_, deadline_, server_->handler, options_, server_->budget,
                                                   shared_from_this());
      std::string preface(buf_.data(), end_);
      auto session = h2_;
      co_return co_await session->run(std::move(preface));
    }
  }
  co_return co_await serve_http1();
}


asio::awaitable<std::string> Connection::serve_http1() {
  bool first = true;
  for (;;) {
    RequestParser parser(req_, options_.body_limit, options_.max_header_lines, body_share_);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_head_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    parser.eager(true);
    bool continue_sent = false;
    Deadline::Clock::time_point body_due = Deadline::kNone;
    // A body read may stall for `send_timeout` at a time, and the whole body is due `body_timeout`
    // after the head.
    auto arm_body_read = [&] {
      if (body_due == Deadline::kNone) {
        body_due = options_.body_timeout.count() > 0 ? Deadline::Clock::now() + options_.body_timeout : Deadline::kNone;
      }
      deadline_.arm_at(std::min(Deadline::Clock::now() + options_.send_timeout, body_due));
    };

    if (buffered() == 0) {
      phase_ = Phase::Idle;
      if (shutting_down_) co_return "";
      deadline_.arm(first ? options_.header_timeout : options_.idle_timeout);
    } else {
      phase_ = Phase::Busy;
      deadline_.arm(options_.header_timeout);
    }

    for (;;) {
      if (buffered() > 0) {
        beast::error_code ec;
        std::size_t used = parser.put(asio::buffer(buf_.data() + begin_, buffered()), ec);
        begin_ += used;
        if (begin_ == end_) begin_ = end_ = 0;
        if (ec == beast::http::error::need_more) ec = {};
        if (ec && parser.skip_body) {
          // Declared longer than the limit: answered from the head alone; the body is never read
          // and the connection closes after the answer.
          begin_ = end_ = 0;
          break;
        }
        if (ec) {
          body_share_.release();
          if (parser.over_budget) {
            co_await write_simple_error(503);
            co_return std::string(kBodiesOverCap);
          }
          if (parser.bad_host) {
            co_await write_simple_error(400);
            co_return std::string(kBadHost);
          }
          bool too_large = parser.too_many_lines || ec == beast::http::error::header_limit;
          co_await write_simple_error(too_large ? 431 : 400);
          co_return too_large ? std::string(kHeadTooLarge) : ec.message();
        }
        if (parser.is_done()) break;
        if (parser.is_header_done() && !continue_sent) {
          continue_sent = true;
          const auto* expect = parser.request.headers.find("expect");
          if (expect && iequals(*expect, "100-continue") && parser.request.version >= 11) {
            // A body is invited only when there is room for it: its share is taken now.
            const auto declared = parser.content_length();
            if (declared && *declared > 0 && *declared <= options_.body_limit &&
                !body_share_.cover(static_cast<std::size_t>(*declared))) {
              body_share_.release();
              co_await write_simple_error(503);
              co_return std::string(kBodiesOverCap);
            }
            std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
            auto err = co_await write_all({asio::buffer(interim), {}, {}, {}});
            if (!err.empty()) co_return err;
          }
          arm_body_read();
        }
        if (used > 0 && buffered() > 0) continue;
      }
      if (!make_read_room()) {
        co_await write_simple_error(431);
        co_return std::string(kHeadTooLarge);
      }
      reading_body_ = parser.is_header_done();
      auto [ec, got] = co_await socket_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), use_nothrow);
      reading_body_ = false;
      end_ += got;
      if (body_timed_out_) {
        body_share_.release();
        std::string().swap(req_.body);
        co_await write_simple_error(408);
        co_return "Timed out";
      }
      if (ec) {
        if (phase_ == Phase::Idle && (ec == asio::error::eof || (shutting_down_ && ec == asio::error::operation_aborted))) {
          co_return "";
        }
        co_return io_error_text(ec);
      }
      if (phase_ == Phase::Idle) {
        phase_ = Phase::Busy;
        deadline_.arm(options_.header_timeout);
      } else if (parser.is_header_done()) {
        arm_body_read();
      }
    }

    bool keep_alive = parser.keep_alive() && !parser.skip_body;
    const bool head = parser.request.method == Method::Head;
    const int version = parser.request.version;
    deadline_.disarm();
    std::string handler_error;
    Response response;
    try {
      if (const BuiltRouter* router = server_->router) {
        BuiltRouter::Step step;
        if (!router->start(req_, response, step)) response = co_await (*step.handler)(std::move(req_));
        router->finish(step, response);
      } else {
        response = co_await (*server_->handler)(std::move(req_));
      }
    } catch (const std::exception& e) {
      handler_error = e.what();
      response = Response(500);
    } catch (...) {
      handler_error = "handler failed";
      response = Response(500);
    }
    // A large body is not kept for the rest of the connection's life.
    if (req_.body.capacity() > kChunk) std::string().swap(req_.body);
    body_share_.release();
    if (shutting_down_ || !handler_error.empty()) keep_alive = false;
    // The common answers (head only, bytes, small files) go out with one gathered write.
    bool chunked = false;
    std::string err;
    auto plan = prepare_response(response, head, version, keep_alive, chunked, err);
    if (!err.empty()) co_return err;
    if (plan == BodyPlan::None || plan == BodyPlan::Buffered) {
      asio::const_buffer body;
      if (plan == BodyPlan::Buffered) {
        auto bytes = body_bytes(response.body);
        body = bytes ? asio::const_buffer(bytes->data(), bytes->size()) : asio::const_buffer(chunk_.data(), chunk_.size());
      }
      std::array<asio::const_buffer, 4> bufs = {asio::buffer(head_), body, {}, {}};
      sys_error ec;
      if (!send_now(bufs, 0, ec)) {
        if (ec) {
          err = io_error_text(ec);
        } else {
          err = co_await write_all(bufs);
        }
      }
    } else {
      err = co_await write_body(response, plan, chunked);
    }
    if (!err.empty()) co_return err;
    if (!handler_error.empty()) co_return handler_error;
    if (!keep_alive || shutting_down_) {
      co_await linger();
      co_return "";
    }
    first = false;
  }
}

asio::awaitable<void> Connection::linger() {
  // Half-close, then read what the peer still sends until it closes, so that unread request
  // bytes do not turn the close into a reset that could destroy the answer in flight.
  sys_error ignored;
  lingering_ = true;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  deadline_.arm(std::min<std::chrono::milliseconds>(options_.send_timeout, std::chrono::seconds(2)));
  std::array<char, 4096> sink;
  for (std::size_t total = 0; total < (1u << 20);) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), use_nothrow);
    if (ec) break;
    total += n;
  }
}

asio::awaitable<bool> Connection::write_simple_error(int status) {
  head_ = "HTTP/1.1 " + std::to_string(status) + " " + std::string(standard_reason_phrase(status)) +
          "\r\ncontent-length: 0\r\nconnection: close\r\ndate: " + http_date_now() + "\r\n\r\n";
  auto err = co_await write_all({asio::buffer(head_), {}, {}, {}});
  if (err.empty()) co_await linger();
  co_return err.empty();
}

Connection::BodyPlan Connection::prepare_response(Response& r, bool head_request, int version, bool& keep_alive,
                                                  bool& chunked, std::string& error) {
  using namespace std::string_view_literals;
  head_.clear();
  head_ += "HTTP/1.1 "sv;
  append_number(head_, static_cast<std::uint64_t>(r.status));
  head_ += ' ';
  head_ += standard_reason_phrase(r.status);
  head_ += "\r\n"sv;
  bool has_date = false;
  for (const auto& h : r.headers.list()) {
    const std::string_view name = h.name;
    if (name == "content-length"sv || name == "transfer-encoding"sv || name == "connection"sv) continue;
    if (name == "date"sv) has_date = true;
    head_ += name;
    head_ += ": "sv;
    append_header_value(head_, h.value);
    head_ += "\r\n"sv;
  }
  if (!has_date) {
    head_ += "date: "sv;
    head_ += http_date_now();
    head_ += "\r\n"sv;
  }
  const bool body_allowed = !no_body_status(r.status);
  const auto size = body_size(r.body);
  chunked = false;
  if (body_allowed) {
    if (size) {
      head_ += "content-length: "sv;
      append_number(head_, *size);
      head_ += "\r\n"sv;
    } else if (version >= 11) {
      head_ += "transfer-encoding: chunked\r\n"sv;
      chunked = true;
    } else if (!head_request) {
      keep_alive = false;  // the body ends where the connection does
    }
  }
  if (!keep_alive) {
    head_ += "connection: close\r\n"sv;
  } else if (version == 10) {
    head_ += "connection: keep-alive\r\n"sv;
  }
  head_ += "\r\n"sv;

  if (head_request || !body_allowed || (size && *size == 0)) return BodyPlan::None;
  if (body_bytes(r.body)) return BodyPlan::Buffered;
  if (auto* range = std::get_if<FileRange>(&r.body)) {
    if (range->length > kChunk) return BodyPlan::SendFile;
    // Small files: one read now, then one gathered write with the head.
    chunk_.resize(range->length);
    std::size_t got = 0;
    while (got < chunk_.size()) {
      ssize_t n = ::pread(range->file->fd(), chunk_.data() + got, chunk_.size() - got,
                          static_cast<off_t>(range->offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = "file read failed: " + (n < 0 ? errno_code(errno).message() : std::string("file shrank"));
        return BodyPlan::None;
      }
      got += static_cast<std::size_t>(n);
    }
    return BodyPlan::Buffered;
  }
  return BodyPlan::Stream;
}

asio::awaitable<std::string> Connection::write_body(Response& r, BodyPlan plan, bool chunked) {
  if (plan == BodyPlan::SendFile) {
    auto err = co_await send_more(head_);
    if (!err.empty()) co_return err;
    co_return co_await send_file(std::get<FileRange>(r.body));
  }
  co_return co_await send_stream(*std::get<std::unique_ptr<BodySource>>(r.body), chunked);
}

asio::awaitable<std::string> Connection::send_more(std::string_view data) {
  // MSG_MORE lets the head leave in one segment with the first body bytes that follow.
  co_return co_await write_all({asio::buffer(data.data(), data.size()), {}, {}, {}}, MSG_MORE);
}

asio::awaitable<std::string> Connection::send_file(const FileRange& range) {
  off_t offset = static_cast<off_t>(range.offset);
  std::uint64_t remaining = range.length;
  while (remaining > 0) {
    deadline_.arm(options_.send_timeout);
    ssize_t n = ::sendfile(socket_.native_handle(), range.file->fd(), &offset,
                           static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1u << 20)));
    if (n > 0) {
      remaining -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return "file read failed: file shrank";
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return io_error_text(errno_code(e));
    // The socket is full. Wait for room by sending the next byte through Asio, whose first
    // attempt runs under the reactor's lock, so no readiness edge is missed (a bare async_wait
    // could miss one with edge-triggered epoll); MSG_MORE holds the byte back for the data
    // that follows. Then go on with sendfile.
    char next;
    ssize_t got = ::pread(range.file->fd(), &next, 1, offset);
    if (got < 0) co_return "file read failed: " + errno_code(errno).message();
    if (got == 0) co_return "file read failed: file shrank";
    int flags = remaining > 1 ? MSG_MORE : 0;
    auto [ec, written] = co_await socket_.async_send(asio::buffer(&next, 1), flags, use_nothrow);
    if (ec) co_return io_error_text(ec);
    offset += 1;
    remaining -= 1;
  }
  co_return "";
}

asio::awaitable<std::string> Connection::send_stream(BodySource& source, bool chunked) {
  // Each write carries as much as the source gives up to kChunk bytes, and the end of the body
  // (the last-chunk marker) leaves with the last piece: a separate small write at the end would
  // sit behind the unacknowledged piece before it until the peer's delayed ACK, some 40 ms, on
  // every answer of a persistent connection after its first.
  using namespace std::string_view_literals;
  chunk_.resize(kChunk);
  bool head_pending = true;
  for (bool end = false; !end;) {
    std::size_t n = 0;
    while (n < chunk_.size()) {
      std::error_code rec;
      std::size_t got = source.read(std::span<char>(chunk_.data() + n, chunk_.size() - n), rec);
      if (rec) co_return "response body failed: " + rec.message();
      if (got == 0) {
        end = true;
        break;
      }
      n += got;
    }
    char size_line[24];
    int len = 0;
    std::string_view tail;
    if (chunked) {
      if (n > 0) len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      tail = n == 0 ? "0\r\n\r\n"sv : end ? "\r\n0\r\n\r\n"sv : "\r\n"sv;
    }
    std::array<asio::const_buffer, 4> bufs = {
        head_pending ? asio::buffer(head_) : asio::const_buffer(),
        asio::buffer(size_line, static_cast<std::size_t>(len)),
        asio::buffer(chunk_.data(), n),
        asio::buffer(tail.data(), tail.size()),
    };
    head_pending = false;
    auto err = co_await write_all(bufs);
    if (!err.empty()) co_return err;
  }
  co_return "";
}

// ---------------------------------------------------------------------------------------------
// Server

bool Server::Impl::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mutex);
  connections.emplace(c.get(), c);
  return stopping;
}

void Server::Impl::remove(Connection* c) {
  bool wake_slot, wake_drain;
  {
    std::lock_guard lock(mutex);
    connections.erase(c);
    wake_slot = connections.size() + 1 >= options.max_connections;
    wake_drain = stopping && connections.empty();
  }
  if (wake_slot || wake_drain) {
    asio::post(strand, [self = shared_from_this(), wake_slot, wake_drain] {
      if (wake_slot) {
        self->slot_pending = true;
        self->slot_timer.cancel();
      }
      if (wake_drain) {
        self->drain_pending = true;
        self->drain_timer.cancel();
      }
    });
  }
}

void Server::Impl::request_shutdown() {
  asio::post(strand, [self = shared_from_this()] { self->on_strand_shutdown(); });
}

void Server::Impl::on_strand_shutdown() {
  if (stopping_seen) return;
  stopping_seen = true;
  if (events.stopping) events.stopping();
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    live.reserve(connections.size());
    for (auto& [_, weak] : connections) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) {
    auto ex = c->executor();
    asio::post(ex, [c = std::move(c)] { c->begin_shutdown(); });
  }
  sys_error ignored;
  acceptor.close(ignored);
  pause_timer.cancel();
  slot_pending = true;
  slot_timer.cancel();
  drain_pending = true;
  drain_timer.cancel();
}

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  auto count = [this] {
    std::lock_guard lock(mutex);
    return connections.size();
  };
  while (!stopping_seen) {
    if (count() >= options.max_connections) {
      if (!slot_pending) {
        slot_timer.expires_at(asio::steady_timer::time_point::max());
        co_await slot_timer.async_wait(use_nothrow);
      }
      slot_pending = false;
      continue;
    }
    // Asio's accept runs its first attempt under the reactor's lock, so no connection is missed
    // between attempts; the descriptor gets close-on-exec right after (children are spawned with
    // every inherited descriptor closed as well).
    tcp::socket accepted(strand);
    tcp::endpoint peer;
    auto [ec] = co_await acceptor.async_accept(accepted, peer, use_nothrow);
    if (stopping_seen) break;
    if (ec) {
      if (events.accept_error) events.accept_error(ec);
      if (connection_only_error(ec.value())) continue;
      pause_timer.expires_after(options.accept_error_pause);
      co_await pause_timer.async_wait(use_nothrow);
      continue;
    }
    ::fcntl(accepted.native_handle(), F_SETFD, FD_CLOEXEC);
    // The connection's executor: a connection loop of the runtime when it has them, else a
    // strand over the io_context's own executor, which Asio's type-erased executor holds
    // without a heap allocation on every operation (a strand over the erased one does not fit).
    // Every part of the connection (reads, writes, its watchdog, HTTP/2 streams) runs on it.
    // It is taken only now that there is a connection, and the socket moves to it: a loop runs a
    // thread while anything holds its executor, and an idle listener must not keep one running.
    auto conn_ex = async::connection_executor(executor);
    tcp::socket socket(conn_ex);
    {
      const auto protocol = accepted.local_endpoint(ec).protocol();
      sys_error released;
      const int fd = ec ? -1 : accepted.release(released);
      if (fd < 0) continue;  // the peer is gone already; `accepted` closes what is left
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
    }
    sys_error nb;
    socket.native_non_blocking(true, nb);
    // Answers are written whole (head and body gathered, file bodies corked with MSG_MORE), so
    // Nagle's algorithm has nothing to merge; it would only hold back the last segment of an
    // answer until the peer's delayed ACK.
    socket.set_option(tcp::no_delay(true), nb);
    if (events.accepted) events.accepted(peer);
    auto conn = std::make_shared<Connection>(std::move(socket), peer, self);
    bool stop_now = add(conn);
    asio::co_spawn(conn_ex, Connection::run(std::move(conn), stop_now), asio::detached);
  }
  sys_error ignored;
  acceptor.close(ignored);
  std::lock_guard lock(mutex);
  ended = true;
  for (auto& ch : channels) {
    std::lock_guard ch_lock(ch->mutex);
    ch->receiver_alive = false;
  }
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

Result<std::shared_ptr<Server>, std::error_code> Server::bind(const asio::any_io_executor& executor,
                                                              const tcp::endpoint& endpoint,
                                                              std::shared_ptr<const Handler> handler,
                                                              ServerOptions options, ServerEvents events) {
  ignore_sigpipe_once();
  fix_malloc_thresholds_once();
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return std::error_code(errno, std::system_category());
  auto fail = [fd] {
    int e = errno;
    ::close(fd);
    return std::error_code(e, std::system_category());
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return fail();
  if (::listen(fd, options.backlog) != 0) return fail();

  auto impl = std::make_shared<Impl>(executor, std::move(handler), std::move(options), std::move(events));
  sys_error ec;
  impl->acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return static_cast<std::error_code>(ec);
  }
  impl->local = impl->acceptor.local_endpoint(ec);
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

tcp::endpoint Server::local_endpoint() const { return impl_->local; }

asio::awaitable<void> Server::run() {
  auto impl = impl_;
  co_await asio::co_spawn(impl->strand, impl->accept_loop(), asio::use_awaitable);
}

void Server::shutdown() { impl_->request_shutdown(); }

ShutdownSender Server::shutdown_sender() {
  auto ch = std::make_shared<ShutdownSender::Channel>();
  ch->server = impl_;
  std::lock_guard lock(impl_->mutex);
  ch->receiver_alive = !impl_->ended;
  impl_->channels.push_back(ch);
  return ShutdownSender(std::move(ch));
}

asio::awaitable<void> Server::Impl::drain_wait() {
  auto self = shared_from_this();
  for (;;) {
    bool drained;
    {
      std::lock_guard lock(mutex);
      drained = stopping && connections.empty();
    }
    if (drained) co_return;
    if (!drain_pending) {
      drain_timer.expires_at(asio::steady_timer::time_point::max());
      co_await drain_timer.async_wait(use_nothrow);
    }
    drain_pending = false;
  }
}

asio::awaitable<void> Server::wait_connections_closed() {
  auto impl = impl_;
  // (A coroutine function, not a capturing lambda: g++ 12 destroys a closure temporary twice
  // inside a co_await operand.)
  co_await asio::co_spawn(impl->strand, impl->drain_wait(), asio::use_awaitable);
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    send();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() { send(); }

bool ShutdownSender::send() {
  if (!channel_) return false;
  std::shared_ptr<Server::Impl> server;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->sent || !channel_->receiver_alive) return false;
    channel_->sent = true;
    server = channel_->server.lock();
  }
  if (!server) return false;
  server->request_shutdown();
  return true;
}

}  // namespace orvanta::http
