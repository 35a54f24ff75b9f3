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
constexpr char kPidReused[] = "Process {} started {} s away from the recorded start of service '{}': the PID was reused";
constexpr char kNotTheService[] = "Process {} either no longer exists or identity doesn't match service '{}'";
constexpr char kPortCheckFailed[] = "Failed to check port {} ownership: {}";
constexpr char kPortNotBoundYet[] = "Port {} is not in use yet; service '{}' started {} s ago and may still be binding it";
constexpr char kPortNotInUse[] = "Port {} is not in use";
constexpr char kPortOwned[] = "Port {} is correctly owned by PID {}";
constexpr char kPortOwnedByChild[] = "Port {} is owned by child process {} of wrapper PID {} (wrapper service)";
constexpr char kPortOwnedByOther[] = "Port {} is owned by different process {} (expected {} or its children)";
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

struct VerifyContext {
  std::shared_ptr<std::mutex> probe_lock;
  InstanceDiscovery::Options options;
};

// A pid the system has handed to another program is not the service: the process must have
// started when the marker says it did.
bool same_process(std::uint32_t pid, UtcTime recorded_start, const VerifyContext& ctx, const std::string& name) {
  auto started = platform::process_start_time(pid);
  if (!started) return true;  // unreadable: the liveness probe already decided
  auto actual = std::chrono::time_point_cast<nanoseconds>(*started);
  nanoseconds gap = actual > recorded_start ? actual - recorded_start : recorded_start - actual;
  if (gap <= ctx.options.start_time_tolerance) return true;
  log().debug(msg::kPidReused, pid,
              whole_seconds(gap), name);
  return false;
}

bool verify_binary(const InstanceMarker& marker, const ProcessInfo& process, const VerifyContext& ctx) {
  const std::string& name = marker.service_name;
  const std::uint32_t pid = process.pid;
  log().debug(msg::kVerifyingBinary, name, pid);

  bool alive = false;
  {
    std::lock_guard lock(*ctx.probe_lock);
    alive = check_process_alive(pid) && same_process(pid, process.started_at, ctx, name);
  }
  if (!alive) {
    log().debug(msg::kNotTheService, pid, name);
    return false;
  }
  if (!process.port) return true;

  const std::uint16_t port = *process.port;
  auto owner = platform::find_port_owner(port);
  if (!owner) {
    log().warn(msg::kPortCheckFailed, port, owner.error().to_string());
    return true;
  }
  if (!owner->has_value()) {
    nanoseconds age = doc::utc_now() - process.started_at;
    if (age < ctx.options.port_bind_grace) {
      log().debug(msg::kPortNotBoundYet, port,
                  name, whole_seconds(age));
      return true;
    }
    log().warn(msg::kPortNotInUse, port);
    return false;
  }
  const std::uint32_t holder = **owner;
  if (holder == pid) {
    log().debug(msg::kPortOwned, port, pid);
    return true;
  }
  auto children = platform::child_pids(pid);
  if (std::find(children.begin(), children.end(), holder) != children.end()) {
    log().debug(msg::kPortOwnedByChild, port, holder, pid);
    return true;
  }
  log().warn(msg::kPortOwnedByOther, port, holder, pid);
  return false;
}

bool verify_static(const InstanceMarker& marker, const StaticInfo& site) {
  log().debug(msg::kVerifyingStatic, marker.service_name, shown_path(site.extracted_path));
  std::error_code ec;
  (void)fs::status(site.extracted_path, ec);
  if (ec) {
    log().debug(msg::kContentGone, shown_path(site.extracted_path));
    return false;
  }
  auto owner = platform::find_port_owner(site.port);
  if (!owner) {
    log().warn(msg::kPortCheckFailed, site.port, owner.error().to_string());
    return true;
  }
  if (!owner->has_value()) {
    log().warn(msg::kStaticPortFree, site.port);
    return false;
  }
  // Static sites are served from this process; after a restart of the orchestrator their port
  // may have been taken by anything else, which is not the site.
  const auto self = static_cast<std::uint32_t>(::getpid());
  if (**owner != self) {
    log().warn(msg::kStaticPortOther, site.port, **owner, self);
    return false;
  }
  log().debug(msg::kStaticPortInUse, site.port);
  return true;
}

Result<bool> verify_marker(const InstanceMarker& marker, const VerifyContext& ctx) {
  if (auto valid = marker.validate(); !valid) {
    return OrchestratorError::manifest(std::string(msg::kInvalidMarker) + valid.error());
  }
  if (marker.is_binary()) return verify_binary(marker, *marker.process, ctx);
  return verify_static(marker, *marker.static_info);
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

bool check_process_alive(std::uint32_t pid) {
  switch (platform::process_state(pid)) {
    case platform::ProcessState::Running:
      return true;
    case platform::ProcessState::Ended:
      log().debug(msg::kProcessGone, pid);
      return false;
    case platform::ProcessState::Unknown:
      break;
  }
  log().warn(msg::kCannotVerify, pid);
  return true;
}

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
    : store_(std::move(store)), cache_dir_(std::move(cache_dir)), options_(options) {}

boost::asio::awaitable<Result<bool>> InstanceDiscovery::verify_instance(InstanceMarker marker) const {
  // The lambda owns everything it touches, so an abandoned verification may finish on its own.
  auto verify = [marker = std::move(marker), ctx = VerifyContext{process_probe_lock_, options_}]() -> Result<bool> {
    return verify_marker(marker, ctx);
  };
  co_return co_await async::run_blocking(std::move(verify));
}

boost::asio::awaitable<Result<ServiceInstance>> InstanceDiscovery::adopt_instance(InstanceMarker marker) const {
  log().info(msg::kAdopting, marker.service_name);
  Result<bool> verified = co_await verify_instance(marker);
  if (!verified) co_return verified.error();
  if (!*verified) co_return OrchestratorError::service(marker.service_name, std::string(msg::kNoLongerValid));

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
  log().info(msg::kAdopted, marker.service_name,
             optional_text(instance.status.pid), optional_text(instance.status.port));
  co_return instance;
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

boost::asio::awaitable<Result<InstanceMap>> InstanceDiscovery::discover_instances() const {
  log().info(msg::kStarting);
  Result<SharedMarkerMap> loaded = co_await store_->load_all_markers_async(false);
  if (!loaded) co_return loaded.error();
  SharedMarkerMap markers = std::move(*loaded);
  log().info(msg::kFound, markers->size());

  InstanceMap found;
  std::vector<std::string> dead;
  for (const auto& [name, marker] : *markers) {
    log().debug(msg::kVerifyingMarker, name);
    Result<bool> live = co_await verify_instance(marker);
    if (!live) {
      log().error(msg::kVerifyFailed, name, live.error().to_string());
      dead.push_back(name);
      continue;
    }
    if (!*live) {
      log().warn(msg::kNoLongerRunning, name);
      dead.push_back(name);
      continue;
    }
    log().info(msg::kStillRunning, name);
    Result<ServiceInstance> adopted = co_await adopt_instance(marker);
    if (!adopted) {
      log().error(msg::kAdoptFailed, name, adopted.error().to_string());
      dead.push_back(name);
      continue;
    }
    found.insert_or_assign(name, std::move(*adopted));
    log().info(msg::kAdoptedInRun, name);
  }

  for (const auto& name : dead) {
    Result<void> cleaned = co_await cleanup_dead_instance(name);
    if (!cleaned) log().error(msg::kCleanupFailed, name, cleaned.error().to_string());
  }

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
