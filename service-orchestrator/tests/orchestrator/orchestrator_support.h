// Test fixture for the orchestrator: a fresh temp directory with data and cache folders, a real
// runtime, a LAN-IP probe the test can change, and helpers for manifests and a static site.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "http/support.h"
#include "orchestrator/orchestrator.h"
#include "reconciler/store.h"
#include "support/local.h"
#include "utils/logging.h"
#include "utils/platform.h"

namespace orvanta::orchestrator::testing_support {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

using test::free_port;

// Ends every process the markers under `data_dir` still name: whatever a failed test left running.
inline void kill_recorded_processes(const fs::path& data_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / "services", ec)) {
    auto marker = reconciler::InstanceStore::read_marker_file(entry.path() / "instance.json");
    if (marker && marker->process) (void)platform::kill_process_tree(marker->process->pid);
  }
}

// A value the probes read and the test changes, from any thread.
template <typename T>
class Knob {
 public:
  explicit Knob(T value) : value_(std::move(value)) {}
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

class OrchestratorFixture : public ::testing::Test {
 protected:
  OrchestratorFixture() {
    data_dir_ = tmp_.path() / "data";
    cache_dir_ = tmp_.path() / "cache";
  }

  ~OrchestratorFixture() override {
    if (orchestrator_) (void)run(orchestrator_->stop());
    orchestrator_.reset();
    kill_recorded_processes(data_dir_);
    runtime_.stop();
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  // Quick loops by default; both background loops disabled unless a test enables them.
  OrchestratorConfig config() const {
    OrchestratorConfig c;
    c.data_dir = data_dir_;
    c.cache_dir = cache_dir_;
    c.reconcile_interval = "200ms";
    c.manifest_refresh_interval = "0s";
    c.ip_check_interval = "0s";
    c.forced_shutdown_timeout = "5s";
    return c;
  }

  HostProbes probes() const {
    HostProbes p;
    p.lan_ip = [knob = lan_ip_] { return knob->get(); };
    p.home_dir = [knob = home_dir_] { return knob->get(); };
    return p;
  }

  std::shared_ptr<Orchestrator> create(std::optional<OrchestratorConfig> settings = std::nullopt) {
    auto created = run(Orchestrator::create(settings ? *settings : config(), probes()));
    EXPECT_TRUE(created.ok()) << created.error().to_string();
    if (!created.ok()) return nullptr;
    return std::move(created).value();
  }

  Orchestrator& make(std::optional<OrchestratorConfig> settings = std::nullopt) {
    orchestrator_ = create(std::move(settings));
    return *orchestrator_;
  }

  static manifest::Manifest parse(const std::string& text) {
    auto parsed = manifest::Manifest::parse(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error().to_string();
    return parsed.ok() ? parsed.value() : manifest::Manifest{};
  }

  // A tar.gz holding index.html, as a static site's artifact.
  fs::path site_archive(const std::string& body = "<h1>hello</h1>") {
    fs::path staging = tmp_.path() / "site";
    tmp_.write("site/index.html", body);
    fs::path archive = tmp_.path() / "site.tar.gz";
    auto tar = test::run_command({"tar", "-czf", archive.string(), "-C", staging.string(), "."});
    EXPECT_EQ(tar.exit_code, 0) << tar.err;
    return archive;
  }

  // One static site whose /config.json carries the host values.
  static std::string site_manifest(const std::string& version, const fs::path& archive, std::uint16_t port) {
    return R"({"version":")" + version + R"(","services":{"site":{"label":"Site","source":")" + archive.string() +
           R"(","type":"static","port":)" + std::to_string(port) +
           R"(,"health_check":{"method":"tcp","interval":"200ms"},)"
           R"("runtime_config":{"lan":"{{HostLanIp}}","version":"{{ManifestVersion}}"}}}})";
  }

  bool logged(std::string_view target, level_enum level, const std::string& message) const {
    return capture_.contains(target, level, message);
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& r : capture_.records()) n += r.message == message ? 1 : 0;
    return n;
  }
  // Index of the first record with exactly this message, or -1.
  long index_of(const std::string& message) const {
    auto records = capture_.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].message == message) return static_cast<long>(i);
    }
    return -1;
  }

  std::optional<manifest::Manifest> running_manifest() { return run(orchestrator_->reconciler->get_manifest()); }

  logging::Capture capture_;
  test::TempDir tmp_;
  fs::path data_dir_;
  fs::path cache_dir_;
  std::shared_ptr<Knob<std::optional<std::string>>> lan_ip_ =
      std::make_shared<Knob<std::optional<std::string>>>(std::string("192.168.7.20"));
  std::shared_ptr<Knob<std::optional<fs::path>>> home_dir_ =
      std::make_shared<Knob<std::optional<fs::path>>>(fs::path("/home/tester"));
  async::Runtime runtime_;
  std::shared_ptr<Orchestrator> orchestrator_;
};

}  // namespace orvanta::orchestrator::testing_support
