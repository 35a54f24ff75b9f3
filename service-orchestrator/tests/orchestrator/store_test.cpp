/*
 * These tests check the store that keeps manifest history and service overrides in one SQLite
 * table named kv. A manifest sits under a key made of "manifest:" and its version, and the
 * overrides have a single key of their own. Most tests open the store in a temporary directory
 * with a clock they set by hand, since the save time decides the listing order and which entries
 * are trimmed beyond ten. The sqlite3 program looks at the same file from outside, and also plants
 * damaged or foreign rows that the store would not write itself. The last tests cover a competing
 * lock, many threads and the coroutine forms.
 */
#include "orchestrator/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "async/runtime.h"
#include "utils/logging.h"

namespace orvanta::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manifest::Manifest;
using manifest::ServiceOverrides;
using spdlog::level::level_enum;

constexpr std::string_view kTarget = "orvanta::orchestrator::store";
constexpr std::string_view kService = R"({"label":"web","source":"https://example.test/web.zip","type":"binary"})";

// A parse failure is reported here and yields a default manifest, so the caller carries on and the
// version in the message tells which call was at fault.
Manifest make_manifest(const std::string& version) {
  auto parsed = Manifest::from_json(R"({"version":")" + version + R"(","services":{"web":)" + std::string(kService) +
                                    R"(},"source":"/etc/orvanta/manifest.yaml"})");
  EXPECT_TRUE(parsed.ok()) << version;
  return parsed.ok() ? parsed.value() : Manifest{};
}

ServiceOverrides make_overrides() {
  auto parsed = ServiceOverrides::from_json(R"({"web":{"env":{"TOKEN":"x"},"args":["--verbose"]}})");
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed.value() : ServiceOverrides{};
}

// The base, 1700000000 seconds after the epoch, is 2023-11-14T22:13:20Z, so at(42) is 22:14:02.
// Tests order their saves by small offsets, and negative ones work too.
doc::UtcTime at(int seconds) { return doc::UtcTime{} + std::chrono::seconds(1'700'000'000 + seconds); }

std::vector<std::string> versions(const std::vector<Manifest>& manifests) {
  std::vector<std::string> out;
  for (const auto& m : manifests) out.push_back(m.version);
  return out;
}

// Inside single quotes the shell interprets nothing, so only the quote itself needs care: it
// closes the string, adds an escaped quote and opens it again. The text it's becomes 'it'\''s'.
// The SQL in these tests is full of such quotes.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs SQL through the sqlite3 program on the database file; returns its standard output.
std::string sqlite_cli(const fs::path& db, std::string_view sql) {
  // Error output is merged into the result, so a failing statement explains itself in the
  // assertion message.
  const std::string command = "sqlite3 -batch " + shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose waits for the program and returns its wait status, so zero means that sqlite3 ran and
  // exited without an error.
  EXPECT_EQ(::pclose(pipe), 0) << out;
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permission and special bits: 0100600 for a
  // regular file becomes 0600.
  return st.st_mode & 07777;
}

// Each test gets a directory of its own. The store is opened by the test and not in SetUp, so a
// test can prepare files beforehand or reopen it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvanta-statedb-XXXXXX").string();
    // mkdtemp replaces the X characters in place and creates the directory, so the path may be
    // copied to root_ only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Neither home nor data exists yet, so opening the store has to create two levels.
    data_dir_ = root_ / "home" / "data";
  }
  void TearDown() override {
    // Dropping the store first lets go of the database file before its directory is deleted.
    store_.reset();
    std::error_code ec;
    // The error code overload does not throw for a file system error, so a failed clean-up cannot
    // hide the test's own result.
    fs::remove_all(root_, ec);
  }

  // Opens the store with a clock the test moves by hand.
  void open_store() {
    // The clock reads now_ through the fixture at each call, so moving now_ affects the next save
    // without reopening. The store must therefore not outlive the fixture.
    auto opened = OrchestratorStore::open(data_dir_, [this] { return now_.load(); });
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    store_ = opened.value();
  }

  fs::path db_path() const { return data_dir_ / "orvanta.db"; }

  // Sets the clock and leaves it there. The seconds may repeat or go backwards between calls,
  // which several tests rely on.
  void save_at(const std::string& version, int seconds) {
    now_ = at(seconds);
    auto saved = store_->save_manifest(make_manifest(version));
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  }

  // Keeps the order in which the store lists, newest first, so tests can compare order and content
  // in one step.
  std::vector<std::string> listed_versions() {
    auto listed = store_->list_manifests();
    EXPECT_TRUE(listed.ok()) << listed.error().to_string();
    return listed.ok() ? versions(listed.value()) : std::vector<std::string>{};
  }

  fs::path root_;
  fs::path data_dir_;
  // Atomic because a save may read the clock on a different thread from the one that sets it.
  std::atomic<doc::UtcTime> now_{at(0)};
  std::shared_ptr<OrchestratorStore> store_;
};

// ---- Opening ----------------------------------------------------------------------------------

TEST_F(StoreTest, OpenCreatesPrivateDirectoriesFileAndEmptyTable) {
  open_store();
  EXPECT_EQ(mode_of(root_ / "home"), 0700);
  EXPECT_EQ(mode_of(data_dir_), 0700);
  EXPECT_EQ(mode_of(db_path()), 0600);

  EXPECT_EQ(listed_versions(), std::vector<std::string>{});
  auto latest = store_->get_latest_manifest();
  ASSERT_TRUE(latest.ok());
  EXPECT_FALSE(latest.value().has_value());
  auto overrides = store_->get_service_overrides();
  ASSERT_TRUE(overrides.ok());
  EXPECT_FALSE(overrides.value().has_value());

  // A count of 0 also proves that the table exists, since the query would fail without it.
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT count(*) FROM kv;"), "0\n");
  EXPECT_EQ(sqlite_cli(db_path(), "PRAGMA journal_mode;"), "wal\n");

  // The write-ahead log of a write carries the database file's mode.
  save_at("1", 1);
  // SQLite removes the log when the last connection closes, so this check has to run while the
  // store is still open.
  ASSERT_TRUE(fs::exists(data_dir_ / "orvanta.db-wal"));
  EXPECT_EQ(mode_of(data_dir_ / "orvanta.db-wal"), 0600);
}

TEST_F(StoreTest, OpenNarrowsAnExistingFileToOwnerOnly) {
  fs::create_directories(data_dir_);
  { std::ofstream(db_path()).flush(); }
  // The mode at creation depends on the umask, so it is set explicitly to make sure there is
  // something to narrow. SQLite accepts the empty file as an empty database.
  ASSERT_EQ(::chmod(db_path().c_str(), 0644), 0);
  open_store();
  EXPECT_EQ(mode_of(db_path()), 0600);
}

TEST_F(StoreTest, OpenFailuresAreReportedAndLeaveFilesAlone) {
  struct Case {
    std::string name;
    // Receives the data directory that is about to be opened and puts the obstacle in its place,
    // at its parent or inside it.
    std::function<void(const fs::path& data_dir)> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"data dir is a file",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path());
         std::ofstream(d) << "x";
       },
       "State error: Failed to create database directory: Not a directory (os error 20)"},
      {"parent of data dir is a file",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path().parent_path());
         // Here the case's own directory is the plain file, so the failure arises one level higher
         // than in the first case but reads the same.
         std::ofstream(d.parent_path()) << "x";
       },
       "State error: Failed to create database directory: Not a directory (os error 20)"},
      {"database path is a directory", [](const fs::path& d) { fs::create_directories(d / "orvanta.db"); },
       "State error: Failed to create database: Is a directory (os error 21)"},
      {"database file is not a database",
       [](const fs::path& d) {
         fs::create_directories(d);
         // The content is long enough to be read as a database header but does not hold one, so
         // SQLite itself rejects the file.
         std::ofstream(d / "orvanta.db") << std::string(4096, 'g');
       },
       "State error: Failed to create database: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works under a directory named after it, so the obstacles do not meet. The check
    // after the loop finds its file by the same name.
    const fs::path dir = root_ / c.name / "data";
    c.prepare(dir);
    auto opened = OrchestratorStore::open(dir);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), OrchestratorError::Kind::State);
    EXPECT_EQ(opened.error().to_string(), c.error);
  }
  // The foreign file was not overwritten.
  std::ifstream in(root_ / "database file is not a database" / "data" / "orvanta.db");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), std::string(4096, 'g'));
}

TEST_F(StoreTest, ContentsSurviveReopeningTheFile) {
  open_store();
  save_at("1", 1);
  save_at("2", 2);
  ASSERT_TRUE(store_->set_service_overrides(make_overrides()).ok());
  // This resets the pointer and so closes the store. It is not the store's own reset, which would
  // erase the rows.
  store_.reset();

  open_store();
  // The order comes back from the stored times, not from anything held in memory.
  EXPECT_EQ(listed_versions(), (std::vector<std::string>{"2", "1"}));
  auto overrides = store_->get_service_overrides();
  ASSERT_TRUE(overrides.ok());
  EXPECT_EQ(overrides.value(), make_overrides());
}

TEST_F(StoreTest, ClosedStoreFailsClearlyAndReopensAfterTheDirectoryWasRemoved) {
  open_store();
  save_at("1", 1);
  store_->close();
  store_->close();  // idempotent
  EXPECT_FALSE(store_->is_open());

  // Reads and writes fail with different messages, because each names the kind of transaction it
  // could not begin.
  EXPECT_EQ(store_->list_manifests().error().to_string(),
            "State error: Failed to begin read transaction: database is closed");
  EXPECT_EQ(store_->get_service_overrides().error().to_string(),
            "State error: Failed to begin read transaction: database is closed");
  EXPECT_EQ(store_->save_manifest(make_manifest("2")).error().to_string(),
            "State error: Failed to begin write transaction: database is closed");
  EXPECT_EQ(store_->reset().error().to_string(), "State error: Failed to begin write transaction: database is closed");

  // The file is released: the data directory can go, and reopening starts afresh.
  fs::remove_all(data_dir_);
  // With the directory gone, reopen has to do what a first open does: create the directory with
  // its private mode, the file and the table.
  auto reopened = store_->reopen();
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_TRUE(store_->is_open());
  EXPECT_EQ(mode_of(data_dir_), 0700);
  EXPECT_EQ(listed_versions(), std::vector<std::string>{});
  save_at("3", 3);
  EXPECT_EQ(listed_versions(), std::vector<std::string>{"3"});

  // Reopening an open store keeps its contents.
  ASSERT_TRUE(store_->reopen().ok());
  // Only the removed directory made the earlier reopen start empty. Reopening by itself erases
  // nothing.
  EXPECT_EQ(listed_versions(), std::vector<std::string>{"3"});
}

// ---- Manifest history -------------------------------------------------------------------------

TEST_F(StoreTest, SaveStoresACompactStampedCopyUnderTheVersionKey) {
  open_store();
  Manifest m = make_manifest("2.1");
  // An old time is put in on purpose: the stored copy must carry the clock's time, while the
  // caller's manifest keeps this one.
  m.applied_at = at(-500);
  const Manifest before = m;
  now_ = at(42) + 250ms;
  ASSERT_TRUE(store_->save_manifest(m).ok());
  EXPECT_EQ(m, before);

  Manifest expected = m;
  expected.applied_at = at(42) + 250ms;
  // The value is stored as a blob, so it is cast to be printed as text. The program separates
  // columns with a bar.
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT key, typeof(value), CAST(value AS TEXT) FROM kv;"),
            "manifest:2.1|blob|" + expected.to_json() + "\n");
  // The base time of 22:13:20 plus 42.25 seconds gives 22:14:02.250, so the fraction survives
  // storing.
  EXPECT_NE(expected.to_json().find(R"("applied_at":"2023-11-14T22:14:02.250Z")"), std::string::npos);

  auto latest = store_->get_latest_manifest();
  ASSERT_TRUE(latest.ok());
  ASSERT_TRUE(latest.value().has_value());
  EXPECT_EQ(*latest.value(), expected);
}

TEST_F(StoreTest, HistoryKeepsTheTenNewestAndLogsTheCleanUp) {
  open_store();
  logging::Capture capture;
  for (int v = 1; v <= 10; ++v) save_at(std::to_string(v), v);
  // Ten entries just fit, so nothing may be removed yet and no message may appear.
  EXPECT_FALSE(capture.mentions("Cleaned up"));

  save_at("11", 11);
  EXPECT_TRUE(capture.contains(kTarget, level_enum::debug, "Cleaned up 1 old manifest(s), keeping latest 10"));
  EXPECT_EQ(listed_versions(), (std::vector<std::string>{"11", "10", "9", "8", "7", "6", "5", "4", "3", "2"}));
  // Asks the table directly, because a listing that merely hid the eleventh entry would look the
  // same from the store.
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT count(*) FROM kv WHERE key = 'manifest:1';"), "0\n");
}

TEST_F(StoreTest, SavingAStoredVersionReplacesItAndMovesItToTheFront) {
  open_store();
  save_at("a", 1);
  save_at("b", 2);
  save_at("c", 3);
  // The key is the same as for the first save, so the row is overwritten and only its newer time
  // moves it from last to first.
  save_at("a", 4);
  EXPECT_EQ(listed_versions(), (std::vector<std::string>{"a", "c", "b"}));
  auto latest = store_->get_latest_manifest();
  ASSERT_TRUE(latest.ok() && latest.value().has_value());
  EXPECT_EQ(latest.value()->applied_at, at(4));
}

TEST_F(StoreTest, OrderingTiesByKeyAndEntriesWithoutTimeLastAndFirstToGo) {
  open_store();
  // Equal times list in ascending byte order of the keys, whatever the save order.
  for (const char* v : {"b", "c", "a", "é", "~"}) save_at(v, 5);
  // The tilde is byte 0x7E and é starts with 0xC3 in UTF-8, so é comes last. The bytes have to
  // compare as unsigned, or it would come first.
  EXPECT_EQ(listed_versions(), (std::vector<std::string>{"a", "b", "c", "~", "é"}));

  // A row without "applied_at" can only come from elsewhere; it lists last.
  sqlite_cli(db_path(), R"(INSERT INTO kv VALUES ('manifest:0', CAST('{"version":"0","services":{}}' AS BLOB));)");
  EXPECT_EQ(listed_versions(), (std::vector<std::string>{"a", "b", "c", "~", "é", "0"}));

  // "service_overrides" lies outside the history's key range and is never trimmed.
  ASSERT_TRUE(store_->set_service_overrides(make_overrides()).ok());
  // Five tied entries, the one without a time and these four make exactly ten, so the timeless
  // entry is still listed, though last.
  for (int v = 6; v <= 9; ++v) save_at("n" + std::to_string(v), v);
  auto listed = listed_versions();
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed.back(), "0");
  // The eleventh entry forces a removal, and an entry without a time counts as the oldest, so it
  // goes before the five tied ones.
  save_at("n10", 10);
  listed = listed_versions();
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "0"), listed.end());
  EXPECT_TRUE(store_->get_service_overrides()->has_value());
}

TEST_F(StoreTest, CleanUpRemovesTheRowItReadNotAnotherVersionsEntry) {
  open_store();
  // A row written elsewhere whose key does not match the version it holds, and older than all.
  sqlite_cli(db_path(), R"(INSERT INTO kv VALUES ('manifest:foreign',
      CAST('{"version":"1","services":{},"applied_at":"2000-01-01T00:00:00Z"}' AS BLOB));)");
  // With the foreign row these saves make eleven entries, and the foreign one is the oldest. It
  // claims version 1, so a clean-up that rebuilt the key from the version would delete manifest:1
  // and leave the foreign row behind.
  for (int v = 1; v <= 10; ++v) save_at(std::to_string(v), v);
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT count(*) FROM kv WHERE key = 'manifest:foreign';"), "0\n");
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT count(*) FROM kv WHERE key = 'manifest:1';"), "1\n");
  EXPECT_EQ(listed_versions(), (std::vector<std::string>{"10", "9", "8", "7", "6", "5", "4", "3", "2", "1"}));
}

TEST_F(StoreTest, AMissingTableFailsReadsAndIsRecreatedByTheNextWrite) {
  open_store();
  save_at("1", 1);
  sqlite_cli(db_path(), "DROP TABLE kv;");
  // A read does not create the table, so the loss is reported and not shown as an empty history.
  EXPECT_EQ(store_->list_manifests().error().to_string(), "State error: Failed to open table: no such table: kv");
  EXPECT_EQ(store_->get_service_overrides().error().to_string(),
            "State error: Failed to open table: no such table: kv");
  save_at("2", 2);
  // The new table starts with just this save. Version 1 went with the dropped table.
  EXPECT_EQ(listed_versions(), std::vector<std::string>{"2"});
}

TEST_F(StoreTest, AClockThatWentBackwardsDropsTheNewEntryInItsOwnCleanUp) {
  open_store();
  // These entries take the times 101 to 110, so the save at 50 becomes the oldest of eleven.
  for (int v = 1; v <= 10; ++v) save_at("v" + std::to_string(v), 100 + v);
  // The save itself still succeeds, as save_at checks, so success does not promise that the entry
  // stays in the history.
  save_at("late", 50);
  const auto listed = listed_versions();
  EXPECT_EQ(listed.size(), 10u);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "late"), listed.end());
}

TEST_F(StoreTest, TextThatWouldNotReadBackIsRefusedBeforeItIsWritten) {
  open_store();
  save_at("1", 1);
  Manifest bad = make_manifest("2");
  // The byte 0xFF does not occur in valid UTF-8.
  bad.version = "2\xff";
  auto saved = store_->save_manifest(bad);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), "State error: Failed to serialize manifest: text is not valid UTF-8");
  // The refusal has to come before the write, because an unreadable row would make later listings
  // fail as well.
  EXPECT_EQ(listed_versions(), std::vector<std::string>{"1"});

  ServiceOverrides overrides = make_overrides();
  // This byte opens a two-byte sequence that is not completed, so the text is cut short and not
  // merely odd.
  overrides.services["web"].args.push_back("\xc3");
  auto set = store_->set_service_overrides(overrides);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().to_string(), "State error: Failed to serialize service overrides: text is not valid UTF-8");
  EXPECT_FALSE(store_->get_service_overrides()->has_value());
}

// ---- Damaged rows -----------------------------------------------------------------------------

TEST_F(StoreTest, ADamagedHistoryRowFailsReadsClearlyAndLosesNothing) {
  struct Case {
    std::string name;
    std::string value_sql;  // SQL expression of the stored value
  };
  // The cases range from broken JSON to well-formed JSON of the wrong shape and values that are
  // not blobs, and each must fail in the same way.
  const std::vector<Case> cases = {
      {"not json", "CAST('not json' AS BLOB)"},
      {"truncated", R"(CAST('{"version":"x","servi' AS BLOB))"},
      {"wrong type", R"(CAST('{"version":7,"services":{}}' AS BLOB))"},
      {"trailing text", R"(CAST('{"version":"x","services":{}} junk' AS BLOB))"},
      {"invalid utf-8", R"(X'7B2276657273696F6E223A22FF222C227365727669636573223A7B7D7D')"},
      {"null", "NULL"},
      {"text value", R"('{"version":"x","services":{"a":1}}')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fatal assertion in a helper only leaves that helper. The macro passes it on, so the loop
    // does not go on with a store that failed to open.
    ASSERT_NO_FATAL_FAILURE(open_store());
    save_at("1", 1);
    ASSERT_TRUE(store_->set_service_overrides(make_overrides()).ok());
    sqlite_cli(db_path(), "INSERT INTO kv VALUES ('manifest:broken', " + c.value_sql + ");");

    auto listed = store_->list_manifests();
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().kind(), OrchestratorError::Kind::State);
    // The detail after the prefix differs from case to case, so only the common start is compared.
    EXPECT_TRUE(listed.error().to_string().starts_with("State error: Failed to deserialize manifest: "))
        << listed.error().to_string();
    auto latest = store_->get_latest_manifest();
    ASSERT_FALSE(latest.ok());
    // Finding the latest entry fails with the same error although the damaged row is not asked
    // for: its time is unknown, so no entry can be called newest.
    EXPECT_EQ(latest.error(), listed.error());

    // A save stores its entry and reports the damaged row; nothing else changes.
    now_ = at(2);
    auto saved = store_->save_manifest(make_manifest("2"));
    ASSERT_FALSE(saved.ok());
    // The error comes from reading the history after the new row was put in, and the row stays. A
    // caller that sees this error must not conclude that nothing was saved.
    EXPECT_EQ(saved.error(), listed.error());
    EXPECT_EQ(sqlite_cli(db_path(), "SELECT key FROM kv ORDER BY key;"),
              "manifest:1\nmanifest:2\nmanifest:broken\nservice_overrides\n");
    EXPECT_EQ(store_->get_service_overrides().value(), make_overrides());

    // Reset clears the condition.
    ASSERT_TRUE(store_->reset().ok());
    EXPECT_EQ(listed_versions(), std::vector<std::string>{});
    store_.reset();
    // Removing the directory gives the next case an empty database, so rows do not carry over
    // between cases.
    fs::remove_all(data_dir_);
  }
}

TEST_F(StoreTest, ADamagedOverridesRowFailsItsReadOnly) {
  open_store();
  save_at("1", 1);
  sqlite_cli(db_path(), R"(INSERT INTO kv VALUES ('service_overrides', CAST('{"web":{"env":[1]}}' AS BLOB));)");
  auto overrides = store_->get_service_overrides();
  ASSERT_FALSE(overrides.ok());
  EXPECT_TRUE(overrides.error().to_string().starts_with("State error: Failed to deserialize service overrides: "))
      << overrides.error().to_string();
  // The history is read from its own keys, so damage to the overrides does not reach it.
  EXPECT_EQ(listed_versions(), std::vector<std::string>{"1"});
  // Setting new overrides replaces the damaged value.
  ASSERT_TRUE(store_->set_service_overrides(make_overrides()).ok());
  EXPECT_EQ(store_->get_service_overrides().value(), make_overrides());
}

// ---- Service overrides and reset --------------------------------------------------------------

TEST_F(StoreTest, OverridesAreStoredAsCompactJsonAndCleared) {
  open_store();
  logging::Capture capture;
  ASSERT_TRUE(store_->set_service_overrides(make_overrides()).ok());
  EXPECT_TRUE(capture.contains(kTarget, level_enum::debug, "Stored service overrides"));
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT key, CAST(value AS TEXT) FROM kv;"),
            "service_overrides|" + make_overrides().to_json() + "\n");
  // None of the test values contains a space, so any space found would be formatting.
  EXPECT_EQ(make_overrides().to_json().find(' '), std::string::npos);

  ServiceOverrides replaced;
  replaced.services["api"].args = {"--port", "9"};
  ASSERT_TRUE(store_->set_service_overrides(replaced).ok());
  // The new value holds only api, so equality shows that setting replaces the whole value and does
  // not merge it with the earlier web entry.
  EXPECT_EQ(store_->get_service_overrides().value(), replaced);

  ASSERT_TRUE(store_->clear_service_overrides().ok());
  EXPECT_TRUE(capture.contains(kTarget, level_enum::debug, "Cleared service overrides"));
  EXPECT_FALSE(store_->get_service_overrides()->has_value());

  // Clearing when nothing is stored still succeeds and logs.
  capture.clear();
  ASSERT_TRUE(store_->clear_service_overrides().ok());
  EXPECT_TRUE(capture.contains(kTarget, level_enum::debug, "Cleared service overrides"));
}

TEST_F(StoreTest, ResetEmptiesEverythingButKeepsFileAndTable) {
  open_store();
  logging::Capture capture;
  ASSERT_TRUE(store_->reset().ok());  // an empty database
  EXPECT_TRUE(capture.contains(kTarget, level_enum::info, "Database store has been reset successfully"));

  for (int v = 1; v <= 3; ++v) save_at(std::to_string(v), v);
  ASSERT_TRUE(store_->set_service_overrides(make_overrides()).ok());
  // Keys written by other means, one of them not text at all.
  sqlite_cli(db_path(), "INSERT INTO kv VALUES (X'00FF', X'01'); INSERT INTO kv VALUES ('zzz', NULL);");

  capture.clear();
  ASSERT_TRUE(store_->reset().ok());
  EXPECT_TRUE(capture.contains(kTarget, level_enum::info, "Database store has been reset successfully"));
  // Reset has to delete by table and not by known keys, or the blob key and the key zzz would be
  // left over.
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT count(*) FROM kv;"), "0\n");
  EXPECT_TRUE(fs::exists(db_path()));
  EXPECT_EQ(listed_versions(), std::vector<std::string>{});
  EXPECT_FALSE(store_->get_service_overrides()->has_value());
  // Saving straight after a reset works without reopening the store.
  save_at("4", 4);
  EXPECT_EQ(listed_versions(), std::vector<std::string>{"4"});
}

TEST_F(StoreTest, WaitsForAnotherConnectionsWriteLock) {
  open_store();
  // Another process holds the write lock for a moment; the store waits instead of failing.
  const fs::path locked = root_ / "locked";
  // BEGIN IMMEDIATE takes the write lock at once. The file is touched only after that, so its
  // existence tells the test that the lock is held, and COMMIT releases it about half a second
  // later. The touch command is quoted as a whole, so it reaches sqlite3 as one argument.
  const std::string command = "sqlite3 -batch " + shell_quote(db_path().string()) + " 'BEGIN IMMEDIATE;' " +
                              shell_quote(".shell touch " + locked.string()) + " '.shell sleep 0.5' 'COMMIT;' " +
                              ">/dev/null 2>&1 &";
  // The command runs in the background, so a zero here means only that the shell started it.
  // Whether the lock was taken is shown by the marker file.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(locked) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(locked));
  now_ = at(1);
  // Runs while the other connection still holds the lock, so an attempt without a wait would fail
  // as busy.
  auto saved = store_->save_manifest(make_manifest("1"));
  EXPECT_TRUE(saved.ok()) << saved.error().to_string();
  EXPECT_EQ(listed_versions(), std::vector<std::string>{"1"});
}

// ---- Concurrency and tasks --------------------------------------------------------------------

TEST(StoreConcurrency, ManyThreadsSavingListingAndSettingOverrides) {
  // This test does not use the fixture, so it makes and removes its own directory and runs the
  // store on its default clock.
  std::string tmpl = (fs::temp_directory_path() / "orvanta-statedb-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  {
    // The inner block destroys the store before the directory is removed below.
    auto opened = OrchestratorStore::open(root / "data");
    ASSERT_TRUE(opened.ok());
    auto store = opened.value();

    constexpr int kThreads = 8;
    constexpr int kRounds = 15;
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    // Threads collect their failures as text under a mutex, and the main thread compares the list
    // once, after they have all finished.
    auto record = [&](std::string text) {
      std::lock_guard lock(errors_mutex);
      errors.push_back(std::move(text));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes it while earlier threads
      // are already running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Each thread cycles through six versions, so eight threads produce 48 distinct keys in
          // 120 saves, mixing replacements with trimming.
          if (auto r = store->save_manifest(make_manifest(fmt::format("t{}-{}", t, i % 6))); !r) {
            record(r.error().to_string());
          }
          auto listed = store->list_manifests();
          if (!listed) {
            record(listed.error().to_string());
          } else if (listed->size() > OrchestratorStore::kHistoryLimit) {
            record(fmt::format("history of {} entries", listed->size()));
          }
          if (auto r = store->set_service_overrides(make_overrides()); !r) record(r.error().to_string());
          if (auto r = store->get_service_overrides(); !r) record(r.error().to_string());
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(errors, std::vector<std::string>{});

    auto listed = store->list_manifests();
    ASSERT_TRUE(listed.ok());
    // With 48 versions saved, far more than the limit, the history must end up exactly full.
    EXPECT_EQ(listed->size(), OrchestratorStore::kHistoryLimit);
    for (std::size_t i = 1; i < listed->size(); ++i) {
      // Neighbours may have equal times, since two threads can save within the same clock step.
      EXPECT_GE(*(*listed)[i - 1].applied_at, *(*listed)[i].applied_at);
    }
  }
  fs::remove_all(root);
}

TEST_F(StoreTest, TaskFormsRunTheSameOperations) {
  open_store();
  async::Runtime runtime;
  now_ = at(7);
  // The coroutine forms need an executor, so the test drives each one to its end on a runtime of
  // its own before starting the next.
  ASSERT_TRUE(runtime.block_on(store_->save_manifest_async(make_manifest("1"))).ok());
  auto listed = runtime.block_on(store_->list_manifests_async());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(versions(listed.value()), std::vector<std::string>{"1"});
  auto latest = runtime.block_on(store_->get_latest_manifest_async());
  ASSERT_TRUE(latest.ok() && latest.value().has_value());
  // The stamp comes from the same hand-set clock as in the direct calls.
  EXPECT_EQ(latest.value()->applied_at, at(7));

  ASSERT_TRUE(runtime.block_on(store_->set_service_overrides_async(make_overrides())).ok());
  EXPECT_EQ(runtime.block_on(store_->get_service_overrides_async()).value(), make_overrides());
  ASSERT_TRUE(runtime.block_on(store_->clear_service_overrides_async()).ok());
  EXPECT_FALSE(runtime.block_on(store_->get_service_overrides_async()).value().has_value());
  ASSERT_TRUE(runtime.block_on(store_->reset_async()).ok());
  // Reading through the direct form shows that both forms work on the same database.
  EXPECT_EQ(listed_versions(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvanta::orchestrator
