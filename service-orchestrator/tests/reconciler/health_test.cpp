/*
 * Drives the health probes (HTTP, TCP, exec and log pattern), the settings and scheduling helpers
 * and the run that combines them, checking verdicts, log lines and elapsed times. The probes meet
 * real counterparts: loopback sockets, a small threaded HTTP server, child processes and files in
 * a temporary directory. Asynchronous checks run through the fixture's runtime, which blocks the
 * test thread until a result is there, while a log capture collects the messages the assertions
 * search. Plain TEST cases need no runtime and create a capture of their own where they look at
 * messages. Process checks read /proc and the error texts carry Linux numbers, so the tests are
 * tied to Linux.
 */
#include "reconciler/health.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "document/time.h"
#include "utils/logging.h"
#include "utils/platform.h"

namespace orvanta::reconciler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manifest::HealthCheckConfig;
using manifest::HealthCheckMethod;
using spdlog::level::level_enum;
using Clock = std::chrono::steady_clock;

// The target that event() filters on and that the capture lookups pass, so messages logged under
// other targets cannot satisfy an assertion.
constexpr std::string_view kTarget = "orvanta::reconciler::health";

// ---- Helpers --------------------------------------------------------------------------------

ServiceInstance make_instance(std::optional<std::uint16_t> port = std::nullopt,
                              std::optional<fs::path> stdout_path = std::nullopt, std::uint32_t failures = 0) {
  // An omitted port or log path stays empty, which the "No TCP port configured" and "No log file
  // configured" cases depend on. The failure count is the previous streak that perform_check
  // continues or resets.
  ServiceInstance instance;
  instance.service.name = "web";
  instance.status.state = ServiceState::Running;
  instance.status.port = port;
  instance.status.stdout_path = std::move(stdout_path);
  instance.status.health.consecutive_failures = failures;
  return instance;
}

HealthStatus unhealthy(std::string reason) { return HealthStatus::unhealthy(std::move(reason)); }

// The message of the first event of the health target at `level` that starts with `prefix`.
std::optional<std::string> event(const logging::Capture& capture, level_enum level, std::string_view prefix) {
  // rfind with position 0 can match only at the start, so this is a starts-with test. It suits
  // messages whose tail varies from run to run, such as elapsed_ms or a random port.
  for (const auto& r : capture.records()) {
    if (r.target == kTarget && r.level == level && r.message.rfind(prefix, 0) == 0) return r.message;
  }
  return std::nullopt;
}

// Calls ready every 5 ms until it holds or the limit passes. The deadline is looked at only after
// a failed call, so ready runs at least once even with a limit of zero.
template <typename F>
bool eventually(F ready, Clock::duration limit = 5s) {
  auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the path can
    // be taken from the string only after the call.
    std::string tmpl = (fs::temp_directory_path() / "orvanta-health-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, std::string_view content) {
  // Binary mode keeps CR and LF bytes exactly as given, and truncation lets a test reuse one file
  // for several cases. The stream closes on return, so a probe started afterwards reads the full
  // content.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Live (not zombie) processes that carry `arg` as one of their arguments.
std::vector<std::uint32_t> live_processes_with_arg(const std::string& arg) {
  std::vector<std::uint32_t> found;
  for (const auto& proc : platform::list_processes()) {
    // Z marks a zombie and X a dead process: both still have an entry but no longer run the
    // command.
    if (proc.state == 'Z' || proc.state == 'X') continue;
    // Plain reads: a process that ends meanwhile makes the read fail (ESRCH), which streams throw.
    int fd = ::open(("/proc/" + std::to_string(proc.pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    // The process may have ended between the listing and the open, in which case it is not live
    // and is skipped.
    if (fd < 0) continue;
    std::string cmdline;
    char buf[4096];
    // Reads until end of file or an error, so a command line longer than the buffer is still
    // collected whole.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmdline.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The kernel separates arguments with NUL bytes. Comparing whole arguments means that a shell
    // started with "sleep A & sleep B" as its script does not count as a process carrying A; only
    // the sleep itself does.
    std::stringstream parts(cmdline);
    for (std::string part; std::getline(parts, part, '\0');) {
      // A process that carries the argument twice is listed twice, which does not matter to
      // callers that only test for an empty result.
      if (part == arg) found.push_back(proc.pid);
    }
  }
  return found;
}

// A sleep argument no other process uses: "30.<pid><n>" (sleep takes fractional seconds).
std::string unique_sleep(int n) { return "30." + std::to_string(::getpid()) + std::to_string(n); }

// Children of this test process, in any state (zombies included).
std::vector<std::uint32_t> own_children() { return platform::child_pids(static_cast<std::uint32_t>(::getpid())); }

// A loopback listening socket that accepts nothing unless told to.
struct Socket {
  // -1 means that no descriptor is owned. The move constructor leaves -1 behind, so a descriptor
  // is closed by one destructor only, and declaring that constructor also removes the implicit
  // copy.
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns a socket that is bound but not listening. Callers that want connections call listen
// themselves; left as it is, the socket keeps its port occupied while connects to it are refused.
Socket bound_socket() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so parallel runs do not collide; port_of reads the
  // choice back.
  addr.sin_port = 0;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  return s;
}

// Asks the kernel for the bound address, since the port was not known at bind time, and converts
// it from network byte order.
std::uint16_t port_of(const Socket& s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// ---- A small HTTP/1.1 server on 127.0.0.1 ----------------------------------------------------
//   /ok                200 "ok"
//   /status/<code>     that status, empty body
//   /redirect          302 to /ok
//   /redirect-ftp      302 to an ftp:// URL
//   /redirect-loop     302 to itself
//   /hang              reads the request and never answers
//   /endless           200 with a chunked body that never ends
//   /stalled-body      200 announcing 1000 bytes of body that never come
class HttpServer {
 public:
  // Binding comes first because the port can only be read from a bound socket. By the time the
  // constructor returns the socket already listens, so a test may connect at once even if the
  // acceptor thread has not been scheduled yet.
  HttpServer() : listener_(bound_socket()) {
    ::listen(listener_.fd, 64);
    port_ = port_of(listener_);
    // The thread starts in the body rather than the initializer list because mutex_ and
    // connections_ are declared after acceptor_ and must be constructed before accept_loop uses
    // them.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HttpServer() {
    // The flag must be set before the shutdown: the shutdown wakes the blocked accept4 with an
    // error, and accept_loop returns on an error only if it then sees stop_. In the other order it
    // would go round once more.
    stop_ = true;
    ::shutdown(listener_.fd, SHUT_RDWR);
    // The acceptor is joined before the connections, because until it has ended it can still
    // append to connections_. Holding the mutex during the joins cannot deadlock, as the
    // connection threads never take it.
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
  }

  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void accept_loop() {
    while (!stop_) {
      int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept while the server is running is simply tried again; only a failure after
      // stop_ ends the loop.
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      // The descriptor is captured by value and closed by its own thread once serve returns.
      // Capturing this is sound because the destructor joins these threads before the members go
      // away.
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Waits until fd is readable; false when the server stops first.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms limit bounds how long a stop can go unnoticed on an idle connection. poll also
      // reports a hang-up or an error as ready, and the recv that follows then returns 0 or less
      // and ends the connection.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a client that has already closed would raise SIGPIPE and
      // end the test process. With it send just fails, which is the normal end for /endless. A
      // partial send advances the view and continues.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Handles requests on one connection until the client closes, the server stops or respond
  // returns false. Bytes received beyond a request head stay in the buffer for the next round, so
  // a reused connection works. Request bodies are not parsed.
  void serve(int fd) {
    std::string buffer;
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(fd)) return;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::string head = buffer.substr(0, end);
      // The extra 4 bytes are the blank-line terminator that find located; left in place, it would
      // be found again as an empty request.
      buffer.erase(0, end + 4);
      // Counted once a complete head has arrived and before it is answered, so a count of zero
      // means that no request got here, not just that none was answered.
      ++requests_;
      auto first_space = head.find(' ');
      // Takes the text between the first two spaces. For "GET /ok HTTP/1.1" the spaces are at 3
      // and 7, so the path is 3 characters from position 4: "/ok".
      auto path = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
      if (!respond(fd, path)) return;
    }
  }

  // Returns whether the connection may serve another request. False makes serve return, after
  // which the connection thread closes the socket.
  bool respond(int fd, const std::string& path) {
    // The Content-Length header marks the end of the body, so the client need not wait for the
    // connection to close. Text passed as extra must bring its own CRLF, because the blank line
    // follows it directly.
    auto simple = [&](int status, std::string extra, std::string body) {
      return send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
    };
    if (path == "/ok") return simple(200, "", "ok");
    // "/status/" is 8 characters long, so "/status/204" leaves "204" for stoi.
    if (path.rfind("/status/", 0) == 0) return simple(std::stoi(path.substr(8)), "", "");
    if (path == "/redirect") return simple(302, "Location: /ok\r\n", "");
    if (path == "/redirect-ftp") return simple(302, "Location: ftp://127.0.0.1/file\r\n", "");
    if (path == "/redirect-loop") return simple(302, "Location: /redirect-loop\r\n", "");
    if (path == "/hang") {
      while (!stop_) std::this_thread::sleep_for(10ms);
      return false;
    }
    if (path == "/endless") {
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
      // Chunk sizes are written in hexadecimal, so "1000" announces the 0x1000 (4096) bytes that
      // follow. A chunk of size zero would end the body, and none is ever sent.
      std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
      while (!stop_ && send_all(fd, chunk)) {
      }
      return false;
    }
    if (path == "/stalled-body") {
      // Only the head is sent; the connection then stays open, so a client that waits for the body
      // gets neither data nor an end of stream.
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      while (!stop_) std::this_thread::sleep_for(10ms);
      return false;
    }
    return simple(404, "", "");
  }

  Socket listener_;
  std::uint16_t port_ = 0;
  // Written by the destructor and read by the acceptor and the connection threads without a lock,
  // hence atomic. requests_ is atomic too, because connection threads increment it while the test
  // reads it.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  // Guarded by mutex_. Finished threads stay in the list until the destructor joins them, which is
  // fine for the few connections a test makes.
  std::vector<std::thread> connections_;
};

// Fixture for tests that run awaitables. The helpers wrap one probe each with a default time-out
// or instance, so a test states only what it varies. The runtime is declared after the capture and
// is therefore destroyed first, so the capture still exists while the runtime shuts down.
class HealthTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  HealthStatus http(std::string endpoint, std::optional<std::vector<std::uint16_t>> expected, std::uint16_t port,
                    std::chrono::nanoseconds timeout = 5s) {
    auto result = run(check_http(std::move(endpoint), std::move(expected), make_instance(port), timeout));
    // The error text is evaluated only when the check failed. Returning unknown in that case makes
    // the caller's comparison fail as well, instead of reading a value that is not there.
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    return result.ok() ? result.value() : HealthStatus::unknown();
  }

  HealthStatus exec(std::vector<std::string> command, std::optional<std::int32_t> expected = std::nullopt,
                    std::chrono::nanoseconds timeout = 5s) {
    // check_exec yields a plain status rather than a Result: a program that cannot be started is
    // an unhealthy verdict, not an error.
    return run(check_exec(std::move(command), expected, timeout));
  }

  Result<HealthStatus> log_check(const fs::path& file, std::string pattern, bool indicates_health = true) {
    return run(check_log_pattern(make_instance(std::nullopt, file), std::move(pattern), indicates_health));
  }

  logging::Capture capture_;
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 4, .blocking_threads = 8}};
};

// ---- Settings and texts -----------------------------------------------------------------------

TEST(HealthSettings, TimeoutFallsBackToThreeSeconds) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds expected;
  };
  // An empty or unparsable text gives the 3 second default, whereas "0s" parses and stays zero.
  for (const auto& c : std::vector<Case>{{"3s", 3s}, {"10s", 10s}, {"1500ms", 1500ms}, {"0s", 0s}, {"", 3s}, {"soon", 3s}}) {
    HealthCheckConfig config;
    config.timeout = c.text;
    EXPECT_EQ(check_timeout(config), c.expected) << c.text;
  }
}

TEST(HealthSettings, MethodWordsAndUrl) {
  EXPECT_EQ(method_word(HealthCheckMethod::Http{"/health", std::nullopt}), "http");
  EXPECT_EQ(method_word(HealthCheckMethod::Tcp{}), "tcp");
  EXPECT_EQ(method_word(HealthCheckMethod::Exec{}), "exec");
  EXPECT_EQ(method_word(HealthCheckMethod::LogPattern{"x", true}), "log_pattern");

  EXPECT_EQ(health_check_url(HealthCheckMethod::Http{"/health", std::nullopt}, 8080), "http://localhost:8080/health");
  EXPECT_EQ(health_check_url(HealthCheckMethod::Http{"", std::nullopt}, 8080), "http://localhost:8080");
  EXPECT_EQ(health_check_url(HealthCheckMethod::Http{"health", std::nullopt}, 8080), "http://localhost:8080health");
  EXPECT_EQ(health_check_url(HealthCheckMethod::Tcp{8080}, 8080), std::nullopt);
}

TEST(HealthSettings, DisplayUtcShowsTheShortestExactFraction) {
  // The fraction appears in groups of three digits, as few as hold the value: 250 ms gives ".250"
  // rather than ".25", 250001 us needs six digits and 1 ns needs nine. A whole second has no
  // fraction at all.
  auto base = doc::parse_rfc3339("2026-01-22T10:15:30Z").value();
  EXPECT_EQ(display_utc(base), "2026-01-22 10:15:30 UTC");
  EXPECT_EQ(display_utc(base + 250ms), "2026-01-22 10:15:30.250 UTC");
  EXPECT_EQ(display_utc(base + 250001us), "2026-01-22 10:15:30.250001 UTC");
  EXPECT_EQ(display_utc(base + 1ns), "2026-01-22 10:15:30.000000001 UTC");
}

// ---- Scheduling ---------------------------------------------------------------------------------

TEST(HealthSchedule, DueDecisionsAtAFixedClock) {
  // The fixed time has a fraction on purpose, so that the expected messages also show sub-second
  // times being kept.
  const UtcTime now = doc::parse_rfc3339("2026-01-22T10:15:30.250Z").value();
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> next_from_now;
    HealthStatus status;
    bool due;
    std::string event;
  };
  // The boundary is inclusive: a check planned for exactly now is due. seconds_until drops the
  // fraction, so 4.7 s ahead reads 4 and 0.4 s ahead reads 0 although the check is not yet due.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, HealthStatus::unknown(), true,
       "No next_check time set, health check should be performed"},
      {"equal", 0ns, HealthStatus::healthy(), true,
       "Health check is due next_check=2026-01-22 10:15:30.250 UTC now=2026-01-22 10:15:30.250 UTC"},
      {"long past", -72h, HealthStatus::healthy(), true,
       "Health check is due next_check=2026-01-19 10:15:30.250 UTC now=2026-01-22 10:15:30.250 UTC"},
      {"0.4 s ahead", 400ms, HealthStatus::healthy(), false,
       "Health check not yet due next_check=2026-01-22 10:15:30.650 UTC now=2026-01-22 10:15:30.250 UTC seconds_until=0"},
      {"4.7 s ahead", 4700ms, HealthStatus::healthy(), false,
       "Health check not yet due next_check=2026-01-22 10:15:34.950 UTC now=2026-01-22 10:15:30.250 UTC seconds_until=4"},
      {"unhealthy, ahead", 1ns, unhealthy("down"), false,
       "Health check not yet due next_check=2026-01-22 10:15:30.250000001 UTC now=2026-01-22 10:15:30.250 UTC "
       "seconds_until=0"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a message left by an earlier case cannot satisfy this one.
    logging::Capture capture;
    HealthInfo health;
    health.status = c.status;
    // A long failure streak is set to show that the decision depends on next_check alone: with 40
    // failures and 1 ns to go the check is still not due.
    health.consecutive_failures = c.status.is_unhealthy() ? 40 : 0;
    if (c.next_from_now) health.next_check = now + *c.next_from_now;
    int clock_reads = 0;
    bool due = HealthChecker::is_check_due(health, [&] {
      ++clock_reads;
      return now;
    });
    EXPECT_EQ(due, c.due) << c.name;
    // The clock is read once when there is a time to compare with and not at all without one, so
    // the decision and its message share a single reading.
    EXPECT_EQ(clock_reads, c.next_from_now ? 1 : 0) << c.name;
    EXPECT_TRUE(capture.contains(kTarget, level_enum::debug, c.event)) << c.name;
  }
}

TEST(HealthSchedule, NextCheckTimeAddsTheInterval) {
  const UtcTime now = doc::parse_rfc3339("2026-01-22T10:15:30Z").value();
  struct Case {
    std::string interval;
    UtcTime expected;
  };
  // Empty or unparsable intervals count as 10 seconds, while "0s" is kept. 290 years after 2026
  // lies beyond what the time type can hold, and the result is clamped to its maximum instead of
  // wrapping into the past.
  const std::vector<Case> cases = {
      {"30s", now + 30s}, {"1500ms", now + 1500ms}, {"0s", now},         {"", now + 10s},
      {"words", now + 10s}, {"1h 30m", now + 90min}, {"290y", UtcTime::max()},
  };
  for (const auto& c : cases) {
    logging::Capture capture;
    HealthCheckConfig config;
    config.interval = c.interval;
    EXPECT_EQ(HealthChecker::next_check_time(config, now), c.expected) << c.interval;
    // The fallback to the default interval happens without a log message.
    EXPECT_TRUE(capture.records().empty()) << c.interval;
  }
  // An interval of zero makes the very next question due.
  HealthCheckConfig zero;
  zero.interval = "0s";
  HealthInfo health;
  health.next_check = HealthChecker::next_check_time(zero, now);
  EXPECT_TRUE(HealthChecker::is_check_due(health, [&] { return now; }));
}

TEST(HealthSchedule, LiveClock) {
  HealthChecker checker;
  HealthCheckConfig config;
  config.interval = "30s";
  // The overloads without a clock argument read the real time, so the result is bracketed by one
  // reading before the call and one after it.
  auto before = doc::utc_now();
  auto next = checker.next_check_time(config);
  EXPECT_GE(next, before + 30s);
  EXPECT_LE(next, doc::utc_now() + 30s);
  HealthInfo health;
  health.next_check = next;
  EXPECT_FALSE(checker.is_check_due(health));
  health.next_check = before;
  EXPECT_TRUE(checker.is_check_due(health));
}

// ---- HTTP probe ---------------------------------------------------------------------------------

TEST_F(HealthTest, HttpStatusDecidesTheVerdict) {
  HttpServer server;
  struct Case {
    std::string endpoint;
    std::optional<std::vector<std::uint16_t>> expected;
    HealthStatus verdict;
  };
  // Without a list only 200 passes, so even 204 is unhealthy. An empty list is not the same as no
  // list: it accepts nothing, not even 200. Redirects are followed and the final status is judged,
  // so /redirect passes through the 200 of /ok.
  const std::vector<Case> cases = {
      {"/ok", std::nullopt, HealthStatus::healthy()},
      {"/status/204", std::nullopt, unhealthy("Unexpected HTTP status: 204")},
      {"/status/204", std::vector<std::uint16_t>{200, 204}, HealthStatus::healthy()},
      {"/ok", std::vector<std::uint16_t>{}, unhealthy("Unexpected HTTP status: 200")},
      {"/status/500", std::nullopt, unhealthy("Unexpected HTTP status: 500")},
      {"/status/404", std::vector<std::uint16_t>{404}, HealthStatus::healthy()},
      {"/redirect", std::nullopt, HealthStatus::healthy()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http(c.endpoint, c.expected, server.port()), c.verdict) << c.endpoint;
  }
  EXPECT_TRUE(event(capture_, level_enum::info, "HTTP health check passed service=web status_code=200"));
  // The list in the message is the default that was applied, since this case passed none.
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::warn,
                                "HTTP health check failed: unexpected status code service=web status_code=204 "
                                "expected=Some([200])"));
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::debug,
                                "Performing HTTP health check service=web url=http://localhost:" +
                                    std::to_string(server.port()) + "/ok"));
}

TEST_F(HealthTest, HttpReadsOnlyTheStatus) {
  HttpServer server;
  // Neither body ever completes. A probe that read it would run into the 10 s time-out, so a
  // healthy verdict in under 3 s shows that it stops after the status.
  for (std::string endpoint : {"/endless", "/stalled-body"}) {
    auto started = Clock::now();
    EXPECT_EQ(http(endpoint, std::nullopt, server.port(), 10s), HealthStatus::healthy()) << endpoint;
    EXPECT_LT(Clock::now() - started, 3s) << endpoint;
  }
}

TEST_F(HealthTest, HttpTimesOutOnAServerThatNeverAnswers) {
  HttpServer server;
  auto started = Clock::now();
  EXPECT_EQ(http("/hang", std::nullopt, server.port(), 1s), unhealthy("Request timed out"));
  auto elapsed = Clock::now() - started;
  // The lower bound sits a little under the 1 s time-out to allow for clock granularity, and the
  // upper one leaves room for a loaded machine.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 3s);
  auto logged = event(capture_, level_enum::err, "HTTP health check timed out service=web url=");
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("timeout_ms=1000"), std::string::npos);
}

TEST_F(HealthTest, HttpRequestFailures) {
  HttpServer server;
  Socket closed = bound_socket();  // bound, never listening: connections are refused
  struct Case {
    std::string endpoint;
    std::uint16_t port;
    std::string reason_has;
  };
  // One way to fail per case: a refused connection, a URL that does not parse, a redirect without
  // end and a redirect to a scheme other than HTTP. Only the fixed start of the reason is
  // compared, because the rest depends on the cause.
  const std::vector<Case> cases = {
      {"/ok", port_of(closed), "Request failed: "},
      {"health", server.port(), "Request failed: invalid URL: "},
      {"/redirect-loop", server.port(), "Request failed: "},
      {"/redirect-ftp", server.port(), "Request failed: "},
  };
  for (const auto& c : cases) {
    auto verdict = http(c.endpoint, std::nullopt, c.port);
    EXPECT_TRUE(verdict.is_unhealthy()) << c.endpoint;
    EXPECT_EQ(verdict.reason().rfind(c.reason_has, 0), 0u) << c.endpoint << ": " << verdict.reason();
  }
  EXPECT_NE(http("/redirect-loop", std::nullopt, server.port()).reason().find("redirect"), std::string::npos);
  EXPECT_TRUE(event(capture_, level_enum::err, "HTTP health check failed service=web url="));
}

TEST_F(HealthTest, HttpNeverLeavesTheServicesAddress) {
  HttpServer server;
  const std::string p = std::to_string(server.port());
  // The second endpoint points back at this very server, so if the probe followed it the request
  // would show up in the final count.
  for (const std::string& endpoint : std::vector<std::string>{"@other.host/", "@127.0.0.1:" + p + "/ok", "//evil/", ":1@127.0.0.1/ok"}) {
    auto verdict = http(endpoint, std::nullopt, server.port());
    EXPECT_TRUE(verdict.is_unhealthy()) << endpoint;
    EXPECT_EQ(verdict.reason().rfind("Request failed: ", 0), 0u) << endpoint << ": " << verdict.reason();
  }
  EXPECT_EQ(http("@other.host/", std::nullopt, server.port()).reason(),
            "Request failed: endpoint '@other.host/' does not stay on localhost:" + p);
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(HealthTest, HttpWithoutPortSendsNothing) {
  // A missing port is an ordinary unhealthy verdict, so the Result is still ok.
  auto result = run(check_http("/health", std::nullopt, make_instance(), 1s));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), unhealthy("No HTTP endpoint configured"));
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::warn, "No HTTP endpoint configured for health check service=web"));
}

TEST_F(HealthTest, HttpCheckCanBeAbandoned) {
  HttpServer server;
  auto started = Clock::now();
  // The outer limit of 200 ms ends the wait long before the probe's own 30 s. An empty outcome
  // means that the check was dropped without a verdict.
  auto outcome = run(async::with_timeout(check_http("/hang", std::nullopt, make_instance(server.port()), 30s), 200ms));
  EXPECT_FALSE(outcome);
  EXPECT_LT(Clock::now() - started, 2s);
}

// ---- TCP probe ----------------------------------------------------------------------------------

TEST_F(HealthTest, TcpConnects) {
  Socket listener = bound_socket();
  ::listen(listener.fd, 16);
  // Kept open for the whole test: while it is bound, no other process can take the port and start
  // accepting on it.
  Socket closed = bound_socket();
  const auto open_port = port_of(listener), closed_port = port_of(closed);

  EXPECT_EQ(run(check_tcp(std::nullopt, make_instance(open_port), 2s)), HealthStatus::healthy());
  // The method's port wins over the service's.
  EXPECT_EQ(run(check_tcp(open_port, make_instance(closed_port), 2s)), HealthStatus::healthy());
  // The reverse of the case before it: the method's closed port decides although the service's own
  // port would accept. 111 is Linux's number for a refused connection.
  EXPECT_EQ(run(check_tcp(closed_port, make_instance(open_port), 2s)),
            unhealthy(fmt::format("TCP connection failed on port {}: Connection refused (os error 111)", closed_port)));
  EXPECT_EQ(run(check_tcp(std::nullopt, make_instance(), 2s)), unhealthy("No TCP port configured"));

  EXPECT_TRUE(capture_.contains(kTarget, level_enum::info, fmt::format("TCP health check passed service=web port={}", open_port)));
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::warn,
                                fmt::format("TCP health check failed: connection refused service=web port={} "
                                            "error=Connection refused (os error 111)",
                                            closed_port)));
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::warn, "No TCP port configured for health check service=web"));
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::debug,
                                fmt::format("Performing TCP health check service=web addr=127.0.0.1:{}", open_port)));
}

TEST_F(HealthTest, TcpTimesOutOnAFullBacklog) {
  Socket listener = bound_socket();
  ::listen(listener.fd, 0);
  const auto port = port_of(listener);
  // Fill the accept queue; once it is full the kernel drops new handshakes, so a connect hangs.
  std::vector<Socket> clients;
  // Connects one client after another until one does not complete within 100 ms, which is the sign
  // of a full queue; 64 is only an upper bound. The sockets are non-blocking so that connect
  // returns at once and poll does the waiting.
  for (int i = 0; i < 64; ++i) {
    Socket c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{c.fd, POLLOUT, 0};
    bool connected = ::poll(&p, 1, 100) > 0;
    // The clients must outlive the check. They are kept in the vector, still connected, so the
    // queue stays full while the probe tries its own connect.
    clients.push_back(std::move(c));
    if (!connected) break;
  }
  auto started = Clock::now();
  EXPECT_EQ(run(check_tcp(std::nullopt, make_instance(port), 1s)),
            unhealthy(fmt::format("TCP connection timed out on port {}", port)));
  auto elapsed = Clock::now() - started;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::err,
                                fmt::format("TCP health check timed out service=web port={} timeout_ms=1000", port)));
}

// ---- Exec probe ---------------------------------------------------------------------------------

TEST_F(HealthTest, ExecJudgesTheExitCode) {
  struct Case {
    std::vector<std::string> command;
    std::optional<std::int32_t> expected;
    HealthStatus verdict;
  };
  // Codes are compared as plain integers, so 255 does not match an expected -1. Signal 9 gives 128
  // + 9 = 137. A bare name that is not found reads "program not found", while a name with a slash
  // reports the system's own error.
  const std::vector<Case> cases = {
      {{"true"}, std::nullopt, HealthStatus::healthy()},
      {{"false"}, std::nullopt, unhealthy("Command exited with code 1 (expected 0)")},
      {{"sh", "-c", "exit 3"}, std::nullopt, unhealthy("Command exited with code 3 (expected 0)")},
      {{"sh", "-c", "exit 3"}, 3, HealthStatus::healthy()},
      {{"sh", "-c", "exit 255"}, -1, unhealthy("Command exited with code 255 (expected -1)")},
      // Ended by a signal: 128 + the signal's number, as shells report it.
      {{"sh", "-c", "kill -9 $$"}, std::nullopt, unhealthy("Command exited with code 137 (expected 0)")},
      {{}, std::nullopt, unhealthy("No command configured")},
      {{"orvanta-no-such-program"}, std::nullopt, unhealthy("Command failed: program not found")},
      // A whole command line in one element is one program name, not split.
      {{"echo hello"}, std::nullopt, unhealthy("Command failed: program not found")},
      {{"/nonexistent-orvanta-dir/prog"}, std::nullopt,
       unhealthy("Command failed: No such file or directory (os error 2)")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exec(c.command, c.expected), c.verdict) << testing::PrintToString(c.command);
  }
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::info, "Exec health check passed command=[\"true\"] exit_code=0"));
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::debug,
                                "Performing exec health check program=sh args=[\"-c\", \"exit 3\"]"));
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::warn,
                                "Exec health check failed: unexpected exit code command=[\"sh\", \"-c\", \"exit 3\"] "
                                "expected=0 actual=3"));
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::warn, "Empty command provided for exec health check"));
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::err,
                                "Exec health check failed: command error command=[\"orvanta-no-such-program\"] "
                                "error=program not found"));
  // None of the runs above, including the killed shell and the programs that failed to start, may
  // leave a child behind, not even a zombie.
  EXPECT_TRUE(own_children().empty());
}

TEST_F(HealthTest, ExecRunsNoShell) {
  TempDir dir;
  const auto marker = dir.path() / "x";
  // echo receives the text as a literal argument and exits with 0. A shell in between would have
  // run touch and created the marker.
  EXPECT_EQ(exec({"echo", "$(touch " + marker.string() + ")"}), HealthStatus::healthy());
  EXPECT_EQ(exec({"echo", "; touch " + marker.string()}), HealthStatus::healthy());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(HealthTest, ExecOutputNeitherBreaksNorBlocksTheCommand) {
  // Far more than a pipe holds, on both streams; with closed or unread pipes these fail or hang.
  EXPECT_EQ(exec({"head", "-c", "4000000", "/dev/zero"}), HealthStatus::healthy());
  // The redirection sends the bulk to the error stream, and "&&" lets the final echo run only if
  // head wrote everything, so a broken error stream would change the exit code.
  EXPECT_EQ(exec({"sh", "-c", "head -c 4000000 /dev/zero >&2 && echo done"}), HealthStatus::healthy());
}

TEST_F(HealthTest, ExecTimeoutKillsAndReaps) {
  // Separate arguments let the /proc search tell the three sleeps apart, and the process id in
  // them keeps other test runs out of the result.
  const std::string child = unique_sleep(1), background = unique_sleep(2), foreground = unique_sleep(3);
  auto started = Clock::now();
  EXPECT_EQ(exec({"sleep", child}, std::nullopt, 1s), unhealthy("Command timed out"));
  auto elapsed = Clock::now() - started;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::err,
                                "Exec health check timed out command=[\"sleep\", \"" + child + "\"] timeout_ms=1000"));
  EXPECT_TRUE(own_children().empty());  // reaped before the verdict: no zombie
  EXPECT_TRUE(live_processes_with_arg(child).empty());

  // What the command started in its process group goes with it.
  EXPECT_EQ(exec({"sh", "-c", "sleep " + background + " & sleep " + foreground}, std::nullopt, 500ms),
            unhealthy("Command timed out"));
  // The background sleep is a child of the shell, not of this process, so the verdict does not
  // have to coincide with its end. The test therefore waits for it to disappear.
  EXPECT_TRUE(eventually([&] { return live_processes_with_arg(background).empty(); }));
  EXPECT_TRUE(live_processes_with_arg(foreground).empty());

  // A zero time-out reports at once.
  started = Clock::now();
  EXPECT_EQ(exec({"sleep", "5"}, std::nullopt, 0s), unhealthy("Command timed out"));
  EXPECT_LT(Clock::now() - started, 1s);
  // Even when the time-out leaves the command no time to run, the started process must be gone and
  // reaped when the verdict arrives.
  EXPECT_TRUE(own_children().empty());
}

TEST_F(HealthTest, AbandonedExecLeavesNoProcess) {
  const std::string arg = unique_sleep(4);
  auto outcome = run(async::with_timeout(check_exec({"sleep", arg}, std::nullopt, 30s), 200ms));
  EXPECT_FALSE(outcome);
  // No verdict marks the end of the clean-up here, so both the kill and the reaping are awaited
  // rather than expected at once.
  EXPECT_TRUE(eventually([&] { return live_processes_with_arg(arg).empty() && own_children().empty(); }));
}

// ---- Log-pattern probe -----------------------------------------------------------------------------

// n lines "line <i>" (1-based), with line `match` reading "ready"; every line ends with `eol`.
std::string numbered_lines(int n, int match, std::string_view eol = "\n") {
  // A match of 0 selects no line, as counting starts at 1; the tail test uses that to get lines
  // without "ready".
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += i == match ? std::string("ready") : "line " + std::to_string(i);
    out += eol;
  }
  return out;
}

TEST_F(HealthTest, LogWindowHoldsTheLastThousandLines) {
  TempDir dir;
  const auto file = dir.path() / "stdout.log";
  struct Case {
    int lines;
    int match;
    std::string_view eol;
    bool found;
  };
  // With 1500 lines the window covers 501 to 1500, so a match on 501 counts and one on 500 does
  // not. With 1001 lines it starts at 2. The "\r\n" cases that match "^ready$" also show that the
  // carriage return is removed first.
  const std::vector<Case> cases = {
      {1500, 100, "\r\n", false}, {1500, 501, "\r\n", true}, {1500, 500, "\n", false},
      {1000, 1, "\n", true},      {1001, 1, "\n", false},    {1001, 2, "\r\n", true},
  };
  for (const auto& c : cases) {
    write_file(file, numbered_lines(c.lines, c.match, c.eol));
    auto verdict = log_check(file, "^ready$");
    ASSERT_TRUE(verdict.ok()) << verdict.error().to_string();
    EXPECT_EQ(verdict->is_healthy(), c.found) << c.lines << " lines, match on " << c.match;
  }
}

TEST_F(HealthTest, LogLinesEndings) {
  TempDir dir;
  const auto file = dir.path() / "stdout.log";
  struct Case {
    std::string content;
    std::string pattern;
    bool found;
  };
  // The anchors refer to single lines, not to the whole file, so these patterns reveal exactly
  // where a line starts and ends.
  const std::vector<Case> cases = {
      {"starting\r\nready\r\n", "ready$", true},
      {"starting\nready", "^ready$", true},          // a last line without a line feed
      {"ready\r\r\n", "^ready$", false},             // only one carriage return is removed
      {"ready\r\r\n", "^ready\\r$", true},
      {"a\n\nb\n", "^$", true},                      // an empty line between two line feeds
      {"a\nb\n", "^$", false},                       // no line after the final line feed
      {"", "ready", false},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    auto verdict = log_check(file, c.pattern);
    ASSERT_TRUE(verdict.ok()) << verdict.error().to_string();
    EXPECT_EQ(verdict->is_healthy(), c.found) << testing::PrintToString(c.content) << " " << c.pattern;
  }
}

TEST_F(HealthTest, LogWithInvalidUtf8IsDecodedLossily) {
  TempDir dir;
  const auto file = dir.path() / "stdout.log";
  std::string content;
  for (int i = 0; i < 1500; ++i) {
    content += "noise \xff\xfe line " + std::to_string(i) + "\r\n";
  }
  // 0xC3 opens a two-byte sequence that "(" cannot complete, so it becomes one replacement
  // character and the "(" survives. The lone continuation byte 0x80 becomes another.
  content += "\xc3( ready \x80\r\n";
  write_file(file, content);
  // Each invalid byte is replaced on its own: 0xFF 0xFE gives two U+FFFD. The text around them
  // stays searchable, so bad bytes neither fail the check nor hide a line.
  for (std::string pattern : {"ready", "^\\x{FFFD}\\( ready \\x{FFFD}$", "noise \\x{FFFD}\\x{FFFD} line 1499"}) {
    auto verdict = log_check(file, pattern);
    ASSERT_TRUE(verdict.ok()) << verdict.error().to_string();
    EXPECT_EQ(verdict.value(), HealthStatus::healthy()) << pattern;
  }
}

TEST_F(HealthTest, LogVerdicts) {
  TempDir dir;
  const auto file = dir.path() / "stdout.log";
  write_file(file, "");
  // The flag reverses the meaning of a match. With true the pattern must be present, with false it
  // must be absent, so the same empty log is unhealthy for the first and healthy for the second.
  EXPECT_EQ(log_check(file, "ready", true).value(), unhealthy("Pattern 'ready' not found in logs"));
  EXPECT_EQ(log_check(file, "ready", false).value(), HealthStatus::healthy());
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::info,
                                "Log pattern health check passed service=web pattern=ready pattern_found=false"));

  write_file(file, "ok\nthread main panic: boom\nok\n");
  EXPECT_EQ(log_check(file, "panic", false).value(), unhealthy("Pattern 'panic' found in logs (indicates failure)"));
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::warn,
                                "Log pattern health check failed service=web pattern=panic pattern_found=true "
                                "indicates_health=false"));
  EXPECT_EQ(log_check(file, "panic", true).value(), HealthStatus::healthy());
}

TEST_F(HealthTest, LogProbeWithoutAUsableLog) {
  TempDir dir;
  // The pattern is compiled first, even without a log.
  auto invalid = run(check_log_pattern(make_instance(), "(", true));
  ASSERT_TRUE(invalid.ok());
  // What follows the prefix is the regex library's own wording, so the test only asks that there
  // is some.
  EXPECT_EQ(invalid->reason().rfind("Invalid pattern: ", 0), 0u) << invalid->reason();
  EXPECT_GT(invalid->reason().size(), std::string("Invalid pattern: ").size());
  EXPECT_TRUE(event(capture_, level_enum::err, "Invalid regex pattern for log health check service=web pattern=( error="));

  // From here on the cases separate two outcomes: no path or no file yet is an unhealthy verdict
  // inside an ok Result, whereas a path that exists but is no regular file makes the check itself
  // return an error.
  auto no_path = run(check_log_pattern(make_instance(), "ready", true));
  ASSERT_TRUE(no_path.ok());
  EXPECT_EQ(no_path.value(), unhealthy("No log file configured"));

  auto missing = log_check(dir.path() / "missing.log", "ready");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value(), unhealthy("Log file not found"));
  EXPECT_TRUE(capture_.contains(kTarget, level_enum::debug,
                                "Log file not found for pattern health check service=web log_path=" +
                                    (dir.path() / "missing.log").string()));

  // A directory exists but cannot be read as a log: the check itself fails.
  auto directory = log_check(dir.path(), "ready");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().to_string(), "I/O error: Is a directory (os error 21)");

  // A FIFO would block a reader forever; it is refused instead.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = log_check(fifo, "ready");
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().kind(), OrchestratorError::Kind::Io);
  EXPECT_EQ(pipe.error().to_string(), "I/O error: not a regular file");
}

TEST_F(HealthTest, LogReadsOnlyTheTail) {
  TempDir dir;
  const auto file = dir.path() / "stdout.log";
  // One line longer than the tail, then a few short ones: the cut line is not searched.
  std::string content = "ready" + std::string(kLogTailBytes + 100, 'x') + "\n";
  // These five lines do not contain "ready", so the only occurrence is at the very start of the
  // long line, ahead of the tail.
  content += numbered_lines(5, 0);
  write_file(file, content);
  EXPECT_EQ(log_check(file, "ready").value(), unhealthy("Pattern 'ready' not found in logs"));
  EXPECT_EQ(log_check(file, "^line 5$").value(), HealthStatus::healthy());
  // Part of the long line does lie in the tail, as a run of x. Not finding it shows that the
  // partial first line is dropped as a whole rather than searched as if it were complete.
  EXPECT_EQ(log_check(file, "x{20}").value(), unhealthy("Pattern 'x{20}' not found in logs"));

  // A whole line just inside the bound is searched.
  content = std::string(kLogTailBytes, 'y') + "\n" + "ready\n";
  // The file is 7 bytes longer than the tail: one line feed plus the 6 bytes of "ready\n". The cut
  // thus falls inside the y line, and only that line is lost.
  write_file(file, content);
  EXPECT_EQ(log_check(file, "ready").value(), HealthStatus::healthy());
}

// ---- The run --------------------------------------------------------------------------------------

HealthCheckConfig exec_config(std::vector<std::string> command, std::uint32_t retries = 3) {
  // The 30 s interval is the distance RunCountsConsecutiveFailures expects between last_check and
  // next_check. Without an expected code, exit code 0 is required.
  HealthCheckConfig config;
  config.method = HealthCheckMethod::Exec{std::move(command), std::nullopt};
  config.interval = "30s";
  config.retries = retries;
  return config;
}

TEST_F(HealthTest, RunCountsConsecutiveFailures) {
  HealthChecker checker;
  struct Case {
    std::vector<std::string> command;
    std::uint32_t previous;
    std::uint32_t retries;
    std::uint32_t expected;
  };
  // Success resets the streak from 4 to 0 and a failure adds one, 4 to 5. The retries setting does
  // not enter the count: 0, 3 and 10 all give 1 after a first failure.
  const std::vector<Case> cases = {
      {{"true"}, 4, 3, 0}, {{"false"}, 4, 3, 5}, {{"false"}, 0, 3, 1}, {{"false"}, 0, 0, 1}, {{"false"}, 0, 10, 1},
  };
  for (const auto& c : cases) {
    auto before = doc::utc_now();
    auto info = run(checker.perform_check(make_instance(std::nullopt, std::nullopt, c.previous),
                                          exec_config(c.command, c.retries)));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->consecutive_failures, c.expected);
    // The status follows the latest probe alone: a first failure is already unhealthy, even with
    // 10 retries configured.
    EXPECT_EQ(info->status.is_healthy(), c.command[0] == "true");
    ASSERT_TRUE(info->last_check && info->next_check);
    EXPECT_GE(*info->last_check, before);
    // The next check is planned from the end of the run at the earliest, so it is never less than
    // one interval after last_check; the extra second allows for a slow machine.
    EXPECT_GE(*info->next_check, *info->last_check + 30s);
    EXPECT_LT(*info->next_check, *info->last_check + 31s);
  }
  auto completed = event(capture_, level_enum::debug, "Health check completed service=web method=exec elapsed_ms=");
  ASSERT_TRUE(completed);
}

TEST_F(HealthTest, RunPassesCheckErrorsOnWithoutARecord) {
  TempDir dir;
  HealthChecker checker;
  HealthCheckConfig config;
  config.method = HealthCheckMethod::LogPattern{"ready", true};
  // A directory as the log path makes the probe return an I/O error. The run hands that error on
  // instead of a HealthInfo, so the previous count of 2 is neither raised nor reset by it.
  auto info = run(checker.perform_check(make_instance(std::nullopt, dir.path(), 2), config));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().kind(), OrchestratorError::Kind::Io);
  // The completion message is written even when the probe ended in an error.
  EXPECT_TRUE(event(capture_, level_enum::debug, "Health check completed service=web method=log_pattern elapsed_ms="));
}

TEST_F(HealthTest, RunUsesEachMethod) {
  HttpServer server;
  HealthChecker checker;
  HealthCheckConfig config;
  config.method = HealthCheckMethod::Http{"/ok", std::nullopt};
  auto info = run(checker.perform_check(make_instance(server.port()), config));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->status, HealthStatus::healthy());

  // Without a port of its own the method uses the service's port, where the HTTP server accepts
  // the connection.
  config.method = HealthCheckMethod::Tcp{std::nullopt};
  info = run(checker.perform_check(make_instance(server.port()), config));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->status, HealthStatus::healthy());

  // A time-out that does not parse is 3 seconds: the hanging request ends about then.
  config.method = HealthCheckMethod::Http{"/hang", std::nullopt};
  config.timeout = "soon";
  auto started = Clock::now();
  info = run(checker.perform_check(make_instance(server.port(), std::nullopt, 7), config));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->status, unhealthy("Request timed out"));
  // A time-out counts like any other failure, so the previous 7 becomes 8.
  EXPECT_EQ(info->consecutive_failures, 8u);
  EXPECT_GE(Clock::now() - started, 2900ms);
  EXPECT_TRUE(event(capture_, level_enum::err, "HTTP health check timed out")->find("timeout_ms=3000") != std::string::npos);
  // The space after the method name in the prefix makes sure that the whole word is compared, not
  // just its beginning.
  for (std::string_view word : {"http", "tcp"}) {
    EXPECT_TRUE(event(capture_, level_enum::debug, fmt::format("Health check completed service=web method={} ", word)));
  }
}

}  // namespace
}  // namespace orvanta::reconciler
