#include "reconciler/controller.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/sync.h"
#include "async/task.h"
#include "document/duration.h"
#include "document/time.h"
#include "reconciler/static_server.h"
#include "utils/archive.h"
#include "utils/downloader.h"
#include "utils/logging.h"
#include "utils/platform.h"
#include "utils/rotating_file.h"

// g++ 12 inlines Asio's coroutine-frame allocator into a coroutine's ramp and then takes the
// frame's own operator delete for a mismatched one (a false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::reconciler {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using manifest::Service;
using std::chrono::nanoseconds;

struct ServiceController::StaticServers {
  async::AsyncRwLock lock;
  std::unordered_map<std::string, StaticServerHandle> map;
};

struct ServiceController::DownloadStates {
  async::AsyncRwLock lock;
  std::unordered_map<std::string, DownloadState> map;
};

namespace {

// ---- Texts ---------------------------------------------------------------------------------------

namespace msg {
// start
constexpr char kStarting[] = "Starting service: {}";
constexpr char kPortAvailable[] = "Port {} is available";
constexpr char kPortUsedByService[] = "Port {} is already in use by service '{}'";
constexpr char kPortUsedByUnknown[] = "Port {} is already in use by an unknown process";
constexpr char kNoBinary[] = "Binary service has no binary specified";
constexpr char kBinaryNotFound[] = "Binary '{}' not found";
constexpr char kBinaryOutside[] = "Binary '{}' must name a file inside the service's archive";
constexpr char kDataDirFailed[] = "Failed to create service data directory: {}";
constexpr char kSpawning[] = "Spawning process: {}";
constexpr char kSpawnFailed[] = "Failed to spawn process: {}";
constexpr char kStartedBinary[] = "Started binary service '{}' with PID {}";
constexpr char kStartingStatic[] = "Starting static HTTP server for '{}' on port {} at path '{}'";
constexpr char kStartedStatic[] = "Static service '{}' started successfully on port {}";
constexpr char kStarted[] = "Service '{}' started successfully";
constexpr char kUndoingStart[] = "Instance marker of service '{}' could not be saved, stopping what was started: {}";
constexpr char kRestarting[] = "Restarting service: {}";
// output capture
constexpr char kStdoutWriteFailed[] = "Failed to write to stdout log: {}";
constexpr char kStderrWriteFailed[] = "Failed to write to stderr log: {}";
// stop
constexpr char kStopping[] = "Stopping service: {}";
constexpr char kNoMarker[] = "Instance marker not found for service '{}'. Attempting graceful stop via port check.";
constexpr char kNoPortNoMarker[] = "Service '{}' has no port and no marker. Assuming already stopped.";
constexpr char kPortNotInUse[] = "Port {} not in use. Service '{}' appears already stopped.";
constexpr char kPortOwned[] = "Port {} is owned by PID {}. Stopping process for service '{}'";
constexpr char kStoppedNoMarker[] = "Service '{}' stopped successfully (no marker)";
constexpr char kStopTimeouts[] = "Stopping service '{}' with timeout: service={}, forced={}, effective={}";
constexpr char kShuttingDownStatic[] = "Shutting down static service '{}' on port {}";
constexpr char kNoStaticHandle[] = "No static server handle found for service '{}' (may have already been stopped)";
constexpr char kSignalFailed[] =
    "Failed to send shutdown signal to static server '{}' (server may have already exited)";
constexpr char kStaticClean[] = "Static server '{}' shut down cleanly";
constexpr char kStaticPanicked[] = "Static server '{}' task panicked: {}";
constexpr char kStaticTimedOut[] = "Static server '{}' shutdown timed out after {}";
constexpr char kPortReleasedFor[] = "Port {} successfully released for service '{}'";
constexpr char kPortNotReleased[] = "Port {} not released after stop: {}. Marker preserved for retry.";
constexpr char kStopped[] = "Service '{}' stopped successfully";
// kill
constexpr char kNameMismatch[] = "Process {} name '{}' doesn't match service '{}', skipping kill for safety";
constexpr char kStartMismatch[] =
    "Process {} started at {}, not when service '{}' was started ({}), skipping kill for safety";
constexpr char kOwnProcess[] = "Process {} is the orchestrator itself, skipping kill for service '{}'";
constexpr char kQueryFailed[] = "Failed to query process {}: {}";
// ports
constexpr char kPortReleased[] = "Port {} successfully released";
constexpr char kPortStillOwned[] = "Port {} not released after {} (still owned by PID {})";
constexpr char kPortStillUsed[] = "Port {} not released after {} (still used by a process that cannot be inspected)";
constexpr char kPortCheckError[] = "Error checking port {} ownership: {}";
constexpr char kPortVerifyTimedOut[] = "Port {} release verification timed out after {}";
// artifact cache and download
constexpr char kAlreadyExtracted[] = "Service '{}' already extracted at: {} (source hash: {})";
constexpr char kCompletedEarlier[] = "Service '{}' download completed earlier, returning path: {}";
constexpr char kCompletedForOtherSource[] =
    "Service '{}' download completed earlier for another source ({}), downloading the current one";
constexpr char kInProgress[] = "Service '{}' download already in progress, waiting";
constexpr char kFailedEarlier[] = "Service '{}' download failed earlier: {}, retrying";
constexpr char kCacheDirFailed[] = "Failed to create cache directory: {}";
constexpr char kDownloading[] = "Downloading service '{}' from: {}";
constexpr char kDownloadInProgress[] = "Download in progress";
constexpr char kDownloadStarted[] = "Download started in background";
constexpr char kDownloadFailed[] = "Download failed for service '{}': {}";
constexpr char kDownloaded[] = "Downloaded archive for service '{}' to: {}";
constexpr char kExtracting[] = "Extracting archive for service '{}'";
constexpr char kExtractionComplete[] = "Service '{}' download and extraction complete: {}";
constexpr char kExtractionFailed[] = "Extraction failed for service '{}': {}";
constexpr char kTaskFailed[] = "Download task failed: {}";
constexpr char kLocalArchiveMissing[] = "Local archive '{}' is not available: {}";
}  // namespace msg

spdlog::logger& log() {
  static spdlog::logger& logger = logging::logger("orvanta::reconciler::controller");
  return logger;
}

OrchestratorError service_error(const std::string& name, std::string message) {
  return OrchestratorError::service(name, std::move(message));
}

// ---- Small helpers -------------------------------------------------------------------------------

// Creates every missing directory of `dir` with mode 0700 (existing ones are left as they are).
std::error_code make_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::error_code(ENOTDIR, std::system_category());
      break;
    }
    if (errno != ENOENT) return std::error_code(errno, std::system_category());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::system_category());
  }
  return {};
}

// Whether anything exists at the path (symbolic links followed).
bool exists_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The source for log lines: URLs without their user information and query.
std::string source_for_log(std::string_view source) {
  if (!source.empty() && source.front() == '/') return std::string(source);
  return redact_url(source);
}

// A count of 1/scale units written in whole units with the fraction (digits places, trailing
// zeros dropped): 1500 ms with scale 1000 gives "1.5".
std::string decimal(std::int64_t value, std::int64_t scale, int digits) {
  std::string text = std::to_string(value / scale);
  std::int64_t fraction = value % scale;
  if (fraction == 0) return text;
  std::string fraction_digits = fmt::format("{:0{}}", fraction, digits);
  while (fraction_digits.back() == '0') fraction_digits.pop_back();
  return text + "." + fraction_digits;
}

// When the first health check of a new instance falls due: now plus the service's delay (zero
// when the text does not parse), the latest representable time when the sum is beyond it.
UtcTime first_check_time(std::string_view delay_text) {
  auto parsed = doc::parse_duration(delay_text);
  nanoseconds delay = parsed ? parsed.value() : nanoseconds::zero();
  if (delay < nanoseconds::zero()) delay = nanoseconds::zero();
  UtcTime now = doc::utc_now();
  if (delay > UtcTime::max() - now) return UtcTime::max();
  return now + delay;
}

// A fresh marker for a service about to be recorded; the caller adds the process or site.
InstanceMarker fresh_marker(const Service& service) {
  InstanceMarker marker;
  marker.service_name = service.name;
  marker.service_type = std::string(manifest::to_string(service.service_type()));
  marker.service_runtime_hash = service.runtime_hash();
  marker.health.next_check = first_check_time(service.health_check.delay);
  marker.created_at = doc::utc_now();
  marker.updated_at = doc::utc_now();
  return marker;
}

// ---- Port check ------------------------------------------------------------------------------------

// Whether a TCP listener can be bound to 0.0.0.0 at the port right now (bound and closed again).
// SO_REUSEADDR as servers use it, so connections lingering in TIME_WAIT do not count.
bool can_listen_on(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 1) == 0;
}

// The service a marker says holds the port, if any.
std::optional<std::string> port_claimant(const MarkerMap& markers, std::uint16_t port) {
  std::optional<std::string> claimant;
  for (const auto& [name, marker] : markers) {
    std::optional<std::uint16_t> claimed;
    if (marker.service_type == "binary" && marker.process) claimed = marker.process->port;
    if (marker.service_type == "static" && marker.static_info) claimed = marker.static_info->port;
    if (claimed == port) claimant = name;
  }
  return claimant;
}

// ---- Binary services: executable, spawn, output capture ----------------------------------------------

// The executable inside the extracted directory. `binary` must stay inside it: an absolute path or
// a ".." component would run a program the archive did not bring.
Result<fs::path> locate_executable(const std::string& name, const fs::path& extracted, const std::string& binary) {
  fs::path relative(binary);
  bool leaves = relative.empty() || relative.has_root_path();
  for (const auto& part : relative) leaves = leaves || part == "..";
  if (leaves) return service_error(name, fmt::format(msg::kBinaryOutside, binary));
  fs::path executable = extracted / relative;
  if (!exists_at(executable))
    return OrchestratorError::file_system(executable, fmt::format(msg::kBinaryNotFound, binary));
  return executable;
}

std::string command_debug(const platform::SpawnOptions& options) {
  std::string text = debug_quote(options.program.string());
  for (const auto& arg : options.args) text += " " + debug_quote(arg);
  return text;
}

// Removes the carriage return of every CR LF in a stream handed over in pieces, and ends the
// stream's last line with a line feed.
class LineEnds {
 public:
  std::string_view feed(std::string_view chunk) {
    out_.clear();
    if (chunk.empty()) return out_;
    seen_output_ = true;
    if (pending_cr_ && chunk.front() != '\n') out_ += '\r';
    pending_cr_ = false;
    while (!chunk.empty()) {
      auto cr = chunk.find('\r');
      if (cr == std::string_view::npos) {
        out_.append(chunk);
        break;
      }
      out_.append(chunk.substr(0, cr));
      if (cr + 1 == chunk.size()) {
        pending_cr_ = true;  // kept or dropped by the next piece
      } else if (chunk[cr + 1] != '\n') {
        out_ += '\r';
      }
      chunk.remove_prefix(cr + 1);
    }
    if (!out_.empty()) ends_with_newline_ = out_.back() == '\n';
    return out_;
  }

  // What the end of the stream adds: a carriage return held back, and a line feed after a last
  // line that has none.
  std::string_view finish() {
    out_.clear();
    if (pending_cr_) {
      out_ += '\r';
      ends_with_newline_ = false;
      pending_cr_ = false;
    }
    if (seen_output_ && !ends_with_newline_) out_ += '\n';
    ends_with_newline_ = true;
    return out_;
  }

 private:
  std::string out_;
  bool pending_cr_ = false;
  bool seen_output_ = false;
  bool ends_with_newline_ = false;
};

enum class OutputStream { Stdout, Stderr };

// Copies one output stream of a service into its log file, bytes as they come (only CR LF becomes
// LF). It never stops reading before the end of the stream: a write that fails is reported once
// and the output goes on being read, so the service never blocks on a full pipe or dies on a
// closed one; later writes are tried again (a full disk may have room again).
asio::awaitable<void> pipe_to_log(platform::UniqueFd pipe, RotatingFile writer, OutputStream stream) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor input(executor, pipe.release());
  std::vector<char> buffer(64 * 1024);
  LineEnds line_ends;
  bool failing = false;
  auto store = [&](std::string_view bytes) {
    if (bytes.empty()) return;
    auto written = writer.write(bytes);
    if (!written && !failing) {
      if (stream == OutputStream::Stdout) {
        log().warn(msg::kStdoutWriteFailed, written.error().message());
      } else {
        log().warn(msg::kStderrWriteFailed, written.error().message());
      }
    }
    failing = !written;
  };
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await input.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) store(line_ends.feed(std::string_view(buffer.data(), n)));
    if (ec == asio::error::operation_aborted) co_return;  // the runtime is shutting down
    if (ec) break;                                        // end of the stream, or a read error
  }
  store(line_ends.finish());
}

// Waits for the process to exit and reaps it; the outcome is not reported anywhere.
asio::awaitable<void> reap_child(platform::ChildProcess child) {
  if (child.pidfd() >= 0) {
    int pidfd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
    if (pidfd >= 0) {
      auto executor = co_await asio::this_coro::executor;
      asio::posix::stream_descriptor exited(executor, pidfd);
      boost::system::error_code ec;
      co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (!ec) {
        (void)child.try_wait();
        co_return;
      }
    }
  }
  // No pidfd: look for the exit now and then.
  for (;;) {
    auto status = child.try_wait();
    if (!status || *status) co_return;
    co_await async::sleep_for(std::chrono::milliseconds(500));
  }
}

// A spawned process whose output is being captured; the child handle keeps its pid from being
// reused until it is handed to reap_child.
struct Launched {
  ProcessInfo info;
  platform::ChildProcess child;
};

// Opens the two log writers, spawns the executable in the service data directory and starts the
// output pumps.
Result<Launched> launch_process(const Service& service, const fs::path& executable, const fs::path& dir,
                                const asio::any_io_executor& executor) {
  const auto& config = *service.config.as_binary();
  fs::path stdout_path = dir / "stdout.log";
  fs::path stderr_path = dir / "stderr.log";
  RotatingFile stdout_log(stdout_path, kLogMaxBytes, kLogMaxFiles);
  RotatingFile stderr_log(stderr_path, kLogMaxBytes, kLogMaxFiles);

  platform::SpawnOptions options;
  options.program = executable;
  options.args = config.args;
  options.env.assign(config.env.begin(), config.env.end());
  options.working_dir = dir;
  log().debug(msg::kSpawning, command_debug(options));
  auto child = platform::spawn_process(options);
  if (!child) return service_error(service.name, fmt::format(msg::kSpawnFailed, child.error().message()));
  const std::uint32_t pid = child->pid();
  log().info(msg::kStartedBinary, service.name, pid);

  async::spawn(executor, pipe_to_log(child->take_stdout(), std::move(stdout_log), OutputStream::Stdout));
  async::spawn(executor, pipe_to_log(child->take_stderr(), std::move(stderr_log), OutputStream::Stderr));

  ProcessInfo info;
  info.pid = pid;
  info.port = config.port;
  info.binary_path = executable;
  info.env = std::map<std::string, std::string>(config.env.begin(), config.env.end());
  info.args = config.args;
  info.started_at = doc::utc_now();
  info.stdout_path = std::move(stdout_path);
  info.stderr_path = std::move(stderr_path);
  return Launched{std::move(info), std::move(child).value()};
}

// ---- Kill ------------------------------------------------------------------------------------------------

// Whether the process's name belongs to the service: its image name, or the command name a
// script runs under, matched against the service's name or its executable's file name.
bool is_services_process(const std::string& image_name, const std::optional<platform::ProcStat>& stat,
                         const std::string& service_name, const std::optional<std::string>& executable_name) {
  std::vector<std::string_view> names{image_name};
  if (stat) names.push_back(stat->comm);
  for (auto name : names) {
    if (platform::image_name_matches(name, service_name)) return true;
    if (executable_name && platform::image_name_matches(name, *executable_name)) return true;
  }
  return false;
}

Result<void> kill_blocking(std::uint32_t pid, const std::string& service_name,
                           const ServiceController::ProcessIdentity& identity) {
  if (pid == static_cast<std::uint32_t>(::getpid())) {
    log().warn(msg::kOwnProcess, pid, service_name);
    return {};
  }
  if (platform::process_state(pid) == platform::ProcessState::Ended) return {};  // gone (or never a pid)
  auto image_name = platform::process_name(pid);
  auto stat = platform::read_proc_stat(pid);
  if (!image_name) {
    if (!platform::is_process_alive(pid)) return {};
    return OrchestratorError::service_control(fmt::format(msg::kQueryFailed, pid, "its name cannot be read"));
  }
  if (!is_services_process(*image_name, stat, service_name, identity.executable_name)) {
    log().warn(msg::kNameMismatch, pid, *image_name, service_name);
    return {};
  }
  if (identity.started_at) {
    auto started = platform::process_start_time(pid);
    auto recorded = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*identity.started_at);
    if (!started || *started - recorded > kProcessStartTolerance || recorded - *started > kProcessStartTolerance) {
      log().warn(msg::kStartMismatch, pid,
                 started ? doc::format_rfc3339(std::chrono::time_point_cast<nanoseconds>(*started)) : "an unknown time",
                 service_name, doc::format_rfc3339(*identity.started_at));
      return {};
    }
  }
  // The name is checked again once the process is pinned, so a pid reused meanwhile is left alone.
  auto report = platform::kill_process_tree(pid, std::string_view(*image_name));
  if (!report) return std::move(report).error();
  if (report->outcome == platform::KillOutcome::NameMismatch) {
    log().warn(msg::kNameMismatch, pid, report->image_name, service_name);
  }
  return {};
}

// Ends the tree of a process this controller has just spawned and not yet reaped (so its pid is
// still ours), then reaps it. The work runs to its end even when the caller gives up waiting.
asio::awaitable<void> undo_launch(Launched launched) {
  auto undo = [child = std::move(launched.child)]() mutable {
    (void)platform::kill_process_tree(child.pid());
    (void)child.wait();
  };
  co_await async::run_blocking(std::move(undo));
}

// ---- Ports ---------------------------------------------------------------------------------------------

struct PortHolder {
  bool in_use = false;
  std::optional<std::uint32_t> owner;
};

// Any live socket on the port; sockets nobody holds (TIME_WAIT) leave it free.
Result<PortHolder> port_holder(std::uint16_t port) {
  auto rows = platform::socket_rows_for_port(port);
  if (!rows) return std::move(rows).error();
  PortHolder holder;
  for (const auto& row : *rows) {
    if (row.inode == 0) continue;
    holder.in_use = true;
    if (!holder.owner && !row.owners.empty()) holder.owner = row.owners.front();
  }
  return holder;
}

// ---- Download task ---------------------------------------------------------------------------------------

struct DownloadJob {
  std::string name;
  std::string source;
  fs::path artifact_dir;
  fs::path extracted_dir;
};

// Fetches the archive unless it is there already, and unpacks it. Blocking; logs its events.
// A stop request ends the transfer or the unpacking early; nothing partial stays behind.
DownloadState fetch_and_unpack(const DownloadJob& job, std::stop_token stop) {
  auto located = archive_path_for(job.artifact_dir, job.source);
  if (!located) {
    log().warn(msg::kDownloadFailed, job.name, located.error());
    return DownloadState::failed(std::move(located).error());
  }
  fs::path archive = std::move(located).value();
  if (is_local_source(job.source)) {
    // A local archive is used where it lies; the cache is the only place a download writes to.
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0) {
      std::string text = fmt::format(msg::kLocalArchiveMissing, archive.string(), os_error_text(errno));
      log().warn(msg::kDownloadFailed, job.name, text);
      return DownloadState::failed(std::move(text));
    }
  } else if (!exists_at(archive)) {
    auto client = create_download_client();
    RequestOptions request;
    request.stop = stop;
    Result<void> fetched = client ? download_to_file(*client, job.source, archive, request) : Result<void>(client.error());
    if (!fetched) {
      std::string text = download_failure_text(fetched.error());
      log().warn(msg::kDownloadFailed, job.name, text);
      return DownloadState::failed(std::move(text));
    }
    log().info(msg::kDownloaded, job.name, archive.string());
  }
  log().info(msg::kExtracting, job.name);
  auto unpacked = extract_archive(archive, job.extracted_dir, {}, stop);
  if (!unpacked) {
    log().warn(msg::kExtractionFailed, job.name, unpacked.error());
    return DownloadState::failed(unpacked.error());
  }
  log().info(msg::kExtractionComplete, job.name, job.extracted_dir.string());
  return DownloadState::completed(job.extracted_dir);
}

// What a download job hands back to the task that records it.
struct DownloadOutcome {
  async::AsyncEvent done;
  std::optional<DownloadState> state;
};

// A download that failed outside its own steps, logged as their failures are.
DownloadState task_failure(const std::string& name, std::string_view cause) {
  auto state = DownloadState::failed(fmt::format(msg::kTaskFailed, cause));
  log().warn(msg::kDownloadFailed, name, state.error());
  return state;
}

// Runs the job on the download queue; `outcome` is set when it ends, whatever goes wrong inside,
// also when the job cannot be queued.
void submit_download(DownloadQueue& queue, const DownloadJob& job, std::shared_ptr<DownloadOutcome> outcome) {
  try {
    queue.submit([job, outcome](std::stop_token stop) {
      try {
        outcome->state = fetch_and_unpack(job, std::move(stop));
      } catch (const std::exception& e) {
        outcome->state = task_failure(job.name, e.what());
      } catch (...) {
        outcome->state = task_failure(job.name, "unknown error");
      }
      outcome->done.set();
    });
  } catch (const std::exception& e) {
    outcome->state = task_failure(job.name, e.what());
    outcome->done.set();
  }
}

asio::awaitable<void> record_download_state(std::shared_ptr<ServiceController::DownloadStates> states, std::string name,
                                            DownloadState state) {
  auto guard = co_await states->lock.write();
  states->map.insert_or_assign(std::move(name), std::move(state));
}

// The task that waits for one download job and records its outcome, so a service is never left
// marked as downloading. It holds nothing of the queue: the job runs on the queue's threads.
asio::awaitable<void> record_download(std::string name, std::shared_ptr<DownloadOutcome> outcome,
                                      std::shared_ptr<ServiceController::DownloadStates> states) {
  co_await outcome->done.wait();
  co_await record_download_state(states, std::move(name), std::move(*outcome->state));
}

}  // namespace

// ---- Short duration form ---------------------------------------------------------------------------------

std::string short_duration(nanoseconds duration) {
  const std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  struct Unit {
    std::int64_t scale;
    int digits;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  for (const auto& unit : kUnits) {
    if (ns >= unit.scale) return decimal(ns, unit.scale, unit.digits) + unit.suffix;
  }
  return "0s";
}

// ---- Construction and paths ---------------------------------------------------------------------------------

ServiceController::ServiceController(std::shared_ptr<InstanceStore> store, fs::path data_dir, fs::path cache_dir,
                                     std::size_t max_parallel_downloads)
    : data_dir_(std::move(data_dir)),
      cache_dir_(std::move(cache_dir)),
      store_(std::move(store)),
      static_servers_(std::make_shared<StaticServers>()),
      download_states_(std::make_shared<DownloadStates>()),
      downloads_(std::make_unique<DownloadQueue>(max_parallel_downloads)) {}

ServiceController::~ServiceController() = default;

fs::path ServiceController::service_data_dir(std::string_view name) const {
  return data_dir_ / "services" / fs::path(name);
}

fs::path ServiceController::artifact_dir(const Service& service) const {
  return cache_dir_ / "services" / fs::path(service.name) / service.source_hash();
}

Result<fs::path> ServiceController::prepare_service_dir(const std::string& name) const {
  fs::path dir = service_data_dir(name);
  if (auto ec = make_private_dirs(dir)) {
    return OrchestratorError::file_system(dir, fmt::format(msg::kDataDirFailed, os_error_text(ec.value())));
  }
  return dir;
}

// ---- Start ----------------------------------------------------------------------------------------------

asio::awaitable<Result<ServiceInstance>> ServiceController::start_service(Service service) {
  log().info(msg::kStarting, service.name);
  if (auto port = service.config.port()) {
    auto free = co_await check_port(service.name, *port);
    if (!free) co_return std::move(free).error();
  }
  if (service.service_type() == manifest::ServiceType::Binary) co_return co_await start_binary(std::move(service));
  co_return co_await start_static(std::move(service));
}

asio::awaitable<Result<void>> ServiceController::check_port(std::string service_name, std::uint16_t port) {
  if (can_listen_on(port)) {
    log().debug(msg::kPortAvailable, port);
    co_return Result<void>();
  }
  auto markers = co_await store_->load_all_markers_cached_async();
  if (!markers) co_return std::move(markers).error();
  if (auto claimant = port_claimant(**markers, port)) {
    co_return service_error(service_name, fmt::format(msg::kPortUsedByService, port, *claimant));
  }
  co_return service_error(service_name, fmt::format(msg::kPortUsedByUnknown, port));
}

asio::awaitable<Result<ServiceInstance>> ServiceController::start_binary(Service service) {
  const auto& config = *service.config.as_binary();
  if (!config.binary) co_return service_error(service.name, msg::kNoBinary);

  auto extracted = co_await ensure_downloaded(service);
  if (!extracted) co_return std::move(extracted).error();

  auto executable = locate_executable(service.name, *extracted, *config.binary);
  if (!executable) co_return std::move(executable).error();

  auto dir = prepare_service_dir(service.name);
  if (!dir) co_return std::move(dir).error();

  auto executor = co_await asio::this_coro::executor;
  auto launched = launch_process(service, *executable, *dir, executor);
  if (!launched) co_return std::move(launched).error();

  InstanceMarker marker = fresh_marker(service);
  marker.process = launched->info;
  Result<void> recorded;
  try {
    recorded = co_await record_instance(service, std::move(marker));
  } catch (...) {
    // Abandoned by the caller: the save goes on without us, and the process is still reaped.
    async::spawn(executor, reap_child(std::move(launched->child)));
    throw;
  }
  if (!recorded) {
    co_await undo_launch(std::move(launched).value());
    co_return std::move(recorded).error();
  }
  async::spawn(executor, reap_child(std::move(launched->child)));

  log().info(msg::kStarted, service.name);
  ServiceStatus status = ServiceStatus::from_process(launched->info, config.port);
  co_return ServiceInstance{std::move(service), std::move(status)};
}

asio::awaitable<Result<ServiceInstance>> ServiceController::start_static(Service service) {
  const auto& config = *service.config.as_static();

  auto extracted = co_await ensure_downloaded(service);
  if (!extracted) co_return std::move(extracted).error();

  log().info(msg::kStartingStatic, service.name, config.port, config.root_path);
  auto executor = co_await asio::this_coro::executor;
  auto handle =
      start_static_server(executor, *extracted, config.root_path, config.runtime_config, config.port, config.spa_mode);
  if (!handle) co_return std::move(handle).error();
  {
    // A handle left from an earlier start is dropped here, which stops that server.
    auto guard = co_await static_servers_->lock.write();
    static_servers_->map.insert_or_assign(service.name, std::move(handle).value());
  }
  log().info(msg::kStartedStatic, service.name, config.port);

  StaticInfo site;
  site.port = config.port;
  site.extracted_path = *extracted;
  site.root_path = config.root_path;
  site.mounted_at = doc::utc_now();
  InstanceMarker marker = fresh_marker(service);
  marker.static_info = site;
  auto recorded = co_await record_instance(service, std::move(marker));
  if (!recorded) {
    co_await shut_down_static_server(service.name);
    co_return std::move(recorded).error();
  }

  log().info(msg::kStarted, service.name);
  ServiceStatus status;
  status.state = ServiceState::Running;
  status.port = config.port;
  status.started_at = site.mounted_at;
  co_return ServiceInstance{std::move(service), std::move(status)};
}

asio::awaitable<Result<void>> ServiceController::record_instance(const Service& service, InstanceMarker marker) {
  auto saved = co_await store_->save_marker_async(std::move(marker));
  if (!saved) log().warn(msg::kUndoingStart, service.name, saved.error().to_string());
  co_return saved;
}

asio::awaitable<Result<ServiceInstance>> ServiceController::restart_service(Service service,
                                                                            nanoseconds forced_timeout) {
  log().info(msg::kRestarting, service.name);
  auto stopped = co_await stop_service(service, forced_timeout);
  if (!stopped) co_return std::move(stopped).error();
  co_return co_await start_service(std::move(service));
}

// ---- Stop -----------------------------------------------------------------------------------------------

asio::awaitable<Result<void>> ServiceController::stop_service(Service service, nanoseconds forced_timeout) {
  log().info(msg::kStopping, service.name);
  auto loaded = co_await store_->load_marker_async(service.name);
  if (!loaded) co_return std::move(loaded).error();
  if (!*loaded) co_return co_await stop_without_marker(service);
  const InstanceMarker& marker = **loaded;
  const bool is_static = service.service_type() == manifest::ServiceType::Static;

  std::optional<std::uint16_t> stop_port;
  if (is_static) {
    if (marker.static_info) stop_port = marker.static_info->port;
  } else if (marker.process) {
    stop_port = marker.process->port;
  }
  const nanoseconds service_timeout = service.shutdown_timeout_duration();
  log().debug(msg::kStopTimeouts, service.name, short_duration(service_timeout), short_duration(forced_timeout),
              short_duration(std::min(service_timeout, forced_timeout)));

  if (is_static) {
    log().info(msg::kShuttingDownStatic, service.name, service.config.as_static()->port);
    co_await shut_down_static_server(service.name);
  } else if (marker.process) {
    ProcessIdentity identity{marker.process->binary_path.filename().string(), marker.process->started_at};
    auto killed = co_await kill_process(marker.process->pid, service.name, std::move(identity));
    if (!killed) co_return std::move(killed).error();
  }

  if (stop_port) {
    auto released = co_await wait_for_port_release(*stop_port, kPortReleaseWait);
    if (!released) {
      co_return service_error(service.name,
                              fmt::format(msg::kPortNotReleased, *stop_port, released.error().to_string()));
    }
    log().debug(msg::kPortReleasedFor, *stop_port, service.name);
  }

  auto deleted = co_await store_->delete_marker_async(service.name);
  if (!deleted) co_return std::move(deleted).error();
  log().info(msg::kStopped, service.name);
  co_return Result<void>();
}

asio::awaitable<Result<void>> ServiceController::stop_without_marker(const Service& service) {
  log().warn(msg::kNoMarker, service.name);
  auto port = service.config.port();
  if (!port) {
    log().warn(msg::kNoPortNoMarker, service.name);
    co_return Result<void>();
  }
  auto owner = co_await find_pid_on_port(*port);
  if (!owner) co_return std::move(owner).error();
  if (!*owner) {
    log().info(msg::kPortNotInUse, *port, service.name);
    co_return Result<void>();
  }
  const std::uint32_t pid = **owner;
  log().info(msg::kPortOwned, *port, pid, service.name);

  if (pid == static_cast<std::uint32_t>(::getpid()) && co_await has_static_server(service.name)) {
    // This process holds the port: a site this controller serves although its marker is gone.
    co_await shut_down_static_server(service.name);
  } else {
    ProcessIdentity identity;
    if (const auto* binary = service.config.as_binary(); binary && binary->binary) {
      identity.executable_name = fs::path(*binary->binary).filename().string();
    }
    auto killed = co_await kill_process(pid, service.name, std::move(identity));
    if (!killed) co_return std::move(killed).error();
  }

  auto released = co_await wait_for_port_release(*port, kPortReleaseWait);
  if (!released) co_return std::move(released).error();
  log().info(msg::kStoppedNoMarker, service.name);
  co_return Result<void>();
}

asio::awaitable<void> ServiceController::shut_down_static_server(std::string name) {
  std::optional<StaticServerHandle> handle;
  {
    auto guard = co_await static_servers_->lock.write();
    if (auto it = static_servers_->map.find(name); it != static_servers_->map.end()) {
      handle.emplace(std::move(it->second));
      static_servers_->map.erase(it);
    }
  }
  if (!handle) {
    log().warn(msg::kNoStaticHandle, name);
    co_return;
  }
  if (!handle->shutdown.send()) log().warn(msg::kSignalFailed, name);
  if (!co_await handle->task.join_for(kStaticShutdownWait)) {
    // The task is left to end on its own; nothing waits for it any more.
    log().warn(msg::kStaticTimedOut, name, short_duration(kStaticShutdownWait));
    co_return;
  }
  std::string failure;
  try {
    co_await handle->task.join();
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unknown error";
  }
  if (failure.empty()) {
    log().debug(msg::kStaticClean, name);
  } else {
    log().warn(msg::kStaticPanicked, name, failure);
  }
}

// ---- Processes and ports --------------------------------------------------------------------------------

asio::awaitable<Result<void>> ServiceController::kill_process(std::uint32_t pid, std::string service_name,
                                                              ProcessIdentity identity) {
  auto kill = [pid, name = std::move(service_name), identity = std::move(identity)] {
    return kill_blocking(pid, name, identity);
  };
  co_return co_await async::run_blocking(std::move(kill));
}

asio::awaitable<Result<std::optional<std::uint32_t>>> ServiceController::find_pid_on_port(std::uint16_t port) {
  auto lookup = [port] { return platform::find_port_owner(port); };
  co_return co_await async::run_blocking(std::move(lookup));
}

asio::awaitable<Result<void>> ServiceController::wait_for_port_release(std::uint16_t port, nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto lookup = [port] { return port_holder(port); };
    auto holder = co_await async::run_blocking(std::move(lookup));
    if (holder && !holder->in_use) {
      log().debug(msg::kPortReleased, port);
      co_return Result<void>();
    }
    const bool expired = std::chrono::steady_clock::now() - start > timeout;
    if (!holder) {
      log().warn(msg::kPortCheckError, port, holder.error().to_string());
      if (expired) {
        co_return OrchestratorError::timeout(fmt::format(msg::kPortVerifyTimedOut, port, short_duration(timeout)));
      }
    } else if (expired) {
      if (holder->owner) {
        co_return OrchestratorError::timeout(
            fmt::format(msg::kPortStillOwned, port, short_duration(timeout), *holder->owner));
      }
      co_return OrchestratorError::timeout(fmt::format(msg::kPortStillUsed, port, short_duration(timeout)));
    }
    co_await async::sleep_for(kPortPollInterval);
  }
}

// ---- Artifact cache -------------------------------------------------------------------------------------

asio::awaitable<Result<fs::path>> ServiceController::ensure_downloaded(Service service) {
  if (auto checked = check_service_name(service.name); !checked) {
    co_return service_error(service.name, checked.error().message());
  }
  const std::string source_hash = service.source_hash();
  const fs::path artifact = artifact_dir(service);
  const fs::path extracted = artifact / "extracted";

  if (exists_at(extracted)) {
    log().debug(msg::kAlreadyExtracted, service.name, extracted.string(), source_hash);
    co_await clear_download_state(service.name);
    co_return extracted;
  }

  // The artifact directory is made first, so that once the service is marked as downloading
  // nothing is awaited before its task exists: a caller abandoning the call can never leave the
  // mark behind without a task.
  const std::error_code dir_error = make_private_dirs(artifact);
  auto executor = co_await asio::this_coro::executor;

  // Look-up and marking under one lock, so that concurrent calls start one download.
  std::optional<DownloadState> previous;
  {
    auto guard = co_await download_states_->lock.write();
    auto& map = download_states_->map;
    if (auto it = map.find(service.name); it != map.end()) previous = it->second;
    const bool busy = previous && previous->kind() == DownloadState::Kind::InProgress;
    const bool done = previous && previous->kind() == DownloadState::Kind::Completed && previous->path() == extracted;
    if (done) {
      map.erase(service.name);
    } else if (!busy) {
      map.insert_or_assign(service.name, dir_error ? DownloadState::failed(os_error_text(dir_error.value()))
                                                   : DownloadState::in_progress());
    }
  }

  // Nothing below suspends until the task is spawned.
  if (previous) {
    switch (previous->kind()) {
      case DownloadState::Kind::InProgress:
        log().debug(msg::kInProgress, service.name);
        co_return service_error(service.name, msg::kDownloadInProgress);
      case DownloadState::Kind::Completed:
        if (previous->path() == extracted) {
          log().debug(msg::kCompletedEarlier, service.name, previous->path().string());
          co_return previous->path();
        }
        // Finished for an earlier source: that artifact is never handed out for this one.
        log().debug(msg::kCompletedForOtherSource, service.name, previous->path().string());
        break;
      case DownloadState::Kind::Failed:
        log().debug(msg::kFailedEarlier, service.name, previous->error());
        break;
    }
  }
  if (dir_error) {
    co_return OrchestratorError::file_system(artifact,
                                             fmt::format(msg::kCacheDirFailed, os_error_text(dir_error.value())));
  }
  log().info(msg::kDownloading, service.name, source_for_log(service.source));
  DownloadJob job{service.name, service.source, artifact, extracted};
  auto outcome = std::make_shared<DownloadOutcome>();
  submit_download(*downloads_, job, outcome);
  async::spawn(executor, record_download(service.name, std::move(outcome), download_states_));
  co_return service_error(service.name, msg::kDownloadStarted);
}

void ServiceController::abort_downloads() { downloads_->abort_all(); }

asio::awaitable<bool> ServiceController::is_downloading(std::string name) {
  auto guard = co_await download_states_->lock.read();
  auto it = download_states_->map.find(name);
  co_return it != download_states_->map.end() && it->second.kind() == DownloadState::Kind::InProgress;
}

asio::awaitable<void> ServiceController::set_download_state(std::string name, DownloadState state) {
  auto guard = co_await download_states_->lock.write();
  download_states_->map.insert_or_assign(std::move(name), std::move(state));
}

asio::awaitable<void> ServiceController::clear_download_state(std::string name) {
  auto guard = co_await download_states_->lock.write();
  download_states_->map.erase(name);
}

asio::awaitable<std::optional<DownloadState>> ServiceController::download_state(std::string name) {
  auto guard = co_await download_states_->lock.read();
  auto it = download_states_->map.find(name);
  if (it == download_states_->map.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<bool> ServiceController::has_static_server(std::string name) {
  auto guard = co_await static_servers_->lock.read();
  co_return static_servers_->map.contains(name);
}

}  // namespace orvanta::reconciler
