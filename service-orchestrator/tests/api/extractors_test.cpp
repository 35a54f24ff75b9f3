/*
 * Feeds JSON bodies to the typed reader and to ApiJson, and compares what comes out with fixed
 * values, statuses and texts. The LocationBodies tests call doc::from_json directly and look only
 * at the kind of failure. The ApiJson tests sit one layer higher: they build a request in memory,
 * pass it to from_request and read either the value or the complete error answer. The ApiModels
 * test covers the opposite direction, from response models and a schema to exact JSON text. No
 * server runs here, so a failure points at reading or writing and not at transport.
 */
#include "api/extractors.h"

#include <gtest/gtest.h>

#include "manifest/manifest.h"

namespace orvanta::api {
namespace {

// For a rejected body, data means readable JSON that does not fit the type; syntax stands for
// every other failure category.
enum class Outcome { accepted, data, syntax };

struct BodyCase {
  std::string body;
  Outcome outcome;
  std::string path = {};  // the accepted value
};

// Tests for the data category alone, so a category added to ReadError later would be counted as
// syntax here.
Outcome outcome_of(const Result<SetManifestFromFileRequest, doc::DocError>& r) {
  if (r.ok()) return Outcome::accepted;
  return r.error().category == doc::ReadError::Category::data ? Outcome::data : Outcome::syntax;
}

TEST(LocationBodies, ReadTheObjectAndArrayFormsAndClassifyFailures) {
  const BodyCase cases[] = {
      {R"({"path":"/m.json"})", Outcome::accepted, "/m.json"},
      {R"({"a":[1,{"b":null}],"path":"/m.json","c":true})", Outcome::accepted, "/m.json"},
      {R"(["/m.json"])", Outcome::accepted, "/m.json"},
      {R"({"path":"/m.json"} trailing {{{)", Outcome::accepted, "/m.json"},
      {R"({"path":""})", Outcome::accepted, ""},
      {R"({"path":"a\u00e9\n"})", Outcome::accepted, "a\xC3\xA9\n"},
      {R"({})", Outcome::data},
      {R"({"Path":"/m.json"})", Outcome::data},
      {R"({"path":"a","path":"b"})", Outcome::data},
      {R"({"path":5})", Outcome::data},
      {R"({"path":null})", Outcome::data},
      {R"({"path":["a"]})", Outcome::data},
      {R"({"path":{}})", Outcome::data},
      {R"([])", Outcome::data},
      {R"([5])", Outcome::data},
      {R"("/m.json")", Outcome::data},
      {R"(17)", Outcome::data},
      {R"(null)", Outcome::data},
      {R"(["a","b"])", Outcome::syntax},
      {R"(["a",])", Outcome::syntax},
      {"", Outcome::syntax},
      {"   ", Outcome::syntax},
      {R"({"path":"/m.js)", Outcome::syntax},
      {R"(not json)", Outcome::syntax},
  };
  for (const auto& c : cases) {
    auto r = doc::from_json<SetManifestFromFileRequest>(c.body, doc::JsonMode::body);
    EXPECT_EQ(outcome_of(r), c.outcome) << c.body;
    if (r.ok()) {
      EXPECT_EQ(r.value().path, c.path) << c.body;
    }
  }
  // Here "path" is the unknown member and is skipped, although the sibling request type requires
  // it.
  auto url = doc::from_json<SetManifestFromUrlRequest>(R"({"path":"x","url":"http://h/m"})", doc::JsonMode::body);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value().url, "http://h/m");
}

TEST(LocationBodies, SkipDeeplyNestedDiscardedMembers) {
  // Makes one valid array nested 100 levels deep. It belongs to the unknown member "x", so the
  // reader must get past all of it to reach "path" behind it.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  auto r = doc::from_json<SetManifestFromFileRequest>(R"({"x":)" + deep + R"(,"path":"p"})", doc::JsonMode::body);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().path, "p");
}

// A nullopt content type leaves the header out entirely. The truncated flag is independent of the
// text, so a complete body can be marked as cut off to test the flag alone.
http::Request post(std::optional<std::string> content_type, std::string body, bool truncated = false) {
  http::Request req;
  req.method = http::Method::Post;
  if (content_type) req.headers.add("content-type", *content_type);
  req.body = std::move(body);
  req.body_truncated = truncated;
  return req;
}

// std::get throws when the response holds another kind of body, which fails the calling test.
std::string body_of(const http::Response& r) { return std::get<std::string>(r.body); }

TEST(ApiJson, AnswersFixedStatusesAndTexts) {
  struct Case {
    std::optional<std::string> type;
    std::string body;
    bool truncated;
    int status;  // 0: accepted
    std::string error;
  };
  // The order of the checks shows in the two truncated cases: text/plain gives 415 because the
  // type is judged first, while application/json gets as far as the 400 for the cut body. Accepted
  // types may differ in case, carry parameters or end in "+json"; "application/jsonx" shows that a
  // matching prefix is not enough.
  const Case cases[] = {
      {std::nullopt, R"({"url":"u"})", false, 415, "Content-Type header is required for JSON requests"},
      {"text/plain", R"({"url":"u"})", false, 415, "Content-Type header is required for JSON requests"},
      {"text/json", R"({"url":"u"})", false, 415, "Content-Type header is required for JSON requests"},
      {"application/json\x01", R"({"url":"u"})", false, 415, "Content-Type header is required for JSON requests"},
      {"application/jsonx", R"({"url":"u"})", false, 415, "Content-Type header is required for JSON requests"},
      {"text/plain", R"({"url":"u"})", true, 415, "Content-Type header is required for JSON requests"},
      {"application/json", R"({"url":"u"})", true, 400, "Invalid JSON request"},
      {"application/json", "", false, 400, "Malformed JSON syntax"},
      {"application/json", R"({"url":"u)", false, 400, "Malformed JSON syntax"},
      {"application/json", R"({"url":5})", false, 400, "Failed to set manifest: Invalid manifest format"},
      {"application/json", R"({"url":"u"})", false, 0, ""},
      {"Application/JSON; charset=UTF-8", R"({"url":"u"})", false, 0, ""},
      {"application/problem+json", R"({"url":"u"})", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ApiJson<SetManifestFromUrlRequest>::from_request(post(c.type, c.body, c.truncated));
    if (c.status == 0) {
      ASSERT_TRUE(r.ok()) << c.type.value_or("-") << " " << c.body;
      EXPECT_EQ(r.value().value.url, "u");
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.type.value_or("-") << " " << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.type.value_or("-") << " " << c.body;
    // Plain concatenation gives valid JSON because no error text in the table needs escaping.
    EXPECT_EQ(body_of(r.error()), R"({"error":")" + c.error + R"("})") << c.type.value_or("-") << " " << c.body;
    EXPECT_EQ(*r.error().headers.find("content-type"), "application/json");
  }
}

TEST(ApiJson, ManifestBodiesUseTheSameTexts) {
  // The two bodies differ only in the type of version, number against string, so the refusal can
  // come from nothing else.
  auto bad = ApiJson<manifest::Manifest>::from_request(post("application/json", R"({"version":1,"services":{}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(body_of(bad.error()), R"({"error":"Failed to set manifest: Invalid manifest format"})");
  auto good = ApiJson<manifest::Manifest>::from_request(post("application/json", R"({"version":"1","services":{}})"));
  EXPECT_TRUE(good.ok());
}

TEST(ApiModels, WriteCompactJsonWithOptionalDetailsLeftOut) {
  EXPECT_EQ((ErrorResponse{"boom \"x\"", std::nullopt}.to_json()), R"({"error":"boom \"x\""})");
  EXPECT_EQ((ErrorResponse{"boom", "why"}.to_json()), R"({"error":"boom","details":"why"})");
  EXPECT_EQ(PaginatedResponse<ErrorResponse>{}.to_json(), R"({"data":[],"total":0})");
  // The total is given separately from the data: one entry with a total of 7 is a page of a longer
  // list.
  PaginatedResponse<ErrorResponse> page{{{"a", std::nullopt}}, 7};
  EXPECT_EQ(page.to_json(), R"({"data":[{"error":"a"}],"total":7})");
  EXPECT_EQ(doc::write_schema(paginated_response_schema("LogEntry", std::nullopt)),
            R"({"type":"object","description":"Paginated response wrapper","required":["data","total"],)"
            R"("properties":{"data":{"type":"array","items":{"$ref":"#/components/schemas/LogEntry"},)"
            R"("description":"The actual data"},"total":{"type":"integer",)"
            R"("description":"Total number of items available","minimum":0}}})");
}

}  // namespace
}  // namespace orvanta::api
