// Test fixture for the route handlers: a real orchestrator in a fresh temp directory (quick
// reconcile interval, background loops off, not started), the full API router with its layers on
// 127.0.0.1 (ephemeral port), and curl as the client. Also a tar.gz holding one small TCP server
// per service name, so services can really run.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/handlers/handlers.h"
#include "api/server.h"
#include "async/runtime.h"
#include "async/task.h"
#include "http/server.h"
#include "http/support.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/orchestrator_support.h"
#include "reconciler/store.h"
#include "utils/platform.h"
#include "support/local.h"

namespace orvanta::api::testing_support {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CurlResponse;

using test::free_port;

// A TCP server on the port given as its first argument that prints one line on each stream; run
// as a script named after its service, so the kernel names the process after it.
inline constexpr char kServerScript[] = R"(#!/usr/bin/python3
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen(16)
print("listening on", sys.argv[1], flush=True)
print("ready", file=sys.stderr, flush=True)
while True:
    c, _ = s.accept()
    c.close()
)";

// One archive holding bin/<name> (the server script) for every name.
inline fs::path server_archive(const fs::path& dir, const std::vector<std::string>& names) {
  fs::path staging = dir / "staging";
  for (const auto& name : names) {
    fs::path script = staging / "bin" / name;
    fs::create_directories(script.parent_path());
    std::ofstream(script, std::ios::binary) << kServerScript;
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path archive = dir / "services.tar.gz";
  auto tar = test::run_command({"tar", "-czf", archive.string(), "-C", staging.string(), "."});
  EXPECT_EQ(tar.exit_code, 0) << tar.err;
  return archive;
}

// The JSON of one binary service running the server script of the archive.
inline std::string server_service_json(const std::string& name, const fs::path& archive, std::uint16_t port) {
  return "\"" + name + R"(":{"label":")" + name + R"(","source":")" + archive.string() +
         R"(","type":"binary","binary":"bin/)" + name + R"(","port":)" + std::to_string(port) + R"(,"args":[")" +
         std::to_string(port) + R"("],"shutdown_timeout":"2s","health_check":{"method":"tcp","interval":"1s"}})";
}

class ApiFixture : public ::testing::Test {
 protected:
  ApiFixture() {
    data_dir_ = tmp_.path() / "data";
    cache_dir_ = tmp_.path() / "cache";
  }

  void SetUp() override {
    auto created = run(orchestrator::Orchestrator::create(config()));
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    orchestrator_ = std::move(created).value();
    ApiServerConfig api = ApiServerConfig::defaults();
    api.bind_addr.port = 0;
    auto bound = bind_api_server(runtime_.executor(), api, api_handlers(orchestrator_));
    ASSERT_TRUE(bound.ok()) << bound.error().to_string();
    server_ = bound.value();
    port_ = server_->local_endpoint().port();
    server_task_ = async::spawn(runtime_.executor(), server_->run());
  }

  void TearDown() override {
    if (server_) {
      server_->shutdown();
      EXPECT_TRUE(runtime_.block_on(server_task_.join_for(5s)));
    }
    if (orchestrator_) (void)run(orchestrator_->stop());
    orchestrator_.reset();
    orchestrator::testing_support::kill_recorded_processes(data_dir_);
    runtime_.stop();
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  virtual orchestrator::OrchestratorConfig config() const {
    orchestrator::OrchestratorConfig c;
    c.data_dir = data_dir_;
    c.cache_dir = cache_dir_;
    c.reconcile_interval = "200ms";
    c.manifest_refresh_interval = "0s";
    c.ip_check_interval = "0s";
    c.forced_shutdown_timeout = "5s";
    return c;
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  CurlResponse get(const std::string& path) { return test::fetch(url(path)); }
  CurlResponse post(const std::string& path) { return test::fetch(url(path), {"-X", "POST"}); }
  CurlResponse del(const std::string& path) { return test::fetch(url(path), {"-X", "DELETE"}); }
  // A POST with a JSON body (content type "application/json").
  CurlResponse post_json(const std::string& path, const std::string& body) {
    return test::fetch(url(path), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
  }

  // Applies a manifest through the API; the answer must be 200 or 201.
  void apply(const std::string& manifest_json) {
    auto r = post_json("/api/manifest", manifest_json);
    ASSERT_TRUE(r.status == 200 || r.status == 201) << r.status << " " << r.body;
  }

  test::TempDir tmp_;
  fs::path data_dir_;
  fs::path cache_dir_;
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 4, .blocking_threads = 4}};
  std::shared_ptr<orchestrator::Orchestrator> orchestrator_;
  std::shared_ptr<http::Server> server_;
  async::TaskHandle<void> server_task_;
  std::uint16_t port_ = 0;
};

}  // namespace orvanta::api::testing_support
