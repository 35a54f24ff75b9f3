// Template rendering of manifest values (Handlebars syntax, see utils/handlebars.h).
//
// Only these fields are rendered, in this order: `source`; for a static site each
// `runtime_config` value; for a binary service each `env` value, then each argument. Map keys,
// `binary`, paths, ports, labels and every other field keep their text. Each service is rendered
// against its own data object (the host and orchestrator values plus its name, port and
// directories) with a fresh engine; nothing is cached. A failure names the field:
// "Failed to render <source|env.K|runtime_config.K|args[i]>: <engine error>" (kind Template).
//
// Bounds: a rendered value is at most 1 MiB ("rendered text exceeds 1048576 bytes"), a service's
// rendered values together at most kMaxServiceRenderedBytes ("the service's rendered values exceed
// 4194304 bytes"), and the renderings of one service share one work budget
// (handlebars::kMaxRenderSteps); rendering stops the moment one is passed. A set cancellation
// flag stops it too ("rendering cancelled"): the caller that gave up waiting sets it.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "utils/handlebars.h"

namespace orvanta::manifest {

struct ManifestContext;
struct Service;

// The values every service of one manifest sees.
struct TemplateContext {
  std::string host_platform;
  std::string host_arch;
  std::string host_lan_ip;
  std::string host_home_dir;
  std::string host_transient_secret;
  std::string orchestrator_version;
  std::filesystem::path orchestrator_data_dir;
  std::filesystem::path orchestrator_cache_dir;
  std::string manifest_version;
  const std::atomic<bool>* cancelled = nullptr;

  static TemplateContext from(const ManifestContext& context, std::string manifest_version);
};

inline constexpr std::size_t kMaxServiceRenderedBytes = std::size_t{4} << 20;

// The data object of one service, members in this order: HostPlatform, HostArch, HostLanIp,
// HostHomeDir, HostTransientSecret, OrchestratorVersion, OrchestratorDataDir,
// OrchestratorCacheDir, ManifestVersion, ServiceName, ServicePort (a number: the configured port,
// 0 for a binary service without one), ServiceDataDir (<data dir>/services/<name>) and
// ServiceCacheDir (<cache dir>/services/<name>). Paths that are not UTF-8 show U+FFFD.
handlebars::Value template_data(const Service& service, const TemplateContext& context);

// Compiles and renders one field; a failure is the Template error naming `path`.
Result<std::string> render_template_field(std::string_view text, const handlebars::Value& data, std::string_view path);

}  // namespace orvanta::manifest
