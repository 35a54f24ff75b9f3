#include "reconciler/store.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "async/task.h"
#include "document/utf8.h"
#include "utils/logging.h"

namespace orvanta::reconciler {
namespace fs = std::filesystem;

namespace {

spdlog::logger& store_log() { return logging::logger("orvanta::reconciler::store"); }

constexpr std::string_view kServicesDir = "services";
constexpr std::string_view kMarkerFile = "instance.json";

// Path text for messages: bytes that are not UTF-8 become U+FFFD.
std::string shown(const fs::path& path) { return doc::with_invalid_utf8_replaced(path.native()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; returns the errno of a failed close, 0 otherwise.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// mkdir -p with mode 0700 for every directory it creates; returns 0 or an errno.
int make_directories(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (int e = make_directories(parent); e != 0) return e;
  }
  if (::mkdir(path.c_str(), 0700) == 0) return 0;
  const int e = errno;
  if (e == EEXIST) return is_dir(path) ? 0 : ENOTDIR;
  return e;
}

// Random UUID version 4, 36 lower-case characters.
std::string uuid_v4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // The kernel's random source does not fail once initialised; keep the name unique anyway.
      const auto t = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
      std::memcpy(b, &t, sizeof t);
      const auto pid = static_cast<unsigned long long>(::getpid());
      std::memcpy(b + 8, &pid, sizeof pid);
      break;
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// Writes all of data; returns 0 or an errno.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Removes a file; returns 0 or the errno.
int remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

// Why reading a marker file failed.
// - missing: nothing there (any more); skipped silently.
// - transient: the system is short of something (descriptors, memory) and the file may be fine;
//   it is kept and the caller fails, so the next cycle reads it again.
// - bad_entry: the content is not a marker, or this one entry cannot be read for a lasting reason
//   (a socket, a directory, no permission, ...); it is logged, removed if possible and skipped,
//   so one bad entry never holds up the others.
enum class ReadFailure { none, missing, transient, bad_entry };

ReadFailure failure_of(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ReadFailure::missing;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR:
      return ReadFailure::transient;
    default:
      return ReadFailure::bad_entry;
  }
}

struct ReadOutcome {
  std::optional<InstanceMarker> marker;
  std::optional<OrchestratorError> error;
  ReadFailure failure = ReadFailure::none;
};

ReadOutcome read_failed(const fs::path& path, ReadFailure failure, std::string cause) {
  return {std::nullopt, OrchestratorError::file_system(path, "Failed to read marker file: " + cause), failure};
}

struct TextOutcome {
  std::string text;
  std::optional<OrchestratorError> error;
  ReadFailure failure = ReadFailure::none;
};

TextOutcome text_failed(const fs::path& path, ReadFailure failure, std::string cause) {
  return {{}, OrchestratorError::file_system(path, "Failed to read marker file: " + cause), failure};
}

// The bytes of a marker file, when it is a regular file of at most kMaxMarkerBytes.
TextOutcome read_marker_text(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int e = errno;
    return text_failed(path, failure_of(e), os_error_text(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    return text_failed(path, failure_of(e), os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) return text_failed(path, ReadFailure::bad_entry, "not a regular file");
  const auto too_large = [&] {
    return text_failed(path, ReadFailure::bad_entry,
                       fmt::format("file is larger than {} bytes", InstanceStore::kMaxMarkerBytes));
  };
  if (static_cast<std::uint64_t>(st.st_size) > InstanceStore::kMaxMarkerBytes) return too_large();

  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (text.size() > InstanceStore::kMaxMarkerBytes) return too_large();
      text.resize(std::min(text.size() * 2, InstanceStore::kMaxMarkerBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      return text_failed(path, failure_of(e), os_error_text(e));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  if (used > InstanceStore::kMaxMarkerBytes) return too_large();
  return {std::move(text), std::nullopt, ReadFailure::none};
}

ReadOutcome parse_marker_text(const fs::path& path, std::string_view text) {
  if (!is_valid_utf8(text)) return read_failed(path, ReadFailure::bad_entry, "stream did not contain valid UTF-8");
  auto parsed = parse_marker_json(text);
  if (!parsed.ok()) {
    return {std::nullopt,
            OrchestratorError::serialization(
                fmt::format("Failed to parse marker file {}: {}", shown(path), parsed.error().message)),
            ReadFailure::bad_entry};
  }
  if (auto valid = parsed->validate(); !valid.ok()) {
    return {std::nullopt,
            OrchestratorError::manifest(fmt::format("Invalid marker in {}: {}", shown(path), valid.error())),
            ReadFailure::bad_entry};
  }
  return {std::move(parsed).value(), std::nullopt, ReadFailure::none};
}

ReadOutcome read_marker(const fs::path& path, std::string* bytes = nullptr) {
  TextOutcome read = read_marker_text(path);
  if (read.error) return {std::nullopt, std::move(read.error), read.failure};
  ReadOutcome parsed = parse_marker_text(path, read.text);
  if (bytes) *bytes = std::move(read.text);
  return parsed;
}

// What tells one content of a marker file from another, short of keeping its bytes.
std::uint64_t digest_of(std::string_view bytes) {
  return std::hash<std::string_view>{}(bytes) ^ (static_cast<std::uint64_t>(bytes.size()) * 0x9E3779B97F4A7C15ull);
}

}  // namespace

// ---- Cache entry and per-service locks -------------------------------------------------------------

// The file a cached marker came from or went to: its bytes' digest and when it was read or written.
struct InstanceStore::FileRecord {
  std::uint64_t digest = 0;
  std::chrono::steady_clock::time_point synced_at;
};

struct InstanceStore::CacheEntry {
  CacheEntry(std::shared_ptr<MarkerMap> m, std::unordered_map<std::string, FileRecord> f,
             std::chrono::steady_clock::time_point at)
      : map(std::move(m)), files(std::move(f)), loaded_at(at) {}
  std::shared_ptr<MarkerMap> map;
  // For the markers of `map` whose file content is known; a marker without one is read again.
  std::unordered_map<std::string, FileRecord> files;
  std::chrono::steady_clock::time_point loaded_at;
  // Set when the map was handed out; the next change then goes to a copy. Set under the shared
  // lock, read under the exclusive one.
  std::atomic<bool> handed_out{false};
};

struct InstanceStore::ServiceLockSlot {
  std::mutex mutex;
  std::size_t users = 0;  // guarded by locks_mutex_
};

// Holds the per-service mutex of one name; the slot is dropped when its last user leaves.
class InstanceStore::ServiceLock {
 public:
  ServiceLock(InstanceStore& store, const std::string& name) : store_(store), name_(name) {
    {
      std::lock_guard guard(store_.locks_mutex_);
      auto& slot = store_.service_locks_[name_];
      if (!slot) slot = std::make_shared<ServiceLockSlot>();
      ++slot->users;
      slot_ = slot;
    }
    slot_->mutex.lock();
  }
  ~ServiceLock() {
    slot_->mutex.unlock();
    std::lock_guard guard(store_.locks_mutex_);
    if (--slot_->users == 0) store_.service_locks_.erase(name_);
  }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  InstanceStore& store_;
  std::string name_;
  std::shared_ptr<ServiceLockSlot> slot_;
};

// ---- Construction ------------------------------------------------------------------------------

InstanceStore::InstanceStore(fs::path base_dir, Clock clock)
    : base_dir_(std::move(base_dir)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// A writer killed between creating its temporary marker and the rename leaves the temporary file
// behind; no writer runs before the store exists, so whatever matches the name now is such a
// leftover. Only regular files are removed, and nothing else in the directories is touched.
void remove_stale_temporary_markers(const fs::path& services) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(services.c_str()), &::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path service_dir = services / std::string(name);
    if (!is_dir(service_dir)) continue;
    std::unique_ptr<DIR, int (*)(DIR*)> inner(::opendir(service_dir.c_str()), &::closedir);
    if (!inner) continue;
    while (const dirent* file = ::readdir(inner.get())) {
      const std::string_view file_name = file->d_name;
      if (!file_name.starts_with(".instance.json.") || !file_name.ends_with(".tmp")) continue;
      const fs::path path = service_dir / std::string(file_name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (int e = remove_file(path); e == 0) {
        store_log().debug("Removed stale temporary marker {}", shown(path));
      }
    }
  }
}

Result<std::shared_ptr<InstanceStore>> InstanceStore::create(fs::path base_dir, Clock clock) {
  const fs::path services = base_dir / kServicesDir;
  if (int e = make_directories(services); e != 0) {
    return OrchestratorError::file_system(services, "Failed to create services directory: " + os_error_text(e));
  }
  remove_stale_temporary_markers(services);
  store_log().debug("Initialized InstanceStore at: {}", shown(base_dir));
  return std::shared_ptr<InstanceStore>(new InstanceStore(std::move(base_dir), std::move(clock)));
}

Result<InstanceMarker> InstanceStore::read_marker_file(const fs::path& path) {
  auto outcome = read_marker(path);
  if (outcome.error) return std::move(*outcome.error);
  return std::move(*outcome.marker);
}

MarkerMap& InstanceStore::writable_map_locked() {
  if (cache_->handed_out.load(std::memory_order_relaxed)) {
    cache_->map = std::make_shared<MarkerMap>(clone_marker_map(*cache_->map));
    cache_->handed_out.store(false, std::memory_order_relaxed);
  }
  return *cache_->map;
}

void InstanceStore::update_cache(const std::string& name, const InstanceMarker* marker, bool bump_generation,
                                 const FileRecord* file) {
  std::unique_lock lock(cache_mutex_);
  if (bump_generation) ++generation_;
  if (!cache_) return;
  if (!marker && !cache_->map->contains(name)) return;
  MarkerMap& map = writable_map_locked();
  if (marker) {
    map[name] = marker->clone();
    if (file) {
      cache_->files[name] = *file;
    } else {
      cache_->files.erase(name);
    }
  } else {
    map.erase(name);
    cache_->files.erase(name);
  }
}

bool InstanceStore::keep_in_cache(const InstanceMarker& marker) {
  InstanceMarker copy = marker.clone();
  copy.touch();
  if (!copy.validate().ok()) return false;  // the save reports it
  std::unique_lock lock(cache_mutex_);
  if (!cache_) return false;
  auto held = cache_->map->find(copy.service_name);
  auto file = cache_->files.find(copy.service_name);
  if (held == cache_->map->end() || file == cache_->files.end()) return false;
  // Only news about the instance the file records: anything else must reach the disk.
  const InstanceMarker& current = held->second;
  if (current.created_at != copy.created_at || current.service_type != copy.service_type ||
      current.service_runtime_hash != copy.service_runtime_hash || current.process != copy.process ||
      current.static_info != copy.static_info) {
    return false;
  }
  const auto now = this->now();
  if (now > file->second.synced_at && now - file->second.synced_at >= kUnsavedLimit) return false;
  // A full scan that overlapped this change must not put the older marker back.
  ++generation_;
  MarkerMap& map = writable_map_locked();
  map[copy.service_name] = std::move(copy);
  return true;
}

std::optional<InstanceMarker> InstanceStore::cached_marker(const std::string& name) {
  std::shared_lock lock(cache_mutex_);
  if (!cache_) return std::nullopt;
  auto it = cache_->map->find(name);
  if (it == cache_->map->end()) return std::nullopt;
  store_log().debug("Returning cached instance marker for: {}", name);
  return it->second.clone();
}

// ---- Loading all markers ---------------------------------------------------------------------------

SharedMarkerMap InstanceStore::cached_markers() {
  std::shared_lock lock(cache_mutex_);
  return fresh_cache_locked();
}

SharedMarkerMap InstanceStore::fresh_cache_locked() {
  if (!cache_) return nullptr;
  const auto now = this->now();
  const auto age = now > cache_->loaded_at ? now - cache_->loaded_at : std::chrono::steady_clock::duration::zero();
  if (age >= kCacheTtl) return nullptr;
  store_log().debug("Returning cached instance markers ({} services)", cache_->map->size());
  cache_->handed_out.store(true, std::memory_order_relaxed);
  return SharedMarkerMap(cache_->map);
}

std::optional<std::pair<InstanceMarker, InstanceStore::FileRecord>> InstanceStore::held_marker(const std::string& name,
                                                                                           std::uint64_t digest) {
  std::shared_lock lock(cache_mutex_);
  if (!cache_) return std::nullopt;
  auto file = cache_->files.find(name);
  if (file == cache_->files.end() || file->second.digest != digest) return std::nullopt;
  auto held = cache_->map->find(name);
  if (held == cache_->map->end()) return std::nullopt;
  return std::pair(held->second.clone(), file->second);
}

Result<SharedMarkerMap> InstanceStore::load_all_markers(bool use_cache) {
  std::uint64_t generation_at_start = 0;
  {
    std::shared_lock lock(cache_mutex_);
    generation_at_start = generation_;
    if (use_cache) {
      if (auto cached = fresh_cache_locked()) return cached;
    }
  }

  const fs::path services = services_dir();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(services.c_str()), &::closedir);
  if (!dir) {
    const int e = errno;
    return OrchestratorError::file_system(services, "Failed to read services directory: " + os_error_text(e));
  }

  auto map = std::make_shared<MarkerMap>();
  std::unordered_map<std::string, FileRecord> files;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return OrchestratorError::io(errno);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path entry_path = services / name;
    if (!is_dir(entry_path)) continue;
    if (!is_valid_utf8(name) || !check_service_name(name).ok()) {
      store_log().warn("Skipping directory with invalid name: {}", shown(entry_path));
      continue;
    }
    const fs::path file = entry_path / kMarkerFile;

    ServiceLock service_lock(*this, name);
    const auto drop_bad = [&](const OrchestratorError& error) {
      store_log().error("Failed to load instance marker from {}: {}. Skipping.", shown(file), error.to_string());
      if (int e = remove_file(file); e != 0) {
        store_log().debug("Failed to remove corrupt marker file {}: {}", shown(file), os_error_text(e));
      }
    };
    TextOutcome read = read_marker_text(file);
    switch (read.failure) {
      case ReadFailure::missing:  // no marker, or deleted since the directory was listed
        continue;
      case ReadFailure::transient:
        // Not the file's fault: keep it and fail this load (the cycle tries again) rather than
        // hand out a set that silently lacks a live instance.
        return std::move(*read.error);
      case ReadFailure::bad_entry:
        drop_bad(*read.error);
        continue;
      case ReadFailure::none:
        break;
    }
    const std::uint64_t digest = digest_of(read.text);
    if (auto held = held_marker(name, digest)) {
      files.insert_or_assign(name, held->second);
      map->insert_or_assign(name, std::move(held->first));
      continue;
    }
    auto outcome = parse_marker_text(file, read.text);
    if (outcome.error) {
      drop_bad(*outcome.error);
      continue;
    }
    InstanceMarker& marker = *outcome.marker;
    if (marker.service_name != name) {
      store_log().warn("Service name mismatch in {}: expected '{}', found '{}'. Removing mismatched marker.",
                       shown(file), name, marker.service_name);
      if (int e = remove_file(file); e != 0) {
        store_log().debug("Failed to remove mismatched marker file {}: {}", shown(file), os_error_text(e));
      }
      continue;
    }
    store_log().info("Loaded instance marker for service: {}", name);
    files.insert_or_assign(name, FileRecord{digest, now()});
    map->insert_or_assign(name, std::move(marker));
  }
  dir.reset();

  std::unique_lock lock(cache_mutex_);
  // A save or delete that ran during the scan is already in the cache and may be missing from
  // the scan: keep the cache then, the next load reads the disk again.
  if (generation_ == generation_at_start) {
    cache_ = std::make_unique<CacheEntry>(map, std::move(files), now());
    cache_->handed_out.store(true, std::memory_order_relaxed);
  }
  store_log().debug("Loaded {} instance markers from disk", map->size());
  return SharedMarkerMap(std::move(map));
}

// ---- Loading one marker ------------------------------------------------------------------------------

Result<std::optional<InstanceMarker>> InstanceStore::load_marker(std::string_view service_name) {
  auto path = marker_path(base_dir_, service_name);
  if (!path.ok()) return path.error();
  const std::string name(service_name);
  if (auto cached = cached_marker(name)) return cached;

  ServiceLock service_lock(*this, name);
  if (!path_exists(*path)) {
    store_log().debug("No instance marker found for: {}", name);
    return std::optional<InstanceMarker>();
  }
  std::string bytes;
  auto outcome = read_marker(*path, &bytes);
  switch (outcome.failure) {
    case ReadFailure::missing:
      store_log().debug("No instance marker found for: {}", name);
      return std::optional<InstanceMarker>();
    case ReadFailure::transient:
      return std::move(*outcome.error);
    case ReadFailure::bad_entry:
      store_log().error("Failed to load marker for {}: {}. Removing corrupt marker.", name, outcome.error->to_string());
      if (int e = remove_file(*path); e != 0) store_log().debug("Failed to remove corrupt marker: {}", os_error_text(e));
      return std::optional<InstanceMarker>();
    case ReadFailure::none:
      break;
  }
  if (outcome.marker->service_name != name) {
    store_log().warn("Service name mismatch in marker: expected '{}', found '{}'. Removing marker.", name,
               outcome.marker->service_name);
    if (int e = remove_file(*path); e != 0) store_log().debug("Failed to remove mismatched marker: {}", os_error_text(e));
    return std::optional<InstanceMarker>();
  }
  // Only added to a set that a full scan made; a single load never makes one.
  const FileRecord file{digest_of(bytes), now()};
  update_cache(name, &*outcome.marker, /*bump_generation=*/false, &file);
  store_log().info("Loaded instance marker for service: {}", name);
  return std::move(outcome.marker);
}

// ---- Saving ------------------------------------------------------------------------------------

Result<void> InstanceStore::save_marker(const InstanceMarker& marker) {
  InstanceMarker copy = marker.clone();
  copy.touch();
  if (auto valid = copy.validate(); !valid.ok()) {
    return OrchestratorError::manifest("Invalid instance marker: " + valid.error());
  }
  auto path = marker_path(base_dir_, copy.service_name);
  if (!path.ok()) return path.error();
  const fs::path& target = *path;
  const fs::path service_dir = target.parent_path();

  ServiceLock service_lock(*this, copy.service_name);
  if (int e = make_directories(service_dir); e != 0) {
    return OrchestratorError::file_system(service_dir, "Failed to create service directory: " + os_error_text(e));
  }
  auto bytes = write_marker_json(copy);
  if (!bytes.ok()) return OrchestratorError::serialization("Failed to serialize instance marker: " + bytes.error().message);
  if (bytes->size() > kMaxMarkerBytes) {
    return OrchestratorError::serialization(
        fmt::format("Failed to serialize instance marker: marker is larger than {} bytes", kMaxMarkerBytes));
  }

  const fs::path temp = service_dir / fmt::format(".instance.json.{}.tmp", uuid_v4());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int e = errno;
    return OrchestratorError::file_system(temp, "Failed to create temp file: " + os_error_text(e));
  }
  // Every failure from here on removes the temporary file again.
  const auto fail = [&](std::string message) {
    fd.close();
    ::unlink(temp.c_str());
    return OrchestratorError::file_system(temp, std::move(message));
  };
  if (int e = write_all(fd.get(), *bytes); e != 0) return fail("Failed to write to temp file: " + os_error_text(e));
  if (::fsync(fd.get()) != 0) {
    const int e = errno;
    return fail("Failed to sync temp file: " + os_error_text(e));
  }
  if (int e = fd.close(); e != 0) return fail("Failed to close temp file: " + os_error_text(e));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    return fail(fmt::format("Failed to rename to {}: {}", shown(target), os_error_text(e)));
  }
  // The file now holds the new marker, so the cache follows it even if the directory sync fails.
  const FileRecord file{digest_of(*bytes), now()};
  update_cache(copy.service_name, &copy, /*bump_generation=*/true, &file);
  if (int e = sync_directory(service_dir); e != 0) {
    return OrchestratorError::file_system(service_dir, "Failed to sync service directory: " + os_error_text(e));
  }
  store_log().debug("Saved instance marker for service: {}", copy.service_name);
  return {};
}

Result<void> InstanceStore::keep_marker(const InstanceMarker& marker) {
  if (keep_in_cache(marker)) return {};
  return save_marker(marker);
}

// ---- Deleting ----------------------------------------------------------------------------------

Result<void> InstanceStore::delete_marker(std::string_view service_name) {
  auto path = marker_path(base_dir_, service_name);
  if (!path.ok()) return path.error();
  const std::string name(service_name);
  const fs::path service_dir = path->parent_path();

  ServiceLock service_lock(*this, name);
  update_cache(name, nullptr, /*bump_generation=*/true);
  if (path_exists(*path)) {
    if (int e = remove_file(*path); e != 0 && e != ENOENT) {
      return OrchestratorError::file_system(*path, "Failed to delete marker file: " + os_error_text(e));
    }
  }
  if (is_dir(service_dir)) {
    if (DIR* dir = ::opendir(service_dir.c_str())) {
      bool empty = true;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") {
          empty = false;
          break;
        }
      }
      ::closedir(dir);
      // rmdir removes only an empty directory; an entry created meanwhile makes it fail harmlessly.
      if (empty) ::rmdir(service_dir.c_str());
    }
  }
  store_log().info("Deleted instance marker for service: {}", name);
  return {};
}

// ---- Awaitable forms ---------------------------------------------------------------------------
// What needs the disk runs on the blocking pool, in a job that run_blocking keeps alive; what the
// cache answers is answered on the caller's thread, as a trip through the pool costs more.

boost::asio::awaitable<Result<SharedMarkerMap>> InstanceStore::load_all_markers_async(bool use_cache) {
  if (use_cache) {
    if (auto cached = cached_markers()) co_return cached;
  }
  // A named closure: g++ 12 destroys a closure temporary twice inside a co_await operand.
  auto load = [self = shared_from_this(), use_cache] { return self->load_all_markers(use_cache); };
  co_return co_await async::run_blocking(std::move(load));
}

boost::asio::awaitable<Result<std::optional<InstanceMarker>>> InstanceStore::load_marker_async(
    std::string service_name) {
  if (auto cached = cached_marker(service_name)) co_return std::move(cached);
  auto load = [self = shared_from_this(), name = std::move(service_name)] { return self->load_marker(name); };
  co_return co_await async::run_blocking(std::move(load));
}

boost::asio::awaitable<Result<void>> InstanceStore::save_marker_async(InstanceMarker marker) {
  return async::run_blocking([self = shared_from_this(), marker = std::move(marker)] {
    return self->save_marker(marker);
  });
}

boost::asio::awaitable<Result<void>> InstanceStore::keep_marker_async(InstanceMarker marker) {
  if (keep_in_cache(marker)) co_return Result<void>();
  auto save = [self = shared_from_this(), marker = std::move(marker)] { return self->save_marker(marker); };
  co_return co_await async::run_blocking(std::move(save));
}

boost::asio::awaitable<Result<void>> InstanceStore::delete_marker_async(std::string service_name) {
  return async::run_blocking([self = shared_from_this(), name = std::move(service_name)] {
    return self->delete_marker(name);
  });
}

}  // namespace orvanta::reconciler
