/*
 * Runs the life of one orchestrator: it builds the shared state, starts and stops the background
 * loops, and turns manifests into the set of services the reconciler runs. A manifest from a file,
 * a URL or the history goes through apply_manifest, which renders it on the blocking pool, saves
 * the platform form and then gives the resolved form to the reconciler. start() brings up
 * reconciliation first and the refresh and LAN-IP loops after it; stop() cancels their shared
 * token, waits for both loops and stops the reconciler last. Clones share the cells, task slots,
 * store and reconciler, so a loop working on a clone acts on the same state. The service
 * operations pass through to the reconciler, some with the error wrapped under the service's name.
 */
#include "orchestrator/orchestrator.h"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "manifest/loader.h"
#include "orchestrator/lan_monitor.h"
#include "orchestrator/refresh.h"
#include "utils/logging.h"

namespace orvanta::orchestrator {

namespace asio = boost::asio;
using manifest::Manifest;
using std::chrono::nanoseconds;

namespace {

spdlog::logger& lifecycle_log() { return logging::logger("orvanta::orchestrator::lifecycle"); }

// ---- Texts ------------------------------------------------------------------------------------

namespace msg {
constexpr const char* kRestoreSkipped = "Active manifest already exists, skipping restoration";
constexpr const char* kNoHistory = "No manifest history found";
// Lines with {} are passed through fmt::runtime, which skips the compile-time format check, so the
// placeholders here must be kept in step with the arguments at the call by hand.
constexpr const char* kRestoring = "Restoring manifest from history: version {}";
constexpr const char* kRestored = "Successfully restored manifest with {} services";
constexpr const char* kRestoreFailed = "Failed to restore manifest: {}";
constexpr const char* kRefreshDisabled = "Manifest auto-refresh disabled (interval set to 0)";
constexpr const char* kRefreshEnabled = "Manifest auto-refresh enabled (interval: {})";
constexpr const char* kIpDisabled = "IP change monitoring disabled (interval set to 0)";
constexpr const char* kIpEnabled = "IP change monitoring enabled (interval: {})";
constexpr const char* kStopping = "Stopping orchestrator - shutting down all services...";
constexpr const char* kRefreshStopRequested = "Manifest refresh loop stop requested";
constexpr const char* kRefreshStopped = "Manifest refresh loop stopped gracefully";
constexpr const char* kRefreshStopTimeout = "Manifest refresh loop did not stop within timeout";
constexpr const char* kIpStopRequested = "IP monitoring loop stop requested";
constexpr const char* kIpStopped = "IP monitoring loop stopped gracefully";
constexpr const char* kIpStopTimeout = "IP monitoring loop did not stop within timeout";
constexpr const char* kStopped = "Orchestrator stopped successfully";
}  // namespace msg

// Applied to each loop in turn: with both loops stuck, stop() spends up to 5 + 5 = 10 seconds here
// before it reaches the reconciler.
constexpr std::chrono::seconds kLoopStopWait{5};
constexpr std::chrono::milliseconds kRestartPause{100};
constexpr std::uint64_t kDefaultLogLines = 100;

// Takes the handle out of the slot and waits for its task at most kLoopStopWait. The slot stays
// locked for the wait, so a start or a running check meanwhile waits for it.
asio::awaitable<void> take_and_wait(TaskSlot& slot, const char* stopped_line, const char* timeout_line) {
  auto guard = co_await slot.mutex.lock();
  std::optional<async::TaskHandle<void>> handle = std::move(slot.value);
  // Moving out of an optional leaves it engaged with a moved-from handle. Without this reset the
  // slot would still count as held: start() would spawn no new loop and is_running() would stay
  // true.
  slot.value.reset();
  // Nothing was held, for example because the interval disabled the loop, so neither outcome line
  // is logged.
  if (!handle) co_return;
  if (co_await handle->join_for(kLoopStopWait)) {
    // A loop that failed or was aborted counts as ended; its failure is dropped.
    try {
      // Reached only once the task has ended, so this collects its outcome rather than waiting. An
      // exception let through here would keep stop() from reaching the steps that follow.
      co_await handle->join();
    } catch (...) {
    }
    lifecycle_log().info(stopped_line);
  } else {
    lifecycle_log().warn(timeout_line);
  }
  // Dropping the handle lets a task that is still running go on, detached.
}

// The reader runs on the blocking pool; the manifest is then applied on the calling task.
template <typename Reader>
asio::awaitable<Result<Manifest>> read_then_apply(const Orchestrator& self, Reader reader) {
  auto reading = async::run_blocking(std::move(reader));
  Result<Manifest> loaded = co_await std::move(reading);
  // A failed read ends here, before apply_manifest, so the history and the running services stay
  // as they were.
  if (!loaded.ok()) co_return std::move(loaded).error();
  auto applying = self.apply_manifest(std::move(loaded).value());
  co_return co_await std::move(applying);
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------------

Orchestrator::Orchestrator(Key, OrchestratorConfig config_in, HostProbes probes_in,
                           std::shared_ptr<OrchestratorStore> store_in,
                           std::shared_ptr<reconciler::Reconciler> reconciler_in,
                           std::shared_ptr<DataDirLock> data_dir_lock_in)
    : config(std::move(config_in)),
      platform(manifest::Platform::current()),
      host_transient_secret(generate_host_transient_secret()),
      probes(std::move(probes_in)),
      store(std::move(store_in)),
      reconciler(std::move(reconciler_in)),
      refresh_task(std::make_shared<TaskSlot>()),
      ip_monitor_task(std::make_shared<TaskSlot>()),
      shutdown(std::make_shared<Cell<async::CancellationToken>>()),
      started_at(std::make_shared<Cell<doc::UtcTime>>()),
      last_manifest_refresh_at(std::make_shared<Cell<std::optional<doc::UtcTime>>>()),
      last_lan_ip(std::make_shared<Cell<std::optional<std::string>>>()),
      restore_once(std::make_shared<Cell<bool>>()),
      manifest_refresh_failures(std::make_shared<Cell<std::uint32_t>>()),
      data_dir_lock(std::move(data_dir_lock_in)) {
  // Written without taking the mutex: the cell was made a moment ago and no clone or other task
  // can hold it yet.
  started_at->value = doc::utc_now();
}

// Builds the parts in order of dependency: probes, store, directory lock, reconciler, and the
// orchestrator only when all of them succeeded. Each failure after the store is open closes it
// again before the error is returned.
asio::awaitable<Result<std::shared_ptr<Orchestrator>>> Orchestrator::create(OrchestratorConfig config,
                                                                           HostProbes probes) {
  HostProbes system = HostProbes::system();
  // Each probe is filled in separately, so a caller may replace just one lookup and keep the
  // platform's for the other.
  if (!probes.lan_ip) probes.lan_ip = std::move(system.lan_ip);
  if (!probes.home_dir) probes.home_dir = std::move(system.home_dir);

  // The reconciler settings and the directory are taken out now because config itself is moved
  // into the orchestrator at the end.
  reconciler::ReconcilerConfig reconciler_config = config.reconciler_config();
  std::filesystem::path data_dir = config.data_dir;
  auto open_store = [data_dir] { return OrchestratorStore::open(data_dir); };
  auto opening = async::run_blocking(std::move(open_store));
  Result<std::shared_ptr<OrchestratorStore>> opened = co_await std::move(opening);
  if (!opened.ok()) co_return std::move(opened).error();
  std::shared_ptr<OrchestratorStore> store = std::move(opened).value();
  // Two orchestrators on one directory would fight over its services.
  auto locking = async::run_blocking([data_dir] { return DataDirLock::acquire(data_dir); });
  Result<std::shared_ptr<DataDirLock>> locked = co_await std::move(locking);
  if (!locked.ok()) {
    store->close();
    co_return std::move(locked).error();
  }

  auto building = reconciler::Reconciler::create(std::move(reconciler_config));
  Result<reconciler::Reconciler> built = co_await std::move(building);
  if (!built.ok()) {
    store->close();
    co_return std::move(built).error();
  }
  auto reconciler = std::make_shared<reconciler::Reconciler>(std::move(built).value());
  // make_shared needs a public constructor; the private Key type in its signature keeps outside
  // code from naming what it would have to pass, which leaves create() as the way in.
  co_return std::make_shared<Orchestrator>(Key{}, std::move(config), std::move(probes), std::move(store),
                                           std::move(reconciler), std::move(locked).value());
}

Result<std::shared_ptr<DataDirLock>> DataDirLock::acquire(const std::filesystem::path& data_dir) {
  auto lock = std::make_shared<DataDirLock>();
  lock->data_dir_ = data_dir;
  // The first take uses the same path as the one after a data reset, so both report a busy
  // directory in the same words.
  if (auto taken = lock->reacquire(); !taken) return std::move(taken).error();
  return lock;
}

Result<void> DataDirLock::reacquire() {
  std::lock_guard guard(mutex_);
  // The old lock is given up first, because after a data reset it belongs to a file that has been
  // removed. If taking the new one fails, this object holds no lock.
  lock_.release();
  auto taken = platform::lock_file(data_dir_ / "orvanta.lock");
  if (!taken) {
    // A State error is read as "held by another process" and its message as that process's PID;
    // other kinds are passed on unchanged. A message of "4312" gives "... another Orvanta process
    // (PID 4312)", an empty one leaves the bracket out.
    if (taken.error().kind() != OrchestratorError::Kind::State) return std::move(taken).error();
    std::string holder = taken.error().message();
    return OrchestratorError::state(fmt::format("Data directory '{}' is in use by another Orvanta process{}",
                                                data_dir_.string(), holder.empty() ? "" : " (PID " + holder + ")"));
  }
  lock_ = std::move(taken).value();
  return {};
}

// The copy holds its own references to the shared members, so a loop or pool job that owns a clone
// keeps the store and the reconciler alive after the caller drops the original.
std::shared_ptr<Orchestrator> Orchestrator::clone() const { return std::make_shared<Orchestrator>(*this); }

// ---- Start, stop, running check ---------------------------------------------------------------

asio::awaitable<void> Orchestrator::restore_from_history() const {
  // Held for the whole restore: a concurrent start waits, then finds it done.
  auto guard = co_await restore_once->mutex.lock();
  if (restore_once->value) co_return;

  std::optional<Manifest> current = co_await reconciler->get_manifest();
  // A manifest applied before the first start wins over the history.
  if (current) {
    lifecycle_log().debug(msg::kRestoreSkipped);
  } else {
    auto reading = store->get_latest_manifest_async();
    Result<std::optional<Manifest>> latest = co_await std::move(reading);
    // An unreadable history is treated like an empty one: the start goes on without a manifest
    // instead of failing.
    if (!latest.ok() || !latest.value()) {
      lifecycle_log().debug(msg::kNoHistory);
    } else {
      Manifest stored = std::move(*latest.value());
      lifecycle_log().info(fmt::runtime(msg::kRestoring), stored.version);
      // The history holds the platform form, so the stored manifest has to be rendered again for
      // this process. Going through apply_manifest also means it is saved again.
      auto applying = apply_manifest(std::move(stored));
      Result<Manifest> applied = co_await std::move(applying);
      if (applied.ok()) {
        lifecycle_log().info(fmt::runtime(msg::kRestored), applied.value().services.size());
      } else {
        // Logged only; start() still brings up the reconciler, and a manifest can be applied
        // later.
        lifecycle_log().warn(fmt::runtime(msg::kRestoreFailed), applied.error().to_string());
      }
    }
  }
  // Set on every path, also after a failed restore, so a start following a stop does not try the
  // history again.
  restore_once->value = true;
}

// Can be called again while running: a live reconciler is left alone and only empty loop slots are
// filled.
asio::awaitable<Result<void>> Orchestrator::start() const {
  if (!co_await reconciler->is_alive()) {
    // Runs before the reconciler starts, so its loop begins with the restored manifest already in
    // place.
    co_await restore_from_history();
    Result<void> started = co_await reconciler->start();
    // Returned before the token and the slots are touched, so no background loop runs beside a
    // reconciler that failed to start.
    if (!started.ok()) co_return started;
  }

  async::CancellationToken token;
  {
    auto guard = co_await shutdown->mutex.lock();
    // A token stays cancelled after stop(), and loops given that one would be told to end at once.
    // On a first start the token is still fresh and is kept.
    if (shutdown->value.is_cancelled()) shutdown->value = async::CancellationToken();
    token = shutdown->value;
  }

  auto executor = co_await asio::this_coro::executor;
  {
    auto guard = co_await refresh_task->mutex.lock();
    // Tests whether a handle is held, not whether its task still runs. The handle is taken out by
    // stop(), and until then no second loop is spawned.
    if (!refresh_task->value) {
      auto period = loop_period(config.manifest_refresh_interval, kRefreshIntervalFallback);
      if (!period) {
        lifecycle_log().info(msg::kRefreshDisabled);
      } else {
        // The loop owns a clone, so dropping the original does not end it; cancelling the token
        // does.
        auto body = manifest_refresh_loop(clone(), *period, token);
        refresh_task->value = async::spawn(executor, std::move(body));
        lifecycle_log().info(fmt::runtime(msg::kRefreshEnabled), config.manifest_refresh_interval);
      }
    }
  }
  {
    auto guard = co_await ip_monitor_task->mutex.lock();
    if (!ip_monitor_task->value) {
      auto period = loop_period(config.ip_check_interval, kIpCheckIntervalFallback);
      if (!period) {
        lifecycle_log().info(msg::kIpDisabled);
      } else {
        auto body = ip_monitor_loop(clone(), *period, token);
        ip_monitor_task->value = async::spawn(executor, std::move(body));
        lifecycle_log().info(fmt::runtime(msg::kIpEnabled), config.ip_check_interval);
      }
    }
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> Orchestrator::stop() const {
  lifecycle_log().info(msg::kStopping);
  {
    auto guard = co_await shutdown->mutex.lock();
    // Cancelled before either wait, so both loops wind down at the same time although they are
    // waited for one after the other.
    shutdown->value.cancel();
  }
  lifecycle_log().info(msg::kRefreshStopRequested);
  // The loops are waited for ahead of the reconciler, so that a refresh does not normally apply a
  // manifest while the services are being shut down.
  co_await take_and_wait(*refresh_task, msg::kRefreshStopped, msg::kRefreshStopTimeout);
  lifecycle_log().info(msg::kIpStopRequested);
  co_await take_and_wait(*ip_monitor_task, msg::kIpStopped, msg::kIpStopTimeout);

  Result<void> stopped = co_await reconciler->stop();
  // By now both slots are empty, so a repeated stop() passes the waits at once and tries the
  // reconciler again.
  if (!stopped.ok()) co_return stopped;
  lifecycle_log().info(msg::kStopped);
  co_return Result<void>();
}

// Either sign is enough: with the reconciliation loop dead but a refresh handle still held this is
// true, and the resets stay refused until stop() empties the slot. The IP monitor's slot is not
// consulted.
asio::awaitable<bool> Orchestrator::is_running() const {
  bool refresh_held = false;
  {
    auto guard = co_await refresh_task->mutex.lock();
    refresh_held = refresh_task->value.has_value();
  }
  bool alive = co_await reconciler->is_alive();
  co_return refresh_held || alive;
}

// ---- Manifests --------------------------------------------------------------------------------

asio::awaitable<Result<Manifest>> Orchestrator::apply_manifest(Manifest manifest) const {
  // The context's lookups and the rendering run on the blocking pool; the clone keeps the shared
  // state alive should the wait be cancelled.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto processing = async::run_blocking([self = clone(), input = std::move(manifest), cancelled] {
    manifest::ManifestContext context = self->build_manifest_context();
    // The context gets a raw pointer; the closure's own copy of the shared pointer keeps the flag
    // valid even after the waiting coroutine is gone.
    context.cancelled = cancelled.get();
    return manifest::process_manifest(input, context);
  });
  // A caller that stops waiting (a request past its time limit) stops the rendering too, rather
  // than leaving it to run on in the pool.
  struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    // Also runs on a normal return, where the rendering has already finished and the flag no
    // longer matters.
    ~StopOnExit() { flag->store(true); }
  } stop_rendering{cancelled};
  Result<manifest::ProcessedManifest> processed = co_await std::move(processing);
  // A manifest that cannot be processed changes neither the history nor the reconciler.
  if (!processed.ok()) co_return std::move(processed).error();

  // Recorded first, handed over second: a manifest the history cannot take (a full disk, a
  // closed database) must not run, or the services would follow a document that GET
  // /api/manifest and the next start do not know. Once the entry is committed the reconciler
  // takes it, also when the trim after the commit fails.
  auto saving = store->save_manifest_reporting_async(processed.value().selected);
  OrchestratorStore::SaveOutcome saved = co_await std::move(saving);
  // committed and result are separate answers. Committed with a good result: handed over and
  // returned. Committed with a failed trim: handed over, yet the error is returned. Not committed:
  // the reconciler keeps its previous manifest and the error is returned.
  if (saved.committed) {
    auto handing_over = reconciler->set_manifest(std::move(processed.value().resolved));
    co_await std::move(handing_over);
  }
  if (!saved.result.ok()) co_return std::move(saved.result).error();
  // The caller gets the platform form, the same one that was saved; the resolved form has been
  // moved to the reconciler.
  co_return std::move(processed.value().selected);
}

asio::awaitable<Result<Manifest>> Orchestrator::load_manifest_from_file(std::string path) const {
  // The path is captured by value because the reader runs later, on another thread. The
  // orchestrator is passed on by reference, so the caller must keep it alive while awaiting the
  // result.
  return read_then_apply(*this, [path = std::move(path)] { return manifest::read_manifest_from_file(path); });
}

asio::awaitable<Result<Manifest>> Orchestrator::load_manifest_from_url(std::string url) const {
  return read_then_apply(*this, [url = std::move(url)] { return manifest::read_manifest_from_url(url); });
}

// ---- Service operations -----------------------------------------------------------------------

asio::awaitable<std::optional<reconciler::ServiceInstance>> Orchestrator::get_service(std::string name) const {
  return reconciler->load_service(std::move(name));
}

asio::awaitable<std::vector<reconciler::ServiceInstance>> Orchestrator::list_services() const {
  return reconciler->list_services();
}

asio::awaitable<std::shared_ptr<const std::vector<reconciler::ServiceInstance>>> Orchestrator::shared_service_list()
    const {
  return reconciler->shared_service_list();
}

asio::awaitable<Result<void>> Orchestrator::start_service(std::string name) const {
  // Passed without a move, since the name is needed again for the error below.
  Result<void> started = co_await reconciler->start_service(name);
  if (!started.ok()) co_return OrchestratorError::service(name, "Failed to start: " + started.error().to_string());
  co_return Result<void>();
}

asio::awaitable<Result<void>> Orchestrator::stop_service(std::string name) const {
  Result<void> stopped = co_await reconciler->stop_service(name);
  if (!stopped.ok()) co_return OrchestratorError::service(name, "Failed to stop: " + stopped.error().to_string());
  co_return Result<void>();
}

asio::awaitable<Result<void>> Orchestrator::restart_service(std::string name) const {
  // One reconciler call covers stop, pause and start, so the outcome has to say which step failed;
  // failed_at is read only when an error is present.
  reconciler::RestartOutcome outcome = co_await reconciler->restart_service(name, kRestartPause);
  if (!outcome.error) co_return Result<void>();
  const char* step = outcome.failed_at == reconciler::RestartStep::Stop ? "Failed to stop: " : "Failed to start: ";
  co_return OrchestratorError::service(name, step + outcome.error->to_string());
}

asio::awaitable<Result<reconciler::HealthInfo>> Orchestrator::check_service_health(std::string name) const {
  return reconciler->check_service_health(std::move(name));
}

asio::awaitable<Result<std::vector<reconciler::LogEntry>>> Orchestrator::get_service_logs(
    std::string name, std::optional<std::uint64_t> lines) const {
  // Only a missing count becomes 100; an explicit 0 is passed on as 0.
  return reconciler->get_service_logs(std::move(name), lines.value_or(kDefaultLogLines));
}

}  // namespace orvanta::orchestrator
