/*
 * Checks the building blocks of HTTP messages separately: dates, request targets, header lists and
 * bodies. Dates are formatted and compared with the C library, then parsed from fixed texts; the
 * other tests put values in through the public calls and read them back.
 */
#include "http/message.h"

#include <ctime>

#include <gtest/gtest.h>

namespace orvanta::http {
namespace {

TEST(HttpDate, FormatsImfFixdateAndReadsAllThreeForms) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Agrees with the C library across leap days, centuries and the far future.
  for (std::time_t t = -2208988800; t < 7258118400; t += 86399 * 7 + 3601) {
    // Each step is a week plus 3594 seconds, so the time of day drifts along with the date.
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char expected[40];
    // Day and month names follow the locale, so this comparison relies on the default "C" locale.
    std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_EQ(format_http_date(t), expected) << t;
  }
  struct Case {
    const char* text;
    std::optional<std::time_t> expected;
  };
  // The first three texts name the same instant; the two-digit year 94 must be read as 1994.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_http_date(c.text), c.expected) << c.text;
  }
}

TEST(RequestTarget, SplitsPathAndQueryInEveryTargetForm) {
  struct Case {
    const char* target;
    const char* path;
    std::optional<std::string> query;
  };
  // "/a?" has an empty query, whereas "/a" would have none. Escapes stay undecoded here, and an
  // absolute target loses its host, with an empty path becoming "/".
  const Case cases[] = {
      {"/a/b", "/a/b", std::nullopt},
      {"/a?x=1&y", "/a", "x=1&y"},
      {"/a?", "/a", ""},
      {"/%2e%2e/x", "/%2e%2e/x", std::nullopt},
      {"http://host:80/p/q?z", "/p/q", "z"},
      {"http://host", "/", std::nullopt},
      {"*", "*", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    r.set_target(c.target);
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.original_path, c.path) << c.target;
    EXPECT_EQ(r.query, c.query) << c.target;
  }
}

TEST(Headers, KeepOrderAndReplaceAllOfOneName) {
  Headers h;
  h.add("vary", "origin");
  h.add("x", "1");
  h.add("vary", "accept-encoding");
  EXPECT_EQ(*h.find("vary"), "origin");
  EXPECT_EQ(h.all("vary"), (std::vector<std::string_view>{"origin", "accept-encoding"}));
  h.set("vary", "*");
  EXPECT_EQ(h.all("vary"), (std::vector<std::string_view>{"*"}));
  // The replacement stays ahead of "x", where the first "vary" stood.
  EXPECT_EQ(h.list().front().name, "vary");
  h.remove("x");
  EXPECT_FALSE(h.contains("x"));
  EXPECT_EQ(h.size(), 1u);
}

TEST(Body, SizesAndSourcesOfEveryKind) {
  EXPECT_EQ(body_size(Body(std::string("abc"))), 3u);
  auto source = into_source(Body(std::string(100000, 'x')));
  std::string out;
  // Smaller than the body, so the source must keep its position: 100000 bytes need at least 15
  // reads of up to 7000.
  char buf[7000];
  std::error_code ec;
  while (std::size_t n = source->read(buf, ec)) out.append(buf, n);
  EXPECT_FALSE(ec);
  EXPECT_EQ(out, std::string(100000, 'x'));
  // A streamed body reports no size, so callers cannot count on knowing a length beforehand.
  EXPECT_FALSE(body_size(Body(std::move(source))).has_value());
}

}  // namespace
}  // namespace orvanta::http
