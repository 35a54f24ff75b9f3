/*
 * Supplies the orchestrator's default settings and directories, the subset handed to the
 * reconciler, the parsing of loop intervals, and a random secret in UUID form.
 */
#include "orchestrator/config.h"

#include <array>
#include <stdexcept>

#include <fmt/format.h>
#include <sodium.h>

#include "document/duration.h"
#include "utils/platform.h"

namespace orvanta::orchestrator {
namespace fs = std::filesystem;
using std::chrono::nanoseconds;

// Only the directories are set here because they depend on the machine; the other defaults are
// member initializers, so a plain OrchestratorConfig has empty paths.
OrchestratorConfig OrchestratorConfig::defaults() {
  OrchestratorConfig config;
  config.data_dir = default_data_dir();
  config.cache_dir = default_cache_dir();
  return config;
}

reconciler::ReconcilerConfig OrchestratorConfig::reconciler_config() const {
  reconciler::ReconcilerConfig out;
  out.reconcile_interval = reconcile_interval;
  out.data_dir = data_dir;
  out.cache_dir = cache_dir;
  out.max_parallel_downloads = max_parallel_downloads;
  out.forced_shutdown_timeout = forced_shutdown_timeout;
  return out;
}

// The project directories exist only when both known folders do.
fs::path default_data_dir() {
  auto roaming = platform::roaming_data_dir();
  auto local = platform::local_data_dir();
  if (!roaming || !local) return fs::path(".") / "data";
  return *roaming / "orvanta" / "data";
}

fs::path default_cache_dir() {
  auto roaming = platform::roaming_data_dir();
  auto local = platform::local_data_dir();
  // Tests both folders although only the local one is used, so data and cache fall back together.
  if (!roaming || !local) return fs::path(".") / "cache";
  return *local / "orvanta" / "cache";
}

Result<nanoseconds, std::string> parse_manifest_refresh_interval(const OrchestratorConfig& config) {
  return doc::parse_duration(config.manifest_refresh_interval);
}

Result<nanoseconds, std::string> parse_ip_check_interval(const OrchestratorConfig& config) {
  return doc::parse_duration(config.ip_check_interval);
}

std::optional<nanoseconds> loop_period(std::string_view text, nanoseconds fallback) {
  nanoseconds period = doc::parse_duration_or(text, fallback);
  // The cast truncates: 900 ms counts as 0 and disables the loop, while 1500 ms counts as 1 and is
  // returned in full.
  if (std::chrono::duration_cast<std::chrono::seconds>(period).count() == 0) return std::nullopt;
  return period;
}

std::string generate_host_transient_secret() {
  std::array<unsigned char, 16> bytes{};
  // Returns 1 when the library is already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) {
    // The process cannot go on without a source of secrets.
    throw std::runtime_error("the system's random source failed");
  }
  randombytes_buf(bytes.data(), bytes.size());
  // The high nibble becomes the version, 4: 0xab turns into 0x4b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the UUID variant: 0xff turns into 0xbf.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes split the 32 digits into 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

}  // namespace orvanta::orchestrator
