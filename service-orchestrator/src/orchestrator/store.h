// OrchestratorStore: the orchestrator's own state across restarts, kept in one SQLite file,
// <data dir>/orvanta.db, table "kv" (text key, byte-string value):
//   "manifest:<version>"  compact JSON of an applied manifest (platform form, "applied_at" set)
//   "service_overrides"   compact JSON of the stored service overrides
//
// Promises:
//   - The manifest history holds one entry per version, is listed newest first by `applied_at`
//     (ties in ascending key order, entries without a time last) and is trimmed to the newest 10
//     after every save. A save commits its entry first and trims in a second transaction, so a
//     failed trim never loses the new entry.
//   - Every operation runs under the store's mutex on its one connection, in its own
//     transactions; a transaction that fails before its commit leaves the file unchanged.
//     Values are bound parameters, never SQL text. The file is 0600 (its WAL files follow it),
//     directories created for it 0700, journal mode WAL with synchronous=FULL.
//   - Stored bytes are read as outside input: a damaged value fails the call that reads it with
//     "Failed to deserialize ..." and changes nothing; text that would not read back (invalid
//     UTF-8) is refused before it is written, so one bad save cannot poison the history.
//   - close() releases the file (for removing the data directory); until reopen() every
//     operation fails with "... transaction: database is closed".
//
// The plain methods are synchronous and thread-safe. Tasks use the *_async forms, which run the
// same calls on the runtime's blocking pool and keep the store alive meanwhile.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "document/time.h"
#include "error.h"
#include "manifest/manifest.h"
#include "manifest/service_overrides.h"

struct sqlite3;

namespace orvanta::orchestrator {

class OrchestratorStore : public std::enable_shared_from_this<OrchestratorStore> {
 public:
  // The time stamped on saved manifests; tests inject one.
  using Clock = std::function<doc::UtcTime()>;

  static constexpr std::string_view kFileName = "orvanta.db";
  static constexpr std::string_view kTable = "kv";
  static constexpr std::string_view kManifestKeyPrefix = "manifest:";
  static constexpr std::string_view kOverridesKey = "service_overrides";
  static constexpr std::size_t kHistoryLimit = 10;

  // Creates the data directory (and missing parents) and the database file when absent, and
  // makes sure table "kv" exists. Empty clock: the system clock.
  static Result<std::shared_ptr<OrchestratorStore>> open(std::filesystem::path data_dir, Clock clock = {});

  ~OrchestratorStore();
  OrchestratorStore(const OrchestratorStore&) = delete;
  OrchestratorStore& operator=(const OrchestratorStore&) = delete;

  // <data dir>/orvanta.db
  const std::filesystem::path& path() const { return path_; }

  // Stores a copy of the manifest stamped with the current time under "manifest:<version>"
  // (replacing that version's entry), then keeps the newest kHistoryLimit entries.
  Result<void> save_manifest(const manifest::Manifest& manifest);
  // The same, telling whether the entry was committed: a trim that fails after the commit returns
  // its error with the new entry in place.
  struct SaveOutcome {
    Result<void> result;
    bool committed = false;
  };
  SaveOutcome save_manifest_reporting(const manifest::Manifest& manifest);
  // Every history entry, newest first. One unreadable entry fails the whole call.
  Result<std::vector<manifest::Manifest>> list_manifests();
  Result<std::optional<manifest::Manifest>> get_latest_manifest();

  Result<std::optional<manifest::ServiceOverrides>> get_service_overrides();
  Result<void> set_service_overrides(const manifest::ServiceOverrides& overrides);
  Result<void> clear_service_overrides();

  // Removes every entry; the file and the table remain.
  Result<void> reset();

  // Closes the database; waits for a running operation. Idempotent.
  void close();
  // Opens the file again (re-creating the directory, file and table when they were removed);
  // closes it first when it is open. Fails with the texts of open().
  Result<void> reopen();
  bool is_open() const;

  boost::asio::awaitable<Result<void>> save_manifest_async(manifest::Manifest manifest);
  boost::asio::awaitable<SaveOutcome> save_manifest_reporting_async(manifest::Manifest manifest);
  boost::asio::awaitable<Result<std::vector<manifest::Manifest>>> list_manifests_async();
  boost::asio::awaitable<Result<std::optional<manifest::Manifest>>> get_latest_manifest_async();
  boost::asio::awaitable<Result<std::optional<manifest::ServiceOverrides>>> get_service_overrides_async();
  boost::asio::awaitable<Result<void>> set_service_overrides_async(manifest::ServiceOverrides overrides);
  boost::asio::awaitable<Result<void>> clear_service_overrides_async();
  boost::asio::awaitable<Result<void>> reset_async();

 private:
  struct Entry;

  OrchestratorStore(std::filesystem::path data_dir, Clock clock);

  // The *_locked functions expect mutex_ to be held.
  Result<void> open_locked();
  void close_locked();
  Result<std::vector<Entry>> list_entries_locked();

  std::filesystem::path data_dir_;
  std::filesystem::path path_;
  Clock clock_;

  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace orvanta::orchestrator
