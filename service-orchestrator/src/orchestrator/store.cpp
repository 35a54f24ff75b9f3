/*
 * Keeps the manifest history and the service overrides as JSON values in one SQLite key-value
 * table. Each blocking operation holds mutex_, opens a Transaction on the single connection,
 * checks or creates the table, does its work and commits; the helpers ending in _locked rely on
 * the caller holding that mutex. A store starts through open, and after close its operations
 * return errors until reopen succeeds. The async forms run the blocking ones through run_blocking
 * and keep the store alive meanwhile.
 */
#include "orchestrator/store.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "async/task.h"
#include "document/utf8.h"
#include "utils/logging.h"

namespace orvanta::orchestrator {
namespace fs = std::filesystem;

namespace {

spdlog::logger& store_log() { return logging::logger("orvanta::orchestrator::store"); }

// ---- Texts ------------------------------------------------------------------------------------

constexpr std::string_view kCreateDirFailed = "Failed to create database directory";
constexpr std::string_view kCreateDbFailed = "Failed to create database";
constexpr std::string_view kBeginWriteFailed = "Failed to begin write transaction";
constexpr std::string_view kBeginReadFailed = "Failed to begin read transaction";
constexpr std::string_view kOpenTableFailed = "Failed to open table";
constexpr std::string_view kCommitFailed = "Failed to commit transaction";
constexpr std::string_view kSerializeManifestFailed = "Failed to serialize manifest";
constexpr std::string_view kStoreManifestFailed = "Failed to store manifest";
constexpr std::string_view kRemoveOldManifestFailed = "Failed to remove old manifest";
constexpr std::string_view kCommitCleanupFailed = "Failed to commit cleanup transaction";
constexpr std::string_view kScanManifestsFailed = "Failed to scan manifests";
constexpr std::string_view kReadManifestItemFailed = "Failed to read manifest item";
constexpr std::string_view kDeserializeManifestFailed = "Failed to deserialize manifest";
constexpr std::string_view kReadOverridesFailed = "Failed to read service overrides";
constexpr std::string_view kDeserializeOverridesFailed = "Failed to deserialize service overrides";
constexpr std::string_view kSerializeOverridesFailed = "Failed to serialize service overrides";
constexpr std::string_view kStoreOverridesFailed = "Failed to store service overrides";
constexpr std::string_view kRemoveOverridesFailed = "Failed to remove service overrides";
constexpr std::string_view kResetIteratorFailed = "Failed to create range iterator";
constexpr std::string_view kResetReadFailed = "Failed to read item during reset";
constexpr std::string_view kResetCommitFailed = "Failed to commit reset transaction";

constexpr std::string_view kClosedText = "database is closed";

// Joins the failed step and its cause, as in "Failed to open table: no such table: kv".
OrchestratorError fail(std::string_view what, std::string_view cause) {
  return OrchestratorError::state(fmt::format("{}: {}", what, cause));
}

// ---- SQL --------------------------------------------------------------------------------------

// "manifest~" bounds the history: ':' sorts before '~', so every "manifest:" key lies below it.
constexpr std::string_view kManifestKeyEnd = "manifest~";
// SQLite retries for up to this long when another connection holds a needed lock, and only then
// reports busy.
constexpr int kBusyTimeoutMs = 5000;

// WITHOUT ROWID stores the rows in the primary key's own tree, so a key range is read directly in
// key order.
constexpr const char* kCreateTableSql =
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, value BLOB) WITHOUT ROWID";
constexpr const char* kFindTableSql = "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'kv'";
// Saving under an existing key replaces its value, so storing the same version twice leaves one
// history row.
constexpr const char* kUpsertSql = "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)";
constexpr const char* kDeleteSql = "DELETE FROM kv WHERE key = ?1";
// The upper bound is exclusive. Every row in this range is decoded as a manifest, so other kinds
// of record need keys outside it.
constexpr const char* kRangeSql = "SELECT key, value FROM kv WHERE key >= ?1 AND key < ?2 ORDER BY key";
constexpr const char* kLookupSql = "SELECT value FROM kv WHERE key = ?1";
constexpr const char* kAllKeysSql = "SELECT key FROM kv ORDER BY key";

// Copies the message, which belongs to the connection and changes with later calls on it; read it
// before the next call or a close.
std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

// Owns one prepared statement and finalises it on destruction, which is harmless if prepare failed
// or never ran. Prepare an object only once, as a second call would overwrite the pointer and leak
// the first statement. Declared after its Transaction, it is finalised before that transaction
// ends.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // SQLITE_OK or the failing code.
  int prepare(sqlite3* db, const char* sql) { return sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  sqlite3_stmt* get() const { return stmt_; }

  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
  int bind_text(int index, std::string_view text) {
    return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  int bind_blob(int index, std::string_view bytes) {
    return sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(stmt_); }

  // Column bytes of the current row; a NULL value reads as empty.
  std::string_view column_bytes(int column) const {
    // The blob is fetched before its size, the order SQLite documents. The returned view points
    // into SQLite's memory and ends with the next step or with the statement, so callers copy or
    // decode at once.
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    if (data == nullptr || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// One transaction on the connection. Anything not committed is rolled back when it ends, so a
// failed step never leaves the connection inside a transaction for the next operation.
class Transaction {
 public:
  // Construction starts nothing; one of the begin functions must succeed before the others are
  // used, and they also hold the check for a closed connection.
  explicit Transaction(sqlite3* db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    // Autocommit is off exactly while a transaction is open. After a successful commit or a failed
    // begin it is on, so no rollback is sent.
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) exec(db_, "ROLLBACK");
  }

  // A write transaction takes the write lock at once, so it never fails half-way for a lock.
  Result<void> begin_write() {
    if (db_ == nullptr) return fail(kBeginWriteFailed, kClosedText);
    if (exec(db_, "BEGIN IMMEDIATE") != SQLITE_OK) return fail(kBeginWriteFailed, db_error(db_));
    return {};
  }
  Result<void> begin_read() {
    if (db_ == nullptr) return fail(kBeginReadFailed, kClosedText);
    // A plain BEGIN takes no lock yet. In WAL mode the reads that follow do not block a writer on
    // another connection.
    if (exec(db_, "BEGIN") != SQLITE_OK) return fail(kBeginReadFailed, db_error(db_));
    return {};
  }
  // Opening the table in a write transaction creates it when missing.
  Result<void> open_table_for_write() {
    if (exec(db_, kCreateTableSql) != SQLITE_OK) return fail(kOpenTableFailed, db_error(db_));
    return {};
  }
  // In a read transaction opening the table means finding it in the schema; this first read
  // also fixes the snapshot the transaction sees.
  Result<void> open_table_for_read() {
    Statement stmt;
    if (stmt.prepare(db_, kFindTableSql) != SQLITE_OK) return fail(kOpenTableFailed, db_error(db_));
    // A row means the table exists, and a statement that finishes without a row means it does not;
    // anything else is an SQLite error.
    const int rc = stmt.step();
    if (rc == SQLITE_DONE) return fail(kOpenTableFailed, "no such table: kv");
    if (rc != SQLITE_ROW) return fail(kOpenTableFailed, db_error(db_));
    return {};
  }
  // The caller names the failure text, so the error tells which commit went wrong. A commit that
  // fails with the transaction still open is undone by the destructor.
  Result<void> commit(std::string_view failure) {
    if (exec(db_, "COMMIT") != SQLITE_OK) return fail(failure, db_error(db_));
    return {};
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
};

// Runs one statement that returns no rows with the given key (and value).
Result<void> write_pair(sqlite3* db, const char* sql, std::string_view key, std::optional<std::string_view> value,
                        std::string_view failure) {
  Statement stmt;
  // The chain stops at the first failure, so db_error describes that step; it is read before the
  // statement is finalised. Without a value only the key is bound, as the delete statement has a
  // single parameter.
  if (stmt.prepare(db, sql) != SQLITE_OK || stmt.bind_text(1, key) != SQLITE_OK ||
      (value && stmt.bind_blob(2, *value) != SQLITE_OK) || stmt.step() != SQLITE_DONE) {
    return fail(failure, db_error(db));
  }
  return {};
}

// Makes sure table "kv" exists, so that later read transactions always find it.
Result<void> create_table(sqlite3* db) {
  Transaction txn(db);
  if (auto r = txn.begin_write(); !r) return r;
  if (auto r = txn.open_table_for_write(); !r) return r;
  return txn.commit(kCommitFailed);
}

// ---- Files ------------------------------------------------------------------------------------

// mkdir -p, mode 0700 for every directory it creates; returns 0 or an errno.
int make_directories(const fs::path& path) {
  // An empty path is the parent of a bare file name, so there is nothing to create.
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const fs::path parent = path.parent_path();
  // The comparison with the path itself stops the recursion at the root, whose parent is the root
  // again. With only /a present, /a/b/c makes /a/b first and then /a/b/c.
  if (!parent.empty() && parent != path) {
    if (const int e = make_directories(parent); e != 0) return e;
  }
  if (::mkdir(path.c_str(), 0700) == 0) return 0;
  const int e = errno;
  // Another process may create the directory between the first stat and mkdir. A path ending in a
  // slash also arrives here, since its parent names the same directory; both count as success if a
  // directory is there.
  if (e == EEXIST && ::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return e;
}

// Creates the database file 0600 before SQLite opens it (SQLite would create it world-readable,
// and gives its WAL files the mode of the database file). An existing file is narrowed to 0600.
Result<void> prepare_database_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a special file, which the type check below then
  // refuses.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fail(kCreateDbFailed, os_error_text(errno));
  struct stat st {};
  int error = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (error == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(kCreateDbFailed, "not a regular file");
  }
  // The mask includes the set-user, set-group and sticky bits, so those are cleared too. A file
  // that already has the right mode is not touched.
  if (error == 0 && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) error = errno;
  ::close(fd);
  if (error != 0) return fail(kCreateDbFailed, os_error_text(error));
  return {};
}

// ---- Values -----------------------------------------------------------------------------------

// The compact JSON of a record, refused when it would not read back.
template <typename Record>
Result<std::string> encode(const Record& record, std::string_view failure) {
  std::string json;
  try {
    // Exceptions from serialising become an ordinary error, so callers have one failure path to
    // handle.
    json = record.to_json();
  } catch (const std::exception& e) {
    return fail(failure, e.what());
  }
  if (!doc::is_valid_utf8(json)) return fail(failure, "text is not valid UTF-8");
  return json;
}

// Decodes stored bytes; any failure of the reader (also an exception) becomes `failure`.
template <typename Record>
Result<Record> decode(std::string_view bytes, std::string_view failure,
                      Result<Record, doc::DocError> (*reader)(std::string_view)) {
  try {
    auto decoded = reader(bytes);
    if (!decoded.ok()) return fail(failure, decoded.error().message);
    return std::move(decoded).value();
  } catch (const std::exception& e) {
    return fail(failure, e.what());
  }
}

// Version 1.2.0 gives the key "manifest:1.2.0", which falls inside the range the history scan
// reads.
std::string manifest_key(std::string_view version) {
  return std::string(OrchestratorStore::kManifestKeyPrefix) + std::string(version);
}

}  // namespace

// One history row: the manifest and the key it was read from.
struct OrchestratorStore::Entry {
  std::string key;
  manifest::Manifest manifest;
};

// path_ is built from the member data_dir_ because the parameter has already been moved from, so
// data_dir_ must stay declared before path_.
OrchestratorStore::OrchestratorStore(fs::path data_dir, Clock clock)
    : data_dir_(std::move(data_dir)), path_(data_dir_ / kFileName), clock_(std::move(clock)) {
  // An empty clock function falls back to the system's UTC time; calling it empty in
  // save_manifest_reporting would throw.
  if (!clock_) clock_ = doc::utc_now;
}

// No lock is needed here: an async job holds a shared pointer to the store, so destruction cannot
// start while one is still using it.
OrchestratorStore::~OrchestratorStore() { close_locked(); }

Result<std::shared_ptr<OrchestratorStore>> OrchestratorStore::open(fs::path data_dir, Clock clock) {
  // The store has to be owned by a shared pointer, since the async methods call shared_from_this.
  std::shared_ptr<OrchestratorStore> store(new OrchestratorStore(std::move(data_dir), std::move(clock)));
  // Declared after the store pointer, so the mutex is unlocked before a failed open destroys the
  // store that contains it.
  std::lock_guard lock(store->mutex_);
  if (auto opened = store->open_locked(); !opened) return std::move(opened).error();
  return store;
}

// Needs mutex_ held and no open connection, as the old handle would otherwise be overwritten and
// leaked. db_ is set only after every step has succeeded, so a failure leaves the store closed.
Result<void> OrchestratorStore::open_locked() {
  if (const int e = make_directories(path_.parent_path()); e != 0) return fail(kCreateDirFailed, os_error_text(e));
  if (auto file = prepare_database_file(path_); !file) return file;

  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so mutex_ is what keeps two threads
  // from using it at once.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed. The
    // message is copied first because it belongs to that handle.
    std::string cause = db != nullptr ? db_error(db) : "out of memory";
    sqlite3_close_v2(db);
    return fail(kCreateDbFailed, cause);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The first statement reads the file header, so a file that is not a database fails here,
  // before anything is written to it.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA secure_delete=ON",
                             "PRAGMA trusted_schema=OFF"}) {
    // WAL mode is recorded in the file, but the other three settings belong to the connection and
    // have to be applied at each open. With synchronous at FULL a commit syncs the WAL before it
    // returns, and secure_delete overwrites removed content with zeros.
    if (exec(db, pragma) != SQLITE_OK) {
      std::string cause = db_error(db);
      sqlite3_close_v2(db);
      return fail(kCreateDbFailed, cause);
    }
  }

  if (auto created = create_table(db); !created) {
    sqlite3_close_v2(db);
    return created;
  }
  db_ = db;
  return {};
}

void OrchestratorStore::close_locked() {
  // Closing a closed store does nothing, so close, reopen and the destructor can call this in any
  // state.
  if (db_ == nullptr) return;
  // Every statement is finalised by the operation that made it, so this closes at once and
  // checkpoints the WAL into the database file.
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

void OrchestratorStore::close() {
  std::lock_guard lock(mutex_);
  close_locked();
}

// The mutex is held across both steps, so no other operation sees the store closed in between. If
// opening fails, the store stays closed.
Result<void> OrchestratorStore::reopen() {
  std::lock_guard lock(mutex_);
  close_locked();
  return open_locked();
}

bool OrchestratorStore::is_open() const {
  std::lock_guard lock(mutex_);
  return db_ != nullptr;
}

// ---- Manifest history -------------------------------------------------------------------------

Result<void> OrchestratorStore::save_manifest(const manifest::Manifest& manifest) {
  // Only the result is passed on. A caller that must know whether the entry was stored despite a
  // failed cleanup needs save_manifest_reporting.
  return save_manifest_reporting(manifest).result;
}

// Works in two transactions, one to store the entry and one to trim the history, under a single
// hold of the mutex. The flag in the outcome is false until the first commit succeeds and true
// from then on, even when an error is returned.
OrchestratorStore::SaveOutcome OrchestratorStore::save_manifest_reporting(const manifest::Manifest& manifest) {
  std::lock_guard lock(mutex_);

  manifest::Manifest stamped = manifest;
  // The stamp goes on a copy and replaces any time the caller had set; the history is ordered by
  // it.
  stamped.applied_at = clock_();
  const std::string key = manifest_key(stamped.version);
  auto json = encode(stamped, kSerializeManifestFailed);
  if (!json) return {std::move(json).error(), false};

  {
    Transaction txn(db_);
    if (auto r = txn.begin_write(); !r) return {std::move(r), false};
    if (auto r = txn.open_table_for_write(); !r) return {std::move(r), false};
    if (auto r = write_pair(db_, kUpsertSql, key, *json, kStoreManifestFailed); !r) return {std::move(r), false};
    // This must be committed before the listing below, which begins its own transaction on the
    // same connection; SQLite does not nest them.
    if (auto r = txn.commit(kCommitFailed); !r) return {std::move(r), false};
  }

  // The new entry is committed; trimming is a separate step whose failure leaves it in place.
  auto entries = list_entries_locked();
  // One row that cannot be decoded fails the whole listing, so nothing is trimmed and the error is
  // returned with the flag true.
  if (!entries) return {std::move(entries).error(), true};
  if (entries->size() <= kHistoryLimit) return {Result<void>{}, true};

  // Entries are removed by the key they were read from: a row whose stored version does not
  // match its key must not make the trim remove some other version's entry.
  Transaction txn(db_);
  if (auto r = txn.begin_write(); !r) return {std::move(r), true};
  if (auto r = txn.open_table_for_write(); !r) return {std::move(r), true};
  // Entries come newest first, so those from index kHistoryLimit on are the oldest. With one entry
  // too many, only the last is removed.
  for (std::size_t i = kHistoryLimit; i < entries->size(); ++i) {
    if (auto r = write_pair(db_, kDeleteSql, (*entries)[i].key, std::nullopt, kRemoveOldManifestFailed); !r) {
      // Returning here rolls back the deletions already made in this trim, so it removes either
      // all surplus entries or none.
      return {std::move(r), true};
    }
  }
  if (auto r = txn.commit(kCommitCleanupFailed); !r) return {std::move(r), true};
  store_log().debug("Cleaned up {} old manifest(s), keeping latest {}", entries->size() - kHistoryLimit,
                    kHistoryLimit);
  return {Result<void>{}, true};
}

// Reads the complete history, newest first, or returns an error; a partial list is never returned.
// The caller must hold mutex_.
Result<std::vector<OrchestratorStore::Entry>> OrchestratorStore::list_entries_locked() {
  std::vector<Entry> entries;
  {
    // The block ends the read transaction before the sort. The statement is destroyed first and
    // the transaction second, the reverse of their declaration.
    Transaction txn(db_);
    if (auto r = txn.begin_read(); !r) return std::move(r).error();
    if (auto r = txn.open_table_for_read(); !r) return std::move(r).error();
    Statement stmt;
    if (stmt.prepare(db_, kRangeSql) != SQLITE_OK || stmt.bind_text(1, kManifestKeyPrefix) != SQLITE_OK ||
        stmt.bind_text(2, kManifestKeyEnd) != SQLITE_OK) {
      return fail(kScanManifestsFailed, db_error(db_));
    }
    for (;;) {
      const int rc = stmt.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(kReadManifestItemFailed, db_error(db_));
      auto decoded = decode<manifest::Manifest>(stmt.column_bytes(1), kDeserializeManifestFailed,
                                                &manifest::Manifest::from_stored_bytes);
      if (!decoded) return std::move(decoded).error();
      // The key is copied into a string because its view is lost at the next step.
      entries.push_back({std::string(stmt.column_bytes(0)), std::move(decoded).value()});
    }
  }
  // Rows arrive in key order; the stable sort keeps it among equal times.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto& x = a.manifest.applied_at;
    const auto& y = b.manifest.applied_at;
    // Later times come first and entries without a time go last: 10:00, none, 12:00 becomes 12:00,
    // 10:00, none. Two entries without a time compare as equal, which the sort requires for a
    // consistent order.
    if (x && y) return *x > *y;
    return x.has_value() && !y.has_value();
  });
  return entries;
}

Result<std::vector<manifest::Manifest>> OrchestratorStore::list_manifests() {
  std::lock_guard lock(mutex_);
  auto entries = list_entries_locked();
  if (!entries) return std::move(entries).error();
  std::vector<manifest::Manifest> manifests;
  manifests.reserve(entries->size());
  for (auto& entry : *entries) manifests.push_back(std::move(entry.manifest));
  return manifests;
}

Result<std::optional<manifest::Manifest>> OrchestratorStore::get_latest_manifest() {
  // The time lies inside the stored JSON and not in the key, so the whole history is decoded and
  // sorted to find the newest entry. A damaged older row therefore makes this fail too.
  std::lock_guard lock(mutex_);
  auto entries = list_entries_locked();
  if (!entries) return std::move(entries).error();
  if (entries->empty()) return std::optional<manifest::Manifest>();
  return std::optional<manifest::Manifest>(std::move(entries->front().manifest));
}

// ---- Service overrides ------------------------------------------------------------------------

Result<std::optional<manifest::ServiceOverrides>> OrchestratorStore::get_service_overrides() {
  std::lock_guard lock(mutex_);
  std::string bytes;
  {
    Transaction txn(db_);
    if (auto r = txn.begin_read(); !r) return std::move(r).error();
    if (auto r = txn.open_table_for_read(); !r) return std::move(r).error();
    Statement stmt;
    if (stmt.prepare(db_, kLookupSql) != SQLITE_OK || stmt.bind_text(1, kOverridesKey) != SQLITE_OK) {
      return fail(kReadOverridesFailed, db_error(db_));
    }
    const int rc = stmt.step();
    // No stored row is a normal answer and gives an empty optional, whereas a row that cannot be
    // decoded is an error.
    if (rc == SQLITE_DONE) return std::optional<manifest::ServiceOverrides>();
    if (rc != SQLITE_ROW) return fail(kReadOverridesFailed, db_error(db_));
    // Copied because the view ends with the statement; decoding then happens after the read
    // transaction is over.
    bytes = stmt.column_bytes(0);
  }
  auto decoded = decode<manifest::ServiceOverrides>(bytes, kDeserializeOverridesFailed,
                                                    &manifest::ServiceOverrides::from_json);
  if (!decoded) return std::move(decoded).error();
  return std::optional<manifest::ServiceOverrides>(std::move(decoded).value());
}

Result<void> OrchestratorStore::set_service_overrides(const manifest::ServiceOverrides& overrides) {
  std::lock_guard lock(mutex_);
  // Encoding comes before the transaction, so a record that cannot be encoded never takes the
  // write lock.
  auto json = encode(overrides, kSerializeOverridesFailed);
  if (!json) return std::move(json).error();
  Transaction txn(db_);
  if (auto r = txn.begin_write(); !r) return r;
  if (auto r = txn.open_table_for_write(); !r) return r;
  if (auto r = write_pair(db_, kUpsertSql, kOverridesKey, *json, kStoreOverridesFailed); !r) return r;
  if (auto r = txn.commit(kCommitFailed); !r) return r;
  store_log().debug("Stored service overrides");
  return {};
}

Result<void> OrchestratorStore::clear_service_overrides() {
  std::lock_guard lock(mutex_);
  Transaction txn(db_);
  if (auto r = txn.begin_write(); !r) return r;
  if (auto r = txn.open_table_for_write(); !r) return r;
  // Deleting a key that is not there also finishes normally, so clearing twice succeeds both
  // times.
  if (auto r = write_pair(db_, kDeleteSql, kOverridesKey, std::nullopt, kRemoveOverridesFailed); !r) return r;
  if (auto r = txn.commit(kCommitFailed); !r) return r;
  store_log().debug("Cleared service overrides");
  return {};
}

// ---- Reset ------------------------------------------------------------------------------------

namespace {
// Copies made by sqlite3_value_dup must be released with SQLite's own function; plain delete would
// be wrong for them.
struct ValueDeleter {
  void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
};
using OwnedValue = std::unique_ptr<sqlite3_value, ValueDeleter>;
}  // namespace

// Empties the table in one write transaction, covering manifests, overrides and any other key. A
// failure part-way rolls everything back, and the table itself remains.
Result<void> OrchestratorStore::reset() {
  std::lock_guard lock(mutex_);
  Transaction txn(db_);
  if (auto r = txn.begin_write(); !r) return r;
  if (auto r = txn.open_table_for_write(); !r) return r;

  // Keys are kept as the values SQLite holds, so a key written by other means (a blob, text
  // with odd bytes) is removed by exactly the value it has.
  std::vector<OwnedValue> keys;
  {
    // All keys are collected and the scan finalised before the first deletion, because SQLite
    // leaves it open what a running scan sees once its table is changed.
    Statement scan;
    if (scan.prepare(db_, kAllKeysSql) != SQLITE_OK) return fail(kResetIteratorFailed, db_error(db_));
    for (;;) {
      const int rc = scan.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(kResetReadFailed, db_error(db_));
      // The column's value is only good until the next step, so an owned copy is taken. A null
      // copy means memory ran out.
      OwnedValue key(sqlite3_value_dup(sqlite3_column_value(scan.get(), 0)));
      if (!key) return fail(kResetReadFailed, "out of memory");
      keys.push_back(std::move(key));
    }
  }
  for (const auto& key : keys) {
    Statement remove;
    // Binding the value itself keeps its type. A blob with the bytes of "ab" does not equal the
    // text "ab", so binding it as text would delete nothing.
    if (remove.prepare(db_, kDeleteSql) != SQLITE_OK || sqlite3_bind_value(remove.get(), 1, key.get()) != SQLITE_OK ||
        remove.step() != SQLITE_DONE) {
      // The text is requested before the length, so the length measures the converted text.
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(key.get()));
      const std::string shown(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(key.get())));
      return OrchestratorError::state(fmt::format("Failed to remove key '{}': {}", shown, db_error(db_)));
    }
  }
  if (auto r = txn.commit(kResetCommitFailed); !r) return r;
  store_log().info("Database store has been reset successfully");
  return {};
}

// ---- Tasks ------------------------------------------------------------------------------------

// Plain functions returning run_blocking's awaitable (not coroutines themselves), so the call's
// state lives in the job that run_blocking keeps alive.

boost::asio::awaitable<Result<void>> OrchestratorStore::save_manifest_async(manifest::Manifest manifest) {
  // The captured pointer keeps the store alive until the job ends, even if its other owners let
  // go. The manifest moves into the job, so the caller's object need not outlive the call.
  return async::run_blocking([self = shared_from_this(), m = std::move(manifest)] { return self->save_manifest(m); });
}

boost::asio::awaitable<OrchestratorStore::SaveOutcome> OrchestratorStore::save_manifest_reporting_async(
    manifest::Manifest manifest) {
  return async::run_blocking(
      [self = shared_from_this(), m = std::move(manifest)] { return self->save_manifest_reporting(m); });
}

boost::asio::awaitable<Result<std::vector<manifest::Manifest>>> OrchestratorStore::list_manifests_async() {
  return async::run_blocking([self = shared_from_this()] { return self->list_manifests(); });
}

boost::asio::awaitable<Result<std::optional<manifest::Manifest>>> OrchestratorStore::get_latest_manifest_async() {
  // Orchestrator::refresh_manifest reads the history through this form, so decoding and waiting
  // for mutex_ happen inside the job and not in the awaiting coroutine.
  return async::run_blocking([self = shared_from_this()] { return self->get_latest_manifest(); });
}

boost::asio::awaitable<Result<std::optional<manifest::ServiceOverrides>>>
OrchestratorStore::get_service_overrides_async() {
  return async::run_blocking([self = shared_from_this()] { return self->get_service_overrides(); });
}

boost::asio::awaitable<Result<void>> OrchestratorStore::set_service_overrides_async(
    manifest::ServiceOverrides overrides) {
  // The overrides are owned by the job for the same reason as the manifest in save_manifest_async.
  return async::run_blocking(
      [self = shared_from_this(), o = std::move(overrides)] { return self->set_service_overrides(o); });
}

boost::asio::awaitable<Result<void>> OrchestratorStore::clear_service_overrides_async() {
  return async::run_blocking([self = shared_from_this()] { return self->clear_service_overrides(); });
}

boost::asio::awaitable<Result<void>> OrchestratorStore::reset_async() {
  // The reset waits for mutex_ like the other jobs, so it runs wholly before or after any of them.
  return async::run_blocking([self = shared_from_this()] { return self->reset(); });
}

}  // namespace orvanta::orchestrator
