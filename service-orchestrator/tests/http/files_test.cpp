/*
 * Exercises static file serving from the bottom up: turning a request path into a relative one,
 * choosing a content type, opening files beneath a root directory, and then the whole directory
 * handler. The handler tests share a fixture that fills a temporary directory with files of known
 * content and modification time, then builds the handler over it. Most requests pass through one
 * helper that runs the handler's coroutine to its end and drains the response body into a string.
 * The concurrency test instead calls the synchronous form of the handler from several threads and
 * reads the returned file descriptors itself.
 */
#include "http/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/support.h"

namespace orvanta::http {
namespace {

namespace asio = boost::asio;

TEST(RequestPaths, DecodeAndRefuseEscapes) {
  struct Case {
    const char* path;
    // Holds nullopt when the path must be refused, which differs from an empty string: "/" is
    // accepted and names the root itself.
    std::optional<std::string> rel;
  };
  // Checks apply to the decoded text, so "%2e%2e", "%2f" and "%5c" are refused just like the plain
  // characters. A backslash counts as a separator: "/a\b" becomes "a/b", while "/..\x" is refused
  // as a climb. A drive prefix, a NUL byte, a broken escape such as "%zz" and bytes that are not
  // valid UTF-8 such as a lone "%ff" also give nullopt.
  const Case cases[] = {
      {"/", ""},
      {"//a//b/", "a/b"},
      {"/a/./b", "a/b"},
      {"/my%20file.txt", "my file.txt"},
      {"/caf%C3%A9", "café"},
      {"/a\\b", "a/b"},
      {"/..", std::nullopt},
      {"/a/../../x", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/..%2f..%2fetc%2fpasswd", std::nullopt},
      {"/..%5c..%5cwindows", std::nullopt},
      {"/..\\x", std::nullopt},
      {"/C:/x", std::nullopt},
      {"/c%3a/x", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%", std::nullopt},
      {"/%ff", std::nullopt},
      {"/%C0%AE%C0%AE/x", std::nullopt},  // overlong ".."
  };
  for (const auto& c : cases) EXPECT_EQ(request_path_to_relative(c.path), c.rel) << c.path;
}

TEST(ContentTypes, ByExtensionInAnyCase) {
  EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("a/b/App.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("x.wasm"), "application/wasm");
  EXPECT_EQ(content_type_for("README"), "application/octet-stream");
  // A leading dot does not start an extension, and in the next case neither does a dot in a
  // directory name, so both get the generic type.
  EXPECT_EQ(content_type_for(".hidden"), "application/octet-stream");
  EXPECT_EQ(content_type_for("dir.d/file"), "application/octet-stream");
}

TEST(RootDir, OpensStayBeneathTheRootWithSymlinksResolved) {
  test::TempDir outside;
  outside.write("secret.txt", "secret");
  test::TempDir dir;
  dir.write("site/a.txt", "a");
  dir.write("site/sub/b.txt", "b");
  const auto site = dir.path() / "site";
  std::filesystem::create_symlink("sub/b.txt", site / "inside-link");
  std::filesystem::create_symlink("/etc/passwd", site / "passwd");
  std::filesystem::create_symlink(outside.path() / "secret.txt", site / "absolute-out");
  // Two steps up from site/ reach the parent of dir, so this link hits the real secret only while
  // both temporary directories share a parent. The target must exist for a refusal to prove
  // anything more than a missing file.
  std::filesystem::create_symlink("../../" + outside.path().filename().string() + "/secret.txt", site / "relative-out");
  std::filesystem::create_directory_symlink(outside.path(), site / "dir-out");
  RootDir root(site);
  struct Case {
    std::string rel;
    bool opens;
  };
  // The empty path opens the root directory itself. "sub/../../site/a.txt" ends at a file inside
  // the root but leaves it on the way, and that alone is enough to refuse it.
  const Case cases[] = {
      {"a.txt", true},     {"sub/b.txt", true},          {"inside-link", true},   {"", true},
      {"passwd", false},   {"absolute-out", false},      {"relative-out", false}, {"dir-out/secret.txt", false},
      {"../a.txt", false}, {"sub/../../site/a.txt", false}, {"missing", false},
  };
  for (const auto& c : cases) {
    int fd = root.open(c.rel);
    EXPECT_EQ(fd >= 0, c.opens) << c.rel << " " << fd;
    if (fd >= 0) {
      // Close-on-exec keeps a served file's descriptor from leaking into programs the process
      // starts.
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      ::close(fd);
    }
  }
}

// A response with its body already read out, so tests can compare the content whether it came from
// memory or from a file.
struct Answer {
  int status;
  Headers headers;
  std::string body;
};

// Runs one request on a private io_context. run() returns once the coroutine has finished, so the
// future is ready by then, and get() rethrows anything the handler threw.
Answer get(const Handler& h, std::string method, std::string target, Headers headers = {}) {
  asio::io_context io;
  Request req;
  req.method_text = method;
  req.method = parse_method(method);
  req.set_target(std::move(target));
  req.headers = std::move(headers);
  auto fut = asio::co_spawn(io, h(std::move(req)), asio::use_future);
  io.run();
  Response r = fut.get();
  Answer a{r.status, r.headers, {}};
  // Status and headers are copied out before the body is moved into a source, which gives string
  // and file bodies the same read interface; a read of zero bytes ends the loop.
  auto source = into_source(std::move(r.body));
  char buf[4096];
  std::error_code ec;
  while (std::size_t n = source->read(buf, ec)) a.body.append(buf, n);
  return a;
}

Headers with(std::initializer_list<std::pair<const char*, std::string>> list) {
  Headers h;
  for (const auto& [k, v] : list) h.add(k, v);
  return h;
}

// GoogleTest builds a new fixture for each test, so a test may replace or delete files without
// affecting the others.
class ServeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("index.html", "<h1>home</h1>");
    dir_.write("docs/index.html", "<h1>docs</h1>");
    // The placeholder makes the directory exist without an index file, the case that must answer
    // 404.
    dir_.write("empty/.keep", "");
    dir_.write("digits.txt", "0123456789");
    dir_.write("app.js", "console.log(1)");
    // The siblings hold marker text instead of compressed data, so the body shows which file was
    // picked.
    dir_.write("app.js.br", "BROTLI");
    dir_.write("app.js.gz", "GZIP");
    // A fixed time in whole seconds, because HTTP dates carry no fractions; the date tests compare
    // against exactly this value.
    mtime_ = 1700000000;
    for (const char* f : {"digits.txt", "app.js", "app.js.br", "app.js.gz", "index.html"}) {
      // The first entry is the access time and the second the modification time, each with zero
      // nanoseconds.
      timespec times[2] = {{mtime_, 0}, {mtime_, 0}};
      ::utimensat(AT_FDCWD, (dir_.path() / f).c_str(), times, 0);
    }
    handler_ = serve_dir({.root = dir_.path()});
  }
  test::TempDir dir_;
  std::time_t mtime_;
  Handler handler_;
};

TEST_F(ServeDirTest, FilesDirectoriesAndMethods) {
  auto file = get(handler_, "GET", "/digits.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "0123456789");
  EXPECT_EQ(*file.headers.find("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*file.headers.find("last-modified"), format_http_date(mtime_));
  EXPECT_EQ(*file.headers.find("accept-ranges"), "bytes");

  EXPECT_EQ(get(handler_, "GET", "/").body, "<h1>home</h1>");
  EXPECT_EQ(get(handler_, "GET", "/docs/").body, "<h1>docs</h1>");
  // A directory asked for without its trailing slash is redirected, since relative links in its
  // index would otherwise resolve against the parent. The query string must survive the redirect.
  auto redirect = get(handler_, "GET", "/docs?x=1");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(*redirect.headers.find("location"), "/docs/?x=1");
  auto sneaky = get(handler_, "GET", "//docs");
  EXPECT_EQ(*sneaky.headers.find("location"), "/docs/");  // never "//docs/", another host
  EXPECT_EQ(get(handler_, "GET", "/empty/").status, 404);
  EXPECT_EQ(get(handler_, "GET", "/missing").status, 404);
  auto post = get(handler_, "POST", "/digits.txt");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(*post.headers.find("allow"), "GET,HEAD");
  EXPECT_EQ(get(handler_, "HEAD", "/digits.txt").status, 200);
}

// A file served once is checked again on every request: a replacement, a symlink leading out
// of the root (for the file or a directory on its path), a removal and a change in place are
// all seen at once.
TEST_F(ServeDirTest, AFileServedBeforeIsLookedUpAgainEveryTime) {
  namespace fs = std::filesystem;
  test::TempDir outside;
  outside.write("secret.txt", "secret");
  outside.write("docs/index.html", "outside docs");
  const auto root = dir_.path();
  // Each change runs just before its request, and the steps build on one another's files, so their
  // order matters. A step with an empty change serves the file once before it is altered.
  struct Step {
    std::string target;
    std::function<void()> change;
    int status;
    std::string body;
  };
  const Step steps[] = {
      {"/digits.txt", [] {}, 200, "0123456789"},
      {"/digits.txt", [&] { dir_.write("new.txt", "replaced"); fs::rename(root / "new.txt", root / "digits.txt"); },
       200, "replaced"},
      {"/digits.txt", [&] { dir_.write("digits.txt", "rewritten in place"); }, 200, "rewritten in place"},
      {"/digits.txt", [&] {
         // The link cannot be created while the name is taken, so the file goes first.
         fs::remove(root / "digits.txt");
         fs::create_symlink(outside.path() / "secret.txt", root / "digits.txt");
       }, 404, ""},
      {"/docs/index.html", [] {}, 200, "<h1>docs</h1>"},
      {"/docs/index.html", [&] {
         // The moved directory still holds the very same index.html, so recognising the file is
         // not enough: the path to it now leaves the root and must answer 404.
         fs::rename(root / "docs", outside.path() / "moved-docs");
         fs::create_directory_symlink(outside.path() / "moved-docs", root / "docs");
       }, 404, ""},
      {"/app.js", [] {}, 200, "console.log(1)"},
      {"/app.js", [&] { fs::remove(root / "app.js"); }, 404, ""},
  };
  for (const auto& step : steps) {
    step.change();
    auto a = get(handler_, "GET", step.target);
    EXPECT_EQ(a.status, step.status) << step.target << " " << step.body;
    if (step.status == 200) {
      EXPECT_EQ(a.body, step.body) << step.target;
    }
  }
}

// Threads serving the same files while one of them is replaced over and over: every answer is
// one whole version of the file, its length matching its bytes.
TEST_F(ServeDirTest, ConcurrentAnswersWhileAFileIsReplaced) {
  // One handler is shared by all four reader threads and called directly, with no io_context.
  SyncHandler files = serve_dir_sync({.root = dir_.path()});
  const std::string versions[] = {"first version", "the second, longer version"};
  std::atomic<bool> stop{false};
  // Readers only count failures; the main thread asserts once after joining them.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        for (const char* target : {"/digits.txt", "/docs/index.html"}) {
          Request req;
          req.method_text = "GET";
          req.set_target(target);
          Response r = files(req);
          if (r.status != 200) continue;  // between unlink and rename nothing is there
          auto* range = std::get_if<FileRange>(&r.body);
          // The buffer takes the announced length, so a length beyond the file's end shows up as a
          // short read and one too small as a cut-off text. pread leaves the descriptor's offset
          // alone, so threads sharing a descriptor cannot disturb each other.
          std::string body(range ? range->length : 0, '\0');
          if (!range || ::pread(range->file->fd(), body.data(), body.size(), 0) != static_cast<ssize_t>(body.size())) {
            ++bad;
            continue;
          }
          // The original digits stay acceptable because a reader may run before the first
          // replacement.
          if (std::string_view(target) == "/digits.txt" && body != "0123456789" && body != versions[0] &&
              body != versions[1]) {
            ++bad;
          }
        }
      }
    });
  }
  // Writing under another name and renaming swaps the whole file in one step; a descriptor opened
  // earlier goes on reading the old content. The last round has i = 199, so versions[1] is what
  // remains.
  for (int i = 0; i < 200; ++i) {
    dir_.write("next.txt", versions[i % 2]);
    std::filesystem::rename(dir_.path() / "next.txt", dir_.path() / "digits.txt");
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  Request req;
  req.method_text = "GET";
  req.set_target("/digits.txt");
  Response last = files(req);
  EXPECT_EQ(std::get<FileRange>(last.body).length, versions[1].size());
}

TEST_F(ServeDirTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // The file has ten bytes, offsets 0 to 9. An end past the file is clamped, so 5-100 gives 5-9,
  // and a suffix longer than the file gives all of it, still as 206. A start at 10 or a suffix of
  // zero selects nothing and answers 416. A reversed range, several ranges or an unknown unit is
  // ignored, and the whole file is sent with 200.
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=3-1", 200, "0123456789", ""},
      {"bytes=0-1,3-4", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto a = get(handler_, "GET", "/digits.txt", with({{"range", c.range}}));
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    const std::string* cr = a.headers.find("content-range");
    EXPECT_EQ(cr ? *cr : "", c.content_range) << c.range;
  }
  // If-Range with the file's date honours the range; any other validator sends it whole.
  EXPECT_EQ(get(handler_, "GET", "/digits.txt",
                with({{"range", "bytes=0-0"}, {"if-range", format_http_date(mtime_)}}))
                .status,
            206);
  EXPECT_EQ(get(handler_, "GET", "/digits.txt", with({{"range", "bytes=0-0"}, {"if-range", "\"etag\""}})).status, 200);
}

TEST_F(ServeDirTest, ConditionalRequests) {
  struct Case {
    const char* header;
    std::time_t when;
    int status;
  };
  // A date equal to the modification time counts as unmodified for both headers: 304 for the
  // first, 200 for the second. One second earlier flips both, to 200 and 412.
  const Case cases[] = {
      {"if-modified-since", mtime_, 304},       {"if-modified-since", mtime_ + 60, 304},
      {"if-modified-since", mtime_ - 1, 200},   {"if-unmodified-since", mtime_, 200},
      {"if-unmodified-since", mtime_ - 1, 412},
  };
  for (const auto& c : cases) {
    auto a = get(handler_, "GET", "/digits.txt", with({{c.header, format_http_date(c.when)}}));
    EXPECT_EQ(a.status, c.status) << c.header << " " << c.when;
    if (c.status != 200) {
      EXPECT_EQ(a.body, "");
    }
  }
  // A date that cannot be parsed is ignored instead of failing the request.
  EXPECT_EQ(get(handler_, "GET", "/digits.txt", with({{"if-modified-since", "garbage"}})).status, 200);
}

TEST_F(ServeDirTest, PrecompressedSiblingsFollowTheClientsPreference) {
  struct Case {
    std::string accept;
    std::string body;
    std::string encoding;
  };
  // At equal weight br wins even when gzip is listed first; "br;q=0.5, gzip" leaves gzip at the
  // default weight of 1, so gzip wins. With no acceptable sibling the plain file is sent without a
  // content-encoding.
  const Case cases[] = {
      {"gzip, br", "BROTLI", "br"},
      {"gzip", "GZIP", "gzip"},
      {"br;q=0.5, gzip", "GZIP", "gzip"},
      {"identity", "console.log(1)", ""},
      {"deflate", "console.log(1)", ""},
      {"", "console.log(1)", ""},
  };
  for (const auto& c : cases) {
    // The empty case sends no Accept-Encoding header at all, not an empty one.
    auto a = get(handler_, "GET", "/app.js", c.accept.empty() ? Headers{} : with({{"accept-encoding", c.accept}}));
    EXPECT_EQ(a.status, 200) << c.accept;
    EXPECT_EQ(a.body, c.body) << c.accept;
    const std::string* enc = a.headers.find("content-encoding");
    EXPECT_EQ(enc ? *enc : "", c.encoding) << c.accept;
    // The type follows the requested name, not the .br or .gz file that supplied the bytes.
    EXPECT_EQ(*a.headers.find("content-type"), "text/javascript; charset=utf-8") << c.accept;
  }
}

}  // namespace
}  // namespace orvanta::http
