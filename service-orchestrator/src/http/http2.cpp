/*
 * Runs one HTTP/2 connection by feeding socket bytes to nghttp2 and writing out the frames it
 * queues. nghttp2's callbacks gather each request into a Stream, and the frame that ends the
 * request starts a coroutine which calls the handler and submits the answer. The writes happen in
 * run: it drains nghttp2, sends, and then sleeps until read_loop, a finished handler or a shutdown
 * calls wake. These coroutines share the session's fields without locks, so they depend on running
 * one at a time. Body bytes are charged to a BodyBudget shared with other connections, which is
 * why that part uses atomics.
 */
#include "http/http2.h"

#include <malloc.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orvanta::http::detail {

namespace asio = boost::asio;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// A soft limit: run stops collecting once the buffer has reached it, so the last chunk may
// overshoot. With 65,000 bytes gathered, a further chunk of 16,393 gives one write of 81,393.
constexpr std::size_t kWriteBatch = 65536;
// Payload of the shutdown PING, eight bytes as the protocol requires. on_frame_recv compares it
// with the acknowledgement, so the ack of a different PING does not complete the shutdown.
constexpr std::array<std::uint8_t, 8> kShutdownPing = {'o', 'r', 'v', 's', 't', 'o', 'p', '!'};

bool no_body_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Header fields that submit drops from a handler's answer. HTTP/2 forbids the connection-level
// ones; content-length is dropped because submit writes its own from the body's size. The
// comparison is exact, so names must already be lower case.
bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade" || name == "content-length";
}

// Points into the caller's strings without copying. With the NONE flag nghttp2 makes its own
// copies during the submit call, so the strings must live until that call returns. The casts are
// there because the struct's pointers are not const.
nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// A body of at least this size counts as large: once the last one is given back, the heap is
// trimmed (glibc keeps freed pages of its arenas otherwise, and raises its mmap threshold after
// the first large free, so later large bodies land in the arenas too).
constexpr std::size_t kLargeBody = 1 << 20;

}  // namespace

// Lock-free: when another thread changes the total first, the failed exchange reloads `held` and
// the limit is tested again.
bool BodyBudget::try_take(std::size_t n) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction so that a huge `n` cannot overflow the sum; `n > cap_` is tested
    // first to keep `cap_ - n` from wrapping. With a cap of 100 and 70 held, 30 fits (70 > 70 is
    // false) and 31 does not (70 > 69).
    if (n > cap_ || held > cap_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::give_back(std::size_t n) {
  // Marked before the subtraction, so the thread that brings the total to zero sees the mark even
  // if another thread returned the large body.
  if (n >= kLargeBody) trim_due_.store(true, std::memory_order_relaxed);
  // fetch_sub returns the old total, so equality with `n` means nothing is held now. If 2 MiB and
  // 10 KiB are out, returning the 2 MiB sets the mark and returning the 10 KiB trims. The exchange
  // clears the mark, so small bodies alone do not cause a trim.
  if (held_.fetch_sub(n, std::memory_order_acq_rel) == n && trim_due_.exchange(false, std::memory_order_relaxed)) {
    ::malloc_trim(0);
  }
}

// Returns what this share held before taking over the other's bytes, and zeroes the other so that
// its destructor does not return them a second time. Without the self-check, assigning a share to
// itself would lose its bytes.
BodyShare& BodyShare::operator=(BodyShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

// Asks the budget for the difference alone: a share of 10,000 growing to 16,000 takes 6,000 more.
// On refusal the share keeps what it had. Without a budget, growth is refused.
bool BodyShare::cover(std::size_t total) {
  if (total <= bytes_) return true;
  if (budget_ == nullptr || !budget_->try_take(total - bytes_)) return false;
  bytes_ = total;
  return true;
}

// May be called repeatedly, as the zeroed count makes later calls and the destructor do nothing.
// The budget pointer stays, so the share can be used again.
void BodyShare::release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->give_back(bytes_);
  bytes_ = 0;
}

// State of one request from its first HEADERS frame until nghttp2 closes the stream. The session's
// map owns it, while nghttp2 holds a raw pointer to it as stream user data and later as the body's
// data source, so it must stay at a fixed address; the map therefore stores unique_ptrs.
struct Http2Session::Stream {
  explicit Stream(std::int32_t i) : id(i) {}
  std::int32_t id;
  Request request;
  std::string authority;
  std::size_t header_bytes = 0;
  // The header list passed its limit: dispatch answers 431 without calling the handler.
  bool too_large = false;
  bool over_budget = false;  // the server's body budget had no room: answered 503
  bool skip_body = false;    // declared longer than the body limit: nothing of it is kept
  bool dispatched = false;
  BodyShare share;
  // Start of the body_timeout period, which update_deadline applies until the stream is
  // dispatched.
  Deadline::Clock::time_point began = Deadline::Clock::now();
  std::unique_ptr<BodySource> source;
  std::optional<std::uint64_t> remaining;  // body bytes still to send, when known
};

// Static functions nghttp2 calls from inside mem_recv and mem_send. The user pointer is the
// session given to nghttp2_session_server_new; returning 0 lets the connection continue.
struct Callbacks {
  static Http2Session& self(void* p) { return *static_cast<Http2Session*>(p); }

  static int on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    // Trailers also arrive as HEADERS but in another category, so they neither replace the Stream
    // here nor add fields in on_header.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& session = self(user);
    auto stream = std::make_unique<Http2Session::Stream>(frame->hd.stream_id);
    stream->request.version = 20;
    stream->share = BodyShare(&session.budget_);
    nghttp2_session_set_stream_user_data(s, frame->hd.stream_id, stream.get());
    session.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* stream = static_cast<Http2Session::Stream*>(nghttp2_session_get_stream_user_data(s, frame->hd.stream_id));
    // Once the limit is passed the remaining fields are ignored, but the callback still succeeds,
    // so the connection lives on and the stream can get its 431.
    if (!stream || stream->too_large) return 0;
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > self(user).options_.http2.max_header_list_size) {
      stream->too_large = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = stream->request;
    // Pseudo-headers fill request fields and do not enter the header list; those not matched here
    // are dropped. The authority is kept aside until dispatch knows whether a host header came
    // too.
    if (!n.empty() && n.front() == ':') {
      if (n == ":method") {
        req.method_text.assign(v);
        req.method = parse_method(v);
      } else if (n == ":path") {
        req.set_target(std::string(v));
      } else if (n == ":authority") {
        stream->authority.assign(v);
      }
      return 0;
    }
    if (n == "content-length") {
      std::uint64_t declared = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
      // Applies when the whole value is a number above the limit: with a limit of 1,000, a
      // declared 1,001 skips the body and 1,000 does not. The handler still runs and learns of it
      // through body_truncated.
      if (ec == std::errc() && end == v.data() + v.size() && declared > self(user).options_.body_limit) {
        stream->skip_body = true;
        req.body_truncated = true;
      }
    }
    req.headers.add(std::string(n), std::string(v));
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto* stream = static_cast<Http2Session::Stream*>(nghttp2_session_get_stream_user_data(s, id));
    if (!stream || stream->over_budget || stream->skip_body) return 0;
    auto& body = stream->request.body;
    std::size_t limit = self(user).options_.body_limit;
    // Keeps what fits and drops the rest: with a limit of 1,000 and 900 bytes held, a chunk of 300
    // adds 100 and marks the body truncated.
    std::size_t room = limit > body.size() ? limit - body.size() : 0;
    std::size_t n = std::min(room, len);
    // The budget must agree before the bytes are stored, so the body does not outgrow its share.
    if (n > 0 && !stream->share.cover(body.size() + n)) {
      stream->over_budget = true;
      // Swapping frees the buffer, where clear would keep its capacity. It comes before the
      // release so that the budget is told only after the memory is gone.
      std::string().swap(body);
      stream->share.release();
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), n);
    if (n < len) stream->request.body_truncated = true;
    return 0;
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto& session = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        // END_STREAM sits on the HEADERS frame of a request without a body, otherwise on a later
        // frame. The dispatched flag keeps a stream from being started twice.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          auto* stream = static_cast<Http2Session::Stream*>(nghttp2_session_get_stream_user_data(s, frame->hd.stream_id));
          if (stream && !stream->dispatched) session.dispatch(*stream);
        }
        break;
      case NGHTTP2_PING:
        // The peer has answered our PING, so it has seen the notice sent before it. The final
        // GOAWAY can now name the last stream taken up.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && session.goaway_ == Http2Session::Goaway::PingSent &&
            std::memcmp(frame->ping.opaque_data, kShutdownPing.data(), kShutdownPing.size()) == 0) {
          nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s), NGHTTP2_NO_ERROR,
                                nullptr, 0);
          session.goaway_ = Http2Session::Goaway::Final;
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    // Destroys the Stream and its body source. A handler still running owns its request by then;
    // submit will not find the id and drops the answer.
    self(user).streams_.erase(id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Http2Session::Stream*>(source->ptr);
    std::error_code ec;
    std::size_t n = stream->source->read(std::span<char>(reinterpret_cast<char*>(buf), length), ec);
    // Fails this stream alone: nghttp2 resets it and the other streams go on.
    if (ec) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // The minimum keeps the unsigned count from wrapping if the source delivers more than its
    // stated size.
    if (stream->remaining) *stream->remaining -= std::min<std::uint64_t>(*stream->remaining, n);
    // End the stream with the last data frame when the length is known.
    if (n == 0 || (stream->remaining && *stream->remaining == 0)) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Http2Session::Http2Session(tcp::socket& socket, Deadline& deadline, std::shared_ptr<const Handler> handler,
                           const ServerOptions& options, BodyBudget& budget, std::shared_ptr<void> owner)
    : socket_(socket),
      deadline_(deadline),
      handler_(std::move(handler)),
      options_(options),
      budget_(budget),
      owner_(std::move(owner)),
      wake_timer_(socket.get_executor()) {}

Http2Session::~Http2Session() {
  if (session_) nghttp2_session_del(session_);
}

// Cancelling the timer has no effect when run is not waiting on it, for instance during a write.
// The flag records the call, so run skips its next wait.
void Http2Session::wake() {
  wake_pending_ = true;
  wake_timer_.cancel();
}

// A request still arriving must be complete within `body_timeout` of its first frame; past that
// the watchdog closes the connection, so a trickling stream cannot hold it.
void Http2Session::update_deadline() {
  // The idle limit is lifted while a handler runs, but a request still arriving keeps its own
  // limit. With 60 s idle time, 30 s body time and a stream begun 10 s ago, the deadline is 20 s
  // from now.
  auto at = running_handlers_ > 0 ? Deadline::kNone : Deadline::Clock::now() + options_.idle_timeout;
  if (options_.body_timeout.count() > 0) {
    for (const auto& [id, stream] : streams_) {
      if (!stream->dispatched) at = std::min(at, stream->began + options_.body_timeout);
    }
  }
  if (at == Deadline::kNone) {
    deadline_.disarm();
  } else {
    deadline_.arm_at(at);
  }
}

// Between the shutdown notice and the answer to its PING the session stays open, even if nghttp2
// has nothing to read or write.
bool Http2Session::finished() const {
  bool awaiting_ping = goaway_ == Goaway::NoticeQueued || goaway_ == Goaway::PingSent;
  return !awaiting_ping && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

// Does nothing before run has created the session, after the connection has ended, or on a second
// call. It queues the notice and leaves the sending to run.
void Http2Session::graceful_shutdown() {
  if (!session_ || closed_ || goaway_ != Goaway::None) return;
  nghttp2_submit_shutdown_notice(session_);
  goaway_ = Goaway::NoticeQueued;
  wake();
}

void Http2Session::dispatch(Stream& stream) {
  stream.dispatched = true;
  auto& req = stream.request;
  if (!stream.authority.empty() && !req.headers.contains("host")) req.headers.add("host", stream.authority);
  // Counted before the coroutine is spawned, so the idle limit is already off when the deadline is
  // recomputed. serve_stream counts down again.
  ++running_handlers_;
  update_deadline();
  // Zero means the handler is called; oversized headers take precedence over a full budget.
  const int refusal = stream.too_large ? 431 : stream.over_budget ? 503 : 0;
  asio::co_spawn(socket_.get_executor(),
                 serve_stream(shared_from_this(), stream.id, std::move(req), refusal, std::move(stream.share)),
                 asio::detached);
}

asio::awaitable<void> Http2Session::serve_stream([[maybe_unused]] std::shared_ptr<Http2Session> self, std::int32_t id,
                                                Request req, int refusal, BodyShare share) {
  // Read now, because the request is moved into the handler below.
  const bool head = req.method == Method::Head;
  Response response(refusal);
  if (refusal == 0) {
    // A handler that throws ends only its stream, with a 500 answer.
    try {
      response = co_await (*handler_)(std::move(req));
    } catch (...) {
      response = Response(500);
    }
  }
  // Frees a body the handler did not take, or one that was refused, before its bytes go back to
  // the budget.
  std::string().swap(req.body);
  share.release();
  --running_handlers_;
  // run has ended, so nobody would write an answer.
  if (closed_) co_return;
  update_deadline();
  submit(id, std::move(response), head);
  wake();
}

void Http2Session::submit(std::int32_t id, Response r, bool head) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;  // reset by the peer meanwhile
  Stream& stream = *it->second;

  std::string status = std::to_string(r.status);
  const bool body_allowed = !no_body_status(r.status);
  // Must be read before the body is moved into its source. It is empty for a body of unknown
  // length, which then goes out without content-length.
  const auto size = body_size(r.body);
  std::string length = size ? std::to_string(*size) : std::string();
  std::vector<nghttp2_nv> nva;
  nva.reserve(r.headers.size() + 3);
  // Pseudo-headers must precede the ordinary fields.
  nva.push_back(make_nv(":status", status));
  bool has_date = false;
  for (const auto& h : r.headers.list()) {
    if (connection_specific(h.name)) continue;
    if (h.name == "date") has_date = true;
    nva.push_back(make_nv(h.name, h.value));
  }
  if (!has_date) nva.push_back(make_nv("date", http_date_now()));
  if (body_allowed && size) nva.push_back(make_nv("content-length", length));

  // Without a data provider nghttp2 ends the stream on the HEADERS frame. A HEAD answer still
  // carries the content-length of the body it leaves out.
  if (head || !body_allowed || (size && *size == 0)) {
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
    return;
  }
  stream.remaining = size;
  stream.source = into_source(std::move(r.body));
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Callbacks::read_body;
  nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
}

asio::awaitable<void> Http2Session::read_loop([[maybe_unused]] std::shared_ptr<Http2Session> self) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_nothrow);
    // run sets closed_ before it cancels the socket, so the aborted read ends here and is not
    // recorded as an error.
    if (closed_) co_return;
    if (ec) {
      reader_done_ = true;
      if (ec != asio::error::eof && error_.empty()) error_ = ec.message();
      wake();
      co_return;
    }
    // Runs the callbacks before returning, so requests completed by these bytes are already
    // dispatched. A negative result ends the connection.
    auto rv = nghttp2_session_mem_recv(session_, buf.data(), n);
    if (rv < 0) {
      if (error_.empty()) error_ = nghttp2_strerror(static_cast<int>(rv));
      wake();
      co_return;
    }
    update_deadline();
    wake();
  }
}

asio::awaitable<std::string> Http2Session::run(std::string initial) {
  auto self = shared_from_this();
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
  nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);

  const auto& s = options_.http2;
  std::array<nghttp2_settings_entry, 4> settings = {{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, s.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, s.initial_window_size},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, s.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, s.max_header_list_size},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // The SETTINGS value above covers single streams; stream 0 stands for the whole connection,
  // whose window has to be set apart.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(s.connection_window_size));

  // Bytes already read must go in before read_loop starts, to keep the input in order. On failure
  // no reader starts, but the loop below still writes what nghttp2 has queued.
  auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size());
  if (rv < 0) error_ = nghttp2_strerror(static_cast<int>(rv));
  update_deadline();
  if (error_.empty()) asio::co_spawn(socket_.get_executor(), read_loop(shared_from_this()), asio::detached);

  std::string out;
  for (;;) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        if (error_.empty()) error_ = nghttp2_strerror(static_cast<int>(n));
        break;
      }
      if (n == 0) {
        if (goaway_ != Goaway::NoticeQueued) break;
        // nghttp2 sends PING ahead of GOAWAY; queue it only after the notice has been taken.
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kShutdownPing.data());
        goaway_ = Goaway::PingSent;
        continue;
      }
      // Copied, since nghttp2's pointer is valid only until the next mem_send.
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      deadline_.arm(options_.send_timeout);
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), use_nothrow);
      if (ec) {
        if (error_.empty()) error_ = ec.message();
        break;
      }
      update_deadline();
      // Drains again before looking at the end conditions, so frames queued during the write are
      // sent first.
      continue;
    }
    if (reader_done_ || !error_.empty() || finished()) break;
    if (!wake_pending_) {
      // The timer never expires by itself; wake ends the wait by cancelling it.
      wake_timer_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_timer_.async_wait(use_nothrow);
    }
    wake_pending_ = false;
  }
  closed_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  co_return error_;
}

}  // namespace orvanta::http::detail
