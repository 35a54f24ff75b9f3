// Fingerprints of a service. The runtime hash decides whether a running instance must restart
// (it is stored in every instance marker); the source hash names the artifact cache directory.
// Both byte layouts are persisted indirectly (markers, cache paths) and must never change.
//
// Runtime hash input, the parts concatenated with nothing between them:
//   static: source, "static", port (decimal), root_path, index_file, "spa_mode:true" or
//           "spa_mode:false", then each runtime_config entry sorted by key bytes: key, value
//   binary: source, "binary", port (decimal, only when given), binary (only when given),
//           each env entry sorted by key bytes: key, value, then each argument in order
// Labels, dependencies, health-check, restart and resource settings take no part, so changing
// them never restarts a service.
#pragma once

#include <string>
#include <string_view>

namespace orvanta::manifest {

struct Service;

// The exact bytes the runtime hash is computed over.
std::string runtime_hash_input(const Service& service);

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256_hex(std::string_view bytes);

}  // namespace orvanta::manifest
