#include "utils/downloader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "utils/logging.h"

extern char** environ;

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An HTTP/1.1 peer on 127.0.0.1 that answers each path with fixed bytes, so that cut bodies,
// stalls and odd redirects can be produced exactly.
class RawServer {
 public:
  struct Reply {
    std::string bytes;   // sent as is
    bool stall = false;  // then keep the connection open, silent, until the server stops
  };

  RawServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
  }

  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int port() const { return port_; }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    auto first_space = head.find(' ');
    auto second_space = head.find(' ', first_space + 1);
    std::string path = first_space == std::string::npos ? "" : head.substr(first_space + 1, second_space - first_space - 1);
    Reply reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
      if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
    }
    std::string_view out = reply.bytes;
    while (!out.empty()) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
    if (reply.stall) {
      std::unique_lock lock(mutex_);
      stopped_.wait_for(lock, 30s, [this] { return stopping_; });
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
};

std::string answer(int code, std::string_view reason, std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

std::string redirect_to(int code, std::string_view location) {
  return answer(code, "Moved", "moved", "Location: " + std::string(location) + "\r\n");
}

// A program run for the length of a test, its standard output read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& cwd) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The first line that starts with `prefix`, within 10 seconds.
  std::optional<std::string> line_starting(std::string_view prefix) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line;
      }
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  bool started() const { return pid_ > 0; }

  // The exit status, waiting at most 10 seconds; -1 when it did not end in time.
  int wait() {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; pid_ > 0 && std::chrono::steady_clock::now() < deadline;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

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
  RawServer server_;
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
  server_.route("/app.zip", {answer(200, "OK", "PK-archive-bytes"), false});
  server_.route("/empty.zip", {answer(200, "OK", ""), false});
  server_.route("/missing.zip", {answer(404, "Nope Not Here", "gone"), false});
  server_.route("/broken.zip", {answer(500, "Oops", "boom"), false});
  server_.route("/odd.zip", {answer(599, "Whatever", ""), false});
  server_.route("/moved.zip", {redirect_to(302, "/app.zip"), false});
  server_.route("/to-file.zip", {redirect_to(302, "file:///etc/passwd"), false});
  server_.route("/to-ftp.zip", {redirect_to(301, "ftp://127.0.0.1/x.zip"), false});
  server_.route("/loop.zip", {redirect_to(302, "/loop.zip"), false});
  server_.route("/not-modified.zip", {answer(304, "Not Modified", ""), false});
  server_.route("/cut.zip", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + std::string(500, 'c'), false});
  server_.route("/big.zip", {answer(200, "OK", big), false});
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

TEST_F(DownloaderTest, ReplacesExistingFile) {
  server_.route("/app.zip", {answer(200, "OK", "new"), false});
  const fs::path target = dir_ / "artifact" / "app.zip";
  std::ofstream(target) << "old contents";
  ASSERT_TRUE(download_to_file(client(), server_.url("/app.zip"), target).ok());
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

TEST_F(DownloaderTest, LocalWriteFailureIsBareSystemText) {
  server_.route("/app.zip", {answer(200, "OK", "data"), false});
  auto result = download_to_file(client(), server_.url("/app.zip"), dir_ / "no-such-dir" / "app.zip");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), OrchestratorError::Kind::Io);
  EXPECT_EQ(download_failure_text(result.error()), "No such file or directory (os error 2)");
}

TEST_F(DownloaderTest, SendsNoHeadersOfItsOwnUnlessGiven) {
  server_.route("/m.json", {answer(200, "OK", "{}"), false});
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
  server_.route("/latin1.yaml", {answer(200, "OK", "name: caf\xe9\n", "Content-Type: text/yaml; charset=\"ISO-8859-1\"\r\n"), false});
  server_.route("/plain.yaml", {answer(200, "OK", "a: \xff\n", "Content-Type: text/yaml\r\n"), false});
  server_.route("/bom.json", {answer(200, "OK", "\xEF\xBB\xBF{}", "Content-Type: application/json; charset=utf-8\r\n"), false});
  server_.route("/unknown.json", {answer(200, "OK", "{\"a\":\"\xc3\xa9\"}", "Content-Type: application/json; charset=x-nonsense\r\n"), false});
  server_.route("/huge.json", {answer(200, "OK", std::string(kManifestBodyLimit + 1, ' ')), false});
  server_.route("/gone.json", {answer(404, "Gone Fishing", ""), false});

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
  server_.route("/b", {answer(200, "OK", "body", "Content-Type: text/plain\r\nX-Thing: 1\r\n"), false});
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
  server_.route("/missing.zip", {answer(404, "Not Found", ""), false});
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
    Child req({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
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
  Child server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem", "-key", "key.pem", "-WWW"}, dir_);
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
  server_.route("/app.zip", {answer(200, "OK", "plain"), false});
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
  Child server({"python3", "-c", script, server_.url("/app.zip")}, dir_);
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
