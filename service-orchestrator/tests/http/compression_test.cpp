#include "http/compression.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvanta::http {
namespace {

namespace asio = boost::asio;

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
  EXPECT_EQ(accepted_encodings(accept({"gzip;q=0.5, identity;q=0.7, br;q=0.7"})),
            (std::vector<Encoding>{Encoding::Brotli, Encoding::Identity, Encoding::Gzip}));
}

TEST(Eligibility, FollowsEncodingRangeSizeAndContentType) {
  auto make = [](std::string type, std::size_t size) {
    Response r = Response::text(200, std::string(size, 'a'), std::move(type));
    if (r.headers.find("content-type")->empty()) r.headers.remove("content-type");
    return r;
  };
  struct Case {
    std::string type;
    std::size_t size;
    bool eligible;
  };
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
  stream.body = into_source(std::string(10, 'x'));
  EXPECT_TRUE(compression_eligible(stream));  // unknown size
  stream.headers.add("content-length", "10");
  EXPECT_FALSE(compression_eligible(stream));
}

TEST(Encoders, StreamedOutputDecodesToTheInput) {
  std::string input;
  for (int i = 0; i < 200000; ++i) input += static_cast<char>('a' + (i * 7919) % 26);
  for (Encoding e : {Encoding::Gzip, Encoding::Brotli}) {
    auto source = compress_source(into_source(input), e);
    std::string compressed;
    char buf[1000];
    std::error_code ec;
    while (std::size_t n = source->read(buf, ec)) compressed.append(buf, n);
    ASSERT_FALSE(ec);
    EXPECT_LT(compressed.size(), input.size());
    EXPECT_EQ(decompress_bytes(compressed, e), input) << encoding_token(e);
    EXPECT_EQ(decompress_bytes(compress_bytes(input, e), e), input) << encoding_token(e);
  }
  EXPECT_EQ(decompress_bytes("not gzip", Encoding::Gzip), std::nullopt);
}

Response run_layer(Response inner, Headers request_headers) {
  asio::io_context io;
  auto shared = std::make_shared<Response>(std::move(inner));
  Handler handler = [shared](Request) -> asio::awaitable<Response> { co_return std::move(*shared); };
  Handler h = wrap(compression_layer(), handler);
  Request req;
  req.headers = std::move(request_headers);
  auto fut = asio::co_spawn(io, h(std::move(req)), asio::use_future);
  io.run();
  return fut.get();
}

TEST(CompressionLayer, CompressesEligibleAnswersAndAlwaysVaries) {
  const std::string text(1000, 'z');
  Response plain = run_layer(Response::text(200, text, "text/plain"), {});
  EXPECT_EQ(plain.headers.all("vary"), (std::vector<std::string_view>{"accept-encoding"}));
  EXPECT_FALSE(plain.headers.contains("content-encoding"));
  EXPECT_EQ(std::get<std::string>(plain.body), text);

  Response with_vary = Response::text(200, text, "text/plain");
  with_vary.headers.add("vary", "origin");
  with_vary.headers.add("accept-ranges", "bytes");
  Response br = run_layer(std::move(with_vary), accept({"gzip, br"}));
  EXPECT_EQ(br.headers.all("vary"), (std::vector<std::string_view>{"origin", "accept-encoding"}));
  EXPECT_EQ(*br.headers.find("content-encoding"), "br");
  EXPECT_FALSE(br.headers.contains("accept-ranges"));
  EXPECT_EQ(decompress_bytes(std::get<std::string>(br.body), Encoding::Brotli), text);

  Response small = run_layer(Response::text(200, "{}", "application/json"), accept({"gzip"}));
  EXPECT_FALSE(small.headers.contains("vary"));
  EXPECT_EQ(std::get<std::string>(small.body), "{}");
}

}  // namespace
}  // namespace orvanta::http
