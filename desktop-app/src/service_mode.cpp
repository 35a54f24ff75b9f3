/*
 * Decides whether the desktop program uses a background copy that is already running or its own
 * embedded orchestrator, and works out the embedded one's folders. Detection runs two probes in a
 * row and settles on external mode only if both succeed. handover_service puts the same folders on
 * the background copy's command line, so both kinds of orchestrator work on the same data.
 */
#include "service_mode.h"

#include <iostream>

#include "utils/platform.h"

namespace orvanta::desktop {
namespace {

// Both folders are needed for either directory, as the per-user folder lookup is one step.
std::optional<std::filesystem::path> project_dir(bool roaming) {
  auto roaming_dir = platform::roaming_data_dir();
  auto local_dir = platform::local_data_dir();
  if (!roaming_dir || !local_dir) return std::nullopt;
  return (roaming ? *roaming_dir : *local_dir) / kDataProjectName;
}

}  // namespace

std::string_view to_string(ServiceMode mode) { return mode == ServiceMode::External ? "external" : "embedded"; }

std::filesystem::path embedded_data_dir() {
  auto dir = project_dir(true);
  // The fallback is relative, so it depends on the working directory of the process.
  return dir ? *dir / "data" : std::filesystem::path("./data");
}

std::filesystem::path embedded_cache_dir() {
  auto dir = project_dir(false);
  return dir ? *dir / "cache" : std::filesystem::path("./cache");
}

BackgroundService handover_service() {
  BackgroundService service = BackgroundService::defaults();
  // Made absolute so that the "./data" and "./cache" fallbacks name fixed places. The options
  // follow the default arguments, after "--api-port 7333".
  service.launch_args.insert(service.launch_args.end(), {"--data-dir", std::filesystem::absolute(embedded_data_dir()).string(),
                                                         "--cache-dir", std::filesystem::absolute(embedded_cache_dir()).string()});
  return service;
}

boost::asio::awaitable<ServiceMode> detect_service_mode(BackgroundService service) {
  std::cout << "🔍 Detecting service mode..." << std::endl;
  // Embedded is the starting value and one branch alone changes it, so a probe error, no answer
  // and an unhealthy answer all end there.
  ServiceMode mode = ServiceMode::Embedded;
  auto installed_probe = is_service_installed(service);
  auto installed = co_await std::move(installed_probe);
  if (!installed.ok()) {
    std::cout << "⚠️  Error checking service installation: " << installed.error() << std::endl;
  } else if (!installed.value()) {
    std::cout << "❌ No external service installation found" << std::endl;
  } else {
    std::cout << "✅ External service found in system service manager" << std::endl;
    auto healthy_probe = is_service_healthy(service);
    bool healthy = co_await std::move(healthy_probe);
    std::cout << "🏥 External service health check: " << (healthy ? "healthy" : "not healthy") << std::endl;
    if (healthy) {
      mode = ServiceMode::External;
    } else {
      std::cout << "⚠️  External service installed but not healthy, will use embedded mode" << std::endl;
    }
  }
  std::cout << (mode == ServiceMode::Embedded ? "💻 Using embedded Orvanta mode" : "📡 Using external Orvanta service")
            << std::endl;
  co_return mode;
}

}  // namespace orvanta::desktop
