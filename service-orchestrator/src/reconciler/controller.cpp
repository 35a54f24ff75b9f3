#include "reconciler/controller.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <array>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/sync.h"
#include "async/task.h"
#include "document/duration.h"
#include "document/time.h"
#include "manifest/hashes.h"
#include "reconciler/static_server.h"
#include "utils/downloader.h"
#include "utils/fetch_helper.h"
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

// Per-service locks and the instances this controller watches. A plain mutex, held for single
// look-ups and changes only.
struct ServiceController::Supervision {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<async::AsyncMutex>> locks;
  std::unordered_map<std::string, std::uint32_t> attached;  // name -> watched leader pid
  std::unordered_map<std::string, std::string> exits;       // name -> how its last instance ended
  std::function<void(const std::string&)> listener;
};

struct ServiceLock::State {
  std::shared_ptr<async::AsyncMutex> mutex;
  async::AsyncMutex::Guard guard;
};

ServiceLock::ServiceLock() = default;
ServiceLock::~ServiceLock() = default;
ServiceLock::ServiceLock(ServiceLock&&) noexcept = default;
ServiceLock& ServiceLock::operator=(ServiceLock&&) noexcept = default;
bool ServiceLock::owns_lock() const { return state_ && state_->guard.owns_lock(); }
void ServiceLock::unlock() { state_.reset(); }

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
constexpr char kWatchFailed[] = "Failed to watch a service descriptor: {}";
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
// supervision
constexpr char kNotServiceProcess[] = "Port {} is held by PID {}, which is not a process of service '{}'";
constexpr char kTerminating[] = "Stopping service '{}' (PID {}): SIGTERM, then SIGKILL after {}";
constexpr char kKilledAfterGrace[] = "Service '{}' did not stop within {}: killed PIDs {}";
constexpr char kSurvivors[] = "Processes of service '{}' could not be stopped: PIDs {}";
constexpr char kProcessExited[] = "Service '{}' process {} {}";
constexpr char kProcessEnded[] = "Service '{}' process {} ended";
constexpr char kAttached[] = "Reading the output of adopted service '{}' (PID {}) again";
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
// stream's last line with a line feed. The text goes to a scratch string the caller owns, so an
// idle stream keeps no buffer.
class LineEnds {
 public:
  std::string_view feed(std::string_view chunk, std::string& out) {
    out.clear();
    if (chunk.empty()) return out;
    seen_output_ = true;
    if (pending_cr_ && chunk.front() != '\n') out += '\r';
    pending_cr_ = false;
    while (!chunk.empty()) {
      auto cr = chunk.find('\r');
      if (cr == std::string_view::npos) {
        out.append(chunk);
        break;
      }
      out.append(chunk.substr(0, cr));
      if (cr + 1 == chunk.size()) {
        pending_cr_ = true;  // kept or dropped by the next piece
      } else if (chunk[cr + 1] != '\n') {
        out += '\r';
      }
      chunk.remove_prefix(cr + 1);
    }
    if (!out.empty()) ends_with_newline_ = out.back() == '\n';
    return out;
  }

  // What the end of the stream adds: a carriage return held back, and a line feed after a last
  // line that has none.
  std::string_view finish(std::string& out) {
    out.clear();
    if (pending_cr_) {
      out += '\r';
      ends_with_newline_ = false;
      pending_cr_ = false;
    }
    if (seen_output_ && !ends_with_newline_) out += '\n';
    ends_with_newline_ = true;
    return out;
  }

 private:
  bool pending_cr_ = false;
  bool seen_output_ = false;
  bool ends_with_newline_ = false;
};

enum class OutputStream { Stdout, Stderr };

// One read buffer and one scratch string per thread serve every stream: they are used between
// two suspensions only, so an idle service costs no buffer at all.
struct ReadScratch {
  std::array<char, 64 * 1024> buffer;
  std::string text;
};
ReadScratch& read_scratch() {
  static thread_local std::unique_ptr<ReadScratch> scratch = std::make_unique<ReadScratch>();
  return *scratch;
}

// Calls on_ready(fd, error) each time a descriptor becomes readable (or its wait fails) for as
// long as it returns true; then, or when the runtime shuts down, closes the descriptor. Every
// running service holds three of these (its two output streams and its exit) for as long as it
// runs, so they are plain completion handlers on the shared io_context rather than tasks: a task
// would add a strand, its bookkeeping and two coroutine frames to each. With one wait in flight
// at a time no strand is needed.
template <typename OnReady>
class ReadableWatch {
 public:
  // Takes the descriptor; one that cannot be watched is closed and reported.
  static void start(const asio::any_io_executor& executor, platform::UniqueFd fd, OnReady on_ready) {
    std::unique_ptr<ReadableWatch> watch(new ReadableWatch(executor, std::move(on_ready)));
    boost::system::error_code ec;
    watch->input_.assign(fd.get(), ec);
    if (ec) {
      log().error(msg::kWatchFailed, ec.message());
      return;
    }
    (void)fd.release();
    arm(std::move(watch));
  }

 private:
  ReadableWatch(const asio::any_io_executor& executor, OnReady on_ready)
      : input_(async::shared_executor(executor)), on_ready_(std::move(on_ready)) {}

  static void arm(std::unique_ptr<ReadableWatch> watch) {
    auto& input = watch->input_;
    input.async_wait(asio::posix::stream_descriptor::wait_read,
                     [watch = std::move(watch)](const boost::system::error_code& ec) mutable {
                       if (ec == asio::error::operation_aborted) return;  // the runtime is shutting down
                       // Nothing may escape into the io_context's threads: a failure ends this
                       // watch only, as it would end a task.
                       try {
                         if (watch->on_ready_(watch->input_.native_handle(), ec)) arm(std::move(watch));
                       } catch (const std::exception& e) {
                         log().error(msg::kWatchFailed, e.what());
                       }
                     });
  }

  asio::posix::stream_descriptor input_;
  OnReady on_ready_;
};

template <typename OnReady>
void watch_readable(const asio::any_io_executor& executor, platform::UniqueFd fd, OnReady on_ready) {
  ReadableWatch<OnReady>::start(executor, std::move(fd), std::move(on_ready));
}

// Copies one output stream of a service from its FIFO into its log file, bytes as they come (only
// CR LF becomes LF). The FIFO ends when every process of the service has closed it. A write that
// fails is reported once and the output goes on being read, so the service never blocks on a full
// FIFO while this runner lives; later writes are tried again (a full disk may have room again).
class OutputPump {
 public:
  OutputPump(RotatingFile writer, OutputStream stream) : writer_(std::move(writer)), stream_(stream) {}

  // Reads what the FIFO holds; false once the stream has ended (and its end is written).
  bool operator()(int fd, const boost::system::error_code& ec) {
    ReadScratch& scratch = read_scratch();
    bool ended = false;
    for (;;) {
      ssize_t n = ::read(fd, scratch.buffer.data(), scratch.buffer.size());
      if (n > 0) {
        store(line_ends_.feed(std::string_view(scratch.buffer.data(), static_cast<std::size_t>(n)), scratch.text));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ended = n == 0 || errno != EAGAIN;  // end of the stream, or a read error
      break;
    }
    if (!ended && !ec) return true;
    store(line_ends_.finish(scratch.text));
    return false;
  }

 private:
  void store(std::string_view bytes) {
    if (bytes.empty()) return;
    auto written = writer_.write(bytes);
    if (!written && !failing_) {
      if (stream_ == OutputStream::Stdout) {
        log().warn(msg::kStdoutWriteFailed, written.error().message());
      } else {
        log().warn(msg::kStderrWriteFailed, written.error().message());
      }
    }
    failing_ = !written;
  }

  RotatingFile writer_;
  LineEnds line_ends_;
  OutputStream stream_;
  bool failing_ = false;
};

// The two FIFOs of a service's output, at fixed names in its data directory.
struct OutputFifos {
  fs::path stdout_path;
  fs::path stderr_path;
};
OutputFifos output_fifos(const fs::path& dir) { return {dir / "stdout.fifo", dir / "stderr.fifo"}; }

// Opens the reading end of a FIFO that already exists (non-blocking, so the open never waits for
// a writer). Nothing when there is none, or something else is there.
platform::UniqueFd open_fifo_reader(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return {};
  return fd;
}

// The two log writers of a service (the live files are created at once).
struct LogWriters {
  RotatingFile out;
  RotatingFile err;
};
LogWriters open_logs(const fs::path& dir) {
  return {RotatingFile(dir / "stdout.log", kLogMaxBytes, kLogMaxFiles),
          RotatingFile(dir / "stderr.log", kLogMaxBytes, kLogMaxFiles)};
}

// Starts the output pumps of an instance whose FIFOs are in dir.
void start_pumps(const asio::any_io_executor& executor, LogWriters logs, platform::UniqueFd out,
                 platform::UniqueFd err) {
  if (out) watch_readable(executor, std::move(out), OutputPump(std::move(logs.out), OutputStream::Stdout));
  if (err) watch_readable(executor, std::move(err), OutputPump(std::move(logs.err), OutputStream::Stderr));
}

// A spawned process whose output is being captured; the child handle keeps its pid from being
// reused until it is handed to watch_child.
struct Launched {
  ProcessInfo info;
  platform::ChildProcess child;
};

// Creates the service's FIFOs, spawns the executable in the service data directory with the
// instance token in its environment and its output going to the FIFOs, and starts the pumps.
Result<Launched> launch_process(const Service& service, const fs::path& executable, const fs::path& dir,
                                const std::string& token, const asio::any_io_executor& executor) {
  const auto& config = *service.config.as_binary();
  LogWriters logs = open_logs(dir);
  const OutputFifos fifos = output_fifos(dir);
  auto fifo_error = [&](const fs::path& path, const OrchestratorError& e) {
    return service_error(service.name, fmt::format(msg::kSpawnFailed, path.filename().string() + ": " + e.message()));
  };
  // The service's own ends are read-write: it never sees end-of-file or a broken pipe, whoever
  // reads (or no longer reads) the other end.
  auto child_out = platform::open_fifo(fifos.stdout_path, false);
  if (!child_out) return fifo_error(fifos.stdout_path, child_out.error());
  auto child_err = platform::open_fifo(fifos.stderr_path, false);
  if (!child_err) return fifo_error(fifos.stderr_path, child_err.error());
  platform::UniqueFd out = open_fifo_reader(fifos.stdout_path);
  platform::UniqueFd err = open_fifo_reader(fifos.stderr_path);

  platform::SpawnOptions options;
  options.program = executable;
  options.args = config.args;
  options.env.assign(config.env.begin(), config.env.end());
  options.env.emplace_back(platform::kInstanceVariable, token);
  options.working_dir = dir;
  options.stdout_fd = child_out->get();
  options.stderr_fd = child_err->get();
  log().debug(msg::kSpawning, command_debug(options));
  auto child = platform::spawn_process(options);
  if (!child) return service_error(service.name, fmt::format(msg::kSpawnFailed, child.error().message()));
  const std::uint32_t pid = child->pid();
  log().info(msg::kStartedBinary, service.name, pid);
  start_pumps(executor, std::move(logs), std::move(out), std::move(err));

  ProcessInfo info;
  info.pid = pid;
  info.port = config.port;
  info.binary_path = executable;
  info.env = std::map<std::string, std::string>(config.env.begin(), config.env.end());
  info.args = config.args;
  info.started_at = doc::utc_now();
  info.stdout_path = dir / "stdout.log";
  info.stderr_path = dir / "stderr.log";
  return Launched{std::move(info), std::move(child).value()};
}

// ---- Exits -------------------------------------------------------------------------------------------

// Records how an instance ended and tells the listener, unless a newer instance took its place.
void report_exit(const std::shared_ptr<ServiceController::Supervision>& sup, const std::string& name,
                 std::uint32_t pid, std::optional<std::string> how) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(sup->mutex);
    auto it = sup->attached.find(name);
    if (it == sup->attached.end() || it->second != pid) return;
    sup->attached.erase(it);
    sup->exits.insert_or_assign(name, how.value_or("exited"));
    listener = sup->listener;
  }
  if (how) {
    log().info(msg::kProcessExited, name, pid, *how);
  } else {
    log().info(msg::kProcessEnded, name, pid);
  }
  if (listener) listener(name);
}

// Looks for a child's exit now and then, where no pidfd tells when it comes (or the exit it told
// of could not be reaped yet), and reports how it ended.
asio::awaitable<void> poll_child(platform::ChildProcess child, std::string name,
                                 std::shared_ptr<ServiceController::Supervision> sup) {
  std::optional<platform::ExitStatus> status;
  for (;;) {
    auto reaped = child.try_wait();
    if (!reaped) break;
    if (*reaped) {
      status = **reaped;
      break;
    }
    co_await async::sleep_for(std::chrono::milliseconds(500));
  }
  report_exit(sup, name, child.pid(), status ? std::optional(status->describe()) : std::nullopt);
}

// Watches a child this controller spawned until it exits, reaps it and reports how it ended.
void watch_child(const asio::any_io_executor& executor, platform::ChildProcess child, std::string name,
                 std::shared_ptr<ServiceController::Supervision> sup) {
  // A copy of the pidfd: the child handle keeps its own for reaping.
  platform::UniqueFd pidfd(child.pidfd() >= 0 ? ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0) : -1);
  if (!pidfd) {
    async::spawn(executor, poll_child(std::move(child), std::move(name), std::move(sup)));
    return;
  }
  watch_readable(executor, std::move(pidfd),
                 [executor = async::shared_executor(executor), child = std::move(child), name = std::move(name),
                  sup = std::move(sup)](int, const boost::system::error_code&) mutable {
                   if (auto reaped = child.try_wait(); reaped && *reaped) {
                     report_exit(sup, name, child.pid(), (*reaped)->describe());
                   } else {
                     async::spawn(executor, poll_child(std::move(child), std::move(name), std::move(sup)));
                   }
                   return false;
                 });
}

// Watches an adopted leader (not our child: its parent reaps it) through a pidfd.
void watch_adopted(const asio::any_io_executor& executor, platform::UniqueFd pidfd, std::string name,
                   std::uint32_t pid, std::shared_ptr<ServiceController::Supervision> sup) {
  watch_readable(executor, std::move(pidfd),
                 [name = std::move(name), pid, sup = std::move(sup)](int, const boost::system::error_code&) {
                   report_exit(sup, name, pid, std::nullopt);
                   return false;
                 });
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

// Any live socket on the port; sockets nobody holds (TIME_WAIT) leave it free. The owner is looked
// up (a scan of every process's descriptors) only when the port is in use.
Result<PortHolder> port_holder(std::uint16_t port) {
  auto table = platform::SocketTable::read();
  if (!table) return std::move(table).error();
  PortHolder holder;
  holder.in_use = table->port_in_use(port);
  return holder;
}

// ---- Download task ---------------------------------------------------------------------------------------

struct DownloadJob {
  std::string name;
  std::string source;
  fs::path artifact_dir;
  fs::path extracted_dir;
};

// A download that failed outside its own steps, logged as their failures are.
DownloadState task_failure(const std::string& name, std::string_view cause) {
  auto state = DownloadState::failed(fmt::format(msg::kTaskFailed, cause));
  log().warn(msg::kDownloadFailed, name, state.error());
  return state;
}

// Fetches the archive unless it is there already, and unpacks it, in the helper program; logs
// its events. Blocking. A stop request ends the transfer or the unpacking early; nothing partial
// stays behind.
DownloadState fetch_and_unpack(const DownloadJob& job, std::stop_token stop) {
  std::optional<DownloadState> outcome;
  auto ended = run_fetch_helper(
      job.source, job.artifact_dir, job.extracted_dir,
      [&](const FetchEvent& e) {
        if (e.event == "downloading") {
          log().info(msg::kDownloading, job.name, e.text);
        } else if (e.event == "downloaded") {
          log().info(msg::kDownloaded, job.name, e.text);
        } else if (e.event == "extracting") {
          log().info(msg::kExtracting, job.name);
        } else if (e.event == "completed") {
          log().info(msg::kExtractionComplete, job.name, job.extracted_dir.string());
          outcome = DownloadState::completed(job.extracted_dir);
        } else if (e.event == "failed") {
          if (e.step == "extract") {
            log().warn(msg::kExtractionFailed, job.name, e.text);
          } else {
            log().warn(msg::kDownloadFailed, job.name, e.text);
          }
          outcome = DownloadState::failed(e.text);
        }
      },
      std::move(stop));
  if (!ended) return task_failure(job.name, fmt::format("{} could not be started: {}", kFetchHelperName, ended.error().to_string()));
  if (!outcome) return task_failure(job.name, fmt::format("{} {}", kFetchHelperName, ended->describe()));
  return std::move(*outcome);
}

// What a download job hands back to the task that records it.
struct DownloadOutcome {
  async::AsyncEvent done;
  std::optional<DownloadState> state;
};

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

// The task that waits for one download job and records its outcome, so a service is never left
// marked as downloading. It holds nothing of the queue: the job runs on the queue's threads.
asio::awaitable<void> record_download(std::string name, std::shared_ptr<DownloadOutcome> outcome,
                                      std::shared_ptr<ServiceController::DownloadStates> states) {
  co_await outcome->done.wait();
  auto guard = co_await states->lock.write();
  auto it = states->map.find(name);
  // The artifact is in place before the helper reports: a caller that found it meanwhile has
  // already cleared the mark, and a late "completed" must not come back as a stale entry.
  if (outcome->state->kind() == DownloadState::Kind::Completed &&
      (it == states->map.end() || it->second.kind() != DownloadState::Kind::InProgress)) {
    co_return;
  }
  states->map.insert_or_assign(std::move(name), std::move(*outcome->state));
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
      supervision_(std::make_shared<Supervision>()),
      downloads_(std::make_unique<DownloadQueue>(max_parallel_downloads)) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(data_dir_, ec), ec);
  instance_namespace_ = manifest::sha256_hex((ec ? data_dir_ : canonical).native()).substr(0, 16);
}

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
  auto launched = launch_process(service, *executable, *dir, instance_token(service.name), executor);
  if (!launched) co_return std::move(launched).error();
  {
    std::lock_guard lock(supervision_->mutex);
    supervision_->attached.insert_or_assign(service.name, launched->child.pid());
    supervision_->exits.erase(service.name);
  }

  InstanceMarker marker = fresh_marker(service);
  marker.process = launched->info;
  Result<void> recorded;
  try {
    recorded = co_await record_instance(service, std::move(marker));
  } catch (...) {
    // Abandoned by the caller: the save goes on without us, and the process is still watched.
    watch_child(executor, std::move(launched->child), service.name, supervision_);
    throw;
  }
  if (!recorded) {
    {
      std::lock_guard lock(supervision_->mutex);
      supervision_->attached.erase(service.name);
    }
    co_await undo_launch(std::move(launched).value());
    co_return std::move(recorded).error();
  }
  watch_child(executor, std::move(launched->child), service.name, supervision_);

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
  // The instance is stopped as what it was started as: a site that replaced a binary on the same
  // port is still a process to end, and the other way round.
  const bool is_static = !marker.is_binary();

  std::optional<std::uint16_t> stop_port;
  if (is_static) {
    if (marker.static_info) stop_port = marker.static_info->port;
  } else if (marker.process) {
    stop_port = marker.process->port;
  }
  const nanoseconds service_timeout = service.shutdown_timeout_duration();
  const nanoseconds grace = std::min(service_timeout, forced_timeout);
  log().debug(msg::kStopTimeouts, service.name, short_duration(service_timeout), short_duration(forced_timeout),
              short_duration(grace));

  if (is_static) {
    if (stop_port) log().info(msg::kShuttingDownStatic, service.name, *stop_port);
    co_await shut_down_static_server(service.name);
  } else if (marker.process) {
    auto ended = co_await terminate_instance(identity_of(marker), service.name, grace);
    if (!ended) co_return std::move(ended).error();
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
  // One read of the socket tables settles the common case (nothing there) without a scan of every
  // process's descriptors.
  auto lookup = [p = *port] { return port_holder(p); };
  auto holder = co_await async::run_blocking(std::move(lookup));
  if (holder && !holder->in_use) {
    log().info(msg::kPortNotInUse, *port, service.name);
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
    // Without a marker only the service's token tells its processes from a stranger's.
    const std::string token = instance_token(service.name);
    auto probe = [pid, token] {
      std::optional<platform::ServiceIdentity> identity;
      if (platform::carries_token(pid, token)) {
        auto stat = platform::read_proc_stat(pid);
        identity = platform::ServiceIdentity{stat ? stat->session : pid, std::nullopt, kProcessStartTolerance, token};
      }
      return identity;
    };
    auto identity = co_await async::run_blocking(std::move(probe));
    if (!identity) co_return service_error(service.name, fmt::format(msg::kNotServiceProcess, *port, pid, service.name));
    auto ended = co_await terminate_instance(*identity, service.name, service.shutdown_timeout_duration());
    if (!ended) co_return std::move(ended).error();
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

// ---- Supervision ----------------------------------------------------------------------------------------

asio::awaitable<ServiceLock> ServiceController::lock_service(std::string name) {
  std::shared_ptr<async::AsyncMutex> mutex;
  {
    std::lock_guard lock(supervision_->mutex);
    auto& slot = supervision_->locks[name];
    if (!slot) slot = std::make_shared<async::AsyncMutex>();
    mutex = slot;
  }
  ServiceLock held;
  held.state_ = std::make_unique<ServiceLock::State>();
  held.state_->guard = co_await mutex->lock();
  held.state_->mutex = std::move(mutex);
  co_return held;
}

std::string ServiceController::instance_token(std::string_view name) const {
  return instance_namespace_ + "/" + std::string(name);
}

platform::ServiceIdentity ServiceController::identity_of(const InstanceMarker& marker) const {
  platform::ServiceIdentity identity;
  identity.token = instance_token(marker.service_name);
  identity.tolerance = kProcessStartTolerance;
  if (marker.process) {
    identity.leader = marker.process->pid;
    identity.started_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(marker.process->started_at);
  }
  return identity;
}

void ServiceController::set_exit_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(supervision_->mutex);
  supervision_->listener = std::move(listener);
}

std::optional<std::string> ServiceController::last_exit(const std::string& name) const {
  std::lock_guard lock(supervision_->mutex);
  auto it = supervision_->exits.find(name);
  if (it == supervision_->exits.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<void> ServiceController::attach_instance(InstanceMarker marker) {
  if (!marker.process || !check_service_name(marker.service_name)) co_return;
  const std::string name = marker.service_name;
  const std::uint32_t pid = marker.process->pid;
  {
    std::lock_guard lock(supervision_->mutex);
    auto [it, inserted] = supervision_->attached.try_emplace(name, pid);
    if (!inserted && it->second == pid) co_return;
    it->second = pid;
  }
  const fs::path dir = service_data_dir(name);
  // Opened in one blocking step; the descriptors come back as plain numbers so nothing move-only
  // crosses the suspension.
  auto open = [identity = identity_of(marker), dir] {
    OutputFifos fifos = output_fifos(dir);
    return std::array<int, 3>{platform::leader_pidfd(identity).release(), open_fifo_reader(fifos.stdout_path).release(),
                              open_fifo_reader(fifos.stderr_path).release()};
  };
  std::array<int, 3> fds = co_await async::run_blocking(std::move(open));
  platform::UniqueFd pidfd(fds[0]);
  auto executor = co_await asio::this_coro::executor;
  log().info(msg::kAttached, name, pid);
  start_pumps(executor, open_logs(dir), platform::UniqueFd(fds[1]), platform::UniqueFd(fds[2]));
  if (pidfd) {
    watch_adopted(executor, std::move(pidfd), name, pid, supervision_);
  } else {
    report_exit(supervision_, name, pid, std::nullopt);  // ended before it could be watched
  }
}

asio::awaitable<Result<void>> ServiceController::terminate_instance(platform::ServiceIdentity identity,
                                                                    std::string name, nanoseconds grace) {
  log().info(msg::kTerminating, name, identity.leader, short_duration(grace));
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(grace, nanoseconds::zero()));
  auto end = [identity = std::move(identity), wait] { return platform::terminate_service(identity, wait); };
  platform::TerminateReport report = co_await async::run_blocking(std::move(end));
  auto pids = [](const std::vector<std::uint32_t>& list) { return fmt::format("{}", fmt::join(list, ", ")); };
  if (!report.killed.empty()) log().warn(msg::kKilledAfterGrace, name, short_duration(grace), pids(report.killed));
  if (!report.survivors.empty()) {
    co_return OrchestratorError::service_control(fmt::format(msg::kSurvivors, name, pids(report.survivors)));
  }
  co_return Result<void>();
}

asio::awaitable<Result<std::optional<std::uint32_t>>> ServiceController::find_pid_on_port(std::uint16_t port) {
  auto lookup = [port] { return platform::find_port_owner(port); };
  co_return co_await async::run_blocking(std::move(lookup));
}

asio::awaitable<Result<void>> ServiceController::wait_for_port_release(std::uint16_t port, nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto lookup = [port] { return port_holder(port); };  // owners only resolved for the message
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
      auto owner_lookup = [port] { return platform::find_port_owner(port); };
      if (auto owner = co_await async::run_blocking(std::move(owner_lookup)); owner && *owner) holder->owner = **owner;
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
