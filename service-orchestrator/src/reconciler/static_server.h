// The static file server of a service of type "static": serves the extracted site on 0.0.0.0 at
// the service's port, under its base path, with the optional "/config.json" runtime
// configuration, the single-page fallback in SPA mode, response compression and Cache-Control.
//
// Promises:
// - start_static_server binds the port before it returns, so a taken port is an error for the
//   caller (and a WARN event), never a silently dead server. A returned handle means the server
//   is listening.
// - Sending on the handle's `shutdown` (or dropping it) stops accepting at once and lets every
//   open connection finish what it is doing, then close; `task` completes when the accept loop
//   has ended (it does not wait for the connections).
// - No file outside the root directory is ever served, symlinks included.
// - Cache-Control: "public, max-age=31536000, immutable" only on successful answers for files
//   other than HTML; HTML pages, "/config.json", redirects and error answers carry "no-cache".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task.h"
#include "error.h"
#include "http/router.h"
#include "http/server.h"

namespace orvanta::reconciler {

using RuntimeConfig = std::unordered_map<std::string, std::string>;

struct StaticServerHandle {
  async::TaskHandle<void> task;   // the accept loop
  http::ShutdownSender shutdown;  // send() or drop to stop the server
  std::uint16_t port = 0;         // the bound port (the system's choice when 0 was asked for)
};

// The settings every static server runs with (limits, timeouts, connection cap).
http::ServerOptions static_server_options();

// Normalises a base path: "." and "./" give "/", a path starting with "/" stays as it is,
// anything else gets a leading "/" ("" gives "/", "app" gives "/app").
std::string normalize_base_path(std::string_view base_path);

// The site's complete request handler: routes, mount and layers.
http::Handler build_static_router(const std::filesystem::path& root, std::string_view base_path,
                                  RuntimeConfig runtime_config, bool spa_mode);

// Single-page mode file service: a file under the root when the path names one, else the
// directory's "index.html", else the site's index page, else 404 "Not found".
http::Handler spa_file_handler(const std::filesystem::path& root, const std::filesystem::path& index_path);

// Checks the root, builds the router, binds 0.0.0.0:<port> and spawns the accept loop.
// Errors: FileSystem "Static serve directory does not exist" for a missing root; Network
// "Failed to bind static server to <addr>: <os error>" when the port cannot be bound.
Result<StaticServerHandle> start_static_server(const boost::asio::any_io_executor& executor,
                                               const std::filesystem::path& root, std::string_view base_path,
                                               RuntimeConfig runtime_config, std::uint16_t port, bool spa_mode,
                                               http::ServerOptions options = static_server_options());

// The body of the server task: serves until the server's shutdown, with its log events.
boost::asio::awaitable<void> static_server_accept_loop(std::shared_ptr<http::Server> server, std::string addr);

}  // namespace orvanta::reconciler
