// InstanceStore: one marker file per running service instance, <base>/services/<name>/instance.json,
// with a short-lived cache of the full set. The marker files are the only record of running
// instances that outlives the process.
//
// Promises:
//   - A reader never sees a half-written marker: a save writes a temporary file in the same
//     directory (close-on-exec, exclusive, 0600), syncs it, renames it over the marker and syncs
//     the directory. A failed save leaves the previous marker and no temporary file.
//   - One bad entry is one bad service: a marker file with bad content (not UTF-8, too large, not
//     a marker document, failing validation, naming another service) or one that cannot be read
//     for a lasting reason of its own (a socket, a directory, no permission) is logged, removed
//     when it can be and skipped; every other service loads. Only a shortage of the system (too
//     many open files, no memory) fails a load or a single-marker load, and then the file is kept:
//     removing it would orphan a live process, and the next cycle reads it again.
//   - Saves, deletes and the reading/removal of one service's marker are serialised per service,
//     so a save cannot bring back a marker that a delete just removed, and a corrupt-marker
//     clean-up cannot remove a marker that a save just wrote.
//   - A map handed out by load_all_markers never changes; later changes go to a copy. Only a full
//     scan of the directory creates the cached set, so a cached full load never returns a set made
//     of single loads.
//   - A full scan reads every marker file but parses only the files whose bytes differ from what
//     the store last read or wrote there; for the others it keeps the marker it holds, so a change
//     kept in memory only (keep_marker) outlives the scans until the next save writes it.
//   - keep_marker holds back only what a crash of this process may lose: the kept marker is the
//     same instance as the one on disk, and the file is written at the latest kUnsavedLimit after
//     it was last written or read.
//   - Service names are checked as single path components before any path is built.
//
// The plain methods are synchronous, thread-safe and do blocking file work. Tasks use the *_async
// forms, which run the same calls on the runtime's blocking pool; a cancelled call returns at once
// while its file work runs to its end, so no save or delete is left half-done.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "reconciler/types.h"

namespace orvanta::reconciler {

// A marker map as handed out by the store: shared and never changed.
using SharedMarkerMap = std::shared_ptr<const MarkerMap>;

class InstanceStore : public std::enable_shared_from_this<InstanceStore> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kCacheTtl{2};
  // Marker files larger than this are not markers (ours are a few KiB).
  static constexpr std::size_t kMaxMarkerBytes = 16 * 1024 * 1024;
  // How long keep_marker may leave a marker file behind the marker in memory.
  static constexpr std::chrono::minutes kUnsavedLimit{5};

  // Creates <base_dir>/services (and missing parents, mode 0700). `clock` is the monotonic clock of
  // the cache (tests inject one); empty means std::chrono::steady_clock.
  static Result<std::shared_ptr<InstanceStore>> create(std::filesystem::path base_dir, Clock clock = {});

  InstanceStore(const InstanceStore&) = delete;
  InstanceStore& operator=(const InstanceStore&) = delete;

  const std::filesystem::path& base_dir() const { return base_dir_; }
  std::filesystem::path services_dir() const { return base_dir_ / "services"; }

  // Every marker under the services directory. With use_cache, a full load younger than 2 s is
  // handed out again without touching the disk.
  Result<SharedMarkerMap> load_all_markers(bool use_cache);
  Result<SharedMarkerMap> load_all_markers_cached() { return load_all_markers(true); }
  Result<SharedMarkerMap> load_all_markers_fresh() { return load_all_markers(false); }
  // The full load younger than 2 s, if there is one; never touches the disk.
  SharedMarkerMap cached_markers();

  // The marker of one service (a copy), from the cache whatever its age, else from its file.
  // Absent when there is no usable marker; an error for an invalid name or an I/O failure.
  Result<std::optional<InstanceMarker>> load_marker(std::string_view service_name);

  // Stamps a copy of the marker (updated_at := now), checks it and replaces the file atomically.
  Result<void> save_marker(const InstanceMarker& marker);

  // Replaces the marker in memory only, for a change that a crash of this process may lose (the
  // times of the last and next health check): every reader of the store sees it at once, and the
  // file keeps its bytes. Saves instead (as save_marker) when the store holds no marker of the same
  // instance read from or written to the file, or the file is older than kUnsavedLimit.
  Result<void> keep_marker(const InstanceMarker& marker);

  // Drops the marker from the cache, removes its file and the service directory when empty.
  Result<void> delete_marker(std::string_view service_name);

  // Reads and validates one marker file; does not compare the name with its directory.
  static Result<InstanceMarker> read_marker_file(const std::filesystem::path& path);

  // The same operations for tasks (they keep the store alive while the file work runs). What the
  // cache answers (a fresh set, a held marker, a kept change) is answered on the caller's thread:
  // a trip through the blocking pool costs more.
  boost::asio::awaitable<Result<SharedMarkerMap>> load_all_markers_async(bool use_cache);
  boost::asio::awaitable<Result<SharedMarkerMap>> load_all_markers_cached_async() { return load_all_markers_async(true); }
  boost::asio::awaitable<Result<SharedMarkerMap>> load_all_markers_fresh_async() { return load_all_markers_async(false); }
  boost::asio::awaitable<Result<std::optional<InstanceMarker>>> load_marker_async(std::string service_name);
  boost::asio::awaitable<Result<void>> save_marker_async(InstanceMarker marker);
  boost::asio::awaitable<Result<void>> keep_marker_async(InstanceMarker marker);
  boost::asio::awaitable<Result<void>> delete_marker_async(std::string service_name);

 private:
  struct CacheEntry;
  struct FileRecord;
  class ServiceLock;
  struct ServiceLockSlot;

  InstanceStore(std::filesystem::path base_dir, Clock clock);

  std::chrono::steady_clock::time_point now() const { return clock_(); }
  // Applies a change of one service's marker to the cached map (copy on write); no entry, no change.
  // `file` describes the file the marker was read from or written to.
  void update_cache(const std::string& name, const InstanceMarker* marker, bool bump_generation,
                    const FileRecord* file = nullptr);
  // keep_marker's change in memory; false when it must be saved.
  bool keep_in_cache(const InstanceMarker& marker);
  // The cached map, copied first when it was handed out; cache_mutex_ held exclusively, cache_ set.
  MarkerMap& writable_map_locked();
  // The cached marker and its file record when the file's bytes still have this digest.
  std::optional<std::pair<InstanceMarker, FileRecord>> held_marker(const std::string& name, std::uint64_t digest);
  // A copy of the cached marker of a valid name, if the cache holds one.
  std::optional<InstanceMarker> cached_marker(const std::string& name);
  // The cached map when younger than 2 s (marked handed out), else null; cache_mutex_ held.
  SharedMarkerMap fresh_cache_locked();

  std::filesystem::path base_dir_;
  Clock clock_;

  mutable std::shared_mutex cache_mutex_;
  std::unique_ptr<CacheEntry> cache_;
  // Counts single-service changes (saves, deletes); a full scan that overlapped one does not
  // replace the cached set, since it may predate that change.
  std::uint64_t generation_ = 0;

  std::mutex locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ServiceLockSlot>> service_locks_;
};

}  // namespace orvanta::reconciler
