// HTTP/2 over one accepted connection (server side, cleartext, prior knowledge), on nghttp2.
// Used only by the server's connection task (server.cpp); everything here runs on that
// connection's strand.
//
// Each stream's request runs as its own task on the strand, at most `max_concurrent_streams`
// at once. Responses are written as the peer's flow control allows; bodies are pulled from
// their source frame by frame, so a large file never sits in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/router.h"
#include "http/server.h"

struct nghttp2_session;

namespace orvanta::http::detail {

// The moment after which the connection's watchdog closes the socket; max() means none.
// Moving the deadline later is a plain store (the watchdog's timer wakes at least every
// `poll` and re-arms); only a deadline earlier than the timer's expiry wakes the watchdog.
struct Deadline {
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNone = Clock::time_point::max();

  explicit Deadline(boost::asio::steady_timer& t) : timer(t) {}
  void arm(std::chrono::milliseconds d) { arm_at(Clock::now() + d); }
  void arm_at(Clock::time_point t) {
    at = t;
    if (at < timer_at) timer.cancel();
  }
  void disarm() { at = kNone; }

  Clock::time_point at = kNone;
  Clock::time_point timer_at = kNone;  // when the watchdog's timer fires next
  boost::asio::steady_timer& timer;
};

// The request-body bytes that all connections of one server hold at once. A connection takes
// its share before it keeps body bytes and gives it back once the handler is done with them;
// when the last large body has gone, the freed heap pages are handed back to the system, so a
// burst of uploads does not leave the process at its peak size.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t cap) : cap_(cap) {}
  // False (and nothing taken) when `n` more bytes would pass the cap.
  bool try_take(std::size_t n);
  void give_back(std::size_t n);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::size_t cap_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> trim_due_{false};
};

// One request's share of a BodyBudget; gives it back when released or destroyed.
class BodyShare {
 public:
  explicit BodyShare(BodyBudget* budget = nullptr) : budget_(budget) {}
  BodyShare(BodyShare&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
  BodyShare& operator=(BodyShare&& other) noexcept;
  ~BodyShare() { release(); }

  // Makes the share at least `total` bytes; false when the budget has no room for it.
  bool cover(std::size_t total);
  void release();
  std::size_t bytes() const { return bytes_; }

 private:
  BodyBudget* budget_;
  std::size_t bytes_ = 0;
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // `owner` keeps the connection (and with it `socket` and `deadline`) alive for as long as
  // a stream task of this session runs.
  Http2Session(tcp::socket& socket, Deadline& deadline, std::shared_ptr<const Handler> handler,
               const ServerOptions& options, BodyBudget& budget, std::shared_ptr<void> owner);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves until the connection ends; `initial` holds bytes already read (the preface).
  // Returns the error text, empty when the connection closed in an orderly way.
  boost::asio::awaitable<std::string> run(std::string initial);
  // GOAWAY (last stream 2^31-1) and a PING now; the final GOAWAY when the PING is answered.
  void graceful_shutdown();

  struct Stream;

 private:
  friend struct Callbacks;
  // The notice GOAWAY goes out first; the PING is queued only once the notice has left.
  enum class Goaway : std::uint8_t { None, NoticeQueued, PingSent, Final };

  // The coroutines hold the session from their creation: co_spawn may start them later, on
  // another thread, after every other owner has let go.
  boost::asio::awaitable<void> read_loop(std::shared_ptr<Http2Session> self);
  boost::asio::awaitable<void> serve_stream(std::shared_ptr<Http2Session> self, std::int32_t id, Request req,
                                            int refusal, BodyShare share);
  void dispatch(Stream& stream);
  void submit(std::int32_t id, Response response, bool head);
  void wake();
  void update_deadline();
  bool finished() const;

  tcp::socket& socket_;
  Deadline& deadline_;
  std::shared_ptr<const Handler> handler_;
  const ServerOptions& options_;
  BodyBudget& budget_;
  std::shared_ptr<void> owner_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  boost::asio::steady_timer wake_timer_;
  bool wake_pending_ = false;
  bool reader_done_ = false;
  bool closed_ = false;
  std::string error_;
  std::size_t running_handlers_ = 0;
  Goaway goaway_ = Goaway::None;
};

}  // namespace orvanta::http::detail
