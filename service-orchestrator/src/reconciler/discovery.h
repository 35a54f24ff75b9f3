// InstanceDiscovery: turns the instance markers on disk into the map of service instances that are
// alive now. At the start of every reconciliation cycle (and before all services are stopped) it
// verifies each marker against the running system, adopts the live instances and cleans up the
// dead ones; it also builds an instance from a marker alone for the status and list operations.
//
// Promises:
// - Discovery never starts a process and never writes a marker. With a controller, an instance
//   that is alive but not serving (its port unbound after the grace, or held by a stranger) is
//   stopped through the controller before its marker goes, and what is left of a dead instance
//   (processes of its session after its leader died) is ended before its marker goes; both under
//   the service's lock, after checking that the marker is still the one judged. The first run also
//   ends processes that carry a service's instance token but have no marker (a runner that died
//   between a spawn and its marker). Without a controller it only removes markers and content.
// - A recorded process counts as the service only while it runs (zombies have ended) and its start
//   time matches the marker's `started_at` within `Options::start_time_tolerance`: a pid that the
//   system handed to another program is not the service.
// - The port counts as the service's when any process of the service (its session, its
//   descendants), not only the recorded pid, listens on it over TCP or holds a UDP socket on it;
//   connections on the port alone do not serve it. The socket tables are read once per run.
// - A process that has not bound its recorded port yet is not declared dead while it is younger
//   than `Options::port_bind_grace`.
// - A static site is served from this process only, so a static port held by another process does
//   not keep a static marker alive.
// - Queries the system cannot answer (a process that may not be inspected, a failed socket-table
//   read) count in the instance's favour, with a WARN; an invalid marker is the only error.
// - Static content is removed only when its real path (symlinks resolved) lies strictly below
//   `<cache dir>/services/<name>/`.
// - Every run reads the markers afresh (bypassing the store's cache). Between runs it keeps only
//   the socket each live service was found holding at its port: while that socket is still
//   listed at the port and the same leader runs, the service's descriptors are not read again.
//   /proc and file-system work runs on the runtime's blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "reconciler/controller.h"
#include "reconciler/store.h"
#include "reconciler/types.h"

namespace orvanta::reconciler {

// Service name to the instance adopted for it.
using InstanceMap = std::unordered_map<std::string, ServiceInstance>;

// What a marker's instance is now.
enum class DiscoveryVerdict {
  Live,        // running and holding what the marker records
  Dead,        // its leader is gone (or the pid was reused)
  NotServing,  // its leader runs, but it does not hold its port
};

class InstanceDiscovery {
 public:
  struct Options {
    // How far a process's start time may lie from the marker's `started_at` and still be the
    // recorded process (the recorded time is taken just after the spawn; the system's start time
    // is derived from the boot time, which it knows to the second). The controller's stop uses
    // the same tolerance.
    std::chrono::nanoseconds start_time_tolerance = kProcessStartTolerance;
    // How long after its start a live process may leave its recorded port unbound.
    std::chrono::nanoseconds port_bind_grace = std::chrono::seconds(60);
  };

  // `store` is the store the controller and the reconciler share; `cache_dir` is the root of the
  // artifact cache, which confines the removal of static content.
  InstanceDiscovery(std::shared_ptr<InstanceStore> store, std::filesystem::path cache_dir);
  InstanceDiscovery(std::shared_ptr<InstanceStore> store, std::filesystem::path cache_dir, Options options);
  // With the controller, not-serving instances are stopped and dead ones' leftovers ended.
  InstanceDiscovery(std::shared_ptr<InstanceStore> store, std::shared_ptr<ServiceController> controller,
                    std::filesystem::path cache_dir);
  InstanceDiscovery(std::shared_ptr<InstanceStore> store, std::shared_ptr<ServiceController> controller,
                    std::filesystem::path cache_dir, Options options);

  // One discovery run: loads every marker from disk, verifies and adopts the live instances, then
  // cleans up the dead ones in the order they were found. Fails only when the markers cannot be
  // listed; per-marker failures are logged and count as dead.
  boost::asio::awaitable<Result<InstanceMap>> discover_instances() const;

  // Discovery of one service by a caller that holds its lock (see ServiceController::lock_service):
  // the live instance, or nothing after settling a dead or not-serving one.
  boost::asio::awaitable<Result<std::optional<ServiceInstance>>> discover_one(std::string name) const;

  // Whether the marker's instance is alive and holds what the marker records. Error (Manifest,
  // "Invalid instance marker: <rule>") only for a marker that fails validation.
  boost::asio::awaitable<Result<bool>> verify_instance(InstanceMarker marker) const;
  // The same, told apart: dead, or alive but not serving.
  boost::asio::awaitable<Result<DiscoveryVerdict>> judge_instance(InstanceMarker marker) const;

  // Verifies the marker again and rebuilds the instance from it alone: Running, the marker's
  // health and restart records, and the marker's next check time (now when it has none).
  // Error: the verification's, or Service "Instance is no longer valid for adoption".
  boost::asio::awaitable<Result<ServiceInstance>> adopt_instance(InstanceMarker marker) const;

  // Removes a dead instance's static content (when confined) and its marker. Error: only the
  // store's failure to delete the marker file.
  boost::asio::awaitable<Result<void>> cleanup_dead_instance(std::string service_name) const;

  // The instance adopted from a marker judged live: Running, with the marker's records.
  static ServiceInstance adopted_from(const InstanceMarker& marker);

  // The instance a marker records, without looking at the system: never waits, no I/O, no events.
  static Result<ServiceInstance> instance_from_marker(const InstanceMarker& marker);

  const Options& options() const { return options_; }

  struct HeldSockets;

 private:
  static ServiceInstance rebuilt_adopted(const InstanceMarker& marker);
  // Ends what a marker that was not judged live leaves behind, then removes the marker.
  boost::asio::awaitable<void> settle(InstanceMarker judged, Result<DiscoveryVerdict> verdict) const;
  boost::asio::awaitable<void> settle_locked(const InstanceMarker& judged, const Result<DiscoveryVerdict>& verdict) const;
  // Ends processes that carry an instance token of this data directory but have no marker.
  boost::asio::awaitable<void> sweep_unrecorded() const;

  std::shared_ptr<InstanceStore> store_;
  std::shared_ptr<ServiceController> controller_;
  std::shared_ptr<std::atomic<bool>> swept_ = std::make_shared<std::atomic<bool>>(false);
  std::filesystem::path cache_dir_;
  Options options_;
  // Keeps the process probes of overlapping discovery runs from running at the same time. Shared,
  // so a probe abandoned by its caller may finish after the component is gone.
  std::shared_ptr<std::mutex> process_probe_lock_ = std::make_shared<std::mutex>();
  // What the port checks of earlier runs found; shared with the probes for the same reason.
  std::shared_ptr<HeldSockets> held_sockets_;
};

// Whether `path`, with symlinks resolved and "." and ".." applied, lies strictly below `dir`
// (resolved the same way), compared component by component.
bool is_strictly_below(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace orvanta::reconciler
