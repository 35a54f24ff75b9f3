// Service-mode detection: whether the desktop program uses a separately running copy of the
// orchestrator (external mode) or runs one inside its own process (embedded mode), and where the
// embedded orchestrator keeps its data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service_installer.h"

namespace orvanta::desktop {

enum class ServiceMode : std::uint8_t { Embedded = 0, External = 1 };

// "embedded" / "external".
std::string_view to_string(ServiceMode mode);

// The shell's record of the detected mode: Embedded until detection has ended. The lock is held
// only for one read or write.
struct ServiceModeState {
  mutable std::mutex mutex;
  ServiceMode value = ServiceMode::Embedded;

  ServiceMode get() const {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(ServiceMode mode) {
    std::lock_guard lock(mutex);
    value = mode;
  }
};

// The fixed project name of the embedded orchestrator's per-user directories.
inline constexpr std::string_view kDataProjectName = "com.orvantaapp.orvanta";

// <roaming data>/com.orvantaapp.orvanta/data and <local data>/com.orvantaapp.orvanta/cache, each
// only when both per-user folders can be determined, else "./data" and "./cache". Nothing is
// created here.
std::filesystem::path embedded_data_dir();
std::filesystem::path embedded_cache_dir();

// The background copy the desktop program installs: started on the embedded orchestrator's own
// data and cache directories, so it takes over the services the embedded one ran (it adopts them
// by their markers) and restores the same manifest.
BackgroundService handover_service();

// Probes the background copy and prints each step on standard output: External only when it
// answers both the installation and the health probe.
boost::asio::awaitable<ServiceMode> detect_service_mode(BackgroundService service);

}  // namespace orvanta::desktop
