#include "manifest/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "document/utf8.h"
#include "utils/downloader.h"
#include "utils/logging.h"
#include "utils/platform.h"

namespace orvanta::manifest {

namespace {

spdlog::logger& log() { return logging::logger("orvanta::manifest::manifest"); }

OrchestratorError read_failure(std::string_view path, std::string_view cause) {
  return OrchestratorError::file_system(std::filesystem::path(path), fmt::format("Failed to read manifest file: {}", cause));
}

// Reads a regular file of at most kManifestSizeLimit bytes of UTF-8 into `data`; on failure
// returns the cause.
std::optional<std::string> read_bounded(std::string_view path, std::string& data) {
  // The system would read the path only up to a NUL, which names another file.
  if (path.find('\0') != std::string_view::npos) return std::string("file name contained an unexpected NUL byte");
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  platform::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return os_error_text(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error_text(errno);
  if (S_ISDIR(st.st_mode)) return os_error_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  const std::string too_large = fmt::format("file is larger than the limit of {} bytes", kManifestSizeLimit);
  if (static_cast<std::uint64_t>(st.st_size) > kManifestSizeLimit) return too_large;
  data.reserve(static_cast<std::size_t>(st.st_size));

  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (got == 0) break;
    // The size from fstat may be stale; the limit applies to what is actually read.
    if (data.size() + static_cast<std::size_t>(got) > kManifestSizeLimit) return too_large;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  if (!doc::is_valid_utf8(data)) return std::string("stream did not contain valid UTF-8");
  return std::nullopt;
}

// The URL as a log line shows it: as given, unless it carries user information, a query or a
// fragment, which may hold secrets.
std::string logged_url(std::string_view url) {
  if (url.find_first_of("@?#") == std::string_view::npos) return std::string(url);
  return redact_url(url);
}

// A time limit as a duration text: "3s", "1.5s", "500ms".
std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms >= 1000) {
    std::string fraction = fmt::format("{:03}", ms % 1000);
    while (fraction.back() == '0') fraction.pop_back();
    return fmt::format("{}.{}s", ms / 1000, fraction);
  }
  return fmt::format("{}ms", ms);
}

}  // namespace

Result<Manifest> read_manifest_from_file(std::string_view path) {
  log().info("Loading manifest from file: {}", path);
  std::string text;
  if (auto cause = read_bounded(path, text)) return read_failure(path, *cause);
  auto manifest = Manifest::parse(text);
  if (!manifest) return manifest;
  manifest->source = std::string(path);
  return manifest;
}

Result<Manifest> read_manifest_from_url(std::string_view url, std::chrono::milliseconds timeout) {
  log().info("Loading manifest from URL: {} (timeout: {})", logged_url(url), duration_text(timeout));
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return OrchestratorError::config("URL must start with http:// or https://");
  }
  auto client = create_http_client(timeout);
  if (!client) return std::move(client).error();
  auto text = fetch_text(*client, url, kManifestSizeLimit);
  if (!text) return std::move(text).error();
  auto manifest = Manifest::parse(text.value());
  if (!manifest) return manifest;
  manifest->source = std::string(url);
  return manifest;
}

}  // namespace orvanta::manifest
