/*
 * Exercises InstanceStore against a real directory tree, checking returned values, the bytes and
 * modes on disk, and the exact log lines. Each fixture test gets its own temporary root and a
 * store driven by a hand-moved clock, so cache ages are set rather than waited for. Tests often
 * write or delete marker files directly and then ask the store, which separates answers taken from
 * memory from answers read from disk. The order of calls therefore matters: a full scan creates
 * the cached set that later single-service calls update. The last tests run writers, deleters and
 * readers in parallel, and kill a writer process in the middle of its saves.
 */
#include "reconciler/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <atomic>
#include <set>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "async/runtime.h"
#include "utils/logging.h"
#include "support/local.h"

namespace orvanta::reconciler {
namespace {
using test::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

// Log target that the captured lines are matched against; a line logged under another name would
// not count.
constexpr std::string_view kTarget = "orvanta::reconciler::store";

// Builds a complete marker with fixed field values, so two calls differ just in name, padding and
// times. The name is not checked, which lets tests build markers the store must refuse.
// `env_bytes` sizes the PAD variable and with it the serialised file; the concurrency tests use it
// to vary how long a write takes.
InstanceMarker make_marker(std::string name, std::size_t env_bytes = 0) {
  InstanceMarker m;
  m.service_name = std::move(name);
  m.service_type = "binary";
  m.service_runtime_hash = std::string(64, 'a');
  ProcessInfo p;
  p.pid = 1234;
  p.port = 8080;
  // Reads the name back from the marker, since the parameter was moved from above.
  p.binary_path = "/opt/" + m.service_name + "/bin";
  p.env = {{"MODE", "test"}, {"PAD", std::string(env_bytes, 'x')}};
  p.args = {"--flag", "value"};
  p.started_at = doc::utc_now();
  p.stdout_path = "/logs/out.log";
  p.stderr_path = "/logs/err.log";
  m.process = std::move(p);
  m.created_at = m.updated_at = doc::utc_now();
  return m;
}

// Truncates and rewrites the file in place, unlike the store, which renames a finished temporary
// file over the target. Missing parent directories are created, so a test can name a service
// directory that does not exist yet. Binary mode keeps the bytes exactly as given.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The mask drops the file type and keeps the permission bits together with set-id and sticky bits,
// so an unexpected special bit fails the comparison too. If stat fails, the expectation records it
// and the result is 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A missing directory yields an empty list, so a check for "no temporary files" also holds when
// the service directory was never created.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// Fills the descriptor table so that only `spare` more descriptors can be opened before EMFILE;
// restores it on destruction.
class ExhaustDescriptors {
 public:
  // The descriptor table belongs to the whole process, so any open inside the object's scope is
  // affected, not just the store's. Keep that scope as small as the calls under test.
  explicit ExhaustDescriptors(int spare = 0) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // A soft limit of 64 keeps the filling loop short. The hard limit stays as it was, which is
    // what allows the destructor to raise the soft limit again without privileges.
    low.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      // Descriptors are handed out lowest first, so repeated opens fill every gap below the limit
      // until one fails.
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    // Frees slots from the end. With `spare` = 1 one open succeeds, and a second one fails while
    // the first is still held.
    for (; spare > 0 && !fds_.empty(); --spare) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~ExhaustDescriptors() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// Owns the temporary root, the manual clock and one open store. `store_` works under `base_`, a
// subdirectory of `root_`, so creating the store has to create `base_` as well.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvanta-store-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer, so it needs a writable string, and
    // `root_` can be taken from it only afterwards. A failed ASSERT in SetUp keeps the test body
    // from running.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    base_ = root_ / "data";
    store_ = open_store();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Opens another store over the same directory. Such a store shares the fixture's clock but has a
  // cache of its own, which is how a test gets a store that has read nothing yet.
  std::shared_ptr<InstanceStore> open_store() {
    auto ticks = ticks_;
    // The lambda holds its own share of the counter instead of a pointer to the fixture, so the
    // clock stays valid for as long as the store keeps the function.
    auto store = InstanceStore::create(base_, [ticks] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks->load()));
    });
    EXPECT_TRUE(store.ok()) << store.error().to_string();
    return store.ok() ? *store : nullptr;
  }

  // Moves the time of every store opened through `open_store`. A negative duration moves it back.
  void advance(std::chrono::nanoseconds d) { *ticks_ += d.count(); }
  fs::path services() const { return base_ / "services"; }
  fs::path marker_file(const std::string& name) const { return services() / name / "instance.json"; }

  // Writes a marker file behind the store's back.
  void put(const InstanceMarker& m, std::string dir = {}) {
    // Passing a directory that differs from the marker's own name produces a mismatched marker
    // file.
    if (dir.empty()) dir = m.service_name;
    write_file(marker_file(dir), *write_marker_json(m));
  }

  fs::path root_;
  fs::path base_;
  // Nanoseconds on the manual clock, starting at one second. It is atomic because store calls on
  // several threads may read it.
  std::shared_ptr<std::atomic<std::int64_t>> ticks_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
  std::shared_ptr<InstanceStore> store_;
};

// ---- Construction -------------------------------------------------------------------------------

TEST_F(StoreTest, CreateMakesPrivateServicesDirectoryAndLogs) {
  EXPECT_TRUE(fs::is_directory(services()));
  // Both levels are checked because creating the store makes `base_` on the way to `services`, and
  // neither may be open to group or others.
  EXPECT_EQ(mode_of(services()), 0700u);
  EXPECT_EQ(mode_of(base_), 0700u);

  write_file(services() / "keep" / "stdout.log", "x");
  // The capture starts after SetUp has opened the first store, so the line found below belongs to
  // the second opening.
  logging::Capture capture;
  auto again = InstanceStore::create(base_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(capture.contains(kTarget, level_enum::debug, "Initialized InstanceStore at: " + base_.string()));
  EXPECT_EQ(read_file(services() / "keep" / "stdout.log"), "x");
}

// A writer killed before its rename leaves ".instance.json.<id>.tmp"; opening the store clears
// such files and nothing else: not the marker, not other files, not a directory of that name.
TEST_F(StoreTest, CreateRemovesTemporaryMarkersOfAKilledWriter) {
  InstanceMarker marker = make_marker("web");
  put(marker);
  const fs::path leftover = services() / "web" / ".instance.json.3f1c2e7a-0b4d-4c8e-9a51-6d2f0e8b7c19.tmp";
  const fs::path other_leftover = services() / "api" / ".instance.json.x.tmp";
  // The closing brace is missing, as in a write that was cut short.
  write_file(leftover, R"({"service_name":"web")");
  // This directory has no marker, and the middle part of the name is no UUID. The cleanup must go
  // by prefix and suffix and visit directories without a marker too.
  write_file(other_leftover, "");
  write_file(services() / "web" / "stdout.log", "log");
  // Lacks the leading dot of the store's temporary names, so it must stay although it ends in
  // ".tmp".
  write_file(services() / "web" / "instance.json.tmp", "not ours");
  fs::create_directories(services() / "web" / ".instance.json.dir.tmp");

  auto reopened = InstanceStore::create(base_);
  ASSERT_TRUE(reopened.ok());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(other_leftover));
  EXPECT_EQ(read_file(services() / "web" / "stdout.log"), "log");
  EXPECT_EQ(read_file(services() / "web" / "instance.json.tmp"), "not ours");
  EXPECT_TRUE(fs::is_directory(services() / "web" / ".instance.json.dir.tmp"));
  auto loaded = (*reopened)->load_marker("web");
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->has_value());
}

// The subject is the path of `services` itself, not the base directory passed in, so the error
// points at the entry that is in the way.
TEST_F(StoreTest, CreateFailsWhenServicesIsAFile) {
  const fs::path other = root_ / "other";
  write_file(other / "services", "not a directory");
  auto store = InstanceStore::create(other);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), OrchestratorError::Kind::FileSystem);
  EXPECT_EQ(store.error().subject(), (other / "services").string());
  EXPECT_TRUE(store.error().message().starts_with("Failed to create services directory: ")) << store.error().message();
}

// ---- Saving ---------------------------------------------------------------------------------------

TEST_F(StoreTest, SaveWritesTheStampedCopyAtomicallyWithPrivateModes) {
  const InstanceMarker marker = make_marker("api");
  // Taken after the marker was built, so a stored `updated_at` at or after this instant must come
  // from the save and not from the marker passed in.
  const auto before = doc::utc_now();
  ASSERT_TRUE(store_->save_marker(marker).ok());

  const std::string bytes = read_file(marker_file("api"));
  auto saved = parse_marker_json(bytes);
  ASSERT_TRUE(saved.ok());
  EXPECT_GE(saved->updated_at, before);
  EXPECT_EQ(saved->created_at, marker.created_at);
  EXPECT_EQ(bytes, *write_marker_json(*saved));  // exactly the writer's bytes, no BOM, no final newline
  // Putting the caller's `updated_at` back into the saved copy lets one comparison prove that the
  // save changed no other field.
  InstanceMarker unstamped = *saved;
  unstamped.updated_at = marker.updated_at;
  EXPECT_EQ(unstamped, marker);  // the caller's marker keeps its own updated_at

  // The file is readable and writable by its owner alone; its environment variables are stored in
  // it.
  EXPECT_EQ(mode_of(marker_file("api")), 0600u);
  EXPECT_EQ(mode_of(services() / "api"), 0700u);
  EXPECT_TRUE(temp_files(services() / "api").empty());

  // Saving again replaces the file.
  InstanceMarker changed = marker;
  changed.health.status = HealthStatus::healthy();
  ASSERT_TRUE(store_->save_marker(changed).ok());
  EXPECT_TRUE(InstanceStore::read_marker_file(marker_file("api"))->health.status.is_healthy());
}

TEST_F(StoreTest, SaveRefusesBadMarkersWithoutTouchingTheDisk) {
  struct Case {
    const char* what;
    InstanceMarker marker;
    OrchestratorError::Kind kind;
    // Start of the full display text. Matching a prefix leaves the wording after it free to
    // change.
    std::string display_prefix;
  };
  InstanceMarker no_name = make_marker("");
  InstanceMarker bad_name = make_marker("a:b");
  InstanceMarker dot_dot = make_marker("..");
  InstanceMarker bad_path = make_marker("api");
  // The byte 0xFF never occurs in valid UTF-8, so this marker has an acceptable name and fails
  // later, when it is serialised.
  bad_path.process->stdout_path = std::string("/logs/\xFF.log");
  const std::vector<Case> cases = {
      {"empty name", no_name, OrchestratorError::Kind::Manifest,
       "Manifest error: Invalid instance marker: Service name cannot be empty"},
      {"name with colon", bad_name, OrchestratorError::Kind::Manifest, "Manifest error: Invalid service name \"a:b\""},
      {"parent directory", dot_dot, OrchestratorError::Kind::Manifest, "Manifest error: Invalid service name \"..\""},
      {"path not UTF-8", bad_path, OrchestratorError::Kind::Serialization,
       "Serialization error: Failed to serialize instance marker: path contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    auto r = store_->save_marker(c.marker);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_TRUE(r.error().to_string().starts_with(c.display_prefix)) << c.what << ": " << r.error().to_string();
  }
  // "api" is the name of the marker that fails in serialisation, so that step has to come before
  // anything is left on disk.
  EXPECT_FALSE(fs::exists(marker_file("api")));
  EXPECT_TRUE(temp_files(services() / "api").empty());
  EXPECT_FALSE(fs::exists(base_ / "a:b"));
}

TEST_F(StoreTest, SaveFailuresReportTheStepAndLeaveNoTemporaryFile) {
  // A regular file occupies the place of the service directory, which makes the first step of the
  // save fail.
  write_file(services() / "blocked", "a file where the service directory belongs");
  auto r = store_->save_marker(make_marker("blocked"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().subject(), (services() / "blocked").string());
  EXPECT_TRUE(r.error().message().starts_with("Failed to create service directory: ")) << r.error().message();

  // "instance.json" is a directory: the rename fails, the temporary file is removed again and
  // the cache does not take the marker.
  ASSERT_TRUE(store_->load_all_markers_fresh().ok());
  // The scan just before this created a cached set. Without it, the cached load at the end would
  // read the disk and prove nothing about the failed save.
  fs::create_directories(marker_file("api") / "sub");
  r = store_->save_marker(make_marker("api"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Failed to rename to " + marker_file("api").string() + ": "))
      << r.error().message();
  // The subject names the temporary file while the message names the target, so both ends of the
  // failed rename can be read from the error.
  EXPECT_TRUE(r.error().subject().find(".instance.json.") != std::string::npos) << r.error().subject();
  EXPECT_TRUE(temp_files(services() / "api").empty());
  EXPECT_FALSE(store_->load_all_markers_cached().value()->contains("api"));
}

TEST_F(StoreTest, TemporaryFileNamesAreFreshUuids) {
  // Two failed saves report their temporary paths; each is ".instance.json.<uuid v4>.tmp".
  fs::create_directories(marker_file("api") / "sub");
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    auto r = store_->save_marker(make_marker("api"));
    ASSERT_FALSE(r.ok());
    const std::string name = fs::path(r.error().subject()).filename().string();
    // 15 characters of ".instance.json.", 36 of the UUID and 4 of ".tmp" make 55.
    ASSERT_EQ(name.size(), 55u) << name;
    EXPECT_TRUE(name.starts_with(".instance.json.") && name.ends_with(".tmp")) << name;
    // A UUID is grouped 8-4-4-4-12. The third group starts at 8+1+4+1 = 14 and its first digit is
    // the version; the fourth starts five later, at 19, and its first digit carries the variant.
    // The 15 skips the prefix.
    EXPECT_EQ(name[15 + 14], '4') << name;  // version nibble
    EXPECT_NE(std::string("89ab").find(name[15 + 19]), std::string::npos) << name;  // variant
    names.insert(name);
  }
  // A name reused for the second save would collapse into one set entry.
  EXPECT_EQ(names.size(), 2u);
}

// ---- Reading and removal rules -----------------------------------------------------------------

// What a load does with each kind of bad marker file: content faults are logged and removed, and
// the exact error of the read is part of the log line.
struct BadFile {
  const char* what;
  std::string content;
  // Compared as a whole string, so a change of wording in the store has to be repeated in this
  // table.
  std::string error;  // display text of read_marker_file's error; the path is filled in by the test
};

// Derives each bad text from one valid marker by a single edit, so each row has one fault. The
// edits search for literal text of the writer's output, including its two-space indent; a change
// of that format needs a change here.
std::vector<BadFile> bad_files(const fs::path& file) {
  const std::string valid = *write_marker_json(make_marker("api"));
  const std::string p = file.string();
  // Takes the expected reason from the parser itself, run on the same text. These rows therefore
  // check how the store wraps and reports the reason, not the parser's own wording.
  auto parse_failure = [&](const std::string& text) {
    return "Serialization error: Failed to parse marker file " + p + ": " + parse_marker_json(text).error().message;
  };
  std::string duplicate = valid;
  // Position 1 is just after the opening brace, so the key now appears twice with the same value.
  // Even an agreeing duplicate must be refused.
  duplicate.insert(1, "\"service_name\": \"api\",");
  std::string missing = valid;
  // Cuts from the indent before "health" up to the indent before "restart", whole lines only. What
  // remains is well-formed JSON that lacks one key.
  const auto health = missing.find("  \"health\"");
  missing.erase(health, missing.find("  \"restart\"") - health);
  std::string invalid_utf8 = valid;
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. The replacement is again
  // four bytes long, and the fault is found when the file is read as text, before any parsing.
  invalid_utf8.replace(invalid_utf8.find("test"), 4, "t\xC3\x28t");
  std::string wrong_type = valid;
  // The JSON parses and has every key; only validation rejects the value, because the comparison
  // is case-sensitive.
  wrong_type.replace(wrong_type.find("\"binary\""), 8, "\"Binary\"");
  return {
      {"empty", "", parse_failure("")},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, parse_failure("\xEF\xBB\xBF" + valid)},
      {"trailing text", valid + "\n}", parse_failure(valid + "\n}")},
      {"duplicate key", duplicate, parse_failure(duplicate)},
      {"missing key", missing, parse_failure(missing)},
      {"invalid UTF-8", invalid_utf8,
       "File system error at '" + p + "': Failed to read marker file: stream did not contain valid UTF-8"},
      {"fails validation", wrong_type,
       "Manifest error: Invalid marker in " + p + ": Invalid service_type: 'Binary'. Must be 'binary' or 'static'"},
  };
}

TEST_F(StoreTest, ReaderTableGivesExactErrorsAndRemovesBadContent) {
  const fs::path file = marker_file("api");
  for (const auto& c : bad_files(file)) {
    write_file(file, c.content);
    // The static reader has no store behind it and just reports the error. The decision to remove
    // a file is made by the load calls below.
    auto read = InstanceStore::read_marker_file(file);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error().to_string(), c.error) << c.what;
    EXPECT_TRUE(fs::exists(file)) << c.what << ": reading alone never removes";

    logging::Capture capture;
    auto one = store_->load_marker("api");
    ASSERT_TRUE(one.ok()) << c.what;
    // A content fault is not an error for the caller: the call succeeds without a value, as if no
    // marker existed, and the reason goes to the log.
    EXPECT_FALSE(one->has_value()) << c.what;
    EXPECT_FALSE(fs::exists(file)) << c.what;
    EXPECT_TRUE(capture.contains(kTarget, level_enum::err,
                                 "Failed to load marker for api: " + c.error + ". Removing corrupt marker."))
        << c.what;

    // The load above removed the file, so it is written again for the full scan. The capture is
    // cleared so that lines of the first load cannot satisfy the second check.
    write_file(file, c.content);
    capture.clear();
    auto all = store_->load_all_markers_fresh();
    ASSERT_TRUE(all.ok()) << c.what;
    EXPECT_TRUE((*all)->empty()) << c.what;
    EXPECT_FALSE(fs::exists(file)) << c.what;
    EXPECT_TRUE(capture.contains(kTarget, level_enum::err,
                                 "Failed to load instance marker from " + file.string() + ": " + c.error + ". Skipping."))
        << c.what;
  }
}

// Counterpart of the previous test. Running out of descriptors says nothing about the file, so the
// load must return an error; treating it as corrupt content would delete a good marker.
TEST_F(StoreTest, ReadErrorsOfTheSystemKeepTheMarker) {
  put(make_marker("api"));
  {
    ExhaustDescriptors exhausted;
    auto one = store_->load_marker("api");
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().kind(), OrchestratorError::Kind::FileSystem);
    EXPECT_EQ(one.error().subject(), marker_file("api").string());
    // On Linux 24 is EMFILE, too many open files in the process.
    EXPECT_NE(one.error().message().find("(os error 24)"), std::string::npos) << one.error().message();
  }
  {
    ExhaustDescriptors exhausted(1);  // the directory listing opens, the marker file does not
    // The full scan fails as a whole here. Skipping the entry would return a map in which a
    // service that still has a marker is absent.
    auto all = store_->load_all_markers_fresh();
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().subject(), marker_file("api").string());
    EXPECT_NE(all.error().message().find("(os error 24)"), std::string::npos) << all.error().message();
  }
  EXPECT_TRUE(fs::exists(marker_file("api")));
  // With the descriptors released the same marker loads, so neither failure above removed or
  // altered it.
  auto one = store_->load_marker("api");
  ASSERT_TRUE(one.ok() && one->has_value());
}

// A socket bound at `path` (closed again: the file stays, and opening it fails with ENXIO).
void bind_socket_at(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `sun_path` is a small fixed array. The strict comparison leaves room for the terminating null
  // that strcpy writes next, so a long temporary directory fails the test here instead of
  // overrunning the array.
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

// Separates faults tied to one path from the process-wide shortage tested above. Here one bad
// entry costs just that service: the scan succeeds, logs it and returns the others.
TEST_F(StoreTest, AnEntryThatCannotBeReadForGoodIsThatServiceAlone) {
  struct Case {
    const char* what;
    // Creates the bad entry at the given marker path, parent directory included. It runs twice per
    // case, because the first load may remove the entry.
    std::function<void(const fs::path&)> make;
    std::string cause;     // ends the logged error
    // Sockets, FIFOs and unreadable files can be unlinked, as that depends on the parent
    // directory. A directory with something in it cannot, so its entry stays.
    bool removable = true;
  };
  std::vector<Case> cases = {
      {"socket", [](const fs::path& p) { bind_socket_at(p); }, "No such device or address (os error 6)"},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inner"); }, "not a regular file", false},
      {"FIFO", [](const fs::path& p) {
         // A plain open of a FIFO for reading waits until a writer appears, so a reader that did
         // that would hang this test rather than fail it.
         fs::create_directories(p.parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }, "not a regular file"},
  };
  if (::geteuid() != 0) {  // root reads a file whatever its mode
    cases.push_back({"unreadable file", [](const fs::path& p) {
                       // The content is a valid marker for "bad", so the file mode is the only
                       // thing that stops it from being loaded.
                       write_file(p, *write_marker_json(make_marker("bad")));
                       fs::permissions(p, fs::perms::none);
                     }, "Permission denied (os error 13)"});
  }
  for (const auto& c : cases) {
    put(make_marker("good"));
    const fs::path file = marker_file("bad");
    fs::remove_all(file.parent_path());
    c.make(file);

    logging::Capture capture;
    auto all = store_->load_all_markers_fresh();
    ASSERT_TRUE(all.ok()) << c.what << ": " << all.error().to_string();
    EXPECT_EQ((*all)->size(), 1u) << c.what;
    EXPECT_TRUE((*all)->contains("good")) << c.what;
    const std::string error = "File system error at '" + file.string() + "': Failed to read marker file: " + c.cause;
    EXPECT_TRUE(capture.contains(kTarget, level_enum::err,
                                 "Failed to load instance marker from " + file.string() + ": " + error + ". Skipping."))
        << c.what;
    // Looks at the entry itself without following or opening it, and so works for every kind of
    // file in the table.
    EXPECT_EQ(fs::exists(fs::symlink_status(file)), !c.removable) << c.what;
    if (!c.removable) {
      // A failed removal is logged at debug level and does not turn the load into an error.
      EXPECT_TRUE(capture.contains(kTarget, level_enum::debug,
                                   "Failed to remove corrupt marker file " + file.string() + ": Is a directory (os error 21)"))
          << c.what;
      // The next load meets it again and still loads the others.
      auto again = store_->load_all_markers_fresh();
      ASSERT_TRUE(again.ok()) << c.what;
      EXPECT_TRUE((*again)->contains("good")) << c.what;
    }

    // Builds the entry afresh for the single-service load, which has its own log wording but must
    // apply the same rule.
    fs::remove_all(file.parent_path());
    c.make(file);
    capture.clear();
    auto one = store_->load_marker("bad");
    ASSERT_TRUE(one.ok()) << c.what << ": " << one.error().to_string();
    EXPECT_FALSE(one->has_value()) << c.what;
    EXPECT_TRUE(capture.contains(kTarget, level_enum::err, "Failed to load marker for bad: " + error + ". Removing corrupt marker."))
        << c.what;
    fs::remove_all(file.parent_path());
  }
}

TEST_F(StoreTest, LoadMarkerRemovesAMarkerOfAnotherService) {
  // Valid content in the wrong directory: the file sits under "api" but names "other".
  put(make_marker("other"), "api");
  logging::Capture capture;
  auto one = store_->load_marker("api");
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(one->has_value());
  EXPECT_FALSE(fs::exists(marker_file("api")));
  EXPECT_TRUE(capture.contains(kTarget, level_enum::warn,
                               "Service name mismatch in marker: expected 'api', found 'other'. Removing marker."));

  capture.clear();
  // A service without a marker is a normal outcome, reported as success without a value and logged
  // at debug level.
  one = store_->load_marker("nothing");
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(one->has_value());
  EXPECT_TRUE(capture.contains(kTarget, level_enum::debug, "No instance marker found for: nothing"));

  // An invalid name is an error, unlike a missing marker. The separator and ".." would otherwise
  // lead out of the services directory.
  EXPECT_FALSE(store_->load_marker("../api").ok());
}

TEST_F(StoreTest, LoadAllSkipsWhatIsNotAMarkerOfItsDirectory) {
  put(make_marker("a"));
  put(make_marker("b"));
  put(make_marker("a"), "d");     // names another service
  put(make_marker("e"), "E");     // differs in case only
  put(make_marker("g:h"), "g:h");  // not a valid service name
  write_file(services() / "logs-only" / "stdout.log", "line\n");
  write_file(services() / "plain-file", "x");

  logging::Capture capture;
  auto all = store_->load_all_markers_fresh();
  ASSERT_TRUE(all.ok());
  std::vector<std::string> names;
  // The first star opens the result, the second the shared pointer to the map.
  for (const auto& [name, marker] : **all) {
    EXPECT_EQ(name, marker.service_name);
    names.push_back(name);
  }
  // Sorted so that the comparison does not depend on the map's iteration order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // A mismatched marker under a valid directory name is removed, whereas the directory with an
  // invalid name below is skipped and its file left alone.
  EXPECT_FALSE(fs::exists(marker_file("d")));
  EXPECT_FALSE(fs::exists(marker_file("E")));
  EXPECT_TRUE(fs::exists(marker_file("g:h")));
  EXPECT_TRUE(fs::exists(services() / "logs-only" / "stdout.log"));
  EXPECT_TRUE(capture.contains(kTarget, level_enum::warn,
                               "Service name mismatch in " + marker_file("d").string() +
                                   ": expected 'd', found 'a'. Removing mismatched marker."));
  EXPECT_TRUE(capture.contains(kTarget, level_enum::warn,
                               "Skipping directory with invalid name: " + (services() / "g:h").string()));
  EXPECT_TRUE(capture.contains(kTarget, level_enum::info, "Loaded instance marker for service: a"));
  // The count covers the markers accepted, a and b, not the seven entries in the directory.
  EXPECT_TRUE(capture.contains(kTarget, level_enum::debug, "Loaded 2 instance markers from disk"));
}

TEST_F(StoreTest, LoadAllFailsWithoutServicesDirectoryAndKeepsTheCache) {
  put(make_marker("a"));
  auto first = store_->load_all_markers_fresh();
  ASSERT_TRUE(first.ok());
  // Takes away the directory that the store created when it was opened; the scan reports this
  // instead of treating it as an empty set.
  fs::remove_all(services());
  auto failed = store_->load_all_markers_fresh();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().subject(), services().string());
  EXPECT_TRUE(failed.error().message().starts_with("Failed to read services directory: "));
  auto cached = store_->load_all_markers_cached();
  ASSERT_TRUE(cached.ok());
  // Compares pointers, not contents: the failed scan must leave the very same map in place. The
  // clock has not moved, so its age plays no part.
  EXPECT_EQ(cached->get(), first->get());
}

// ---- Cache ------------------------------------------------------------------------------------------

TEST_F(StoreTest, CachedLoadsShareOneMapUntilTwoSeconds) {
  put(make_marker("a"));
  // Nothing is cached yet, so this call scans the disk and fixes the load instant that the steps
  // below count from.
  auto first = store_->load_all_markers_cached();
  ASSERT_TRUE(first.ok());
  put(make_marker("b"));

  logging::Capture capture;
  // One millisecond short of the limit, so the marker "b" written meanwhile must stay invisible.
  advance(1999ms);
  auto second = store_->load_all_markers_cached();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->get(), first->get());
  EXPECT_FALSE((*second)->contains("b"));
  EXPECT_TRUE(capture.contains(kTarget, level_enum::debug, "Returning cached instance markers (1 services)"));

  advance(1ms);  // exactly 2 s: stale
  auto third = store_->load_all_markers_cached();
  ASSERT_TRUE(third.ok());
  // `first` still holds the old map, so the new one cannot reuse its address and the pointer
  // comparison is reliable.
  EXPECT_NE(third->get(), first->get());
  EXPECT_TRUE((*third)->contains("b"));

  // A fresh load always reads the disk, and the cached callers then share its map.
  put(make_marker("c"));
  auto fresh = store_->load_all_markers_fresh();
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE((*fresh)->contains("c"));
  EXPECT_EQ(store_->load_all_markers_cached()->get(), fresh->get());

  // A clock reading before the load instant counts as no time elapsed.
  *ticks_ -= 10'000'000'000;
  // The clock went from 1 s to 3 s and now reads -7 s, while the last load was at 3 s. The
  // difference of -10 s counts as zero, so the cached map is still young.
  EXPECT_EQ(store_->load_all_markers_cached()->get(), fresh->get());
}

TEST_F(StoreTest, SaveAndDeleteCopyTheCachedMapAndKeepItsAge) {
  put(make_marker("a"));
  // Keeps a reference to the map across the changes below, as a caller on another thread might.
  auto held = store_->load_all_markers_cached().value();
  ASSERT_EQ(held->size(), 1u);

  ASSERT_TRUE(store_->save_marker(make_marker("b")).ok());
  EXPECT_EQ(held->size(), 1u) << "a map handed out never changes";
  auto after_save = store_->load_all_markers_cached().value();
  // A save builds a new map and swaps it in instead of editing the one that callers may be
  // reading.
  EXPECT_NE(after_save.get(), held.get());
  EXPECT_TRUE(after_save->contains("b"));

  ASSERT_TRUE(store_->delete_marker("a").ok());
  // The map from after the save is unaffected by the deletion, for the same reason.
  EXPECT_TRUE(after_save->contains("a"));
  auto after_delete = store_->load_all_markers_cached().value();
  EXPECT_FALSE(after_delete->contains("a"));
  EXPECT_TRUE(after_delete->contains("b"));

  // The load instant did not move: 2 s after the scan the entry is stale and the disk is read.
  put(make_marker("c"));
  // Exactly two seconds after the scan. Had the save or the delete restarted the age, the old map
  // would still answer and "c" would be missing.
  advance(2s);
  auto rescanned = store_->load_all_markers_cached().value();
  EXPECT_TRUE(rescanned->contains("c"));
}

TEST_F(StoreTest, SingleServiceOperationsNeverCreateTheCachedSet) {
  put(make_marker("a"));
  ASSERT_TRUE(store_->load_marker("a").value().has_value());
  ASSERT_TRUE(store_->save_marker(make_marker("b")).ok());
  // Deleting a service that has no marker succeeds, and it must not start a cached set either.
  ASSERT_TRUE(store_->delete_marker("zzz").ok());
  put(make_marker("c"));
  // Without a full scan there is no cached set: a cached full load reads every marker.
  auto all = store_->load_all_markers_cached().value();
  // The clock has not moved, so a partial set begun by one of the calls above would still count as
  // young and be returned with fewer than three entries.
  EXPECT_EQ(all->size(), 3u);
}

TEST_F(StoreTest, LoadMarkerUsesAndFillsTheCacheWithCopies) {
  // Creates an empty cached set. A single-service load adds to an existing set but does not start
  // one.
  ASSERT_TRUE(store_->load_all_markers_fresh().ok());
  put(make_marker("a"));
  auto loaded = store_->load_marker("a").value();
  ASSERT_TRUE(loaded.has_value());
  // Alters the caller's object; the hash checked below shows that the cache did not share it.
  loaded->service_runtime_hash = "changed";

  fs::remove(marker_file("a"));  // the cache answers, whatever its age
  // Far past the two seconds that bound a cached full load. A single-service load does not look at
  // that age.
  advance(10s);
  logging::Capture capture;
  auto cached = store_->load_marker("a").value();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->service_runtime_hash, std::string(64, 'a'));
  EXPECT_TRUE(capture.contains(kTarget, level_enum::debug, "Returning cached instance marker for: a"));
}

// ---- Changes kept in memory ----------------------------------------------------------------------

HealthInfo checked_at(UtcTime when) {
  HealthInfo health;
  health.status = HealthStatus::healthy();
  health.last_check = when;
  // Ten seconds after the check. The comparisons below cover the whole health value, this field
  // included.
  health.next_check = when + 10s;
  return health;
}

// `keep_marker` may hold a change in memory instead of writing it. The table lists what forces a
// write: another process, another runtime hash, a file that has gone unwritten for the limit, or a
// file this store has not read.
TEST_F(StoreTest, AKeptChangeReachesTheDiskOnlyWhenItMust) {
  struct Case {
    const char* what;
    bool scanned;  // a full scan read the file first
    std::function<void(InstanceMarker&)> change;
    bool past_limit;
    bool written;
  };
  const Case cases[] = {
      {"the same instance, newer check times", true, [](InstanceMarker&) {}, false, false},
      {"another process", true, [](InstanceMarker& m) { m.process->pid += 1; }, false, true},
      {"another definition", true, [](InstanceMarker& m) { m.service_runtime_hash = std::string(64, 'b'); }, false,
       true},
      {"a file older than the limit", true, [](InstanceMarker&) {}, true, true},
      {"a file the store never read", false, [](InstanceMarker&) {}, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A name of its own for each case keeps what the store remembers about one case from deciding
    // another.
    const std::string name = "kept-" + std::to_string(n++);
    put(make_marker(name));
    const std::string before = read_file(marker_file(name));
    // The unscanned case opens a second store, because `store_` has scanned the directory in
    // earlier rounds.
    auto store = c.scanned ? store_ : open_store();
    if (c.scanned) ASSERT_TRUE(store->load_all_markers_fresh().ok());
    // Moves by exactly the limit, so reaching it already counts as too old.
    if (c.past_limit) advance(InstanceStore::kUnsavedLimit);

    // The static reader goes around the store. `load_marker` would make the store read the file
    // and spoil the case that needs it unread.
    InstanceMarker marker = InstanceStore::read_marker_file(marker_file(name)).value();
    marker.health = checked_at(doc::utc_now());
    c.change(marker);
    ASSERT_TRUE(store->keep_marker(marker).ok());

    // Readers of the store see the change either way; the file has it only when written.
    EXPECT_EQ(store->load_marker(name).value()->health, marker.health);
    const InstanceMarker on_disk = InstanceStore::read_marker_file(marker_file(name)).value();
    if (c.written) {
      EXPECT_EQ(on_disk.health, marker.health);
    } else {
      // Compares raw bytes, so even a write that changed nothing but a time stamp would show.
      EXPECT_EQ(read_file(marker_file(name)), before);
    }
  }
}

TEST_F(StoreTest, FullScansParseOnlyChangedFilesAndKeepWhatWasKept) {
  const InstanceMarker original = make_marker("a");
  put(original);
  put(make_marker("b"));
  ASSERT_TRUE(store_->load_all_markers_fresh().ok());
  // The first `value` opens the result, the second the optional marker. The outcome is a copy that
  // can be changed freely.
  InstanceMarker kept = store_->load_marker("a").value().value();
  kept.health = checked_at(doc::utc_now());
  ASSERT_TRUE(store_->keep_marker(kept).ok());

  // The same bytes on disk: the scan keeps the marker held, with the kept change, unparsed.
  {
    logging::Capture capture;
    auto rescanned = store_->load_all_markers_fresh().value();
    EXPECT_EQ(rescanned->at("a").health, kept.health);
    // The "Loaded" line stands for a parse, so its absence is the evidence that the unchanged file
    // was not parsed again.
    EXPECT_FALSE(capture.contains(kTarget, level_enum::info, "Loaded instance marker for service: a"));
    EXPECT_FALSE(capture.contains(kTarget, level_enum::info, "Loaded instance marker for service: b"));
  }

  // Bytes changed behind the store's back, in place and of the same length: the disk wins.
  InstanceMarker replaced = original;
  replaced.service_runtime_hash = std::string(64, 'c');
  // Guards the premise: with equal lengths the file size cannot give the change away, so the store
  // has to notice it by other means.
  ASSERT_EQ(write_marker_json(replaced)->size(), write_marker_json(original)->size());
  put(replaced);
  logging::Capture capture;
  auto rescanned = store_->load_all_markers_fresh().value();
  EXPECT_EQ(rescanned->at("a").service_runtime_hash, std::string(64, 'c'));
  // The kept check times are dropped along with the old marker, since they described what the file
  // used to say. `make_marker` leaves health at its default.
  EXPECT_EQ(rescanned->at("a").health, HealthInfo{});
  EXPECT_TRUE(capture.contains(kTarget, level_enum::info, "Loaded instance marker for service: a"));
  EXPECT_FALSE(capture.contains(kTarget, level_enum::info, "Loaded instance marker for service: b"));

  // A marker removed behind the store's back is gone from the next scan, kept change or not.
  kept = rescanned->at("a");
  kept.health = checked_at(doc::utc_now());
  ASSERT_TRUE(store_->keep_marker(kept).ok());
  fs::remove(marker_file("a"));
  // An unwritten change in memory must not bring back a marker whose file is gone.
  EXPECT_FALSE(store_->load_all_markers_fresh().value()->contains("a"));
}

// ---- Deleting ----------------------------------------------------------------------------------

TEST_F(StoreTest, DeleteRemovesTheMarkerAndAnEmptyDirectory) {
  struct Case {
    const char* what;
    bool marker;
    bool directory;
    bool logs;
    // Whether the service directory should remain: it goes when deleting leaves it empty and stays
    // when logs are in it.
    bool directory_after;
  };
  const Case cases[] = {
      {"marker only", true, true, false, false},
      {"marker and logs", true, true, true, true},
      {"empty directory", false, true, false, false},
      {"nothing at all", false, false, false, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = services() / "svc";
    if (c.directory) fs::create_directories(dir);
    if (c.marker) {
      // Goes through the store rather than a direct write, so the marker is one the store knows
      // about.
      ASSERT_TRUE(store_->save_marker(make_marker("svc")).ok());
    }
    if (c.logs) write_file(dir / "stdout.log", "x");
    logging::Capture capture;
    ASSERT_TRUE(store_->delete_marker("svc").ok()) << c.what;
    EXPECT_FALSE(fs::exists(dir / "instance.json")) << c.what;
    EXPECT_EQ(fs::exists(dir), c.directory_after) << c.what;
    // The line is logged even when there was no marker, so it reports the state reached rather
    // than a file removed.
    EXPECT_TRUE(capture.contains(kTarget, level_enum::info, "Deleted instance marker for service: svc")) << c.what;
    // The second call finds nothing left and must still succeed, so callers may repeat a deletion.
    ASSERT_TRUE(store_->delete_marker("svc").ok()) << c.what << ": twice";
    fs::remove_all(dir);
  }
}

TEST_F(StoreTest, DeleteReportsAMarkerThatCannotBeRemoved) {
  ASSERT_TRUE(store_->load_all_markers_fresh().ok());
  // A non-empty directory at the marker's path cannot be unlinked, which makes the removal fail
  // even for root.
  fs::create_directories(marker_file("api") / "sub");
  logging::Capture capture;
  auto r = store_->delete_marker("api");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().subject(), marker_file("api").string());
  EXPECT_TRUE(r.error().message().starts_with("Failed to delete marker file: ")) << r.error().message();
  EXPECT_FALSE(capture.mentions("Deleted instance marker"));
  // A name with a separator is refused, just as in loading and saving.
  EXPECT_FALSE(store_->delete_marker("a/b").ok());
}

TEST_F(StoreTest, AwaitableFormsDoTheSameWork) {
  async::Runtime runtime;
  // `block_on` runs each operation to its end before the next starts, so the steps depend on each
  // other exactly as the plain calls would.
  ASSERT_TRUE(runtime.block_on(store_->save_marker_async(make_marker("a"))).ok());
  auto one = runtime.block_on(store_->load_marker_async("a"));
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  ASSERT_TRUE(one->has_value());
  auto all = runtime.block_on(store_->load_all_markers_fresh_async());
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE((*all)->contains("a"));
  ASSERT_TRUE(runtime.block_on(store_->delete_marker_async("a")).ok());
  // The directory goes too, because the marker was the only file in it.
  EXPECT_FALSE(fs::exists(services() / "a"));
}

// ---- Concurrency ---------------------------------------------------------------------------------

TEST_F(StoreTest, SaveAndDeleteOfOneServiceAreSerialised) {
  // Creates the cached set up front. Without it the cached load in the loop would scan the disk,
  // and comparing the two would prove nothing.
  ASSERT_TRUE(store_->load_all_markers_fresh().ok());
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> go{false};
    std::thread saver([&] {
      // Both threads spin until the flag is set, so that they start almost together and their
      // steps can interleave in either order.
      while (!go) {}
      ASSERT_TRUE(store_->save_marker(make_marker("svc")).ok());
    });
    std::thread deleter([&] {
      while (!go) {}
      ASSERT_TRUE(store_->delete_marker("svc").ok());
    });
    go = true;
    saver.join();
    deleter.join();
    // Whichever ran last, the cache and the disk agree.
    const bool on_disk = fs::exists(marker_file("svc"));
    const bool cached = store_->load_all_markers_cached().value()->contains("svc");
    // Were file and cache updated without one lock around both, a delete could fall between the
    // two halves of a save and leave the cache listing a marker that is not on disk.
    ASSERT_EQ(on_disk, cached) << "round " << round;
    advance(-1ms);  // keep the cached set young
  }
}

TEST_F(StoreTest, ReadersNeverSeeAHalfWrittenMarker) {
  constexpr int kServices = 6;
  logging::Capture capture;
  std::atomic<bool> stop{false};
  // Counts successful reads, so the test cannot pass by never having read a marker.
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      // Seeded with the writer's index, so each writer produces the same sequence of sizes on
      // every run.
      std::mt19937 rng(static_cast<unsigned>(w));
      for (int i = 0; !stop; ++i) {
        // 3*i modulo 6 is 0 or 3, so writer 0 handles services 0 and 3, writer 1 handles 1 and 4,
        // and writer 2 handles 2 and 5. No two writers share a service; the contention is between
        // writers and readers.
        const int service = (w + 3 * i) % kServices;
        // Up to 49,999 bytes of padding, so a new file is often shorter or longer than the one it
        // replaces, and a mixture of the two would not parse.
        if (!store_->save_marker(make_marker("s" + std::to_string(service), rng() % 50'000)).ok()) ++bad;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; !stop; ++i) {
        // Reader 0 turns every tenth step into a full scan, which puts the cache and the directory
        // listing under the same load.
        if (r == 0 && i % 10 == 0) {
          if (!store_->load_all_markers_fresh().ok()) ++bad;
          continue;
        }
        // Markers are only ever replaced here, so one that existed before the read must read.
        const fs::path file = marker_file("s" + std::to_string((r + i) % kServices));
        // Has to be asked before the read. At the start a service may have no file yet, and a
        // failed read then is no fault.
        const bool existed = fs::exists(file);
        auto read = InstanceStore::read_marker_file(file);
        if (read.ok()) {
          ++reads;
        } else if (existed) {
          ++bad;
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // A full scan skips a marker it cannot parse and still succeeds, so `bad` would miss that case;
  // the log line shows it.
  EXPECT_FALSE(capture.mentions("Failed to load instance marker"));
  for (int s = 0; s < kServices; ++s) EXPECT_TRUE(temp_files(services() / ("s" + std::to_string(s))).empty());
}

TEST_F(StoreTest, MarkersSurviveAWriterKilledInTheMiddleOfSaves) {
  constexpr int kServices = 3;
  // A fixed seed repeats the same sequence of waiting times on every run.
  std::mt19937 rng(7);
  {
    // Every marker exists before the first writer starts, however slowly a writer gets going.
    auto store = InstanceStore::create(base_);
    ASSERT_TRUE(store.ok());
    for (int s = 0; s < kServices; ++s) ASSERT_TRUE((*store)->save_marker(make_marker("k" + std::to_string(s), 1)).ok());
  }
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child opens a store of its own, which also clears what the writer killed in the
      // previous round may have left behind.
      auto store = InstanceStore::create(base_);
      // `_exit` ends the child without destructors or exit handlers. A normal return would carry
      // on as a second copy of the test program and remove the directory the parent is using. The
      // codes 2 and 3 tell the two failures apart.
      if (!store.ok()) ::_exit(2);
      for (unsigned i = 0;; ++i) {
        // The factor spreads the sizes: i = 1 pads with 7919 bytes, i = 25 with 197,975, and i =
        // 26 wraps to 5894. Large and small files thus replace each other, and the kill can land
        // at varied points of a write.
        if (!(*store)->save_marker(make_marker("k" + std::to_string(i % kServices), (i * 7919) % 200'000)).ok()) {
          ::_exit(3);
        }
      }
    }
    // Read while the child writes, then kill it at a random moment.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + rng() % 40);
    // The window lasts between 5 and 44 ms, so some rounds may end while the child is still
    // starting up.
    while (std::chrono::steady_clock::now() < until) {
      for (int s = 0; s < kServices; ++s) {
        const fs::path file = marker_file("k" + std::to_string(s));
        const bool existed = fs::exists(file);
        auto read = InstanceStore::read_marker_file(file);
        if (existed) {
          // The markers were saved before the first fork and are only replaced after that, so a
          // read must find a complete old or new version at any moment.
          EXPECT_TRUE(read.ok()) << read.error().to_string();
        }
      }
    }
    // SIGKILL cannot be caught, so the child has no chance to finish a write or tidy up.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting reaps the child and makes sure that its last write is over before the next round
    // starts.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Without this check a writer that gave up early with code 2 or 3 would go unnoticed, and the
    // round would have tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << status;
  }

  logging::Capture capture;
  // A new store has an empty cache, so the result below comes from the files that the killed
  // writers left.
  auto fresh_store = InstanceStore::create(base_);
  ASSERT_TRUE(fresh_store.ok());
  auto all = (*fresh_store)->load_all_markers_fresh();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)->size(), static_cast<std::size_t>(kServices));
  // Goes beyond parsing: every marker that survived must also pass validation.
  for (const auto& [name, marker] : **all) EXPECT_TRUE(marker.validate().ok()) << name;
  EXPECT_FALSE(capture.mentions("Failed to load instance marker"));
  // Leftover temporary files of a killed writer are never taken for markers.
  for (int s = 0; s < kServices; ++s) {
    for (const auto& name : temp_files(services() / ("k" + std::to_string(s)))) {
      EXPECT_TRUE(name.starts_with(".instance.json.")) << name;
    }
  }
}

}  // namespace
}  // namespace orvanta::reconciler
