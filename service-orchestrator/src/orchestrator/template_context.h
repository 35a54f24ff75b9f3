// The host values a manifest application renders its templates with, and their fallbacks.
//
// Promises: nothing is cached (every application sees the current address, home directory and
// overrides); a missing value falls back with a WARN line that never carries a rendered value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::orchestrator {

inline constexpr std::string_view kLanIpFallback = "127.0.0.1";
inline constexpr std::string_view kHomeDirFallback = "/tmp";

// The detected address, else kLanIpFallback with WARN "Failed to detect LAN IP, using 127.0.0.1 as
// fallback" (target orvanta::orchestrator::manifest).
std::string context_lan_ip(const std::optional<std::string>& detected);
// The home directory as UTF-8 text, else kHomeDirFallback with WARN "Failed to detect home
// directory, using /tmp as fallback" (also for a path that is not valid UTF-8).
std::string context_home_dir(const std::optional<std::filesystem::path>& home);

}  // namespace orvanta::orchestrator
