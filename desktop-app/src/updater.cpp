/*
 * Finds, downloads and installs a newer release of the program. Updater::build validates the
 * configuration, check fetches the feed and compares versions, and download_and_install fetches
 * the package, verifies its minisign signature and only then swaps the program file. Network
 * access goes through the Fetcher passed to build, for which https_fetcher supplies a libcurl
 * version. Failures travel back as texts in Result, and DownloadProgress turns the chunk callbacks
 * into throttled progress reports.
 */
#include "updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "document/json_writer.h"
#include "document/reader.h"

#ifndef ORVANTA_UPDATE_ENDPOINT
#define ORVANTA_UPDATE_ENDPOINT ""
#endif
#ifndef ORVANTA_UPDATE_PUBKEY
#define ORVANTA_UPDATE_PUBKEY ""
#endif

namespace orvanta::desktop {
namespace {

bool is_https(std::string_view url) {
  return url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// ---- libcurl transport ---------------------------------------------------------------------------

struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  std::uint64_t max_bytes = 0;
  const ChunkCallback* on_chunk = nullptr;
  // Tells a transfer stopped by the size limit from a network failure, since libcurl reports the
  // former only as a write error.
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // Checked before appending, so the body never grows past the limit. With a limit of 100 and 90
  // bytes held, a chunk of 10 is kept and one of 11 ends the transfer.
  if (t->body.size() + length > t->max_bytes) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, length);
  if (t->on_chunk && *t->on_chunk) {
    // libcurl reports -1 when the server announced no length; the callback then gets no total.
    curl_off_t announced = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::optional<std::uint64_t> total;
    if (announced >= 0) total = static_cast<std::uint64_t>(announced);
    (*t->on_chunk)(length, total);
  }
  return length;
}

Result<FetchResult, std::string> curl_get(const std::string& url, std::uint64_t max_bytes,
                                          const ChunkCallback* on_chunk, std::chrono::seconds timeout,
                                          const std::optional<std::filesystem::path>& ca_file) {
  // An HTTP error status is not a failure here: a 404 comes back as a FetchResult, and the callers
  // judge the status.
  if (!is_https(url)) return "refusing a non-https address: " + url;
  // A static local runs the global initialisation once, even with several threads; a failure is
  // remembered for the life of the process.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::string("the HTTP client could not be initialised");
  Transfer t;
  t.curl = curl_easy_init();
  if (!t.curl) return std::string("the HTTP client could not be created");
  t.max_bytes = max_bytes;
  t.on_chunk = on_chunk;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  // is_https saw only the first address. These two options hold libcurl to https for that request
  // and for every redirect it follows.
  curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(t.curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Limits the whole transfer including the body, so a large package needs a generous value;
  // connecting has its own limit of ten seconds.
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_USERAGENT, "orvanta-desktop-updater");
  if (ca_file) curl_easy_setopt(t.curl, CURLOPT_CAINFO, ca_file->c_str());
  CURLcode rc = curl_easy_perform(t.curl);
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(t.curl);
  // Tested before rc, which is also an error in this case but would give a less useful text.
  if (t.too_large) return "the answer from " + url + " exceeds " + std::to_string(max_bytes) + " bytes";
  if (rc != CURLE_OK) {
    return "request to " + url + " failed: " + (error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  return FetchResult{static_cast<int>(status), std::move(t.body)};
}

// ---- Feed ----------------------------------------------------------------------------------------

std::optional<std::string> text_member(const doc::BufferedValue& object, std::string_view key) {
  const doc::BufferedValue* v = object.find(key);
  // A member of another type counts as missing: a numeric "version" fails the feed, while numeric
  // "notes" are merely dropped.
  if (!v || !v->is_text()) return std::nullopt;
  return v->text();
}

Result<UpdateInfo, std::string> parse_feed(std::string_view body, const std::string& platform_key) {
  doc::BufferedValue feed;
  auto parsed = doc::run_json(body, doc::JsonMode::document, [&](doc::Reader& r) { feed = r.capture(); });
  if (!parsed.ok()) return "the release feed is not valid JSON: " + parsed.error().message;
  if (!feed.is_map()) return std::string("the release feed is not a JSON object");
  UpdateInfo info;
  auto version = text_member(feed, "version");
  if (!version) return std::string("the release feed has no version");
  info.version = *version;
  info.notes = text_member(feed, "notes");
  info.pub_date = text_member(feed, "pub_date");
  // Two layouts are accepted: url and signature at the top level, or inside "platforms" under the
  // platform key. Once "platforms" is an object there is no fallback to the top level.
  const doc::BufferedValue* source = &feed;
  if (const doc::BufferedValue* platforms = feed.find("platforms"); platforms && platforms->is_map()) {
    source = platforms->find(platform_key);
    if (!source || !source->is_map()) return "the release feed has no package for " + platform_key;
  }
  auto url = text_member(*source, "url");
  auto signature = text_member(*source, "signature");
  if (!url || !signature) return "the release feed has no package for " + platform_key;
  info.url = *url;
  info.signature = *signature;
  return info;
}

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Empty for a plain release, which compare_pre ranks above any pre-release.
  std::vector<std::string> pre;  // dot-separated identifiers after '-'
};

// "v1.4.0-beta.2+build7" gives 1, 4, 0 and the identifiers "beta" and "2". All three numbers are
// required, so "1.4" is no version.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build metadata is cut off first, so the hyphen in "1.0.0+a-b" does not start a pre-release.
  text = text.substr(0, text.find('+'));
  std::string_view core = text.substr(0, text.find('-'));
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t i = 0;
  for (auto* part : parts) {
    std::size_t start = i;
    while (i < core.size() && core[i] >= '0' && core[i] <= '9') ++i;
    // At most 18 digits, which always fit 64 bits, so the conversion below cannot overflow.
    if (i == start || i - start > 18) return std::nullopt;
    *part = std::strtoull(std::string(core.substr(start, i - start)).c_str(), nullptr, 10);
    if (part != parts[2]) {
      if (i >= core.size() || core[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != core.size()) return std::nullopt;
  if (core.size() < text.size()) {
    std::string_view pre = text.substr(core.size() + 1);
    // A bare trailing hyphen is refused, and the loop below likewise refuses empty identifiers as
    // in "1.0.0-a..b".
    if (pre.empty()) return std::nullopt;
    while (true) {
      auto dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  return v;
}

bool numeric(const std::string& id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
}

// Follows semantic versioning: the first differing identifier decides, and numbers rank below
// words. If one list is the start of the other, the shorter ranks lower, so "beta" comes before
// "beta.1".
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    bool na = numeric(a[i]), nb = numeric(b[i]);
    if (na && nb) {
      // The longer run of digits counts as larger, so "2" ranks below "10" and identifiers of any
      // length compare without conversion.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      return a[i] < b[i] ? -1 : 1;
    }
    if (na != nb) return na ? -1 : 1;
    return a[i] < b[i] ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

Fetcher https_fetcher(std::chrono::seconds timeout, std::optional<std::filesystem::path> ca_file) {
  // Captures by value, so the fetcher stays usable after the arguments are gone.
  return [timeout, ca_file](const std::string& url, std::uint64_t max_bytes, const ChunkCallback* on_chunk) {
    return curl_get(url, max_bytes, on_chunk, timeout, ca_file);
  };
}

UpdaterConfig UpdaterConfig::from_build(std::string current_version, std::filesystem::path install_path) {
  UpdaterConfig config;
  config.endpoint = ORVANTA_UPDATE_ENDPOINT;
  config.public_key = ORVANTA_UPDATE_PUBKEY;
  config.current_version = std::move(current_version);
#if defined(__x86_64__)
  // Chosen at compile time. The text must match what the feed uses, as it goes into both the feed
  // address and the platform key.
  config.arch = "x86_64";
#elif defined(__aarch64__)
  config.arch = "aarch64";
#elif defined(__i386__)
  config.arch = "i686";
#else
  config.arch = "unknown";
#endif
  config.install_path = std::move(install_path);
  return config;
}

std::string feed_url(const UpdaterConfig& config) {
  std::string url = config.endpoint;
  // Placeholders may appear repeatedly or not at all; an endpoint without them is used unchanged.
  replace_all(url, "{{target}}", config.target);
  replace_all(url, "{{arch}}", config.arch);
  return url;
}

// No value means that one side is not a version, which callers must keep apart from 0 for equal.
// Numbers compare as numbers: "1.10.0" against "1.9.3" gives 1.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  return compare_pre(va->pre, vb->pre);
}

Result<Updater, std::string> Updater::build(UpdaterConfig config, Fetcher fetcher) {
  if (!is_https(config.endpoint)) return std::string("the update endpoint must be an https address");
  // check relies on this: when its comparison later gives no value, the feed's version must be the
  // invalid one.
  if (!parse_version(config.current_version)) return "the running version is not a version: " + config.current_version;
  if (config.install_path.empty()) return std::string("the program's path is unknown");
  auto key = minisign::parse_public_key(config.public_key);
  if (!key.ok()) return key.error();
  if (!fetcher) return std::string("no transport");
  return Updater(std::move(config), std::move(fetcher), key.value());
}

Result<std::optional<UpdateInfo>, std::string> Updater::check() const {
  std::string url = feed_url(config_);
  auto answer = fetcher_(url, config_.max_feed_bytes, nullptr);
  if (!answer.ok()) return answer.error();
  // An empty optional means there is nothing to install, here and for a version that is equal or
  // older below. Errors are reserved for answers that cannot be used.
  if (answer->status == 204) return std::optional<UpdateInfo>{};
  if (answer->status < 200 || answer->status > 299) {
    return "the release feed answered HTTP " + std::to_string(answer->status);
  }
  auto info = parse_feed(answer->body, config_.target + "-" + config_.arch);
  if (!info.ok()) return info.error();
  auto order = compare_versions(info->version, config_.current_version);
  if (!order) return "the release feed names an invalid version: " + info->version;
  if (*order <= 0) return std::optional<UpdateInfo>{};
  if (!is_https(info->url)) return "refusing a non-https package address: " + info->url;
  // parse_feed knows only the feed, so the running version is added here.
  info->current_version = config_.current_version;
  return std::optional<UpdateInfo>(std::move(info).value());
}

Result<void, std::string> Updater::download_and_install(const UpdateInfo& update, const ChunkCallback& on_chunk,
                                                        const std::function<void()>& on_finished) const {
  // Checked again here: an UpdateInfo may come from elsewhere than check().
  auto order = compare_versions(update.version, config_.current_version);
  if (!order || *order <= 0) return "refusing version " + update.version + ": not newer than " + config_.current_version;
  if (!is_https(update.url)) return "refusing a non-https package address: " + update.url;
  // Parsed before the download, so a malformed signature costs no transfer.
  auto signature = minisign::parse_signature(update.signature);
  if (!signature.ok()) return signature.error();

  auto answer = fetcher_(update.url, config_.max_package_bytes, &on_chunk);
  if (!answer.ok()) return answer.error();
  if (answer->status < 200 || answer->status > 299) {
    return "the package download answered HTTP " + std::to_string(answer->status);
  }
  // Signals only that the bytes have arrived; verification or installation may still fail
  // afterwards.
  if (on_finished) on_finished();
  // The package is held in memory until it passes, so nothing unverified is written to disk.
  auto verified = minisign::verify(key_, signature.value(), answer->body);
  if (!verified.ok()) return verified.error();
  return replace_file_atomically(config_.install_path, answer->body);
}

Result<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view content) {
  const auto fail = [](std::string_view what, int error) {
    return std::string(what) + ": " + os_error_text(error);
  };
  struct stat old {};
  // Used when the target does not exist yet. Otherwise its permissions are kept without the set-id
  // bits: 04755 becomes 0755.
  mode_t mode = 0755;
  if (stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);
  // The temporary file sits beside the target because rename is atomic only within one file
  // system. Renaming also leaves a running program its old file.
  std::string tmp_path = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // mkostemp writes the chosen name into tmp_path, which the later unlink and rename depend on.
  int fd = mkostemp(tmp_path.data(), O_CLOEXEC);
  if (fd < 0) return fail("Failed to create the update file", errno);
  auto abandon = [&](std::string_view what) {
    // Saved first, because close and unlink may overwrite errno.
    int error = errno;
    close(fd);
    unlink(tmp_path.c_str());
    return fail(what, error);
  };
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("Failed to write the update file");
    // A write may accept only part of the data, so the loop continues from where it stopped.
    written += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file for its owner only. Mode and content must be in place before the
  // rename, or a crash could leave an incomplete program under the real name.
  if (fchmod(fd, mode) != 0) return abandon("Failed to set the update file's mode");
  if (fsync(fd) != 0) return abandon("Failed to flush the update file");
  close(fd);
  if (rename(tmp_path.c_str(), target.c_str()) != 0) {
    int error = errno;
    unlink(tmp_path.c_str());
    return fail("Failed to replace the program", error);
  }
  // Flushing the directory makes the rename itself durable. Failure is ignored, since the new
  // program is already in place.
  int dir = open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

// ---- Progress ------------------------------------------------------------------------------------

std::uint8_t DownloadProgress::percentage(std::uint64_t downloaded, std::uint64_t total) {
  // 199 of 200 bytes is 99.5 and truncates to 99. A zero total gives NaN or infinity, and a body
  // longer than announced exceeds 100; the limits below keep the conversion within eight bits.
  double p = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  if (std::isnan(p) || p <= 0) return 0;
  if (p >= 255) return 255;
  return static_cast<std::uint8_t>(p);
}

std::optional<DownloadProgress::Report> DownloadProgress::on_chunk(std::size_t length,
                                                                   std::optional<std::uint64_t> total) {
  // Held to the end, so the count and the decision to report belong together. The second mutex is
  // always taken after this one.
  std::lock_guard downloaded_lock(downloaded_mutex_);
  downloaded_ += length;
  // Without a total every chunk yields a text but no event, and the last reported percentage stays
  // as it was.
  if (!total) return Report{"Downloaded: " + std::to_string(downloaded_) + " bytes", std::nullopt};
  std::uint8_t p = percentage(downloaded_, *total);
  std::lock_guard reported_lock(last_reported_mutex_);
  // After a report at 5, chunks reaching 7 and 9 are silent and 10 reports again. 100 always
  // reports, even directly after 98.
  if (!(int{p} >= int{last_reported_} + 5 || p == 100)) return std::nullopt;
  last_reported_ = p;
  std::string event;
  doc::JsonWriter(event)
      .begin_object()
      .member("downloaded", downloaded_)
      .member("percentage", static_cast<std::uint64_t>(p))
      .member("total", *total)
      .end_object();
  return Report{"Download progress: " + std::to_string(p) + "% (" + std::to_string(downloaded_) + "/" +
                    std::to_string(*total) + ")",
                std::move(event)};
}

}  // namespace orvanta::desktop
