/*
 * Checks response compression from the inside out. The first tests call the parts directly:
 * choosing an encoding from the request, deciding whether a response may be compressed, and
 * encoding bytes or a stream. Then the layer is run around a handler without a network. The last
 * group serves a temporary directory over loopback and fetches it with curl, comparing decoded
 * bodies with the files and reading the cache's counters to tell a form that was made from one
 * that was reused. Those tests build their files from seeds, so the expected text can be produced
 * again at any point.
 */
#include "http/compression.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "http/files.h"
#include "http/server.h"
#include "http/support.h"

namespace orvanta::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Adds one header per value, so two arguments give a repeated header whose lines must be weighed
// together.
Headers accept(std::initializer_list<const char*> values) {
  Headers h;
  for (const char* v : values) h.add("accept-encoding", v);
  return h;
}

TEST(Negotiation, PicksTheHighestWeightWithBrBeforeGzipBeforeIdentity) {
  struct Case {
    std::initializer_list<const char*> headers;
    Encoding expected;
  };
  // A coding without a weight counts as 1, and equal weights fall back to the order br, gzip,
  // identity. A weight of 0 rules a coding out, and so does a malformed one: "br;q=1.5,
  // gzip;q=0.1" gives gzip although its weight is small. The star stands for no coding here, and
  // names and the q are matched without regard to case.
  const Case cases[] = {
      {{}, Encoding::Identity},
      {{"gzip, br"}, Encoding::Brotli},
      {{"br, gzip"}, Encoding::Brotli},
      {{"gzip;q=1, br;q=0.5"}, Encoding::Gzip},
      {{"deflate"}, Encoding::Identity},
      {{"br;q=0"}, Encoding::Identity},
      {{"*"}, Encoding::Identity},
      {{"x-gzip"}, Encoding::Gzip},
      {{"GZIP"}, Encoding::Gzip},
      {{"identity, gzip"}, Encoding::Gzip},
      {{"identity;q=1, gzip;q=0.9"}, Encoding::Identity},
      {{"gzip;q=0.5, identity;q=0.5"}, Encoding::Gzip},
      {{"br;q=abc, gzip"}, Encoding::Gzip},
      {{"br;q=1.5, gzip;q=0.1"}, Encoding::Gzip},
      {{"br;q=0.0001, gzip;q=0.2"}, Encoding::Gzip},
      {{"br ; Q=0.9 , gzip ; q=0.8"}, Encoding::Brotli},
      {{"gzip;q=0.2", "br;q=0.3"}, Encoding::Brotli},
      {{"gzip;level=9"}, Encoding::Gzip},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const char* v : c.headers) text += std::string(v) + " | ";
    EXPECT_EQ(negotiate_encoding(accept(c.headers)), c.expected) << text;
  }
  // br and identity tie at 0.7 and keep the fixed order between them; gzip follows with 0.5.
  EXPECT_EQ(accepted_encodings(accept({"gzip;q=0.5, identity;q=0.7, br;q=0.7"})),
            (std::vector<Encoding>{Encoding::Brotli, Encoding::Identity, Encoding::Gzip}));
}

TEST(Eligibility, FollowsEncodingRangeSizeAndContentType) {
  auto make = [](std::string type, std::size_t size) {
    Response r = Response::text(200, std::string(size, 'a'), std::move(type));
    // An empty type in the table stands for a response with no content-type header at all, so the
    // header has to be taken off again.
    if (r.headers.find("content-type")->empty()) r.headers.remove("content-type");
    return r;
  };
  struct Case {
    std::string type;
    std::size_t size;
    bool eligible;
  };
  // The size limit lies between 31 and 32 bytes. Images are refused except for the exact type
  // image/svg+xml; with a parameter added it counts as any other image.
  const Case cases[] = {
      {"application/json", 31, false},
      {"application/json", 32, true},
      {"text/html; charset=utf-8", 100, true},
      {"image/png", 100, false},
      {"image/svg+xml", 100, true},
      {"image/svg+xml; charset=utf-8", 100, false},
      {"application/grpc+proto", 100, false},
      {"text/event-stream", 100, false},
      {"", 100, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compression_eligible(make(c.type, c.size)), c.eligible) << c.type << " " << c.size;
  }
  Response encoded = make("text/plain", 100);
  encoded.headers.add("content-encoding", "br");
  EXPECT_FALSE(compression_eligible(encoded));
  Response ranged = make("text/plain", 100);
  ranged.headers.add("content-range", "bytes 0-99/200");
  EXPECT_FALSE(compression_eligible(ranged));
  Response stream(200);
  // A streamed body does not tell its size, so these 10 bytes pass. Once content-length announces
  // them, the size limit applies and the answer is no.
  stream.body = into_source(std::string(10, 'x'));
  EXPECT_TRUE(compression_eligible(stream));  // unknown size
  stream.headers.add("content-length", "10");
  EXPECT_FALSE(compression_eligible(stream));
}

TEST(Encoders, StreamedOutputDecodesToTheInput) {
  std::string input;
  // The letters step by 15 (7919 modulo 26), so the text repeats every 26 characters and is sure
  // to shrink.
  for (int i = 0; i < 200000; ++i) input += static_cast<char>('a' + (i * 7919) % 26);
  for (Encoding e : {Encoding::Gzip, Encoding::Brotli}) {
    auto source = compress_source(into_source(input), e);
    std::string compressed;
    char buf[1000];
    std::error_code ec;
    while (std::size_t n = source->read(buf, ec)) compressed.append(buf, n);
    // The loop ends when read returns 0; the error code then has to show that this was the end of
    // the data and not a failure.
    ASSERT_FALSE(ec);
    EXPECT_LT(compressed.size(), input.size());
    EXPECT_EQ(decompress_bytes(compressed, e), input) << encoding_token(e);
    EXPECT_EQ(decompress_bytes(compress_bytes(input, e), e), input) << encoding_token(e);
  }
  // Input that cannot be decoded gives an empty optional, not an exception.
  EXPECT_EQ(decompress_bytes("not gzip", Encoding::Gzip), std::nullopt);
}

// Sends one request through the compression layer around a handler that answers with the given
// response, without a server.
Response run_layer(Response inner, Headers request_headers) {
  asio::io_context io;
  // The shared pointer keeps the lambda copyable while the response itself is moved. The handler
  // moves it out, so it can answer only once.
  auto shared = std::make_shared<Response>(std::move(inner));
  Handler handler = [shared](Request) -> asio::awaitable<Response> { co_return std::move(*shared); };
  Handler h = wrap(compression_layer(), handler);
  Request req;
  req.headers = std::move(request_headers);
  auto fut = asio::co_spawn(io, h(std::move(req)), asio::use_future);
  // Returns when the coroutine has finished, so the get below does not wait; it hands back the
  // response or rethrows what the coroutine threw.
  io.run();
  return fut.get();
}

TEST(CompressionLayer, CompressesEligibleAnswersAndAlwaysVaries) {
  const std::string text(1000, 'z');
  Response plain = run_layer(Response::text(200, text, "text/plain"), {});
  // Even an uncompressed answer must carry vary when another request could get it compressed, or a
  // shared cache would hand one client's form to another.
  EXPECT_EQ(plain.headers.all("vary"), (std::vector<std::string_view>{"accept-encoding"}));
  EXPECT_FALSE(plain.headers.contains("content-encoding"));
  EXPECT_EQ(std::get<std::string>(plain.body), text);

  Response with_vary = Response::text(200, text, "text/plain");
  with_vary.headers.add("vary", "origin");
  with_vary.headers.add("accept-ranges", "bytes");
  Response br = run_layer(std::move(with_vary), accept({"gzip, br"}));
  EXPECT_EQ(br.headers.all("vary"), (std::vector<std::string_view>{"origin", "accept-encoding"}));
  EXPECT_EQ(*br.headers.find("content-encoding"), "br");
  // Byte ranges offered for the plain text would not fit the compressed bytes, so the offer is
  // withdrawn along with the encoding.
  EXPECT_FALSE(br.headers.contains("accept-ranges"));
  EXPECT_EQ(decompress_bytes(std::get<std::string>(br.body), Encoding::Brotli), text);

  // Two bytes are below the size limit. Such an answer is the same for every client, so it gets no
  // vary header.
  Response small = run_layer(Response::text(200, "{}", "application/json"), accept({"gzip"}));
  EXPECT_FALSE(small.headers.contains("vary"));
  EXPECT_EQ(std::get<std::string>(small.body), "{}");
}

// Text that compresses like script source, different for every seed.
std::string script_text(std::size_t size, unsigned seed) {
  static const char* const words[] = {"function", "return", "const", "value", "index", "length", "push",
                                      "Promise", "await", "options", "element", "handler", "response"};
  std::string out;
  // Unsigned arithmetic wraps, so the same size and seed give the same text on each call. Tests
  // rely on this to rebuild the expected content.
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x = x * 1664525u + 1013904223u;
    // The choices use higher bits of x, because the lowest bits of such a generator repeat after a
    // few steps.
    out += words[(x >> 8) % 13];
    out += (x >> 20) % 5 == 0 ? ";\n" : ".";
    out += std::to_string((x >> 12) % 1000);
  }
  // The loop runs past the target by part of a word, and the cut makes the size exact. Texts of
  // equal size from different seeds are what the tests for changed files need.
  out.resize(size);
  return out;
}

// Writes `content` over the start of the file without truncating it (same inode), then sets
// its modification time to `mtime` seconds since the epoch (0: leave it).
void rewrite_in_place(const std::filesystem::path& path, const std::string& content, std::time_t mtime = 0) {
  // Without O_TRUNC, content shorter than the file would leave the old tail in place, so callers
  // pass content at least as long as what is there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  if (mtime != 0) {
    // The first entry is the access time, the second the modification time. The change time cannot
    // be set this way; the system moves it to the present.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
  }
  ::close(fd);
}

// Gives whole seconds; the fraction is dropped.
std::time_t mtime_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// Waits until the file system's clock has moved past the file's last change, so that the next
// change gets a change time of its own.
void wait_past_last_change(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  for (;;) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // The comparison is strict: with equal times the next write could still get the same change
    // time as the last one.
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) return;
    std::this_thread::sleep_for(1ms);
  }
}

// A directory served with the compression filter over a real server on loopback, with a cache
// of its own; curl (built with zlib and brotli) decodes the answers.
class CompressedFilesTest : public ::testing::Test {
 protected:
  // Call once per test, before the first fetch. Files may be written before or after it, since the
  // directory is read per request. A failed bind leaves server_ empty, which TearDown allows for.
  void start(CompressedFormCache::Limits limits) {
    // Kept as a member as well as given to the filter, so that a test can read the counters of the
    // very cache that serves its requests.
    cache_ = std::make_shared<CompressedFormCache>(limits);
    Router router;
    router.sync_fallback(serve_dir_sync({.root = dir_.path()}));
    router.filter(compression_filter({.form_cache = cache_}));
    // Port 0 lets the system pick a free one; url() asks the server which it was.
    auto bound = Server::bind(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                              std::make_shared<const Handler>(std::move(router).build()));
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    server_ = bound.value();
    task_ = async::spawn(runtime_.executor(), server_->run());
  }
  void TearDown() override {
    if (server_) {
      // The shutdown has to come before the wait, since run() is still going and the task would
      // not end by itself within the five seconds.
      server_->shutdown();
      runtime_.block_on(task_.join_for(5s));
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port()) + path;
  }

  struct Answer {
    std::string encoding;  // content-encoding, "" when none
    std::string body;      // decoded
  };
  // Fetches the paths on one connection (curl reuses it), each decoded; `connects` receives
  // curl's count of new connections per transfer.
  std::vector<Answer> fetch(const std::vector<std::string>& paths, const std::string& coding,
                            const std::string& protocol = "--http1.1", std::string* connects = nullptr) {
    // The --compressed option makes curl decode the body, and the explicit header takes the place
    // of the list curl would send, so that only the coding under test is offered. The -w format
    // prints one line per transfer, such as "1|gzip".
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", protocol, "--compressed", "-H",
                                     "Accept-Encoding: " + coding, "-w", "%{num_connects}|%header{content-encoding}\\n"};
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Every URL gets its own output file, b0, b1 and so on, in the order of the paths.
      argv.insert(argv.end(), {"-o", (out_.path() / ("b" + std::to_string(i))).string(), url(paths[i])});
    }
    auto r = test::run_command(argv, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Answer> answers;
    std::istringstream lines(r.out);
    std::string line;
    if (connects) connects->clear();
    // Stops early if curl printed fewer lines than there are paths, so the result can be shorter
    // than the request.
    for (std::size_t i = 0; i < paths.size() && std::getline(lines, line); ++i) {
      auto bar = line.find('|');
      if (connects) *connects += line.substr(0, bar) + " ";
      std::ifstream body(out_.path() / ("b" + std::to_string(i)), std::ios::binary);
      answers.push_back({line.substr(bar + 1), std::string(std::istreambuf_iterator<char>(body), {})});
    }
    return answers;
  }
  Answer fetch_one(const std::string& path, const std::string& coding) { return fetch({path}, coding).at(0); }

  // With no settling time a form can be kept right after its file was written, which tests that
  // count cache hits depend on.
  static CompressedFormCache::Limits settled_at_once() {
    CompressedFormCache::Limits limits;
    limits.settle = 0s;
    return limits;
  }

  test::TempDir dir_;
  test::TempDir out_;
  // Declared before the server and the task, and so destroyed after them: both still need its
  // threads while they are being taken down.
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .io_loops = 2}};
  std::shared_ptr<CompressedFormCache> cache_;
  std::shared_ptr<Server> server_;
  async::TaskHandle<void> task_;
};

TEST_F(CompressedFilesTest, AnswersDecodeToTheFileOverHttp1AndH2cAndRepeatsCostNoCompression) {
  // A small file, one larger than a write of the server, and one too large to keep, which is
  // compressed while it streams.
  auto limits = settled_at_once();
  // The limit of 256 KiB lies between the 200 KiB file, whose forms are kept, and the 600 KiB one,
  // which is not.
  limits.max_source_bytes = 256 * 1024;
  const std::map<std::string, std::string> files = {
      {"/small.js", script_text(4096, 1)}, {"/medium.js", script_text(200 * 1024, 2)}, {"/large.js", script_text(600 * 1024, 3)}};
  for (const auto& [path, content] : files) dir_.write(path.substr(1), content);
  start(limits);
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const char* coding : {"gzip", "br"}) {
      for (const auto& [path, content] : files) {
        SCOPED_TRACE(std::string(protocol) + " " + coding + " " + path);
        auto a = fetch_one(path, coding);
        EXPECT_EQ(a.encoding, coding);
        // Compares with EXPECT_TRUE so that a failure prints two sizes and not hundreds of
        // kilobytes of text.
        EXPECT_TRUE(a.body == content) << a.body.size() << " bytes, expected " << content.size();
      }
    }
  }
  // Two codings of two keepable files were made once each; every later answer came from the cache.
  auto stats = cache_->stats();
  // The small and medium files are asked for 2 * 2 * 2 = 8 times. The first protocol makes the
  // four forms and the second finds them all; the large file counts neither as a fill nor as a
  // hit.
  EXPECT_EQ(stats.entries, 4u);
  EXPECT_EQ(stats.fills, 4u);
  EXPECT_EQ(stats.hits, 4u);
}

TEST_F(CompressedFilesTest, LaterAnswersOnOneKeepAliveConnectionAreCompleteAndCorrect) {
  auto limits = settled_at_once();
  limits.max_source_bytes = 64 * 1024;  // "stream.js" is compressed while it streams, chunked
  const std::string kept = script_text(8000, 4), streamed = script_text(300 * 1024, 5);
  dir_.write("kept.js", kept);
  dir_.write("stream.js", streamed);
  start(limits);
  for (const char* coding : {"gzip", "br"}) {
    SCOPED_TRACE(coding);
    std::string connects;
    auto answers = fetch({"/kept.js", "/kept.js", "/stream.js", "/stream.js", "/kept.js"}, coding, "--http1.1", &connects);
    // Only the first transfer opened a connection. If an answer's length or chunk framing were
    // wrong, the next answer on the same connection would be damaged or curl would have to connect
    // again.
    EXPECT_EQ(connects, "1 0 0 0 0 ");
    ASSERT_EQ(answers.size(), 5u);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].encoding, coding) << i;
      EXPECT_TRUE(answers[i].body == (i == 2 || i == 3 ? streamed : kept)) << i << ": " << answers[i].body.size() << " bytes";
    }
  }
}

TEST_F(CompressedFilesTest, AFileChangedInPlaceIsNeverAnsweredFromAStaleForm) {
  start(settled_at_once());
  const auto path = dir_.write("app.js", script_text(5000, 6));
  // Puts the file's time well into the past, so that the times set in the steps, ten seconds
  // later, also differ from the time of writing.
  const std::time_t original = mtime_of(path) - 100;
  rewrite_in_place(path, script_text(5000, 6), original);
  struct Step {
    const char* change;
    std::string content;
    std::time_t mtime;  // 0: as the write leaves it
  };
  const Step steps[] = {
      {"same size, new modification time", script_text(5000, 7), original + 10},
      // Size and modification time as in the step before: only the change time tells.
      {"same size, modification time set back", script_text(5000, 8), original + 10},
      {"new size", script_text(7000, 9), 0},
  };
  // Fills the cache with both codings first; without these forms there would be nothing stale to
  // answer from.
  for (const char* coding : {"gzip", "br"}) {
    ASSERT_EQ(fetch_one("/app.js", coding).body, script_text(5000, 6));
  }
  for (const auto& step : steps) {
    // Needed for the second step above all: size and modification time stay the same there, so the
    // change time must differ from that of the write before.
    wait_past_last_change(path);
    rewrite_in_place(path, step.content, step.mtime);
    for (const char* coding : {"gzip", "br"}) {
      SCOPED_TRACE(std::string(step.change) + " " + coding);
      auto a = fetch_one("/app.js", coding);
      EXPECT_EQ(a.encoding, coding);
      EXPECT_TRUE(a.body == step.content) << a.body.size() << " bytes";
    }
  }
}

TEST_F(CompressedFilesTest, AFormOfAFileChangedMomentsAgoIsNotKept) {
  // A second change within the file system's timestamp granularity could leave size and times
  // as they were; so a form is kept only once the file has settled.
  start({});
  const auto path = dir_.write("fresh.js", script_text(5000, 10));
  const std::time_t mtime = mtime_of(path);
  EXPECT_EQ(fetch_one("/fresh.js", "gzip").body, script_text(5000, 10));
  // Same size and same modification second as before, the kind of change that is hardest to
  // notice.
  rewrite_in_place(path, script_text(5000, 11), mtime);
  EXPECT_EQ(fetch_one("/fresh.js", "gzip").body, script_text(5000, 11));
  EXPECT_EQ(cache_->stats().entries, 0u);
  // Both answers had to be compressed, and a fill counts the making of a form whether or not it is
  // kept.
  EXPECT_EQ(cache_->stats().fills, 2u);
}

TEST_F(CompressedFilesTest, TheCacheStaysWithinItsByteBoundLeastRecentlyUsedOutFirst) {
  std::vector<std::string> contents;
  for (unsigned i = 0; i < 6; ++i) {
    contents.push_back(script_text(20000, 20 + i));
    dir_.write("f" + std::to_string(i) + ".js", contents.back());
  }
  // Room for about three forms; a form above the entry limit is answered and not kept.
  const std::size_t form = compress_bytes(contents[0], Encoding::Gzip).size();
  auto limits = settled_at_once();
  // Three and a half forms: the six files have similar forms, so three fit and a fourth pushes one
  // out.
  limits.max_total_bytes = form * 3 + form / 2;
  limits.max_entry_bytes = form * 2;
  // Three times the text of the others, so its form is well above the entry limit of two.
  dir_.write("big.js", script_text(60000, 30));
  start(limits);
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(fetch_one("/f" + std::to_string(i) + ".js", "gzip").body, contents[i]);
  EXPECT_EQ(fetch_one("/big.js", "gzip").body, script_text(60000, 30));
  auto stats = cache_->stats();
  EXPECT_LE(stats.bytes, limits.max_total_bytes);
  EXPECT_EQ(stats.entries, 3u);
  // Six files and the big one each had to be made once. The big form was not stored, so it pushed
  // out none of the others.
  EXPECT_EQ(stats.fills, 7u);
  // The three most recent are kept; the oldest must be made again.
  EXPECT_EQ(fetch_one("/f5.js", "gzip").body, contents[5]);
  EXPECT_EQ(cache_->stats().hits, 1u);
  // The first file was pushed out long ago, which makes this the eighth fill.
  EXPECT_EQ(fetch_one("/f0.js", "gzip").body, contents[0]);
  EXPECT_EQ(cache_->stats().fills, 8u);
}

TEST_F(CompressedFilesTest, PrecompressedSiblingsKeepPrecedence) {
  const std::string text = script_text(5000, 40);
  dir_.write("app.js", text);
  // A sibling with the .br ending is sent as it is to a client that accepts br, so no form has to
  // be made for that answer.
  dir_.write("app.js.br", compress_bytes(text, Encoding::Brotli));
  start(settled_at_once());
  auto a = fetch_one("/app.js", "br");
  EXPECT_EQ(a.encoding, "br");
  EXPECT_EQ(a.body, text);
  EXPECT_EQ(fetch_one("/app.js", "gzip").body, text);
  // Only the gzip answer needed a form of its own.
  EXPECT_EQ(cache_->stats().fills, 1u);
}

}  // namespace
}  // namespace orvanta::http
