/*
 * Turns results from the orchestrator and its store into manifest JSON or error bodies. The two
 * reads query the store directly, while the refresh and the three writes go through the
 * orchestrator. Each write first parses its body and hands back the parser's own rejection when
 * that fails. The file and URL writes then check the text of their source before the orchestrator
 * is asked to load it.
 */
#include "api/handlers/manifest.h"

#include <string>
#include <utility>
#include <vector>

#include "api/extractors.h"
#include "api/handlers/support.h"
#include "api/models.h"
#include "orchestrator/orchestrator.h"

namespace orvanta::api::handlers {

namespace asio = boost::asio;
using manifest::Manifest;

namespace {

http::Response manifest_answer(int status, const Manifest& manifest) { return json_answer(status, manifest); }

// Whether the history (entries with an application time) already holds the version. A history
// that cannot be read counts as not holding it.
asio::awaitable<bool> version_is_known(const Orchestrator& orchestrator, const std::string& version) {
  auto history = co_await orchestrator.store->list_manifests_async();
  if (!history.ok()) co_return false;
  for (const Manifest& entry : history.value()) {
    // An entry without an application time is passed over even when its version matches, so
    // posting that version can still be answered as new.
    if (entry.applied_at && entry.version == version) co_return true;
  }
  co_return false;
}

}  // namespace

// The ".." test is a plain substring search and runs first: "../a" gets the traversal text
// although it is also relative, and "/srv/a..b.json" is refused too. An empty path falls to the
// absolute-path refusal. The returned view refers to a constant, so it stays valid after the path
// is gone.
std::optional<std::string_view> manifest_path_refusal(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return kPathTraversal;
  if (!path.starts_with('/')) return kOnlyAbsolutePaths;
  return std::nullopt;
}

bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

asio::awaitable<http::Response> get_manifest(OrchestratorRef orchestrator, http::Request) {
  auto latest = co_await orchestrator->store->get_latest_manifest_async();
  if (!latest.ok()) co_return error_response(500, "Failed to get manifest: " + latest.error().to_string());
  // A successful read can still hold no manifest, which is kept apart from a failed read: 404
  // here, 500 above.
  if (!latest.value()) co_return error_response(404, "No manifest available");
  co_return manifest_answer(200, *latest.value());
}

asio::awaitable<http::Response> list_manifests(OrchestratorRef orchestrator, http::Request) {
  auto history = co_await orchestrator->store->list_manifests_async();
  if (!history.ok()) co_return error_response(500, "Failed to list manifests: " + history.error().to_string());
  PaginatedResponse<Manifest> body;
  for (Manifest& entry : history.value()) {
    if (entry.applied_at) body.data.push_back(std::move(entry));
  }
  // Counted after the filter, so five history entries of which two lack an application time give a
  // total of 3.
  body.total = body.data.size();
  co_return json_answer(200, body);
}

asio::awaitable<http::Response> refresh_manifest(OrchestratorRef orchestrator, http::Request) {
  auto applied = co_await orchestrator->refresh_manifest();
  if (!applied.ok()) co_return error_response(500, "Failed to refresh manifest: " + applied.error().to_string());
  co_return manifest_answer(200, applied.value());
}

asio::awaitable<http::Response> set_manifest(OrchestratorRef orchestrator, http::Request request) {
  auto body = ApiJson<Manifest>::from_request(request);
  if (!body.ok()) co_return std::move(body).error();
  Manifest posted = std::move(body).value().value;
  // This look-up has to come before the apply: afterwards the history may already hold the posted
  // version, and the next step moves the manifest away. If the history cannot be read the answer
  // is false, so a successful apply then reports 201.
  const bool known = co_await version_is_known(*orchestrator, posted.version);
  auto applied = co_await orchestrator->apply_manifest(std::move(posted));
  if (!applied.ok()) co_return error_response(400, "Failed to set manifest: " + applied.error().to_string());
  co_return manifest_answer(known ? 200 : 201, applied.value());
}

asio::awaitable<http::Response> set_manifest_from_file(OrchestratorRef orchestrator, http::Request request) {
  auto body = ApiJson<SetManifestFromFileRequest>::from_request(request);
  if (!body.ok()) co_return std::move(body).error();
  std::string path = std::move(body).value().value.path;
  // The check runs on the path while it is still intact; the load below moves it away.
  if (auto refusal = manifest_path_refusal(path)) co_return error_response(400, std::string(*refusal));
  auto applied = co_await orchestrator->load_manifest_from_file(std::move(path));
  if (!applied.ok()) {
    co_return error_response(400, "Failed to set manifest from file: " + applied.error().to_string());
  }
  co_return manifest_answer(200, applied.value());
}

asio::awaitable<http::Response> set_manifest_from_url(OrchestratorRef orchestrator, http::Request request) {
  auto body = ApiJson<SetManifestFromUrlRequest>::from_request(request);
  if (!body.ok()) co_return std::move(body).error();
  std::string url = std::move(body).value().value.url;
  if (!is_http_url(url)) co_return error_response(400, std::string(kOnlyHttpUrls));
  auto applied = co_await orchestrator->load_manifest_from_url(std::move(url));
  if (!applied.ok()) {
    co_return error_response(400, "Failed to set manifest from URL: " + applied.error().to_string());
  }
  co_return manifest_answer(200, applied.value());
}

}  // namespace orvanta::api::handlers
