/*
 * Checks the reconciler's settings and prepares its two directories. validate() goes from text
 * checks to directory creation to write probes and returns the first failure, so a later step can
 * rely on the earlier ones. The texts themselves stay unparsed; interval() and forced_timeout()
 * parse them anew on each call.
 */
#include "reconciler/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "async/task.h"
#include "document/duration.h"
#include "reconciler/types.h"

namespace orvanta::reconciler {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

namespace {

// Creates `dir` and every missing parent with mode 0700. Returns 0 or the errno of the failure.
int create_private_directories(const fs::path& dir) {
  // Filled deepest first, then created in reverse: with only /a present, /a/b/c collects /a/b/c
  // and /a/b, and /a/b is made first.
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return errno;
    missing.push_back(p);
    // The root is its own parent, so without this the walk would not end there; a relative path
    // ends at the empty parent instead.
    if (p == p.parent_path()) break;
  }
  // An empty path skips the loop and would otherwise count as success.
  if (dir.empty()) return ENOENT;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the directory between the stat and
    // this call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

Result<void> ensure_directory(const fs::path& dir, std::string_view what) {
  struct stat st {};
  // Tests existence only and leaves the mode alone; a regular file passes here, and the open in
  // probe_writable() then fails on it.
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (int err = create_private_directories(dir)) {
    return OrchestratorError::file_system(dir,
                                          fmt::format("Failed to create {} directory: {}", what, os_error_text(err)));
  }
  return {};
}

// Writes "test" into <dir>/.orvanta_test (created or truncated) and removes it again.
Result<void> probe_writable(const fs::path& dir, std::string_view what) {
  const fs::path probe = dir / kWritableProbeFile;
  auto not_writable = [&](int err) {
    return OrchestratorError::file_system(dir,
                                          fmt::format("{} directory is not writable: {}", what, os_error_text(err)));
  };
  // O_NOFOLLOW makes a symbolic link at the probe's name an error, so O_TRUNC cannot empty the
  // file it points to.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return not_writable(errno);
  static constexpr char kContent[] = "test";
  ssize_t written = ::write(fd, kContent, 4);
  // errno is saved before close() can overwrite it. A short write, say 2 of 4 bytes, sets no errno
  // and is reported as EIO.
  int write_err = written < 0 ? errno : (written != 4 ? EIO : 0);
  int close_err = ::close(fd) != 0 ? errno : 0;
  if (write_err) return not_writable(write_err);
  // Some file systems report a failed write only at close, so this counts as not writable too.
  if (close_err) return not_writable(close_err);
  if (::unlink(probe.c_str()) != 0) {
    return OrchestratorError::file_system(dir, "Failed to remove test file: " + os_error_text(errno));
  }
  return {};
}

}  // namespace

std::string ReconcilerConfig::debug_string() const {
  return fmt::format(
      "ReconcilerConfig {{ reconcile_interval: {}, data_dir: {}, cache_dir: {}, max_parallel_downloads: {}, "
      "forced_shutdown_timeout: {} }}",
      debug_quote(reconcile_interval), debug_quote(data_dir.native()), debug_quote(cache_dir.native()),
      max_parallel_downloads, debug_quote(forced_shutdown_timeout));
}

Result<void> ReconcilerConfig::validate() const {
  if (auto parsed = doc::parse_duration(reconcile_interval); !parsed) {
    return OrchestratorError::config(
        fmt::format("Invalid reconcile_interval '{}': {}", reconcile_interval, parsed.error()));
  }
  if (auto parsed = doc::parse_duration(forced_shutdown_timeout); !parsed) {
    return OrchestratorError::config(
        fmt::format("Invalid forced_shutdown_timeout '{}': {}", forced_shutdown_timeout, parsed.error()));
  }
  if (max_parallel_downloads == 0) {
    return OrchestratorError::config("max_parallel_downloads must be greater than 0");
  }
  if (auto made = ensure_directory(data_dir, "data"); !made) return made;
  if (auto made = ensure_directory(cache_dir, "cache"); !made) return made;
  // Capitalised, unlike the "data" above, because here the word begins the message.
  if (auto probed = probe_writable(data_dir, "Data"); !probed) return probed;
  return probe_writable(cache_dir, "Cache");
}

// A plain function returning run_blocking's awaitable: the copy of the settings lives in the job.
boost::asio::awaitable<Result<void>> ReconcilerConfig::validate_async() const {
  return async::run_blocking([config = *this] { return config.validate(); });
}

nanoseconds ReconcilerConfig::interval() const {
  // The fallback repeats the member's default text "5s"; keep the two equal when changing either.
  return doc::parse_duration_or(reconcile_interval, std::chrono::seconds(5));
}

nanoseconds ReconcilerConfig::forced_timeout() const {
  return doc::parse_duration_or(forced_shutdown_timeout, std::chrono::seconds(30));
}

}  // namespace orvanta::reconciler
