// The self-update facility: a release feed, a minisign-signed package, one rename.
//
// Promises:
// - Only https is spoken: the feed address and the package address must be https, and the
//   transfer refuses redirects to anything else.
// - Only a strictly newer version is offered (semantic versions; pre-releases rank below their
//   release).
// - The package is held in memory (bounded) and its signature and key id are checked before any
//   byte is written; then it is written beside the program, flushed, and moved over the program
//   with one rename, so the program is either the old one or the new one, never a mix.
// - The feed address and the public key are settings of the build (updates are off when no key
//   is configured: the updater cannot be built then).
//
// The feed: {"version": "1.2.0", "notes": ..., "pub_date": ..., "platforms": {"linux-x86_64":
// {"url": ..., "signature": ...}}} or with "url" and "signature" at the top level; an answer 204
// means no update. The package is the program file itself; "signature" is the minisign signature
// file or its base64 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "minisign.h"

namespace orvanta::desktop {

// Chunk length and the announced total length (none when not announced).
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

struct FetchResult {
  int status = 0;
  std::string body;
};

// One GET: the final status and body (at most max_bytes), calling on_chunk (when given) for every
// chunk received. Errors are the transport's texts.
using Fetcher = std::function<Result<FetchResult, std::string>(const std::string& url, std::uint64_t max_bytes,
                                                                 const ChunkCallback* on_chunk)>;

// libcurl, https only (also on redirect), certificates verified, the time limit for each request.
Fetcher https_fetcher(std::chrono::seconds timeout, std::optional<std::filesystem::path> ca_file = std::nullopt);

struct UpdaterConfig {
  std::string endpoint;        // may hold {{target}} and {{arch}}
  std::string public_key;      // minisign public key (see minisign.h for the accepted forms)
  std::string current_version;
  std::string target = "linux";
  std::string arch;            // "x86_64", "aarch64", ...
  std::filesystem::path install_path;  // the program file that an update replaces
  std::uint64_t max_feed_bytes = 1024 * 1024;
  std::uint64_t max_package_bytes = std::uint64_t{512} * 1024 * 1024;

  // The build's settings: ORVANTA_UPDATE_ENDPOINT, ORVANTA_UPDATE_PUBKEY and this build's arch.
  static UpdaterConfig from_build(std::string current_version, std::filesystem::path install_path);
};

struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  // Fails when the endpoint is not https, the key does not parse or the version is not a version.
  static Result<Updater, std::string> build(UpdaterConfig config, Fetcher fetcher);

  // The offered update, nothing when none is newer; blocks.
  Result<std::optional<UpdateInfo>, std::string> check() const;
  // Downloads, verifies, then installs; on_finished runs once the download is complete, before
  // installing. Blocks.
  Result<void, std::string> download_and_install(const UpdateInfo& update, const ChunkCallback& on_chunk,
                                                 const std::function<void()>& on_finished) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, Fetcher fetcher, minisign::PublicKey key)
      : config_(std::move(config)), fetcher_(std::move(fetcher)), key_(key) {}
  UpdaterConfig config_;
  Fetcher fetcher_;
  minisign::PublicKey key_;
};

// The feed address with {{target}} and {{arch}} filled in.
std::string feed_url(const UpdaterConfig& config);

// Semantic version order: negative, zero or positive as a is older, equal or newer than b;
// nothing when either is not a version ("1.2.3", optional "v", optional "-pre" and "+build").
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Writes `content` beside `target` and renames it over `target` (mode of the old file, else 0755).
Result<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view content);

// The download progress of one update, as the update dialog flow reports it.
class DownloadProgress {
 public:
  struct Report {
    std::string line;                  // the console line
    std::optional<std::string> event;  // the "update-download-progress" payload, when one is sent
  };
  // What to print and send for one chunk; nothing when this chunk is not reported.
  std::optional<Report> on_chunk(std::size_t length, std::optional<std::uint64_t> total);
  // (downloaded ÷ total) × 100, truncated, clamped to 0..255; NaN counts as 0.
  static std::uint8_t percentage(std::uint64_t downloaded, std::uint64_t total);

 private:
  std::mutex downloaded_mutex_;
  std::uint64_t downloaded_ = 0;
  std::mutex last_reported_mutex_;
  std::uint8_t last_reported_ = 0;
};

}  // namespace orvanta::desktop
