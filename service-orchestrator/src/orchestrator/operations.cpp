// The orchestrator operations that exist for the API: the status report, restart, the three
// resets and the service-overrides document.
//
// - The status report counts the orchestrator as running only while the reconciliation loop is
//   alive; a held refresh-loop handle does not hide a stopped or hung loop.
// - Resets refuse while is_running() and touch only what they name. Resetting the data directory
//   closes the state database first and reopens it afterwards (also after a failed removal), so
//   the database keeps working on a fresh file instead of a deleted one, and makes the marker
//   store's services directory again, so the next cycle works.
// - Changing the overrides re-applies the newest history manifest when there is one and the
//   reconciliation loop is alive. The history keeps the platform form (no overrides merged), so a
//   re-application merges exactly the document stored now and nothing of earlier ones.
// - File-system and database work runs on the blocking pool, never on a worker thread.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "async/task.h"
#include "orchestrator/orchestrator.h"
#include "utils/platform.h"

namespace orvanta::orchestrator {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---- Texts ----------------------------------------------------------------------------------------

constexpr std::string_view kResetDatabaseRefused = "Cannot reset database while orchestrator is running";
constexpr std::string_view kResetCacheRefused = "Cannot reset cache while orchestrator is running";
constexpr std::string_view kResetDataRefused = "Cannot reset data while orchestrator is running";

// The words a directory reset puts into its texts: "cache" or "data".
struct DirectoryReset {
  std::string_view refused;
  std::string_view remove_failed;
  std::string_view recreate_failed;
};
constexpr DirectoryReset kCacheReset{kResetCacheRefused, "Failed to remove cache directory: ",
                                     "Failed to recreate cache directory: "};
constexpr DirectoryReset kDataReset{kResetDataRefused, "Failed to remove data directory: ",
                                    "Failed to recreate data directory: "};

// ---- Directory work ---------------------------------------------------------------------------------

// Creates `dir` and every missing parent with mode 0700 (the data directory holds secrets at rest;
// the cache gets the same mode the reconciler gives it). Returns 0 or the errno of the failure.
int create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return 0;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (const int e = create_private_directories(parent); e != 0) return e;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  const int e = errno;
  if (e == EEXIST) return fs::is_directory(dir, ec) ? 0 : ENOTDIR;
  return e;
}

// Removes `dir` with everything below it when it exists (a symbolic link is removed as a link, its
// target is left alone), then creates it again, empty. A failed removal is not followed by the
// creation: what was removed stays removed.
Result<void> wipe_directory(const fs::path& dir, const DirectoryReset& texts) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (!ec && fs::exists(status)) {
    fs::remove_all(dir, ec);
    if (ec) return OrchestratorError::state(std::string(texts.remove_failed) + os_error_text(ec.value()));
  }
  if (const int e = create_private_directories(dir); e != 0) {
    return OrchestratorError::state(std::string(texts.recreate_failed) + os_error_text(e));
  }
  return {};
}

// The data-directory reset: the database is closed while its directory goes away and reopened on
// a new file afterwards, whatever the removal did. A removal or creation failure wins over a
// failed reopen, which is reported only when the wipe itself succeeded.
// The marker store's services directory lies in the data directory and is made only when the
// store is created; without it every later cycle fails to list the markers, so it is made again.
Result<void> wipe_data_directory(const std::shared_ptr<OrchestratorStore>& store, const fs::path& dir,
                                 const fs::path& services_dir, const std::shared_ptr<DataDirLock>& lock) {
  store->close();
  Result<void> wiped = wipe_directory(dir, kDataReset);
  Result<void> reopened = store->reopen();
  if (!wiped) return wiped;
  if (const int e = create_private_directories(services_dir); e != 0) {
    return OrchestratorError::state(std::string(kDataReset.recreate_failed) + os_error_text(e));
  }
  // The lock file went with the directory: without a new one a second runner could take it.
  if (lock) {
    if (auto relocked = lock->reacquire(); !relocked) return relocked;
  }
  return reopened;
}

asio::awaitable<Result<void>> reset_directory(const Orchestrator& self, const DirectoryReset& texts,
                                              bool holds_database) {
  auto checking = self.is_running();
  const bool running = co_await std::move(checking);
  if (running) co_return OrchestratorError::state(std::string(texts.refused));
  fs::path dir = holds_database ? self.config.data_dir : self.config.cache_dir;
  std::shared_ptr<OrchestratorStore> store = holds_database ? self.store : nullptr;
  fs::path services_dir = self.reconciler->store()->services_dir();
  auto wipe = [dir = std::move(dir), store = std::move(store), services_dir = std::move(services_dir), texts,
               lock = self.data_dir_lock]() -> Result<void> {
    return store ? wipe_data_directory(store, dir, services_dir, lock) : wipe_directory(dir, texts);
  };
  auto wiping = async::run_blocking(std::move(wipe));
  Result<void> wiped = co_await std::move(wiping);
  co_return wiped;
}

// ---- Overrides ---------------------------------------------------------------------------------------

// After the overrides changed: the newest history manifest is applied again when there is one and
// the reconciliation loop is alive; otherwise the change waits for the next application.
asio::awaitable<Result<void>> reapply_latest_manifest(const Orchestrator& self) {
  auto reading = self.store->get_latest_manifest_async();
  Result<std::optional<manifest::Manifest>> latest = co_await std::move(reading);
  if (!latest) co_return std::move(latest).error();
  if (!latest->has_value()) co_return Result<void>{};
  auto checking = self.reconciler->is_alive();
  const bool alive = co_await std::move(checking);
  if (!alive) co_return Result<void>{};
  auto applying = self.apply_manifest(std::move(**latest));
  Result<manifest::Manifest> applied = co_await std::move(applying);
  if (!applied) co_return std::move(applied).error();
  co_return Result<void>{};
}

}  // namespace

// ---- Status -----------------------------------------------------------------------------------------

asio::awaitable<OrchestratorStatus> Orchestrator::get_status() const {
  OrchestratorStatus report;
  auto checking = reconciler->is_alive();
  const bool loop_alive = co_await std::move(checking);
  report.status = status_from_liveness(loop_alive);
  {
    auto guard = co_await started_at->mutex.lock();
    report.started_at = started_at->value;
  }
  auto reporting = reconciler->get_status();
  report.reconciler = co_await std::move(reporting);
  std::optional<doc::UtcTime> last_refresh;
  {
    auto guard = co_await last_manifest_refresh_at->mutex.lock();
    last_refresh = last_manifest_refresh_at->value;
  }
  const RefreshSchedule schedule = manifest_refresh_schedule(config.manifest_refresh_interval, last_refresh);
  report.manifest_refresh_enabled = schedule.enabled;
  report.last_manifest_refresh_at = last_refresh;
  report.next_manifest_refresh_at = schedule.next;
  report.version = std::string(kOrchestratorVersion);

  // The interface lookup reads /proc and may open a socket: off the worker thread.
  auto probe = probes.lan_ip;
  auto detect = [probe = std::move(probe)]() -> std::optional<std::string> {
    return probe ? probe() : platform::detect_lan_ip();
  };
  auto detecting = async::run_blocking(std::move(detect));
  std::optional<std::string> lan_ip = co_await std::move(detecting);
  report.host = HostInfo{platform.os, platform.arch, lan_ip_or_loopback(std::move(lan_ip))};
  co_return report;
}

// ---- Control and resets -----------------------------------------------------------------------------

asio::awaitable<Result<void>> Orchestrator::restart() const {
  auto stopping = stop();
  Result<void> stopped = co_await std::move(stopping);
  if (!stopped) co_return stopped;
  auto starting = start();
  Result<void> started = co_await std::move(starting);
  co_return started;
}

asio::awaitable<Result<void>> Orchestrator::reset_database() const {
  auto checking = is_running();
  const bool running = co_await std::move(checking);
  if (running) co_return OrchestratorError::state(std::string(kResetDatabaseRefused));
  auto resetting = store->reset_async();
  Result<void> reset = co_await std::move(resetting);
  co_return reset;
}

asio::awaitable<Result<void>> Orchestrator::reset_cache() const {
  auto resetting = reset_directory(*this, kCacheReset, false);
  Result<void> reset = co_await std::move(resetting);
  co_return reset;
}

asio::awaitable<Result<void>> Orchestrator::reset_data() const {
  auto resetting = reset_directory(*this, kDataReset, true);
  Result<void> reset = co_await std::move(resetting);
  co_return reset;
}

// ---- Service overrides --------------------------------------------------------------------------------

asio::awaitable<Result<std::optional<manifest::ServiceOverrides>>> Orchestrator::get_service_overrides() const {
  auto reading = store->get_service_overrides_async();
  Result<std::optional<manifest::ServiceOverrides>> stored = co_await std::move(reading);
  co_return stored;
}

asio::awaitable<Result<void>> Orchestrator::set_service_overrides(manifest::ServiceOverrides overrides) const {
  auto storing = store->set_service_overrides_async(std::move(overrides));
  Result<void> stored = co_await std::move(storing);
  if (!stored) co_return stored;
  auto reapplying = reapply_latest_manifest(*this);
  Result<void> reapplied = co_await std::move(reapplying);
  co_return reapplied;
}

asio::awaitable<Result<void>> Orchestrator::clear_service_overrides() const {
  auto clearing = store->clear_service_overrides_async();
  Result<void> cleared = co_await std::move(clearing);
  if (!cleared) co_return cleared;
  auto reapplying = reapply_latest_manifest(*this);
  Result<void> reapplied = co_await std::move(reapplying);
  co_return reapplied;
}

}  // namespace orvanta::orchestrator
