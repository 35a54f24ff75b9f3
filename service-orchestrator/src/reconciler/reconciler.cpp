/*
 * Drives the running service instances towards the manifest. A timer loop runs one cycle per tick,
 * which discovers instances, reconciles the manifest's services in parallel and stops instances
 * that were not reconciled; process exits and requests enter the per-service steps from the side.
 * Copies of Reconciler share one Shared block, whose async locks may be held across a co_await
 * while its plain mutexes are not. Cycles, exits and requests to start or stop can meet on one
 * service, so they take the controller's lock for its name before acting. Restart records live in
 * the marker and, once an instance is gone, in the known map.
 */
#include "reconciler/reconciler.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "async/task.h"
#include "document/duration.h"
#include "utils/logging.h"
#include "utils/platform.h"

namespace orvanta::reconciler {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using manifest::Manifest;
using manifest::Service;
using std::chrono::nanoseconds;
using Kind = ReconcileAction::Kind;

namespace {

spdlog::logger& log() { return logging::logger("orvanta::reconciler::reconciler"); }
spdlog::logger& controller_log() { return logging::logger("orvanta::reconciler::controller"); }

// ---- Texts ----------------------------------------------------------------------------------------

namespace msg {
constexpr char kAlreadyRunning[] = "Reconciler is already running";
constexpr char kNoManifestLoaded[] = "No manifest loaded";
constexpr char kNotInManifest[] = "Service not found in manifest";
constexpr char kServiceNotRunning[] = "Service is not running";
constexpr char kServiceAlreadyRunning[] = "Service is already running";
// Used as a fmt format string, so its one pair of braces has to match the single argument that
// reconcile_unit() passes.
constexpr char kTimedOutResult[] = "Reconciliation timed out after {}s";
}  // namespace msg

// A saturating product: comparing with the maximum divided by k avoids the overflow that d * k
// could cause. k must be positive; the callers here pass 2 and 3.
nanoseconds times(nanoseconds d, int k) {
  if (d > nanoseconds::max() / k) return nanoseconds::max();
  return d * k;
}

// Cuts off the fraction, so 1.9 s shows as 1. Used for log texts, not for comparisons.
long long whole_seconds(nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

ReconcileResult succeeded(const std::string& service, ReconcileAction action) {
  return {service, std::nullopt, std::move(action), true};
}

ReconcileResult failed(const std::string& service, ReconcileAction action, std::string error) {
  return {service, std::move(error), std::move(action), false};
}

// Waits for the next tick or the token, whichever comes first (index 0 or 1). Built in a plain
// function so no temporary of the operator lives inside a co_await expression.
asio::awaitable<std::variant<async::Clock::time_point, std::monostate>> tick_or_cancelled(
    async::Interval& ticks, const async::CancellationToken& token) {
  using namespace asio::experimental::awaitable_operators;
  return ticks.tick() || token.cancelled();
}

// A valid line is returned without a conversion. For the others the way through ICU's UTF-16
// string replaces ill-formed sequences with U+FFFD, so the result is valid UTF-8.
std::string lossy_utf8(std::string line) {
  if (is_valid_utf8(line)) return line;
  std::string out;
  icu::UnicodeString::fromUTF8(line).toUTF8String(out);
  return out;
}

}  // namespace

// ---- Shared state -------------------------------------------------------------------------------

struct Reconciler::Shared {
  std::shared_ptr<InstanceStore> store;
  std::shared_ptr<ServiceController> controller;
  std::shared_ptr<InstanceDiscovery> discovery;

  // A cycle holds this for reading from its work list to its end, so set_manifest() waits until
  // the cycle has let go of it.
  async::AsyncRwLock manifest_lock;
  std::optional<Manifest> manifest;
  // Advanced with every manifest set, under the write lock: the manifest is replaced in place.
  std::uint64_t manifest_generation = 0;

  // The service list last built and what it was built from: the marker map (never changed once
  // handed out, so holding it makes its address a version), the manifest's generation and the
  // entries of the services without a marker (failed, downloading or stopped).
  struct ListMemo {
    SharedMarkerMap markers;
    std::uint64_t manifest_generation = 0;
    std::vector<ServiceInstance> absent;
    std::shared_ptr<const std::vector<ServiceInstance>> list;
  };
  // A plain mutex, so it covers only the comparison and the replacement of the memo and is not
  // held across a co_await.
  std::mutex list_memo_mutex;
  ListMemo list_memo;

  async::AsyncMutex task_lock;
  // Set by start() and emptied by stop(). A loop that has ended by itself still occupies it, so
  // start() refuses until stop() has run.
  std::optional<async::TaskHandle<void>> task;

  async::AsyncRwLock token_lock;
  // start() puts a new token here for its loop and stop() cancels it, so a loop started later does
  // not see the earlier cancellation.
  async::CancellationToken cancel_token;

  async::AsyncRwLock last_reconciliation_lock;
  std::optional<UtcTime> last_reconciliation;

  async::AsyncRwLock heartbeat_lock;
  // Written by the loop at each tick and read by is_alive(). last_reconciliation is different: it
  // also moves when a cycle is triggered from outside the loop.
  std::optional<UtcTime> last_heartbeat;

  async::AsyncRwLock stopped_lock;
  // Names stopped by request. An entry keeps the loop from starting the service again; it goes
  // with a successful start request, or altogether when the loop is started anew.
  std::set<std::string> intentionally_stopped;

  HealthChecker health_checker;
  RestartPolicy restart_policy;

  // The services last seen running (discovered or started), with the runtime hash and restart
  // record of that instance. A manifest service that has no instance but an entry here vanished
  // without being stopped. Held under a plain mutex for single look-ups and changes only.
  struct Known {
    // The hash of the definition the instance was started with, which may differ from the one the
    // manifest now asks for.
    std::string runtime_hash;
    RestartInfo restart;
    // Set when the instance ended and the policy will not start it again.
    std::optional<std::string> failure;
    std::optional<UtcTime> stopped_at;
  };
  std::mutex known_mutex;
  std::unordered_map<std::string, Known> known;
  // Services with a reconciliation already scheduled for when their restart falls due.
  std::unordered_set<std::string> scheduled;
  // Where reconciliations triggered by a process exit run; set while the loop runs.
  std::optional<asio::any_io_executor> loop_executor;

  // Replaces the whole entry, so a failure noted for an earlier instance is wiped as soon as the
  // service is seen running or started again.
  void remember(const std::string& name, std::string runtime_hash, RestartInfo restart) {
    std::lock_guard lock(known_mutex);
    known.insert_or_assign(name, Known{std::move(runtime_hash), std::move(restart), std::nullopt, std::nullopt});
  }
  void forget(const std::string& name) {
    std::lock_guard lock(known_mutex);
    known.erase(name);
  }
  void forget_all() {
    std::lock_guard lock(known_mutex);
    known.clear();
  }
  // The record of a vanished instance of this definition; an entry for another definition is
  // dropped, since a new definition starts with a fresh record.
  std::optional<RestartInfo> vanished(const std::string& name, const std::string& runtime_hash) {
    std::lock_guard lock(known_mutex);
    auto it = known.find(name);
    if (it == known.end()) return std::nullopt;
    if (it->second.runtime_hash != runtime_hash) {
      known.erase(it);
      return std::nullopt;
    }
    // The entry stays in the map, because the following cycles need the same answer until the
    // restart has been made.
    return it->second.restart;
  }
  void mark_failed(const std::string& name, std::string failure) {
    std::lock_guard lock(known_mutex);
    auto it = known.find(name);
    // The first failure stands. Later cycles come here again while the service is still down, and
    // they must not replace the reason or move stopped_at forward.
    if (it == known.end() || it->second.failure) return;
    it->second.failure = std::move(failure);
    it->second.stopped_at = doc::utc_now();
  }
  // A failed service's record, as the list and the status show it.
  std::optional<Known> failed(const std::string& name, const std::string& runtime_hash) {
    std::lock_guard lock(known_mutex);
    auto it = known.find(name);
    // An entry for another definition does not count, so after a change in the manifest the
    // service is no longer shown as Failed.
    if (it == known.end() || !it->second.failure || it->second.runtime_hash != runtime_hash) return std::nullopt;
    return it->second;
  }
  std::optional<asio::any_io_executor> executor() {
    std::lock_guard lock(known_mutex);
    return loop_executor;
  }
  // Without this, a service taken out of the manifest and put back later with the same definition
  // could be taken for a vanished instance instead of getting a plain start.
  void keep_only(const Manifest& manifest) {
    std::lock_guard lock(known_mutex);
    std::erase_if(known, [&](const auto& entry) { return !manifest.services.contains(entry.first); });
  }
};

// ---- Free functions -----------------------------------------------------------------------------

void report_cycle_results(const std::vector<ReconcileResult>& results) {
  std::size_t failures = 0;
  for (const auto& r : results) failures += r.success ? 0 : 1;
  if (failures == 0) {
    log().debug("Reconciliation completed successfully with {} actions", results.size());
    return;
  }
  log().warn("Reconciliation completed with {} failures out of {} actions", failures, results.size());
  for (const auto& r : results) {
    if (r.success) continue;
    log().error("Service '{}' {} failed: {}", r.service, r.action.debug_string(), r.error.value_or("unknown error"));
  }
}

bool heartbeat_is_fresh(std::optional<UtcTime> heartbeat, UtcTime now, nanoseconds interval) {
  if (!heartbeat) {
    log().debug("No heartbeat yet, assuming reconciliation loop is starting up");
    return true;
  }
  // With an interval of 10 s the limit is 30 s, and an age of exactly 30 s still counts as fresh.
  const nanoseconds max_age = times(interval, 3);
  if (*heartbeat > now) {
    // The clock was set back: the age counts as the largest there is.
    log().warn("Reconciliation loop appears HUNG (last heartbeat {} seconds ago, max allowed {}s)",
               std::numeric_limits<std::uint64_t>::max(), whole_seconds(max_age));
    return false;
  }
  const nanoseconds age = now - *heartbeat;
  if (age > max_age) {
    log().warn("Reconciliation loop appears HUNG (last heartbeat {} seconds ago, max allowed {}s)", whole_seconds(age),
               whole_seconds(max_age));
    return false;
  }
  return true;
}

std::size_t count_unmanaged_markers(const MarkerMap& markers, const Manifest* manifest) {
  std::size_t count = 0;
  for (const auto& [name, marker] : markers) {
    // Without a manifest there is nothing a marker could belong to, so each one counts.
    if (!manifest || !manifest->services.contains(name)) ++count;
  }
  return count;
}

// Gives nullopt when the path cannot be examined, as for a log that does not exist yet, an error
// when the file is of the wrong kind or cannot be read, and otherwise its last lines in file
// order. The tail is read in one piece and split afterwards, so kLogMaxBytes bounds what is read.
Result<std::optional<std::vector<std::string>>> read_last_lines(const fs::path& path, std::uint64_t lines) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::vector<std::string>>();
  // Only regular files: a FIFO or device under the log's name would block or never end.
  if (!S_ISREG(st.st_mode)) return OrchestratorError::io(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return OrchestratorError::io(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Checked again on the open descriptor: the name may have come to stand for another file since
  // stat(), and the size used below has to belong to the file that is read.
  if (::fstat(fd, &st) != 0) return OrchestratorError::io(errno);
  if (!S_ISREG(st.st_mode)) return OrchestratorError::io(EINVAL);

  // A current log file stays below the rotation size; anything before its last part is skipped.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file 100 bytes over the limit is read from offset 100, a smaller one from 0. Subtracting
  // only when size is the larger keeps the unsigned difference from wrapping round.
  const std::uint64_t start = size > kLogMaxBytes ? size - kLogMaxBytes : 0;
  std::string text;
  text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size - start, kLogMaxBytes)));
  std::size_t filled = 0;
  while (filled < text.size()) {
    // pread() may deliver fewer bytes than asked for, so each pass goes on at start + filled. A
    // call interrupted by a signal is simply repeated.
    ssize_t n = ::pread(fd, text.data() + filled, text.size() - filled, static_cast<off_t>(start + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return OrchestratorError::io(errno);
    }
    if (n == 0) break;  // the file was truncated (rotated) meanwhile
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that the first resize() left at the end when the file turned out
  // shorter than its size said.
  text.resize(filled);

  std::string_view rest = text;
  if (start > 0) {
    // The first line was cut: it starts before the part read.
    auto newline = rest.find('\n');
    // When the part read has no newline at all, it is a piece of one long line, and the result is
    // an empty list.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  std::vector<std::string_view> all;
  // Splits into views without copying. The text "a\n\nb" gives a, an empty line and b, while a
  // newline at the very end adds no empty line after it. A last line still without its newline is
  // kept as it is.
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.push_back(line);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  // Of 5 lines with a request for 2, the first 3 are skipped; a request for 0 skips them all. The
  // cast loses nothing, since lines is smaller than all.size() where it is used. Only the lines
  // kept are copied and checked for valid UTF-8.
  const std::size_t skip = all.size() > lines ? all.size() - static_cast<std::size_t>(lines) : 0;
  std::vector<std::string> out;
  out.reserve(all.size() - skip);
  for (std::size_t i = skip; i < all.size(); ++i) out.push_back(lossy_utf8(std::string(all[i])));
  return std::optional<std::vector<std::string>>(std::move(out));
}

// ---- Construction and manifest ------------------------------------------------------------------

Reconciler::Reconciler(ReconcilerConfig config, std::shared_ptr<Shared> shared)
    : config_(std::move(config)), shared_(std::move(shared)) {}

// Builds the parts in the order they depend on each other: the config is validated before its
// directories are used, the store is opened on the blocking pool, and the controller and the
// discovery are then built on that store. A failure in the first two steps is returned and nothing
// is left running.
asio::awaitable<Result<Reconciler>> Reconciler::create(ReconcilerConfig config) {
  auto validated = co_await config.validate_async();
  if (!validated) co_return std::move(validated).error();
  auto create_store = [dir = config.data_dir] { return InstanceStore::create(dir); };
  auto store = co_await async::run_blocking(std::move(create_store));
  if (!store) co_return std::move(store).error();

  auto shared = std::make_shared<Shared>();
  shared->store = *store;
  shared->controller = std::make_shared<ServiceController>(shared->store, config.data_dir, config.cache_dir,
                                                           config.max_parallel_downloads);
  shared->discovery = std::make_shared<InstanceDiscovery>(shared->store, shared->controller, config.cache_dir);
  // A process that exits is looked at at once, not at the next tick.
  std::weak_ptr<Shared> weak = shared;
  // Shared owns the controller and the controller keeps this listener, so a strong pointer in it
  // would close a ring and Shared would not be freed. The listener makes a short-lived Reconciler
  // from its own copy of the config and the same Shared block; once Shared is gone it does
  // nothing.
  shared->controller->set_exit_listener([weak, config](const std::string& name) {
    if (auto alive = weak.lock()) Reconciler(config, std::move(alive)).reconcile_now(name);
  });
  log().info("Initialized Reconciler with config: {}", config.debug_string());
  co_return Reconciler(std::move(config), std::move(shared));
}

const std::shared_ptr<InstanceStore>& Reconciler::store() const { return shared_->store; }
const std::shared_ptr<ServiceController>& Reconciler::controller() const { return shared_->controller; }
const std::shared_ptr<InstanceDiscovery>& Reconciler::discovery() const { return shared_->discovery; }

asio::awaitable<void> Reconciler::set_manifest(Manifest manifest) const {
  log().info("Setting new manifest with {} services", manifest.services.size());
  auto guard = co_await shared_->manifest_lock.write();
  // The manifest and its generation change under one write lock, so a reader sees a pair that
  // belongs together. shared_service_list() relies on this to know when its memo is out of date.
  shared_->manifest = std::move(manifest);
  ++shared_->manifest_generation;
}

asio::awaitable<std::optional<Manifest>> Reconciler::get_manifest() const {
  auto guard = co_await shared_->manifest_lock.read();
  co_return shared_->manifest;
}

asio::awaitable<std::optional<UtcTime>> Reconciler::last_reconciliation() const {
  auto guard = co_await shared_->last_reconciliation_lock.read();
  co_return shared_->last_reconciliation;
}

asio::awaitable<std::optional<UtcTime>> Reconciler::last_heartbeat() const {
  auto guard = co_await shared_->heartbeat_lock.read();
  co_return shared_->last_heartbeat;
}

asio::awaitable<std::set<std::string>> Reconciler::intentionally_stopped() const {
  auto guard = co_await shared_->stopped_lock.read();
  co_return shared_->intentionally_stopped;
}

// ---- Loop ---------------------------------------------------------------------------------------

asio::awaitable<Result<void>> Reconciler::start() const {
  // Held to the end of start(), so that two calls at the same time cannot both find no task and
  // spawn two loops.
  auto task_guard = co_await shared_->task_lock.lock();
  if (shared_->task) co_return OrchestratorError::state(msg::kAlreadyRunning);
  log().info("Starting reconciliation loop");
  {
    auto guard = co_await shared_->stopped_lock.write();
    // Starting the loop forgets earlier stop requests, so services stopped by request may be
    // started again by its first cycle.
    shared_->intentionally_stopped.clear();
  }
  async::CancellationToken token;
  {
    auto guard = co_await shared_->token_lock.write();
    shared_->cancel_token = token;
  }
  auto interval = doc::parse_duration(config_.reconcile_interval);
  if (!interval) co_return OrchestratorError::config("Invalid reconcile interval: " + interval.error());
  // A zero period cannot drive the timer: the loop would spin.
  if (*interval <= nanoseconds::zero()) {
    co_return OrchestratorError::config("Invalid reconcile interval: the interval must be greater than zero");
  }
  auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(shared_->known_mutex);
    // Set before the loop is spawned, so a process that exits during the very first cycle already
    // finds an executor for its reconciliation.
    shared_->loop_executor = executor;
  }
  // The loop gets its own copy of this Reconciler, which keeps Shared alive for as long as the
  // loop runs.
  shared_->task = async::spawn(executor, reconciliation_loop(*this, *interval, std::move(token)));
  co_return Result<void>();
}

asio::awaitable<void> Reconciler::reconciliation_loop(Reconciler self, nanoseconds interval,
                                                      async::CancellationToken token) {
  async::Interval ticks(std::chrono::duration_cast<async::Clock::duration>(interval));
  // With an interval of 10 s a cycle is given up after 20 s. That is below the 30 s that
  // heartbeat_is_fresh() allows, so a cycle that runs up to its limit does not by itself make the
  // loop look hung.
  const nanoseconds cycle_limit = times(interval, 2);
  log().info("Reconciliation loop started with interval: {}", self.config_.reconcile_interval);
  for (;;) {
    // A cancellation that came during the cycle wins over an overdue tick; otherwise a loop whose
    // cycles outlast the interval would always find a tick ready and never see its token.
    std::size_t woke = token.is_cancelled() ? 1 : (co_await tick_or_cancelled(ticks, token)).index();
    if (woke == 1) {
      log().info("Reconciliation loop cancelled");
      co_return;
    }
    log().debug("Starting reconciliation cycle");
    {
      auto guard = co_await self.shared_->heartbeat_lock.write();
      // Written before the cycle, so its age includes the time the cycle takes, and a cycle that
      // hangs lets it grow stale.
      self.shared_->last_heartbeat = doc::utc_now();
    }

    // Has three outcomes besides a crash: empty when the cycle timed out, an error when the cycle
    // could not be carried out, and otherwise the results of the single services. The tests after
    // the try block take them in that order.
    std::optional<Result<std::vector<ReconcileResult>>> outcome;
    std::optional<std::string> crashed;
    try {
      auto cycle = self.trigger_reconciliation();
      outcome = co_await async::with_timeout(std::move(cycle), cycle_limit);
    } catch (const std::exception& e) {
      // A cancellation arrives as an exception too. It has to leave the loop: if it were recorded
      // as a crash, the loop would go on with its next tick.
      if (async::is_cancellation(std::current_exception())) throw;
      crashed = e.what();
    }
    if (crashed) {
      // A fault inside one cycle must not end the loop: the next tick starts afresh.
      log().error("Reconciliation cycle failed: {}", *crashed);
    } else if (!outcome) {
      log().error("CRITICAL: Entire reconciliation cycle TIMED OUT after {}s - possible system deadlock!",
                  whole_seconds(cycle_limit));
    } else if (!*outcome) {
      log().error("Reconciliation cycle failed: {}", outcome->error().to_string());
    } else {
      report_cycle_results(outcome->value());
    }
    // A cycle's short-lived copies (markers, services, work lists) are freed in between the
    // blocks that live on, and the allocator keeps the pages they leave: an idle runner would
    // hold its busiest cycle's memory for good. Handing free pages back costs a few page faults
    // at the next cycle.
    ::malloc_trim(0);
  }
}

asio::awaitable<Result<void>> Reconciler::stop() const {
  log().info("Stopping reconciliation loop");
  {
    std::lock_guard lock(shared_->known_mutex);
    // Cleared first, because the processes ended further down report their exits. With an executor
    // still set, each exit would trigger a reconciliation that might start the service again.
    shared_->loop_executor.reset();
  }
  {
    auto guard = co_await shared_->token_lock.read();
    // The loop looks at the token between cycles, so this does not cut short a cycle in progress;
    // the wait below gives such a cycle time to end.
    shared_->cancel_token.cancel();
  }
  // Kept until stop() returns, so a start() or is_alive() called meanwhile waits until the
  // services have been dealt with.
  auto task_guard = co_await shared_->task_lock.lock();
  std::optional<async::TaskHandle<void>> handle = std::move(shared_->task);
  // Moving out of an optional leaves it engaged, so the reset is needed: without it start() would
  // still report a running loop.
  shared_->task.reset();
  if (handle) {
    if (co_await handle->join_for(kLoopStopWait)) {
      std::optional<std::string> panic;
      try {
        // The task has already finished here. This second join fetches the exception that ended
        // it, if there was one.
        co_await handle->join();
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "unknown failure";
      }
      if (panic) log().error("Reconciliation task panicked: {}", *panic);
    } else {
      log().warn("Reconciliation task did not finish within timeout");
    }
    handle->detach();  // never aborted: a late loop ends at its next wait
  }
  log().info("Reconciliation loop stopped");
  // Comes after the wait for the loop, since a cycle still at work could otherwise begin a new
  // download after the abort.
  shared_->controller->abort_downloads();
  co_return co_await stop_all_services();
}

// Asks for two things: a loop task that has not finished and a heartbeat that is fresh. The first
// alone would miss a loop that is stuck inside a cycle.
asio::awaitable<bool> Reconciler::is_alive() const {
  bool running = false;
  {
    auto guard = co_await shared_->task_lock.lock();
    running = shared_->task && !shared_->task->is_finished();
  }
  if (!running) co_return false;
  std::optional<UtcTime> heartbeat = co_await last_heartbeat();
  co_return heartbeat_is_fresh(heartbeat, doc::utc_now(), config_.interval());
}

// ---- Cycle --------------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<ReconcileResult>>> Reconciler::trigger_reconciliation() const {
  log().info("Manual reconciliation triggered");
  {
    auto guard = co_await shared_->last_reconciliation_lock.write();
    // Noted at the start, so it also moves for a cycle whose discovery fails or that finds no
    // manifest.
    shared_->last_reconciliation = doc::utc_now();
  }
  auto discovered = co_await shared_->discovery->discover_instances();
  if (!discovered) co_return std::move(discovered).error();
  log().info("Discovered {} running instances", discovered->size());
  // Comes before the manifest is looked at, so running instances are attached even when no
  // manifest is set.
  co_await attach_adopted(*discovered);

  auto manifest_guard = co_await shared_->manifest_lock.read();
  if (!shared_->manifest) {
    log().info("No manifest set, skipping reconciliation");
    co_return std::vector<ReconcileResult>();
  }
  // The units read this manifest through the cycle's own read access, so a replacement that
  // queues meanwhile cannot hold them up.
  const Manifest* held = &*shared_->manifest;
  shared_->keep_only(*held);
  // One semaphore for the whole cycle, shared by the manifest's services and the instances to be
  // stopped. bounded_unordered() may keep more units in flight than there are permits; the surplus
  // units wait before they touch their service.
  auto permits = std::make_shared<async::AsyncSemaphore>(config_.max_parallel_downloads);

  std::vector<WorkItem> work = collect_work_list(*held, *discovered);
  // The units get the bare pointer held. It stays valid because manifest_guard lives until this
  // coroutine ends, and the coroutine waits for the units before that.
  auto reconcile = [self = *this, held, permits](WorkItem item) {
    return reconcile_unit(self, held, std::move(item), permits);
  };
  std::vector<ReconcileResult> results = co_await async::bounded_unordered(std::move(work), kUnitsInFlight, reconcile);

  std::unordered_set<std::string> reconciled;
  for (const auto& r : results) {
    if (r.success) reconciled.insert(r.service);
  }
  std::vector<std::pair<std::string, ServiceInstance>> orphans;
  for (auto& [name, instance] : *discovered) {
    if (!reconciled.contains(name)) orphans.emplace_back(name, std::move(instance));
  }
  if (!orphans.empty()) {
    auto stop_orphan = [self = *this, permits](std::pair<std::string, ServiceInstance> orphan) {
      return stop_orphan_unit(self, std::move(orphan.first), std::move(orphan.second), permits);
    };
    auto stopped = co_await async::bounded_unordered(std::move(orphans), kUnitsInFlight, stop_orphan);
    for (auto& r : stopped) results.push_back(std::move(r));
  }
  co_return results;
}

asio::awaitable<ReconcileResult> Reconciler::reconcile_unit(Reconciler self, const Manifest* held, WorkItem item,
                                                            std::shared_ptr<async::AsyncSemaphore> permits) {
  // Taken before the time limit begins, so queueing for a permit does not count against the
  // service. Waiting for the service's lock does count, because reconcile_locked() takes it inside
  // the limit.
  auto permit = co_await permits->acquire();
  // Copied because item is moved into the work, while the name is still needed for the result and
  // the log.
  const std::string name = item.name;
  std::optional<ReconcileResult> done;
  std::optional<std::string> fault;
  try {
    auto work = self.reconcile_locked(held, std::move(item));
    done = co_await async::with_timeout(std::move(work), kServiceReconcileLimit);
  } catch (const std::exception& e) {
    // A cancelled cycle has to stop, so this exception is passed on. Other exceptions become a
    // failed result for this one service, and the remaining units carry on.
    if (async::is_cancellation(std::current_exception())) throw;
    fault = e.what();
  }
  if (fault) co_return failed(name, ReconcileAction{}, *fault);
  if (!done) {
    log().error("Service '{}' reconciliation TIMED OUT after {}s", name, kServiceReconcileLimit.count());
    co_return failed(name, ReconcileAction{}, fmt::format(msg::kTimedOutResult, kServiceReconcileLimit.count()));
  }
  co_return std::move(*done);
}

asio::awaitable<ReconcileResult> Reconciler::stop_orphan_unit(Reconciler self, std::string name,
                                                              ServiceInstance instance,
                                                              std::shared_ptr<async::AsyncSemaphore> permits) {
  log().info("Stopping orphaned service: {}", name);
  auto permit = co_await permits->acquire();
  auto lock = co_await self.shared_->controller->lock_service(name);
  // Uses the definition that the instance carries, since the manifest may have none for this name.
  auto stopped = co_await self.shared_->controller->stop_service(instance.service, self.config_.forced_timeout());
  if (!stopped) co_return failed(name, {Kind::Stop, {}}, stopped.error().to_string());
  co_return succeeded(name, {Kind::Stop, {}});
}

asio::awaitable<Result<void>> Reconciler::stop_all_services() const {
  log().info("Stopping all services");
  auto discovered = co_await shared_->discovery->discover_instances();
  if (!discovered) co_return std::move(discovered).error();
  // Whatever ran before is no longer "last seen running": the next start begins afresh.
  shared_->forget_all();
  if (discovered->empty()) {
    log().info("No services to stop");
    co_return Result<void>();
  }
  const std::size_t count = discovered->size();
  log().info("Stopping {} services in parallel", count);
  std::vector<std::pair<std::string, ServiceInstance>> items(std::make_move_iterator(discovered->begin()),
                                                             std::make_move_iterator(discovered->end()));
  auto stop_one = [self = *this](std::pair<std::string, ServiceInstance> item) {
    return stop_unit(self, std::move(item.first), std::move(item.second));
  };
  std::vector<std::optional<std::string>> outcomes =
      co_await async::bounded_unordered(std::move(items), kUnitsInFlight, stop_one);
  std::vector<std::string> failures;
  for (auto& outcome : outcomes) {
    if (outcome) failures.push_back(std::move(*outcome));
  }
  if (!failures.empty()) {
    // The units finish in no fixed order; sorting gives the same text for the same set of
    // failures.
    std::sort(failures.begin(), failures.end());
    co_return OrchestratorError::service_control(
        fmt::format("Services could not be stopped: {}", fmt::join(failures, "; ")));
  }
  log().info("All {} services stopped", count);
  co_return Result<void>();
}

// Gives nothing on success and "name (error)" on failure, which stop_all_services() joins into one
// message. A failure is returned and not thrown, so the other services are still stopped.
asio::awaitable<std::optional<std::string>> Reconciler::stop_unit(Reconciler self, std::string name,
                                                                 ServiceInstance instance) {
  auto lock = co_await self.shared_->controller->lock_service(name);
  auto stopped = co_await self.shared_->controller->stop_service(instance.service, self.config_.forced_timeout());
  if (stopped) {
    log().info("Successfully stopped service: {}", name);
    co_return std::nullopt;
  }
  log().error("Failed to stop service {}: {}", name, stopped.error().to_string());
  co_return name + " (" + stopped.error().to_string() + ")";
}

// ---- Under the service's lock -------------------------------------------------------------------

namespace {

// Whether the marker on disk still records the instance found earlier (or, with none, that there
// is still none).
bool still_recorded(const std::optional<InstanceMarker>& marker, const std::optional<ServiceInstance>& instance) {
  // Both missing counts as a match, and only one missing as a change.
  if (!marker || !instance) return !marker && !instance;
  if (marker->process) {
    // The start time is compared as well, because the system reuses process ids: another process
    // may later carry the same number.
    return instance->status.pid == marker->process->pid && instance->status.started_at == marker->process->started_at;
  }
  // A marker without a process matches an instance that has no process id either.
  return !instance->status.pid;
}

}  // namespace

asio::awaitable<ReconcileResult> Reconciler::reconcile_locked(const Manifest* held, WorkItem item) const {
  auto lock = co_await shared_->controller->lock_service(item.name);
  // What the cycle found may have changed while the lock was held by a request or a stop.
  std::optional<InstanceMarker> marker;
  auto loaded = co_await shared_->store->load_marker_async(item.name);
  if (loaded && *loaded) marker = std::move(**loaded);
  // A marker that cannot be loaded is treated like a changed one: discovery looks at this service
  // again, and the decision rests on what it finds now.
  if (!loaded || !still_recorded(marker, item.instance)) {
    auto fresh = co_await shared_->discovery->discover_one(item.name);
    item.instance = fresh ? std::move(*fresh) : std::nullopt;
  }
  co_return co_await reconcile_in(held, item.name, std::move(item.service), std::move(item.instance));
}

void Reconciler::reconcile_now(const std::string& name) const {
  auto executor = shared_->executor();
  if (!executor) return;  // not running: the next start looks at everything anyway
  // Spawned and not awaited, because this is a plain function called from the exit listener. The
  // new task owns its copies of the Reconciler and the name.
  async::spawn(*executor, reconcile_one(*this, name));
}

// The short form of a cycle for one service, run after a process exit or when a delayed restart
// falls due. It has no caller waiting for an answer, so its outcome goes to the log. A name that
// the manifest does not hold is left to the next full cycle.
asio::awaitable<void> Reconciler::reconcile_one(Reconciler self, std::string name) {
  try {
    auto guard = co_await self.shared_->manifest_lock.read();
    if (!self.shared_->manifest) co_return;
    const Manifest* held = &*self.shared_->manifest;
    auto it = held->services.find(name);
    if (it == held->services.end()) co_return;
    // Passed without an instance. If a marker is still on disk, reconcile_locked() sees the
    // mismatch and discovers the service afresh; if there is none, the service is treated as
    // having no instance.
    WorkItem item{name, std::nullopt, it->second};
    auto work = self.reconcile_locked(held, std::move(item));
    auto done = co_await async::with_timeout(std::move(work), kServiceReconcileLimit);
    if (!done) {
      log().error("Service '{}' reconciliation TIMED OUT after {}s", name, kServiceReconcileLimit.count());
    } else {
      report_cycle_results({std::move(*done)});
    }
  } catch (const std::exception& e) {
    log().error("Reconciliation of service '{}' failed: {}", name, e.what());
  }
}

asio::awaitable<void> Reconciler::schedule_reconcile(std::string name, UtcTime when) const {
  auto executor = shared_->executor();
  if (!executor) co_return;
  {
    std::lock_guard lock(shared_->known_mutex);
    // insert() tells whether the name was new, so cycles that find the same service waiting add
    // one timer between them and not one each.
    if (!shared_->scheduled.insert(name).second) co_return;
  }
  // The lambda captures nothing, because its coroutine goes on after this call has returned and
  // captures would die with the lambda object. Parameters are copied into the coroutine's own
  // frame.
  auto wait_then_reconcile = [](Reconciler self, std::string name, UtcTime when) -> asio::awaitable<void> {
    nanoseconds left = when - doc::utc_now();
    if (left > nanoseconds::zero()) co_await async::sleep_for(left);
    {
      std::lock_guard lock(self.shared_->known_mutex);
      // Removed before the reconciliation, since that run may find the service held back again and
      // must then be able to schedule the next one.
      self.shared_->scheduled.erase(name);
    }
    self.reconcile_now(name);
  };
  async::spawn(*executor, wait_then_reconcile(*this, std::move(name), when));
}

asio::awaitable<void> Reconciler::attach_adopted(const InstanceMap& discovered) const {
  bool any = false;
  // Looks for an instance with a process id first, so a cycle without one does not load the
  // markers at all.
  for (const auto& [name, instance] : discovered) any = any || instance.status.pid.has_value();
  if (!any) co_return;
  auto markers = co_await shared_->store->load_all_markers_cached_async();
  // A failed load is passed over here; the next cycle tries again.
  if (!markers) co_return;
  for (const auto& [name, instance] : discovered) {
    auto it = (*markers)->find(name);
    if (instance.status.pid && it != (*markers)->end()) co_await shared_->controller->attach_instance(it->second);
  }
}

// ---- One service --------------------------------------------------------------------------------

asio::awaitable<ReconcileResult> Reconciler::reconcile_service(std::string service_name, Service service,
                                                               std::optional<ServiceInstance> instance) const {
  // Held for the whole call, because the pointer taken below refers to the shared manifest itself
  // and not to a copy.
  auto guard = co_await shared_->manifest_lock.read();
  const Manifest* held = shared_->manifest ? &*shared_->manifest : nullptr;
  co_return co_await reconcile_in(held, std::move(service_name), std::move(service), std::move(instance));
}

// Gathers the facts, lets the policy functions choose an action and carries it out. held may be
// null; otherwise the caller keeps the manifest's read lock until this returns. The result names
// the action decided on, except that a health check which leads to a restart is reported as
// Restart.
asio::awaitable<ReconcileResult> Reconciler::reconcile_in(const Manifest* held, std::string service_name,
                                                          Service service,
                                                          std::optional<ServiceInstance> instance) const {
  log().debug("Reconciling service: {}", service_name);
  const std::string desired_hash = service.runtime_hash();

  // ---- Decide ----
  Decision decision;
  // The record that the next policy restart counts from: that of the running instance, or that of
  // the one that vanished.
  RestartInfo restart_base;
  if (instance) {
    restart_base = instance->status.restart;
    std::optional<InstanceMarker> marker;
    if (auto loaded = co_await shared_->store->load_marker_async(service.name); loaded && *loaded) {
      marker = std::move(**loaded);
    }
    // Keeps the hash from the marker and not the desired one. If the process vanishes after a
    // change in the manifest, vanished() then sees the difference, drops the entry and the new
    // definition gets a plain start.
    shared_->remember(service.name, marker ? marker->service_runtime_hash : desired_hash,
                      marker ? marker->restart : instance->status.restart);
    if (marker && marker->service_runtime_hash != desired_hash) {
      log().info("Service '{}' configuration changed (hash: {} -> {}), needs restart", service.name,
                 marker->service_runtime_hash, desired_hash);
      // This cause does not ask the policy, so a changed definition is restarted even when the
      // attempts are used up or the waiting time has not passed.
      decision = {{Kind::Restart, {}}, RestartCause::ConfigChanged};
    } else {
      decision = decide_for_running(service, *instance, doc::utc_now());
    }
  } else {
    StoppedFacts facts;
    {
      auto guard = co_await shared_->stopped_lock.read();
      facts.stopped_by_request = shared_->intentionally_stopped.contains(service.name);
    }
    if (!facts.stopped_by_request) facts.downloading = co_await shared_->controller->is_downloading(service.name);
    // decide_for_stopped() tests these two facts first, so when either is true there is no need to
    // look up the dependencies.
    if (!facts.stopped_by_request && !facts.downloading) {
      facts.dependency_reason = co_await check_dependencies(held, service);
      facts.vanished = shared_->vanished(service.name, desired_hash);
      if (facts.vanished) restart_base = *facts.vanished;
    }
    decision = decide_for_stopped(service, facts, doc::utc_now());
    // Both being true means that the policy held the restart back. Either it is for good and the
    // service is marked as failed, or a waiting time is running, and then a timer brings the
    // restart when it falls due instead of at some later tick.
    if (facts.vanished && decision.action.kind == Kind::Nothing) {
      if (restarts_exhausted(service.restart, *facts.vanished)) {
        // Nothing will bring it back: say so, with how it ended.
        shared_->mark_failed(service.name, shared_->controller->last_exit(service.name).value_or("exited"));
      } else if (facts.vanished->next_eligible) {
        co_await schedule_reconcile(service.name, *facts.vanished->next_eligible);
      }
    }
  }

  // ---- Carry out ----
  switch (decision.action.kind) {
    case Kind::Start: {
      auto started = co_await shared_->controller->start_service(service);
      // A failed start leaves the known map as it was, without an entry for this service, so the
      // next cycle decides on a start again and no back-off applies.
      if (!started) co_return failed(service_name, decision.action, started.error().to_string());
      shared_->remember(service.name, desired_hash, RestartInfo{});
      co_return succeeded(service_name, decision.action);
    }
    case Kind::Restart:
      co_return co_await carry_out_restart(std::move(service_name), std::move(service), decision.cause, restart_base);
    case Kind::HealthCheck: {
      log().debug("Checking health of service: {}", service_name);
      auto checked = co_await shared_->health_checker.perform_check(*instance, service.health_check);
      if (!checked) {
        std::string text = checked.error().to_string();
        log().warn("Health check failed for {}: {}", service_name, text);
        co_return failed(service_name, decision.action, std::move(text));
      }
      log().debug("Health check result for {}: {}", service_name, checked->debug_string());
      co_await record_health(service_name, service, *checked, true);
      // A check that brings the failures up to the retries restarts at once when the policy allows:
      // waiting for a cycle without a due check could wait forever with short check intervals.
      if (unhealthy_beyond_retries(*checked, service.health_check) &&
          shared_->restart_policy.should_restart(service.restart, restart_base)) {
        // With retries 3, two failures on record and a probe that fails now, checked holds 3 and
        // the restart comes in this same pass. restart_base was read before the check, but a
        // failed check leaves the restart record unchanged, so it is still current.
        co_return co_await carry_out_restart(std::move(service_name), std::move(service), RestartCause::Unhealthy,
                                             restart_base);
      }
      co_return succeeded(service_name, decision.action);
    }
    case Kind::WaitingForDependency:
      log().debug("Service '{}' waiting for dependency: {}", service_name, decision.action.reason);
      // Counts as a success although it carries a text: waiting is not a failure, and
      // report_cycle_results() does not list it as one.
      co_return ReconcileResult{service_name, "Waiting for dependency: " + decision.action.reason, decision.action,
                                true};
    case Kind::Stop:
    case Kind::Nothing:
      break;
  }
  log().debug("No action needed for service: {}", service_name);
  co_return succeeded(service_name, decision.action);
}

// Stops and starts the service, then makes the restart record fit the cause. A policy restart
// carries the advanced record over into the new marker, while a changed configuration begins with
// an empty one.
asio::awaitable<ReconcileResult> Reconciler::carry_out_restart(std::string service_name, Service service,
                                                               RestartCause cause, RestartInfo base) const {
  const ReconcileAction action{Kind::Restart, {}};
  const std::string desired_hash = service.runtime_hash();
  const bool by_policy = is_policy_restart(cause);
  RestartInfo record;
  if (by_policy) {
    // Counted before the attempt: a restart that fails still spaces and limits the next one.
    record = advance_restart_record(base, service.restart, doc::utc_now());
    // Stored before the stop. If the start below fails and no instance is left, vanished() hands
    // out this record, so the next attempt waits. With a delay of 15 s and a base count of 0, the
    // record says count 1 and not before now + 15 s.
    shared_->remember(service.name, desired_hash, record);
  } else {
    // If the start of the new definition fails, there is no entry left, so the next cycle makes a
    // plain start instead of asking the policy.
    shared_->forget(service.name);
  }

  controller_log().info("Restarting service: {}", service.name);
  auto stopped = co_await shared_->controller->stop_service(service, config_.forced_timeout());
  // Ends here when the old instance could not be stopped, since going on could leave two of them
  // running side by side.
  if (!stopped) co_return failed(service_name, action, stopped.error().to_string());
  auto started = co_await shared_->controller->start_service(service);
  if (!started) co_return failed(service_name, action, started.error().to_string());

  if (!by_policy) {
    shared_->remember(service.name, desired_hash, RestartInfo{});
    co_return succeeded(service_name, action);
  }
  // The new marker carries a fresh record: put the advanced one in its place.
  auto loaded = co_await shared_->store->load_marker_async(service.name);
  if (loaded && *loaded) {
    InstanceMarker marker = std::move(**loaded);
    marker.restart = record;
    auto saved = co_await shared_->store->save_marker_async(std::move(marker));
    // The restart still counts as done when the save fails, because the new process has been
    // started.
    if (!saved) log().warn("Failed to save restart record for {}: {}", service_name, saved.error().to_string());
  } else {
    log().warn("No marker found for service {} to update restart record", service_name);
  }
  co_return succeeded(service_name, action);
}

asio::awaitable<void> Reconciler::record_health(const std::string& log_name, const Service& service,
                                                const HealthInfo& health, bool warn_without_marker) const {
  // Loaded afresh after the probe, which may have taken as long as its time-out; in that time the
  // marker may have been replaced or removed. Without a marker there is no record to update.
  auto loaded = co_await shared_->store->load_marker_async(service.name);
  if (!loaded || !*loaded) {
    if (warn_without_marker) log().warn("No marker found for service {} to update health info", log_name);
    co_return;
  }
  InstanceMarker marker = std::move(**loaded);
  // What a runner started after a crash of this one must know goes to the disk at once: the
  // status, the run of failures, the restart record. A check that only moves the times of the
  // last and next check is kept in memory (the scheduling uses it exactly); the file catches up
  // with the next save.
  const RestartInfo restart_before = marker.restart;
  // A healthy result after a healthy one changes neither value and stays in memory. A second
  // failure in a row moves the count from 1 to 2 and is written to disk.
  const bool durable = marker.health.status != health.status ||
                       marker.health.consecutive_failures != health.consecutive_failures;
  marker.health = health;
  // A healthy check ends a run of failures; the count of restarts stays.
  if (health.status.is_healthy()) marker.restart.consecutive_failures = 0;
  const std::string hash = marker.service_runtime_hash;
  const RestartInfo restart = marker.restart;
  Result<void> saved;
  if (durable || restart != restart_before) {
    saved = co_await shared_->store->save_marker_async(std::move(marker));
  } else {
    saved = co_await shared_->store->keep_marker_async(std::move(marker));
  }
  if (!saved) {
    log().warn("Failed to save health check update for {}: {}", log_name, saved.error().to_string());
    co_return;
  }
  // Done only after the marker was saved or kept, so the known map does not run ahead of it.
  shared_->remember(service.name, hash, restart);
}

asio::awaitable<std::optional<std::string>> Reconciler::check_dependencies(const Manifest* held,
                                                                           const Service& service) const {
  // Stops at the first unmet dependency in the order of depends_on, so the reason names one even
  // when several are not ready.
  for (const auto& dependency : service.depends_on) {
    // Uses the manifest the caller already holds. Going through load_service() would ask for the
    // read lock a second time, and that request could queue behind a waiting writer which is
    // itself waiting for the first.
    auto found = co_await lookup_in(held, dependency);
    if (auto reason = unmet_dependency_reason(dependency, found)) co_return reason;
  }
  co_return std::nullopt;
}

// ---- Listing and lookup -------------------------------------------------------------------------

asio::awaitable<ServiceInstance> Reconciler::without_instance(const Service& service) const {
  // Asked first, so a service that the policy has given up shows as Failed, with how and when it
  // ended, and not as plain Stopped.
  if (auto failed = shared_->failed(service.name, service.runtime_hash())) {
    ServiceInstance instance = ServiceInstance::from_service(service, ServiceState::Failed);
    instance.status.error_message = failed->failure;
    instance.status.stopped_at = failed->stopped_at;
    instance.status.restart = failed->restart;
    co_return instance;
  }
  const bool downloading = co_await shared_->controller->is_downloading(service.name);
  co_return ServiceInstance::from_service(service, downloading ? ServiceState::Downloading : ServiceState::Stopped);
}

asio::awaitable<std::optional<ServiceInstance>> Reconciler::lookup_in(const Manifest* manifest,
                                                                      std::string name) const {
  if (manifest) {
    if (auto it = manifest->services.find(name); it != manifest->services.end()) {
      auto loaded = co_await shared_->store->load_marker_async(name);
      // A marker that cannot be loaded counts as none here, so a service of the manifest still
      // gets an entry: Failed, Downloading or Stopped.
      if (!loaded || !*loaded) co_return co_await without_instance(it->second);
      if (auto converted = InstanceDiscovery::instance_from_marker(**loaded)) {
        // The marker holds the definition from the time of the start; callers get the manifest's
        // current one together with the recorded status.
        converted->service = it->second;
        co_return std::move(*converted);
      }
      // A marker that does not convert: looked up once more below, where it yields nothing.
    }
  }
  // For a name outside the manifest the marker is the only source. This is how a service that was
  // dropped from the manifest can still be found and stopped by request.
  auto loaded = co_await shared_->store->load_marker_async(name);
  if (!loaded) {
    log().error("Failed to load service {}: {}", name, loaded.error().to_string());
    co_return std::nullopt;
  }
  if (!*loaded) co_return std::nullopt;
  auto converted = InstanceDiscovery::instance_from_marker(**loaded);
  if (!converted) co_return std::nullopt;
  co_return std::move(*converted);
}

asio::awaitable<std::optional<ServiceInstance>> Reconciler::load_service(std::string name) const {
  auto guard = co_await shared_->manifest_lock.read();
  const Manifest* manifest = shared_->manifest ? &*shared_->manifest : nullptr;
  co_return co_await lookup_in(manifest, std::move(name));
}

namespace {

// The service list from the markers and the manifest; `absent` holds, in manifest order, the
// entries of the manifest services that have no marker.
std::vector<ServiceInstance> build_service_list(const MarkerMap& marker_map, const Manifest* manifest,
                                                const std::vector<ServiceInstance>& absent) {
  std::vector<ServiceInstance> list;
  if (manifest) {
    // The caller filled absent by walking the same manifest under the same read lock, so its
    // entries come in the order this loop needs them. The index moves on once for each service
    // without a marker, and at() would throw if the two ever disagreed.
    std::size_t next_absent = 0;
    for (const auto& [name, service] : manifest->services) {
      if (auto it = marker_map.find(name); it != marker_map.end()) {
        if (auto converted = InstanceDiscovery::instance_from_marker(it->second)) {
          converted->service = service;
          list.push_back(std::move(*converted));
        } else {
          log().warn("Failed to convert marker for {}: {}, using Stopped status", name, converted.error().to_string());
          // A marker that does not convert must not make a service of the manifest disappear from
          // the list. For a name outside the manifest there is no definition to show instead, so
          // the loop below leaves such a marker out.
          list.push_back(ServiceInstance::from_service(service, ServiceState::Stopped));
        }
        continue;
      }
      list.push_back(absent.at(next_absent++));
    }
    for (const auto& [name, marker] : marker_map) {
      if (manifest->services.contains(name)) continue;
      if (auto converted = InstanceDiscovery::instance_from_marker(marker)) {
        list.push_back(std::move(*converted));
      } else {
        log().warn("Failed to convert orphaned marker for {}: {}", name, converted.error().to_string());
      }
    }
  } else {
    for (const auto& [name, marker] : marker_map) {
      if (auto converted = InstanceDiscovery::instance_from_marker(marker)) {
        list.push_back(std::move(*converted));
      } else {
        log().warn("Failed to convert marker for {}: {}", marker.service_name, converted.error().to_string());
      }
    }
  }
  return list;
}

}  // namespace

asio::awaitable<std::vector<ServiceInstance>> Reconciler::list_services() const {
  // Copies the whole vector; shared_service_list() hands out the shared one without that copy.
  co_return *co_await shared_service_list();
}

asio::awaitable<std::shared_ptr<const std::vector<ServiceInstance>>> Reconciler::shared_service_list() const {
  SharedMarkerMap markers;
  if (auto loaded = co_await shared_->store->load_all_markers_cached_async()) {
    markers = std::move(*loaded);
  } else {
    log().error("Failed to load service markers: {}", loaded.error().to_string());
  }
  // Takes the place of the markers when they could not be loaded, so the services of the manifest
  // are still listed.
  static const MarkerMap kNone;
  const MarkerMap& marker_map = markers ? *markers : kNone;

  auto guard = co_await shared_->manifest_lock.read();
  const Manifest* manifest = shared_->manifest ? &*shared_->manifest : nullptr;
  std::vector<ServiceInstance> absent;
  if (manifest) {
    for (const auto& [name, service] : manifest->services) {
      // Has to come before list_memo_mutex is taken, since it awaits. The entries are built anew
      // in each call, because a download or a failure changes them without a change in the marker
      // map or the manifest's generation.
      if (!marker_map.contains(name)) absent.push_back(co_await without_instance(service));
    }
  }
  std::shared_ptr<const std::vector<ServiceInstance>> list;
  {
    std::lock_guard lock(shared_->list_memo_mutex);
    const auto& memo = shared_->list_memo;
    if (markers && memo.markers == markers && memo.manifest_generation == shared_->manifest_generation &&
        memo.absent == absent) {
      list = memo.list;
    }
  }
  if (list) co_return list;
  // Built outside the mutex, so other callers are not held up. Two callers may build the same list
  // at once; the memo of the later one stays.
  list = std::make_shared<const std::vector<ServiceInstance>>(build_service_list(marker_map, manifest, absent));
  // A list built after a failed load is not kept: there is no marker map to recognise it by, and
  // the next call should try the load again.
  if (markers) {
    std::lock_guard lock(shared_->list_memo_mutex);
    shared_->list_memo = {markers, shared_->manifest_generation, std::move(absent), list};
  }
  co_return list;
}

// ---- Status -------------------------------------------------------------------------------------

asio::awaitable<ReconcilerStatus> Reconciler::get_status() const {
  SharedMarkerMap markers;
  if (auto loaded = co_await shared_->store->load_all_markers_cached_async()) {
    markers = std::move(*loaded);
  } else {
    log().error("Failed to load service markers for status: {}", loaded.error().to_string());
  }
  static const MarkerMap kNone;
  const MarkerMap& marker_map = markers ? *markers : kNone;

  ReconcilerStatus status;
  auto count = [&status](ServiceState state) {
    switch (state) {
      case ServiceState::Running:
        ++status.services_running;
        break;
      case ServiceState::Stopped:
      case ServiceState::Stopping:
        ++status.services_stopped;
        break;
      case ServiceState::Failed:
        ++status.services_failed;
        break;
      case ServiceState::Starting:
      case ServiceState::Downloading:
        ++status.services_starting;
        break;
    }
  };
  auto count_marker = [&](const InstanceMarker& marker) {
    auto converted = InstanceDiscovery::instance_from_marker(marker);
    // A marker that does not convert counts as Stopped, so each marker is counted exactly once and
    // the single counts add up to services_total.
    count(converted ? converted->status.state : ServiceState::Stopped);
  };

  auto guard = co_await shared_->manifest_lock.read();
  const Manifest* manifest = shared_->manifest ? &*shared_->manifest : nullptr;
  if (manifest) {
    for (const auto& [name, service] : manifest->services) {
      if (auto it = marker_map.find(name); it != marker_map.end()) {
        count_marker(it->second);
      } else {
        count((co_await without_instance(service)).status.state);
      }
    }
    for (const auto& [name, marker] : marker_map) {
      if (!manifest->services.contains(name)) count_marker(marker);
    }
    // With 3 services in the manifest and 2 markers, one of them for a name the manifest does not
    // hold, the total is 4.
    status.services_total = manifest->services.size() + count_unmanaged_markers(marker_map, manifest);
    status.manifest_version = manifest->version;
  } else {
    for (const auto& [name, marker] : marker_map) count_marker(marker);
    status.services_total = marker_map.size();
  }

  status.last_reconciliation_at = co_await last_reconciliation();
  if (status.last_reconciliation_at) {
    const nanoseconds interval = config_.interval();
    // A sum beyond the representable times has no next time.
    if (*status.last_reconciliation_at <= UtcTime::max() - interval) {
      status.next_reconciliation_at = *status.last_reconciliation_at + interval;
    }
  }
  status.status = co_await is_alive() ? ReconcilerStatusEnum::Running : ReconcilerStatusEnum::Stopped;
  co_return status;
}

// ---- Operations by request ----------------------------------------------------------------------

asio::awaitable<Result<HealthInfo>> Reconciler::check_service_health(std::string name) const {
  Service service;
  {
    // The definition is copied and the lock released before the probe, so a new manifest does not
    // have to wait for a slow check.
    auto guard = co_await shared_->manifest_lock.read();
    if (!shared_->manifest) co_return OrchestratorError::not_found(name);
    auto it = shared_->manifest->services.find(name);
    if (it == shared_->manifest->services.end()) co_return OrchestratorError::not_found(name);
    service = it->second;
  }
  auto instance = co_await load_service(name);
  if (!instance) co_return OrchestratorError::service(name, msg::kServiceNotRunning);
  auto checked = co_await shared_->health_checker.perform_check(std::move(*instance), service.health_check);
  if (!checked) co_return std::move(checked).error();
  // Passes false because a request may ask about a service that has no marker, which is not worth
  // a warning.
  co_await record_health(name, service, *checked, false);
  co_return std::move(*checked);
}

asio::awaitable<Result<void>> Reconciler::start_service(std::string name) const {
  // Held until the start is done, so the manifest cannot be replaced between the look-up and the
  // start.
  auto guard = co_await shared_->manifest_lock.read();
  if (!shared_->manifest) co_return OrchestratorError::not_found(name);
  auto it = shared_->manifest->services.find(name);
  if (it == shared_->manifest->services.end()) co_return OrchestratorError::not_found(name);
  Service service = it->second;
  auto lock = co_await shared_->controller->lock_service(name);
  co_return co_await start_locked(std::move(service));
}

// Expects the caller to hold the service's lock, as start_service() and restart_service() do;
// otherwise another start could slip in between the test for a running process and the launch.
asio::awaitable<Result<void>> Reconciler::start_locked(Service service) const {
  const std::string name = service.name;
  // A store failure counts as no marker: it must not block a start.
  auto loaded = co_await shared_->store->load_marker_async(name);
  if (loaded && *loaded && (*loaded)->is_binary()) {
    auto identity = shared_->controller->identity_of(**loaded);
    auto probe = [identity] { return platform::leader_state(identity); };
    const auto state = co_await async::run_blocking(std::move(probe));
    // A marker alone proves little, as it may be left from an instance that died, so the process
    // itself is looked at. Unknown is treated like Running: a refused start can be repeated, while
    // a wrong guess would put a second instance beside the first.
    if (state == platform::LeaderState::Running || state == platform::LeaderState::Unknown) {
      co_return OrchestratorError::service(name, msg::kServiceAlreadyRunning);
    }
    // A dead instance's record (and anything left of it) goes before the new start.
    auto settled = co_await shared_->discovery->discover_one(name);
    if (settled && *settled) co_return OrchestratorError::service(name, msg::kServiceAlreadyRunning);
  }

  auto started = co_await shared_->controller->start_service(service);
  if (!started) co_return std::move(started).error();
  {
    auto stopped_guard = co_await shared_->stopped_lock.write();
    // Removed only after a successful start. If the start fails, the service stays stopped by
    // request and the cycles leave it alone.
    shared_->intentionally_stopped.erase(name);
  }
  shared_->remember(service.name, service.runtime_hash(), RestartInfo{});
  log().info("Service '{}' started", name);
  co_return Result<void>();
}

asio::awaitable<Result<void>> Reconciler::stop_service(std::string name) const {
  auto instance = co_await load_service(name);
  // A service of the manifest is found even when nothing is running, so a stop request for it goes
  // ahead and keeps the loop from starting it.
  if (!instance) co_return OrchestratorError::not_found(name);
  auto lock = co_await shared_->controller->lock_service(name);
  co_return co_await stop_locked(std::move(*instance));
}

asio::awaitable<Result<void>> Reconciler::stop_locked(ServiceInstance instance) const {
  const std::string name = instance.service.name;
  const nanoseconds forced = config_.forced_timeout();
  {
    auto guard = co_await shared_->stopped_lock.write();
    // This mark and the dropped entry tell the reconciliation that follows the process's exit that
    // the end was wanted. Both stay as they are when the stop itself fails.
    shared_->intentionally_stopped.insert(name);
  }
  shared_->forget(name);
  auto stopped = co_await shared_->controller->stop_service(instance.service, forced);
  if (stopped) log().info("Service '{}' stopped", name);
  co_return stopped;
}

// Reports the step that failed together with the error, so a caller can tell a service that would
// not stop from one that is down because it did not start again.
asio::awaitable<RestartOutcome> Reconciler::restart_service(std::string name, nanoseconds pause) const {
  auto instance = co_await load_service(name);
  if (!instance) co_return RestartOutcome{RestartStep::Stop, OrchestratorError::not_found(name)};
  std::optional<Service> service;
  {
    auto guard = co_await shared_->manifest_lock.read();
    if (shared_->manifest) {
      if (auto it = shared_->manifest->services.find(name); it != shared_->manifest->services.end()) service = it->second;
    }
  }
  // Stop and start under one hold of the lock: concurrent restarts queue and each one ends the
  // instance the previous one started, so exactly one runs afterwards.
  auto lock = co_await shared_->controller->lock_service(name);
  // The instance as it is now (a queued restart finds the one the previous restart started).
  if (auto current = co_await load_service(name)) instance = std::move(current);
  auto stopped = co_await stop_locked(std::move(*instance));
  if (!stopped) co_return RestartOutcome{RestartStep::Stop, std::move(stopped).error()};
  // Still under the service's lock, so no cycle can start the service during the pause; other
  // requests to start or stop it wait as well.
  co_await async::sleep_for(pause);
  // Tested after the stop: a service known only by its marker is ended and then reported as not
  // found at the start step.
  if (!service) co_return RestartOutcome{RestartStep::Start, OrchestratorError::not_found(name)};
  // Also takes the name off the set that stop_locked() put it on. If the start fails, the name
  // stays there and the loop does not bring the service back.
  auto started = co_await start_locked(std::move(*service));
  if (!started) co_return RestartOutcome{RestartStep::Start, std::move(started).error()};
  co_return RestartOutcome{};
}

asio::awaitable<Result<std::vector<LogEntry>>> Reconciler::get_service_logs(std::string name,
                                                                            std::uint64_t lines) const {
  auto guard = co_await shared_->manifest_lock.read();
  if (!shared_->manifest) co_return OrchestratorError::manifest(msg::kNoManifestLoaded);
  if (!shared_->manifest->services.contains(name)) co_return OrchestratorError::service(name, msg::kNotInManifest);
  // The name becomes a directory in the path built below, so its form is checked before any file
  // is touched.
  if (auto checked = check_service_name(name); !checked) co_return std::move(checked).error();

  const fs::path dir = config_.data_dir / "services" / name;
  // Captures by value, because it runs on a thread of the blocking pool and should not refer to
  // this coroutine's variables.
  auto read_both = [dir, lines]() -> Result<std::vector<LogEntry>> {
    struct Source {
      const char* file;
      const char* level;
      LogSource source;
    };
    static constexpr Source kSources[] = {{"stdout.log", "info", LogSource::Stdout},
                                          {"stderr.log", "error", LogSource::Stderr}};
    std::vector<LogEntry> entries;
    for (const auto& source : kSources) {
      // The limit holds for each file separately: a request for 100 lines may give up to 200
      // entries, those from stdout first.
      auto read = read_last_lines(dir / source.file, lines);
      if (!read) return std::move(read).error();
      // A log that is not there is skipped, so a service that has not written anything yet gives
      // an empty list and no error.
      if (!*read) continue;
      for (auto& line : **read) {
        // The time is that of reading, not of writing, and the level follows from the file alone.
        // Neither is taken from the text of the line.
        entries.push_back(LogEntry{doc::utc_now(), source.level, std::move(line), source.source});
      }
    }
    return entries;
  };
  co_return co_await async::run_blocking(std::move(read_both));
}

}  // namespace orvanta::reconciler
