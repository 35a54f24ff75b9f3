/*
 * Fetches http and https URLs with libcurl into memory or a file, runs download jobs on a bounded
 * number of threads, and prepares bodies and URLs for use as text. Both kinds of fetch go through
 * perform_get, which follows redirects itself and passes a successful body to a sink from curl's
 * callbacks. A client has one easy handle, so its mutex lets one request run at a time. A file
 * fetch writes a temporary file that replaces the destination only at commit, after the transfer
 * has succeeded. The queue knows nothing of HTTP: it hands each job a stop token and runs it.
 */
#include "utils/downloader.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/unistr.h>

#include "utils/curl_library.h"
#include "utils/logging.h"
#include "utils/http_status.h"

namespace orvanta {

namespace {

constexpr std::string_view kLogTarget = "orvanta::utils::downloader";

spdlog::logger& log() { return logging::logger(kLogTarget); }

constexpr std::string_view kCancelled = "the transfer was cancelled";

std::string failed_to_download(std::string_view url, std::string_view cause) {
  return fmt::format("Failed to download from '{}': {}", url, cause);
}

std::string failed_to_read(std::string_view url, std::string_view cause) {
  return fmt::format("Failed to read response from '{}': {}", url, cause);
}

std::string bad_status(int status, std::string_view url) {
  return fmt::format("HTTP {} {} from '{}'", status, reason_phrase(status), url);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 would give where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Line ends are stripped only at the back. The "\r\n" that closes a header block thus becomes
// empty, which is how on_header recognises it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct CurlUrl {
  // Stays null when libcurl is unusable, and the methods check for that, so an object can be made
  // without the library.
  CURLU* handle = curl_usable() ? libcurl().url() : nullptr;
  ~CurlUrl() {
    if (handle) libcurl().url_cleanup(handle);
  }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  bool parse(std::string_view url) { return parse_code(url) == CURLUE_OK; }
  CURLUcode parse_code(std::string_view url) {
    // Stands for a missing library as well as a failed allocation. A caller that wants the real
    // reason asks curl_usable() first, as unusable_url does.
    if (!handle) return CURLUE_OUT_OF_MEMORY;
    return libcurl().url_set(handle, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  std::optional<std::string> get(CURLUPart part) const {
    if (!handle) return std::nullopt;
    char* value = nullptr;
    // An absent part is reported by curl as an error, so nullopt also means "this URL has no such
    // part"; the password tests rely on it. The returned text belongs to curl and has to be
    // released with curl's own free after copying.
    if (libcurl().url_get(handle, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    libcurl().free(value);
    return out;
  }
  void set(CURLUPart part, const char* value) {
    if (handle) libcurl().url_set(handle, part, value, 0);
  }
  std::string text() const { return get(CURLUPART_URL).value_or(""); }
};

// The URL as error texts show it: unchanged unless it carries a password.
std::string shown_url(std::string_view url) {
  if (url.find('@') == std::string_view::npos) return std::string(url);
  if (!curl_usable()) return redact_url(url);  // cannot take it apart: hide all user information
  CurlUrl u;
  if (!u.parse(url) || !u.get(CURLUPART_PASSWORD)) return std::string(url);
  u.set(CURLUPART_PASSWORD, "***");
  return u.text();
}

// Why a URL may not be requested, or nothing when its scheme is http or https.
std::optional<std::string> unusable_url(std::string_view url, std::string& scheme) {
  if (!curl_usable()) return libcurl().failure;
  CurlUrl u;
  if (CURLUcode code = u.parse_code(url); code != CURLUE_OK) {
    if (code == CURLUE_BAD_SCHEME || code == CURLUE_NO_SCHEME) return "unsupported or missing URL scheme (only http and https)";
    return fmt::format("invalid URL: {}", libcurl().url_strerror(code));
  }
  // Set even when the scheme is then refused, but left untouched when parsing fails. perform_get
  // uses the difference to choose its text for a refused redirect.
  scheme = lower(u.get(CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") return "unsupported or missing URL scheme (only http and https)";
  return std::nullopt;
}

// Sockets are opened close-on-exec so that a process spawned meanwhile never inherits one.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Setting the flag in the socket call leaves no moment in which another thread could fork and
  // exec with the descriptor still inheritable.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

struct HttpClient::State {
  HttpClientOptions options;
  std::mutex mutex;  // one request at a time on the handle below
  CURL* easy = nullptr;

  ~State() {
    if (easy) libcurl().easy_cleanup(easy);
  }
};

HttpClient::State& client_state(const HttpClient& client) { return *client.state_; }

const HttpClientOptions& HttpClient::options() const { return state_->options; }

Result<HttpClient> create_http_client(HttpClientOptions options) {
  if (!curl_usable()) {
    return with_error_context(Result<HttpClient, std::string>(libcurl().failure), "Failed to create HTTP network client");
  }
  // Must follow the curl_usable() test, since it calls through the table, and precede easy_init.
  curl_global_init_once();
  auto state = std::make_shared<HttpClient::State>();
  state->options = std::move(options);
  state->easy = libcurl().easy_init();
  if (!state->easy) {
    return with_error_context(Result<HttpClient, std::string>(std::string("the HTTP library could not be initialised")),
                              "Failed to create HTTP network client");
  }
  return HttpClient(std::move(state));
}

Result<HttpClient> create_http_client(std::chrono::nanoseconds timeout) {
  HttpClientOptions options;
  options.timeout = timeout;
  return create_http_client(std::move(options));
}

Result<HttpClient> create_download_client() { return create_http_client(kDownloadTimeout); }

// The comparison is exact, so the name must be given in lower case, as on_header stores them. With
// repeated headers the first one wins. The pointer refers into `headers` and lasts only while that
// is unchanged.
const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

namespace {

// Where the body of a successful final response goes.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Returns 0 on success, else an errno value.
  virtual int write(const char* data, std::size_t size) = 0;
};

// Grows the string without a limit of its own; on_body checks the size before each write.
class StringSink final : public BodySink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  int write(const char* data, std::size_t size) override {
    out_.append(data, size);
    return 0;
  }

 private:
  std::string& out_;
};

// A temporary file beside the destination, opened on the first byte of a successful body;
// removed unless committed.
class TempFileSink final : public BodySink {
 public:
  explicit TempFileSink(std::filesystem::path destination) : destination_(std::move(destination)) {}
  ~TempFileSink() override { discard(); }

  // Does nothing when the file is already open, so write() and commit() can both call it. The file
  // is created in the destination's own directory because rename cannot cross file systems.
  int open() {
    if (fd_ >= 0) return 0;
    auto dir = destination_.parent_path();
    temp_ = (dir.empty() ? std::filesystem::path(".") : dir) / ".download-XXXXXX";
    std::string name = temp_.native();
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
      int err = errno;
      // Without this, discard() would try to unlink the unfilled name template.
      temp_.clear();
      return err;
    }
    // mkostemp replaced the X characters in `name`, so this is the real file name that commit()
    // and discard() need.
    temp_ = name;
    return 0;
  }

  int write(const char* data, std::size_t size) override {
    if (int err = open()) return err;
    while (size > 0) {
      // write may take fewer bytes than offered: if 10000 of 16384 are accepted, the next round
      // offers the remaining 6384. A signal before any byte was written only repeats the call.
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return 0;
  }

  // Flushes the file to disk and moves it over the destination.
  int commit() {
    // An empty body never reaches write(), so the file is created here and the destination becomes
    // an empty file.
    if (int err = open()) return err;
    // The data is flushed before the rename, so the destination's name does not move to a file
    // whose contents are still unwritten.
    if (fdatasync(fd_) != 0) return errno;
    // The descriptor is given up before close, so discard() cannot close it a second time if close
    // fails. `temp_` stays set until the rename has succeeded, so a failure on the way still
    // removes the file.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return errno;
    if (std::rename(temp_.c_str(), destination_.c_str()) != 0) return errno;
    temp_.clear();
    return 0;
  }

  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::filesystem::path destination_;
  std::filesystem::path temp_;
  int fd_ = -1;
};

// The state of one hop (one request/response exchange) shared with curl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  std::uint64_t max_body = 0;
  std::stop_token stop;

  bool headers_complete = false;  // the final response's header block has been read
  // Stays 0 until a final header block is complete, so success() and redirect() are both false
  // before that.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t body_bytes = 0;
  bool status_rejected = false;  // body of a non-2xx answer: transfer ended on purpose
  bool too_large = false;
  int local_errno = 0;

  bool success() const { return status >= 200 && status < 300; }
  bool redirect() const { return status >= 300 && status < 400; }
};

// curl calls this once per header line, including the status line and the blank line that ends a
// block. Returning anything but the line's size ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // a new response begins (1xx, a redirect, the final one)
    ex.headers.clear();
    ex.headers_complete = false;
    return line.size();
  }
  if (trim(line).empty()) {
    long code = 0;
    libcurl().easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim 1xx answers are passed over; the next status line clears what they brought.
    if (code >= 200) {
      ex.status = code;
      ex.headers_complete = true;
      std::uint64_t length = 0;
      for (const auto& [name, value] : ex.headers) {
        // A missing, malformed or overflowing length leaves 0 and so refuses nothing here. on_body
        // still counts the bytes that really arrive.
        if (name == "content-length") std::from_chars(value.data(), value.data() + value.size(), length);
      }
      if (ex.success() && length > ex.max_body) {
        ex.too_large = true;
        return 0;  // ends the transfer before any body byte is read
      }
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // "Content-Type: text/yaml" is kept as "content-type" and "text/yaml"; only the name is
    // lower-cased.
    ex.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::size_t n = size * count;
  if (!ex.success()) {
    // Accepting the bytes lets the exchange end with CURLE_OK, which perform_get requires before
    // it follows a redirect.
    if (ex.redirect()) return n;  // a redirect's body is dropped
    ex.status_rejected = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // `body_bytes` never exceeds `max_body`, so the subtraction cannot wrap, whereas adding `n` to
  // the count could. With a limit of 100 and 90 received, a chunk of 10 fits and one of 11 is
  // refused.
  if (n > ex.max_body - ex.body_bytes) {
    ex.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex.body_bytes += n;
  if (int err = ex.sink->write(data, n)) {
    ex.local_errno = err;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  // A non-zero result makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // perform_get turns into the cancellation text.
  return ex.stop.stop_requested() ? 1 : 0;
}

struct Outcome {
  int status = 0;
  std::string effective_url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Runs a GET with redirects followed by hand, so that every hop's scheme is checked before
// it is requested. The body of the final 2xx response goes to `sink`.
Result<Outcome> perform_get(const HttpClient& client, std::string_view url, BodySink& sink, const RequestOptions& options,
                            std::uint64_t max_body) {
  auto& state = client_state(client);
  // Error texts name the URL the caller asked for, even when a later hop fails.
  const std::string shown = shown_url(url);
  // Held across all hops. The clock starts after it is taken, so waiting for another request on
  // this client does not use up the timeout.
  std::lock_guard lock(state.mutex);
  CURL* easy = state.easy;

  const auto timeout = std::max<std::chrono::nanoseconds>(state.options.timeout, std::chrono::milliseconds(1));
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timeout;

  std::string current(url);
  std::string current_scheme;
  if (auto why = unusable_url(current, current_scheme)) return OrchestratorError::network(failed_to_download(shown, *why));
  if (options.stop.stop_requested()) return OrchestratorError::network(failed_to_download(shown, kCancelled));

  for (int hop = 0;; ++hop) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
      return OrchestratorError::network(failed_to_download(shown, fmt::format("Operation timed out after {} milliseconds", elapsed)));
    }
    // Each hop gets only the time that is left: 18000 ms when 12 s of 30 s are gone. Rounding up
    // matters, because 0.4 ms cut down to 0 would mean "no timeout" to curl.
    auto remaining_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();

    Exchange ex;
    ex.easy = easy;
    ex.sink = &sink;
    ex.max_body = max_body;
    ex.stop = options.stop;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Clears the previous request's options, which still point to an Exchange and an error buffer
    // that no longer exist. Open connections survive a reset and can be reused by the next hop.
    libcurl().easy_reset(easy);
    libcurl().easy_setopt(easy, CURLOPT_URL, current.c_str());
    libcurl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    libcurl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    libcurl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // curl must not follow redirects itself, or the scheme and downgrade checks below would be
    // bypassed.
    libcurl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which is needed in a process with several
    // threads.
    libcurl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    libcurl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    libcurl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining_ms));
    libcurl().easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    libcurl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
    libcurl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    libcurl().easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    libcurl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    libcurl().easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    if (options.stop.stop_possible()) {
      libcurl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
      libcurl().easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
      // curl calls the progress function only when NOPROGRESS is off.
      libcurl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    if (state.options.user_agent) libcurl().easy_setopt(easy, CURLOPT_USERAGENT, state.options.user_agent->c_str());
    if (state.options.ca_file) libcurl().easy_setopt(easy, CURLOPT_CAINFO, state.options.ca_file->c_str());

    log().debug("HTTP GET {}", redact_url(current));
    CURLcode rc = libcurl().easy_perform(easy);

    // Tested before `rc`: a failed local write or an exceeded limit reaches curl only as a generic
    // callback error, and the Exchange knows the real cause.
    if (ex.local_errno) return OrchestratorError::io(ex.local_errno);
    if (ex.too_large) {
      return OrchestratorError::network(
          failed_to_read(shown, fmt::format("response body exceeds the limit of {} bytes", max_body)));
    }
    std::string cause = error_buffer[0] ? std::string(error_buffer) : std::string(libcurl().easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK && options.stop.stop_requested()) cause = kCancelled;

    if (ex.headers_complete && ex.redirect() && rc == CURLE_OK) {
      char* location = nullptr;
      // curl gives the target already resolved to an absolute URL, or null when the answer names
      // none. A 3xx without a target falls through and is reported as a bad status.
      libcurl().easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
      if (location) {
        // `hop` is 0 for the first request, so hop + 1 numbers the redirect about to be followed.
        // With a limit of 3, those at hops 0, 1 and 2 are followed and the one at hop 3 is
        // refused.
        if (hop + 1 > kMaxRedirects) {
          return OrchestratorError::network(failed_to_download(shown, fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
        }
        // The text behind `location` belongs to the handle, so it is copied before the handle is
        // used again.
        std::string next(location);
        std::string next_scheme;
        if (auto why = unusable_url(next, next_scheme)) {
          return OrchestratorError::network(failed_to_download(
              shown, next_scheme.empty() ? "redirect refused: " + *why
                                         : fmt::format("redirect to a URL with scheme '{}' refused (only http and https)", next_scheme)));
        }
        // Compared with the previous hop, not the first URL: http to https is allowed, but after
        // that step there is no way back to http.
        if (current_scheme == "https" && next_scheme == "http") {
          return OrchestratorError::network(failed_to_download(shown, "redirect from https to http refused"));
        }
        log().debug("Following redirect {} to {}", ex.status, redact_url(next));
        current = std::move(next);
        current_scheme = std::move(next_scheme);
        continue;
      }
    }
    // Comes before the `rc` test because on_body ends the transfer of a rejected body on purpose;
    // the status, not the resulting write error, is what the caller should see.
    if (ex.headers_complete && !ex.success()) return OrchestratorError::network(bad_status(static_cast<int>(ex.status), shown));
    if (rc != CURLE_OK) {
      // A failure after the header block counts as one of reading the response, an earlier one as
      // one of downloading.
      return OrchestratorError::network(ex.headers_complete ? failed_to_read(shown, cause) : failed_to_download(shown, cause));
    }
    if (!ex.headers_complete) return OrchestratorError::network(failed_to_download(shown, "no response"));

    Outcome outcome;
    outcome.status = static_cast<int>(ex.status);
    outcome.effective_url = std::move(current);
    outcome.headers = std::move(ex.headers);
    return outcome;
  }
}

}  // namespace

Result<HttpResponse> http_get(const HttpClient& client, std::string_view url, const RequestOptions& options) {
  HttpResponse response;
  StringSink sink(response.body);
  auto outcome = perform_get(client, url, sink, options, options.max_body_bytes.value_or(kManifestBodyLimit));
  if (!outcome) return std::move(outcome).error();
  response.status = outcome->status;
  response.effective_url = std::move(outcome->effective_url);
  response.headers = std::move(outcome->headers);
  if (auto* type = response.header("content-type")) response.content_type = *type;
  return response;
}

Result<std::string> fetch_text(const HttpClient& client, std::string_view url, std::uint64_t max_body_bytes) {
  RequestOptions options;
  options.max_body_bytes = max_body_bytes;
  auto response = http_get(client, url, options);
  if (!response) return std::move(response).error();
  return decode_text(response->body, response->content_type);
}

Result<void> download_to_file(const HttpClient& client, std::string_view url, const std::filesystem::path& destination,
                              const RequestOptions& options) {
  TempFileSink sink(destination);
  // On any failure the sink's destructor removes the temporary file, and an existing destination
  // keeps its contents.
  auto outcome = perform_get(client, url, sink, options, options.max_body_bytes.value_or(kArtifactSizeLimit));
  if (!outcome) return std::move(outcome).error();
  if (int err = sink.commit()) return OrchestratorError::io(err);
  log().debug("Downloaded {} to {}", redact_url(url), destination.string());
  return {};
}

// ---- Download queue ---------------------------------------------------------------------------

struct DownloadQueue::State {
  struct Item {
    Job job;
    std::stop_token stop;
  };

  mutable std::mutex mutex;
  std::deque<Item> waiting;
  // Stopped by abort_all(); every job takes the token of the source current at its submission.
  std::stop_source batch;
  std::size_t workers = 0;  // threads alive
  std::size_t running = 0;  // jobs running
  std::vector<std::thread> threads;
  std::vector<std::thread::id> finished;  // threads that left their loop, to be joined

  void work() {
    pthread_setname_np(pthread_self(), "orvanta-dl");
    std::unique_lock lock(mutex);
    // This test and the decrement of `workers` after the loop happen under one hold of the lock.
    // submit() therefore never counts on a thread that has already decided to leave.
    while (!waiting.empty()) {
      Item item = std::move(waiting.front());
      waiting.pop_front();
      ++running;
      lock.unlock();
      // Runs without the lock, so that jobs can be submitted or aborted meanwhile. A job must not
      // throw: an exception leaving a thread's function ends the process.
      item.job(item.stop);
      item = {};  // the job's captures go before the count says it is done
      lock.lock();
      --running;
    }
    --workers;
    finished.push_back(std::this_thread::get_id());
  }

  // Joins the threads that have left their loop (they end right after). Called under the lock.
  void reap() {
    for (auto id : finished) {
      auto it = std::find_if(threads.begin(), threads.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it == threads.end()) continue;
      // Cannot deadlock although the lock is held: a thread lists its id as its last act under the
      // lock and never takes it again.
      it->join();
      threads.erase(it);
    }
    finished.clear();
  }
};

DownloadQueue::DownloadQueue(std::size_t max_parallel)
    : max_parallel_(std::max<std::size_t>(max_parallel, 1)), state_(std::make_unique<State>()) {}

// Waiting jobs are not dropped: the threads still run each one, with its token already stopped,
// and the destructor waits for them all. The final joins happen outside the lock because work()
// needs it to finish.
DownloadQueue::~DownloadQueue() {
  abort_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->reap();
    threads = std::move(state_->threads);
  }
  for (auto& thread : threads) thread.join();
}

void DownloadQueue::submit(Job job) {
  std::lock_guard lock(state_->mutex);
  state_->reap();
  state_->waiting.push_back({std::move(job), state_->batch.get_token()});
  // An idle thread (between two jobs) takes the job up; else a new one starts, up to the limit.
  const std::size_t idle = state_->workers - state_->running;
  // `waiting` already includes the new job. With two threads, one of them running a job, a single
  // waiting job is left to the idle thread; two waiting jobs start a third thread if the limit
  // allows.
  if (state_->workers >= max_parallel_ || idle >= state_->waiting.size()) return;
  try {
    // The new thread blocks on the lock until submit() returns, so it is listed and counted before
    // it can take a job or report itself finished.
    state_->threads.emplace_back([state = state_.get()] { state->work(); });
    ++state_->workers;
  } catch (const std::system_error&) {
    if (state_->workers > 0) return;  // a running thread takes the job up later
    // The lock has been held since the push, so the last entry is still this job. It is taken back
    // because no thread exists to run it, and the caller learns of the failure by the exception.
    state_->waiting.pop_back();
    throw;
  }
}

void DownloadQueue::abort_all() {
  std::lock_guard lock(state_->mutex);
  state_->batch.request_stop();
  // Jobs submitted later need a fresh source, since a stopped one can never be reset. Running and
  // waiting jobs keep tokens of the old source; this call does not wait for them.
  state_->batch = std::stop_source();
}

std::size_t DownloadQueue::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::size_t DownloadQueue::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

std::string download_failure_text(const OrchestratorError& error) {
  return error.kind() == OrchestratorError::Kind::Io ? error.message() : error.to_string();
}

namespace {

// The encoding a leading byte-order mark names, with the mark removed from `body`; null without one.
const char* take_byte_order_mark(std::string_view& body) {
  struct ByteOrderMark {
    std::string_view bytes;
    const char* charset;
  };
  static constexpr ByteOrderMark kMarks[] = {
      {"\xEF\xBB\xBF", "UTF-8"}, {"\xFF\xFE", "UTF-16LE"}, {"\xFE\xFF", "UTF-16BE"}};
  for (const auto& mark : kMarks) {
    if (body.starts_with(mark.bytes)) {
      body.remove_prefix(mark.bytes.size());
      return mark.charset;
    }
  }
  return nullptr;
}

// The charset parameter of a Content-Type value, lower-cased; empty when none is named.
std::string charset_parameter(std::string_view content_type) {
  // Parameters follow the media type: "text/yaml; charset=\"ISO-8859-1\"".
  std::string_view rest = content_type;
  // Each round drops the text up to the next semicolon and examines one parameter. The example
  // above yields "iso-8859-1"; parameters without "=" or with another name are passed over, and
  // the first charset wins.
  for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest.remove_prefix(semi + 1);
    std::string_view param = trim(rest.substr(0, rest.find(';')));
    auto eq = param.find('=');
    if (eq == std::string_view::npos || lower(trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    // The size test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return lower(value);
  }
  return {};
}

}  // namespace

std::string decode_text(std::string_view body, std::string_view content_type) {
  // A byte-order mark wins over the charset the Content-Type names.
  const char* marked = take_byte_order_mark(body);
  std::string charset = marked ? std::string(marked) : charset_parameter(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") charset = "UTF-8";

  // ICU takes a 32-bit signed length, so at most INT32_MAX bytes are decoded.
  auto length = static_cast<int32_t>(std::min<std::size_t>(body.size(), INT32_MAX));
  icu::UnicodeString text(body.data(), length, charset.c_str());
  if (text.isBogus()) text = icu::UnicodeString(body.data(), length, "UTF-8");  // unknown charset name
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string_view reason_phrase(int status) {
  std::string_view phrase = standard_reason_phrase(status);
  return phrase.empty() ? std::string_view("<unknown status code>") : phrase;
}

std::optional<std::string> http_url_path(std::string_view url) {
  CurlUrl u;
  std::string scheme;
  if (unusable_url(url, scheme) || !u.parse(url)) return std::nullopt;
  return u.get(CURLUPART_PATH).value_or("/");
}

std::string redact_url(std::string_view url) {
  CurlUrl u;
  if (!u.parse(url)) {
    // Not a URL we can take apart: keep only what precedes a query or user information.
    std::string_view head = url.substr(0, url.find_first_of("?#"));
    if (auto at = head.find('@'); at != std::string_view::npos) {
      auto scheme_end = head.find("://");
      std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
      return std::string(head.substr(0, start)) + "***@" + std::string(head.substr(at + 1));
    }
    return std::string(head);
  }
  if (u.get(CURLUPART_USER) || u.get(CURLUPART_PASSWORD)) {
    // A null value removes the part, so the result does not reveal whether there was a password.
    // The user name is hidden too, as it may itself be an access token.
    u.set(CURLUPART_PASSWORD, nullptr);
    u.set(CURLUPART_USER, "***");
  }
  if (u.get(CURLUPART_QUERY)) u.set(CURLUPART_QUERY, "***");
  u.set(CURLUPART_FRAGMENT, nullptr);
  return u.text();
}

}  // namespace orvanta
