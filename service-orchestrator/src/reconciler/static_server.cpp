/*
 * Serves a directory over HTTP, with an optional single-page mode that answers unmatched paths
 * with the index file. start_static_server checks the root, builds the router, binds the socket
 * and spawns the accept loop, then returns a handle holding the shutdown sender, the port and the
 * task. A request goes through an optional /config.json route or the file handler, and its
 * response then passes the Cache-Control and compression filters. In single-page mode one
 * immutable SpaFiles is shared by the copies of its handler. The event callbacks share one address
 * string, which must be final before the accept loop is spawned.
 */
#include "reconciler/static_server.h"

#include <sys/stat.h>

#include <algorithm>

#include <boost/asio/ip/address_v4.hpp>

#include "document/json_writer.h"
#include "http/compression.h"
#include "http/files.h"
#include "utils/logging.h"

namespace orvanta::reconciler {

namespace asio = boost::asio;
using http::Handler;
using http::Method;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kTarget = "orvanta::reconciler::static_server";
// The age is in seconds (365 days), and "immutable" tells browsers not to revalidate. A file
// changed under the same URL can therefore stay unseen by clients that cached it.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kIndexFile = "index.html";

spdlog::logger& server_log() { return logging::logger(kTarget); }

// Content types of the single-page handler, by the exact end of the request path.
std::string_view spa_content_type(std::string_view path) {
  // The length test comes first because the unsigned subtraction would wrap for a path shorter
  // than the suffix.
  auto ends = [&](std::string_view s) { return path.size() >= s.size() && path.substr(path.size() - s.size()) == s; };
  if (ends(".html")) return kHtml;
  if (ends(".js")) return "application/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".txt")) return "text/plain";
  return "application/octet-stream";
}

// The single-page handler's relative path: leading "/" removed, not percent-decoded; nullopt
// when it could leave the root (a leading "\", a ".." component, a drive or device prefix).
std::optional<std::string> spa_relative(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.front() == '\\') return std::nullopt;
  std::string rel;
  // Splits at both separators, drops empty and "." components and rejoins with "/": "/a//./b\c"
  // becomes "a/b/c", and "/" becomes an empty string, which is a valid result and not a refusal.
  while (!path.empty()) {
    auto sep = std::find_if(path.begin(), path.end(), [](char c) { return c == '/' || c == '\\'; });
    std::string_view comp(path.data(), static_cast<std::size_t>(sep - path.begin()));
    path = sep == path.end() ? std::string_view() : path.substr(comp.size() + 1);
    if (comp.empty() || comp == ".") continue;
    // A ".." is refused outright, not resolved, so "a/../b" yields nullopt although it would stay
    // inside the root. The colon test catches drive prefixes in every component, not just the
    // first.
    if (comp == ".." || comp.find(':') != std::string_view::npos) return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += comp;
  }
  return rel;
}

class SpaFiles {
 public:
  SpaFiles(const std::filesystem::path& root, const std::filesystem::path& index_path)
      : root_(root), index_rel_(index_path.lexically_relative(root).generic_string()) {
    if (index_rel_.empty() || index_rel_.starts_with("..")) index_rel_ = std::string(kIndexFile);
  }

  // Tries the named file, then the index of a named directory, then the root index, and answers
  // 404 only when that is missing too. A client-side route such as /settings/profile thus gets the
  // page with status 200, and so does a refused path.
  Response answer(const Request& req) const {
    if (auto rel = spa_relative(req.path)) {
      struct stat st {};
      if (auto file = open(*rel, st)) {
        if (S_ISREG(st.st_mode)) return ok(std::move(file), st, spa_content_type(req.path));
        if (S_ISDIR(st.st_mode)) {
          // For the root itself rel is empty, and joining would give "/index.html" with a leading
          // slash. The call also overwrites st, so the size passed to ok is that of the index and
          // not of the directory.
          if (auto index = open(rel->empty() ? std::string(kIndexFile) : *rel + "/" + std::string(kIndexFile), st);
              index && S_ISREG(st.st_mode)) {
            return ok(std::move(index), st, kHtml);
          }
        }
      }
    }
    struct stat st {};
    if (auto index = open(index_rel_, st); index && S_ISREG(st.st_mode)) return ok(std::move(index), st, kHtml);
    return Response::text(404, "Not found", "text/plain; charset=utf-8");
  }

 private:
  // Returns null both when the open fails and when fstat fails; answer treats either as "not
  // there" and moves on to its next choice.
  std::shared_ptr<http::File> open(const std::string& rel, struct stat& st) const {
    int fd = root_.open(rel);
    if (fd < 0) return nullptr;
    auto file = std::make_shared<http::File>(fd);
    if (::fstat(fd, &st) != 0) return nullptr;
    return file;
  }

  static Response ok(std::shared_ptr<http::File> file, const struct stat& st, std::string_view type) {
    Response r(200);
    r.headers.add("content-type", std::string(type));
    // The length comes from fstat on this same descriptor, so it describes the opened file even if
    // its path has since been replaced by another.
    r.body = http::FileRange{std::move(file), 0, static_cast<std::uint64_t>(st.st_size)};
    return r;
  }

  http::RootDir root_;
  std::string index_rel_;
};

// Long-lived caching only for successful file answers that are not HTML.
void default_cache_control(Response& r, std::uint32_t) {
  if (!r.headers.contains("cache-control")) {
    const std::string* type = r.headers.find("content-type");
    bool file_ok = r.status == 200 || r.status == 206 || r.status == 304;
    bool immutable = file_ok && type && !type->starts_with("text/html");
    r.headers.add("cache-control", std::string(immutable ? kImmutable : kNoCache));
  }
}

http::SyncHandler spa_files(const std::filesystem::path& root, const std::filesystem::path& index_path) {
  auto files = std::make_shared<const SpaFiles>(root, index_path);
  return [files](Request& req) { return files->answer(req); };
}

}  // namespace

http::ServerOptions static_server_options() {
  http::ServerOptions o;
  // The accept loop's log line states this limit as fixed text (64KB), so the two have to change
  // together.
  o.max_head_bytes = 65536;
  o.max_header_lines = 100;
  o.body_limit = 0;
  o.backlog = 1024;
  return o;
}

std::string normalize_base_path(std::string_view base) {
  // Guarantees a leading slash: "app" becomes "/app", an empty base becomes "/", and "/app" is
  // kept as it is.
  if (base == "." || base == "./") return "/";
  if (!base.empty() && base.front() == '/') return std::string(base);
  return "/" + std::string(base);
}

Handler spa_file_handler(const std::filesystem::path& root, const std::filesystem::path& index_path) {
  return http::to_handler(spa_files(root, index_path));
}

Handler build_static_router(const std::filesystem::path& root, std::string_view base_path, RuntimeConfig runtime_config,
                            bool spa_mode) {
  http::Router router;
  // With an empty map no route is registered, so under base "/" a request for /config.json reaches
  // the file handler like any other path.
  if (!runtime_config.empty()) {
    auto config = std::make_shared<const RuntimeConfig>(std::move(runtime_config));
    router.get("/config.json", [config](Request) -> asio::awaitable<Response> {
      Response r = Response::text(200, doc::string_map_to_json(*config), "application/json");
      // Set here because default_cache_control would otherwise mark this 200 JSON answer
      // immutable, and clients would keep an outdated configuration.
      r.headers.add("cache-control", std::string(kNoCache));
      co_return r;
    });
  }
  http::SyncHandler files = spa_mode ? spa_files(root, root / kIndexFile)
                                     : http::serve_dir_sync({.root = root, .index_file = std::string(kIndexFile)});
  std::string base = normalize_base_path(base_path);
  if (base == "/") {
    router.sync_fallback(std::move(files));
  } else {
    router.sync_mount(std::move(base), std::move(files));
  }
  // Added inner first: Cache-Control is set before the compression decision. Both are filters,
  // so that file answers need no coroutine frame.
  router.filter({.on_request = {}, .on_response = default_cache_control});
  router.filter(http::compression_filter());
  return std::move(router).build();
}

// Both parameters are taken by value: the coroutine outlives start_static_server, and its frame
// keeps the server and the address alive until run finishes.
asio::awaitable<void> static_server_accept_loop(std::shared_ptr<http::Server> server, std::string addr) {
  server_log().info("Static server listening on http://{} (max header size: 64KB)", addr);
  co_await server->run();
  server_log().info("Static server on {} shut down", addr);
}

Result<StaticServerHandle> start_static_server(const asio::any_io_executor& executor, const std::filesystem::path& root,
                                               std::string_view base_path, RuntimeConfig runtime_config,
                                               std::uint16_t port, bool spa_mode, http::ServerOptions options) {
  struct stat st {};
  // Checked before binding, so a missing root is reported as a file system error and no port is
  // taken.
  if (::stat(root.c_str(), &st) != 0) {
    return OrchestratorError::file_system(root, "Static serve directory does not exist");
  }
  auto router = std::make_shared<const Handler>(build_static_router(root, base_path, std::move(runtime_config), spa_mode));
  http::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  std::string addr = http::endpoint_text(endpoint);
  server_log().debug("Starting static server on {} serving from {}", addr, root.string());

  // The events name the configured address; with port 0 they name the bound one.
  auto shared_addr = std::make_shared<std::string>(addr);
  http::ServerEvents events;
  events.accepted = [shared_addr](const http::tcp::endpoint& peer) {
    server_log().debug("Accepted connection from {} on static server {}", http::endpoint_text(peer), *shared_addr);
  };
  events.accept_error = [shared_addr](const std::error_code& e) {
    server_log().warn("Failed to accept connection on {}: {}", *shared_addr, os_error_text(e.value()));
  };
  events.stopping = [shared_addr] { server_log().debug("Static server on {} received shutdown signal", *shared_addr); };
  events.connection_error = [](const http::tcp::endpoint& peer, std::string_view error) {
    server_log().debug("Connection error from {}: {}", http::endpoint_text(peer), error);
  };
  events.connection_shutdown = [](const http::tcp::endpoint& peer) {
    server_log().debug("Graceful shutdown signal received for connection from {}", http::endpoint_text(peer));
  };

  auto bound = http::Server::bind(executor, endpoint, std::move(router), std::move(options), std::move(events));
  if (!bound) {
    std::string text = os_error_text(bound.error().value());
    server_log().warn("Failed to bind static server to {}: {}", addr, text);
    return OrchestratorError::network("Failed to bind static server to " + addr + ": " + text);
  }
  std::shared_ptr<http::Server> server = std::move(bound).value();
  std::uint16_t bound_port = server->local_endpoint().port();
  // Must precede the spawn below: the callbacks read this string through the shared pointer, and
  // the loop receives a copy of it for its own log lines.
  if (port == 0) *shared_addr = http::endpoint_text(server->local_endpoint());

  StaticServerHandle handle;
  handle.shutdown = server->shutdown_sender();
  handle.port = bound_port;
  handle.task = async::spawn(executor, static_server_accept_loop(server, *shared_addr));
  return handle;
}

}  // namespace orvanta::reconciler
