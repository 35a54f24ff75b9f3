// Manifest processing: from text to a validated manifest, and from a manifest as written to the
// manifest the reconciler runs.
//
// Text is read as JSON first, then as YAML; only the YAML error is reported. Validation is
// structural and stops at the first fault (all Manifest errors), in this order: the version; per
// service its name (a non-empty key that is not "." or "..", at most 255 bytes, without "/", "\",
// ":", NUL or other control characters, since names become path components and log text; a given
// `name` must equal the key), its source,
// port, binary, restart delays; then every dependency names a service; then no dependency cycle.
// Services are visited in the map's (unspecified) order. The cycle search is iterative, so a deep
// chain in outside input cannot exhaust the stack.
//
// process_manifest makes two copies: the selected manifest (platform variants chosen, names and
// labels filled) that the history keeps, and the resolved manifest (also overrides merged and
// templates rendered) that the reconciler runs. The input is never changed; text validation is
// not repeated here (structured manifests from the API or the history are not validated), except
// for the service names, which are checked on every route.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "error.h"
#include "manifest/manifest.h"
#include "manifest/platform_variants.h"
#include "manifest/service_overrides.h"

namespace orvanta::manifest {

// Everything processing needs from the host and the orchestrator, gathered afresh for each
// application of a manifest.
struct ManifestContext {
  Platform platform;                  // chooses the variants
  std::string os;                     // template HostPlatform
  std::string arch;                   // template HostArch
  std::string lan_ip;                 // template HostLanIp
  std::string home_dir;               // template HostHomeDir
  std::string host_transient_secret;  // template HostTransientSecret
  std::string version;                // template OrchestratorVersion
  std::filesystem::path data_dir;     // template OrchestratorDataDir (and ServiceDataDir)
  std::filesystem::path cache_dir;    // template OrchestratorCacheDir (and ServiceCacheDir)
  std::optional<ServiceOverrides> service_overrides;
  // Set by a caller that stopped waiting for the result: rendering stops at its next step. The
  // flag must outlive processing.
  const std::atomic<bool>* cancelled = nullptr;
};

struct ProcessedManifest {
  Manifest selected;  // variants chosen; templates unrendered, no overrides
  Manifest resolved;  // selected + overrides merged + templates rendered
};

Result<ProcessedManifest> process_manifest(const Manifest& manifest, const ManifestContext& context);

// JSON, else YAML; "Failed to parse as JSON or YAML: <YAML error>" (kind Manifest).
Result<Manifest> parse_manifest_text(std::string_view text);

// Why a text cannot name a service (names become one path component): "must not be empty",
// "'.' and '..' are not allowed", "longer than 255 bytes (<n> bytes)", "must not contain '/'"
// (likewise '\', ':' and "a NUL character"), "must not contain control characters" (below U+0020
// and U+007F); empty when it can.
std::string service_name_fault(std::string_view name);
// The fault as a Manifest error: "Service name cannot be empty", else
// "Invalid service name '<name, control bytes escaped, cut after 64 bytes>': <fault>".
Result<void> check_service_name(std::string_view name);
// Every key of the manifest is a valid name and every given `name` equals its key
// ("Service '<key>' has name '<name>', which differs from its key").
Result<void> check_service_names(const Manifest& manifest);

// Depth-first search from `name` along `depends_on`: the edge "<from> -> <to>" that closes a
// cycle, or nothing. `visited` keeps every name entered across calls; `path` is the current path.
std::optional<std::string> find_dependency_cycle(std::string_view name, const Manifest& manifest,
                                                 std::unordered_set<std::string>& visited,
                                                 std::unordered_set<std::string>& path);

}  // namespace orvanta::manifest
