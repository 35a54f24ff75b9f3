/*
 * Runs a real server on the loopback address and checks what clients see on the wire, using raw
 * sockets as well as curl, nghttp and h2load processes. The fixture binds a port chosen by the
 * system and runs the accept loop as a task on its own runtime, while the test thread plays the
 * client. Requests go by default to a handler that echoes what the server parsed, so the answer
 * text shows whether path, body size and version arrived intact. Server callbacks are recorded as
 * strings in one shared, locked list. Events and connection counts change on runtime threads,
 * often after the client has its answer, so tests poll for them instead of checking once.
 */
#include "http/server.h"

#include <sys/resource.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <mutex>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "http/support.h"

namespace orvanta::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RawClient;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Suspends the calling coroutine on a timer of its own executor instead of blocking the thread, so
// other connections served by the same thread keep moving while a slow request waits.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Answers with a description of the request; "/slow?ms=N" waits first, "/throw" throws,
// "/stream" answers 100 KiB of unknown length.
asio::awaitable<Response> describe(Request req) {
  // The offset skips the three characters of "ms=", so "ms=400" is read as 400. A query given here
  // must therefore start with a three-character key; without a query the wait is 300 ms.
  if (req.path == "/slow") co_await sleep_ms(req.query ? std::atoi(req.query->c_str() + 3) : 300);
  if (req.path == "/throw") throw std::runtime_error("boom");
  if (req.path == "/stream") {
    Response r(200);
    r.body = into_source(std::string(100 * 1024, 's'));
    // A pull source of unknown length (into_source over bytes knows none).
    co_return r;
  }
  // Produces for example "GET /two?q=1 body=0 headers=1 v=11". Tests match fragments of this text,
  // so its order matters: "body=8 headers=" also proves that the body was not cut, since "
  // truncated" would stand between the two.
  std::string text = req.method_text + " " + req.path + (req.query ? "?" + *req.query : "") +
                     " body=" + std::to_string(req.body.size()) + (req.body_truncated ? " truncated" : "") +
                     " headers=" + std::to_string(req.headers.size()) + " v=" + std::to_string(req.version);
  co_return Response::text(200, text, "text/plain");
}

// Keeps the server's callbacks as text in the order they arrive. They are added from runtime
// threads while the test thread reads, so both sides go through the mutex.
class Events {
 public:
  // The callbacks capture this object by pointer, so it has to outlive whatever still holds the
  // returned events. The words at the start of each entry are what the tests count and search for.
  ServerEvents make() {
    ServerEvents e;
    e.accepted = [this](const tcp::endpoint&) { add("accepted"); };
    e.accept_error = [this](const std::error_code& ec) { add("accept_error " + ec.message()); };
    e.stopping = [this] { add("stopping"); };
    e.connection_error = [this](const tcp::endpoint&, std::string_view error) { add("error " + std::string(error)); };
    e.connection_shutdown = [this](const tcp::endpoint&) { add("shutdown"); };
    return e;
  }
  // Returns a copy made under the lock, so a caller can iterate or take back() while server
  // threads go on adding entries.
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  // Searching backwards from position 0 can match at the start of the entry and nowhere else. An
  // "accept_error ..." entry is therefore not counted for the prefix "error ", although it
  // contains that text.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& s : list()) n += s.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    list_.push_back(std::move(s));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
};

// Every case runs twice: connections on strands of the runtime's shared io_context (no loops),
// and connections on three connection loops.
class ServerTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void start(ServerOptions options = {}, Handler handler = describe) {
    // Port 0 lets the system pick a free port, so test programs can run side by side. The chosen
    // port is read back from the endpoint once the bind has succeeded.
    auto bound = Server::bind(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                              std::make_shared<const Handler>(std::move(handler)), options, events_.make());
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    server_ = bound.value();
    port_ = server_->local_endpoint().port();
    // The accept loop runs on the runtime, leaving the test thread free to act as the client. The
    // handle is kept because stop() joins the loop through it.
    task_ = async::spawn(runtime_.executor(), server_->run());
  }
  // Stops the server and waits for the accept loop.
  bool stop() {
    server_->shutdown();
    // True means that the accept loop ended within five seconds. It says nothing about open
    // connections, which may still be finishing a request; tests of graceful shutdown depend on
    // that difference.
    return runtime_.block_on(task_.join_for(5s));
  }
  // Runs after tests that have already called stop() too, so shutdown and join must both accept
  // being repeated. The server is null when a test was skipped or failed before binding.
  void TearDown() override {
    if (server_) stop();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Declared before the runtime, so that it outlives the runtime's threads: a connection still
  // closing after the test reports to it.
  Events events_;
  // Members are destroyed in reverse order, so the task handle and the server reference go before
  // the runtime they depend on. The test parameter is the number of connection loops, 0 or 3.
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2, .io_loops = GetParam()}};
  std::shared_ptr<Server> server_;
  async::TaskHandle<void> task_;
  std::uint16_t port_ = 0;
};

// Names the two variants in the test output, so a failure shows whether it belongs to the shared
// context or to the loops.
INSTANTIATE_TEST_SUITE_P(Loops, ServerTest, ::testing::Values(0u, 3u),
                         [](const auto& info) { return info.param ? "ConnectionLoops" : "SharedContext"; });

// Builds a GET head with exactly the given number of header lines, not counting the request line.
// Host is the first, which is why the loop starts at 1: 100 gives Host plus x-h1 to x-h99.
std::string head_with_lines(int lines) {
  std::string req = "GET /h HTTP/1.1\r\nHost: x\r\n";
  for (int i = 1; i < lines; ++i) req += "x-h" + std::to_string(i) + ": v\r\n";
  return req + "\r\n";
}

TEST_P(ServerTest, Http1PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  start();
  RawClient c(port_);
  // Both requests go out in one write, so the second is likely to be in the server's buffer while
  // the first is being handled. It must be kept there and not dropped.
  ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waiting for the second answer is enough. If the answers came in the wrong order, reading could
  // stop before the first one arrived and its search below would fail.
  std::string out = c.read_until("GET /two?q=1", 5s);
  auto first = out.find("GET /one body=0");
  auto second = out.find("GET /two?q=1 body=0");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_THAT(out, HasSubstr("\r\ndate: "));
  EXPECT_THAT(out, HasSubstr("content-type: text/plain\r\n"));
  // Still open: a third request on the same connection is served.
  ASSERT_TRUE(c.send("GET /three HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(c.read_until("GET /three", 5s), HasSubstr("GET /three body=0"));
}

TEST_P(ServerTest, RequestHeadLimitsAnswer431Or400AndClose) {
  start();
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string error;  // the connection-error text, empty when served
  };
  std::vector<Case> cases = {
      {"100 header lines", head_with_lines(100), "HTTP/1.1 200 OK", ""},
      {"101 header lines", head_with_lines(101), "HTTP/1.1 431 Request Header Fields Too Large",
       "message head is too large"},
      {"head over 64 KiB", "GET / HTTP/1.1\r\nx-big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "message head is too large"},
      {"bad version", "GET / HTTP/7.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad version"},
      {"bad method", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad method"},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad field"},
      {"two content lengths", "POST / HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request", "multiple Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The event list grows over all cases of this test, so each case compares with the count at
    // its own start.
    int errors_before = events_.count("error ");
    bool closed = false;
    std::string out;
    {
      RawClient client(port_);
      ASSERT_TRUE(client.send(c.request));
      // An accepted request leaves the connection open, so reading stops at the end of the head. A
      // rejected one is read until the server closes, which is part of what is checked.
      out = c.error.empty() ? client.read_until("\r\n\r\n", 5s) : client.read_all(5s, &closed);
    }
    EXPECT_THAT(out, StartsWith(c.status_line + "\r\n"));
    if (!c.error.empty()) {
      EXPECT_TRUE(closed);
      EXPECT_THAT(out, HasSubstr("connection: close\r\n"));
      // The client can see the close before the server has reported the error, hence the polling.
      // The next client connects only after the check below, so it cannot put an entry of its own
      // behind this error.
      ASSERT_TRUE(test::eventually([&] { return events_.count("error ") > errors_before; }));
      EXPECT_THAT(events_.list().back(), HasSubstr(c.error));
    }
  }
}

TEST_P(ServerTest, BodiesOfUnknownLengthAreReadToTheEndAndKeptUpToTheLimit) {
  ServerOptions options;
  options.body_limit = 10;
  start(options);
  RawClient c(port_);
  std::string chunks;
  // Chunk sizes are hexadecimal: 3e8 is 1000, so the first body has 100,000 bytes against a limit
  // of 10.
  for (int i = 0; i < 100; ++i) chunks += "3e8\r\n" + std::string(1000, 'b') + "\r\n";
  // The three requests share one write, so the later ones can be parsed only if the first body is
  // read through to its last chunk even though most of it is thrown away. The second body joins
  // chunks of 5 and 3 bytes into 8.
  ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n"
                     "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"
                     "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"));
  std::string out = c.read_until("POST /c", 5s);
  EXPECT_THAT(out, HasSubstr("POST /a body=10 truncated"));
  EXPECT_THAT(out, HasSubstr("POST /b body=8 headers="));
  EXPECT_THAT(out, HasSubstr("POST /c body=4 headers="));
}

// The head alone decides: the body is never sent here, yet the answer comes, and the connection
// closes after it (the unread body cannot be skipped).
TEST_P(ServerTest, ADeclaredLengthOverTheLimitIsAnsweredWithoutReadingTheBody) {
  ServerOptions options;
  options.body_limit = 10;
  start(options);
  // The second round adds an Expect header, because a server that will not read the body must not
  // invite the client to send it either.
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    RawClient c(port_);
    // Declares 10 GiB, more than 32 bits can hold, but sends just three bytes. A server that
    // waited for the rest would not answer before the read below gives up.
    ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: x\r\n" + expect + "Content-Length: 10737418240\r\n\r\nabc"));
    bool closed = false;
    std::string out = c.read_all(5s, &closed);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(out, HasSubstr("POST /a body=0 truncated"));
    EXPECT_THAT(out, HasSubstr("connection: close\r\n"));
    // The interim answer would ask for a body that is never going to be read.
    EXPECT_THAT(out, Not(HasSubstr("100 Continue")));
    EXPECT_TRUE(closed);
  }
  // At the limit the body is read and kept as usual.
  RawClient c(port_);
  ASSERT_TRUE(c.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
  EXPECT_THAT(c.read_until("POST /b", 5s), HasSubstr("POST /b body=10 headers="));
}

TEST_P(ServerTest, Http11RequestsNeedExactlyOneHost) {
  start();
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"one host", "GET /h HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"no host", "GET /h HTTP/1.1\r\nAccept: */*\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts", "GET /h HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts in other case", "GET /h HTTP/1.1\r\nhost: x\r\nHOST: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.0 needs none", "GET /h HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.send(c.request));
    bool closed = false;
    // The expected status picks the way of reading: a served connection may stay open, so its
    // answer is read up to the echoed text, while a refused one is read until it closes.
    std::string out = c.status_line.find("200") != std::string::npos ? client.read_until("GET /h", 5s)
                                                                       : client.read_all(5s, &closed);
    EXPECT_THAT(out, StartsWith(c.status_line + "\r\n"));
    if (c.status_line.find("400") != std::string::npos) {
      EXPECT_TRUE(closed);
      // The echoed text is missing, which shows that the handler did not run for a refused
      // request.
      EXPECT_THAT(out, Not(HasSubstr("GET /h")));
    }
  }
  // Three of the five cases are refused: no host, two hosts, and two hosts whose names differ only
  // in case. Exactly three reports also means that no connection reported the problem twice.
  EXPECT_TRUE(test::eventually([&] { return events_.count("error missing or repeated Host header") == 3; }));
}

TEST_P(ServerTest, ABodyThatTricklesPastTheBodyTimeoutIsAnswered408) {
  ServerOptions options;
  options.body_limit = 1000;
  // Limits the body as a whole. At one byte per 200 ms about five of the 100 bytes arrive before
  // it expires.
  options.body_timeout = 1s;
  start(options);
  RawClient c(port_);
  ASSERT_TRUE(c.send("POST /slow-body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  // One byte every 200 ms: each byte is far within the stall limit, the whole body is not.
  std::string out;
  bool closed = false;
  // Ends as soon as the server closes. The 100 rounds cap the test at about 20 seconds if it never
  // does.
  for (int i = 0; i < 100 && !closed; ++i) {
    // The result is ignored because the server may have closed the connection since the last
    // round, and that is the outcome being waited for.
    c.send("a");
    // This read also sets the pace: it waits up to 200 ms for an answer before the next byte is
    // sent.
    out += c.read_all(200ms, &closed);
  }
  EXPECT_THAT(out, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_THAT(out, HasSubstr("content-length: 0\r\n"));
  EXPECT_THAT(out, Not(HasSubstr("POST /slow-body")));
  EXPECT_TRUE(closed);
}

// A small budget shared by every connection: a body that does not fit is answered 503 without its
// handler, over HTTP/1 (declared or chunked) and HTTP/2; once the holder is done there is room.
TEST_P(ServerTest, BodiesPastTheServersByteCapAre503) {
  ServerOptions options;
  options.body_limit = 4000;
  // Allows one full body of 4000 bytes and 1000 bytes beside it. A further 2000 would make 6000
  // and is refused, while a further 500 makes 4500 and fits.
  options.body_bytes_cap = 5000;
  start(options);
  RawClient holder(port_);
  // The holder's share is taken when its head is read, which the interim answer confirms.
  ASSERT_TRUE(holder.send("POST /held HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4000\r\n\r\n"));
  ASSERT_EQ(holder.read_until("\r\n\r\n", 30s), "HTTP/1.1 100 Continue\r\n\r\n");
  // Leaves the held body 3900 bytes short, so its handler cannot run and its share stays taken
  // during the checks that follow.
  ASSERT_TRUE(holder.send(std::string(100, 'h')));
  {
    RawClient probe(port_);
    // The result of this send is not checked, since the server may refuse from the head alone and
    // close while the body is still being written.
    probe.send("POST /probe HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'p'));
    EXPECT_THAT(probe.read_all(5s), StartsWith("HTTP/1.1 503"));
  }
  {
    RawClient chunked(port_);
    // The chunk size 7d0 is 2000. No length is declared here, so the server learns that the body
    // does not fit only while reading it.
    ASSERT_TRUE(chunked.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                             std::string(2000, 'c') + "\r\n0\r\n\r\n"));
    bool closed = false;
    std::string out = chunked.read_all(5s, &closed);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_TRUE(closed);
  }
  auto h2 = test::run_command({"curl", "-sS", "--max-time", "10", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                               "%{http_code}", "--data-binary", std::string(2000, 'x'), url("/h2")});
  EXPECT_EQ(h2.out, "503") << h2.err;
  // Small bodies still fit beside the holder.
  RawClient small(port_);
  ASSERT_TRUE(small.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n" + std::string(500, 's')));
  EXPECT_THAT(small.read_until("POST /small", 5s), HasSubstr("POST /small body=500"));

  // Completes the held body, 100 + 3900 = 4000 bytes, so its handler can run and its share can be
  // returned.
  ASSERT_TRUE(holder.send(std::string(3900, 'h')));
  EXPECT_THAT(holder.read_until("POST /held", 5s), HasSubstr("POST /held body=4000"));
  RawClient after(port_);
  // These 4000 bytes fit under the cap of 5000 only if the holder's 4000 have been given back.
  ASSERT_TRUE(after.send("POST /after HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, 'a')));
  EXPECT_THAT(after.read_until("POST /after", 5s), HasSubstr("POST /after body=4000"));
  // Needs the previous share back as well: 4000 + 2000 would again be over the cap.
  auto h2_after = test::run_command({"curl", "-sS", "--max-time", "10", "--http2-prior-knowledge", "--data-binary",
                                     std::string(2000, 'x'), url("/h2")});
  EXPECT_THAT(h2_after.out, HasSubstr("POST /h2 body=2000"));
}

TEST_P(ServerTest, ExpectContinueGetsTheInterimAnswer) {
  ServerOptions options;
  options.body_limit = 1024;
  start(options);
  RawClient c(port_);
  ASSERT_TRUE(c.send("PUT /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // Compares the whole text, not a part of it, so nothing of the final answer may come before the
  // body has been sent.
  EXPECT_EQ(c.read_until("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("abc"));
  EXPECT_THAT(c.read_until("PUT /up", 5s), HasSubstr("PUT /up body=3"));
}

TEST_P(ServerTest, HeadAnswersCarryTheLengthWithoutTheBody) {
  start();
  RawClient c(port_);
  // The GET that follows on the same connection marks where the HEAD answer ends. Body bytes
  // wrongly sent for HEAD would show up in front of its status line.
  ASSERT_TRUE(c.send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string out = c.read_until("GET /x body", 5s);
  // Starting at position 1 skips the status line of the first answer and finds that of the second.
  auto second = out.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << out;
  std::string head_answer = out.substr(0, second);
  EXPECT_THAT(head_answer, HasSubstr("content-length: "));
  // Ending with the blank line means that the head is followed directly by the next answer.
  EXPECT_THAT(head_answer, ::testing::EndsWith("\r\n\r\n"));
}

TEST_P(ServerTest, StreamedBodiesAreChunkedForHttp11AndCloseDelimitedForHttp10) {
  start();
  auto r = test::fetch(url("/stream"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, std::string(100 * 1024, 's'));
  // HTTP/1.0 has no chunked coding, so for a body of unknown length the end of the connection is
  // the only mark of its end. The full size checked below shows that it was not closed early.
  auto r10 = test::fetch(url("/stream"), {"--http1.0"});
  EXPECT_EQ(r10.status, 200);
  EXPECT_EQ(r10.header("connection"), "close");
  EXPECT_EQ(r10.body.size(), 100u * 1024);
}

TEST_P(ServerTest, AHandlerThatThrowsAnswers500AndOnlyItsConnectionEnds) {
  start();
  auto r = test::fetch(url("/throw"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("connection"), "close");
  // The text of the exception reaches the connection error event, while the client sees just the
  // status 500.
  EXPECT_TRUE(test::eventually([&] { return events_.count("error boom") == 1; }));
  EXPECT_EQ(test::fetch(url("/fine")).status, 200);
}

TEST_P(ServerTest, Http2WithPriorKnowledgeIsServedWithItsSettings) {
  start();
  auto r = test::fetch(url("/h2?x=1"), {"--http2-prior-knowledge"});
  EXPECT_EQ(r.status, 200);
  // The first 15 characters stop inside the word "body": 4 for "GET ", 7 for the path and query, 1
  // space and 3 letters.
  EXPECT_EQ(r.body.substr(0, 15), "GET /h2?x=1 bod");
  EXPECT_THAT(r.body, HasSubstr("v=20"));
  EXPECT_TRUE(r.header("date").has_value());

  // Verbose mode prints each frame, which makes the settings the server announced readable as
  // text.
  auto v = test::run_command({"nghttp", "-nv", url("/settings")});
  ASSERT_EQ(v.exit_code, 0) << v.out << v.err;
  EXPECT_THAT(v.out, HasSubstr("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):200]"));
  EXPECT_THAT(v.out, HasSubstr("[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576]"));
  EXPECT_THAT(v.out, HasSubstr("[SETTINGS_MAX_FRAME_SIZE(0x05):16384]"));
  EXPECT_THAT(v.out, HasSubstr("[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384]"));
  // The connection window grows from 65,535 to 1,048,576.
  EXPECT_THAT(v.out, HasSubstr("(window_size_increment=983041)"));
}

TEST_P(ServerTest, H2loadManyStreamsOnFewConnectionsAllSucceed) {
  start();
  // Four connections with 20 streams each give up to 80 requests at a time, well below the 200
  // streams the server allows on one connection.
  auto r = test::run_command({"h2load", "-n", "2000", "-c", "4", "-m", "20", url("/load")}, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("2000 succeeded, 0 failed, 0 errored"));
  auto h1 = test::run_command({"h2load", "--h1", "-n", "1000", "-c", "4", url("/load")}, 30s);
  EXPECT_THAT(h1.out, HasSubstr("1000 succeeded, 0 failed, 0 errored"));
}

TEST_P(ServerTest, ProtocolDetection) {
  start();
  // Starts like the HTTP/2 preface, then differs: parsed as HTTP/1 with every byte kept.
  {
    RawClient pri(port_);
    // Agrees with the preface for the eleven bytes of "PRI * HTTP/" and differs at the twelfth. If
    // detection used up the bytes it had looked at, the method and path could not be echoed.
    ASSERT_TRUE(pri.send("PRI * HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(pri.read_until("PRI *", 5s), HasSubstr("PRI * body=0"));
  }
  // An h2c upgrade request stays HTTP/1.1.
  auto up = test::fetch(url("/up"), {"--http2"});
  EXPECT_EQ(up.status, 200);
  EXPECT_THAT(up.body, HasSubstr("v=11"));
  // Connect and close without a byte: an orderly end, nothing reported.
  int errors_before = events_.count("error ");
  {
    RawClient silent(port_);
    ASSERT_TRUE(silent.connected());
  }
  EXPECT_TRUE(test::eventually([&] { return server_->connection_count() == 0; }));
  EXPECT_EQ(events_.count("error "), errors_before);
}

TEST_P(ServerTest, SlowOrIdleClientsAreDisconnected) {
  ServerOptions options;
  options.header_timeout = 300ms;
  options.idle_timeout = 300ms;
  start(options);
  {
    RawClient partial(port_);
    // Stops in the middle of a header name, so the head can never be completed and the header
    // timeout has to end the wait.
    ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost"));
    bool closed = false;
    auto t0 = std::chrono::steady_clock::now();
    partial.read_all(5s, &closed);
    EXPECT_TRUE(closed);
    // Three seconds leaves slow machines plenty of room over the 300 ms timeout, yet is less than
    // the five-second read, so giving up on the read cannot pass for a disconnect.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  {
    RawClient idle(port_);
    ASSERT_TRUE(idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    std::string out = idle.read_all(5s, &closed);
    EXPECT_THAT(out, HasSubstr("GET /a body=0"));
    EXPECT_TRUE(closed);
  }
  {
    // Sends nothing at all, so the server must also limit the wait for the first byte, before it
    // knows the protocol.
    RawClient silent(port_);
    bool closed = false;
    silent.read_all(5s, &closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(test::eventually([&] { return events_.count("error Timed out") >= 2; }));
}

TEST_P(ServerTest, TheConnectionCapHoldsFurtherClientsUntilASlotFrees) {
  ServerOptions options;
  options.max_connections = 2;
  start(options);
  // Held by pointer so that it can be closed in the middle of the test, which frees a slot.
  auto first = std::make_unique<RawClient>(port_);
  RawClient second(port_);
  ASSERT_TRUE(first->send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(second.send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(first->read_until("GET /1", 5s), HasSubstr("GET /1"));
  EXPECT_THAT(second.read_until("GET /2", 5s), HasSubstr("GET /2"));
  RawClient third(port_);  // queued in the backlog, not accepted
  // The send succeeds although the server has not accepted: the kernel completes the handshake for
  // queued connections and buffers their data. The same request is answered later without being
  // sent again.
  ASSERT_TRUE(third.send("GET /3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(third.read_all(300ms), "");
  EXPECT_EQ(server_->connection_count(), 2u);
  first.reset();
  EXPECT_THAT(third.read_until("GET /3", 5s), HasSubstr("GET /3 body=0"));
}

TEST_P(ServerTest, SocketsAreCloseOnExecAndTheListenerReusesAddressesButNotPorts) {
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waiting for the answer ensures that the accepted socket exists before the descriptors are
  // listed.
  c.read_until("body=", 5s);
  int listeners = 0, accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Descriptors that are not sockets make getsockname fail and are skipped, as are sockets of
    // other address families.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    // Client and server live in the same process, so the server's sockets are picked out by their
    // local port. The client's own descriptor is left out explicitly.
    if (ntohs(local.sin_port) != port_ || fd == c.fd()) continue;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    int listening = 0, reuse_addr = 0, reuse_port = 0;
    socklen_t l = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l);
    // Connections accepted from a listener share its local port, so this option is what tells the
    // two kinds apart.
    if (listening) {
      ++listeners;
      ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse_addr, &l);
      ::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse_port, &l);
      EXPECT_EQ(reuse_addr, 1);
      // With port sharing enabled on both sides, a second server could bind the same port without
      // an error and take part of the connections.
      EXPECT_EQ(reuse_port, 0);
    } else {
      ++accepted;
    }
  }
  EXPECT_EQ(listeners, 1);
  EXPECT_EQ(accepted, 1);
}

TEST_P(ServerTest, BindingATakenPortFailsAtOnce) {
  start();
  auto again = Server::bind(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                            std::make_shared<const Handler>(describe));
  ASSERT_FALSE(again.ok());
  // Address reuse does not help here, since on Linux it does not allow binding a port on which
  // another socket is listening.
  EXPECT_EQ(again.error(), std::error_code(EADDRINUSE, std::system_category()));
}

TEST_P(ServerTest, AcceptErrorsPauseInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type checks open a pipe to probe memory; with every descriptor in use they fail
  // and report the server's own objects as having no valid type.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime uses";
#endif
  ServerOptions options;
  options.accept_error_pause = 100ms;
  start(options);
  // Use up every descriptor but one, take that one for a client, and the server's accept fails
  // with EMFILE until descriptors are given back.
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(e.path().filename().c_str()));
  }
  rlimit tight = old;
  // The limit is one above the highest usable number. If the highest open descriptor is 20, the
  // limit of 22 allows numbers up to 21, so few files are needed to fill the table.
  tight.rlim_cur = static_cast<rlim_t>(highest + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  // Opens files until the limit refuses one, which also fills gaps among the lower numbers.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  // The closed number leaves the list so that it is not closed again below, when it may belong to
  // the client.
  fillers.pop_back();
  auto client = std::make_unique<RawClient>(port_);
  ASSERT_TRUE(client->connected());
  // Six pauses of 100 ms fit into this time, so about six errors are expected. The bounds of 2 and
  // 12 allow for scheduling delays.
  std::this_thread::sleep_for(600ms);
  int errors = events_.count("accept_error");
  // Gives the descriptors back before the results are checked, so that the server can accept the
  // client that is still waiting in the backlog.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_GE(errors, 2);
  EXPECT_LE(errors, 12);  // about one per pause, not thousands
  ASSERT_TRUE(client->send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(client->read_until("GET /after", 5s), HasSubstr("GET /after body=0"));
}

// ---- graceful shutdown ----

TEST_P(ServerTest, ShutdownClosesAnIdleHttp1ConnectionAtOnce) {
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Once the answer has arrived the connection is idle between requests, the state in which
  // shutdown may close it at once.
  c.read_until("GET /a", 5s);
  ASSERT_TRUE(stop());
  bool closed = false;
  c.read_all(3s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(test::eventually([&] { return events_.count("shutdown") == 1; }));
  EXPECT_EQ(events_.count("error "), 0);
  EXPECT_FALSE(test::port_accepts(port_));
}

TEST_P(ServerTest, ShutdownLetsARequestInProgressFinishThenCloses) {
  start();
  auto c = std::make_unique<RawClient>(port_);
  ASSERT_TRUE(c->send("GET /slow?ms=400 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(test::eventually([&] { return server_->connection_count() == 1; }));
  // The count shows only that the connection was accepted. The extra 100 ms lets the request reach
  // its handler, which then still has most of its 400 ms to wait when shutdown comes.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(stop());
  EXPECT_FALSE(test::port_accepts(port_));  // the listener is closed while the request runs
  bool closed = false;
  std::string out = c->read_all(5s, &closed);
  c.reset();
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The head is written after shutdown has begun, so it can tell the client that no further
  // request will be served.
  EXPECT_THAT(out, HasSubstr("connection: close\r\n"));
  EXPECT_THAT(out, HasSubstr("GET /slow?ms=400 body=0"));
  EXPECT_TRUE(closed);
  runtime_.block_on(server_->wait_connections_closed());
  EXPECT_EQ(server_->connection_count(), 0u);
}

// A connection loop runs a thread only while it serves a connection: an idle listener keeps none.
TEST_P(ServerTest, LoopThreadsRunOnlyWhileConnectionsAreOpen) {
  start();
  // Counted after the start, so the threads of the runtime and its idle listener are part of the
  // baseline.
  const std::size_t idle = test::thread_count();
  {
    RawClient c(port_);
    ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(c.read_until("GET /one", 5s), HasSubstr("GET /one body=0"));
    // One connection occupies one loop, not all three. On the shared context the existing threads
    // serve it, so the number does not change.
    EXPECT_EQ(test::thread_count(), idle + (GetParam() > 0 ? 1 : 0));  // still open: keep-alive
  }
  ASSERT_TRUE(test::eventually([&] { return server_->connection_count() == 0; }));
  // A separate wait, because the thread may still be ending after the connection count has dropped
  // to zero.
  EXPECT_TRUE(test::eventually([&] { return test::thread_count() == idle; }));
  // The next connection brings a loop thread back and is served.
  RawClient again(port_);
  ASSERT_TRUE(again.send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(again.read_until("GET /two", 5s), HasSubstr("GET /two body=0"));
}

TEST_P(ServerTest, ShutdownBeforeTheFirstByteCancelsDetection) {
  start();
  RawClient c(port_);
  // The client has sent nothing, so the server has accepted it but is still waiting for the bytes
  // that decide the protocol.
  ASSERT_TRUE(test::eventually([&] { return server_->connection_count() == 1; }));
  ASSERT_TRUE(stop());
  bool closed = false;
  c.read_all(3s, &closed);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(test::eventually([&] { return events_.count("error ") == 1; }));
  // Both searches below use this one snapshot, which makes their iterators comparable.
  auto list = events_.list();
  auto shutdown_at = std::find(list.begin(), list.end(), "shutdown");
  auto cancelled_at = std::find(list.begin(), list.end(), "error Cancelled");
  ASSERT_NE(shutdown_at, list.end());
  ASSERT_NE(cancelled_at, list.end());
  // The shutdown notice must come first, as it is what cancels the wait for the first byte.
  EXPECT_LT(shutdown_at, cancelled_at);
}

TEST_P(ServerTest, Http2ShutdownSendsGoawayPingThenTheFinalGoawayAndFinishesOpenStreams) {
  start();
  // Running the command blocks until nghttp exits, so it gets its own thread and the test thread
  // can stop the server while the stream is open.
  auto client = std::async(std::launch::async, [&] {
    return test::run_command({"nghttp", "-nv", url("/slow?ms=600")});
  });
  ASSERT_TRUE(test::eventually([&] { return server_->connection_count() == 1; }));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(stop());
  auto r = client.get();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string& out = r.out;
  auto notice = out.find("recv GOAWAY frame");
  ASSERT_NE(notice, std::string::npos) << out;
  // 2147483647 is the highest possible stream id, so this first notice announces the end without
  // refusing any stream already on its way.
  EXPECT_THAT(out.substr(notice), HasSubstr("(last_stream_id=2147483647, error_code=NO_ERROR(0x00)"));
  // Each search starts at the previous find, so the order is checked and not just the presence of
  // the three frames.
  auto ping = out.find("recv PING frame", notice);
  ASSERT_NE(ping, std::string::npos) << out;
  auto final_goaway = out.find("recv GOAWAY frame", ping);
  ASSERT_NE(final_goaway, std::string::npos) << out;
  EXPECT_THAT(out.substr(final_goaway, 200), ::testing::ContainsRegex("last_stream_id=[0-9]+, error_code=NO_ERROR"));
  // The final frame must name a real last stream id. The cut at 200 characters keeps text from
  // later frames out of the check.
  EXPECT_THAT(out.substr(final_goaway, 200), ::testing::Not(HasSubstr("2147483647")));
  EXPECT_THAT(out, HasSubstr(":status: 200"));
  EXPECT_TRUE(test::eventually([&] { return server_->connection_count() == 0; }));
  EXPECT_EQ(events_.count("error "), 0);
}

TEST_P(ServerTest, ShutdownSenderStopsOnSendOrRelease) {
  start();
  {
    // Going out of scope is the only thing that happens to this sender; letting go of it must stop
    // the server just as a send would.
    ShutdownSender sender = server_->shutdown_sender();
  }  // released without a send
  EXPECT_TRUE(runtime_.block_on(task_.join_for(5s)));
  EXPECT_EQ(events_.count("stopping"), 1);
  ShutdownSender late = server_->shutdown_sender();
  EXPECT_FALSE(late.send());  // the server has ended
}

// ---- connection loops ----

std::string thread_text() {
  // A thread id has no direct conversion to a string, but it can be written to a stream.
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

TEST_P(ServerTest, ManyKeepAliveConnectionsEachStayOnOneThread) {
  // The semicolon ends the id and is also what the client reads up to, so no answer header may
  // contain one.
  start({}, [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "thread=" + thread_text() + ";", "text/plain"); });
  constexpr int kClients = 24;
  constexpr int kRequests = 6;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(port_));
  // Rounds over all connections at once, so that every loop holds several open connections.
  std::vector<std::set<std::string>> threads_of(kClients);
  for (int round = 0; round < kRequests; ++round) {
    // Sends on all connections before reading from one, so the 24 requests of a round are in
    // progress together.
    for (auto& c : clients) ASSERT_TRUE(c->send("GET /t HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < kClients; ++i) {
      std::string out = clients[i]->read_until(";", 5s);
      ASSERT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n")) << "client " << i << " round " << round;
      auto at = out.find("thread=");
      ASSERT_NE(at, std::string::npos) << out;
      // Skips the seven characters of "thread=" and takes the text up to the semicolon, so
      // "thread=1234;" yields "1234".
      threads_of[i].insert(out.substr(at + 7, out.find(';', at) - at - 7));
    }
  }
  std::set<std::string> all;
  for (const auto& t : threads_of) all.insert(t.begin(), t.end());
  // Strands on the shared context may run on a different worker each time, so staying on one
  // thread is required only with loops.
  if (GetParam() > 0) {
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(threads_of[i].size(), 1u) << "client " << i << " hopped threads";
    EXPECT_EQ(all.size(), GetParam());  // round robin over the loops
  }
  EXPECT_EQ(server_->connection_count(), static_cast<std::size_t>(kClients));
  clients.clear();
  EXPECT_TRUE(test::eventually([&] { return server_->connection_count() == 0; }));
  EXPECT_EQ(events_.count("error "), 0);
}

TEST_P(ServerTest, ShutdownDuringALargeDownloadLetsItFinish) {
  constexpr std::size_t kSize = 32u << 20;  // far more than the socket buffers hold
  start({}, [](Request) -> asio::awaitable<Response> { co_return Response::text(200, std::string(kSize, 'd'), "application/octet-stream"); });
  auto idle = std::make_unique<RawClient>(port_);
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.read_until("\r\n\r\n", 5s);
  ASSERT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
  // Two open connections show that the silent one has been accepted too and will be covered by the
  // shutdown.
  ASSERT_TRUE(test::eventually([&] { return server_->connection_count() == 2; }));
  ASSERT_TRUE(stop());
  EXPECT_FALSE(test::port_accepts(port_));  // new connections are refused at once
  bool idle_closed = false;
  idle->read_all(3s, &idle_closed);
  EXPECT_TRUE(idle_closed);
  auto head_end = first.find("\r\n\r\n") + 4;
  // Reading up to the blank line may already have brought in part of the body, which has to count
  // towards the total.
  std::size_t got = first.size() - head_end;
  // Reads in short slices until the whole size has arrived, with a 20-second deadline so that a
  // stalled download fails instead of hanging.
  for (auto until = std::chrono::steady_clock::now() + 20s; got < kSize && std::chrono::steady_clock::now() < until;) {
    got += c.read_all(20ms).size();
  }
  EXPECT_EQ(got, kSize);
  // The server closes once the peer has nothing more to say.
  c.shutdown_write();
  bool closed = false;
  EXPECT_EQ(c.read_all(3s, &closed), "");
  EXPECT_TRUE(closed);
  runtime_.block_on(server_->wait_connections_closed());
  EXPECT_EQ(server_->connection_count(), 0u);
}

// Uses its own runtime instead of the fixture's, because it stops and destroys that runtime while
// a client is still connected.
TEST(ConnectionLoops, AServerOnLoopsServesCurlOverHttp1AndHttp2AndStopJoinsTheLoops) {
  auto runtime = std::make_unique<async::Runtime>(async::RuntimeOptions{.worker_threads = 1, .io_loops = 2});
  EXPECT_EQ(runtime->io_loops(), 2u);
  std::shared_ptr<Server> server;
  {
    auto bound = Server::bind(runtime->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                              std::make_shared<const Handler>(describe));
    ASSERT_TRUE(bound.ok());
    server = bound.value();
  }
  auto task = async::spawn(runtime->executor(), server->run());
  std::string url = "http://127.0.0.1:" + std::to_string(server->local_endpoint().port()) + "/x";
  for (const auto* mode : {"--http1.1", "--http2-prior-knowledge"}) {
    // The format option appends the protocol version to the body, so a single output shows both
    // the echoed request and what was really spoken.
    auto r = test::run_command({"curl", "-sS", mode, "-w", " v%{http_version}", url});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("GET /x body=0"));
    EXPECT_THAT(r.out, HasSubstr(std::string(mode) == "--http1.1" ? " v1.1" : " v2"));
  }
  // The connections from curl must be gone first, otherwise the count of 1 awaited below could
  // refer to one of them and not to the open client.
  ASSERT_TRUE(test::eventually([&] { return server->connection_count() == 0; }));
  // A connection left open when the runtime stops: its loop thread is joined, its frame freed.
  RawClient open(server->local_endpoint().port());
  ASSERT_TRUE(test::eventually([&] { return server->connection_count() == 1; }));
  // The accept loop is neither asked to end nor joined here. Stopping the runtime has to deal with
  // it and with the open connection.
  task.detach();
  server.reset();
  runtime->stop();
  EXPECT_TRUE(runtime->stopped());
  runtime.reset();
  bool closed = false;
  // The client sees the end of the connection only if its socket on the server side was closed
  // when the runtime went down.
  open.read_all(3s, &closed);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace orvanta::http
