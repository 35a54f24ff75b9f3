#include "utils/downloader.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_peer.h"
#include "utils/logging.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::http_answer;
using test::HttpPeer;

std::string redirect_to(int code, std::string_view location) {
  return http_answer(code, "Moved", "moved", "Location: " + std::string(location) + "\r\n");
}

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvanta-dl-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "artifact");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static HttpClient client(std::chrono::nanoseconds timeout = 10s) {
    auto made = create_http_client(timeout);
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }

  // Names in the artifact directory, to see that nothing (not even a temporary file) is left.
  std::vector<std::string> artifact_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "artifact")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  HttpPeer server_;
};

TEST_F(DownloaderTest, ClientsCarryTheirTimeLimits) {
  auto download = create_download_client();
  ASSERT_TRUE(download.ok());
  EXPECT_EQ(download->timeout(), std::chrono::seconds(300));
  auto manifest = create_http_client(3s);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->timeout(), std::chrono::seconds(3));
}

TEST_F(DownloaderTest, DownloadOutcomes) {
  const std::string big(4096, 'x');
  server_.route("/app.zip", {http_answer(200, "OK", "PK-archive-bytes"), false});
  server_.route("/empty.zip", {http_answer(200, "OK", ""), false});
  server_.route("/missing.zip", {http_answer(404, "Nope Not Here", "gone"), false});
  server_.route("/broken.zip", {http_answer(500, "Oops", "boom"), false});
  server_.route("/odd.zip", {http_answer(599, "Whatever", ""), false});
  server_.route("/moved.zip", {redirect_to(302, "/app.zip"), false});
  server_.route("/to-file.zip", {redirect_to(302, "file:///etc/passwd"), false});
  server_.route("/to-ftp.zip", {redirect_to(301, "ftp://127.0.0.1/x.zip"), false});
  server_.route("/loop.zip", {redirect_to(302, "/loop.zip"), false});
  server_.route("/not-modified.zip", {http_answer(304, "Not Modified", ""), false});
  server_.route("/cut.zip", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + std::string(500, 'c'), false});
  server_.route("/big.zip", {http_answer(200, "OK", big), false});
  server_.route("/big-chunked.zip",
                {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n1000\r\n" + big + "\r\n0\r\n\r\n", false});

  struct Case {
    std::string path;
    std::string url;                 // empty: the server's URL of path
    std::string error;               // empty: success; else the display text, or its start when ends with "*"
    std::string content;
  };
  const std::string refused_port = "http://127.0.0.1:1/app.zip";
  const Case cases[] = {
      {"/app.zip", "", "", "PK-archive-bytes"},
      {"/empty.zip", "", "", ""},
      {"/moved.zip", "", "", "PK-archive-bytes"},
      {"/missing.zip", "", "Network error: HTTP 404 Not Found from '" + server_.url("/missing.zip") + "'", ""},
      {"/broken.zip", "", "Network error: HTTP 500 Internal Server Error from '" + server_.url("/broken.zip") + "'", ""},
      {"/odd.zip", "", "Network error: HTTP 599 <unknown status code> from '" + server_.url("/odd.zip") + "'", ""},
      {"/not-modified.zip", "", "Network error: HTTP 304 Not Modified from '" + server_.url("/not-modified.zip") + "'", ""},
      {"/to-file.zip", "",
       "Network error: Failed to download from '" + server_.url("/to-file.zip") +
           "': redirect to a URL with scheme 'file' refused (only http and https)",
       ""},
      {"/to-ftp.zip", "", "Network error: Failed to download from '" + server_.url("/to-ftp.zip") + "': redirect to a URL with scheme 'ftp'*", ""},
      {"/loop.zip", "", "Network error: Failed to download from '" + server_.url("/loop.zip") + "': Maximum (10) redirects followed", ""},
      {"/cut.zip", "",
       "Network error: Failed to read response from '" + server_.url("/cut.zip") + "': transfer closed with 500 bytes remaining to read",
       ""},
      {"/big.zip", "", "Network error: Failed to read response from '" + server_.url("/big.zip") + "': response body exceeds the limit of 1000 bytes", ""},
      {"/big-chunked.zip", "",
       "Network error: Failed to read response from '" + server_.url("/big-chunked.zip") + "': response body exceeds the limit of 1000 bytes",
       ""},
      {"", refused_port, "Network error: Failed to download from '" + refused_port + "': *", ""},
      {"", "ftp://127.0.0.1/x.zip",
       "Network error: Failed to download from 'ftp://127.0.0.1/x.zip': unsupported or missing URL scheme (only http and https)", ""},
      {"", "127.0.0.1/x.zip", "Network error: Failed to download from '127.0.0.1/x.zip': unsupported or missing URL scheme*", ""},
      {"", "http://[::1", "Network error: Failed to download from 'http://[::1': invalid URL: *", ""},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + c.url);
    const std::string url = c.url.empty() ? server_.url(c.path) : c.url;
    const fs::path target = dir_ / "artifact" / "app.zip";
    fs::remove(target);
    RequestOptions options;
    options.max_body_bytes = 1000;
    auto result = download_to_file(http, url, target, options);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().to_string();
      std::ifstream in(target, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
      EXPECT_EQ(artifact_files(), std::vector<std::string>{"app.zip"});
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), OrchestratorError::Kind::Network);
      const std::string text = result.error().to_string();
      if (c.error.ends_with('*')) {
        EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << text;
      } else {
        EXPECT_EQ(text, c.error);
      }
      EXPECT_EQ(download_failure_text(result.error()), text);
      EXPECT_TRUE(artifact_files().empty()) << "a failed download left a file behind";
    }
  }
}

TEST_F(DownloaderTest, TimeLimitCoversWaitingAndReading) {
  server_.route("/silent.zip", {"", true});
  server_.route("/slow-body.zip", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc", true});
  auto http = client(300ms);
  const fs::path target = dir_ / "artifact" / "app.zip";

  auto started = std::chrono::steady_clock::now();
  auto silent = download_to_file(http, server_.url("/silent.zip"), target);
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().to_string().starts_with("Network error: Failed to download from '" + server_.url("/silent.zip") +
                                                     "': Operation timed out after"))
      << silent.error().to_string();

  auto slow = download_to_file(http, server_.url("/slow-body.zip"), target);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().to_string().starts_with("Network error: Failed to read response from '" + server_.url("/slow-body.zip") +
                                                   "': Operation timed out after"))
      << slow.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(artifact_files().empty());
}

TEST_F(DownloaderTest, StopRequestEndsTransfer) {
  server_.route("/slow-body.zip", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc", true});
  auto http = client(20s);
  std::stop_source stop;
  RequestOptions options;
  options.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = download_to_file(http, server_.url("/slow-body.zip"), dir_ / "artifact" / "app.zip", options);
  stopper.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "Network error: Failed to read response from '" + server_.url("/slow-body.zip") + "': the transfer was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(artifact_files().empty());
}

// ---- Download queue ----

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Threads of this process named as the queue names its own.
std::size_t download_threads() {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "orvanta-dl") ++count;
  }
  return count;
}

// Jobs that download from the peer and note how they ended.
class QueueTest : public DownloaderTest {
 protected:
  void SetUp() override {
    DownloaderTest::SetUp();
    // A head and a few body bytes, then silence: each transfer holds a partial file.
    server_.route("/stall.tar.gz", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial", true});
    server_.route("/ok.tar.gz", {http_answer(200, "OK", "data"), false});
  }

  DownloadQueue::Job job(const std::string& path, const std::string& file) {
    return [this, path, file](std::stop_token stop) {
      RequestOptions options;
      options.stop = std::move(stop);
      auto result = download_to_file(client(300s), server_.url(path), dir_ / "artifact" / file, options);
      std::lock_guard lock(mutex_);
      outcomes_.push_back(result.ok() ? "ok" : result.error().to_string());
    };
  }

  std::vector<std::string> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

  std::mutex mutex_;
  std::vector<std::string> outcomes_;
};

TEST_F(QueueTest, RunsAtMostItsLimitAndAbortEndsEveryTransferWithoutPartialFiles) {
  DownloadQueue queue(3);
  for (int i = 0; i < 8; ++i) queue.submit(job("/stall.tar.gz", "a" + std::to_string(i) + ".tar.gz"));
  ASSERT_TRUE(eventually([&] { return server_.requests().size() == 3 && artifact_files().size() == 3; }))
      << server_.requests().size();
  EXPECT_EQ(queue.running(), 3u);
  EXPECT_EQ(queue.waiting(), 5u);
  EXPECT_EQ(download_threads(), 3u);

  queue.abort_all();
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 8; })) << outcomes().size();
  for (const auto& outcome : outcomes()) EXPECT_TRUE(outcome.ends_with("the transfer was cancelled")) << outcome;
  // The queued transfers never reached the server, and no partial file stays.
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_TRUE(artifact_files().empty());
  EXPECT_TRUE(eventually([] { return download_threads() == 0; }));

  // An abort ends what was there; later jobs run normally.
  queue.submit(job("/ok.tar.gz", "ok.tar.gz"));
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 9; }));
  EXPECT_EQ(outcomes().back(), "ok");
  EXPECT_EQ(artifact_files(), std::vector<std::string>{"ok.tar.gz"});
}

TEST_F(QueueTest, DestroyingTheQueueEndsItsTransfers) {
  auto queue = std::make_unique<DownloadQueue>(2);
  for (int i = 0; i < 4; ++i) queue->submit(job("/stall.tar.gz", "b" + std::to_string(i) + ".tar.gz"));
  ASSERT_TRUE(eventually([&] { return artifact_files().size() == 2; }));
  queue.reset();
  EXPECT_EQ(outcomes().size(), 4u);
  EXPECT_TRUE(artifact_files().empty());
  // A joined thread can stay listed under /proc for a moment while the kernel finishes its exit.
  EXPECT_TRUE(eventually([] { return download_threads() == 0; }));
}

TEST_F(DownloaderTest, ReplacesExistingFile) {
  server_.route("/app.zip", {http_answer(200, "OK", "new"), false});
  const fs::path target = dir_ / "artifact" / "app.zip";
  std::ofstream(target) << "old contents";
  ASSERT_TRUE(download_to_file(client(), server_.url("/app.zip"), target).ok());
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

TEST_F(DownloaderTest, LocalWriteFailureIsBareSystemText) {
  server_.route("/app.zip", {http_answer(200, "OK", "data"), false});
  auto result = download_to_file(client(), server_.url("/app.zip"), dir_ / "no-such-dir" / "app.zip");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), OrchestratorError::Kind::Io);
  EXPECT_EQ(download_failure_text(result.error()), "No such file or directory (os error 2)");
}

TEST_F(DownloaderTest, SendsNoHeadersOfItsOwnUnlessGiven) {
  server_.route("/m.json", {http_answer(200, "OK", "{}"), false});
  ASSERT_TRUE(http_get(client(), server_.url("/m.json")).ok());
  HttpClientOptions options;
  options.timeout = 5s;
  options.user_agent = "orvanta-test/1";
  auto with_agent = create_http_client(options);
  ASSERT_TRUE(with_agent.ok());
  ASSERT_TRUE(http_get(*with_agent, server_.url("/m.json")).ok());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("User-Agent"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("User-Agent: orvanta-test/1\r\n"), std::string::npos) << requests[1];
}

TEST_F(DownloaderTest, FetchTextDecodesByCharset) {
  server_.route("/latin1.yaml", {http_answer(200, "OK", "name: caf\xe9\n", "Content-Type: text/yaml; charset=\"ISO-8859-1\"\r\n"), false});
  server_.route("/plain.yaml", {http_answer(200, "OK", "a: \xff\n", "Content-Type: text/yaml\r\n"), false});
  server_.route("/bom.json", {http_answer(200, "OK", "\xEF\xBB\xBF{}", "Content-Type: application/json; charset=utf-8\r\n"), false});
  server_.route("/unknown.json", {http_answer(200, "OK", "{\"a\":\"\xc3\xa9\"}", "Content-Type: application/json; charset=x-nonsense\r\n"), false});
  // A byte-order mark names the encoding, also against the charset of the Content-Type.
  const std::string utf16le("\xFF\xFE{\0}\0\xE9\0", 8);
  const std::string utf16be("\xFE\xFF\0{\0}", 6);
  server_.route("/utf16le.json", {http_answer(200, "OK", utf16le, "Content-Type: application/json\r\n"), false});
  server_.route("/utf16be.json", {http_answer(200, "OK", utf16be, "Content-Type: application/json; charset=utf-8\r\n"), false});
  server_.route("/bom-latin1.json", {http_answer(200, "OK", "\xEF\xBB\xBF\xc3\xa9", "Content-Type: text/plain; charset=ISO-8859-1\r\n"), false});
  server_.route("/huge.json", {http_answer(200, "OK", std::string(kManifestBodyLimit + 1, ' ')), false});
  server_.route("/gone.json", {http_answer(404, "Gone Fishing", ""), false});

  auto http = client(3s);
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"/latin1.yaml", "name: caf\xc3\xa9\n"},
      {"/plain.yaml", "a: \xef\xbf\xbd\n"},
      {"/bom.json", "{}"},
      {"/unknown.json", "{\"a\":\"\xc3\xa9\"}"},
      {"/utf16le.json", "{}\xc3\xa9"},
      {"/utf16be.json", "{}"},
      {"/bom-latin1.json", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto text = fetch_text(http, server_.url(c.path));
    ASSERT_TRUE(text.ok()) << c.path << ": " << text.error().to_string();
    EXPECT_EQ(*text, c.text) << c.path;
  }
  auto huge = fetch_text(http, server_.url("/huge.json"));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().to_string(), "Network error: Failed to read response from '" + server_.url("/huge.json") +
                                          "': response body exceeds the limit of 10485760 bytes");
  auto gone = fetch_text(http, server_.url("/gone.json"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(), "Network error: HTTP 404 Not Found from '" + server_.url("/gone.json") + "'");
}

TEST_F(DownloaderTest, ResponseCarriesHeadersOfFinalAnswer) {
  server_.route("/a", {redirect_to(307, "/b"), false});
  server_.route("/b", {http_answer(200, "OK", "body", "Content-Type: text/plain\r\nX-Thing: 1\r\n"), false});
  auto response = http_get(client(), server_.url("/a"));
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->effective_url, server_.url("/b"));
  EXPECT_EQ(response->content_type, "text/plain");
  ASSERT_NE(response->header("x-thing"), nullptr);
  EXPECT_EQ(*response->header("x-thing"), "1");
  EXPECT_EQ(response->header("location"), nullptr);
  EXPECT_EQ(response->body, "body");
}

TEST_F(DownloaderTest, SecretsStayOutOfLogsAndPasswordsOutOfErrors) {
  logging::set_level(spdlog::level::debug);
  logging::Capture capture;
  server_.route("/missing.zip", {http_answer(404, "Not Found", ""), false});
  const std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/missing.zip?token=t0ken";
  auto result = download_to_file(client(), url, dir_ / "artifact" / "app.zip");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Network error: HTTP 404 Not Found from 'http://user:***@127.0.0.1:" +
                                            std::to_string(server_.port()) + "/missing.zip?token=t0ken'");
  EXPECT_FALSE(capture.records().empty());
  EXPECT_FALSE(capture.mentions("s3cret"));
  EXPECT_FALSE(capture.mentions("t0ken"));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0].find("Authorization: Basic"), std::string::npos);
}

TEST(DownloaderTexts, RedactUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/a/b.zip", "https://example.com/a/b.zip"},
      {"https://u:p@example.com/b.zip?sig=abc#frag", "https://***@example.com/b.zip?***"},
      {"http://token@example.com:8080/x", "http://***@example.com:8080/x"},
      {"not a url?secret=1", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url(url), shown) << url;
}

TEST(DownloaderTexts, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

// TLS peers: a self-signed certificate made for 127.0.0.1 in the test's directory.
class TlsTest : public DownloaderTest {
 protected:
  void SetUp() override {
    DownloaderTest::SetUp();
    ChildProcess req({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
              dir_);
    ASSERT_TRUE(req.started());
    ASSERT_EQ(req.wait(), 0);
  }

  static std::string port_of(const std::optional<std::string>& line) {
    if (!line) return "";
    return line->substr(line->rfind(':') + 1);
  }
};

TEST_F(TlsTest, UntrustedCertificateIsRefused) {
  std::ofstream(dir_ / "app.zip") << "zipbytes";
  ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem", "-key", "key.pem", "-WWW"}, dir_);
  auto port = port_of(server.line_starting("ACCEPT"));
  ASSERT_FALSE(port.empty());
  const std::string url = "https://127.0.0.1:" + port + "/app.zip";

  auto refused = download_to_file(client(), url, dir_ / "artifact" / "app.zip");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().to_string().starts_with("Network error: Failed to download from '" + url + "': "))
      << refused.error().to_string();
  EXPECT_NE(refused.error().to_string().find("certificate"), std::string::npos) << refused.error().to_string();
  EXPECT_TRUE(artifact_files().empty());

  // The same peer is accepted once its certificate is trusted: the refusal was the check.
  HttpClientOptions options;
  options.timeout = 10s;
  options.ca_file = dir_ / "cert.pem";
  auto trusting = create_http_client(options);
  ASSERT_TRUE(trusting.ok());
  auto fetched = http_get(*trusting, url);
  ASSERT_TRUE(fetched.ok()) << fetched.error().to_string();
  EXPECT_NE(fetched->body.find("zipbytes"), std::string::npos);
}

TEST_F(TlsTest, HttpsMayNotRedirectToHttp) {
  server_.route("/app.zip", {http_answer(200, "OK", "plain"), false});
  const char* script = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(302)
        self.send_header('Location', sys.argv[1])
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain('cert.pem', 'key.pem')
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print('PORT', srv.server_address[1], flush=True)
srv.serve_forever()
)";
  ChildProcess server({"python3", "-c", script, server_.url("/app.zip")}, dir_);
  auto line = server.line_starting("PORT ");
  ASSERT_TRUE(line.has_value());
  const std::string url = "https://127.0.0.1:" + line->substr(5) + "/app.zip";

  HttpClientOptions options;
  options.timeout = 10s;
  options.ca_file = dir_ / "cert.pem";
  auto http = create_http_client(options);
  ASSERT_TRUE(http.ok());
  auto result = download_to_file(*http, url, dir_ / "artifact" / "app.zip");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Network error: Failed to download from '" + url + "': redirect from https to http refused");
  EXPECT_TRUE(server_.requests().empty()) << "the plain-http target was contacted";
  EXPECT_TRUE(artifact_files().empty());
}

}  // namespace
}  // namespace orvanta
