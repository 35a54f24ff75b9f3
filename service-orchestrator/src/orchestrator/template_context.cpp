/*
 * Collects the host values that one manifest application renders with. build_manifest_context()
 * calls each host probe, or the platform function where that probe is empty, and passes the result
 * through a context_* function that replaces a missing value with a fixed text and a warning. The
 * remaining values are copied from the orchestrator's own fields and its store.
 */
#include "orchestrator/template_context.h"

#include "document/utf8.h"
#include "orchestrator/orchestrator.h"
#include "utils/logging.h"
#include "utils/platform.h"

namespace orvanta::orchestrator {

namespace {

spdlog::logger& manifest_log() { return logging::logger("orvanta::orchestrator::manifest"); }

constexpr const char* kLanIpWarning = "Failed to detect LAN IP, using 127.0.0.1 as fallback";
constexpr const char* kHomeDirWarning = "Failed to detect home directory, using /tmp as fallback";

}  // namespace

HostProbes HostProbes::system() {
  HostProbes probes;
  // The lambda detects on every call instead of holding a value, so a changed address shows in the
  // next context.
  probes.lan_ip = [] { return platform::detect_lan_ip(); };
  probes.home_dir = [] { return platform::home_dir(); };
  return probes;
}

std::string context_lan_ip(const std::optional<std::string>& detected) {
  if (detected) return *detected;
  manifest_log().warn(kLanIpWarning);
  return std::string(kLanIpFallback);
}

std::string context_home_dir(const std::optional<std::filesystem::path>& home) {
  if (home) {
    // native() gives the raw bytes, which on POSIX need not be UTF-8: a path holding byte 0xFF
    // fails the check and falls through to the warning.
    std::string text = home->native();
    if (doc::is_valid_utf8(text)) return text;
  }
  manifest_log().warn(kHomeDirWarning);
  return std::string(kHomeDirFallback);
}

manifest::ManifestContext Orchestrator::build_manifest_context() const {
  manifest::ManifestContext context;
  // Calling an empty std::function throws, so each probe is tested separately; a HostProbes with
  // just one member set still works.
  context.lan_ip = context_lan_ip(probes.lan_ip ? probes.lan_ip() : platform::detect_lan_ip());
  context.home_dir = context_home_dir(probes.home_dir ? probes.home_dir() : platform::home_dir());
  context.os = platform.os;
  context.arch = platform.arch;
  context.host_transient_secret = host_transient_secret;
  context.version = std::string(kOrchestratorVersion);
  context.data_dir = config.data_dir;
  context.cache_dir = config.cache_dir;
  context.platform = platform;
  // An unreadable overrides record counts as none, without a word: the application goes on.
  auto overrides = store->get_service_overrides();
  if (overrides.ok()) context.service_overrides = std::move(overrides.value());
  return context;
}

}  // namespace orvanta::orchestrator
