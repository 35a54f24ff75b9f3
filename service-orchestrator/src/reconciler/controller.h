// ServiceController: starts and stops one service at a time, for real. A start checks the
// service's port, makes sure its artifact is unpacked in the cache (starting a background download
// when it is not, and failing the start until it is), then spawns the executable with its output
// captured in rotating log files, or serves the static site in-process, and records the instance
// in its marker. A stop ends exactly what the marker records (the whole service: its session, or
// the static server), waits for the port to be released and deletes the marker.
//
// Promises:
// - The marker is the record of a running process. A start whose marker cannot be saved ends what
//   it started; every process of a service carries the service's instance token in its
//   environment, so one spawned by a runner that died before saving the marker is still found.
// - A service is its session: the recorded leader (pid and start time), the processes of its
//   session or group started no earlier, their descendants and the carriers of its token. A stop
//   sends SIGTERM to all of them, waits up to the shutdown timeout, then kills what is left. pid 0,
//   pid 1, pids above INT_MAX, this process, its ancestors, group and session, and any process whose
//   start time does not match are never signalled.
// - A service's output goes through two FIFOs in its data directory that the service holds open
//   read-write: it never sees a broken pipe when the runner dies, and a runner that adopts it reads
//   on where the last one stopped (the kernel keeps up to 64 KiB per stream meanwhile).
// - One operation per service at a time: callers hold lock_service(name) across a start, stop or
//   restart (and across a decision that leads to one).
// - Ten concurrent ensure_downloaded calls for one service start one download; a download task
//   always ends in Completed or Failed, whatever goes wrong; an artifact is only ever handed out
//   for the service's current source.
// - Service data directories are created 0700, log files 0600. A service name is one path
//   component; anything else is refused before a path is built from it.
// - Each of the two maps has its own asynchronous lock, held for one look-up or change and never
//   across another wait. Blocking work (/proc scans, kills, marker files) runs on the runtime's
//   blocking pool; downloads and their extraction run on the controller's own download queue, at
//   most `max_parallel_downloads` at once, and abort_downloads() or the controller's end stops them
//   within about a second, leaving no partial file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "manifest/service.h"
#include "reconciler/store.h"
#include "reconciler/types.h"
#include "utils/platform.h"

namespace orvanta {
class DownloadQueue;
}

namespace orvanta::reconciler {

inline constexpr std::size_t kDefaultParallelDownloads = 3;

inline constexpr std::uint64_t kLogMaxBytes = 10'485'760;
inline constexpr std::size_t kLogMaxFiles = 5;
// How long a stop waits for a static server's accept loop, and for the service's port.
inline constexpr std::chrono::seconds kStaticShutdownWait{5};
inline constexpr std::chrono::seconds kPortReleaseWait{5};
inline constexpr std::chrono::milliseconds kPortPollInterval{100};
// How far a process's start time may lie from the marker's started_at and still be the instance.
inline constexpr std::chrono::seconds kProcessStartTolerance{5};

// The short form of a duration in messages: "5s", "1.5s", "250ms", "1.5µs", "40ns".
std::string short_duration(std::chrono::nanoseconds duration);

// The download state of one service's artifact.
class DownloadState {
 public:
  enum class Kind : std::uint8_t { InProgress, Completed, Failed };

  static DownloadState in_progress() { return DownloadState(Kind::InProgress, {}, {}); }
  static DownloadState completed(std::filesystem::path extracted) {
    return DownloadState(Kind::Completed, std::move(extracted), {});
  }
  static DownloadState failed(std::string error) { return DownloadState(Kind::Failed, {}, std::move(error)); }

  Kind kind() const { return kind_; }
  // The extracted directory of a completed download; empty otherwise.
  const std::filesystem::path& path() const { return path_; }
  // The error text of a failed download; empty otherwise.
  const std::string& error() const { return error_; }

  friend bool operator==(const DownloadState&, const DownloadState&) = default;

 private:
  DownloadState(Kind kind, std::filesystem::path path, std::string error)
      : kind_(kind), path_(std::move(path)), error_(std::move(error)) {}
  Kind kind_;
  std::filesystem::path path_;
  std::string error_;
};

// Held while one operation on a service runs; see ServiceController::lock_service.
class ServiceLock {
 public:
  ServiceLock();
  ~ServiceLock();
  ServiceLock(ServiceLock&&) noexcept;
  ServiceLock& operator=(ServiceLock&&) noexcept;
  bool owns_lock() const;
  void unlock();

  struct State;

 private:
  friend class ServiceController;
  std::unique_ptr<State> state_;
};

class ServiceController {
 public:
  // Touches no file: directories are created when services start.
  ServiceController(std::shared_ptr<InstanceStore> store, std::filesystem::path data_dir,
                    std::filesystem::path cache_dir, std::size_t max_parallel_downloads = kDefaultParallelDownloads);
  ~ServiceController();
  ServiceController(const ServiceController&) = delete;
  ServiceController& operator=(const ServiceController&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  std::uint64_t log_max_bytes() const { return kLogMaxBytes; }
  std::size_t log_max_files() const { return kLogMaxFiles; }

  // <data dir>/services/<name>: the working directory, logs and marker of a service.
  std::filesystem::path service_data_dir(std::string_view name) const;
  // <cache dir>/services/<name>/<source hash>: the archive and "extracted" of one source.
  std::filesystem::path artifact_dir(const manifest::Service& service) const;

  // ---- One operation per service ----

  // Waits for the service's lock (FIFO order). Start, stop and restart of one service, from the API
  // and from the cycle, run under it.
  boost::asio::awaitable<ServiceLock> lock_service(std::string name);

  // The token every process of this service carries in ORVANTA_INSTANCE:
  // "<instance namespace>/<name>"; the namespace is derived from the data directory, so two
  // orchestrators with different data directories never take each other's processes.
  std::string instance_token(std::string_view name) const;
  const std::string& instance_namespace() const { return instance_namespace_; }
  // The identity of the instance a marker records.
  platform::ServiceIdentity identity_of(const InstanceMarker& marker) const;

  // Called (on the runtime's executor) with the service's name when a process this controller
  // started or adopted exits.
  void set_exit_listener(std::function<void(const std::string&)> listener);
  // How the last instance of the service ended, as "exited with code 3" or "killed by signal 9";
  // nothing while none has ended since the last start.
  std::optional<std::string> last_exit(const std::string& name) const;

  // Reads the output of an instance this controller did not start (adopted after a restart of the
  // orchestrator) into its log files again, and watches it for its exit. Does nothing for an
  // instance already attached.
  boost::asio::awaitable<void> attach_instance(InstanceMarker marker);

  // Ends every process of the instance a marker records (SIGTERM, up to grace, then SIGKILL).
  // Error ServiceControl naming the processes that survived.
  boost::asio::awaitable<Result<void>> terminate_instance(platform::ServiceIdentity identity, std::string name,
                                                          std::chrono::nanoseconds grace);

  // ---- Lifecycle (callers hold the service's lock) ----

  // Port check, artifact, process or static server, marker. Fails with "Download started in
  // background" or "Download in progress" while the artifact is being fetched.
  boost::asio::awaitable<Result<ServiceInstance>> start_service(manifest::Service service);
  // Stops what the marker records (or, without one, whatever owns the service's port), waits for
  // the port and deletes the marker. The marker stays when the port is not released.
  boost::asio::awaitable<Result<void>> stop_service(manifest::Service service, std::chrono::nanoseconds forced_timeout);
  // A stop, then, only when it succeeded, a start.
  boost::asio::awaitable<Result<ServiceInstance>> restart_service(manifest::Service service,
                                                                  std::chrono::nanoseconds forced_timeout);

  // ---- Artifact cache ----

  // The extracted directory of the service's current source, or an error; never waits for a
  // download (see start_service).
  boost::asio::awaitable<Result<std::filesystem::path>> ensure_downloaded(manifest::Service service);

  // Stops every download running or queued now; each ends as Failed and is tried again by a
  // later start.
  void abort_downloads();

  boost::asio::awaitable<bool> is_downloading(std::string name);
  boost::asio::awaitable<void> set_download_state(std::string name, DownloadState state);
  boost::asio::awaitable<void> clear_download_state(std::string name);
  // A copy of the service's entry.
  boost::asio::awaitable<std::optional<DownloadState>> download_state(std::string name);
  // Whether a static server of this service is registered.
  boost::asio::awaitable<bool> has_static_server(std::string name);

  // ---- Processes and ports ----

  // The first process holding a socket on the port (TCP4, UDP4, TCP6, UDP6), if any.
  static boost::asio::awaitable<Result<std::optional<std::uint32_t>>> find_pid_on_port(std::uint16_t port);
  // Polls every 100 ms until nothing holds the port; a Timeout error once more than `timeout`
  // has passed.
  boost::asio::awaitable<Result<void>> wait_for_port_release(std::uint16_t port, std::chrono::nanoseconds timeout);

  struct StaticServers;
  struct DownloadStates;
  struct Supervision;

 private:
  boost::asio::awaitable<Result<void>> check_port(std::string service_name, std::uint16_t port);
  boost::asio::awaitable<Result<ServiceInstance>> start_binary(manifest::Service service);
  boost::asio::awaitable<Result<ServiceInstance>> start_static(manifest::Service service);
  boost::asio::awaitable<Result<void>> record_instance(const manifest::Service& service, InstanceMarker marker);
  boost::asio::awaitable<Result<void>> stop_without_marker(const manifest::Service& service);
  boost::asio::awaitable<void> shut_down_static_server(std::string name);
  Result<std::filesystem::path> prepare_service_dir(const std::string& name) const;

  std::filesystem::path data_dir_;
  std::filesystem::path cache_dir_;
  std::shared_ptr<InstanceStore> store_;
  std::shared_ptr<StaticServers> static_servers_;
  std::shared_ptr<DownloadStates> download_states_;
  std::shared_ptr<Supervision> supervision_;
  std::string instance_namespace_;
  std::unique_ptr<DownloadQueue> downloads_;
};

}  // namespace orvanta::reconciler
