// Reconciler: keeps the running services equal to the resolved manifest.
//
// The loop (start/stop) ticks every `reconcile_interval` (first tick at once, missed ticks skipped),
// writes a heartbeat and runs one cycle bounded by twice the interval. A cycle discovers the live
// instances from their markers, reconciles every manifest service (at most 10 units in flight, each
// needing one of `max_parallel_downloads` permits and then bounded by 30 s), and stops every live
// instance that did not reconcile successfully: services that left the manifest and services whose
// action failed. Cancellation is seen only between cycles. The reconciler also offers the per-service
// operations of the API: listing and lookup, status, start and stop by request, an on-demand health
// check and the last lines of a service's logs.
//
// Promises:
// - Copies share everything but the configuration: the loop task and every per-service unit run on
//   a copy and see later changes of the manifest, the stop set and the time cells.
// - A manifest replacement waits for the cycle, the start by request and the log reading that hold
//   it; the per-service work of a cycle uses the manifest the cycle holds, so it never queues behind
//   a waiting replacement.
// - Decisions are the pure functions of policy.h; this class gathers their facts and carries them
//   out through the controller, the health checker and the store.
// - Restarts made by the policy advance the service's restart record, which is written into the
//   new marker and remembered in memory, so a service that dies again is restarted only as the
//   policy allows. A service whose instance vanished (killed, crashed) without being stopped is
//   such a policy restart; one stopped by request stays stopped until started by request or until
//   the loop is started again.
// - Nothing here blocks a worker thread: file and /proc work runs on the runtime's blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/sync.h"
#include "error.h"
#include "manifest/manifest.h"
#include "manifest/service.h"
#include "reconciler/config.h"
#include "reconciler/controller.h"
#include "reconciler/discovery.h"
#include "reconciler/health.h"
#include "reconciler/policy.h"
#include "reconciler/store.h"
#include "reconciler/types.h"

namespace orvanta::reconciler {

// The outcome of one per-service action of a cycle.
struct ReconcileResult {
  std::string service;
  std::optional<std::string> error;
  ReconcileAction action;
  bool success = false;

  friend bool operator==(const ReconcileResult&, const ReconcileResult&) = default;
};

// Where a restart by request failed, if it did.
enum class RestartStep : std::uint8_t { Stop, Start };
struct RestartOutcome {
  std::optional<RestartStep> failed_at;
  std::optional<OrchestratorError> error;
};

// Units of work a cycle (and stopping everything) keeps in flight.
inline constexpr std::size_t kUnitsInFlight = 10;
// The time one service's reconciliation may take once it holds its permit.
inline constexpr std::chrono::seconds kServiceReconcileLimit{30};
// How long a stop waits for the loop task.
inline constexpr std::chrono::seconds kLoopStopWait{10};

// Logs a cycle's outcome: a WARN summary and one ERROR per failed result, or a DEBUG line.
void report_cycle_results(const std::vector<ReconcileResult>& results);

// Whether a heartbeat shows a live loop: none yet (DEBUG), or no older than 3 × interval. A hung
// loop (older, or a heartbeat in the future) is logged at WARN.
bool heartbeat_is_fresh(std::optional<UtcTime> heartbeat, UtcTime now, std::chrono::nanoseconds interval);

// The number of markers whose service is not in the manifest (every marker without one).
std::size_t count_unmanaged_markers(const MarkerMap& markers, const manifest::Manifest* manifest);

// The last `lines` lines of a log file (line feed ends a line, a carriage return before it is
// dropped, bytes that are not UTF-8 read as U+FFFD). Nothing when the file does not exist; an Io
// error when it is not a regular file or cannot be read. Reads at most the last kLogMaxBytes.
Result<std::optional<std::vector<std::string>>> read_last_lines(const std::filesystem::path& path, std::uint64_t lines);

class Reconciler {
 public:
  // Validates the configuration (creating and probing the directories), then creates the store,
  // the controller and the discovery component. Runs nothing.
  static boost::asio::awaitable<Result<Reconciler>> create(ReconcilerConfig config);

  const ReconcilerConfig& config() const { return config_; }
  const std::shared_ptr<InstanceStore>& store() const;
  const std::shared_ptr<ServiceController>& controller() const;
  const std::shared_ptr<InstanceDiscovery>& discovery() const;

  // ---- Manifest ----
  boost::asio::awaitable<void> set_manifest(manifest::Manifest manifest) const;
  boost::asio::awaitable<std::optional<manifest::Manifest>> get_manifest() const;

  // ---- Loop ----
  // Empties the stop set, installs a new token and spawns the loop on the current executor.
  // Errors: State "Reconciler is already running" while a loop handle is held; Config when the
  // interval does not parse or is zero.
  boost::asio::awaitable<Result<void>> start() const;
  // Cancels the loop, waits up to 10 s for it, then stops every live instance.
  boost::asio::awaitable<Result<void>> stop() const;
  // A loop handle whose task runs and whose heartbeat is fresh.
  boost::asio::awaitable<bool> is_alive() const;

  // ---- Cycle ----
  boost::asio::awaitable<Result<std::vector<ReconcileResult>>> trigger_reconciliation() const;
  boost::asio::awaitable<Result<void>> stop_all_services() const;
  // One service's step towards its desired state; never fails as a call. Holds the manifest's read
  // lock for the call (the dependency lookups read it); a cycle passes its own manifest instead.
  boost::asio::awaitable<ReconcileResult> reconcile_service(std::string service_name, manifest::Service service,
                                                            std::optional<ServiceInstance> instance) const;

  // ---- Services ----
  boost::asio::awaitable<std::vector<ServiceInstance>> list_services() const;
  // The same list, shared and read-only: while the markers, the manifest and the download states
  // it was built from are unchanged, every call returns the same list object, so a caller may
  // keep what it derived from it (the API keeps the JSON).
  boost::asio::awaitable<std::shared_ptr<const std::vector<ServiceInstance>>> shared_service_list() const;
  boost::asio::awaitable<std::optional<ServiceInstance>> load_service(std::string name) const;
  boost::asio::awaitable<Result<HealthInfo>> check_service_health(std::string name) const;
  boost::asio::awaitable<Result<void>> start_service(std::string name) const;
  boost::asio::awaitable<Result<void>> stop_service(std::string name) const;
  // A stop, a pause, then a start under one hold of the service's lock.
  boost::asio::awaitable<RestartOutcome> restart_service(std::string name, std::chrono::nanoseconds pause) const;
  // Reconciles one service now (on the loop's executor), as a cycle would; nothing while the loop
  // is not running. Called when a supervised process exits.
  void reconcile_now(const std::string& name) const;
  boost::asio::awaitable<Result<std::vector<LogEntry>>> get_service_logs(std::string name, std::uint64_t lines) const;
  boost::asio::awaitable<ReconcilerStatus> get_status() const;

  // ---- Cells, as the status and the orchestrator read them ----
  boost::asio::awaitable<std::optional<UtcTime>> last_reconciliation() const;
  boost::asio::awaitable<std::optional<UtcTime>> last_heartbeat() const;
  boost::asio::awaitable<std::set<std::string>> intentionally_stopped() const;

  struct Shared;

 private:
  Reconciler(ReconcilerConfig config, std::shared_ptr<Shared> shared);

  static boost::asio::awaitable<void> reconciliation_loop(Reconciler self, std::chrono::nanoseconds interval,
                                                          async::CancellationToken token);
  // The per-service units of a cycle and of stopping everything; each runs on its own copy.
  static boost::asio::awaitable<ReconcileResult> reconcile_unit(Reconciler self, const manifest::Manifest* held,
                                                                WorkItem item,
                                                                std::shared_ptr<async::AsyncSemaphore> permits);
  static boost::asio::awaitable<ReconcileResult> stop_orphan_unit(Reconciler self, std::string name,
                                                                  ServiceInstance instance,
                                                                  std::shared_ptr<async::AsyncSemaphore> permits);
  // Nothing when the service stopped, else "<name> (<error>)".
  static boost::asio::awaitable<std::optional<std::string>> stop_unit(Reconciler self, std::string name,
                                                                       ServiceInstance instance);
  static boost::asio::awaitable<void> reconcile_one(Reconciler self, std::string name);
  // Takes the service's lock, refreshes the instance when its marker changed meanwhile, reconciles.
  boost::asio::awaitable<ReconcileResult> reconcile_locked(const manifest::Manifest* held, WorkItem item) const;
  boost::asio::awaitable<void> schedule_reconcile(std::string name, UtcTime when) const;
  boost::asio::awaitable<void> attach_adopted(const InstanceMap& discovered) const;
  boost::asio::awaitable<Result<void>> start_locked(manifest::Service service) const;
  // A manifest service with no marker: Failed (with why) when its instance ended for good,
  // Downloading while its artifact is fetched, else Stopped.
  boost::asio::awaitable<ServiceInstance> without_instance(const manifest::Service& service) const;
  boost::asio::awaitable<Result<void>> stop_locked(ServiceInstance instance) const;

  boost::asio::awaitable<ReconcileResult> reconcile_in(const manifest::Manifest* held, std::string service_name,
                                                       manifest::Service service,
                                                       std::optional<ServiceInstance> instance) const;
  boost::asio::awaitable<std::optional<ServiceInstance>> lookup_in(const manifest::Manifest* manifest,
                                                                   std::string name) const;
  boost::asio::awaitable<std::optional<std::string>> check_dependencies(const manifest::Manifest* held,
                                                                        const manifest::Service& service) const;
  boost::asio::awaitable<ReconcileResult> carry_out_restart(std::string service_name, manifest::Service service,
                                                            RestartCause cause, RestartInfo base) const;
  // Puts a check's record into the service's marker (a healthy one also ends the run of failures
  // in its restart record): saved when the status, the failure count or the restart record
  // changes, else kept in the store's memory.
  boost::asio::awaitable<void> record_health(const std::string& log_name, const manifest::Service& service,
                                             const HealthInfo& health, bool warn_without_marker) const;

  ReconcilerConfig config_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvanta::reconciler
