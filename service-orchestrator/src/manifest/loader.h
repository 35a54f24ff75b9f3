// Reading manifest text from a local file or an http(s) URL: everything a manifest load does
// before the orchestrator applies the manifest. Both parse and validate the text
// (Manifest::parse) and record where it came from in `source`, replacing any `source` the
// document names. Both block the calling thread: run them on the blocking pool.
//
// Reads from outside are bounded: a file must be a regular file (symbolic links to one are
// followed) of at most 10 MiB holding UTF-8 text; a URL body is limited to 10 MiB and to the
// time limit (3 seconds by default, covering the request and the body together). Only http and
// https are spoken, also on redirects, and certificates are verified. Log lines hide the user
// information and query of a URL.
//
// Errors:
//   FileSystem (path)  "Failed to read manifest file: <cause>"
//   Config             "URL must start with http:// or https://"
//   Network            "Failed to download from '<url>': <cause>"   (no response, TLS, time limit)
//   Network            "HTTP <code> <reason> from '<url>'"
//   Network            "Failed to read response from '<url>': <cause>"
//   Manifest           as Manifest::parse
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "error.h"
#include "manifest/manifest.h"

namespace orvanta::manifest {

inline constexpr std::chrono::milliseconds kManifestUrlTimeout{3000};
inline constexpr std::uint64_t kManifestSizeLimit = 10 * 1024 * 1024;

// Logs "Loading manifest from file: <path>", then reads, parses and validates the file.
// A relative path is taken against the working directory.
Result<Manifest> read_manifest_from_file(std::string_view path);

// Logs "Loading manifest from URL: <url> (timeout: 3s)", then checks the scheme, fetches the text
// (decoded by the Content-Type's charset, UTF-8 when none, undecodable bytes replaced), parses and
// validates it.
Result<Manifest> read_manifest_from_url(std::string_view url, std::chrono::milliseconds timeout = kManifestUrlTimeout);

}  // namespace orvanta::manifest
