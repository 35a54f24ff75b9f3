/*
 * Takes manifest text to a checked Manifest, and a Manifest to its selected and resolved forms.
 * Manifest::parse tries the formats, fills empty names and then validates; process_manifest starts
 * from an already structured manifest, chooses variants, merges overrides and renders templates,
 * in that order. The two paths share check_service_names, because a manifest can reach
 * process_manifest without having passed through parse. Each path stops at the first failing step
 * and returns its error.
 */
#include "manifest/processing.h"

#include <fmt/format.h>

#include <vector>

#include "document/duration.h"
#include "utils/logging.h"

namespace orvanta::manifest {

namespace {

constexpr std::size_t kMaxServiceNameBytes = 255;
constexpr std::size_t kShownNameBytes = 64;

spdlog::logger& log() { return logging::logger("orvanta::manifest::manifest"); }

// A name as an error shows it: control bytes escaped, long names shortened at a character
// boundary, so the message stays one readable line.
std::string shown_name(std::string_view name) {
  std::string out;
  std::size_t end = name.size();
  if (end > kShownNameBytes) {
    // The cut may fall inside a character, so it moves back over continuation bytes: for a
    // three-byte character at bytes 63 to 65, end goes from 64 to 63 and the whole character is
    // left out.
    end = kShownNameBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  }
  for (char c : name.substr(0, end)) {
    // Where char is signed, bytes of 0x80 and above are negative and would pass for control bytes
    // without the cast. A line feed is shown as \x0a.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  if (end < name.size()) out += "...";
  return out;
}

std::string invalid_port(std::string_view name, unsigned port) {
  return fmt::format("Service '{}' has invalid port: {} (port 0 is not allowed)", name, port);
}

}  // namespace

// ---- Parsing -------------------------------------------------------------------------------

Result<Manifest> parse_manifest_text(std::string_view text) {
  // The JSON error is dropped, since text that is not JSON may still be YAML.
  if (auto json = Manifest::from_json(text)) return std::move(json).value();
  auto yaml = Manifest::from_yaml(text);
  if (yaml) return std::move(yaml).value();
  return OrchestratorError::manifest("Failed to parse as JSON or YAML: " + yaml.error().message);
}

Result<Manifest> Manifest::parse(std::string_view text) {
  log().debug("Parsing manifest string");
  auto parsed = parse_manifest_text(text);
  if (!parsed) return std::move(parsed).error();
  Manifest manifest = std::move(parsed).value();
  for (auto& [key, service] : manifest.services) {
    // Filled before validate, because Service::validate puts the name, not the key, into its
    // messages.
    if (service.name.empty()) service.name = key;
  }
  if (auto valid = manifest.validate(); !valid) return std::move(valid).error();
  return manifest;
}

// ---- Validation ----------------------------------------------------------------------------

std::string service_name_fault(std::string_view name) {
  if (name.empty()) return "must not be empty";
  if (name == "." || name == "..") return "'.' and '..' are not allowed";
  // Counts bytes, not characters: 128 two-byte characters make 256 bytes and are refused.
  if (name.size() > kMaxServiceNameBytes) {
    return fmt::format("longer than {} bytes ({} bytes)", kMaxServiceNameBytes, name.size());
  }
  if (name.find('/') != std::string_view::npos) return "must not contain '/'";
  if (name.find('\\') != std::string_view::npos) return "must not contain '\\'";
  if (name.find(':') != std::string_view::npos) return "must not contain ':'";
  if (name.find('\0') != std::string_view::npos) return "must not contain a NUL character";
  // A name is written into log lines and file names: a line break in it would forge a line.
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "must not contain control characters";
  }
  return {};
}

Result<void> check_service_name(std::string_view name) {
  if (name.empty()) return OrchestratorError::manifest("Service name cannot be empty");
  const std::string fault = service_name_fault(name);
  if (fault.empty()) return {};
  return OrchestratorError::manifest(fmt::format("Invalid service name '{}': {}", shown_name(name), fault));
}

Result<void> check_service_names(const Manifest& manifest) {
  for (const auto& [key, service] : manifest.services) {
    if (auto named = check_service_name(key); !named) return named;
    // An empty name is let through because process_manifest runs this check before
    // select_platform_variants fills names in.
    if (!service.name.empty() && service.name != key) {
      return OrchestratorError::manifest(
          fmt::format("Service '{}' has name '{}', which differs from its key", shown_name(key), shown_name(service.name)));
    }
  }
  return {};
}

Result<void> RestartConfig::validate() const {
  if (auto d = with_error_context(doc::parse_duration(delay), "Invalid restart delay configuration '" + delay + "'"); !d) {
    return std::move(d).error();
  }
  if (auto d = with_error_context(doc::parse_duration(max_delay), "Invalid restart max_delay configuration '" + max_delay + "'");
      !d) {
    return std::move(d).error();
  }
  return {};
}

Result<void> Service::validate() const {
  if (source.empty()) return OrchestratorError::manifest(fmt::format("Service '{}' must have a 'source' field", name));
  if (const auto* site = config.as_static()) {
    if (site->port == 0) return OrchestratorError::manifest(invalid_port(name, site->port));
  } else if (const auto* binary = config.as_binary()) {
    // The base may lack a binary when variants exist, since a variant can replace the whole
    // config.
    if (!binary->binary && !variants) {
      return OrchestratorError::manifest(fmt::format("Service '{}' of type 'binary' must have 'binary' field or variants", name));
    }
    if (binary->port && *binary->port == 0) return OrchestratorError::manifest(invalid_port(name, *binary->port));
  }
  if (auto restart_valid = restart.validate(); !restart_valid) {
    return OrchestratorError::manifest(fmt::format("Service '{}': {}", name, restart_valid.error().to_string()));
  }
  return {};
}

// Each turn of the loop either follows the next dependency of the top frame or, when none is left,
// takes that service off both path and stack. For a -> b -> a, b is entered from a and then finds
// a on the path, so the result is "b -> a"; a service that depends on itself gives "a -> a".
std::optional<std::string> find_dependency_cycle(std::string_view name, const Manifest& manifest,
                                                 std::unordered_set<std::string>& visited,
                                                 std::unordered_set<std::string>& path) {
  // One frame per service on the current path: its dependencies and the next one to follow.
  struct Frame {
    std::string name;
    const std::vector<std::string>* depends_on;
    std::size_t next = 0;
  };
  // The list used for a name the manifest lacks; static, so that the pointers in the frames stay
  // valid.
  static const std::vector<std::string> kNone;
  auto enter = [&](std::string entered) {
    visited.insert(entered);
    path.insert(entered);
    auto it = manifest.services.find(entered);
    return Frame{std::move(entered), it == manifest.services.end() ? &kNone : &it->second.depends_on};
  };

  std::vector<Frame> stack;
  stack.push_back(enter(std::string(name)));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.depends_on->size()) {
      path.erase(top.name);
      stack.pop_back();
      continue;
    }
    const std::string& dependency = (*top.depends_on)[top.next++];
    // A service visited but off the path was already searched to its end without a cycle. If a
    // needs b and c, and both need d, the second arrival at d is skipped.
    if (visited.contains(dependency)) {
      if (path.contains(dependency)) return top.name + " -> " + dependency;
      continue;
    }
    // top must not be used after this, as push_back may move the frames. dependency refers to the
    // manifest's own list and stays valid.
    stack.push_back(enter(dependency));
  }
  return std::nullopt;
}

Result<void> Manifest::validate() const {
  if (version.empty()) return OrchestratorError::manifest("Manifest version cannot be empty");

  if (auto named = check_service_names(*this); !named) return named;
  for (const auto& [key, service] : services) {
    if (auto valid = service.validate(); !valid) return valid;
  }

  for (const auto& [key, service] : services) {
    for (const auto& dependency : service.depends_on) {
      if (!services.contains(dependency)) {
        return OrchestratorError::manifest(
            fmt::format("Service '{}' depends on '{}' which does not exist in manifest", key, dependency));
      }
    }
  }

  // Shared by all the searches, so each service is entered at most once, while path starts empty
  // for each search. The check above ensures that every name entered here exists.
  std::unordered_set<std::string> visited;
  for (const auto& [key, service] : services) {
    if (visited.contains(key)) continue;
    std::unordered_set<std::string> path;
    if (auto edge = find_dependency_cycle(key, *this, visited, path)) {
      return OrchestratorError::manifest("Circular dependency detected: " + *edge);
    }
  }
  return {};
}

// ---- Processing ----------------------------------------------------------------------------

Result<ProcessedManifest> process_manifest(const Manifest& manifest, const ManifestContext& context) {
  // Names become path components and log text whatever route the manifest came by.
  if (auto named = check_service_names(manifest); !named) return std::move(named).error();
  // Variants are chosen before overrides are merged, because a variant replaces whole fields and
  // would wipe out an override. Rendering comes last, so that it sees the merged values and the
  // filled names.
  Manifest selected = manifest;
  selected.select_platform_variants(context.platform);
  // Copied before merging and rendering, so selected holds neither overrides nor rendered values.
  Manifest resolved = selected;
  if (context.service_overrides) {
    if (auto merged = resolved.apply_service_overrides(*context.service_overrides); !merged) {
      return std::move(merged).error();
    }
  }
  if (auto rendered = resolved.render_templates(context); !rendered) return std::move(rendered).error();
  return ProcessedManifest{std::move(selected), std::move(resolved)};
}

}  // namespace orvanta::manifest
