#include "manifest/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/http_peer.h"
#include "utils/logging.h"

namespace orvanta::manifest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::http_answer;
using test::HttpPeer;

const std::string kManifest =
    R"({"version":"1.0","source":"https://elsewhere.test/m.json","services":{"web":{"label":"Web","source":"s.zip","type":"static","port":8080}}})";
const std::string kYamlManifest = "version: '2.0'\nservices:\n  api:\n    label: API\n    source: a.zip\n    type: binary\n    binary: api\n";

// ---- Files ---------------------------------------------------------------------------------------

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orvanta-loader-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, std::string_view bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  fs::path dir_;
};

TEST_F(LoaderTest, FileInJsonOrYamlGetsItsPathAsSource) {
  logging::Capture capture;
  const fs::path json = write("m.json", kManifest);
  auto loaded = read_manifest_from_file(json.string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->source, json.string());
  EXPECT_EQ(loaded->services.at("web").name, "web");
  EXPECT_TRUE(capture.contains("orvanta::manifest::manifest", spdlog::level::info, "Loading manifest from file: " + json.string()));

  const fs::path yaml = write("m.yaml", kYamlManifest);
  auto from_yaml = read_manifest_from_file(yaml.string());
  ASSERT_TRUE(from_yaml.ok()) << from_yaml.error().to_string();
  EXPECT_EQ(from_yaml->version, "2.0");
  EXPECT_EQ(from_yaml->source, yaml.string());

  // A relative path is taken against the working directory, and a link to a file is followed.
  fs::create_symlink(json, dir_ / "link.json");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto relative = read_manifest_from_file("link.json");
  fs::current_path(cwd);
  ASSERT_TRUE(relative.ok()) << relative.error().to_string();
  EXPECT_EQ(relative->source, "link.json");
}

TEST_F(LoaderTest, FileFailures) {
  const fs::path missing = dir_ / "missing.json";
  const fs::path fifo = dir_ / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir_ / "big.json";
  {
    std::ofstream out(big);
    out << kManifest;
  }
  fs::resize_file(big, kManifestSizeLimit + 1);  // sparse: cheap to make, refused by size
  const fs::path latin1 = write("latin1.json", "{\"version\":\"caf\xe9\",\"services\":{}}");

  struct Case {
    fs::path path;
    std::string cause;
  };
  const Case cases[] = {
      {missing, "No such file or directory (os error 2)"},
      {dir_, "Is a directory (os error 21)"},
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {big, "file is larger than the limit of 10485760 bytes"},
      {latin1, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto started = std::chrono::steady_clock::now();
    auto loaded = read_manifest_from_file(c.path.string());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), OrchestratorError::Kind::FileSystem);
    EXPECT_EQ(loaded.error().to_string(), "File system error at '" + c.path.string() + "': Failed to read manifest file: " + c.cause);
  }
}

TEST_F(LoaderTest, PathWithNulIsRefusedNotTruncated) {
  const fs::path real = write("m.json", kManifest);
  const std::string path = real.string() + std::string(1, '\0') + ".ignored";
  auto loaded = read_manifest_from_file(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), OrchestratorError::Kind::FileSystem);
  EXPECT_TRUE(loaded.error().message() == "Failed to read manifest file: file name contained an unexpected NUL byte")
      << loaded.error().message();
}

TEST_F(LoaderTest, FileWithUnsafeServiceNamesIsRefused) {
  struct Case {
    std::string document;
    std::string error;
  };
  const Case cases[] = {
      {R"({"version":"1","services":{"../x":{"label":"","source":"s","type":"binary","binary":"b"}}})",
       "Manifest error: Invalid service name '../x': must not contain '/'"},
      {"version: '1'\nservices:\n  a/b:\n    label: ''\n    source: s\n    type: binary\n    binary: b\n",
       "Manifest error: Invalid service name 'a/b': must not contain '/'"},
      {R"({"version":"1","services":{"ok":{"name":"../../etc","label":"","source":"s","type":"binary","binary":"b"}}})",
       "Manifest error: Service 'ok' has name '../../etc', which differs from its key"},
  };
  for (const auto& c : cases) {
    auto loaded = read_manifest_from_file(write("m.txt", c.document).string());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().to_string(), c.error);
  }
}

TEST_F(LoaderTest, FileWithInvalidManifestReportsTheManifestError) {
  auto loaded = read_manifest_from_file(write("m.json", R"({"version":"","services":{}})").string());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().to_string(), "Manifest error: Manifest version cannot be empty");
}

// ---- URLs ----------------------------------------------------------------------------------------

class UrlLoaderTest : public LoaderTest {
 protected:
  HttpPeer peer_;
};

TEST_F(UrlLoaderTest, LoadsJsonAndYamlBodies) {
  peer_.route("/m.json", {http_answer(200, "OK", kManifest, "Content-Type: application/json\r\n")});
  peer_.route("/m.yaml", {http_answer(200, "OK", kYamlManifest, "Content-Type: application/yaml\r\n")});
  peer_.route("/moved", {http_answer(302, "Found", "", "Location: /m.yaml\r\n")});

  logging::Capture capture;
  auto json = read_manifest_from_url(peer_.url("/m.json"));
  ASSERT_TRUE(json.ok()) << json.error().to_string();
  EXPECT_EQ(json->source, peer_.url("/m.json"));
  EXPECT_TRUE(capture.contains("orvanta::manifest::manifest", spdlog::level::info,
                               "Loading manifest from URL: " + peer_.url("/m.json") + " (timeout: 3s)"));

  auto yaml = read_manifest_from_url(peer_.url("/m.yaml"));
  ASSERT_TRUE(yaml.ok()) << yaml.error().to_string();
  EXPECT_EQ(yaml->version, "2.0");

  // After a redirect the source stays the URL that was asked for.
  auto moved = read_manifest_from_url(peer_.url("/moved"));
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  EXPECT_EQ(moved->source, peer_.url("/moved"));
}

TEST_F(UrlLoaderTest, DecodesTheCharsetOfTheContentType) {
  const std::string latin1 = "{\"version\":\"caf\xe9\",\"services\":{}}";
  peer_.route("/latin1", {http_answer(200, "OK", latin1, "Content-Type: application/json; charset=ISO-8859-1\r\n")});
  peer_.route("/utf8", {http_answer(200, "OK", "{\"version\":\"caf\xc3\xa9\",\"services\":{}}", "Content-Type: application/json\r\n")});
  peer_.route("/undeclared", {http_answer(200, "OK", latin1, "Content-Type: application/json\r\n")});
  EXPECT_EQ(read_manifest_from_url(peer_.url("/latin1"))->version, "caf\xc3\xa9");
  EXPECT_EQ(read_manifest_from_url(peer_.url("/utf8"))->version, "caf\xc3\xa9");
  // Without a charset the body is UTF-8, and bytes that are not become U+FFFD.
  EXPECT_EQ(read_manifest_from_url(peer_.url("/undeclared"))->version, "caf\xef\xbf\xbd");
}

TEST_F(UrlLoaderTest, Failures) {
  std::string oversized = "{\"version\":\"1\",\"services\":{},\"pad\":\"" + std::string(kManifestSizeLimit, 'x') + "\"}";
  peer_.route("/missing", {http_answer(404, "Not Found", "nope")});
  peer_.route("/broken", {http_answer(500, "Oops", "boom")});
  peer_.route("/to-file", {http_answer(302, "Found", "", "Location: file:///etc/passwd\r\n")});
  peer_.route("/oversized", {http_answer(200, "OK", oversized)});
  peer_.route("/invalid", {http_answer(200, "OK", R"({"version":"","services":{}})")});
  peer_.route("/unsafe", {http_answer(200, "OK", R"({"version":"1","services":{"a/b":{"label":"","source":"s","type":"binary","binary":"b"}}})")});

  struct Case {
    std::string url;
    OrchestratorError::Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {peer_.url("/missing"), OrchestratorError::Kind::Network, "Network error: HTTP 404 Not Found from '" + peer_.url("/missing") + "'"},
      {peer_.url("/broken"), OrchestratorError::Kind::Network,
       "Network error: HTTP 500 Internal Server Error from '" + peer_.url("/broken") + "'"},
      {peer_.url("/to-file"), OrchestratorError::Kind::Network,
       "Network error: Failed to download from '" + peer_.url("/to-file") +
           "': redirect to a URL with scheme 'file' refused (only http and https)"},
      {peer_.url("/oversized"), OrchestratorError::Kind::Network,
       "Network error: Failed to read response from '" + peer_.url("/oversized") +
           "': response body exceeds the limit of 10485760 bytes"},
      {peer_.url("/invalid"), OrchestratorError::Kind::Manifest, "Manifest error: Manifest version cannot be empty"},
      {peer_.url("/unsafe"), OrchestratorError::Kind::Manifest, "Manifest error: Invalid service name 'a/b': must not contain '/'"},
      {"HTTP://127.0.0.1/m.json", OrchestratorError::Kind::Config, "Configuration error: URL must start with http:// or https://"},
      {"ftp://127.0.0.1/m.json", OrchestratorError::Kind::Config, "Configuration error: URL must start with http:// or https://"},
      {"127.0.0.1/m.json", OrchestratorError::Kind::Config, "Configuration error: URL must start with http:// or https://"},
      {"file:///etc/passwd", OrchestratorError::Kind::Config, "Configuration error: URL must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    logging::Capture capture;
    auto loaded = read_manifest_from_url(c.url);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), c.kind);
    EXPECT_EQ(loaded.error().to_string(), c.error);
    // Logged before any check, so a refused URL is logged too.
    EXPECT_TRUE(capture.contains("orvanta::manifest::manifest", spdlog::level::info,
                                 "Loading manifest from URL: " + c.url + " (timeout: 3s)"));
  }
}

TEST_F(UrlLoaderTest, TimeLimitCoversTheAnswerAndTheBody) {
  peer_.route("/silent", {"", true});
  peer_.route("/stalled-body", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"version\":", true});
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {"/silent", "Network error: Failed to download from '" + peer_.url("/silent") + "': Operation timed out after"},
      {"/stalled-body", "Network error: Failed to read response from '" + peer_.url("/stalled-body") + "': Operation timed out after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    logging::Capture capture;
    auto started = std::chrono::steady_clock::now();
    auto loaded = read_manifest_from_url(peer_.url(c.path), 400ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().to_string().starts_with(c.prefix)) << loaded.error().to_string();
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(capture.contains("orvanta::manifest::manifest", spdlog::level::info,
                                 "Loading manifest from URL: " + peer_.url(c.path) + " (timeout: 400ms)"));
  }
}

TEST_F(UrlLoaderTest, LogLineHidesCredentialsAndQuery) {
  peer_.route("/m.json?token=t0ps3cret", {http_answer(200, "OK", kManifest)});
  const std::string url = "http://reader:s3cret@127.0.0.1:" + peer_.url("/m.json").substr(std::string("http://127.0.0.1:").size()) +
                          "?token=t0ps3cret";
  logging::Capture capture;
  auto loaded = read_manifest_from_url(url);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->source, url);
  bool logged = false;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("t0ps3cret"), std::string::npos) << r.message;
    logged = logged || r.message.starts_with("Loading manifest from URL: http://");
  }
  EXPECT_TRUE(logged);
}

// ---- TLS -------------------------------------------------------------------------------------------

TEST_F(LoaderTest, SelfSignedCertificateIsRefused) {
  const fs::path key = dir_ / "key.pem";
  const fs::path cert = dir_ / "cert.pem";
  const std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0) << make_cert;

  ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.string(), "-key", key.string(), "-www"});
  ASSERT_TRUE(server.started());
  auto accept = server.line_starting("ACCEPT ");
  ASSERT_TRUE(accept.has_value()) << "openssl s_server did not report its port";
  const std::string port = accept->substr(accept->rfind(':') + 1);
  const std::string url = "https://127.0.0.1:" + port + "/m.json";

  auto loaded = read_manifest_from_url(url);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), OrchestratorError::Kind::Network);
  const std::string text = loaded.error().to_string();
  EXPECT_TRUE(text.starts_with("Network error: Failed to download from '" + url + "': ")) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvanta::manifest
