/*
 * Renders the template fields of a manifest's services in place. Manifest::render_templates builds
 * one TemplateContext for the whole manifest, and template_data adds each service's own name, port
 * and directories to the shared values. Names must be filled beforehand, as ServiceName and the
 * directories come from service.name. A failure ends the work with some fields possibly rendered
 * already, so the manifest is then to be discarded, as process_manifest does.
 */
#include "manifest/rendering.h"

#include <fmt/format.h>

#include "document/utf8.h"
#include "manifest/manifest.h"
#include "manifest/processing.h"

namespace orvanta::manifest {

namespace {

std::string path_text(const std::filesystem::path& path) { return doc::with_invalid_utf8_replaced(path.native()); }

}  // namespace

TemplateContext TemplateContext::from(const ManifestContext& context, std::string manifest_version) {
  // The values are matched by position and several are strings, so a swapped pair could still
  // compile.
  return {context.os,
          context.arch,
          context.lan_ip,
          context.home_dir,
          context.host_transient_secret,
          context.version,
          context.data_dir,
          context.cache_dir,
          std::move(manifest_version),
          context.cancelled};
}

handlebars::Value template_data(const Service& service, const TemplateContext& context) {
  handlebars::Value data = handlebars::Value::object();
  data.set("HostPlatform", context.host_platform);
  data.set("HostArch", context.host_arch);
  data.set("HostLanIp", context.host_lan_ip);
  data.set("HostHomeDir", context.host_home_dir);
  data.set("HostTransientSecret", context.host_transient_secret);
  data.set("OrchestratorVersion", context.orchestrator_version);
  data.set("OrchestratorDataDir", path_text(context.orchestrator_data_dir));
  data.set("OrchestratorCacheDir", path_text(context.orchestrator_cache_dir));
  data.set("ManifestVersion", context.manifest_version);
  data.set("ServiceName", service.name);
  // A service without a port gets 0 here.
  data.set("ServicePort", static_cast<std::int64_t>(service.config.port().value_or(0)));
  // With data directory /data and service web this is /data/services/web. It relies on the name
  // rules: a name starting with "/" would replace the base, and ".." would climb out of services.
  data.set("ServiceDataDir", path_text(context.orchestrator_data_dir / "services" / service.name));
  data.set("ServiceCacheDir", path_text(context.orchestrator_cache_dir / "services" / service.name));
  return data;
}

Result<std::string> render_template_field(std::string_view text, const handlebars::Value& data, std::string_view path) {
  return handlebars::render_template_field(text, data, path);
}

Result<void> Service::render_templates(const TemplateContext& context) {
  const handlebars::Value data = template_data(*this, context);
  handlebars::RenderLimits limits;
  limits.cancelled = context.cancelled;
  std::size_t total_left = kMaxServiceRenderedBytes;
  auto render_into = [&](std::string& field, std::string_view path) -> Result<void> {
    // The smaller of the two limits applies, and by_total records which, so that an overrun names
    // the right one. With 1000 bytes left and a larger limit per value, max_output is 1000 and an
    // overrun is reported against the service's total.
    const bool by_total = total_left < handlebars::kMaxRenderedValueBytes;
    limits.max_output = by_total ? total_left : handlebars::kMaxRenderedValueBytes;
    auto rendered = handlebars::render(field, data, limits);
    if (!rendered) {
      std::string reason = rendered.error().text();
      if (by_total && rendered.error().kind == handlebars::Error::Kind::output_limit) {
        reason = fmt::format("the service's rendered values exceed {} bytes", kMaxServiceRenderedBytes);
      }
      return OrchestratorError::template_error(handlebars::render_failure_message(path, reason));
    }
    field = std::move(rendered).value();
    // This does not wrap as long as render keeps to max_output, which is at most total_left.
    total_left -= field.size();
    return {};
  };

  if (auto done = render_into(source, "source"); !done) return done;
  if (auto* site = config.as_static()) {
    // Only the values are rendered; a key stays as written and appears in the error path, such as
    // "runtime_config.theme".
    for (auto& [key, value] : site->runtime_config) {
      if (auto done = render_into(value, "runtime_config." + key); !done) return done;
    }
  } else if (auto* binary = config.as_binary()) {
    for (auto& [key, value] : binary->env) {
      if (auto done = render_into(value, "env." + key); !done) return done;
    }
    for (std::size_t i = 0; i < binary->args.size(); ++i) {
      if (auto done = render_into(binary->args[i], "args[" + std::to_string(i) + "]"); !done) return done;
    }
  }
  return {};
}

Result<void> Manifest::render_templates(const ManifestContext& context) {
  const TemplateContext template_context = TemplateContext::from(context, version);
  for (auto& [key, service] : services) {
    if (auto done = service.render_templates(template_context); !done) return done;
  }
  return {};
}

}  // namespace orvanta::manifest
