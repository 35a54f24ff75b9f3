// The orchestrator's HTTP client on libcurl: GET requests for manifests and service artifacts.
//
// Promises:
// - Only http and https are spoken, also on redirects; a redirect from https to http is refused.
//   Redirects are followed up to 10 times and the client's time limit covers the whole exchange,
//   from connecting to the last body byte of the final response. Certificates are verified.
// - Bodies are bounded: an answer larger than the caller's limit is refused, never held whole.
// - `download_to_file` streams into a temporary file beside the target and renames it into place
//   only after the whole body has arrived, so a cut or refused transfer leaves no file behind.
// - Failures carry fixed texts (OrchestratorError::network):
//     "Failed to download from '<url>': <cause>"   no final response (connect, TLS, time limit)
//     "HTTP <code> <reason> from '<url>'"           the final status is not 2xx
//     "Failed to read response from '<url>': <cause>"  the body could not be read to its end
//   A password inside the URL is shown as "***" in these texts and log lines also hide the query.
// - `DownloadQueue` gives transfers threads of their own (see there).
// All calls block the calling thread: run transfers on a DownloadQueue, short requests (manifests)
// on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace orvanta {

inline constexpr std::uint64_t kManifestBodyLimit = 10 * 1024 * 1024;
inline constexpr std::uint64_t kArtifactSizeLimit = std::uint64_t{4} * 1024 * 1024 * 1024;
inline constexpr std::chrono::seconds kDownloadTimeout{300};
inline constexpr int kMaxRedirects = 10;

struct HttpClientOptions {
  // Bounds one whole request, redirects and body included.
  std::chrono::nanoseconds timeout{kDownloadTimeout};
  // Sent only when given; by default requests carry no User-Agent.
  std::optional<std::string> user_agent;
  // Trust anchors to use instead of the system's bundle (a private certificate authority).
  std::optional<std::filesystem::path> ca_file;
};

// A cheap-to-copy handle; copies share one connection cache. Requests through one client are
// served one after the other.
class HttpClient {
 public:
  const HttpClientOptions& options() const;
  std::chrono::nanoseconds timeout() const { return options().timeout; }

  struct State;

 private:
  explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend Result<HttpClient> create_http_client(HttpClientOptions options);
  friend State& client_state(const HttpClient& client);

  std::shared_ptr<State> state_;
};

// A failure is a Network error "Failed to create HTTP network client: <cause>".
Result<HttpClient> create_http_client(HttpClientOptions options);
Result<HttpClient> create_http_client(std::chrono::nanoseconds timeout);
// create_http_client with the 300-second limit used for artifacts.
Result<HttpClient> create_download_client();

struct RequestOptions {
  // Default: kManifestBodyLimit into memory, kArtifactSizeLimit into a file.
  std::optional<std::uint64_t> max_body_bytes;
  // A stop request ends the transfer early with a Network error.
  std::stop_token stop;
};

struct HttpResponse {
  int status = 0;
  std::string effective_url;
  // Headers of the final response in arrival order, names lower-cased.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;  // empty when absent
  std::string body;

  const std::string* header(std::string_view lower_name) const;
};

// GET into memory (at most kManifestBodyLimit bytes unless the options say otherwise).
// A status outside 200..299 is an error (see the texts above).
Result<HttpResponse> http_get(const HttpClient& client, std::string_view url, const RequestOptions& options = {});

// GET a text document (a manifest): bounded to max_body_bytes, decoded as decode_text does.
Result<std::string> fetch_text(const HttpClient& client, std::string_view url,
                               std::uint64_t max_body_bytes = kManifestBodyLimit);

// GET into `destination` (replaced if present). On failure nothing is left at `destination` or
// beside it. Network failures carry the texts above; a local write failure is an Io error.
Result<void> download_to_file(const HttpClient& client, std::string_view url,
                              const std::filesystem::path& destination, const RequestOptions& options = {});

// Runs long transfers on threads of its own, never on the runtime's blocking pool, so that a
// stalled artifact server cannot hold the threads that markers, /proc scans and the API need.
// At most `max_parallel` jobs run at once; the others wait in order of submission. Threads exist
// only while there is work (at most `max_parallel`, named "orvanta-dl").
// Every submitted job runs exactly once. abort_all() requests a stop of every job submitted so
// far, running or queued (queued ones then start with the stop already requested), so jobs that
// honour their token, as download_to_file does within about a second, end at once; later jobs
// run normally. The destructor aborts and waits for every thread.
class DownloadQueue {
 public:
  using Job = std::function<void(std::stop_token)>;

  explicit DownloadQueue(std::size_t max_parallel);
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  // Throws std::system_error when no thread can be started and none is running.
  void submit(Job job);
  void abort_all();

  std::size_t max_parallel() const { return max_parallel_; }
  // Jobs running and waiting right now.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct State;
  std::size_t max_parallel_;
  std::unique_ptr<State> state_;
};

// The text a download failure is recorded with: the display text of a Network error
// ("Network error: HTTP 404 Not Found from '...'"), the bare system text of a local write error.
std::string download_failure_text(const OrchestratorError& error);

// Decodes a body as UTF-8 text, undecodable bytes replaced by U+FFFD. The encoding is the one a
// leading byte-order mark names (UTF-8, UTF-16LE, UTF-16BE; the mark is dropped), else the
// charset parameter of the Content-Type value, else UTF-8.
std::string decode_text(std::string_view body, std::string_view content_type);

// The standard reason phrase of a status code, "<unknown status code>" for codes without one.
std::string_view reason_phrase(int status);

// The URL for log lines: user information and query replaced by "***", fragment dropped.
std::string redact_url(std::string_view url);

// The path of an http or https URL as it would be requested (dot segments resolved, still
// percent-encoded, without query or fragment); nothing for any other text.
std::optional<std::string> http_url_path(std::string_view url);

}  // namespace orvanta
