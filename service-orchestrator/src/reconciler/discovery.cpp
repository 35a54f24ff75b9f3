#include "reconciler/discovery.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "async/task.h"
#include "document/duration.h"
#include "manifest/health_check.h"
#include "manifest/restart_config.h"
#include "manifest/service.h"
#include "utils/logging.h"
#include "utils/platform.h"

// g++ 12 inlines Asio's coroutine-frame allocator into a coroutine's ramp and then takes the
// frame's own operator delete for a mismatched one (a false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::reconciler {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

namespace {

spdlog::logger& log() { return logging::logger("orvanta::reconciler::discovery"); }

// ---- Texts ------------------------------------------------------------------------------------

namespace msg {
// A run.
constexpr char kStarting[] = "Starting instance discovery...";
constexpr char kFound[] = "Found {} instance markers to verify";
constexpr char kVerifyingMarker[] = "Verifying instance marker for service: {}";
constexpr char kStillRunning[] = "Service '{}' is still running, adopting process";
constexpr char kAdoptedInRun[] = "Successfully adopted service: {}";
constexpr char kAdoptFailed[] = "Failed to adopt service '{}': {}";
constexpr char kNoLongerRunning[] = "Service '{}' is no longer running";
constexpr char kVerifyFailed[] = "Error verifying service '{}': {}";
constexpr char kCleanupFailed[] = "Failed to cleanup dead service '{}': {}";
constexpr char kComplete[] = "Instance discovery complete. Found {} running instances";
// Verification.
constexpr char kVerifyingBinary[] = "Verifying binary service '{}' with PID {}";
constexpr char kProcessGone[] = "Process {} does not exist";
constexpr char kCannotVerify[] = "Cannot verify process {} (permission denied)";
constexpr char kNotTheService[] = "Process {} either no longer exists or identity doesn't match service '{}'";
constexpr char kPortCheckFailed[] = "Failed to check port {} ownership: {}";
constexpr char kPortNotBoundYet[] = "Port {} is not in use yet; service '{}' started {} s ago and may still be binding it";
constexpr char kPortNotInUse[] = "Port {} is not in use";
constexpr char kPortOwned[] = "Port {} is correctly owned by PID {}";
constexpr char kPortOwnedByMember[] = "Port {} is owned by process {} of the service led by PID {}";
constexpr char kPortOwnedByOther[] = "Port {} is owned by different process {} (expected a process of the service led by PID {})";
constexpr char kPortHeldUnknown[] = "Port {} is held by a process outside the service led by PID {}";
constexpr char kNotServing[] = "Service '{}' is running but not serving, stopping it";
constexpr char kStopNotServingFailed[] = "Failed to stop service '{}' that is not serving: {}";
constexpr char kEndingLeftovers[] = "Ending the remaining processes of dead service '{}'";
constexpr char kMarkerChanged[] = "Instance marker of service '{}' changed meanwhile, leaving it";
constexpr char kUnrecorded[] = "Stopping unrecorded process {} of service '{}' (no instance marker)";
constexpr char kUnrecordedFailed[] = "Failed to stop unrecorded processes of service '{}': {}";
constexpr char kVerifyingStatic[] = "Verifying static service '{}' at path: {}";
constexpr char kContentGone[] = "Static content path {} no longer exists";
constexpr char kStaticPortInUse[] = "Static service port {} is in use";
constexpr char kStaticPortFree[] = "Static service port {} is not in use";
constexpr char kStaticPortOther[] = "Static service port {} is owned by different process {} (expected {})";
// Adoption.
constexpr char kAdopting[] = "Adopting service: {}";
constexpr char kAdopted[] = "Successfully adopted service '{}' (PID: {}, Port: {})";
// Clean-up.
constexpr char kCleaning[] = "Cleaning up dead instance marker for service: {}";
constexpr char kRemovingContent[] = "Removing extracted static content at: {}";
constexpr char kRemoveFailed[] = "Failed to remove static content at {}: {}";
constexpr char kNotConfined[] = "Not removing static content at {}: it is not below {}";
constexpr char kCleaned[] = "Cleaned up dead instance marker for service: {}";
// Errors.
constexpr std::string_view kInvalidMarker = "Invalid instance marker: ";
constexpr std::string_view kNoLongerValid = "Instance is no longer valid for adoption";
constexpr std::string_view kBinaryMissingProcess = "Binary service missing process info";
constexpr std::string_view kStaticMissingStatic = "Static service missing static info";
}  // namespace msg

// How long a service that does not serve gets to end on SIGTERM before it is killed.
constexpr std::chrono::seconds kNotServingStopGrace{5};

// The source text of a rebuilt service: empty for an adopted one, "recovered" for a status read.
constexpr std::string_view kAdoptedSource = "";
constexpr std::string_view kRecoveredSource = "recovered";

// Path text for events: bytes that are not UTF-8 become U+FFFD.
std::string shown_path(const fs::path& path) {
  std::string out;
  const auto& raw = path.native();
  icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size()))).toUTF8String(out);
  return out;
}

// Some(n) or None, as the adoption event shows optional numbers.
template <typename T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Whole seconds of a span, for events.
long long whole_seconds(nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// ---- Rebuilding a service from its marker ----------------------------------------------------

manifest::ServiceConfig binary_config(const ProcessInfo& process) {
  manifest::ServiceConfig::Binary binary;
  binary.port = process.port;
  binary.binary = shown_path(process.binary_path);
  binary.env = manifest::StringMap(process.env.begin(), process.env.end());
  binary.args = process.args;
  return binary;
}

manifest::ServiceConfig static_config(std::uint16_t port, std::string root_path) {
  manifest::ServiceConfig::Static site;
  site.port = port;
  site.root_path = std::move(root_path);
  site.index_file = "index.html";
  site.spa_mode = false;
  return site;
}

// Everything a marker cannot tell takes its default: no description, no resources, the default
// health and restart settings, a 5 s shutdown timeout, no dependencies, no variants.
manifest::Service rebuilt_service(const InstanceMarker& marker, std::string_view source, manifest::ServiceConfig config) {
  manifest::Service service;
  service.name = marker.service_name;
  service.label = marker.service_name;
  service.description = std::nullopt;
  service.source = std::string(source);
  service.resources = manifest::ResourceConfig{};
  service.health_check = manifest::HealthCheckConfig{};
  service.restart = manifest::RestartConfig{};
  service.shutdown_timeout = "5s";
  service.depends_on.clear();
  service.variants = std::nullopt;
  service.config = std::move(config);
  return service;
}

// ---- Verification -----------------------------------------------------------------------------

}  // namespace

// The socket each live service was last found holding at its port. A socket lives only while a
// process holds it, and this one came from the service's own processes: while it is still listed
// at the port and the same leader runs, the service serves, and its descriptors need not be read
// again. A port taken over by anyone else is a new socket, and is looked at in full.
struct InstanceDiscovery::HeldSockets {
  struct Held {
    std::uint32_t leader = 0;
    UtcTime leader_started_at{};
    std::uint16_t port = 0;
    std::uint64_t inode = 0;
    std::uint32_t holder = 0;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Held> by_service;

  // The holder recorded for this instance when its socket is among the port's sockets.
  std::optional<std::uint32_t> still_held(const std::string& name, const ProcessInfo& process, std::uint16_t port,
                                          const std::vector<std::uint64_t>& inodes) {
    std::lock_guard lock(mutex);
    auto it = by_service.find(name);
    if (it == by_service.end()) return std::nullopt;
    const Held& held = it->second;
    if (held.leader != process.pid || held.leader_started_at != process.started_at || held.port != port ||
        std::find(inodes.begin(), inodes.end(), held.inode) == inodes.end()) {
      return std::nullopt;
    }
    return held.holder;
  }
  void remember(const std::string& name, Held held) {
    std::lock_guard lock(mutex);
    by_service.insert_or_assign(name, held);
  }
  void forget(const std::string& name) {
    std::lock_guard lock(mutex);
    by_service.erase(name);
  }
};

namespace {

struct VerifyContext {
  std::shared_ptr<std::mutex> probe_lock;
  std::shared_ptr<InstanceDiscovery::HeldSockets> held;
  InstanceDiscovery::Options options;
  // One read of the socket tables serves every marker of a run, and one scan of the process
  // table (taken only when a port is held by someone other than a recorded leader).
  std::optional<platform::SocketTable> sockets;
  std::string socket_error;
  std::optional<std::vector<platform::ProcStat>> processes;

  const std::vector<platform::ProcStat>& process_snapshot() {
    if (!processes) processes = platform::list_processes();
    return *processes;
  }
  // Read at the first question about a port: a run that only finds dead leaders reads none.
  const platform::SocketTable* socket_table() {
    if (!sockets && socket_error.empty()) {
      if (auto table = platform::SocketTable::read_listening()) {
        sockets = std::move(*table);
      } else {
        socket_error = table.error().to_string();
      }
    }
    return sockets ? &*sockets : nullptr;
  }
};

VerifyContext make_context(std::shared_ptr<std::mutex> probe_lock, std::shared_ptr<InstanceDiscovery::HeldSockets> held,
                           InstanceDiscovery::Options options) {
  return VerifyContext{std::move(probe_lock), std::move(held), options, std::nullopt, {}, std::nullopt};
}

DiscoveryVerdict verify_binary(const InstanceMarker& marker, const ProcessInfo& process, VerifyContext& ctx) {
  const std::string& name = marker.service_name;
  const std::uint32_t pid = process.pid;
  log().debug(msg::kVerifyingBinary, name, pid);

  platform::ServiceIdentity identity;
  identity.leader = pid;
  identity.started_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(process.started_at);
  identity.tolerance = ctx.options.start_time_tolerance;
  platform::LeaderState state;
  {
    std::lock_guard lock(*ctx.probe_lock);
    state = platform::leader_state(identity);
  }
  switch (state) {
    case platform::LeaderState::Running:
      break;
    case platform::LeaderState::Unknown:
      log().warn(msg::kCannotVerify, pid);
      return DiscoveryVerdict::Live;
    case platform::LeaderState::Reused:
      log().debug(msg::kNotTheService, pid, name);
      return DiscoveryVerdict::Dead;
    case platform::LeaderState::Ended:
      log().debug(msg::kProcessGone, pid);
      return DiscoveryVerdict::Dead;
  }
  if (!process.port) return DiscoveryVerdict::Live;

  const std::uint16_t port = *process.port;
  const platform::SocketTable* sockets = ctx.socket_table();
  if (!sockets) {
    log().warn(msg::kPortCheckFailed, port, ctx.socket_error);
    return DiscoveryVerdict::Live;
  }
  auto inodes = sockets->inodes_for_port(port);
  if (inodes.empty()) {
    nanoseconds age = doc::utc_now() - process.started_at;
    if (age < ctx.options.port_bind_grace) {
      log().debug(msg::kPortNotBoundYet, port, name, whole_seconds(age));
      return DiscoveryVerdict::Live;
    }
    log().warn(msg::kPortNotInUse, port);
    return DiscoveryVerdict::NotServing;
  }
  // Any process of the service may hold it: an interpreter, a wrapper's grandchild, a worker. The
  // leader is asked first: it is the holder for most services, and costs no scan.
  std::optional<std::uint32_t> holder = ctx.held->still_held(name, process, port, inodes);
  if (!holder) {
    std::uint64_t inode = 0;
    holder = platform::socket_holder({pid}, inodes, &inode);
    if (!holder) {
      holder = platform::socket_holder(platform::service_processes(identity, false, ctx.process_snapshot()), inodes,
                                       &inode);
    }
    if (holder) ctx.held->remember(name, {pid, process.started_at, port, inode, *holder});
  }
  if (holder) {
    if (*holder == pid) {
      log().debug(msg::kPortOwned, port, pid);
    } else {
      log().debug(msg::kPortOwnedByMember, port, *holder, pid);
    }
    return DiscoveryVerdict::Live;
  }
  auto owner = platform::find_port_owner(port);
  if (owner && *owner) {
    log().warn(msg::kPortOwnedByOther, port, **owner, pid);
  } else {
    log().warn(msg::kPortHeldUnknown, port, pid);
  }
  return DiscoveryVerdict::NotServing;
}

bool verify_static(const InstanceMarker& marker, const StaticInfo& site, VerifyContext& ctx) {
  log().debug(msg::kVerifyingStatic, marker.service_name, shown_path(site.extracted_path));
  std::error_code ec;
  (void)fs::status(site.extracted_path, ec);
  if (ec) {
    log().debug(msg::kContentGone, shown_path(site.extracted_path));
    return false;
  }
  const platform::SocketTable* sockets = ctx.socket_table();
  if (!sockets) {
    log().warn(msg::kPortCheckFailed, site.port, ctx.socket_error);
    return true;
  }
  auto inodes = sockets->inodes_for_port(site.port);
  if (inodes.empty()) {
    log().warn(msg::kStaticPortFree, site.port);
    return false;
  }
  // Static sites are served from this process; after a restart of the orchestrator their port
  // may have been taken by anything else, which is not the site.
  const auto self = static_cast<std::uint32_t>(::getpid());
  if (!platform::socket_holder({self}, inodes)) {
    auto owner = platform::find_port_owner(site.port);
    log().warn(msg::kStaticPortOther, site.port, owner && *owner ? std::to_string(**owner) : "unknown", self);
    return false;
  }
  log().debug(msg::kStaticPortInUse, site.port);
  return true;
}

Result<DiscoveryVerdict> judge_marker(const InstanceMarker& marker, VerifyContext& ctx) {
  if (auto valid = marker.validate(); !valid) {
    return OrchestratorError::manifest(std::string(msg::kInvalidMarker) + valid.error());
  }
  if (marker.is_binary()) return verify_binary(marker, *marker.process, ctx);
  return verify_static(marker, *marker.static_info, ctx) ? DiscoveryVerdict::Live : DiscoveryVerdict::Dead;
}

Result<DiscoveryVerdict> verify_marker(const InstanceMarker& marker, VerifyContext& ctx) {
  auto verdict = judge_marker(marker, ctx);
  if (!verdict || *verdict != DiscoveryVerdict::Live || !marker.process || !marker.process->port) {
    ctx.held->forget(marker.service_name);
  }
  return verdict;
}

// ---- Clean-up of static content ---------------------------------------------------------------

// Removes the content when it lies below the service's artifact cache directory and exists.
void remove_static_content(const fs::path& content, const fs::path& service_cache_dir) {
  if (!is_strictly_below(content, service_cache_dir)) {
    log().warn(msg::kNotConfined, shown_path(content),
               shown_path(service_cache_dir));
    return;
  }
  std::error_code ec;
  // The real path is what the confinement test approved; a link swapped in later is not followed.
  fs::path real = fs::weakly_canonical(fs::absolute(content, ec), ec);
  if (ec) return;
  auto status = fs::status(real, ec);
  if (ec || !fs::exists(status)) return;
  log().debug(msg::kRemovingContent, shown_path(content));
  fs::remove_all(real, ec);
  if (ec) {
    log().warn(msg::kRemoveFailed, shown_path(content), os_error_text(ec.value()));
  }
}

}  // namespace

// ---- Free probes --------------------------------------------------------------------------------

bool is_strictly_below(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  fs::path inner = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  fs::path outer = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return false;
  // Empty components come from trailing separators and say nothing.
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p) {
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  auto inner_parts = parts(inner);
  auto outer_parts = parts(outer);
  if (inner_parts.size() <= outer_parts.size()) return false;
  return std::equal(outer_parts.begin(), outer_parts.end(), inner_parts.begin());
}

// ---- InstanceDiscovery --------------------------------------------------------------------------

InstanceDiscovery::InstanceDiscovery(std::shared_ptr<InstanceStore> store, fs::path cache_dir)
    : InstanceDiscovery(std::move(store), std::move(cache_dir), Options{}) {}

InstanceDiscovery::InstanceDiscovery(std::shared_ptr<InstanceStore> store, fs::path cache_dir, Options options)
    : store_(std::move(store)),
      cache_dir_(std::move(cache_dir)),
      options_(options),
      held_sockets_(std::make_shared<HeldSockets>()) {}

InstanceDiscovery::InstanceDiscovery(std::shared_ptr<InstanceStore> store, std::shared_ptr<ServiceController> controller,
                                     fs::path cache_dir)
    : InstanceDiscovery(std::move(store), std::move(controller), std::move(cache_dir), Options{}) {}

InstanceDiscovery::InstanceDiscovery(std::shared_ptr<InstanceStore> store, std::shared_ptr<ServiceController> controller,
                                     fs::path cache_dir, Options options)
    : store_(std::move(store)),
      controller_(std::move(controller)),
      cache_dir_(std::move(cache_dir)),
      options_(options),
      held_sockets_(std::make_shared<HeldSockets>()) {}

boost::asio::awaitable<Result<DiscoveryVerdict>> InstanceDiscovery::judge_instance(InstanceMarker marker) const {
  // The lambda owns everything it touches, so an abandoned verification may finish on its own.
  auto judge = [marker = std::move(marker), lock = process_probe_lock_, held = held_sockets_, options = options_]() {
    VerifyContext ctx = make_context(lock, held, options);
    return verify_marker(marker, ctx);
  };
  co_return co_await async::run_blocking(std::move(judge));
}

boost::asio::awaitable<Result<bool>> InstanceDiscovery::verify_instance(InstanceMarker marker) const {
  auto verdict = co_await judge_instance(std::move(marker));
  if (!verdict) co_return verdict.error();
  co_return *verdict == DiscoveryVerdict::Live;
}

ServiceInstance InstanceDiscovery::adopted_from(const InstanceMarker& marker) {
  log().info(msg::kAdopting, marker.service_name);
  return rebuilt_adopted(marker);
}

ServiceInstance InstanceDiscovery::rebuilt_adopted(const InstanceMarker& marker) {
  // A verified marker is binary with process information or static with static information; the
  // last fallback only keeps the rebuild total.
  manifest::ServiceConfig config =
      marker.is_binary() ? binary_config(*marker.process)
      : marker.static_info ? static_config(marker.static_info->port, marker.static_info->root_path)
                           : static_config(8080, "/");
  ServiceInstance instance{rebuilt_service(marker, kAdoptedSource, std::move(config)),
                           ServiceStatus::from_marker(marker)};
  // A check the marker already scheduled stays scheduled; otherwise one is due after the delay.
  if (!instance.status.health.next_check) {
    nanoseconds delay = doc::parse_duration_or(instance.service.health_check.delay, nanoseconds::zero());
    if (delay < nanoseconds::zero()) delay = nanoseconds::zero();
    instance.status.health.next_check = doc::utc_now() + delay;
  }
  log().info(msg::kAdopted, marker.service_name, optional_text(instance.status.pid), optional_text(instance.status.port));
  return instance;
}

boost::asio::awaitable<Result<ServiceInstance>> InstanceDiscovery::adopt_instance(InstanceMarker marker) const {
  log().info(msg::kAdopting, marker.service_name);
  Result<bool> verified = co_await verify_instance(marker);
  if (!verified) co_return verified.error();
  if (!*verified) co_return OrchestratorError::service(marker.service_name, std::string(msg::kNoLongerValid));
  co_return rebuilt_adopted(marker);
}

boost::asio::awaitable<Result<void>> InstanceDiscovery::cleanup_dead_instance(std::string service_name) const {
  log().info(msg::kCleaning, service_name);

  Result<std::optional<InstanceMarker>> loaded = co_await store_->load_marker_async(service_name);
  // The store reports and removes unusable markers itself; the marker is deleted either way.
  if (loaded && loaded->has_value() && (*loaded)->static_info && check_service_name(service_name)) {
    fs::path content = (*loaded)->static_info->extracted_path;
    fs::path service_cache_dir = cache_dir_ / "services" / service_name;
    auto removal = [content = std::move(content), dir = std::move(service_cache_dir)] {
      remove_static_content(content, dir);
    };
    try {
      co_await async::run_blocking(std::move(removal));
    } catch (const std::exception& e) {
      if (async::is_cancellation(std::current_exception())) throw;
      log().warn(msg::kRemoveFailed,
                 shown_path((*loaded)->static_info->extracted_path), e.what());
    }
  }

  Result<void> deleted = co_await store_->delete_marker_async(service_name);
  if (!deleted) co_return deleted.error();
  log().info(msg::kCleaned, service_name);
  co_return Result<void>{};
}

namespace {

// Whether two markers record the same instance.
bool same_instance(const InstanceMarker& a, const InstanceMarker& b) {
  if (a.is_binary() != b.is_binary() || a.created_at != b.created_at) return false;
  if (a.process && b.process) return a.process->pid == b.process->pid && a.process->started_at == b.process->started_at;
  return true;
}

}  // namespace

boost::asio::awaitable<void> InstanceDiscovery::settle(InstanceMarker judged, Result<DiscoveryVerdict> verdict) const {
  const std::string name = judged.service_name;
  if (!controller_ || !check_service_name(name)) {
    Result<void> cleaned = co_await cleanup_dead_instance(name);
    if (!cleaned) log().error(msg::kCleanupFailed, name, cleaned.error().to_string());
    co_return;
  }
  // Under the service's lock a start or stop cannot be half done; the marker must still be the
  // one judged, or a newer instance would lose its record.
  auto lock = co_await controller_->lock_service(name);
  auto current = co_await store_->load_marker_async(name);
  if (current && *current && !same_instance(**current, judged)) {
    log().info(msg::kMarkerChanged, name);
    co_return;
  }
  if (current && !*current) co_return;  // already gone
  co_await settle_locked(judged, verdict);
}

boost::asio::awaitable<void> InstanceDiscovery::settle_locked(const InstanceMarker& judged,
                                                              const Result<DiscoveryVerdict>& verdict) const {
  const std::string name = judged.service_name;
  if (controller_ && check_service_name(name)) {
    if (verdict && *verdict == DiscoveryVerdict::NotServing && judged.process) {
      // Alive but not serving: the whole instance is stopped before its record goes, so nothing
      // is orphaned and a new start finds nothing of it. Its port is not waited for: it does not
      // hold it.
      log().warn(msg::kNotServing, name);
      auto stopped = co_await controller_->terminate_instance(controller_->identity_of(judged), name,
                                                              kNotServingStopGrace);
      if (!stopped) {
        log().error(msg::kStopNotServingFailed, name, stopped.error().to_string());
        co_return;  // kept for the next run
      }
    }
    if (judged.process) {
      // A dead leader may leave workers of its session behind; they go with it.
      auto identity = controller_->identity_of(judged);
      auto scan = [identity] { return platform::service_processes(identity, true); };
      auto leftovers = co_await async::run_blocking(std::move(scan));
      if (!leftovers.empty()) {
        log().warn(msg::kEndingLeftovers, name);
        auto ended = co_await controller_->terminate_instance(identity, name, std::chrono::seconds(1));
        if (!ended) {
          log().error(msg::kCleanupFailed, name, ended.error().to_string());
          co_return;
        }
      }
    }
  }
  Result<void> cleaned = co_await cleanup_dead_instance(name);
  if (!cleaned) log().error(msg::kCleanupFailed, name, cleaned.error().to_string());
}

boost::asio::awaitable<Result<std::optional<ServiceInstance>>> InstanceDiscovery::discover_one(std::string name) const {
  auto loaded = co_await store_->load_marker_async(name);
  if (!loaded) co_return loaded.error();
  if (!*loaded) co_return std::optional<ServiceInstance>();
  const InstanceMarker marker = std::move(**loaded);
  Result<DiscoveryVerdict> verdict = co_await judge_instance(marker);
  if (verdict && *verdict == DiscoveryVerdict::Live) co_return std::optional<ServiceInstance>(adopted_from(marker));
  if (!verdict) {
    log().error(msg::kVerifyFailed, name, verdict.error().to_string());
  } else {
    log().warn(msg::kNoLongerRunning, name);
  }
  co_await settle_locked(marker, verdict);
  co_return std::optional<ServiceInstance>();
}

boost::asio::awaitable<void> InstanceDiscovery::sweep_unrecorded() const {
  const std::string prefix = controller_->instance_namespace() + "/";
  auto scan = [prefix] { return platform::processes_with_token(prefix); };
  auto carriers = co_await async::run_blocking(std::move(scan));
  std::unordered_map<std::string, std::uint32_t> by_service;
  for (const auto& [pid, token] : carriers) by_service.try_emplace(token.substr(prefix.size()), pid);
  for (const auto& [name, pid] : by_service) {
    if (!check_service_name(name)) continue;
    auto lock = co_await controller_->lock_service(name);
    auto marker = co_await store_->load_marker_async(name);
    if (!marker || *marker) continue;  // recorded (or unreadable): the marker decides
    log().warn(msg::kUnrecorded, pid, name);
    auto read_stat = [pid = pid] { return platform::read_proc_stat(pid); };
    auto stat = co_await async::run_blocking(std::move(read_stat));
    platform::ServiceIdentity identity{stat ? stat->session : pid, std::nullopt, options_.start_time_tolerance,
                                       controller_->instance_token(name)};
    auto ended = co_await controller_->terminate_instance(identity, name, std::chrono::seconds(2));
    if (!ended) log().error(msg::kUnrecordedFailed, name, ended.error().to_string());
  }
}

boost::asio::awaitable<Result<InstanceMap>> InstanceDiscovery::discover_instances() const {
  log().info(msg::kStarting);
  Result<SharedMarkerMap> loaded = co_await store_->load_all_markers_async(false);
  if (!loaded) co_return loaded.error();
  SharedMarkerMap markers = std::move(*loaded);
  log().info(msg::kFound, markers->size());

  // Every marker is judged in one blocking step, with one read of the socket tables.
  std::vector<const InstanceMarker*> order;
  for (const auto& [name, marker] : *markers) order.push_back(&marker);
  auto judge_all = [markers, order, lock = process_probe_lock_, held = held_sockets_, options = options_] {
    VerifyContext ctx = make_context(lock, held, options);
    std::vector<Result<DiscoveryVerdict>> verdicts;
    for (const auto* marker : order) {
      log().debug(msg::kVerifyingMarker, marker->service_name);
      verdicts.push_back(verify_marker(*marker, ctx));
    }
    {
      // Services whose marker went are forgotten too.
      std::lock_guard guard(held->mutex);
      std::erase_if(held->by_service, [&](const auto& entry) { return !markers->contains(entry.first); });
    }
    return verdicts;
  };
  std::vector<Result<DiscoveryVerdict>> verdicts = co_await async::run_blocking(std::move(judge_all));

  InstanceMap found;
  std::vector<std::pair<InstanceMarker, Result<DiscoveryVerdict>>> unsettled;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const InstanceMarker& marker = *order[i];
    const std::string& name = marker.service_name;
    Result<DiscoveryVerdict>& verdict = verdicts[i];
    if (!verdict) {
      log().error(msg::kVerifyFailed, name, verdict.error().to_string());
      unsettled.emplace_back(marker, std::move(verdict));
      continue;
    }
    if (*verdict != DiscoveryVerdict::Live) {
      log().warn(msg::kNoLongerRunning, name);
      unsettled.emplace_back(marker, std::move(verdict));
      continue;
    }
    log().info(msg::kStillRunning, name);
    found.insert_or_assign(name, adopted_from(marker));
    log().info(msg::kAdoptedInRun, name);
  }

  for (auto& [marker, verdict] : unsettled) co_await settle(std::move(marker), std::move(verdict));
  if (controller_ && !swept_->exchange(true)) co_await sweep_unrecorded();

  log().info(msg::kComplete, found.size());
  co_return found;
}

Result<ServiceInstance> InstanceDiscovery::instance_from_marker(const InstanceMarker& marker) {
  manifest::ServiceConfig config;
  if (marker.service_type == "binary") {
    if (!marker.process) return OrchestratorError::service(marker.service_name, std::string(msg::kBinaryMissingProcess));
    config = binary_config(*marker.process);
  } else {
    if (!marker.static_info) return OrchestratorError::service(marker.service_name, std::string(msg::kStaticMissingStatic));
    config = static_config(marker.static_info->port, marker.static_info->root_path);
  }
  return ServiceInstance{rebuilt_service(marker, kRecoveredSource, std::move(config)),
                         ServiceStatus::from_marker(marker)};
}

}  // namespace orvanta::reconciler
