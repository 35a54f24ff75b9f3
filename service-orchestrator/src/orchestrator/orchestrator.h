// Orchestrator: the one orchestrator of the process. It owns its configuration, the state database
// (`store`) and the `reconciler`, applies manifests (platform form to the history, rendered runtime
// form to the reconciler), runs the manifest refresh loop and the LAN-IP monitor, and offers the
// operations the API handlers and the desktop shell call.
//
// Ownership: callers hold it through std::shared_ptr. clone() makes a copy that duplicates only
// `config`, `platform`, `host_transient_secret` and `probes` and shares every other member (store,
// reconciler, task slots, token slot and cells), so a loop running on a clone and the orchestrator
// it came from read and write the same state. Nothing of the record is written to disk.
//
// Cells: each mutable cell is a shared `Cell<T>`, an asynchronous mutex beside its value; take
// `co_await cell->mutex.lock()` before touching `cell->value`, and never hold two cells at once.
//
// Promises:
// - create() starts nothing; start() restores the newest history manifest at most once per
//   orchestrator, starts the reconciliation loop unless it is alive, and spawns each background
//   loop only while its slot is empty and its interval has whole seconds; stop() ends both loops
//   (5 s wait each), the reconciliation loop and every live service, and can be followed by start().
// - The background loops and the status report probe the host through `probes`, so tests can
//   replace the LAN-IP and home-directory lookups; by default they are the platform's.
// - Rendered environment values and the per-run secret are never logged.
// - The store can be closed and reopened in place (OrchestratorStore::close / reopen): resets close
//   it before removing the data directory and reopen it afterwards; every holder keeps the same
//   shared store object, so no pointer needs replacing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/sync.h"
#include "async/task.h"
#include "document/time.h"
#include "error.h"
#include "manifest/manifest.h"
#include "manifest/platform_variants.h"
#include "manifest/processing.h"
#include "manifest/service_overrides.h"
#include "orchestrator/config.h"
#include "orchestrator/status.h"
#include "orchestrator/store.h"
#include "reconciler/reconciler.h"
#include "utils/platform.h"
#include "reconciler/types.h"

namespace orvanta::orchestrator {

// A value behind its own asynchronous mutex, shared between an orchestrator and its clones.
template <typename T>
struct Cell {
  async::AsyncMutex mutex;
  T value{};
};

// A slot for the handle of one background loop; empty when no loop is held.
using TaskSlot = Cell<std::optional<async::TaskHandle<void>>>;

// The host lookups of manifest application, the LAN-IP monitor and the status report.
struct HostProbes {
  std::function<std::optional<std::string>()> lan_ip;             // default: platform::detect_lan_ip
  std::function<std::optional<std::filesystem::path>()> home_dir;  // default: platform::home_dir

  // The platform's lookups.
  static HostProbes system();
};

// The exclusive lock on the data directory ("orvanta.lock" in it): one orchestrator per directory.
class DataDirLock {
 public:
  // Takes the lock. Error State "Data directory '<dir>' is in use by another Orvanta process
  // (PID n)" when another process holds it.
  static Result<std::shared_ptr<DataDirLock>> acquire(const std::filesystem::path& data_dir);
  // Takes it again on a new lock file (after the data directory was removed and made again).
  Result<void> reacquire();

 private:
  std::filesystem::path data_dir_;
  std::mutex mutex_;
  platform::FileLock lock_;
};

class Orchestrator {
  struct Key {};

 public:
  // Orchestrator::new: platform, reconciler settings, the state database on `data_dir`, the
  // reconciler (its directories created 0700 and probed), a new secret, fresh cells. Fails with the
  // store's or the reconciler's error (the store is closed again). Empty probes: HostProbes::system().
  static boost::asio::awaitable<Result<std::shared_ptr<Orchestrator>>> create(OrchestratorConfig config,
                                                                               HostProbes probes = {});

  // A copy that shares everything but the plain values (see above).
  std::shared_ptr<Orchestrator> clone() const;

  // ---- Lifecycle ----
  // Errors: those of Reconciler::start ("Reconciler is already running", invalid interval).
  boost::asio::awaitable<Result<void>> start() const;
  // Errors: the discovery error passed on by Reconciler::stop, or ServiceControl naming the
  // services that could not be stopped.
  boost::asio::awaitable<Result<void>> stop() const;
  // A refresh-loop handle is held, or the reconciliation loop is alive.
  boost::asio::awaitable<bool> is_running() const;

  // ---- Manifests ----
  // The host context of one application: LAN IP ("127.0.0.1" with a WARN when none), home
  // directory ("/tmp" with a WARN when none or not UTF-8), platform, secret, version, directories
  // and the stored overrides (none also when they cannot be read). Never fails; blocks briefly
  // (one database read, one interface lookup).
  manifest::ManifestContext build_manifest_context() const;
  // Processes the manifest, hands the runtime form to the reconciler, saves the platform form in
  // the history and returns the platform form. A failed save is returned although the reconciler
  // already runs the new manifest. No validation.
  boost::asio::awaitable<Result<manifest::Manifest>> apply_manifest(manifest::Manifest manifest) const;
  // Read, parse and validate a file or an http(s) URL, record it as `source`, apply it.
  boost::asio::awaitable<Result<manifest::Manifest>> load_manifest_from_file(std::string path) const;
  boost::asio::awaitable<Result<manifest::Manifest>> load_manifest_from_url(std::string url) const;
  // Reloads the newest history manifest from its source and applies it; stamps
  // `last_manifest_refresh_at` first. Config errors "No manifest currently loaded" and
  // "Cannot refresh manifest: no source URL available".
  boost::asio::awaitable<Result<manifest::Manifest>> refresh_manifest() const;

  // ---- Service operations (through the reconciler) ----
  boost::asio::awaitable<std::optional<reconciler::ServiceInstance>> get_service(std::string name) const;
  boost::asio::awaitable<std::vector<reconciler::ServiceInstance>> list_services() const;
  // The same list, shared: the same object while nothing it shows has changed.
  boost::asio::awaitable<std::shared_ptr<const std::vector<reconciler::ServiceInstance>>> shared_service_list() const;
  // Errors wrapped as Service(name, "Failed to start: <error>") / ("Failed to stop: <error>").
  boost::asio::awaitable<Result<void>> start_service(std::string name) const;
  boost::asio::awaitable<Result<void>> stop_service(std::string name) const;
  // Stop, 100 ms pause, start; a failed stop is returned and nothing is started.
  boost::asio::awaitable<Result<void>> restart_service(std::string name) const;
  boost::asio::awaitable<Result<reconciler::HealthInfo>> check_service_health(std::string name) const;
  // `lines` defaults to 100.
  boost::asio::awaitable<Result<std::vector<reconciler::LogEntry>>> get_service_logs(
      std::string name, std::optional<std::uint64_t> lines) const;

  // ---- API operations (implemented in operations.cpp) ----
  boost::asio::awaitable<OrchestratorStatus> get_status() const;
  // stop(), then start() only when the stop succeeded.
  boost::asio::awaitable<Result<void>> restart() const;
  // Refused with State "Cannot reset ... while orchestrator is running" while is_running().
  boost::asio::awaitable<Result<void>> reset_database() const;
  boost::asio::awaitable<Result<void>> reset_cache() const;
  boost::asio::awaitable<Result<void>> reset_data() const;
  boost::asio::awaitable<Result<std::optional<manifest::ServiceOverrides>>> get_service_overrides() const;
  boost::asio::awaitable<Result<void>> set_service_overrides(manifest::ServiceOverrides overrides) const;
  boost::asio::awaitable<Result<void>> clear_service_overrides() const;

  // ---- Members ----
  // Plain values, never changed after construction.
  OrchestratorConfig config;
  manifest::Platform platform;
  std::string host_transient_secret;  // never logged, never stored
  HostProbes probes;

  // Shared with every clone.
  std::shared_ptr<OrchestratorStore> store;
  std::shared_ptr<reconciler::Reconciler> reconciler;
  std::shared_ptr<TaskSlot> refresh_task;
  std::shared_ptr<TaskSlot> ip_monitor_task;
  // The token that ends both loops of the current running period: stop cancels it, a start after
  // a stop puts a new one in.
  std::shared_ptr<Cell<async::CancellationToken>> shutdown;
  std::shared_ptr<Cell<doc::UtcTime>> started_at;  // construction time, never changed
  std::shared_ptr<Cell<std::optional<doc::UtcTime>>> last_manifest_refresh_at;
  std::shared_ptr<Cell<std::optional<std::string>>> last_lan_ip;  // written by the LAN-IP monitor only
  std::shared_ptr<Cell<bool>> restore_once;                       // true once the restore has run
  std::shared_ptr<Cell<std::uint32_t>> manifest_refresh_failures;
  std::shared_ptr<DataDirLock> data_dir_lock;

  Orchestrator(Key, OrchestratorConfig config, HostProbes probes, std::shared_ptr<OrchestratorStore> store,
               std::shared_ptr<reconciler::Reconciler> reconciler, std::shared_ptr<DataDirLock> data_dir_lock = {});
  Orchestrator(const Orchestrator&) = default;
  Orchestrator& operator=(const Orchestrator&) = delete;

 private:
  boost::asio::awaitable<void> restore_from_history() const;
};

}  // namespace orvanta::orchestrator

namespace orvanta {
using orchestrator::Orchestrator;
using orchestrator::OrchestratorConfig;
}  // namespace orvanta
