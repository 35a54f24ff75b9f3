/*
 * Drives the service overrides routes over HTTP and checks what they store, reject and pass on to
 * the reconciler. The fixture supplies the server and the orchestrator behind it, so a document
 * posted in one request is read back, or seen in the running manifest, through a later one. The
 * tests go from plain storage to refused bodies and on to the effect on a manifest, which depends
 * on whether the loop has been started first.
 */
#include "api/handlers/service_overrides.h"

#include <gtest/gtest.h>

#include "api/handlers/api_fixture.h"

namespace orvanta::api::handlers {
namespace {

using testing_support::ApiFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OverridesRoutes : public ApiFixture {};

TEST_F(OverridesRoutes, StoreReadAndRemoveTheDocument) {
  auto none = get("/api/services/overrides");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"No service overrides found"})");

  auto empty = post_json("/api/services/overrides", "{}");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  // A stored document without services still counts as a document, so this read gives {} where the
  // first one gave 404.
  EXPECT_EQ(get("/api/services/overrides").body, "{}");

  // Defaults are filled in; the whole document is replaced, nothing of the earlier one stays.
  ASSERT_EQ(post_json("/api/services/overrides", R"({"web":{"env":{"A":"1"},"args_merge_strategy":"replace"}})").status,
            204);
  ASSERT_EQ(post_json("/api/services/overrides", R"({"api":{}})").status, 204);
  auto stored = get("/api/services/overrides");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.header("content-type"), "application/json");
  EXPECT_EQ(stored.body, R"({"api":{"env":{},"env_merge_strategy":"merge","args":[],"args_merge_strategy":"merge"}})");

  EXPECT_EQ(del("/api/services/overrides").status, 204);
  EXPECT_EQ(get("/api/services/overrides").status, 404);
  EXPECT_EQ(del("/api/services/overrides").status, 204) << "removing nothing is no error";
}

TEST_F(OverridesRoutes, BodyRejectionsArePlainTextAndStoreNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  // In curl, -H with a bare "Content-Type:" removes the header, which --data-binary would
  // otherwise set to a form type. Broken JSON gives 400, while well-formed JSON of the wrong
  // shape, such as [1], gives 422.
  const Case cases[] = {
      {{"-H", "Content-Type:", "--data-binary", "{}"}, 415, "Expected request with `Content-Type: application/json`"},
      {{"-H", "Content-Type: text/plain", "--data-binary", "{}"}, 415,
       "Expected request with `Content-Type: application/json`"},
      {{"-H", "Content-Type: application/json", "--data-binary", ""}, 400,
       "Failed to parse the request body as JSON: "},
      {{"-H", "Content-Type: application/json", "--data-binary", "{\"web\":"}, 400,
       "Failed to parse the request body as JSON: "},
      {{"-H", "Content-Type: application/json", "--data-binary", R"({"web":{"env_merge_strategy":"append"}})"}, 422,
       "Failed to deserialize the JSON body into the target type: unknown variant `append`, expected `merge` or "
       "`replace`"},
      {{"-H", "Content-Type: application/json", "--data-binary", "[1]"}, 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-X", "POST"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = test::fetch(url("/api/services/overrides"), args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    // Only the start is compared, because some expected texts stop at the colon before the
    // parser's own detail.
    EXPECT_TRUE(r.body.starts_with(c.body)) << c.args.back() << "\n" << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(get("/api/services/overrides").status, 404);
}

TEST_F(OverridesRoutes, ABodyOverTheLimitIs413) {
  // The JSON around the filler adds 21 bytes, 17 before and 4 after, so the body exceeds the limit
  // by 21. It goes through a file because it is too long for a command line argument.
  fs::path big = tmp_.write("big.json", R"({"web":{"args":[")" + std::string(kRequestBodyLimit, 'a') + R"("]}})");
  auto r = test::fetch(url("/api/services/overrides"),
                       {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@" + big.string()});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

// With the loop alive the newest manifest is applied again at once, merged with the new document.
TEST_F(OverridesRoutes, ChangesReachTheRunningManifestWhileTheLoopIsAlive) {
  auto archive = testing_support::server_archive(tmp_.path(), {"web"});
  const std::uint16_t port = testing_support::free_port();
  apply(R"({"version":"1","services":{)" + testing_support::server_service_json("web", archive, port) + "}}");
  // Reads the arguments of web from the reconciler's current manifest, or an empty list when there
  // is none, so a missing manifest fails the comparison instead of crashing.
  auto args_of_running = [&] {
    auto m = run(orchestrator_->reconciler->get_manifest());
    return m ? m->services.at("web").config.as_binary()->args : std::vector<std::string>{};
  };

  // Stopped loop: stored, not re-applied.
  ASSERT_EQ(post_json("/api/services/overrides", R"({"web":{"args":["--stopped"]}})").status, 204);
  EXPECT_EQ(args_of_running(), std::vector<std::string>{std::to_string(port)});

  ASSERT_EQ(post("/api/orchestrator/start").status, 204);
  ASSERT_EQ(post_json("/api/services/overrides", R"({"web":{"args":["--verbose"]}})").status, 204);
  // Override arguments are appended to the manifest's own, giving the port and then --verbose. The
  // earlier --stopped is gone because the second post replaced the whole document.
  EXPECT_EQ(args_of_running(), (std::vector<std::string>{std::to_string(port), "--verbose"}));
  EXPECT_EQ(del("/api/services/overrides").status, 204);
  // Removal is applied at once too: the manifest returns to its own single argument.
  EXPECT_EQ(args_of_running(), std::vector<std::string>{std::to_string(port)});
}

}  // namespace
}  // namespace orvanta::api::handlers
