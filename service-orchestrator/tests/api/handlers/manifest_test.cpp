/*
 * Drives the manifest routes with curl against the fixture's live server, after one test that
 * calls the path and URL checks directly. A manifest arrives as a posted body, a file path or a
 * URL, is validated and recorded in the history, and can then be read back or refreshed from its
 * recorded source. Each test starts with an empty history, so the 404 from the latest-manifest
 * route serves as proof that a refused request recorded nothing. FullDiskManifestRoutes adds a
 * data directory that can really fill up, to show that a failed recording leaves the running
 * services alone.
 */
#include "api/handlers/manifest.h"

#include <fcntl.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "api/handlers/api_fixture.h"
#include "support/http_peer.h"
#include "support/peak_memory.h"

namespace orvanta::api::handlers {
namespace {

using testing_support::ApiFixture;
using testing_support::free_port;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both manifests list no services, so applying them starts no process; only the version tells them
// apart.
constexpr char kManifestV1[] = R"({"version":"1.0.0","services":{}})";
constexpr char kManifestV2[] = R"({"version":"2.0.0","services":{}})";

// The text goes in unescaped, so callers must pass text that needs no JSON escaping.
std::string error_body(const std::string& text) { return R"({"error":")" + text + R"("})"; }

TEST(ManifestChecks, PathsAndUrls) {
  struct PathCase {
    std::string path;
    std::optional<std::string_view> refusal;
  };
  // A nullopt refusal means the path may be used. The check looks at the text alone: ".." is
  // refused anywhere, even inside the name "site..v2", and an absolute path is one that begins
  // with a slash, which rules out the empty path and "C:\\manifest.json".
  const PathCase paths[] = {
      {"/etc/orvanta/manifest.json", std::nullopt},
      {"/srv/../etc/passwd", kPathTraversal},
      {"../manifest.json", kPathTraversal},  // traversal is judged before absoluteness
      {"/srv/site..v2/manifest.json", kPathTraversal},
      {"manifest.json", kOnlyAbsolutePaths},
      {"./manifest.json", kOnlyAbsolutePaths},
      {"", kOnlyAbsolutePaths},
      {"C:\\manifest.json", kOnlyAbsolutePaths},
  };
  for (const auto& c : paths) EXPECT_EQ(manifest_path_refusal(c.path), c.refusal) << c.path;

  EXPECT_TRUE(is_http_url("http://"));
  EXPECT_TRUE(is_http_url("https://example.com/m.json"));
  for (const char* url : {"HTTP://example.com", "Https://x", " http://x", "ftp://x", "file:///etc/m.json", "http:/x"}) {
    EXPECT_FALSE(is_http_url(url)) << url;
  }
}

class ManifestRoutes : public ApiFixture {};

TEST_F(ManifestRoutes, AFreshHistoryHasNothingToShowOrRefresh) {
  auto latest = get("/api/manifest");
  EXPECT_EQ(latest.status, 404);
  EXPECT_EQ(latest.body, error_body("No manifest available"));
  EXPECT_EQ(latest.header("content-type"), "application/json");

  // An empty history is a normal answer with status 200, unlike the missing latest manifest above.
  auto history = get("/api/manifest/history?offset=1&limit=1");
  EXPECT_EQ(history.status, 200);
  EXPECT_EQ(history.body, R"({"data":[],"total":0})");

  auto refresh = post("/api/manifest/refresh");
  EXPECT_EQ(refresh.status, 500);
  EXPECT_EQ(refresh.body, error_body("Failed to refresh manifest: Configuration error: No manifest currently loaded"));
  // The refresh stamped its time although it failed.
  auto status = get("/api/orchestrator/status");
  EXPECT_EQ(status.body.find(R"("last_manifest_refresh_at":null)"), std::string::npos) << status.body;
}

TEST_F(ManifestRoutes, APostedVersionIsCreatedOnceAndKnownAfterwards) {
  // The status tells whether the history grew: 201 for a new version, 200 when the same manifest
  // is already known.
  auto first = post_json("/api/manifest", kManifestV1);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, kManifestV1);  // applied_at stays as posted (absent)
  auto again = post_json("/api/manifest", kManifestV1);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(post_json("/api/manifest", kManifestV2).status, 201);

  auto latest = get("/api/manifest");
  EXPECT_EQ(latest.status, 200);
  EXPECT_NE(latest.body.find(R"("version":"2.0.0")"), std::string::npos);
  EXPECT_NE(latest.body.find(R"("applied_at":")"), std::string::npos) << "the history's copy carries its time";

  auto history = get("/api/manifest/history");
  EXPECT_EQ(history.status, 200);
  // find returns npos, the largest value, when the text is absent, so a missing 2.0.0 fails this
  // comparison too.
  EXPECT_LT(history.body.find("2.0.0"), history.body.find("1.0.0")) << "newest first";
  EXPECT_NE(history.body.find(R"("total":2})"), std::string::npos) << history.body;

  // A manifest without a source cannot be refreshed.
  auto refresh = post("/api/manifest/refresh");
  EXPECT_EQ(refresh.status, 500);
  EXPECT_EQ(refresh.body, error_body("Failed to refresh manifest: Configuration error: Cannot refresh manifest: "
                                     "no source URL available"));
}

TEST_F(ManifestRoutes, BodyRejectionsComeFromTheJsonExtractor) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  // The first two bodies are valid JSON without a required member, version and path; the third
  // breaks off; the last is a good manifest under the wrong content type. The extractor refuses
  // them before the handler runs, so the file route also answers with the general "Failed to set
  // manifest" text and not its own "from file" prefix.
  const Case cases[] = {
      {"/api/manifest", {"-H", "Content-Type: application/json", "--data-binary", R"({"services":{}})"}, 400,
       error_body("Failed to set manifest: Invalid manifest format")},
      {"/api/manifest/file", {"-H", "Content-Type: application/json", "--data-binary", R"({"file":"/x"})"}, 400,
       error_body("Failed to set manifest: Invalid manifest format")},
      {"/api/manifest/url", {"-H", "Content-Type: application/json", "--data-binary", "{"}, 400,
       error_body("Malformed JSON syntax")},
      {"/api/manifest", {"-H", "Content-Type: text/plain", "--data-binary", kManifestV1}, 415,
       error_body("Content-Type header is required for JSON requests")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-X", "POST"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = test::fetch(url(c.path), args);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  EXPECT_EQ(get("/api/manifest").status, 404) << "nothing was applied";
}

TEST_F(ManifestRoutes, FileRouteChecksThePathThenLoadsValidatesAndRecordsIt) {
  auto file = tmp_.write("manifests/m.json", kManifestV1);
  // Well-formed JSON that fails validation: service "a" depends on "missing", which the manifest
  // does not define.
  auto invalid = tmp_.write("manifests/bad.json", R"({"version":"1","services":{"a":{"label":"A","source":"x",)"
                                                  R"("type":"binary","depends_on":["missing"]}}})");
  struct Case {
    std::string path;
    int status;
    std::string body_start;
  };
  // The first two are refused on the text of the path, even though the second leads to an existing
  // file. The last two get past that check and fail while reading and while validating. Their
  // bodies are compared by prefix because the rest is detail from lower layers.
  const Case cases[] = {
      {"manifests/m.json", 400, error_body("Only absolute paths are allowed")},
      {tmp_.path().string() + "/manifests/../manifests/m.json", 400, error_body("Path traversal is not allowed")},
      {tmp_.path().string() + "/none.json", 400,
       R"({"error":"Failed to set manifest from file: File system error at ')" + tmp_.path().string() +
           "/none.json': Failed to read manifest file: "},
      {invalid.string(), 400, R"({"error":"Failed to set manifest from file: Manifest error: )"},
  };
  for (const auto& c : cases) {
    auto r = post_json("/api/manifest/file", R"({"path":")" + c.path + R"("})");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.path << "\n" << r.body;
  }

  // The unknown member "other" is ignored. The answer is 200 even for a new version, unlike the
  // posted route's 201, and it carries the file's path as source, which the refresh below depends
  // on.
  auto loaded = post_json("/api/manifest/file", R"({"path":")" + file.string() + R"(","other":1})");
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.body, R"({"version":"1.0.0","services":{},"source":")" + file.string() + R"("})");

  // The refresh reads the recorded file again.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << kManifestV2;
  auto refreshed = post("/api/manifest/refresh");
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_EQ(refreshed.body, R"({"version":"2.0.0","services":{},"source":")" + file.string() + R"("})");
  fs::remove(file);
  // The same unreadable file that gives 400 when a request names it gives 500 here, because a
  // refresh request names no file.
  auto gone = post("/api/manifest/refresh");
  EXPECT_EQ(gone.status, 500);
  EXPECT_TRUE(gone.body.starts_with(R"({"error":"Failed to refresh manifest: File system error at ')")) << gone.body;
}

TEST_F(ManifestRoutes, UrlRouteFetchesHttpOnly) {
  test::HttpPeer peer;
  peer.route("/m.json", {test::http_answer(200, "OK", kManifestV1, "Content-Type: application/json\r\n")});
  // These fail the prefix check, so the answer is the fixed refusal text rather than a network
  // error.
  for (const char* bad : {"HTTP://127.0.0.1/m.json", " http://127.0.0.1/m.json", "file:///etc/passwd"}) {
    auto r = post_json("/api/manifest/url", std::string(R"({"url":")") + bad + R"("})");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, error_body("Only HTTP/HTTPS URLs are allowed")) << bad;
  }
  // The peer has a route for /m.json only. Its 404 is not passed on as the status; it appears in
  // the text of a 400.
  auto missing = post_json("/api/manifest/url", R"({"url":")" + peer.url("/absent.json") + R"("})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, error_body("Failed to set manifest from URL: Network error: HTTP 404 Not Found from '" +
                                     peer.url("/absent.json") + "'"));

  auto loaded = post_json("/api/manifest/url", R"({"url":")" + peer.url("/m.json") + R"("})");
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.body, R"({"version":"1.0.0","services":{},"source":")" + peer.url("/m.json") + R"("})");
  auto latest = get("/api/manifest");
  EXPECT_NE(latest.body.find(R"("source":")" + peer.url("/m.json") + "\""), std::string::npos) << latest.body;
}

// The data directory on a small tmpfs of its own, so the disk can really run full.
class FullDiskManifestRoutes : public ApiFixture {
 protected:
  // The mount has to happen in the constructor, because ApiFixture::SetUp creates the orchestrator
  // with this data directory and its files must land on the tmpfs. The base constructor has
  // already set data_dir_ by then.
  FullDiskManifestRoutes() {
    fs::create_directories(data_dir_);
    mounted_ = ::mount("tmpfs", data_dir_.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0;
    // Saved at once, since later calls may change errno before SetUp prints it.
    if (!mounted_) mount_error_ = std::strerror(errno);
  }
  // Runs after TearDown has stopped the orchestrator and before the base class destroys tmp_, so
  // the mount is gone when the temp directory goes. MNT_DETACH lets the unmount succeed even if
  // something still holds a file open there.
  ~FullDiskManifestRoutes() override {
    if (mounted_) ::umount2(data_dir_.c_str(), MNT_DETACH);
  }
  void SetUp() override {
    // Mounting needs privileges that a test run may lack. Skipping here leaves server_ and
    // orchestrator_ null, which TearDown allows for.
    if (!mounted_) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount_error_;
    ApiFixture::SetUp();
  }

  // Writes a filler file until the file system refuses another byte.
  void fill_disk() {
    // Large blocks fill the 4 MiB quickly, at most 64 of them; the one-byte writes then use up any
    // remainder.
    const std::string block(64 * 1024, 'f');
    int fd = ::open((data_dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // An ASSERT leaves only this helper, not the test that called it.
    ASSERT_GE(fd, 0);
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    // Checked before close, which could change errno. Another error would mean the loops ended for
    // some reason other than a full disk.
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  // Reads the instance marker from disk. A missing marker and a marker without a process both give
  // 0, so 0 means that no process is recorded.
  std::uint32_t pid_of(const std::string& name) const {
    auto marker = reconciler::InstanceStore::read_marker_file(data_dir_ / "services" / name / "instance.json");
    return marker && marker->process ? marker->process->pid : 0;
  }

  bool mounted_ = false;
  std::string mount_error_;
};

TEST_F(FullDiskManifestRoutes, AManifestThatCannotBeRecordedChangesNoService) {
  auto archive = testing_support::server_archive(tmp_.path(), {"web", "other"});
  const std::uint16_t web_port = free_port();
  // The fixture creates the orchestrator without starting it; this test needs the reconcile loop
  // running so that "web" becomes a real process.
  ASSERT_TRUE(run(orchestrator_->start()).ok());
  apply(R"({"version":"1","services":{)" + testing_support::server_service_json("web", archive, web_port) + "}}");
  std::uint32_t pid = 0;
  // The condition also stores the pid, so the value from the successful poll is the one compared
  // after the refusal.
  ASSERT_TRUE(test::eventually([&] { return (pid = pid_of("web")) != 0 && test::port_accepts(web_port); }, 15s));
  const std::string before = get("/api/manifest").body;

  fill_disk();
  // The new document drops "web" and brings "other"; it is larger than what the database's log
  // may still hold from earlier writes.
  const std::string other = testing_support::server_service_json("other", archive, free_port());
  // The service JSON ends in its own closing brace. Cutting that one character lets "env" be added
  // inside the service, and the four braces at the end close env, the service, services and the
  // document. The padding makes the manifest more than 512 KiB long.
  const std::string v2 = R"({"version":"2","services":{)" + other.substr(0, other.size() - 1) + R"(,"env":{"PAD":")" +
                         std::string(512 * 1024, 'p') + R"("}}}})";
  // The leading "@" makes curl read the body from the file, since Linux does not accept a single
  // argument this long. The file lies in tmp_ outside the mounted data directory, so it can be
  // written although the tmpfs is full.
  const std::string v2_file = "@" + tmp_.write("v2.json", v2).string();
  auto refused = post_json("/api/manifest", v2_file);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.rfind(R"({"error":"Failed to set manifest: State error: )", 0), 0u) << refused.body;

  // Several cycles later nothing has moved: the same process serves, nothing else started, and
  // the history and the reconciler still hold version 1.
  std::this_thread::sleep_for(1s);
  // At the fixture's 200ms interval, the second of waiting covers about five cycles.
  EXPECT_EQ(pid_of("web"), pid);
  // The marker is only a file, so the process itself is checked as well.
  EXPECT_EQ(platform::process_state(pid), platform::ProcessState::Running);
  EXPECT_TRUE(test::port_accepts(web_port));
  EXPECT_EQ(pid_of("other"), 0u);
  EXPECT_EQ(get("/api/manifest").body, before);
  EXPECT_EQ(get("/api/manifest/history").body.find(R"("version":"2")"), std::string::npos);
  // The reconciler holds its own manifest, separate from the history, so both are asked.
  EXPECT_EQ(run(orchestrator_->reconciler->get_manifest())->version, "1");

  // With room again the same request is taken.
  fs::remove(data_dir_ / "filler");
  auto taken = post_json("/api/manifest", v2_file);
  // 201 and not 200: the refused attempt left no version 2 behind in the history.
  EXPECT_EQ(taken.status, 201) << taken.body;
  EXPECT_EQ(run(orchestrator_->reconciler->get_manifest())->version, "2");
}

// The text after a route's "Failed to ..." prefix in an error body.
std::string after_prefix(const std::string& body, const std::string& prefix) {
  const std::string head = R"({"error":")" + prefix;
  // When the prefix is absent the whole body comes back in parentheses, so a comparison with a
  // proper tail fails and shows what was received. The tail keeps the closing quote and brace of
  // the JSON.
  return body.starts_with(head) ? body.substr(head.size()) : "(" + body + ")";
}

TEST_F(ManifestRoutes, ServiceNamesAreRefusedOnThePostedRouteAsOnTheFileRoute) {
  // Keys as JSON text.
  const std::string names[] = {"../x", "a/b", "", ".", "a\\u0000b", std::string(256, 'k'), "a\\nb", "a\\u007f"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string manifest = R"({"version":"1.0.0","services":{")" + name +
                                 R"(":{"label":"L","source":"/srv/x.tar.gz","type":"binary","binary":"bin/x"}}})";
    auto file = tmp_.write("manifests/m.json", manifest);
    auto from_file = post_json("/api/manifest/file", R"({"path":")" + file.string() + R"("})");
    auto posted = post_json("/api/manifest", manifest);
    EXPECT_EQ(from_file.status, 400);
    EXPECT_EQ(posted.status, 400);
    const std::string text = after_prefix(from_file.body, "Failed to set manifest from file: ");
    EXPECT_TRUE(text.starts_with("Manifest error: ")) << from_file.body;
    // With the prefixes removed, both routes must give the same text, so a name rule cannot hold
    // on one route and be missing on the other.
    EXPECT_EQ(after_prefix(posted.body, "Failed to set manifest: "), text);
  }
  EXPECT_EQ(get("/api/manifest").status, 404) << "nothing was applied";
}

TEST_F(ManifestRoutes, TemplateBombStopsAtTheRenderingLimit) {
  std::string bomb;
  // Every level loops over the whole root again, so the output grows as a power of the depth: with
  // 10 entries at the root, eight levels would reach the innermost part 100 million times. The
  // template itself is just 200 characters long, so only a limit on the rendered text can stop it.
  for (int i = 0; i < 8; ++i) bomb += "{{#each @root}}";
  bomb += "{{this}}";
  for (int i = 0; i < 8; ++i) bomb += "{{/each}}";
  const std::string manifest = R"({"version":"1.0.0","services":{"web":{"label":"W","source":"/srv/x.tar.gz",)"
                               R"("type":"binary","binary":"bin/x","env":{"X":")" + bomb + R"("}}}})";
  // Created after the manifest text is built. The server runs in this same process, so the growth
  // measured includes its work on the request.
  test::PeakMemory memory;
  auto r = post_json("/api/manifest", manifest);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Failed to set manifest: Template error: Failed to render env.X: )"
                                 "rendered text exceeds 1048576 bytes at line 1, column "))
      << r.body;
  EXPECT_TRUE(memory.within(100u << 20)) << memory.growth();
  EXPECT_EQ(get("/api/manifest").status, 404);
}

TEST_F(ManifestRoutes, AliasBombStopsAtTheReadingBudget) {
  // Reading ten megabytes under the sanitizers outlasts the client's wait; the reader's own tests
  // check the budget there.
  if (test::kMemoryIsSanitized) GTEST_SKIP() << "too slow under AddressSanitizer";
  // Ten megabytes: one anchored list of four million items, aliased ten times as unknown keys.
  std::string yaml = "version: '1'\nservices:\n  web:\n    label: W\n    source: /srv/x.tar.gz\n"
                     "    type: binary\n    binary: bin/x\n    base: &a [";
  yaml.reserve(10u << 20);
  // Four million ones and the commas between them take 7,999,999 characters, which leaves room
  // under the 10 MiB checked below.
  for (int i = 0; i < 4'000'000; ++i) yaml += i ? ",1" : "1";
  yaml += "]\n";
  // Expanding all ten aliases would add 40 million items to the four million written out.
  for (int i = 0; i < 10; ++i) yaml += "    copy" + std::to_string(i) + ": *a\n";
  ASSERT_LE(yaml.size(), 10u << 20);
  auto file = tmp_.write("manifests/bomb.yaml", yaml);
  yaml = {};

  test::PeakMemory memory;
  auto r = post_json("/api/manifest/file", R"({"path":")" + file.string() + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Failed to set manifest from file: Manifest error: Failed to parse as )"
                                 "JSON or YAML: services.web.base: repetition limit exceeded at line 8 column "))
      << r.body;
  EXPECT_TRUE(memory.within(100u << 20)) << memory.growth();
}

}  // namespace
}  // namespace orvanta::api::handlers
