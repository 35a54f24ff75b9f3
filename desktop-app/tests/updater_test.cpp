// The updater against signatures made here with libsodium in minisign's formats, a feed served by
// an in-memory transport, and real files for the install step.
#include "updater.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "minisign.h"

namespace orvanta::desktop {
namespace {

namespace fs = std::filesystem;

// Standard base64 with padding. libsodium's length counts the closing NUL, and the buffer must
// have room for it: 42 bytes give 56 characters, so 57 are allocated and the string is then cut to
// 56.
std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair made the way minisign makes one.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string id;  // 8 bytes

  // sodium_init returns 1 when the library is already set up, which happens from the second key
  // on, so only a negative result is a failure.
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    id.resize(8);
    // The id is random and not derived from the key, so two test keys differ in both, and a test
    // can pair one key's id with another key's signature.
    randombytes_buf(id.data(), id.size());
  }

  // The key line packs the 2-byte algorithm mark, the 8-byte id and the 32-byte public key: 42
  // bytes, or 56 base64 characters.
  std::string key_line() const { return b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), 32)); }
  // The form the application's configuration holds: base64 of the two-line key file.
  std::string config_text() const {
    // key_id_hex takes a byte array, so the id is copied out of its string first.
    std::array<std::uint8_t, 8> raw_id{};
    std::copy(id.begin(), id.end(), raw_id.begin());
    return b64("untrusted comment: minisign public key: " + minisign::key_id_hex(raw_id) + "\n" + key_line() + "\n");
  }

  // Returns the bare 64-byte Ed25519 signature. Its length is fixed, so the length output is
  // passed as null.
  std::string sign_raw(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // The signature file for `data`; `signer_id` lets a test claim another key's id.
  std::string signature_file(const std::string& data, bool prehashed = true, std::string signer_id = {},
                             std::string comment = "timestamp:1766000000\tfile:orvanta-desktop") const {
    // An empty id means the key's own. Only the impostor cases pass another one.
    if (signer_id.empty()) signer_id = id;
    std::string signed_part = data;
    // In the prehashed form the signature covers the 64-byte unkeyed BLAKE2b hash instead of the
    // data. The verifier learns which form to check from the mark written below, "ED" for hashed
    // and "Ed" for plain, so mark and input must change together.
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      signed_part.assign(reinterpret_cast<const char*>(hash), sizeof hash);
    }
    std::string sig = sign_raw(signed_part);
    // The second signature covers the first one's 64 raw bytes followed by the trusted comment.
    // That ties the comment to this signature, so it can't be edited or moved to another file.
    std::string global = sign_raw(sig + comment);
    // The signature line holds 2 + 8 + 64 = 74 bytes, which is 100 base64 characters. The mark and
    // the id in it are not covered by either signature.
    return "untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + signer_id + sig) +
           "\ntrusted comment: " + comment + "\n" + b64(global) + "\n";
  }
};

TEST(Minisign, VerifiesBothAlgorithmsAndEveryKeyForm) {
  TestKey key;
  const std::string data = "the new program\n";
  // The three forms are base64 of the whole key file, the bare key line, and the key file as plain
  // text.
  for (const std::string& key_text :
       {key.config_text(), key.key_line(), "untrusted comment: k\n" + key.key_line() + "\n"}) {
    auto parsed = minisign::parse_public_key(key_text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    for (bool prehashed : {true, false}) {
      // The signature file is wrapped in base64 here, as a feed carries it. The next test hands
      // over the plain text, so parse_signature has to accept both.
      auto sig = minisign::parse_signature(b64(key.signature_file(data, prehashed)));
      ASSERT_TRUE(sig.ok()) << sig.error();
      EXPECT_EQ(sig->prehashed, prehashed);
      EXPECT_TRUE(minisign::verify(*parsed, *sig, data).ok());
    }
  }
  EXPECT_EQ(key.config_text().size(), 152u);
}

TEST(Minisign, RefusesTamperedDataForeignKeysAndForgedComments) {
  TestKey key;
  TestKey other;
  const std::string data = "the new program\n";
  auto pub = minisign::parse_public_key(key.config_text()).value();

  // The key id still matches, so this gets past the id check and fails on the signature of the
  // changed data.
  auto tampered = minisign::verify(pub, minisign::parse_signature(key.signature_file(data)).value(), data + "x");
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error(), "signature verification failed");

  // The foreign id is caught first, with its own message, so a wrong key can be told from damaged
  // data.
  auto foreign = minisign::verify(pub, minisign::parse_signature(other.signature_file(data)).value(), data);
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().find("does not match the public key id"), std::string::npos) << foreign.error();

  // Another key claiming our key id: the id check passes, the signature does not.
  auto impostor = minisign::verify(pub, minisign::parse_signature(other.signature_file(data, true, key.id)).value(), data);
  ASSERT_FALSE(impostor.ok());
  EXPECT_EQ(impostor.error(), "signature verification failed");

  // The comment is changed after parsing, while the data and its signature stay intact. Only the
  // check of the second signature can notice it.
  auto sig = minisign::parse_signature(key.signature_file(data)).value();
  sig.trusted_comment += " (edited)";
  auto forged = minisign::verify(pub, sig, data);
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error(), "trusted comment verification failed");

  EXPECT_FALSE(minisign::parse_public_key("not a key").ok());
  // AAAA decodes to three bytes, far short of the 74 a signature line needs, and the trusted
  // comment is absent as well.
  EXPECT_FALSE(minisign::parse_signature("untrusted comment: x\nAAAA\n").ok());
}

// order is the sign of a against b, so 1 means a is newer. Numbers compare as numbers (1.10.0 is
// above 1.9.0, beta.10 above beta.2), a pre-release ranks below its release, build metadata
// doesn't count, and a leading v is allowed.
TEST(Versions, OrderLikeSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  for (const Case& c : std::initializer_list<Case>{{"1.1.2", "1.1.1", 1},
                                                   {"1.1.1", "1.1.1", 0},
                                                   {"v1.2.0", "1.1.9", 1},
                                                   {"1.10.0", "1.9.0", 1},
                                                   {"1.1.1-beta.2", "1.1.1", -1},
                                                   {"1.1.1-beta.10", "1.1.1-beta.2", 1},
                                                   {"1.1.1+build5", "1.1.1", 0},
                                                   {"0.9.9", "1.1.1", -1}}) {
    auto order = compare_versions(c.a, c.b);
    ASSERT_TRUE(order.has_value()) << c.a << " vs " << c.b;
    EXPECT_EQ(*order, c.order) << c.a << " vs " << c.b;
  }
  // Text without three numeric parts gives no order at all, not 0, so it can't pass for an equal
  // version.
  EXPECT_FALSE(compare_versions("1.1", "1.1.1").has_value());
  EXPECT_FALSE(compare_versions("latest", "1.1.1").has_value());
}

// A feed and packages served from memory; records every address asked for.
struct FakeServer {
  std::map<std::string, FetchResult> answers;
  std::vector<std::string> asked;

  // The returned function keeps a pointer to this object, so the server must outlive every updater
  // built on it and must not be moved.
  Fetcher fetcher() {
    return [this](const std::string& url, std::uint64_t max_bytes,
                  const ChunkCallback* on_chunk) -> Result<FetchResult, std::string> {
      // The address is noted before the lookup, so requests that fail are recorded too.
      asked.push_back(url);
      auto it = answers.find(url);
      if (it == answers.end()) return "connection refused: " + url;
      // The limit is checked before the first chunk is reported, so an oversized body yields an
      // error and no progress.
      if (it->second.body.size() > max_bytes) return std::string("too large");
      // Both a null pointer and a pointer to an empty function mean that nobody wants progress.
      if (on_chunk && *on_chunk) {
        // Progress comes in pieces of 7 bytes with the rest last: a 26-byte package is reported as
        // 7, 7, 7 and 5, each time with the total of 26.
        for (std::size_t at = 0; at < it->second.body.size(); at += 7) {
          (*on_chunk)(std::min<std::size_t>(7, it->second.body.size() - at), it->second.body.size());
        }
      }
      return it->second;
    };
  }
};

class UpdaterFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name give each test its own folder, so counting the files in
    // it is meaningful.
    dir_ = fs::temp_directory_path() / ("orvanta-updater-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    program_ = dir_ / "orvanta-desktop";
    std::ofstream(program_) << "old program";
    // The mode is set outright because the umask decides what a new file gets. The install test
    // expects the replaced program to have the same mode.
    fs::permissions(program_, fs::perms(0755));
    // The updater fills the placeholders: linux for the target and config_.arch for the
    // architecture. The result must equal the address used in serve_feed, or the fake server
    // answers that the connection was refused.
    config_.endpoint = "https://updates.test/orvantaapp/desktop/{{target}}_{{arch}}/latest.json";
    config_.public_key = key_.config_text();
    config_.current_version = "1.1.1";
    config_.arch = "x86_64";
    config_.install_path = program_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Serves a feed with a platforms table. Its key joins the parts with a hyphen, linux-x86_64,
  // while the address has an underscore. The signature file is wrapped in base64, which also keeps
  // its line breaks out of the JSON. A second call replaces the first feed.
  void serve_feed(const std::string& version, const std::string& package_url, const std::string& signature) {
    server_.answers["https://updates.test/orvantaapp/desktop/linux_x86_64/latest.json"] = {
        200, "{\"version\":\"" + version + "\",\"notes\":\"n\",\"pub_date\":\"2026-12-01T00:00:00Z\",\"platforms\":" +
                 "{\"linux-x86_64\":{\"url\":\"" + package_url + "\",\"signature\":\"" + b64(signature) + "\"}}}"};
  }

  // Opens the path anew on each call, so it sees the file that a rename put there.
  std::string program_text() const {
    std::ifstream in(program_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TestKey key_;
  FakeServer server_;
  UpdaterConfig config_;
  fs::path dir_;
  fs::path program_;
};

TEST_F(UpdaterFlow, InstallsASignedNewerPackageWithOneRename) {
  const std::string package = "new program, version 1.2.0";
  serve_feed("1.2.0", "https://updates.test/orvanta-desktop-1.2.0", key_.signature_file(package));
  server_.answers["https://updates.test/orvanta-desktop-1.2.0"] = {200, package};
  auto updater = Updater::build(config_, server_.fetcher());
  ASSERT_TRUE(updater.ok()) << updater.error();
  auto update = updater->check();
  ASSERT_TRUE(update.ok()) << update.error();
  // check() has three outcomes: an error, success with an empty optional when there is nothing to
  // install, and success with an update. That is why the update is reached through two
  // dereferences.
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, "1.2.0");
  EXPECT_EQ((*update)->current_version, "1.1.1");

  std::size_t received = 0;
  bool finished = false;
  auto installed = updater->download_and_install(
      **update, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, [&] { finished = true; });
  ASSERT_TRUE(installed.ok()) << installed.error();
  // The callback gets the size of each chunk, not a running total, so the sum must equal the
  // package size.
  EXPECT_EQ(received, package.size());
  EXPECT_TRUE(finished);
  EXPECT_EQ(program_text(), package);
  // The new file has to take over the old one's mode, or the program could no longer be started.
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file is left";
}

// The signature is judged only after the package has been downloaded, so check() still offers the
// update in every case and the refusal comes from download_and_install. The program's text and the
// single file in the folder show that nothing was written.
TEST_F(UpdaterFlow, RefusesBadSignaturesBeforeWritingAnything) {
  const std::string package = "new program";
  // Its random id differs from key_'s, which the second case relies on. The third puts key_'s id
  // on the stranger's signature, so only the signature itself can give it away.
  TestKey stranger;
  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    const char* error;
  };
  std::vector<Case> cases{
      {"tampered package", key_.signature_file(package), package + "!", "signature verification failed"},
      {"wrong key id", stranger.signature_file(package), package, "does not match the public key id"},
      {"foreign key with our id", stranger.signature_file(package, true, key_.id), package,
       "signature verification failed"},
  };
  for (const auto& c : cases) {
    serve_feed("2.0.0", "https://updates.test/pkg", c.signature);
    server_.answers["https://updates.test/pkg"] = {200, c.served};
    auto updater = Updater::build(config_, server_.fetcher()).value();
    auto update = updater.check();
    ASSERT_TRUE(update.ok() && update->has_value()) << c.name;
    auto installed = updater.download_and_install(**update, {}, {});
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << ": " << installed.error();
    EXPECT_EQ(program_text(), "old program") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << c.name;
  }
}

TEST_F(UpdaterFlow, OffersOnlyStrictlyNewerVersions) {
  // The same version, an older one, and a pre-release of the installed version, which ranks below
  // 1.1.1.
  for (const char* version : {"1.1.1", "1.0.9", "1.1.1-rc.1"}) {
    serve_feed(version, "https://updates.test/pkg", key_.signature_file("x"));
    auto update = Updater::build(config_, server_.fetcher()).value().check();
    ASSERT_TRUE(update.ok()) << version << ": " << update.error();
    EXPECT_FALSE(update->has_value()) << version;
  }
  // Handing an older release to the installer directly is refused too.
  UpdateInfo older{"1.1.1", "1.0.0", {}, {}, "https://updates.test/pkg", key_.signature_file("x")};
  // The package is available and its signature is valid, which leaves the version as the reason
  // for the refusal.
  server_.answers["https://updates.test/pkg"] = {200, "x"};
  auto installed = Updater::build(config_, server_.fetcher()).value().download_and_install(older, {}, {});
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(program_text(), "old program");
}

TEST_F(UpdaterFlow, SpeaksOnlyHttps) {
  auto plain_feed = config_;
  plain_feed.endpoint = "http://updates.test/latest.json";
  // A plain feed address is refused when the updater is built, before any request.
  EXPECT_FALSE(Updater::build(plain_feed, server_.fetcher()).ok());

  serve_feed("2.0.0", "http://updates.test/pkg", key_.signature_file("x"));
  // The package is really there, so fetching it would succeed and leave its address in asked. The
  // loop below shows that check() stopped before that.
  server_.answers["http://updates.test/pkg"] = {200, "x"};
  auto update = Updater::build(config_, server_.fetcher()).value().check();
  ASSERT_FALSE(update.ok());
  EXPECT_NE(update.error().find("non-https"), std::string::npos) << update.error();
  for (const auto& url : server_.asked) EXPECT_TRUE(url.starts_with("https://")) << url;

  // The real transport refuses a plain address before connecting.
  auto fetch = https_fetcher(std::chrono::seconds(2));
  auto answer = fetch("http://127.0.0.1:9/latest.json", 100, nullptr);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("non-https"), std::string::npos) << answer.error();
}

TEST_F(UpdaterFlow, NoContentMeansNoUpdateAndFeedErrorsAreTexts) {
  const std::string feed = "https://updates.test/orvantaapp/desktop/linux_x86_64/latest.json";
  // Status 204 is the feed's way of saying there is nothing newer: a success without an update.
  server_.answers[feed] = {204, ""};
  auto none = Updater::build(config_, server_.fetcher()).value().check();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // A server error, cut-off JSON, and a feed without address and signature. The last claims 9.0.0
  // so that it can't be dismissed as not newer. All must be errors, since an empty success would
  // look like being up to date.
  for (const FetchResult& answer : {FetchResult{500, ""}, FetchResult{200, "{"}, FetchResult{200, "{\"version\":\"9.0.0\"}"}}) {
    server_.answers[feed] = answer;
    auto failed = Updater::build(config_, server_.fetcher()).value().check();
    EXPECT_FALSE(failed.ok()) << answer.body;
  }
  auto missing_key = config_;
  missing_key.public_key.clear();
  EXPECT_FALSE(Updater::build(missing_key, server_.fetcher()).ok()) << "without a key the updater stays off";
}

// The real transport against an https server on loopback with a certificate made for the test.
class HttpsUpdate : public UpdaterFlow {
 protected:
  void SetUp() override {
    // The base class goes first because it creates dir_ and fills config_, which the steps below
    // use and partly replace.
    UpdaterFlow::SetUp();
    if (std::system("command -v openssl >/dev/null && command -v python3 >/dev/null") != 0) {
      // Skipping returns from SetUp, but TearDown still runs. The initial null and zero of the
      // server's members tell it that there is nothing to stop.
      GTEST_SKIP() << "openssl or python3 missing";
    }
    // Only this subfolder is served, so the private key and the script next to it stay out of
    // reach of requests.
    site_ = dir_ / "site";
    fs::create_directories(site_ / "orvantaapp" / "desktop" / "linux_x86_64");
    std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                            (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(make_cert.c_str()), 0);
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before Python opens it. Port 0 lets the system pick a free port, which the script prints
    // along with its process id.
    std::ofstream(dir_ / "serve.py")
        << "import http.server, ssl, sys, os\n"
           "root, cert, key = sys.argv[1:4]\n"
           "class H(http.server.SimpleHTTPRequestHandler):\n"
           "    def __init__(self, *a, **k): super().__init__(*a, directory=root, **k)\n"
           "    def log_message(self, *a): pass\n"
           "    def do_GET(self):\n"
           "        if self.path == '/downgrade':\n"
           "            self.send_response(302)\n"
           "            self.send_header('Location', 'http://127.0.0.1:9/pkg')\n"
           "            self.send_header('Content-Length', '0')\n"
           "            self.end_headers()\n"
           "            return\n"
           "        super().do_GET()\n"
           "srv = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
           "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
           "ctx.load_cert_chain(cert, key)\n"
           "srv.socket = ctx.wrap_socket(srv.socket, server_side=True)\n"
           "print(srv.server_address[1], os.getpid(), flush=True)\n"
           "srv.serve_forever()\n";
    // exec replaces the shell that popen starts, so the pipe's child is the Python process itself
    // and pclose waits for that one.
    std::string serve = "exec python3 " + (dir_ / "serve.py").string() + " " + site_.string() + " " +
                        (dir_ / "cert.pem").string() + " " + (dir_ / "key.pem").string();
    server_pipe_ = popen(serve.c_str(), "r");
    ASSERT_NE(server_pipe_, nullptr);
    // This blocks until the script prints its line, which it does after the socket is listening,
    // so no delay or retry is needed. If Python fails to start, the pipe closes and fewer than two
    // numbers are read.
    ASSERT_EQ(fscanf(server_pipe_, "%d %d", &port_, &server_pid_), 2);
    base_ = "https://127.0.0.1:" + std::to_string(port_);
    config_.endpoint = base_ + "/orvantaapp/desktop/{{target}}_{{arch}}/latest.json";
  }
  void TearDown() override {
    // The order matters: the server runs until it is told to stop, so pclose would wait forever
    // without the signal, and the folder goes last because the server reads from it. The id must
    // be above 0, as kill with 0 signals the test's whole process group.
    if (server_pid_ > 0) kill(server_pid_, SIGTERM);
    if (server_pipe_) pclose(server_pipe_);
    UpdaterFlow::TearDown();
  }

  // Writes the flat feed form, with url and signature at the top level instead of in a platforms
  // table. The bytes always go to the file pkg. package_path only changes the address the feed
  // names, which is how a test sends the download to the redirect.
  void publish(const std::string& package, const std::string& package_path) {
    std::ofstream(site_ / "pkg", std::ios::binary) << package;
    std::ofstream(site_ / "orvantaapp" / "desktop" / "linux_x86_64" / "latest.json")
        << "{\"version\":\"1.2.0\",\"url\":\"" << base_ << package_path << "\",\"signature\":\""
        << b64(key_.signature_file(package)) << "\"}";
  }

  fs::path site_;
  FILE* server_pipe_ = nullptr;
  int port_ = 0;
  int server_pid_ = 0;
  std::string base_;
};

TEST_F(HttpsUpdate, DownloadsVerifiesAndInstallsOverTls) {
  const std::string package(100000, 'p');
  publish(package, "/pkg");
  // The test's certificate is self-signed, so it serves as its own authority when passed here.
  auto updater = Updater::build(config_, https_fetcher(std::chrono::seconds(10), dir_ / "cert.pem")).value();
  auto update = updater.check();
  ASSERT_TRUE(update.ok()) << update.error();
  ASSERT_TRUE(update->has_value());
  DownloadProgress progress;
  std::optional<DownloadProgress::Report> last;
  auto installed = updater.download_and_install(
      **update, [&](std::size_t n, std::optional<std::uint64_t> total) {
        // on_chunk returns nothing for most small steps, so the last real report is kept and must
        // be the one for 100%.
        if (auto r = progress.on_chunk(n, total)) last = r;
      }, {});
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(program_text(), package);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->line, "Download progress: 100% (100000/100000)");

  // Without the test's certificate authority the server is not trusted.
  auto untrusted = Updater::build(config_, https_fetcher(std::chrono::seconds(10))).value().check();
  // The failure already comes from fetching the feed, so the package is never requested.
  EXPECT_FALSE(untrusted.ok());
}

TEST_F(HttpsUpdate, RefusesARedirectToPlainHttp) {
  // The signature is valid for the package, so the redirect is the only thing that can make the
  // install fail.
  publish("new program", "/downgrade");
  auto updater = Updater::build(config_, https_fetcher(std::chrono::seconds(10), dir_ / "cert.pem")).value();
  auto update = updater.check();
  ASSERT_TRUE(update.ok() && update->has_value()) << (update.ok() ? "" : update.error());
  auto installed = updater.download_and_install(**update, {}, {});
  ASSERT_FALSE(installed.ok());
  // The message has to name the protocol. A failed connection to the redirect's port would mean
  // that the plain address had been tried.
  EXPECT_NE(installed.error().find("Protocol \"http\""), std::string::npos) << installed.error();
  EXPECT_EQ(program_text(), "old program");
}

TEST(DownloadProgress, ReportsInStepsOfFiveAndAtOneHundred) {
  DownloadProgress progress;
  std::vector<int> reported;
  // Each chunk adds 3%, and a report is due once 5 points have passed since the last one: 3 is
  // silent, 6 reports, 9 is silent, 12 reports. After 96 comes 99, silent, and then 100, which
  // reports although it is only 4 points on.
  for (int sent = 0; sent < 1000; sent += 30) {
    auto report = progress.on_chunk(std::min(30, 1000 - sent), 1000);
    if (report) {
      ASSERT_TRUE(report->event.has_value());
      // The percentage is worked out again from the bytes sent so far, the same sum that progress
      // keeps inside.
      reported.push_back(DownloadProgress::percentage(std::min(sent + 30, 1000), 1000));
    }
  }
  std::vector<int> expected;
  for (int p = 6; p <= 96; p += 6) expected.push_back(p);
  expected.push_back(100);
  EXPECT_EQ(reported, expected);

  DownloadProgress last;
  // 33 chunks of 30 make 990 bytes, so the chunk of 10 that follows completes the 1000.
  for (int i = 0; i < 33; ++i) (void)last.on_chunk(30, 1000);
  auto final_chunk = last.on_chunk(10, 1000);
  ASSERT_TRUE(final_chunk.has_value());
  EXPECT_EQ(final_chunk->line, "Download progress: 100% (1000/1000)");
  EXPECT_EQ(*final_chunk->event, "{\"downloaded\":1000,\"percentage\":100,\"total\":1000}");

  // In floating point 29 / 100 * 100 lands just below 29, and the fraction is cut off, giving 28.
  // Integer arithmetic or rounding would give 29 and change which chunks report.
  EXPECT_EQ(DownloadProgress::percentage(29, 100), 28);
  // Odd totals must not trap or wrap: nothing of nothing is 0, while a zero total with data, or
  // 500%, stops at 255, the top of an unsigned byte.
  EXPECT_EQ(DownloadProgress::percentage(0, 0), 0);
  EXPECT_EQ(DownloadProgress::percentage(1, 0), 255);
  EXPECT_EQ(DownloadProgress::percentage(5000, 1000), 255);

  DownloadProgress unknown;
  // Without a total there is no percentage, so the report has a line with the byte count and no
  // event for the page.
  auto line = unknown.on_chunk(12, std::nullopt);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->line, "Downloaded: 12 bytes");
  EXPECT_FALSE(line->event.has_value());
}

}  // namespace
}  // namespace orvanta::desktop
