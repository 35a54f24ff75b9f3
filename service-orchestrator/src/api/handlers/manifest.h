// The manifest routes. Reading: GET "/api/manifest" (the newest history entry, 404 "No manifest
// available"), GET "/api/manifest/history" (every entry that carries its application time, newest
// first, whole: "total" is the length of "data") and POST "/api/manifest/refresh" (reload the
// newest entry from its recorded source). Writing: POST "/api/manifest" (a manifest document as
// the body; 201 when its version is new to the history, 200 when known; not validated), POST
// "/api/manifest/file" ({"path": ...}) and POST "/api/manifest/url" ({"url": ...}); these answer
// the applied manifest, and every failure after the body was read answers 400.
//
// File requests are refused before anything is read when the path contains ".." anywhere (400
// "Path traversal is not allowed") or is not absolute (400 "Only absolute paths are allowed";
// absolute means beginning with "/"). URL requests must begin with "http://" or "https://", byte
// for byte (400 "Only HTTP/HTTPS URLs are allowed").
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace orvanta::orchestrator {
class Orchestrator;
}

namespace orvanta::api::handlers {

using OrchestratorRef = std::shared_ptr<orchestrator::Orchestrator>;

inline constexpr std::string_view kPathTraversal = "Path traversal is not allowed";
inline constexpr std::string_view kOnlyAbsolutePaths = "Only absolute paths are allowed";
inline constexpr std::string_view kOnlyHttpUrls = "Only HTTP/HTTPS URLs are allowed";

boost::asio::awaitable<http::Response> get_manifest(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> list_manifests(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> refresh_manifest(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> set_manifest(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> set_manifest_from_file(OrchestratorRef orchestrator, http::Request request);
boost::asio::awaitable<http::Response> set_manifest_from_url(OrchestratorRef orchestrator, http::Request request);

// The refusal text for a manifest path, or nothing when it may be loaded.
std::optional<std::string_view> manifest_path_refusal(std::string_view path);
// True when the text begins with "http://" or "https://".
bool is_http_url(std::string_view url);

}  // namespace orvanta::api::handlers
