/*
 * Runs one health check of a service instance and turns its result into a HealthInfo with the
 * verdict, the failure count and the time of the next check. HealthChecker::perform_check calls
 * run_probe, which picks an HTTP request, a TCP connect, a command or a log search by the variant
 * held in the method. A verdict, healthy or not, is an ordinary value, an error Result means the
 * check itself could not be carried out, and cancellation travels as an exception. The curl
 * transfer, the log read and the wait for a killed command go through async::run_blocking in
 * closures that own what they use, because the waiting coroutine may be gone first.
 */
#include "reconciler/health.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "async/task.h"
#include "document/duration.h"
#include "document/utf8.h"
#include "utils/curl_library.h"
#include "utils/logging.h"
#include "utils/platform.h"

namespace orvanta::reconciler {

namespace asio = boost::asio;
using boost::system::error_code;
using manifest::HealthCheckConfig;
using manifest::HealthCheckMethod;
using std::chrono::nanoseconds;

namespace {

spdlog::logger& health_log() { return logging::logger("orvanta::reconciler::health"); }

// ---- Texts ------------------------------------------------------------------------------------

// Verdict reasons.
constexpr std::string_view kNoHttpEndpoint = "No HTTP endpoint configured";
constexpr std::string_view kRequestTimedOut = "Request timed out";
constexpr std::string_view kNoTcpPort = "No TCP port configured";
constexpr std::string_view kNoCommand = "No command configured";
constexpr std::string_view kCommandTimedOut = "Command timed out";
constexpr std::string_view kNoLogFile = "No log file configured";
constexpr std::string_view kLogFileNotFound = "Log file not found";
constexpr std::string_view kProgramNotFound = "program not found";

std::string unexpected_status(long status) { return fmt::format("Unexpected HTTP status: {}", status); }
std::string request_failed(std::string_view error) { return fmt::format("Request failed: {}", error); }
std::string tcp_failed(std::uint16_t port, std::string_view error) {
  return fmt::format("TCP connection failed on port {}: {}", port, error);
}
std::string tcp_internal(std::string_view error) { return fmt::format("Internal error: {}", error); }
std::string tcp_timed_out(std::uint16_t port) { return fmt::format("TCP connection timed out on port {}", port); }
std::string unexpected_exit(std::int32_t actual, std::int32_t expected) {
  return fmt::format("Command exited with code {} (expected {})", actual, expected);
}
std::string command_failed(std::string_view error) { return fmt::format("Command failed: {}", error); }
std::string invalid_pattern(std::string_view error) { return fmt::format("Invalid pattern: {}", error); }
std::string pattern_not_found(std::string_view pattern) {
  return fmt::format("Pattern '{}' not found in logs", pattern);
}
std::string pattern_found(std::string_view pattern) {
  return fmt::format("Pattern '{}' found in logs (indicates failure)", pattern);
}
std::string foreign_endpoint(std::string_view endpoint, std::uint16_t port) {
  return fmt::format("endpoint '{}' does not stay on localhost:{}", endpoint, port);
}

// Field values.
std::string debug_list(const std::vector<std::string>& items, std::size_t from = 0) {
  // Starting at 1 drops the program name, so {"ls", "-l"} lists just the quoted "-l". A start at
  // or past the end gives "[]".
  std::string out = "[";
  for (std::size_t i = from; i < items.size(); ++i) {
    if (i > from) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

std::string expected_codes(const std::vector<std::uint16_t>& codes) {
  return fmt::format("Some([{}])", fmt::join(codes, ", "));
}

// Rounds down, so 1,999,999 ns becomes 1, and zero or negative durations become 0 instead of
// wrapping in the unsigned result.
std::uint64_t whole_ms(nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Path text for events: bytes that are not UTF-8 become U+FFFD.
std::string shown_path(const std::filesystem::path& path) { return doc::with_invalid_utf8_replaced(path.native()); }

// Whether the pattern matches anywhere in the line; bytes that are not UTF-8 count as U+FFFD.
bool line_matches(std::string_view line, const RE2& re) {
  // Valid text is matched in place; the copy with replacements is made just for lines that need
  // it.
  if (is_valid_utf8(line)) return RE2::PartialMatch(line, re);
  return RE2::PartialMatch(doc::with_invalid_utf8_replaced(line), re);
}

std::string http_url(std::uint16_t port, std::string_view endpoint) {
  return fmt::format("http://localhost:{}{}", port, endpoint);
}

// The text of an error_code: the system's text with its number, or the category's own message.
std::string error_text(const error_code& ec) {
  // Values of these two categories are errno numbers, so they get the same wording as other system
  // errors. Other categories, such as asio's own, number their errors differently and must supply
  // their own message.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// Awaits that use redirect_error deliver a cancellation as an error value. Throwing it again keeps
// it from being mistaken for an ordinary probe failure further up.
[[noreturn]] void rethrow_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// ---- HTTP probe -------------------------------------------------------------------------------

struct CurlEasyDeleter {
  void operator()(CURL* h) const { libcurl().easy_cleanup(h); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { libcurl().url_cleanup(u); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Gives nothing both when the part is absent and when curl reports an error. The text belongs to
// curl until it is released with curl's own free, so it is copied first.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (libcurl().url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  libcurl().free(value);
  return out;
}

// Parses the probe's URL and makes sure it still names localhost:<port>: an endpoint can only
// move the request elsewhere through user information ("@host/") or a network-path form ("//").
Result<CurlUrl, std::string> probe_target(const std::string& url_text, std::uint16_t port, std::string_view endpoint) {
  if (!curl_usable()) return libcurl().failure;
  CurlUrl url(libcurl().url());
  if (!url) return std::string("out of memory");
  // An endpoint that breaks the syntax of the URL is caught here and reported without any request
  // being sent.
  if (CURLUcode code = libcurl().url_set(url.get(), CURLUPART_URL, url_text.c_str(), 0); code != CURLUE_OK) {
    return fmt::format("invalid URL: {}", libcurl().url_strerror(code));
  }
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto url_port = url_part(url.get(), CURLUPART_PORT);
  auto path = url_part(url.get(), CURLUPART_PATH).value_or("");
  bool stays = host == "localhost" && url_port == std::to_string(port) && !url_part(url.get(), CURLUPART_USER) &&
               !url_part(url.get(), CURLUPART_PASSWORD) && path.rfind("//", 0) != 0;
  if (!stays) return foreign_endpoint(endpoint, port);
  return url;
}

// Close-on-exec keeps this socket out of commands that exec probes may start on other threads
// during the transfer. A failed socket() returns -1, which curl takes as a bad socket.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// What one status request saw. The body is never read: the transfer is stopped as soon as the
// headers of the final answer are in (an endless or stalled body does not matter).
struct StatusExchange {
  // Borrowed from the caller of fetch_status; the callbacks need it to ask for the current
  // response code.
  CURL* easy = nullptr;
  // Shared with the waiting coroutine, which sets it from another thread, hence the atomic.
  std::shared_ptr<std::atomic<bool>> stop;
  bool location_seen = false;
  // Stays empty unless a callback ended the transfer on purpose, which is how fetch_status tells
  // that case from a real failure.
  std::optional<long> final_status;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// curl calls this once per complete header line, without a terminating null. Returning the full
// length continues the transfer and any other value ends it. For a 301 with a Location followed by
// a 200, the first blank line returns its length so curl can follow, and the second records 200
// and returns 0.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<StatusExchange*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // Without this reset, a Location from an earlier redirect would make a later 3xx answer
    // without one look as if curl would follow it.
    ex.location_seen = false;  // the status line of a new answer
    return len;
  }
  if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    auto value = line.substr(9);
    // A Location holding just blanks does not count, so the redirect is then taken as the final
    // answer.
    ex.location_seen = value.find_first_not_of(" \t\r\n") != std::string_view::npos;
    return len;
  }
  // The blank line closes a header block, and all decisions wait for it because a Location may
  // come after any other header.
  if (line != "\r\n" && line != "\n") return len;
  long status = 0;
  libcurl().easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return len;  // interim answer
  // 304 is in the 3xx range but is not a redirect. When the redirect limit is exceeded, no final
  // status is recorded here and the transfer fails with curl's own error.
  if (status >= 300 && status < 400 && status != 304 && ex.location_seen) return len;  // curl follows it
  ex.final_status = status;
  // curl reports this as a write error; fetch_status looks at final_status before the return code
  // for that reason.
  return 0;  // ends the transfer: only the status counts
}

// Reached only for an answer the header callback let through (curl skips followed redirects'
// bodies), e.g. a redirect whose Location curl does not use.
std::size_t on_body(char*, std::size_t, std::size_t, void* user) {
  auto& ex = *static_cast<StatusExchange*>(user);
  long status = 0;
  libcurl().easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
  ex.final_status = status;
  return 0;
}

// A nonzero return makes curl abort. curl also calls this while no data moves, so a transfer stuck
// on a silent server still notices the stop flag.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<StatusExchange*>(user)->stop->load() ? 1 : 0;
}

// A fresh client for one check. Health checks talk to a local service and never go through a
// proxy; redirects (at most 10) stay on http and https.
Result<CurlEasy, std::string> build_probe_client(nanoseconds timeout) {
  if (!curl_usable()) return libcurl().failure;
  curl_global_init_once();
  // From here on, each early return frees the handle through its deleter.
  CurlEasy easy(libcurl().easy_init());
  if (!easy) return std::string("the HTTP client could not be initialised");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // A time-out of 500 microseconds rounds down to 0 ms and is raised to 1. The upper bound keeps a
  // very long duration within curl's long parameter.
  long limit = static_cast<long>(std::clamp<std::int64_t>(ms, 1, LONG_MAX));  // 0 would mean "no limit"
  CURL* h = easy.get();
  // The chain stops at the first refused option, so a client with half of its settings is not
  // handed out. An empty proxy string also overrides proxy variables from the environment,
  // NOSIGNAL is needed because transfers run on several threads, and on_progress is called only
  // while NOPROGRESS is 0. The time-out covers the whole transfer, redirects included. The data
  // pointers for the callbacks are set later by fetch_status, which owns the exchange.
  bool ok = libcurl().easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_TIMEOUT_MS, limit) == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket) == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
            libcurl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!ok) return std::string("the HTTP client does not support the settings of a health check");
  return easy;
}

// A set status wins over the other fields. Without one, timed_out selects the fixed time-out text,
// and otherwise error holds the reason.
struct StatusAnswer {
  std::optional<long> status;
  bool timed_out = false;
  std::string error;
};

// Blocking: one GET, redirects followed, until the final answer's headers.
StatusAnswer fetch_status(CURL* easy, CURLU* url, std::shared_ptr<std::atomic<bool>> stop) {
  // The callbacks write into this local object through raw pointers, so it has to live until
  // easy_perform returns.
  StatusExchange ex;
  ex.easy = easy;
  ex.stop = std::move(stop);
  // curl keeps a pointer to the parsed URL instead of reading the text again, so what probe_target
  // checked is what gets requested. The URL handle must outlive the transfer.
  libcurl().easy_setopt(easy, CURLOPT_CURLU, url);
  libcurl().easy_setopt(easy, CURLOPT_ERRORBUFFER, ex.errbuf);
  libcurl().easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  libcurl().easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  libcurl().easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
  CURLcode rc = libcurl().easy_perform(easy);
  // The easy handle outlives this function while the buffer does not, so the pointer is withdrawn.
  libcurl().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  StatusAnswer answer;
  // Checked before the return code, because a callback that ends the transfer on purpose leaves rc
  // as an error.
  if (ex.final_status) {
    answer.status = ex.final_status;
  } else if (rc == CURLE_OK) {
    // The transfer ran to its end without a callback recording a status, as with an unfollowed
    // redirect that has an empty body.
    long status = 0;
    libcurl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    answer.status = status;
  } else {
    answer.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    // The buffer holds a more precise text than the generic one for the code, but curl does not
    // fill it for each error.
    answer.error = ex.errbuf[0] ? std::string(ex.errbuf) : std::string(libcurl().easy_strerror(rc));
  }
  return answer;
}

// Tells a blocking transfer to give up when the waiting task goes away.
struct StopOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  // Runs on normal completion as well, where the transfer is already over and the flag has no
  // effect.
  ~StopOnExit() { flag->store(true); }
};

// ---- Exec probe -------------------------------------------------------------------------------

// Where a bare program name is found: the first executable regular file of that name in PATH
// (the system's default search path when PATH is unset); an empty entry is the current directory.
std::optional<std::filesystem::path> find_program(const std::string& name) {
  // An empty name would otherwise be joined to each directory and name the directory itself.
  if (name.empty()) return std::nullopt;
  std::string search;
  if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    // confstr counts the terminating null in its result, hence the n - 1 below once the text has
    // been copied.
    std::size_t n = confstr(_CS_PATH, nullptr, 0);
    search.resize(n);
    if (n > 0) {
      confstr(_CS_PATH, search.data(), n);
      search.resize(n - 1);
    }
  }
  std::size_t begin = 0;
  // The test is <= so that an empty entry at the end is still visited. For "/bin:" the first round
  // ends at 4, the second starts at 5, equal to the size, and yields the current directory, and
  // the third start, 6, ends the loop.
  while (begin <= search.size()) {
    std::size_t end = search.find(':', begin);
    if (end == std::string::npos) end = search.size();
    std::filesystem::path dir = end == begin ? std::filesystem::path(".") : std::filesystem::path(search.substr(begin, end - begin));
    auto candidate = dir / name;
    struct stat st {};
    // stat follows symbolic links, so a link to an executable counts. The regular file test is
    // needed because directories usually carry the execute bit too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

// Starts the command directly (no shell): program and arguments exactly as given.
Result<platform::ChildProcess> start_command(const std::vector<std::string>& command) {
  // The command must not be empty, since front() and begin() + 1 need at least one element;
  // check_exec tests that first.
  platform::SpawnOptions options;
  const std::string& program = command.front();
  // As in a shell, a name with a slash is used as a path and PATH is not searched.
  if (program.find('/') == std::string::npos) {
    auto found = find_program(program);
    if (!found) return OrchestratorError::process(std::string(kProgramNotFound));
    options.program = *found;
  } else {
    options.program = program;
  }
  options.args.assign(command.begin() + 1, command.end());
  return platform::spawn_process(options);
}

// A death by signal maps to 128 plus its number, as shells do: SIGKILL is 9 and gives 137. An
// expected exit code can therefore also name a signal death. With neither value known the result
// is -1.
std::int32_t exit_code_of(const platform::ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

// Reads a pipe to its end and forgets what it read.
asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe) {
  // A pipe has limited room, so a command with much output would block on writing and not exit
  // unless someone keeps reading.
  char buffer[8192];
  for (;;) {
    error_code ec;
    // The error is taken as a value because the end of output is the normal way out of this loop.
    // If it were thrown, the drain would count as a failed branch where wait_for_exit combines it
    // with others.
    co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) rethrow_cancelled();
    if (ec) co_return;  // end of output, or a broken pipe: nothing more to drain
  }
}

// Awaits a combination of the awaitable operators, which report branches that all failed (a
// cancellation ends every branch) as multiple_exceptions: the first branch's error is rethrown
// instead, so a cancellation still reads as operation_aborted to every caller.
template <typename T>
asio::awaitable<void> first_error(asio::awaitable<T> combined) {
  try {
    co_await std::move(combined);
  } catch (const asio::multiple_exceptions& e) {
    // multiple_exceptions does not derive from system_error, so the handler in wait_for_exit and
    // the test for cancellation would not recognise it.
    std::rethrow_exception(e.first_exception());
  }
}

asio::awaitable<void> readable(asio::posix::stream_descriptor& fd) {
  // Waits for readiness without reading anything. A pidfd becomes readable when its process exits
  // and stays so, which makes repeated waits on it harmless.
  co_await fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

// The command's child process. It leads its own session and process group, so killing the group
// ends the command and whatever it started there. The group is only signalled while the child is
// not reaped: until then its pid, and so its group id, cannot be reused.
class ProbeChild {
 public:
  // Shared ownership lets a reaper on another thread keep the child object after this one is
  // destroyed.
  explicit ProbeChild(platform::ChildProcess child)
      : child_(std::make_shared<platform::ChildProcess>(std::move(child))) {}
  // A copy would make two destructors kill and reap the same child.
  ProbeChild(const ProbeChild&) = delete;
  ProbeChild& operator=(const ProbeChild&) = delete;

  // An abandoned check: kill the command now and reap it off this thread.
  ~ProbeChild() {
    // Reached with done_ false when the check is cancelled during the wait, and also when
    // wait_for_exit returned an error. If kill_group reports false there is nothing left to reap.
    if (done_) return;
    if (!kill_group()) return;
    // A destructor cannot await and wait() may block, so a detached thread collects the child,
    // which would otherwise remain a zombie. The captured pointer keeps the child alive until
    // then.
    std::thread([child = child_] { (void)child->wait(); }).detach();
  }

  // Waits for the exit, reading and discarding the output meanwhile, and reaps the child.
  asio::awaitable<Result<platform::ExitStatus>> wait_for_exit() {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    // release() passes each pipe end to its stream descriptor, which closes it when this coroutine
    // ends. The pipes are gone from the child afterwards, so the wait is meant to run once.
    asio::posix::stream_descriptor out(executor, child_->take_stdout().release());
    asio::posix::stream_descriptor err(executor, child_->take_stderr().release());
    if (child_->pidfd() >= 0) {
      // The stream descriptor closes what it is given, so it gets a duplicate and the child keeps
      // its own pidfd.
      int dup = ::fcntl(child_->pidfd(), F_DUPFD_CLOEXEC, 0);
      if (dup < 0) co_return OrchestratorError::io(errno);
      asio::posix::stream_descriptor exited(executor, dup);
      std::optional<error_code> failure;
      try {
        // Output may stay open after the exit (a grandchild holds it): the exit decides.
        co_await first_error(readable(exited) || (drain(out) && drain(err)));
        // If both pipes closed first, the command may still be running and this waits for its real
        // exit. If the exit won the race, this returns at once.
        co_await readable(exited);
      } catch (const boost::system::system_error& e) {
        // A cancellation, which is also how a time-out ends this wait, must leave as an exception;
        // other errors become the returned Result.
        if (e.code() == asio::error::operation_aborted) throw;
        failure = e.code();
      }
      if (failure) co_return OrchestratorError::io(failure->value());
    } else {
      // Kernels without pidfds: poll for the exit.
      co_await first_error(poll_exit() || (drain(out) && drain(err)));
      // The same two steps as with a pidfd. They need try_wait to keep giving the status after an
      // earlier call has already collected it.
      co_await poll_exit();
    }
    // The exit has been seen, so this collects the status without blocking.
    auto status = child_->try_wait();
    if (!status) co_return std::move(status).error();
    if (!*status) co_return OrchestratorError::process("the command's exit status was not available");
    // Set only once the status is in hand. On the error returns above it stays false, so the
    // destructor still kills and reaps.
    done_ = true;
    co_return **status;
  }

  // After a time-out: kill the group and wait (on the blocking pool) until the child is reaped.
  asio::awaitable<void> kill_and_reap() {
    // Set before the first suspension, so that a cancellation during the wait below does not make
    // the destructor start a second reaper. The closure holds its own reference and finishes the
    // job regardless.
    done_ = true;
    if (!kill_group()) co_return;
    auto reap = [child = child_] { (void)child->wait(); };
    co_await async::run_blocking(std::move(reap));
  }

 private:
  asio::awaitable<void> poll_exit() {
    for (;;) {
      auto status = child_->try_wait();
      // Returns on an error as well as on an exit. The caller finds out which by calling try_wait
      // itself.
      if (!status || *status) co_return;
      co_await async::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Sends SIGKILL to the group unless the child is already reaped (or cannot be waited for);
  // true when it was sent and the child still has to be reaped.
  bool kill_group() const {
    // Asking first also reaps a child that has already exited. Its process id may then be reused,
    // so nothing is signalled in that case. The negative id passed to kill below addresses the
    // whole process group.
    auto status = child_->try_wait();
    if (!status || *status) return false;
    ::kill(-static_cast<pid_t>(child_->pid()), SIGKILL);
    return true;
  }

  std::shared_ptr<platform::ChildProcess> child_;
  bool done_ = false;  // reaped, or handed to a reaper
};

// ---- Log probe --------------------------------------------------------------------------------

class LogFileErrors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "log file"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::error_code not_a_regular_file() {
  // An error_code keeps just a pointer to its category and compares categories by address, so
  // there must be one object that lives on. The value is 1 because 0 would read as success.
  static const LogFileErrors category;
  return {1, category};
}

// Blocking: the last kLogTailBytes of the file (fewer when it is shorter), starting at a line
// boundary; a line cut by the bound is left out. Regular files only.
Result<std::string> read_log_tail(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open from hanging on a named pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is checked after opening.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return OrchestratorError::io(errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so type and size belong to the very file that is read
  // even if the log is rotated meanwhile.
  if (::fstat(fd.get(), &st) != 0) return OrchestratorError::io(errno);
  if (S_ISDIR(st.st_mode)) return OrchestratorError::io(EISDIR);
  if (!S_ISREG(st.st_mode)) return OrchestratorError::io(not_a_regular_file());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // If the bound were 300 bytes, a file of 1000 would give start 700 and offset 699, so 301 bytes
  // are read. A file no larger than the bound is read whole from 0.
  const std::uint64_t start = size > kLogTailBytes ? size - kLogTailBytes : 0;
  // One byte before the tail tells whether its first line is whole.
  const std::uint64_t offset = start > 0 ? start - 1 : 0;
  std::string bytes(size - offset, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // pread may return fewer bytes than asked, so the loop continues behind what is already
    // filled. Lines appended after fstat are not read, since the buffer size is fixed.
    ssize_t n = ::pread(fd.get(), bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return OrchestratorError::io(errno);
    }
    if (n == 0) break;  // shortened meanwhile
    filled += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes that were not overwritten when the file shrank during the read.
  bytes.resize(filled);
  if (start > 0) {
    auto newline = bytes.find('\n');
    // In the example above, a line feed at byte 699 is found at index 0, so only it is erased and
    // the tail stays whole. Otherwise everything up to the first line feed goes. With no line feed
    // at all, the text is the middle of one long line and the result is empty.
    bytes.erase(0, newline == std::string::npos ? bytes.size() : newline + 1);
  }
  return bytes;
}

// The last `limit` lines of the text: split at line feeds, one carriage return before a line
// feed removed; text after the last line feed is a line of its own.
std::deque<std::string_view> last_lines(std::string_view text, std::size_t limit) {
  // The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b"
  // with no empty line after the last line feed, while "a\n\nb" keeps the empty line in the
  // middle.
  std::deque<std::string_view> window;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t newline = text.find('\n', begin);
    std::string_view line;
    if (newline == std::string_view::npos) {
      // No line feed ends this text, so a carriage return at its end stays in the line.
      line = text.substr(begin);
      begin = text.size();
    } else {
      line = text.substr(begin, newline - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      begin = newline + 1;
    }
    window.push_back(line);
    // Dropping from the front keeps the newest lines and holds the window at the limit, whatever
    // the length of the text. A limit of 0 leaves nothing.
    if (window.size() > limit) window.pop_front();
  }
  return window;
}

// ---- Dispatch ---------------------------------------------------------------------------------

asio::awaitable<Result<HealthStatus>> run_probe(const ServiceInstance& instance, const HealthCheckMethod& method,
                                                nanoseconds timeout) {
  // The references stay valid because perform_check owns both objects and awaits this coroutine to
  // its end. The TCP and exec probes return a plain HealthStatus, so an error Result can come only
  // from the HTTP and log probes.
  if (auto* http = std::get_if<HealthCheckMethod::Http>(&method.form)) {
    co_return co_await check_http(http->endpoint, http->expected_status, instance, timeout);
  }
  if (auto* tcp = std::get_if<HealthCheckMethod::Tcp>(&method.form)) {
    co_return co_await check_tcp(tcp->port, instance, timeout);
  }
  if (auto* exec = std::get_if<HealthCheckMethod::Exec>(&method.form)) {
    co_return co_await check_exec(exec->command, exec->expected_exit_code, timeout);
  }
  // std::get throws for any other alternative, so a new kind of method needs its own branch above.
  const auto& log = std::get<HealthCheckMethod::LogPattern>(method.form);
  co_return co_await check_log_pattern(instance, log.pattern, log.indicates_health);
}

}  // namespace

// ---- Public helpers ---------------------------------------------------------------------------

nanoseconds check_timeout(const HealthCheckConfig& config) {
  return doc::parse_duration_or(config.timeout, kDefaultCheckTimeout);
}

std::string_view method_word(const HealthCheckMethod& method) {
  // Indexed by the position in the variant, so the words must stay in the order of its
  // alternatives, and a new alternative needs a word here.
  static constexpr std::string_view kWords[] = {"http", "tcp", "exec", "log_pattern"};
  return kWords[method.form.index()];
}

std::optional<std::string> health_check_url(const HealthCheckMethod& method, std::uint16_t port) {
  // Built by the same function that check_http uses, so the address shown is the one requested.
  if (auto* http = std::get_if<HealthCheckMethod::Http>(&method.form)) return http_url(port, http->endpoint);
  return std::nullopt;
}

std::string display_utc(UtcTime time) {
  using namespace std::chrono;
  // Rounding down instead of towards zero keeps the time of day and the fraction non-negative for
  // times before 1970 too.
  auto day = floor<days>(time);
  year_month_day date(day);
  hh_mm_ss clock(floor<seconds>(time) - day);
  auto fraction = (time - floor<seconds>(time)).count();
  std::string fraction_text;
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 250,000,000 ns gives ".250",
  // 1,500,000 gives ".001500", 1,500 gives ".000001500", and 0 adds nothing.
  if (fraction % 1'000'000 == 0) {
    if (fraction != 0) fraction_text = fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    fraction_text = fmt::format(".{:06}", fraction / 1'000);
  } else {
    fraction_text = fmt::format(".{:09}", fraction);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), fraction_text);
}

// ---- Probes -----------------------------------------------------------------------------------

asio::awaitable<Result<HealthStatus>> check_http(std::string endpoint,
                                                 std::optional<std::vector<std::uint16_t>> expected_status,
                                                 ServiceInstance instance, nanoseconds timeout) {
  auto& log = health_log();
  const std::string& service = instance.service.name;
  // Without a configured list just 200 passes. A list that is given but empty accepts no status at
  // all.
  const std::vector<std::uint16_t> accepted = expected_status.value_or(std::vector<std::uint16_t>{200});
  if (!instance.status.port) {
    log.warn("No HTTP endpoint configured for health check service={}", service);
    co_return HealthStatus::unhealthy(std::string(kNoHttpEndpoint));
  }
  const std::uint16_t port = *instance.status.port;
  const std::string url = http_url(port, endpoint);
  log.debug("Performing HTTP health check service={} url={}", service, url);

  auto client = build_probe_client(timeout);
  // A client that cannot be set up says nothing about the service, so it is an error and not a
  // verdict. A bad endpoint, checked below, makes the service unhealthy instead.
  if (!client) co_return OrchestratorError::from_http_error(client.error());
  auto failed = [&](std::string_view error) {
    log.error("HTTP health check failed service={} url={} error={}", service, url, error);
    return HealthStatus::unhealthy(request_failed(error));
  };
  auto target = probe_target(url, port, endpoint);
  if (!target) co_return failed(target.error());

  // Lives in the coroutine frame, so destroying the frame during the await below sets the flag and
  // on_progress ends the transfer.
  StopOnExit stop{std::make_shared<std::atomic<bool>>(false)};
  // The blocking call owns the handles: it may outlive this task when the check is abandoned.
  // (Built as a named object: g++ 12 mishandles temporaries inside a co_await expression.)
  std::shared_ptr<CURL> easy(std::move(client).value().release(), CurlEasyDeleter{});
  std::shared_ptr<CURLU> parsed(std::move(target).value().release(), CurlUrlDeleter{});
  auto request = [easy, parsed, flag = stop.flag] { return fetch_status(easy.get(), parsed.get(), flag); };
  // Dropping these references leaves the closure as the owner, so both handles live exactly as
  // long as the blocking call needs them, whatever happens to this coroutine.
  easy.reset();
  parsed.reset();
  auto answer = co_await async::run_blocking(std::move(request));

  if (answer.status) {
    long status = *answer.status;
    // Redirects were already followed, so this is the status of the last answer and not of the
    // first.
    if (std::find(accepted.begin(), accepted.end(), status) != accepted.end()) {
      log.info("HTTP health check passed service={} status_code={}", service, status);
      co_return HealthStatus::healthy();
    }
    log.warn("HTTP health check failed: unexpected status code service={} status_code={} expected={}", service,
             status, expected_codes(accepted));
    co_return HealthStatus::unhealthy(unexpected_status(status));
  }
  if (answer.timed_out) {
    log.error("HTTP health check timed out service={} url={} timeout_ms={}", service, url, whole_ms(timeout));
    co_return HealthStatus::unhealthy(std::string(kRequestTimedOut));
  }
  co_return failed(answer.error);
}

asio::awaitable<error_code> tcp_connect_probe(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint endpoint) {
  // Refused and unreachable ports come back as values for the verdict. Cancellation is thrown, so
  // that with_timeout and the caller can tell it from a connect failure.
  error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) rethrow_cancelled();
  co_return ec;
}

asio::awaitable<HealthStatus> check_tcp(std::optional<std::uint16_t> port, ServiceInstance instance,
                                        nanoseconds timeout) {
  auto& log = health_log();
  const std::string& service = instance.service.name;
  // A port set in the check wins over the port the instance reports, so a check can probe a
  // different one.
  auto probed = port ? port : instance.status.port;
  if (!probed) {
    log.warn("No TCP port configured for health check service={}", service);
    co_return HealthStatus::unhealthy(std::string(kNoTcpPort));
  }
  const std::string addr = fmt::format("127.0.0.1:{}", *probed);
  log.debug("Performing TCP health check service={} addr={}", service, addr);

  // Holds three results: empty after a time-out, a set error after a failed connect, and a clear
  // error_code after success.
  std::optional<error_code> outcome;
  std::string internal;
  try {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    // Connects to the IPv4 loopback address directly, so no name lookup takes part and the
    // time-out covers the connect alone.
    outcome = co_await async::with_timeout(
        tcp_connect_probe(socket, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), *probed)), timeout);
    // The socket closes here, before a byte is sent or received.
  } catch (const std::exception& e) {
    // Without this test, stopping the orchestrator's task would be recorded as an unhealthy
    // service.
    if (async::is_cancellation(std::current_exception())) throw;
    internal = e.what();
  }
  if (!internal.empty()) {
    log.error("TCP health check failed: spawn error service={} port={} error={}", service, *probed, internal);
    co_return HealthStatus::unhealthy(tcp_internal(internal));
  }
  if (!outcome) {
    log.error("TCP health check timed out service={} port={} timeout_ms={}", service, *probed, whole_ms(timeout));
    co_return HealthStatus::unhealthy(tcp_timed_out(*probed));
  }
  if (*outcome) {
    auto error = error_text(*outcome);
    log.warn("TCP health check failed: connection refused service={} port={} error={}", service, *probed, error);
    co_return HealthStatus::unhealthy(tcp_failed(*probed, error));
  }
  log.info("TCP health check passed service={} port={}", service, *probed);
  co_return HealthStatus::healthy();
}

asio::awaitable<HealthStatus> check_exec(std::vector<std::string> command, std::optional<std::int32_t> expected_exit_code,
                                         nanoseconds timeout) {
  auto& log = health_log();
  if (command.empty()) {
    log.warn("Empty command provided for exec health check");
    co_return HealthStatus::unhealthy(std::string(kNoCommand));
  }
  const std::string shown = debug_list(command);
  log.debug("Performing exec health check program={} args={}", command.front(), debug_list(command, 1));
  auto failed = [&](std::string_view error) {
    log.error("Exec health check failed: command error command={} error={}", shown, error);
    return HealthStatus::unhealthy(command_failed(error));
  };

  auto started = start_command(command);
  if (!started) co_return failed(started.error().message());
  // Declared outside the timed wait, so it survives the time-out and can still be killed. If this
  // coroutine is cancelled, its destructor does the killing.
  ProbeChild child(std::move(started).value());
  auto exit = co_await async::with_timeout(child.wait_for_exit(), timeout);
  // Two layers: the outer value is empty after a time-out, and the inner Result tells whether the
  // exit status could be obtained.
  if (!exit) {
    // The verdict waits until the killed child is reaped, so a repeatedly hanging command does not
    // pile up processes from check to check.
    co_await child.kill_and_reap();
    log.error("Exec health check timed out command={} timeout_ms={}", shown, whole_ms(timeout));
    co_return HealthStatus::unhealthy(std::string(kCommandTimedOut));
  }
  if (!*exit) co_return failed(exit->error().message());

  const std::int32_t expected = expected_exit_code.value_or(0);
  const std::int32_t actual = exit_code_of(exit->value());
  if (actual == expected) {
    log.info("Exec health check passed command={} exit_code={}", shown, actual);
    co_return HealthStatus::healthy();
  }
  log.warn("Exec health check failed: unexpected exit code command={} expected={} actual={}", shown, expected, actual);
  co_return HealthStatus::unhealthy(unexpected_exit(actual, expected));
}

asio::awaitable<Result<HealthStatus>> check_log_pattern(ServiceInstance instance, std::string pattern,
                                                        bool indicates_health) {
  auto& log = health_log();
  const std::string& service = instance.service.name;
  log.debug("Performing log pattern health check service={} pattern={} indicates_health={}", service, pattern,
            indicates_health);

  RE2::Options options;
  // RE2 would otherwise write a bad pattern to its own log as well; the error is reported through
  // the verdict below.
  options.set_log_errors(false);
  RE2 re(pattern, options);
  // Tested before the log file is looked at, so a bad pattern is reported even while the service
  // has no log yet.
  if (!re.ok()) {
    log.error("Invalid regex pattern for log health check service={} pattern={} error={}", service, pattern, re.error());
    co_return HealthStatus::unhealthy(invalid_pattern(re.error()));
  }

  if (!instance.status.stdout_path) {
    log.debug("No stdout log path configured for pattern health check service={}", service);
    co_return HealthStatus::unhealthy(std::string(kNoLogFile));
  }
  const std::filesystem::path path = *instance.status.stdout_path;
  struct stat st {};
  // A path that cannot be examined at this point makes the service unhealthy. If the file becomes
  // unreadable after this, read_log_tail returns an error and no verdict is given.
  if (::stat(path.c_str(), &st) != 0) {
    log.debug("Log file not found for pattern health check service={} log_path={}", service, shown_path(path));
    co_return HealthStatus::unhealthy(std::string(kLogFileNotFound));
  }

  // The closure takes a copy of the path, because the read may go on after this coroutine is gone.
  auto read = [path] { return read_log_tail(path); };
  auto tail = co_await async::run_blocking(std::move(read));
  if (!tail) co_return std::move(tail).error();

  bool found = false;
  // The lines are views into the tail, which stays alive through the loop. Limiting both bytes and
  // lines lets old entries drop out, so a past match stops counting once enough has been logged
  // after it.
  for (std::string_view line : last_lines(*tail, kLogWindowLines)) {
    if (line_matches(line, re)) {
      found = true;
      break;
    }
  }
  // Covers both meanings: a pattern that indicates health must be found, and one that indicates
  // failure must be absent. An empty log therefore fails the first kind and passes the second.
  if (found == indicates_health) {
    log.info("Log pattern health check passed service={} pattern={} pattern_found={}", service, pattern, found);
    co_return HealthStatus::healthy();
  }
  log.warn("Log pattern health check failed service={} pattern={} pattern_found={} indicates_health={}", service,
           pattern, found, indicates_health);
  co_return HealthStatus::unhealthy(indicates_health ? pattern_not_found(pattern) : pattern_found(pattern));
}

// ---- HealthChecker ----------------------------------------------------------------------------

asio::awaitable<Result<HealthInfo>> HealthChecker::perform_check(ServiceInstance instance,
                                                                 HealthCheckConfig config) const {
  const nanoseconds timeout = check_timeout(config);
  // The steady clock is unaffected by changes of the system time, unlike the UTC time stored in
  // the result.
  const auto started = std::chrono::steady_clock::now();
  Result<HealthStatus> outcome = co_await run_probe(instance, config.method, timeout);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  health_log().debug("Health check completed service={} method={} elapsed_ms={}", instance.service.name,
                     method_word(config.method), whole_ms(elapsed));
  // No HealthInfo is produced here, so a check that could not be carried out does not raise the
  // failure count.
  if (!outcome) co_return std::move(outcome).error();

  HealthInfo info;
  info.status = std::move(outcome).value();
  info.last_check = doc::utc_now();
  // Counted from the end of the check, so a slow probe pushes the next one back and checks of the
  // same service do not bunch up.
  info.next_check = next_check_time(config);
  const std::uint32_t previous = instance.status.health.consecutive_failures;
  // One healthy check clears the count, and an unhealthy one after 2 failures gives 3. At
  // UINT32_MAX it stays put, because wrapping to 0 would look like a recovery.
  info.consecutive_failures = info.status.is_healthy() ? 0 : (previous == UINT32_MAX ? previous : previous + 1);
  co_return info;
}

bool HealthChecker::is_check_due(const HealthInfo& health) const { return is_check_due(health, doc::utc_now); }

// The clock is a parameter, so the decision can be made for any given time; it is read once, and
// not at all when no next check is set.
bool HealthChecker::is_check_due(const HealthInfo& health, const UtcClock& clock) {
  auto& log = health_log();
  if (!health.next_check) {
    log.debug("No next_check time set, health check should be performed");
    return true;
  }
  const UtcTime next = *health.next_check;
  const UtcTime now = clock();
  // The exact moment counts as due.
  if (now >= next) {
    log.debug("Health check is due next_check={} now={}", display_utc(next), display_utc(now));
    return true;
  }
  // Rounded down for the log, so 900 ms left shows as 0 seconds although the check is not yet due.
  const std::int64_t seconds_until = std::chrono::duration_cast<std::chrono::seconds>(next - now).count();
  log.debug("Health check not yet due next_check={} now={} seconds_until={}", display_utc(next), display_utc(now),
            seconds_until);
  return false;
}

UtcTime HealthChecker::next_check_time(const HealthCheckConfig& config) const {
  return next_check_time(config, doc::utc_now());
}

UtcTime HealthChecker::next_check_time(const HealthCheckConfig& config, UtcTime now) {
  const nanoseconds interval = doc::parse_duration_or(config.interval, kDefaultCheckInterval);
  // Compares against the room left instead of adding first, since the sum could overflow. A huge
  // interval ends at the latest time that can be represented, which in effect means no further
  // check.
  if (interval > UtcTime::max() - now) return UtcTime::max();
  return now + interval;
}

}  // namespace orvanta::reconciler
